// The function lifter: turns one discovered x86 function into code-generator IR and compiles it.
// Instruction lifters reach registers, memory, the stack and the runtime services only through
// the emitters declared here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/compiled_function.h"
#include "core/eflags.h"
#include "core/guest_abi.h"
#include "core/pe.h"
#include "core/result.h"
#include "recomp/cfg.h"
#include "recomp/codegen.h"
#include "recomp/decoder.h"

namespace kavrin {

// One struct per kind.
struct LiftError {
  struct Codegen {
    std::string text;
  };
  struct NoDecodableInstructions {
    uint32_t va;
  };
  struct IsaConfig {
    std::string text;
  };

  using Kind = std::variant<Codegen, NoDecodableInstructions, IsaConfig>;
  Kind kind;

  template <AlternativeOf<Kind> K>
  LiftError(K k) : kind(std::move(k)) {}

  std::string message() const;
};

// The kind of a record only the lifter holds: a float compare (FCOMI, UCOMISD) whose op1 and op2
// are the two f32 or f64 operands. It reaches the context as the EFLAGS word it gives, with
// FlagKind::Current: the runtime never sees this kind.
inline constexpr FlagKind kFloatCompareRecord = static_cast<FlagKind>(0x100);

struct LazyFlagRecord {
  FlagKind kind = FlagKind::None;
  uint32_t size = 0;
  cg::Value op1, op2, result;
};

enum class WordCacheState : uint8_t { Unloaded, Loaded, Modified };

// The lift-time part of the x87 state: how far the block has moved TOP from the function's
// base TOP, and the FSW/FCW words of the block. The register values live in `x87_vars`.
struct X87Cache {
  uint8_t top_delta = 0;
  cg::Value fsw;
  WordCacheState fsw_state = WordCacheState::Unloaded;
  cg::Value fcw;
  WordCacheState fcw_state = WordCacheState::Unloaded;
  bool native_rounding = false;
  // No instruction of the program saves the register file (ProgramFlags::x87_empty_unseen).
  bool empty_unseen = false;
  // What may differ from the context since the last write-back or reload: bit s for
  // x87_vars[s], kTop for TOP. Kept across reset(): it follows the path, not the block.
  static constexpr uint16_t kTop = 0x100, kAll = 0x1FF;
  uint16_t dirty = 0;
  // The stack variables hold nothing: the context has the stack (after a call, or at entry), and
  // the next x87 instruction on the path loads it. Follows the path like `dirty`.
  bool unloaded = false;

