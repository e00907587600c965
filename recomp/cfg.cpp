#include "recomp/cfg.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace kavrin {
namespace {

constexpr uint32_t kMaxBlockInstructions = 4096;
constexpr int kMaxPasses = 16;
constexpr int kMaxRuns = 4;
// Debug data and base relocations: nothing the program reads holds a code address there.
constexpr uint32_t kSectionDiscardable = 0x02000000;

uint32_t raw_length(const PeImage& image, const PeSection& s) {
  if (s.raw_size == 0 || s.raw_offset >= image.data.size()) return 0;
  const uint64_t end = std::min<uint64_t>(image.data.size(), uint64_t(s.raw_offset) + s.raw_size);
  return static_cast<uint32_t>(end - s.raw_offset);
}

uint32_t usable_length(const PeImage& image, const PeSection& s) {
  const uint32_t raw = raw_length(image, s);
  return s.virtual_size != 0 && raw >= s.virtual_size ? s.virtual_size : raw;
}

uint64_t section_start(const PeImage& image, const PeSection& s) {
  return uint64_t(image.image_base) + s.virtual_address;
}

enum class Prologue { None, Frame, Stack };

// Frame or stack prologue at the start of `b`, each pattern needing its own byte count.
Prologue match_prologue(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n >= 3 && b[0] == 0x55 && b[1] == 0x8B && b[2] == 0xEC) return Prologue::Frame;
  if (n >= 3 && b[0] == 0x55 && b[1] == 0x89 && b[2] == 0xE5) return Prologue::Frame;
  if (n >= 5 && b[0] == 0x8B && b[1] == 0xFF && b[2] == 0x55 && b[3] == 0x8B && b[4] == 0xEC) return Prologue::Frame;
  if (n >= 3 && b[0] == 0x83 && b[1] == 0xEC) return Prologue::Stack;
  if (n >= 6 && b[0] == 0x81 && b[1] == 0xEC) return Prologue::Stack;
  return Prologue::None;
}

int32_t read_i32(const uint8_t* p) { return static_cast<int32_t>(load_le32(p)); }

struct CodeRegion {
  uint32_t start = 0;  // wrapping
  std::span<const uint8_t> bytes;
  std::vector<uint8_t> coverage;
  // Per byte: 1 + the index of the instruction decoded there, 0 before it is.
  std::vector<uint32_t> decoded;
};

// Whether the code at `va` is a JMP through a 32-bit register.
bool jumps_through_register(const PeImage& image, uint32_t va) {
  const std::span<const uint8_t> bytes = executable_bytes_at(image, va);
  return bytes.size() >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xF8) == 0xE0;
}

class Discovery {
 public:
  // `table_words`: data words the data-pointer pass leaves out (they are jump-table entries).
  Discovery(const PeImage& image, const VaSet& table_words) : image_(image), table_words_(table_words) {}

  CfgResult run();
  // Whether the data-pointer pass took the word at `va` for a code address.
  bool seeded_from(uint32_t va) const { return candidate_words_.contains(va); }

 private:
  void make_regions();
  void first_seeds();
  void data_pointer_prepass();
  void drain_seeds();
  void explore_function(uint32_t entry, SeedKind kind);
  void mark_coverage(const Instruction& in);
  void scan_operands(const Instruction& in);
  bool prologue_scan();
  bool is_data_pointer_candidate(uint32_t v) const;
  void drop_data_seeds_inside_instructions();
  Instruction decoded_at(uint32_t va, std::span<const uint8_t> bytes);

  const PeImage& image_;
  const VaSet& table_words_;
  VaSet candidate_words_;
  std::vector<CodeRegion> regions_;
  SeedQueue queue_;
  VaSet seen_;
  VaSet table_jumps_;
  CfgResult result_;
  // Each instruction as first decoded: blocks entered part-way, and code that several functions
  // reach, are walked again many times.
  std::vector<Instruction> decoded_;
};

