// Hand-assembled synthetic executables for discovery tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/pe.h"
#include "recomp/cfg.h"
#include "tests/support/pe_builder.h"

namespace kavrin::test {

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kTextVa = 0x401000;   // .text at RVA 0x1000
constexpr uint32_t kRdataVa = 0x410000;  // .rdata at RVA 0x10000

// Bytes at a known address, with branches and calls encoded relative to it.
struct Asm {
  explicit Asm(uint32_t at) : va(at) {}

  uint32_t here() const { return va + static_cast<uint32_t>(bytes.size()); }
  Asm& b(std::initializer_list<uint8_t> raw) {
    bytes.insert(bytes.end(), raw);
    return *this;
  }
  Asm& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Asm& rel32(std::initializer_list<uint8_t> opcode, uint32_t to) {
    b(opcode);
    return u32(to - (here() + 4));
  }
  Asm& call(uint32_t to) { return rel32({0xE8}, to); }
  Asm& jmp(uint32_t to) { return rel32({0xE9}, to); }
  Asm& jcc(uint8_t cc, uint32_t to) { return rel32({0x0F, static_cast<uint8_t>(0x80 | cc)}, to); }
  Asm& ret() { return b({0xC3}); }

  uint32_t va;
  std::vector<uint8_t> bytes;
};

constexpr uint8_t kJa = 0x7, kJae = 0x3, kJnz = 0x5;

// A synthetic executable: .text filled with INT3, an optional read-only .rdata, seeds.
struct Synth {
  std::vector<uint8_t> text = std::vector<uint8_t>(0x400, 0xCC);
  std::vector<uint8_t> rdata;
  uint32_t entry = kTextVa;
  std::vector<uint32_t> tls;
  std::vector<uint32_t> exported;
  std::vector<PeBuilder::Import> imports;
  std::vector<PeBuilder::Section> extra_sections;
  std::optional<uint32_t> text_virtual_size;

  Synth& put(const Asm& a) { return put(a.va, a.bytes); }
  Synth& put(uint32_t va, const std::vector<uint8_t>& bytes) {
    const size_t at = va - kTextVa;
    if (text.size() < at + bytes.size()) text.resize(at + bytes.size(), 0xCC);
    std::copy(bytes.begin(), bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  Synth& data_u32(uint32_t va, uint32_t v) {
    const size_t at = va - kRdataVa;
    if (rdata.size() < at + 4) rdata.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) rdata[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }

  PeBuilder builder() const;
  PeImage image() const;
};

PeImage parse_or_fail(const std::vector<uint8_t>& file);

std::vector<std::pair<uint32_t, SeedKind>> functions_of(const CfgResult& r);
std::vector<std::pair<uint32_t, uint32_t>> blocks_of(const CfgResult& r, uint32_t entry);
// Everything in a result as text, for comparing two runs.
std::string dump(const CfgResult& r);

}  // namespace kavrin::test