  void reset();
};

// Flag liveness by block start VA; a VA missing from a map counts as live.
struct FlagLiveness {
  std::map<uint32_t, bool> status;
  std::map<uint32_t, bool> carry;
};

// CALLs (by address) that do not make every flag live: `kill`, to an entry whose code writes
// every flag before it reads any; `pass`, through an import slot (the runtime's handlers neither
// read nor write the guest's flags, so what is live after the call is live before it) or to code
// that reads none at its entry (ProgramFlags). A JMP through an import slot in `pass` is a return.
struct ProgramFlags;
using JumpTableMap = std::map<uint32_t, JumpTable>;
struct CallFlagEffects {
  std::set<uint32_t> kill, pass;
  // Whether the code a return goes back to may read flags (ProgramFlags).
  bool returns_read = true;
  // Jumps to an entry that reads no flag at its entry pass the flags to this function's return.
  const ProgramFlags* program = nullptr;
  // A jump through a recovered table goes to its cases, which may not read the flags.
  const JumpTableMap* tables = nullptr;
};

struct BlockCode {
  std::vector<Instruction> instructions;
  uint32_t start = 0;
  uint32_t end = 0;
  bool ends_undecodable = false;
};

// What lifting one instruction did: went on in the current block, ended the block, or declined
// the instruction (no row, or an operand form the handler does not take).
enum class FlowOutcome : uint8_t { Continue = 0, Terminated = 1, Declined = 2 };

using EntrySet = std::set<uint32_t>;

// IR emitted before optimisation, by instruction family: guest instructions lifted and the IR
// instructions their handlers emitted. kBlockGlue holds the rest (entry, block ends, exits).
struct FamilyCount {
  uint64_t guest = 0;
  uint64_t ir = 0;
};
using LiftStats = std::map<std::string, FamilyCount>;
inline constexpr const char* kBlockGlue = "(entry, block ends, exits)";

struct FunctionLifter {
  std::array<cg::Variable, 8> gpr_vars{};
  // The XMM (V128) and MMX (I64) registers the function uses live in variables like the GPRs
  // and reach the context with them; the others, and every register of code lifted without
  // the scan (`simd_used` empty), are read and written in the context directly.
  std::array<bool, 8> xmm_used{}, mmx_used{};
  std::array<std::optional<cg::Variable>, 8> xmm_vars{}, mmx_vars{};
  // A function with x87 instructions keeps the stack in variables: x87_vars[s] holds physical
  // register R[(x87_base + s) & 7], and ST(i) is x87_vars[(top_delta + i) & 7]. Blocks begin and
  // end with top_delta 0 (a block that moves TOP moves the base and renames the variables), so
  // a loop keeps its stack in host registers; the context sees it at the write-back points only.
  bool x87_used = false;
  std::array<cg::Variable, 8> x87_vars{};
  cg::Variable x87_base;
  // What each block takes as dirty at its entry (X87Cache::dirty): the union of the edges lifted
  // before it and `x87_back_entries` (from the last round). An edge to a block already lifted
  // adds to `x87_back_wanted` and writes back what the block did not take.
  std::map<uint32_t, uint16_t> x87_back_entries, x87_back_wanted;
  std::map<uint32_t, uint16_t> x87_pending_entry, x87_entry;
  // The blocks that take the stack in its variables; the others take it unloaded (a path into
  // them has no x87 instruction since its last call), and edges conform to what the block takes.
  std::set<uint32_t> x87_loaded_entries;
  // The values of the GPR variables (and, at kBaseSlot, the memory base) in the builder's
  // current block as last read or written there: each use_var would emit a load of its own.
  static constexpr size_t kBaseSlot = 8;
  cg::Block values_block;
  std::array<cg::Value, 9> values{};
  // The GPR variables hold the registers zero-extended to 64 bits, so a host address adds the
  // variable's value as it is, also where it comes from another block: here are those values.
  std::array<cg::Value, 8> wide{};
  // Per GPR, where its current value points in host memory: value == guest + delta, and host is
  // the memory base plus guest. Pushes, pops and small displacements become offsets from it.
  struct HostAnchor {
    cg::Value guest, host;
    int32_t delta = 0;
  };
  std::array<HostAnchor, 8> anchors{};
  // The stack words the block has stored through ESP's anchor, as (anchor host, offset from it):
  // where a host page is a guest page, each store proves its page committed.
  std::vector<std::pair<void*, int64_t>> stored_stack_words;
  // GPRs that may differ from the context since the last write-back or reload (bit per GPR);
  // blocks in `clean_entries` start with none, the others with all.
  uint8_t gpr_dirty = 0xFF;
  std::set<uint32_t> clean_entries;
  // A block starts with the union of what the edges noted into it before it is lifted carry
  // (`edge_dirty`), and what `dirty_back_entries` (from the last round) adds; all dirty when no
  // edge came first. An edge into a block already lifted that carries more (a loop's back edge)
  // adds to `dirty_back_wanted`, and the function is lifted again.
  std::map<uint32_t, uint8_t> edge_dirty, entry_dirty, dirty_back_entries, dirty_back_wanted;
  // Pointers to the context fields the entry block reaches, made there (so they dominate every
  // block) and used by every later access of the field.
  std::array<cg::Value, ctx_offset::kSize> ctx_fields{};
  bool in_entry = false;
  std::unordered_map<uint32_t, cg::FuncRef> func_refs;
  // The GPRs the code at these entries sets before anything reads them (gprs_set_first).
  std::unordered_map<uint32_t, uint8_t> gprs_dead_entries;
  // The stack words the register entries of these entries take (stack_words_read_first).
  std::unordered_map<uint32_t, uint8_t> stack_words_entries;
  // The stack words this function's register entry takes.
  uint8_t stack_words = 0;
  // Code at these addresses sets every flag before reading any (flags_dead_at).
  std::unordered_map<uint32_t, bool> flags_dead_entries;
  uint64_t unsupported_count = 0;
  cg::FunctionBuilder* builder = nullptr;
  const PeImage* pe = nullptr;
  std::map<uint32_t, cg::Block> block_map;
  const JumpTableMap* jump_tables = nullptr;
  const EntrySet* entries = nullptr;
  FlagLiveness liveness;
  const CallFlagEffects* call_flags = nullptr;
  cg::Value ctx;
  cg::Variable memory_base;  // a variable: loop back edges pass it through an opaque copy
  cg::Value services;
  // Each service's entry of the table, loaded once in the entry block: the runtime fills a
  // thread's table before its first guest code runs and never changes it.
  std::array<cg::Value, sizeof(ServiceTable) / 8> service_ptrs{};
  cg::Block exit_block;
  // ProgramFlags::register_returns, when the program's are known.
  const EntrySet* register_returns = nullptr;
  // Return address of a CALL that leaves the registers in the context -> the block that reloads
  // them after its exit check and goes on to the return address's block. A longjmp landing
  // enters there too, so the return address's block sees registers just loaded from the context
  // on every path.
  std::map<uint32_t, cg::Block> call_reloads;
  // Return address of a call that may be setjmp's -> the guest ESP with which this activation
  // last made that call (0 before it has). Several activations of one function share the return
  // address; a longjmp lands only in the one whose ESP is the buffer's.
  std::map<uint32_t, cg::Variable> landing_esp;
  // The runtime's services and import rows; a compiled function's context entry, or call_va in
  // its place (declare_call_signatures).
  cg::SigRef service_sig0, service_sig1, service_sig2;
  cg::SigRef entry_sig0, entry_sig1;
  LazyFlagRecord flags;
  // Blocks entered by one jump or branch only, from a block lifted before them: they start with
  // the flag state that edge left (a pending record, or EFLAGS current), so a condition there
  // that reads the flags of a compare before the branch stays inline. The record was also
  // flushed to the context when the branch had a target that needs it there.
  struct EdgeFlags {
    unsigned edges = 0;
    bool known = true;  // every edge so far carried its flag state
    LazyFlagRecord flags;
    bool eflags_valid = false;
  };
  std::set<uint32_t> single_entry_blocks;
  std::map<uint32_t, EdgeFlags> edge_flags;
  std::set<uint32_t> flags_taken_over;
  // An edge reached a block after it took its flags over from another: lift again without.
  bool edge_after_take_over = false;
  X87Cache x87;
  cg::Type pointer_type = cg::Type::Ptr;
  cg::Arch arch = cg::Arch::X86_64;
  bool eflags_valid = false;
  bool status_flags_live = true;
  bool carry_flag_live = true;
  uint32_t current_va = 0;  // address of the instruction being lifted (block ordering keys)
  LiftStats* stats = nullptr;