// `bytes` run from `va` to the end of its section, so an instruction decodes the same whichever
// walk reaches it first.
Instruction Discovery::decoded_at(uint32_t va, std::span<const uint8_t> bytes) {
  for (CodeRegion& r : regions_) {
    const uint32_t offset = va - r.start;
    if (offset >= r.bytes.size()) continue;
    if (r.decoded.empty()) r.decoded.assign(r.bytes.size(), 0);
    uint32_t& slot = r.decoded[offset];
    if (slot == 0) {
      decoded_.push_back(Decoder(bytes, va).next());
      slot = static_cast<uint32_t>(decoded_.size());
    }
    return decoded_[slot - 1];
  }
  return Decoder(bytes, va).next();
}

void Discovery::make_regions() {
  for (const PeSection& s : image_.sections) {
    if (!s.executable()) continue;
    CodeRegion r;
    r.start = image_.image_base + s.virtual_address;
    const uint32_t usable = usable_length(image_, s);
    if (usable) r.bytes = std::span<const uint8_t>(image_.data.data() + s.raw_offset, usable);
    r.coverage.assign(usable, 0);
    regions_.push_back(std::move(r));
  }
  // Room for an instruction per two bytes of code, so the decoded ones are not copied as they
  // grow (pages never reached cost nothing); a larger program grows past the cap.
  constexpr size_t kReserveCap = size_t{1} << 20;
  size_t bytes = 0;
  for (const CodeRegion& r : regions_) bytes += r.bytes.size();
  decoded_.reserve(std::min(bytes / 2, kReserveCap));
}

void Discovery::first_seeds() {
  push_seed(image_, image_.image_base + image_.entry_rva, SeedKind::EntryPoint, seen_, queue_);
  for (uint32_t va : image_.tls_callbacks) push_seed(image_, va, SeedKind::TlsCallback, seen_, queue_);
  for (uint32_t va : image_.exports) push_seed(image_, va, SeedKind::Export, seen_, queue_);
}

bool Discovery::is_data_pointer_candidate(uint32_t v) const {
  const std::span<const uint8_t> bytes = executable_bytes_at(image_, v);
  if (bytes.empty()) return false;
  if (is_jump_thunk(image_, v, bytes)) return true;
  if (!decodes_cleanly(bytes, v)) return false;
  if (bytes.size() > 2 && match_prologue(bytes) != Prologue::None) return true;
  return follows_function_end(image_, v) || v % 16 == 0;
}

void Discovery::data_pointer_prepass() {
  std::vector<uint32_t> candidates;
  for (const PeSection& s : image_.sections) {
    if (s.executable() || !s.readable() || (s.characteristics & kSectionDiscardable)) continue;
    const uint32_t raw = raw_length(image_, s);
    if (raw < 4) continue;
    const uint8_t* p = image_.data.data() + s.raw_offset;
    for (uint32_t off = 0; uint64_t(off) + 4 <= raw; off += 4) {
      const uint32_t v = static_cast<uint32_t>(read_i32(p + off));
      if (!is_data_pointer_candidate(v)) continue;
      const uint32_t word = image_.image_base + s.virtual_address + off;
      candidate_words_.insert(word);
      if (!table_words_.contains(word)) candidates.push_back(v);
    }
  }
  for (uint32_t v : candidates) push_seed(image_, v, SeedKind::DataPointer, seen_, queue_);
}

void Discovery::mark_coverage(const Instruction& in) {
  for (CodeRegion& r : regions_) {
    const uint32_t offset = in.address - r.start;
    if (offset >= r.coverage.size()) continue;
    const size_t end = std::min<size_t>(size_t(offset) + in.length, r.coverage.size());
    std::fill(r.coverage.begin() + offset, r.coverage.begin() + end, 1);
    return;
  }
}

void Discovery::scan_operands(const Instruction& in) {
  for (uint8_t i = 0; i < in.operand_count; ++i) {
    const Operand& op = in.operands[i];
    if (op.kind != OperandKind::Imm32) continue;
    const uint32_t v = op.imm;
    if (seen_.contains(v)) continue;  // push_seed would refuse it anyway
    const std::span<const uint8_t> bytes = executable_bytes_at(image_, v);
    if (bytes.empty() || bytes[0] == 0xCC) continue;
    if (is_jump_thunk(image_, v, bytes) || decodes_cleanly(bytes, v)) {
      push_seed(image_, v, SeedKind::DataPointer, seen_, queue_);
    }
  }
}

