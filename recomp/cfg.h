// Function discovery over a PE32 executable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/pe.h"

namespace kavrin {

enum class SeedKind : uint8_t {
  EntryPoint = 0,
  TlsCallback = 1,
  Export = 2,
  DirectCall = 3,
  TailCall = 4,
  DataPointer = 5,
  PrologueScan = 6,
};

const char* seed_kind_name(SeedKind kind);

struct DiscoveredBlock {
  uint32_t start = 0;
  uint32_t end = 0;  // VA just after the last instruction
};

struct DiscoveredFunction {
  std::map<uint32_t, DiscoveredBlock> blocks;
  uint32_t entry = 0;
  SeedKind kind = SeedKind::EntryPoint;
};

struct JumpTable {
  std::vector<uint32_t> targets;  // table order, duplicates kept
  uint32_t jump_va = 0;
  uint32_t table_va = 0;
};

struct CfgResult {
  std::vector<JumpTable> jump_tables;
  std::map<uint32_t, DiscoveredFunction> functions;
  uint64_t code_bytes = 0;
  uint64_t covered_bytes = 0;
  std::map<std::string, std::vector<std::string>> imports;
};

CfgResult discover_functions(const PeImage& image);

}  // namespace kavrin
