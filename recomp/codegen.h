// A small SSA code-generator layer over LLVM for the lifter: one function builder per guest
// function, blocks, variables, imported guest functions named by address, indirect service
// calls, a switch, and compilation into one self-contained code blob with call relocations.
// No LLVM type appears here: lifter files compile without LLVM headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/aot.h"
#include "core/compiled_function.h"
#include "core/result.h"

namespace kavrin::cg {

using Arch = AotArch;

enum class Type : uint8_t { I1, I8, I16, I32, I64, F32, F64, V128, Ptr };

// Bit width of an integer type (1, 8, 16, 32, 64); 0 for the others.
unsigned int_width(Type type);
Type int_type(unsigned bits);

// Handles into the function being built; valid until the builder is destroyed.
struct Value {
  void* impl = nullptr;
  bool valid() const { return impl != nullptr; }
};
struct Block {
  void* impl = nullptr;
  bool valid() const { return impl != nullptr; }
  bool operator==(const Block&) const = default;
};
struct Variable {
  uint32_t index = UINT32_MAX;
};
struct SigRef {
  uint32_t index = UINT32_MAX;
};
struct FuncRef {
  void* impl = nullptr;
};

enum class IntCC : uint8_t { Eq, Ne, Ult, Ule, Ugt, Uge, Slt, Sle, Sgt, Sge };
enum class FloatCC : uint8_t { Oeq, One, Olt, Ole, Ogt, Oge, Ord, Uno, Ueq, Une, Ult, Ule, Ugt, Uge };

// Context accesses: aligned, never trap. Guest accesses: no alignment assumed. Table loads:
// aligned, never trap, and never change while guest code runs (the service table). The three
// never alias one another, so a guest store leaves cached context fields alone.
enum class MemFlags : uint8_t { Context, Guest, Table };

// The target object: one LLVM context and one target machine, reused for every function.
class Target {
 public:
  static Result<std::unique_ptr<Target>, std::string> create(Arch arch);
  ~Target();
  Arch arch() const { return arch_; }
  // Frees the optimiser and code generator kept between functions: their tables grow to the
  // largest function compiled so far and stay that size. They are built again on next use, and
  // the code they produce is the same.
  void release_pipeline();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Target(Arch arch, std::unique_ptr<Impl> impl);
  Arch arch_;
  std::unique_ptr<Impl> impl_;
};

// The LLVM options the code generator tunes (search budgets) that this LLVM does not have or did
// not take: a renamed option would otherwise be left at its default without a word.
std::vector<std::string> missing_tuned_options();

// A call site in the compiled blob that targets an imported guest function (by its guest VA).
using Reloc = CodeReloc;

// Loop heads of x86-64 code start at this alignment.
inline constexpr uint32_t kX86LoopAlign = 32;

struct CompiledCode {
  std::vector<uint8_t> code;
  std::vector<Reloc> relocs;
  uint32_t align = 16;  // alignment of the code's start that its aligned loops assume
  uint32_t body = 0;    // offset of the register entry, when the function has one
};

// Holds the last compilation; cleared at the start of each function.
struct CompileContext {
  CompiledCode last;
  // When set, compile() keeps the textual IR as the lifter emitted it, before optimisation.
  bool keep_ir = false;
  // When set, compile() stops once the IR is verified and leaves `last` empty (fuzzing the
  // lifter: the verifier is cheap, optimising and emitting are not).
  bool verify_only = false;
  std::string ir;
  void clear() {
    last.code.clear();
    last.relocs.clear();
  }
};

// Name of the symbol of a guest function called from generated code: its context entry, or
// (body) its register entry.
std::string guest_symbol_name(uint32_t va, bool body = false);

// Words above a register entry's return address that it takes in registers: x86-64's regcall has
// eleven for arguments, and the GPRs, the context pointer and the memory base leave one.
inline constexpr unsigned kMaxStackWords = 2;
constexpr unsigned stack_words(Arch arch) { return arch == Arch::X86_64 ? 1 : kMaxStackWords; }
struct StackWords {
  uint8_t taken = 0;        // bit k: the register entry uses word k
  unsigned esp = 0;         // index in the register offsets of the guest stack pointer
  int32_t memory_base = 0;  // context offset of the guest memory base pointer
};

class FunctionBuilder {
 public:
  // A function taking one pointer and returning nothing, in a fresh module.
  //
  // With `register_offsets`, the function built is a register entry instead, named `name` + "_r":
  // it takes the pointer and one i32 per offset, in host registers (param(0) is the pointer,
  // param(1 + i) the word at offset i). The builder adds the context entry `name` in front of
  // it, at the start of the code: it loads the i32 words at those offsets from the pointer and
  // calls the register entry.
  //
  // With `returns_registers` as well, the register entry returns those words too, in host
  // registers, and the context entry stores them back at their offsets. Each ret() then reads
  // them from the context, unless it follows a tail call of the same prototype (it passes on
  // what that returned); ret_registers() returns values instead.
  //
  // A register entry also takes stack_words() guest words, in host registers after the pointer:
  // word k is the one 4 + 4k bytes above the guest stack pointer, its caller's arguments, which
  // the caller has just stored. stack_word(k) is the value. The context entry loads the words
  // `stack.taken` names from guest memory (the rest go as poison: the callee does not use them).
  // Last comes the guest memory base, memory_base_param(): the callee's first guest access then
  // waits for no load of it.
  FunctionBuilder(Target& target, const std::string& name, const std::vector<int32_t>& register_offsets = {},
                  bool returns_registers = false, const StackWords& stack = {});
  ~FunctionBuilder();
  FunctionBuilder(const FunctionBuilder&) = delete;
  FunctionBuilder& operator=(const FunctionBuilder&) = delete;