bool is_import_slot_operand(const PeImage& image, const Instruction& in) {
  if (in.operand_count == 0) return false;
  const Operand& op = in.operands[0];
  return op.kind == OperandKind::Memory && op.mem.base == Reg::None && op.mem.index == Reg::None &&
         import_at_iat(image, op.mem.disp) != nullptr;
}

// Imports that never come back to their caller: they end the process or the thread, or go to a
// longjmp target or an exception handler. The runtime's handlers for them never return to the
// caller either (abort has none, and a call to it stops the thread).
bool is_noreturn_slot(const PeImage& image, uint32_t slot) {
  static constexpr std::string_view kNames[] = {
      "exit", "_exit", "_amsg_exit", "abort", "__security_error_handler", "?terminate@@YAXXZ",
      "longjmp", "_CxxThrowException", "ExitProcess", "ExitThread",
  };
  const PeImport* imp = import_at_iat(image, slot);
  return imp && !imp->name.is_ordinal() && std::ranges::find(kNames, imp->name.name()) != std::end(kNames);
}

void Discovery::explore_function(uint32_t entry, SeedKind kind) {
  WorkList work;
  work.push_back(WorkItem{entry, {}});
  VaSet visited;
  std::map<uint32_t, DiscoveredBlock> blocks;
  auto explorable = [&](uint32_t va) { return !visited.contains(va) && in_executable_data(image_, va); };

  while (!work.empty()) {
    WorkItem item = std::move(work.front());
    work.pop_front();
    const uint32_t start = item.va;
    if (!visited.insert(start).second) continue;
    const std::span<const uint8_t> bytes = executable_bytes_at(image_, start);
    if (bytes.empty()) continue;

    InstructionWindow& window = item.window;
    size_t at = 0;
    uint32_t count = 0;
    uint32_t end = start;
    bool ended = false;
    while (!ended && at < bytes.size()) {
      const Instruction in = decoded_at(start + static_cast<uint32_t>(at), bytes.subspan(at));
      if (!in.valid) break;
      at += in.length;
      mark_coverage(in);
      scan_operands(in);
      window.push(in);
      ++count;
      end = in.next();

      if (in.mnemonic == ZYDIS_MNEMONIC_UD2 || in.mnemonic == ZYDIS_MNEMONIC_INT3) {
        ended = true;
      } else {
        switch (in.flow) {
          case FlowClass::Next:
          case FlowClass::Transactional:
            break;
          case FlowClass::Call:
            if (in.has_target && in_executable_data(image_, in.target)) {
              push_seed(image_, in.target, SeedKind::DirectCall, seen_, queue_);
            }
            // What follows a call that never returns is padding or the next function.
            ended = call_never_returns(image_, in);
            break;
          case FlowClass::IndirectCall:
            ended = call_never_returns(image_, in);  // nothing to queue either way
            break;
          case FlowClass::UnconditionalBranch: {
            const uint32_t t = in.target;
            if (in.has_target && t != entry && in_executable_data(image_, t) &&
                (seen_.contains(t) || looks_like_prologue(image_, t))) {
              push_seed(image_, t, SeedKind::TailCall, seen_, queue_);
            } else if (in.has_target && explorable(t)) {
              // Unoptimised code shares one JMP through a register among many table loads: the
              // path up to the shared jump tells which table.
              work.push_back(WorkItem{t, jumps_through_register(image_, t) ? window : InstructionWindow{}});
            }
            ended = true;
            break;
          }
          case FlowClass::IndirectBranch:
            if (!is_import_slot_operand(image_, in)) {
              recover_jump_table(image_, in, window, visited, work, table_jumps_, result_.jump_tables);
            }
            ended = true;
            break;
          case FlowClass::ConditionalBranch:
            // The block ends here, so the fall-through takes the window itself.
            if (in.has_target && explorable(in.target)) work.push_back(WorkItem{in.target, window});
            if (explorable(in.next())) work.push_back(WorkItem{in.next(), std::move(window)});
            ended = true;
            break;
          case FlowClass::Return:
          case FlowClass::Interrupt:
          case FlowClass::Exception:
            ended = true;
            break;
        }
      }
      if (!ended && (at >= bytes.size() || count == kMaxBlockInstructions)) {
        // The code goes on past the cut: its continuation is a block of this function, so
        // the function never falls off into an address that has no block.
        if (explorable(in.next())) work.push_back(WorkItem{in.next(), std::move(window)});
        ended = true;
      }
    }
    if (count > 0) blocks.emplace(start, DiscoveredBlock{start, end});
  }

  if (blocks.empty()) return;
  DiscoveredFunction& f = result_.functions[entry];
  f.blocks = std::move(blocks);
  f.entry = entry;
  f.kind = kind;
}

