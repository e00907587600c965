// Function discovery over a PE32 executable.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pe.h"
#include "recomp/decoder.h"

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

// Address vocabulary. The section of a VA is the first section (table order) whose virtual
// range [start, start + max(virtual_size, raw_size)) holds it; executable data is the part of
// an executable section's usable length (virtual_size when the raw data covers it, else the raw
// length). Returns the file bytes from `va` to the end of that usable length, or an empty span
// when `va` is not in executable data.
std::span<const uint8_t> executable_bytes_at(const PeImage& image, uint32_t va);
inline bool in_executable_data(const PeImage& image, uint32_t va) {
  return !executable_bytes_at(image, va).empty();
}

using VaSet = std::unordered_set<uint32_t>;
using SeedQueue = std::deque<std::pair<uint32_t, SeedKind>>;

// Queues `va` when it is in executable data and not yet seen; tells whether it did.
bool push_seed(const PeImage& image, uint32_t va, SeedKind kind, VaSet& seen, SeedQueue& queue);
bool decodes_cleanly(std::span<const uint8_t> bytes, uint32_t va);
bool follows_function_end(const PeImage& image, uint32_t va);
bool looks_like_prologue(const PeImage& image, uint32_t va);
// `bytes` are the bytes at `va` up to the end of its section's usable length.
bool is_jump_thunk(const PeImage& image, uint32_t va, std::span<const uint8_t> bytes);
// A CALL through the slot of an import that never returns (exit, longjmp, ...), or to a stub
// that jumps through one: the block ends at it.
bool call_never_returns(const PeImage& image, const Instruction& in);

// The last instructions of the path being decoded, oldest first; at most eight: the bound search
// looks at six, and unoptimised code loads the table entry between the bounds check and the jump
// through a register. An empty window
// owns no storage, so queuing a block start with a fresh window costs nothing.
class InstructionWindow {
 public:
  static constexpr size_t kCapacity = 8;

  void push(const Instruction& in);
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // i = 0 is the oldest kept instruction, size() - 1 the newest.
  const Instruction& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  const Instruction& back() const { return (*this)[size() - 1]; }

 private:
  std::vector<Instruction> slots_;
  size_t head_ = 0;  // index of the oldest once the window is full
};

struct WorkItem {
  uint32_t va = 0;
  InstructionWindow window;
};
using WorkList = std::deque<WorkItem>;

// Jump-table step for an indirect JMP (not through an import slot): may queue the table's
// targets as blocks and record the table.
void recover_jump_table(const PeImage& image, const Instruction& jump,
                        const InstructionWindow& window, const VaSet& visited, WorkList& work,
                        VaSet& table_jumps, std::vector<JumpTable>& tables);
// Entry count (1 to 1024) bounding the table indexed by `index`, from the compare before it.
uint32_t find_table_bound(const InstructionWindow& window, Reg index);

// The discovery report printed by `inspect`.
std::string print_discovery(const CfgResult& result, bool show_imports);

}  // namespace kavrin