  cg::FunctionBuilder& b() { return *builder; }
};

// --- Driver ---------------------------------------------------------------------------------

Result<CompiledFunction, LiftError> lift_function(cg::Target& target, cg::CompileContext& cctx,
                                                  const PeImage& pe,
                                                  const DiscoveredFunction& function,
                                                  const JumpTableMap& jump_tables, const EntrySet& entries,
                                                  LiftStats* stats = nullptr,
                                                  const ProgramFlags* program = nullptr);

// Decoded blocks, shared by every graph that holds the same bytes as a block.
using BlockCodes = std::vector<std::shared_ptr<const BlockCode>>;

// The block starts control reaches from the end of `code`: branches, fall-through, jump tables
// and, with `call_returns`, the returns of its calls.
std::vector<uint32_t> block_successors(const BlockCode& code, const JumpTableMap& tables, bool call_returns = true);

// The IR blocks of one discovered function, decoded, with where each leads (block_successors,
// returns of calls included). A block ends where it runs into an entry of `entries` (the
// discovered functions'); nothing else in it depends on the other entries of the image, so every
// entry lifted from these blocks (the function's own and the shared entries made from them)
// reads the same graph.
struct BlockGraph {
  std::vector<uint32_t> starts;                 // ascending
  BlockCodes codes;  // null where the block's bytes were not found
  std::vector<uint32_t> first;                  // successors of block i: edges[first[i] .. first[i + 1])
  std::vector<uint32_t> edges;
  std::set<uint32_t> call_continuations;