void Discovery::drain_seeds() {
  while (!queue_.empty()) {
    const auto [va, kind] = queue_.front();
    queue_.pop_front();
    if (result_.functions.contains(va) || !in_executable_data(image_, va)) continue;
    explore_function(va, kind);
  }
}

bool Discovery::prologue_scan() {
  std::vector<uint32_t> accepted;
  for (const CodeRegion& r : regions_) {
    const size_t usable = r.bytes.size();
    for (size_t i = 0; i + 3 <= usable; ++i) {
      if (r.coverage[i]) continue;
      const std::span<const uint8_t> rest = r.bytes.subspan(i);
      const Prologue kind = match_prologue(rest);
      if (kind == Prologue::None) continue;
      const uint8_t p = i > 0 ? r.bytes[i - 1] : 0;
      bool qualifies;
      if (kind == Prologue::Frame) {
        qualifies = i == 0 || p == 0x90 || p == 0xC3 || p == 0xCC || i % 16 == 0;
      } else {
        qualifies = i == 0 || p == 0x90 || p == 0xCC;
      }
      if (!qualifies) continue;
      const uint32_t va = r.start + static_cast<uint32_t>(i);
      Decoder decoder(rest, va);
      bool accept = false;
      for (int n = 0; n < 2 && !decoder.at_end(); ++n) {
        const Instruction in = decoder.next();
        if (!in.valid) break;
        if (in.flow == FlowClass::Return || n == 1) {
          accept = true;
          break;
        }
      }
      if (accept) accepted.push_back(va);
    }
  }
  bool queued = false;
  for (uint32_t va : accepted) queued |= push_seed(image_, va, SeedKind::PrologueScan, seen_, queue_);
  return queued;
}

// A data word that happens to equal an address inside another function's instruction (a constant
// such as 0x410000) is no code address: decoding from there makes a second, shifted instruction
// stream over the same bytes, and cutting that function's blocks at it would split instructions.
void Discovery::drop_data_seeds_inside_instructions() {
  std::vector<uint32_t> seeded;
  for (const auto& [va, f] : result_.functions) {
    if (f.kind == SeedKind::DataPointer) seeded.push_back(va);
  }
  if (seeded.empty()) return;
  VaSet inside;
  for (const auto& [va, f] : result_.functions) {
    if (f.kind == SeedKind::DataPointer) continue;
    for (const auto& [start, block] : f.blocks) {
      auto first = std::upper_bound(seeded.begin(), seeded.end(), start);
      if (first == seeded.end() || *first >= block.end) continue;
      const std::span<const uint8_t> bytes = executable_bytes_at(image_, start);
      if (uint64_t(block.end - start) > bytes.size()) continue;
      Decoder decoder(bytes.first(block.end - start), start);
      while (!decoder.at_end() && first != seeded.end() && *first < block.end) {
        const Instruction in = decoder.next();
        if (!in.valid) break;
        for (; first != seeded.end() && *first < in.next(); ++first) {
          if (*first != in.address) inside.insert(*first);
        }
      }
    }
  }
  for (uint32_t va : inside) result_.functions.erase(va);
}

CfgResult Discovery::run() {
  make_regions();
  first_seeds();
  data_pointer_prepass();
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    drain_seeds();
    if (!prologue_scan()) break;
  }
  drop_data_seeds_inside_instructions();

  for (const PeImport& imp : image_.imports) {
    result_.imports[imp.dll].push_back(imp.name.is_ordinal() ? "#" + std::to_string(imp.name.ordinal())
                                                             : imp.name.name());
  }
  for (const CodeRegion& r : regions_) {
    result_.code_bytes += r.coverage.size();
    result_.covered_bytes += static_cast<uint64_t>(std::count(r.coverage.begin(), r.coverage.end(), 1));
  }
  return std::move(result_);
}

}  // namespace