  Value param(unsigned i);
  // The i32 parameters after the pointer (0 without a register entry).
  unsigned register_params() const;
  // Stack word `k` of a register entry (see the constructor).
  Value stack_word(unsigned k);
  // The guest memory base a register entry takes (see the constructor).
  Value memory_base_param();

  // Blocks carry an order key (normally a guest address): a jump or branch from a block to
  // one whose key is not greater is a possible loop back edge and gets a compiler barrier, so
  // guest loops re-read guest memory every iteration.
  Block entry_block();
  Block create_block(uint64_t order = UINT64_MAX);
  void switch_to_block(Block block);
  Block current_block() const;
  bool is_terminated() const;  // the current block already ends in a terminator

  Variable declare_var(Type type);
  void def_var(Variable var, Value value);
  Value use_var(Variable var);

  Type type_of(Value v) const;

  // Constants.
  Value iconst(Type type, uint64_t value);
  Value fconst(Type type, double value);
  // A value of no use to anyone (an argument the callee does not read).
  Value poison(Type type);

  // Integer arithmetic (operands of one type).
  Value add(Value a, Value b);
  Value sub(Value a, Value b);
  Value mul(Value a, Value b);
  Value udiv(Value a, Value b);  // callers guard zero and overflow
  Value sdiv(Value a, Value b);
  Value urem(Value a, Value b);
  Value srem(Value a, Value b);
  Value band(Value a, Value b);
  Value bor(Value a, Value b);
  Value bxor(Value a, Value b);
  Value bnot(Value a);
  Value neg(Value a);
  Value shl(Value a, Value b);  // callers mask the amount
  Value lshr(Value a, Value b);
  Value ashr(Value a, Value b);
  Value icmp(IntCC cc, Value a, Value b);
  Value select(Value cond, Value a, Value b);
  // select(made, nan, r) for r an fadd, fsub, fmul, fdiv or fsqrt and made "r is a NaN and its
  // operands are not". After optimising, an operation fed by another such select takes that
  // operation's own result instead, and its select tests the operands of both: a NaN made
  // anywhere in a chain is caught once, where the chain's value is used otherwise.
  Value select_made_nan(Value made, Value nan, Value r);
  Value zext(Value v, Type type);
  Value sext(Value v, Type type);
  Value trunc(Value v, Type type);
  Value bitcast(Value v, Type type);
  // The same value, opaque to instruction selection's pattern matching across it.
  Value freeze(Value v);
  Value popcount(Value v);
  Value ctlz(Value v);  // zero input gives the width
  Value cttz(Value v);
  Value bswap(Value v);
  // The high half of (hi:lo) << (n mod width), and the low half of (hi:lo) >> (n mod width).
  Value fshl(Value hi, Value lo, Value n);
  Value fshr(Value hi, Value lo, Value n);

  // Floating point (no fused or fast-math forms).
  Value fadd(Value a, Value b);
  Value fsub(Value a, Value b);
  Value fmul(Value a, Value b);
  Value fdiv(Value a, Value b);
  Value fneg(Value a);
  Value fabs(Value a);
  Value fsqrt(Value a);
  Value fcmp(FloatCC cc, Value a, Value b);
  Value fpext(Value v, Type type);
  Value fptrunc(Value v, Type type);
  Value sitofp(Value v, Type type);
  Value fptosi(Value v, Type type);
  // Truncates toward zero; out of range gives the type's limit, NaN gives 0.
  Value fptosi_sat(Value v, Type type);
  // Rounding to an integral value. They become library calls on the x86-64 baseline: AArch64 only.
  Value ffloor(Value a);
  Value fceil(Value a);
  Value ftrunc(Value a);
  Value froundeven(Value a);