  std::span<const uint32_t> successors(size_t i) const {
    return std::span<const uint32_t>(edges).subspan(first[i], first[i + 1] - first[i]);
  }
};
BlockGraph block_graph(const PeImage& pe, const DiscoveredFunction& function, const JumpTableMap& tables,
                       const EntrySet& entries);

// The blocks of `graph` that code entered at `entry` compiles, given every entry of the image;
// nothing when `entry` starts no block of it.
std::optional<std::vector<bool>> compiled_blocks(const BlockGraph& graph, uint32_t entry, const EntrySet& entries,
                                                 const JumpTableMap& tables);

// Every discovered function's block graph, decoded once for the passes over the whole program
// (shared entries, flags across calls). The same for any `jobs` (threads, 0: one per core).
struct ProgramGraphs {
  std::vector<uint32_t> functions;  // discovered entries, ascending
  std::vector<BlockGraph> graphs;   // graphs[k] holds the blocks of functions[k]
  const BlockGraph& of(uint32_t function_entry) const;
};
ProgramGraphs program_graphs(const PeImage& pe, const std::map<uint32_t, DiscoveredFunction>& functions,
                             const JumpTableMap& tables, unsigned jobs = 0);

// Entries of their own for code that several functions would each compile (an interpreter's loop
// whose case labels are functions too): every function transfers there instead. Each is lifted
// from the blocks of the discovered function `blocks_of` (shared_function builds it).
struct SharedEntry {
  uint32_t entry = 0;
  uint32_t blocks_of = 0;
};
// Ordered by entry; the same for any `jobs`.
std::vector<SharedEntry> shared_entries(const ProgramGraphs& graphs, const JumpTableMap& tables, unsigned jobs = 0);
DiscoveredFunction shared_function(const std::map<uint32_t, DiscoveredFunction>& functions, const SharedEntry& shared);

// What the whole program (discovered functions and shared entries) tells about flags across
// calls and returns; empty, it tells nothing and every flag stays live.
struct ProgramFlags {
  EntrySet quiet_entries;   // no path from the entry reads a flag before writing it
  EntrySet quiet_returns;   // no code a return from it goes back to does
  bool indirect_quiet = false;  // every compiled entry is quiet: so are calls through pointers
  // No compiled code saves the x87 register file (FSAVE, FXSAVE, XSAVE...), and neither does the
  // runtime: the values popped registers keep are never seen.
  bool x87_empty_unseen = false;
  // Entries whose register entry returns the GPRs in host registers. The others leave them in
  // the context: those that may end in a jump the runtime makes (through a pointer, or to code
  // no entry starts), and those that jump to such an entry, so that a chain of jumps stays a
  // chain of tail calls.
  EntrySet register_returns;
};
// Every indirect call or jump may reach any entry. The same for any `jobs`.
ProgramFlags program_flags(const PeImage& pe, const ProgramGraphs& graphs, const std::vector<SharedEntry>& shared,
                           const JumpTableMap& tables, const EntrySet& entries, unsigned jobs = 0);

// Bytes of the section holding `va` (the section rule of the lifter): the span from `va` to the
// end of the section's raw data, or nothing.
std::optional<std::span<const uint8_t>> bytes_at_va(const PeImage& pe, uint32_t va);

std::optional<BlockCode> decode_ir_block(const PeImage& pe, const DiscoveredFunction& function,
                                         const std::vector<uint32_t>& block_starts, size_t index);

// Entry sequence in the builder's current block: the context pointer, memory base, service
// table and the register variables, all from the context.
void emit_entry_loads(FunctionLifter& l);

// --- Guest state access -----------------------------------------------------------------------

cg::Value read_register(FunctionLifter& l, Reg reg);
void write_register(FunctionLifter& l, Reg reg, cg::Value value);
// Stores and reloads the GPRs, and with them the SIMD registers and x87 stack held in variables.
// `dead`: GPRs whose values nothing reads again (left as the context has them).
void store_gprs(FunctionLifter& l, uint8_t dead = 0);
// After a call: the GPRs in `written` are read from the context again; the others keep their
// values, the context having what was written back before the call.
void reload_gprs(FunctionLifter& l, uint8_t written = 0xFF);
// The x87 stack variables (nothing when the function has no x87 instruction): store writes the
// eight registers and TOP into the context when they are dirty, reload defines them again from
// it (top_delta 0). `which`: the dirty parts to write back.
void store_x87(FunctionLifter& l, uint16_t which = X87Cache::kAll);
void reload_x87(FunctionLifter& l);
// After a write-back that leaves the context holding the stack: the variables are loaded again
// only where an x87 instruction needs them (`need_x87`).
void drop_x87(FunctionLifter& l);
void need_x87(FunctionLifter& l);
// Before a jump to the function's block at `target`: the write-back its entry state needs.
void store_x87_before_edge(FunctionLifter& l, uint32_t target);
// What the block at `va` takes as dirty at its entry; fixed from then on.
uint16_t x87_block_entry(FunctionLifter& l, uint32_t va);
// An instruction of the x87 family's rows.
bool is_x87_instruction(const Instruction& insn);
// Whether some block of the program holds an instruction that saves the whole x87 register file.
bool saves_x87_registers(const ProgramGraphs& graphs);
// Marks the XMM and MMX registers that the instructions name (before `emit_entry_loads`).
void note_simd_registers(FunctionLifter& l, const std::vector<Instruction>& instructions);
// Lane `byte` of type `type` of XMM register r (xmm) or MMX register r.
cg::Value read_simd_lane(FunctionLifter& l, bool xmm, unsigned r, cg::Type type, uint32_t byte);
void write_simd_lane(FunctionLifter& l, bool xmm, unsigned r, uint32_t byte, cg::Value value);

cg::Value resize_value(FunctionLifter& l, cg::Value value, cg::Type type);
cg::Value to_i32(FunctionLifter& l, cg::Value value);
// Operand `i` of `insn` by its kind; an absent operand is an i32 that reads as 0 and drops writes.
cg::Type operand_type(const Instruction& insn, size_t i);
cg::Value read_operand(FunctionLifter& l, const Instruction& insn, size_t i, cg::Type type);
void write_operand(FunctionLifter& l, const Instruction& insn, size_t i, cg::Value value);

// An operand whose guest address, for a memory operand, is fixed once: the read and the write of
// one instruction reach the same place, using the registers as they were when it was taken.
struct Place {
  const Instruction* insn = nullptr;
  size_t index = 0;
  cg::Value host;  // set for a memory operand
};

Place place_of(FunctionLifter& l, const Instruction& insn, size_t i);
cg::Value read_place(FunctionLifter& l, const Place& p, cg::Type type);
void write_place(FunctionLifter& l, const Place& p, cg::Value value);

cg::Value c32(FunctionLifter& l, uint32_t v);
cg::Value c64(FunctionLifter& l, uint64_t v);

cg::Value effective_address(FunctionLifter& l, const Instruction& insn);
// The address arithmetic alone, without any segment base (LEA).
cg::Value address_arithmetic(FunctionLifter& l, const Instruction& insn);
cg::Value host_address(FunctionLifter& l, cg::Value guest_address);
// Host address of the instruction's memory operand plus `extra` (wrapping in 32 bits as guest
// addresses do, up to the arena's guard bands: see kArenaGuard).
cg::Value operand_host_address(FunctionLifter& l, const Instruction& insn, uint32_t extra = 0);
// Host address of the stack `offset` bytes from ESP, through ESP's anchor as pushes and [ESP+n]
// operands address it (so the code generator sees one address for the same word).
cg::Value stack_host_address(FunctionLifter& l, int32_t offset);
// The guest memory base (one host value per block).
cg::Value memory_base_value(FunctionLifter& l);
// Sets ESP to `value`, `step` bytes from its current value, keeping its host anchor.
void move_esp(FunctionLifter& l, cg::Value value, int64_t step);
// Whether the block stored the word `offset` bytes from ESP (at ESP's current value).
bool stack_word_stored(FunctionLifter& l, int32_t offset);
// Notes the instruction's store of `bytes` to its memory operand, for stack_word_stored: only
// [ESP+disp] operands, addressed through ESP's anchor, count.
void note_stack_store(FunctionLifter& l, const Instruction& insn, uint32_t bytes);
// The GPR variable `index` and the memory base, through the current block's values.
cg::Value gpr_value(FunctionLifter& l, unsigned index);
void set_gpr(FunctionLifter& l, unsigned index, cg::Value value);

void push32(FunctionLifter& l, cg::Value value);
cg::Value pop32(FunctionLifter& l);
void push16(FunctionLifter& l, cg::Value value);
cg::Value pop16(FunctionLifter& l);

// The prototypes of the calls above, in the builder of `l`.
void declare_call_signatures(FunctionLifter& l);
// The word in service slot `slot`, loaded once per function.
cg::Value service_pointer(FunctionLifter& l, ServiceSlot slot);
void call_service(FunctionLifter& l, ServiceSlot slot);
// reload = false: a CALL, whose registers are reloaded after the exit check (continue_after_call).
void call_service_arg(FunctionLifter& l, ServiceSlot slot, cg::Value value, bool reload = true);
void call_service_2args(FunctionLifter& l, ServiceSlot slot, cg::Value a, cg::Value b);
// A JMP-type transfer through `call_va` or `call_import`: the state is written back, then
// the service is tail-called and the function returns; nothing is reloaded, nothing runs after.
void jump_through_service(FunctionLifter& l, ServiceSlot slot, cg::Value value);
// CALL and JMP to a target read at run time: straight to the compiled entry the runtime has
// recorded for it, else through `call_va`. The call leaves the registers to be reloaded.
void call_run_time_target(FunctionLifter& l, cg::Value target);
void jump_to_run_time_target(FunctionLifter& l, cg::Value target);

// Context field access (aligned, non-trapping).
cg::Value load_ctx(FunctionLifter& l, cg::Type type, uint32_t offset);
// A field the runtime keeps below `bound` (the x87 TOP).
cg::Value load_ctx_below(FunctionLifter& l, cg::Type type, uint32_t offset, uint64_t bound);
void store_ctx(FunctionLifter& l, cg::Value value, uint32_t offset);

// --- Flag record and x87 cache hooks used at synchronisation points --------------------------

void flush_flag_record(FunctionLifter& l);
void drop_flag_record(FunctionLifter& l);
// Before a block ends or the x87 state is written back: TOP moves into the base (top_delta 0)
// and the block's modified FSW/FCW reach the context.
void flush_x87_cache(FunctionLifter& l);
// Before leaving generated code: the pending flag record, the x87 cache and the registers go
// back to the context, but for the GPRs in `dead` (store_gprs).
void write_back_state(FunctionLifter& l, uint8_t dead = 0);

// --- Lazy flag record and conditions ----------------------------------------------------------


// Keeps a record of the operation when the status flags are live after it; op1, op2 and result
// are widened to 32 bits. Otherwise drops any pending record and emits nothing.
void set_flag_record(FunctionLifter& l, FlagKind kind, uint32_t size, cg::Value op1, cg::Value op2,
                     cg::Value result);
// Makes EFLAGS in the context current (flush, then materialize_flags) unless it already is.
void ensure_eflags(FunctionLifter& l);
// Before a direct write of the whole flag word: no stored record may overwrite it later.
void discard_flag_record(FunctionLifter& l);
// An i1 that is set when the condition holds; inline from the record where it can be.
cg::Value evaluate_condition(FunctionLifter& l, Condition condition);
// Stores CF, PF, AF, ZF, SF and OF of a result (32-bit, zero-extended from `width` bits) into
// EFLAGS; cf, af and of are i32 values 0 or 1.
void write_status_flags(FunctionLifter& l, cg::Value result32, unsigned width, cg::Value cf, cg::Value af,
                        cg::Value of);

// --- x87 helpers shared with the SSE conversions and compares -----------------------------------

// ST(i), written, pushed and popped on the lifter's stack variables (loaded first: need_x87).
cg::Value x87_read(FunctionLifter& l, unsigned i);
void x87_write(FunctionLifter& l, unsigned i, cg::Value v);
void x87_push(FunctionLifter& l, cg::Value v);
void x87_pop(FunctionLifter& l);

// x rounded to the nearest integral value, halves to even (f64 and f32).
cg::Value round_nearest_f64(FunctionLifter& l, cg::Value x);
cg::Value round_nearest_f32(FunctionLifter& l, cg::Value x);
// r, the result of an operation on a and b (a twice for one operand), with x86's default NaN
// where AArch64 gives its own: when r is a NaN and neither operand is (0/0, inf - inf, 0 * inf,
// the square root of a negative). A NaN operand already comes through quieted as on x86.
// Unchanged on x86-64 hosts.
cg::Value x86_nan_result(FunctionLifter& l, cg::Value r, cg::Value a, cg::Value b);
// An ordered/unordered compare of a with b (f32 or f64) as the pending record: CF, PF and ZF from
// the compare, OF, SF and AF cleared. Nothing when the status flags are dead.
void compare_to_eflags(FunctionLifter& l, cg::Value a, cg::Value b);
// The EFLAGS word such a compare gives over the word in the context.
cg::Value float_compare_word(FunctionLifter& l, cg::Value a, cg::Value b);

// --- Flag liveness ----------------------------------------------------------------------------

CallFlagEffects call_flag_effects(const PeImage& pe, const EntrySet& entries,
                                  const BlockCodes& codes,
                                  const ProgramFlags* program = nullptr,
                                  const JumpTableMap* tables = nullptr);
// The recovered table an indirect JMP is lifted as a switch over, if any.
const JumpTable* switch_table(const Instruction& insn, const JumpTableMap& tables);
// Whether the code at `va` writes every flag before it can read any, judged from its
// straight-line start; unknown code reads them.
bool writes_flags_first(const PeImage& pe, uint32_t va);

FlagLiveness function_flag_liveness(const PeImage& pe, const DiscoveredFunction& function,
                                    const std::vector<uint32_t>& block_starts,
                                    const CallFlagEffects* calls = nullptr);
// The same over blocks already decoded (`codes[i]` for `block_starts[i]`).
FlagLiveness function_flag_liveness(const std::vector<uint32_t>& block_starts,
                                    const BlockCodes& codes,
                                    const CallFlagEffects* calls = nullptr);
struct LiveOut {
  bool status = true;
  bool carry = true;
};
LiveOut block_live_out(const FlagLiveness& maps, const BlockCode& code, uint32_t end_va,
                       const CallFlagEffects* calls = nullptr);
struct InstructionLiveness {
  std::vector<bool> status;
  std::vector<bool> carry;
};
InstructionLiveness block_flag_liveness(const std::vector<Instruction>& instructions, LiveOut live_out,
                                        const CallFlagEffects* calls = nullptr);
bool status_live_in(const FlagLiveness& maps, uint32_t va);
LiveOut flags_live_in(const FlagLiveness& maps, uint32_t va);
// Whether any flag a pending record holds (the status group or CF) can be read at `va`.
bool record_live_in(const FlagLiveness& maps, uint32_t va);
// Liveness before an instruction from liveness after it.
LiveOut flag_effect(const Instruction& insn, LiveOut after, const CallFlagEffects* calls = nullptr);
// Whether the code at `va` (another function, a call target) writes every flag before it can
// read any, judged from its straight-line start; unknown code reads them.
bool flags_dead_at(FunctionLifter& l, uint32_t va);

// --- Dispatch -----------------------------------------------------------------------------------

// The operand shapes a row takes: MOVSD and CMPSD name both a string instruction and an SSE2 one.
enum class OperandForm : uint8_t { Any, Xmm, NoXmm };

using LiftHandler = FlowOutcome (*)(FunctionLifter& l, const Instruction& insn);

// The status flags an instruction leaves undefined (some only for some operands or counts), by
// what its handler writes there: the value they had, 0, or what the handler's formula for the
// defined cases gives.
struct UndefinedFlags {
  uint32_t kept = 0;
  uint32_t cleared = 0;
  uint32_t computed = 0;
  constexpr uint32_t all() const { return kept | cleared | computed; }
};
constexpr UndefinedFlags keeps(uint32_t flags) { return {flags, 0, 0}; }
constexpr UndefinedFlags clears(uint32_t flags) { return {0, flags, 0}; }

// One row of the lifter's table. A row without a handler declines its mnemonic on purpose: the
// instruction calls the unsupported-instruction service, as one without a row does.
struct LiftRow {
  Mnemonic mnemonic;
  LiftHandler handler;
  OperandForm form = OperandForm::Any;
  UndefinedFlags undefined = {};
};
inline constexpr LiftHandler kDeclined = nullptr;

// A handler with its parameters bound into the row; a handler returning bool reports Continue, or
// Declined for an operand form it does not take.
template <auto Handler, auto... Bound>
FlowOutcome bind(FunctionLifter& l, const Instruction& insn) {
  if constexpr (std::is_same_v<decltype(Handler(l, insn, Bound...)), bool>) {
    return Handler(l, insn, Bound...) ? FlowOutcome::Continue : FlowOutcome::Declined;
  } else {
    return Handler(l, insn, Bound...);
  }
}

class DispatchTable {
 public:
  // Fails when two rows claim one mnemonic with overlapping operand forms.
  static Result<DispatchTable, std::string> build(std::span<const std::span<const LiftRow>> families);
  // The row for the instruction's mnemonic and operands, or nullptr.
  const LiftRow* find(const Instruction& insn) const;
  // Every row, ordered by mnemonic.
  const std::vector<LiftRow>& rows() const { return rows_; }