// JMP rel32 hops in front of the stub are followed, as an incremental link chains them.
bool call_never_returns(const PeImage& image, const Instruction& in) {
  if (in.flow == FlowClass::IndirectCall) {
    return is_import_slot_operand(image, in) && is_noreturn_slot(image, in.operands[0].mem.disp);
  }
  if (!in.has_target) return false;
  uint32_t at = in.target;
  for (int hop = 0; hop < 4; ++hop) {
    const std::span<const uint8_t> b = executable_bytes_at(image, at);
    if (b.size() >= 6 && b[0] == 0xFF && b[1] == 0x25) return is_noreturn_slot(image, load_le32(b.data() + 2));
    if (b.size() < 5 || b[0] != 0xE9) return false;
    at = at + 5 + static_cast<uint32_t>(read_i32(b.data() + 1));
  }
  return false;
}

const char* seed_kind_name(SeedKind kind) {
  switch (kind) {
    case SeedKind::EntryPoint: return "EntryPoint";
    case SeedKind::TlsCallback: return "TlsCallback";
    case SeedKind::Export: return "Export";
    case SeedKind::DirectCall: return "DirectCall";
    case SeedKind::TailCall: return "TailCall";
    case SeedKind::DataPointer: return "DataPointer";
    case SeedKind::PrologueScan: return "PrologueScan";
  }
  return "?";
}

std::span<const uint8_t> executable_bytes_at(const PeImage& image, uint32_t va) {
  const PeSection* s = section_at_va(image, va);
  if (!s || !s->executable()) return {};
  const uint64_t start = section_start(image, *s);
  if (va < start) return {};
  const uint64_t offset = va - start;
  const uint32_t usable = usable_length(image, *s);
  if (offset >= usable) return {};
  return std::span<const uint8_t>(image.data.data() + s->raw_offset + offset, usable - offset);
}

bool push_seed(const PeImage& image, uint32_t va, SeedKind kind, VaSet& seen, SeedQueue& queue) {
  if (seen.contains(va) || !in_executable_data(image, va)) return false;
  seen.insert(va);
  queue.emplace_back(va, kind);
  return true;
}

bool decodes_cleanly(std::span<const uint8_t> bytes, uint32_t va) {
  if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == 0) return false;
  Decoder decoder(bytes, va);
  for (int n = 0; n < 3; ++n) {
    if (decoder.at_end()) return false;
    const Instruction in = decoder.next();
    if (!in.valid) return false;
    if (in.flow == FlowClass::Return) return true;
  }
  return true;
}

bool follows_function_end(const PeImage& image, uint32_t va) {
  const PeSection* s = section_at_va(image, va);
  if (!s || !s->executable()) return false;
  const uint64_t start = section_start(image, *s);
  if (va == start) return true;
  if (va < start) return false;
  const uint64_t i = va - start;
  if (i > raw_length(image, *s)) return false;
  const uint8_t* b = image.data.data() + s->raw_offset;  // b[i - k] lies inside the raw data
  const uint8_t prev = b[i - 1];
  if (prev == 0x90 || prev == 0xC3 || prev == 0xCC) return true;
  if (i >= 3 && b[i - 3] == 0xC2 && b[i - 2] % 4 == 0 && b[i - 1] == 0x00) return true;
  if (i >= 5 && b[i - 5] == 0xE9) return true;
  if (i >= 2 && b[i - 2] == 0xEB) return true;  // functions that are not aligned follow short jumps too
  if (i >= 6 && b[i - 6] == 0xFF && b[i - 5] == 0x25) return true;
  return false;
}

bool looks_like_prologue(const PeImage& image, uint32_t va) {
  const std::span<const uint8_t> bytes = executable_bytes_at(image, va);
  if (bytes.size() < 3 || match_prologue(bytes) == Prologue::None) return false;
  return follows_function_end(image, va);
}