  // A lane of a register-sized value (a V128, or an I64 holding an MMX register): the lane of
  // type `lane` at byte offset `byte`, a multiple of the lane's size.
  Value extract_lane(Value container, Type lane, unsigned byte);
  Value insert_lane(Value container, Value lane, unsigned byte);

  // Memory. `ptr` is a Ptr value; `offset` is added in bytes.
  Value load(Type type, Value ptr, MemFlags flags, int32_t offset = 0);
  // A load of an integer field that always holds a value below `bound`: the optimiser may fold
  // masks of it and drop a store of it unchanged.
  Value load_below(Type type, Value ptr, MemFlags flags, uint64_t bound, int32_t offset = 0);
  // The same load placed in the entry block (before its terminator), for values fixed for the
  // whole function; `ptr` must be defined there.
  Value load_at_entry(Type type, Value ptr, MemFlags flags, int32_t offset = 0);
  void store(Value value, Value ptr, MemFlags flags, int32_t offset = 0);
  // States that guest memory at `ptr` holds `value` when the function starts: the optimiser
  // forwards it to loads like a store's, and the code stores nothing. Placed in the entry block
  // (before its terminator), where `value` and `ptr` must be defined.
  void memory_holds_at_entry(Value value, Value ptr);
  Value ptr_add(Value ptr, Value offset_i64);
  Value is_null(Value ptr);

  // Control flow; each ends the current block.
  void jump(Block target);
  // `rare`: which way is taken only by exits and slow paths, for the code's layout.
  enum class Rare : uint8_t { Neither, Then, Else };
  void brif(Value cond, Block then_block, Block else_block, Rare rare = Rare::Neither);
  void ret();
  bool returns_registers() const;
  void ret_registers(const std::vector<Value>& values);
  // Word `index` of what a call of a register entry that returns its registers returned.
  Value returned_register(Value call, unsigned index);
  void switch_(Value index, Block default_block, const std::vector<std::pair<uint64_t, Block>>& cases);

  // Calls. Signatures take the listed parameters and return nothing.
  SigRef import_signature(const std::vector<Type>& params);
  // The runtime's services and import rows: on x86-64 they keep XMM6-15 for their caller (the
  // Microsoft convention), so a register entry that calls one need not save XMM8-15 itself.
  SigRef service_signature(const std::vector<Type>& params);
  FuncRef import_function(uint32_t va, SigRef sig, bool colocated);
  // The register entry of the guest function at `va`, which takes the words this function does
  // and returns them when `returns_registers`.
  FuncRef import_register_entry(uint32_t va, bool returns_registers);
  // Arguments of a register entry as param() numbers them, then its stack words. tail: the call is followed by ret()
  // at once and must not grow the host stack (a register entry of this one's prototype).
  Value call(FuncRef fn, const std::vector<Value>& args, bool tail = false);
  // tail: the call is followed by ret() at once; it may then reuse the caller's frame.
  void call_indirect(SigRef sig, Value fn_ptr, const std::vector<Value>& args, bool tail = false);

  // A host C function of `params` returning `result` that reads and writes no memory generated code
  // sees (the C runtime's math): guest and context accesses may move across its call.
  // With `on_args`, the function reads and writes the memory its pointer arguments point into
  // (a block move or fill) and none else.
  SigRef host_signature(Type result, const std::vector<Type>& params);
  Value call_host(SigRef sig, Value fn_ptr, const std::vector<Value>& args, bool on_args = false);

  // Keeps guest memory accesses from moving across this point (a full memory clobber).
  void barrier();
  // The variable holding the guest memory base. Every back edge then passes it through an
  // opaque copy instead of clobbering all memory: guest addresses in the next iteration are new
  // values, so guest loads are redone (another thread may have stored), while context fields
  // may stay in host registers across the loop.
  void set_guest_base(Variable var);

  // Optimise, emit and extract the code blob into `cctx.last`; the builder is spent afterwards.
  Result<Unit, std::string> compile(CompileContext& cctx);

  // Textual IR of the function (for tests and debugging).
  std::string ir_text() const;
  // IR instructions in the function so far (variable accesses included; for measurements).
  size_t instruction_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrin::cg