 private:
  std::vector<LiftRow> rows_;
};

// Each instruction family's rows, one file each.
std::span<const LiftRow> control_flow_rows();
std::span<const LiftRow> misc_rows();
std::span<const LiftRow> flags_rows();
std::span<const LiftRow> integer_rows();
std::span<const LiftRow> shift_bit_rows();
std::span<const LiftRow> x87_rows();
std::span<const LiftRow> simd_rows();
std::span<const LiftRow> string_rows();

// The handler of instructions with nothing to emit (NOP, fences, FWAIT, ...).
bool lift_nothing(FunctionLifter& l, const Instruction& insn);

// The lifter's one table, built from every family's rows on first use; a duplicate claim stops
// the program with the message of `build`.
const DispatchTable& lifter_table();
// The name of the family whose row takes the instruction ("declined" when none does).
const char* lifter_family(const Instruction& insn);
// Lifts one instruction through the table; Declined when no handler takes it.
FlowOutcome lift_instruction(FunctionLifter& l, const Instruction& insn);

// The address after the instruction, saturated at the top of the address space.
uint32_t saturating_next(const Instruction& insn);

// --- Control-flow helpers -------------------------------------------------------------------

void jump_to_external(FunctionLifter& l, uint32_t target);
// The jump to the function's block at `target`, with the flags flushed unless it needs none.
void jump_within(FunctionLifter& l, uint32_t target);
// Notes an IR edge to the function's block at `target`: with the flag state it leaves (before a
// flush), or with none for edges whose state the block cannot take (calls, tables, entry).
void note_edge(FunctionLifter& l, uint32_t target, const LazyFlagRecord* flags = nullptr);
cg::Block block_for_address(FunctionLifter& l, uint32_t address);
// `returned`: the GPRs the call returned as values, when its callee does.
FlowOutcome continue_after_call(FunctionLifter& l, uint32_t return_address,
                                const std::optional<cg::Value>& returned = std::nullopt);
// The entry a call from this function takes to the compiled function at `address`: its register
// entry from a register entry, else its context entry.
cg::FuncRef func_ref_for_address(FunctionLifter& l, uint32_t address);
std::optional<uint32_t> import_slot_for_operand(bool plain_disp32, uint32_t displacement, const PeImage& pe);
// Operand 0 names an import's address slot (CALL/JMP [slot]).
bool is_import_operand(const Instruction& insn, const PeImage& pe);
// The import whose address slot operand 0 names (CALL/JMP [slot]), by import index.
std::optional<uint32_t> import_index_of(const PeImage& pe, const Instruction& insn);
// The import `target` leads to when its first instruction is a jump through an import's
// address-table slot (a linker's import stub); calls and jumps to it go to that import directly.
std::optional<uint32_t> stub_import_index(const PeImage& pe, uint32_t target);
// The GPRs (bit i: GPR i; never ESP) that the code at `va` sets before it can read them or the
// context can be read, judged from its straight-line start; none for unknown code.
uint8_t gprs_set_first(const PeImage& pe, uint32_t va);
// The stack words (bit k: the word 4 + 4k bytes above ESP) that the code at `va` reads in its
// straight-line start before anything there but a stack access can fault; none for unknown code.
// A register entry takes these from its callers.
uint8_t stack_words_read_first(const PeImage& pe, uint32_t va);
// The registers (bit i: GPR i) that some MOV r32, [slot] of `code` loads setjmp's address into.
uint8_t setjmp_address_registers(std::span<const Instruction> code, const PeImage& pe);
// A CALL that may reach the C runtime's setjmp: through its import slot, to a stub that jumps
// through that slot, or through one of `setjmp_registers`.
bool may_call_setjmp(const Instruction& insn, const PeImage& pe, uint8_t setjmp_registers);
// The image can call setjmp through a pointer: it imports setjmp, or GetProcAddress, which hands
// out its address.
bool setjmp_reachable_by_pointer(const PeImage& pe);
// A longjmp can land at this CALL's return address only if the call may be setjmp's: a known
// setjmp call, or (`by_pointer`) a call whose target is computed at run time. Every other return
// address is a longjmp's way out, never its target.
bool may_land_after(const Instruction& insn, const PeImage& pe, uint8_t setjmp_registers, bool by_pointer);

}  // namespace kavrin