bool is_jump_thunk(const PeImage& image, uint32_t va, std::span<const uint8_t> bytes) {
  if (bytes.size() < 5 || bytes[0] != 0xE9) return false;
  const PeSection* s = section_at_va(image, va);
  if (!s) return false;
  const uint64_t start = section_start(image, *s);
  if (va != start && !follows_function_end(image, va)) {
    // Inside a run of stubs: the five bytes before must be a JMP rel32 too.
    if (va < start) return false;
    const uint64_t i = va - start;
    if (i < 5 || i > raw_length(image, *s)) return false;
    if (image.data[s->raw_offset + i - 5] != 0xE9) return false;
  }
  const uint32_t target = va + 5 + static_cast<uint32_t>(read_i32(bytes.data() + 1));
  const std::span<const uint8_t> at = executable_bytes_at(image, target);
  if (at.empty() || !decodes_cleanly(at, target)) return false;
  if (at.size() < 3) return follows_function_end(image, target);
  if (match_prologue(at) != Prologue::None) return true;
  return follows_function_end(image, target);
}

void InstructionWindow::push(const Instruction& in) {
  if (slots_.size() < kCapacity) {
    if (slots_.empty()) slots_.reserve(kCapacity);
    slots_.push_back(in);
    return;
  }
  slots_[head_] = in;
  head_ = (head_ + 1) % kCapacity;
}

