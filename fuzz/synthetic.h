// A small executable around fuzzer bytes: the input is the code section (entry at its start),
// followed by a read-only section holding the input again (so tables in data are found), and
// two imports whose slots code can call through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/pe.h"
#include "tests/support/pe_builder.h"

namespace kavrin::fuzz {

inline std::optional<PeImage> synthetic_executable(const uint8_t* data, size_t size, size_t max_code) {
  std::vector<uint8_t> code(data, data + std::min(size, max_code));
  if (code.empty()) code.push_back(0xC3);
  test::PeBuilder b;
  b.image_base = 0x00400000;
  b.sections.push_back({".text", 0x1000, code, test::kText});
  b.sections.push_back({".rdata", 0, code, test::kRData});
  b.entry_rva = 0x1000;
  b.imports.push_back({"KERNEL32.dll", {test::PeBuilder::Thunk::named("ExitProcess"),
                                        test::PeBuilder::Thunk::named("GetTickCount")}});
  auto parsed = parse_pe32(b.build());
  if (!parsed) return std::nullopt;
  return std::move(parsed.value());
}

}  // namespace kavrin::fuzz
