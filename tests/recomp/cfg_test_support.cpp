/*
 * Turns a Synth description into a PE file, parses it, and flattens discovery results into lists
 * or text that tests can compare. image() goes through builder() and then the parser, so the code
 * under test sees a parsed file and not a structure filled in by hand. A Synth holds virtual
 * addresses, which builder() converts where PeBuilder takes offsets from the image base.
 */
#include "tests/recomp/cfg_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kavrin::test {

PeBuilder Synth::builder() const {
  PeBuilder b;
  PeBuilder::Section t;
  t.name = ".text";
  t.rva = kTextVa - kBase;
  t.data = text;
  t.characteristics = kText;
  t.virtual_size = text_virtual_size;
  b.sections.push_back(std::move(t));
  // A test that writes no data words gets no .rdata section.
  if (!rdata.empty()) {
    PeBuilder::Section d;
    d.name = ".rdata";
    d.rva = kRdataVa - kBase;
    d.data = rdata;
    d.characteristics = kRData;
    b.sections.push_back(std::move(d));
  }
  for (const PeBuilder::Section& s : extra_sections) b.sections.push_back(s);
  b.image_base = kBase;
  b.entry_rva = entry - kBase;
  // TLS callbacks are virtual addresses in a PE file, so the base is not subtracted here.
  b.tls_callbacks = tls;
  for (size_t i = 0; i < exported.size(); ++i) {
    b.exports.push_back({"f" + std::to_string(i), exported[i] - kBase, {}});
  }
  b.imports = imports;
  // A fixed place for the tables, independent of how much code a test adds.
  b.tables_rva = 0x20000;
  return b;
}

PeImage parse_or_fail(const std::vector<uint8_t>& file) {
  auto parsed = parse_pe32(file);
  if (!parsed.ok()) {
    // ADD_FAILURE records the failure without returning, so the caller goes on with an empty
    // image.
    ADD_FAILURE() << "synthetic executable does not parse: " << parsed.error().message();
    return PeImage{};
  }
  return std::move(parsed).value();
}

PeImage Synth::image() const { return parse_or_fail(builder().build()); }

std::vector<std::pair<uint32_t, SeedKind>> functions_of(const CfgResult& r) {
  std::vector<std::pair<uint32_t, SeedKind>> out;
  for (const auto& [va, f] : r.functions) out.emplace_back(va, f.kind);
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> blocks_of(const CfgResult& r, uint32_t entry) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto it = r.functions.find(entry);
  // An unknown entry gives an empty list, which shows up as a failed comparison.
  if (it == r.functions.end()) return out;
  for (const auto& [va, b] : it->second.blocks) out.emplace_back(b.start, b.end);
  return out;
}

std::string dump(const CfgResult& r) {
  std::string out;
  char line[96];
  for (const auto& [va, f] : r.functions) {
    std::snprintf(line, sizeof line, "function %08x %s entry %08x\n", va, seed_kind_name(f.kind), f.entry);
    out += line;
    for (const auto& [start, b] : f.blocks) {
      std::snprintf(line, sizeof line, "  block %08x %08x..%08x\n", start, b.start, b.end);
      out += line;
    }
  }
  for (const JumpTable& t : r.jump_tables) {
    std::snprintf(line, sizeof line, "table jump %08x at %08x:", t.jump_va, t.table_va);
    out += line;
    // Targets are formatted one by one, so a long table cannot outgrow the line buffer.
    for (uint32_t v : t.targets) {
      std::snprintf(line, sizeof line, " %08x", v);
      out += line;
    }
    out += "\n";
  }
  out += print_discovery(r, true);
  return out;
}

}  // namespace kavrin::test