namespace {

constexpr size_t kBoundReach = 6;  // instructions the bound search looks at

// What the bounds check compares: the index register, or (unoptimised code) the memory slot the
// index is loaded from.
bool compares_index(const Operand& lhs, const Operand& index) {
  if (index.kind == OperandKind::Register) {
    const Reg index32 = gpr32_of(index.reg);
    return lhs.kind == OperandKind::Register && index32 != Reg::None && gpr32_of(lhs.reg) == index32;
  }
  const MemoryOperand& a = lhs.mem;
  const MemoryOperand& b = index.mem;
  return lhs.kind == OperandKind::Memory && lhs.bits == index.bits && a.segment == b.segment &&
         a.base == b.base && a.index == b.index && a.scale == b.scale && a.disp == b.disp;
}

// The bound search walking back from window[last].
uint32_t table_bound_from(const InstructionWindow& window, size_t last, const Operand& index) {
  bool above = false;
  bool above_or_equal = false;
  // Set once the index register turns out to be loaded from memory (movzx eax, byte [ebx+15]):
  // a compare of that memory bounds it when only the bounds check's branch lies between.
  bool from_memory = false;
  Operand slot = index;
  const size_t n = std::min(last + 1, kBoundReach);
  for (size_t k = 0; k < n; ++k) {
    const Instruction& in = window[last - k];
    if (!from_memory && slot.kind == OperandKind::Register && in.operand_count >= 2 &&
        in.operands[0].kind == OperandKind::Register && gpr32_of(in.operands[0].reg) == gpr32_of(slot.reg) &&
        (in.mnemonic == ZYDIS_MNEMONIC_MOVZX || in.mnemonic == ZYDIS_MNEMONIC_MOV) &&
        in.operands[1].kind == OperandKind::Memory) {
      slot = in.operands[1];
      from_memory = true;
      continue;
    }
    if (from_memory && in.flow != FlowClass::ConditionalBranch && in.mnemonic != ZYDIS_MNEMONIC_CMP) return 256;
    switch (in.mnemonic) {
      case ZYDIS_MNEMONIC_JNBE:  // JA
      case ZYDIS_MNEMONIC_JNLE:  // JG
        above = true;
        continue;
      case ZYDIS_MNEMONIC_JNB:  // JAE
      case ZYDIS_MNEMONIC_JNL:  // JGE
        above_or_equal = true;
        continue;
      case ZYDIS_MNEMONIC_CMP:
        break;
      default:
        continue;
    }
    if (in.operand_count < 2 || !compares_index(in.operands[0], slot)) continue;
    const Operand& rhs = in.operands[1];
    uint64_t value;
    switch (rhs.kind) {
      case OperandKind::Imm8: value = uint8_t(rhs.imm); break;
      case OperandKind::Imm16: value = uint16_t(rhs.imm); break;
      case OperandKind::Imm32: value = uint32_t(rhs.imm); break;
      case OperandKind::Imm8Sx16: value = uint16_t(int16_t(int8_t(rhs.imm))); break;
      case OperandKind::Imm8Sx32: value = uint32_t(int32_t(int8_t(rhs.imm))); break;
      case OperandKind::None:
      case OperandKind::Register:
      case OperandKind::NearBranch:
      case OperandKind::FarPointer:
      case OperandKind::Imm8Second:
      case OperandKind::Memory:
        return 256;
    }
    const uint64_t count = value + (above_or_equal && !above ? 0 : 1);
    if (count == 0) continue;
    return static_cast<uint32_t>(std::min<uint64_t>(count, 1024));
  }
  return 256;
}

bool is_table_load(const Operand& op) {
  return op.kind == OperandKind::Memory && op.bits == 32 && op.mem.base == Reg::None &&
         op.mem.index != Reg::None && op.mem.scale == 4 && op.mem.disp != 0;
}

bool writes_gpr32(const Instruction& in, ZydisMnemonic mnemonic, Reg reg) {
  return in.mnemonic == mnemonic && in.operand_count >= 2 && in.operands[0].kind == OperandKind::Register &&
         in.operands[0].reg == reg;
}

// One of a few instructions that write nothing but their first operand, none of them `r` (or a
// part of it), or a direct JMP on the way to a shared jump.
bool leaves_register(const Instruction& in, Reg r) {
  switch (in.mnemonic) {
    case ZYDIS_MNEMONIC_JMP:
      return in.has_target;
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_LEA:
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_TEST:
    case ZYDIS_MNEMONIC_INC:
    case ZYDIS_MNEMONIC_DEC:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_SAR:
      break;
    default:
      return false;
  }
  for (uint8_t i = 0; i < in.operand_count; ++i) {
    const Operand& o = in.operands[i];
    if (o.kind == OperandKind::Register && (o.access & kWrite) && gpr32_of(o.reg) == gpr32_of(r)) return false;
  }
  return true;
}

struct TableJump {
  uint32_t table_va = 0;
  size_t last = 0;  // window index where the bound search starts
  Operand index;
};

// The jump forms of a switch. Optimised code jumps through the table; unoptimised code loads the
// entry into the register it then jumps through, either straight from the table or from an
// address it computes (index copied from its slot, shifted by 2, the table added, loaded).
std::optional<TableJump> table_jump_of(const Instruction& jump, const InstructionWindow& window) {
  if (jump.operand_count < 1) return std::nullopt;
  const Operand& op = jump.operands[0];
  const size_t top = window.size() - 1;  // the JMP
  if (jump.form() == form_id(OpcodeMap::Legacy, 0xFF, 4, 32) && is_table_load(op)) {
    Operand index;
    index.kind = OperandKind::Register;
    index.reg = op.mem.index;
    return TableJump{op.mem.disp, top, index};
  }
  if (jump.form() != form_id(OpcodeMap::Legacy, 0xFF, 4, 32) || op.kind != OperandKind::Register ||
      op.bits != 32 || window.empty() || window.back().address != jump.address || top < 1) {
    return std::nullopt;
  }
  const Reg r = op.reg;
  // Optimised code may schedule other work between the load of the entry and the jump
  // (interpreters that dispatch through a table of label addresses do).
  size_t at = top - 1;
  while (at > 0 && leaves_register(window[at], r)) --at;
  const Instruction& load = window[at];
  if (!writes_gpr32(load, ZYDIS_MNEMONIC_MOV, r)) return std::nullopt;
  const Operand& from = load.operands[1];
  if (is_table_load(from)) {
    if (at < 1) return std::nullopt;
    Operand index;
    index.kind = OperandKind::Register;
    index.reg = from.mem.index;
    return TableJump{from.mem.disp, at - 1, index};
  }
  if (at != top - 1) return std::nullopt;
  // mov r, src / shl r, 2 / add r, table / mov r, [r] / jmp r
  if (top < 5 || from.kind != OperandKind::Memory || from.mem.base != r || from.mem.index != Reg::None ||
      from.mem.disp != 0) {
    return std::nullopt;
  }
  const Instruction& add = window[top - 2];
  const Instruction& shl = window[top - 3];
  const Instruction& copy = window[top - 4];
  if (!writes_gpr32(add, ZYDIS_MNEMONIC_ADD, r) || add.operands[1].kind != OperandKind::Imm32 ||
      add.operands[1].imm == 0 || !writes_gpr32(shl, ZYDIS_MNEMONIC_SHL, r) || !shl.operands[1].is_immediate() ||
      shl.operands[1].imm != 2 || !writes_gpr32(copy, ZYDIS_MNEMONIC_MOV, r)) {
    return std::nullopt;
  }
  const Operand& src = copy.operands[1];
  if (src.bits != 32 || (src.kind != OperandKind::Register && src.kind != OperandKind::Memory)) return std::nullopt;
  if (src.kind == OperandKind::Memory && (src.mem.base == r || src.mem.index == r)) return std::nullopt;
  return TableJump{add.operands[1].imm, top - 5, src};
}

}  // namespace

uint32_t find_table_bound(const InstructionWindow& window, Reg index) {
  if (window.empty()) return 256;
  Operand op;
  op.kind = OperandKind::Register;
  op.reg = index;
  return table_bound_from(window, window.size() - 1, op);
}

void recover_jump_table(const PeImage& image, const Instruction& jump,
                        const InstructionWindow& window, const VaSet& visited, WorkList& work,
                        VaSet& table_jumps, std::vector<JumpTable>& tables) {
  const std::optional<TableJump> form = table_jump_of(jump, window);
  if (!form) return;
  const uint32_t table_va = form->table_va;
  const PeSection* s = section_at_va(image, table_va);
  if (!s || (!s->executable() && !s->readable())) return;

  const uint32_t count = table_bound_from(window, form->last, form->index);
  std::vector<uint32_t> targets;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> entry = read_u32_at_va(image, table_va + 4 * i);
    if (!entry || !in_executable_data(image, *entry)) break;
    targets.push_back(*entry);
  }
  if (targets.empty()) return;
  for (uint32_t t : targets) {
    if (!visited.contains(t)) work.push_back(WorkItem{t, {}});
  }
  if (!table_jumps.insert(jump.address).second) return;
  tables.push_back(JumpTable{std::move(targets), jump.address, table_va});
}

CfgResult discover_functions(const PeImage& image) {
  // The case labels of a switch are not functions, but the table's words look like code
  // addresses to the data-pointer pass: once a run has recognised a table, the next one leaves
  // its words out, until no run recognises another table word that the pass took.
  VaSet table_words;
  for (int run = 1;; ++run) {
    Discovery discovery(image, table_words);
    CfgResult result = discovery.run();
    bool more = false;
    for (const JumpTable& t : result.jump_tables) {
      for (size_t i = 0; i < t.targets.size(); ++i) {
        const uint32_t word = t.table_va + 4 * static_cast<uint32_t>(i);
        if (discovery.seeded_from(word) && table_words.insert(word).second) more = true;
      }
    }
    if (!more || run == kMaxRuns) return result;
  }
}

std::string print_discovery(const CfgResult& result, bool show_imports) {
  std::string out;
  char line[160];
  out += "Discovered functions: " + std::to_string(result.functions.size()) + "\n";
  const double percent =
      result.code_bytes == 0 ? 0.0 : double(result.covered_bytes) * 100.0 / double(result.code_bytes);
  std::snprintf(line, sizeof line, "Code coverage: %llu / %llu bytes (%.2f%%)\n",
                static_cast<unsigned long long>(result.covered_bytes),
                static_cast<unsigned long long>(result.code_bytes), percent);
  out += line;
  out += "Jump tables: " + std::to_string(result.jump_tables.size()) + "\n";
  size_t symbols = 0;
  for (const auto& [dll, names] : result.imports) symbols += names.size();
  out += "Imports: " + std::to_string(symbols) + " symbols across " + std::to_string(result.imports.size()) +
         " DLLs\n";

  if (!result.functions.empty()) {
    std::map<std::string, size_t> by_name;  // byte order of the names
    for (const auto& [va, f] : result.functions) ++by_name[seed_kind_name(f.kind)];
    out += "Seeds breakdown:\n";
    for (const auto& [name, n] : by_name) out += "  " + name + ": " + std::to_string(n) + "\n";
  }
  if (show_imports && !result.imports.empty()) {
    out += "Imported symbols:\n";
    for (const auto& [dll, names] : result.imports) {
      out += "  " + dll + " (" + std::to_string(names.size()) + "):\n";
      for (const std::string& name : names) out += "    - " + name + "\n";
    }
  }
  return out;
}

}  // namespace kavrin
