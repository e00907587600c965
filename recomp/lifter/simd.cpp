// MMX and SSE instructions, lane by lane with scalar operations only. The registers are read and
// written through the lifter's SIMD register access (variables, or the context).
#include "recomp/lifter/mod.h"

namespace kavrin {

namespace {

using cg::FloatCC;
using cg::IntCC;
using cg::Type;
using cg::Value;

// --- Operand access ------------------------------------------------------------------------------

bool is_class(const Instruction& insn, size_t i, RegClass c) {
  // The bound is tested first, so an index past operand_count answers false instead of reading a
  // stale operand slot. Handlers can therefore ask about operand 1 without checking the count
  // themselves.
  return i < insn.operand_count && insn.operands[i].kind == OperandKind::Register &&
         reg_class(insn.operands[i].reg) == c;
}
bool is_xmm(const Instruction& insn, size_t i) { return is_class(insn, i, RegClass::Xmm); }
bool is_mmx(const Instruction& insn, size_t i) { return is_class(insn, i, RegClass::Mmx); }
bool is_memory(const Instruction& insn, size_t i) {
  return i < insn.operand_count && insn.operands[i].kind == OperandKind::Memory;
}
// No check here: the operand must already be known to be a register, which is why callers test
// is_xmm or is_mmx on the same index first.
unsigned regno(const Instruction& insn, size_t i) { return reg_number(insn.operands[i].reg); }


// Host address of the memory operand plus `extra`, the guest address wrapping in 32 bits.
Value memory_at(FunctionLifter& l, const Instruction& insn, uint32_t extra) {
  return operand_host_address(l, insn, extra);
}
// No operand index is taken, because an instruction here has at most one memory operand. The
// caller checks which side it is on. `extra` is a byte offset, so lane 3 of a 32-bit vector is
// loaded with extra = 12.
Value load_memory(FunctionLifter& l, const Instruction& insn, Type type, uint32_t extra = 0) {
  return l.b().load(type, memory_at(l, insn, extra), cg::MemFlags::Guest);
}
void store_memory(FunctionLifter& l, const Instruction& insn, Value v, uint32_t extra = 0) {
  l.b().store(v, memory_at(l, insn, extra), cg::MemFlags::Guest);
}

// `byte` is an offset into the register, not a lane number: 32-bit lane 2 is at byte 8. The `true`
// selects the XMM bank; the MMX helpers below pass false.
Value load_xmm(FunctionLifter& l, unsigned x, Type type, uint32_t byte) { return read_simd_lane(l, true, x, type, byte); }
void store_xmm(FunctionLifter& l, unsigned x, Value v, uint32_t byte) { write_simd_lane(l, true, x, byte, v); }

// Half 0 is bytes 0 to 7 and half 1 is bytes 8 to 15.
Value load_xmm_half(FunctionLifter& l, unsigned x, unsigned h) { return load_xmm(l, x, Type::I64, 8 * h); }
// v, with its own width, at the start of half h; the rest of the register is unchanged.
void store_xmm_low(FunctionLifter& l, unsigned x, unsigned h, Value v) { store_xmm(l, x, v, 8 * h); }
// Clears all 16 bytes with two 64-bit stores. Callers fetch the value they are about to insert
// before calling this, then write it over the zeros.
void zero_xmm(FunctionLifter& l, unsigned x) {
  Value zero = l.b().iconst(Type::I64, 0);
  store_xmm_low(l, x, 0, zero);
  store_xmm_low(l, x, 1, zero);
}
Value load_mmx(FunctionLifter& l, unsigned m) { return read_simd_lane(l, false, m, Type::I64, 0); }
void store_mmx(FunctionLifter& l, unsigned m, Value v) { write_simd_lane(l, false, m, 0, v); }

// The source (operand 1) as a scalar of `type`: the low lane of an XMM register, or memory.
Value load_scalar(FunctionLifter& l, const Instruction& insn, Type type) {
  // Anything that is not an XMM register is taken as memory, and only the width of `type` is read:
  // a scalar single touches 4 bytes of guest memory and a scalar double 8, never the full 16.
  if (is_xmm(insn, 1)) return load_xmm(l, regno(insn, 1), type, 0);
  return load_memory(l, insn, type);
}
Value load_scalar_f32(FunctionLifter& l, const Instruction& insn) { return load_scalar(l, insn, Type::F32); }
Value load_scalar_f64(FunctionLifter& l, const Instruction& insn) { return load_scalar(l, insn, Type::F64); }

// The four 32-bit lanes of the source: an XMM register or 16 bytes of memory in four loads.
std::array<Value, 4> load_source_lanes(FunctionLifter& l, const Instruction& insn, Type type) {
  // The lanes are returned as values already read, so a caller may overwrite the destination lane
  // by lane even when source and destination are the same register.
  std::array<Value, 4> out;
  for (uint32_t i = 0; i < 4; ++i) {
    out[i] = is_xmm(insn, 1) ? load_xmm(l, regno(insn, 1), type, 4 * i) : load_memory(l, insn, type, 4 * i);
  }
  return out;
}
std::array<Value, 4> load_source_f32x4(FunctionLifter& l, const Instruction& insn) {
  return load_source_lanes(l, insn, Type::F32);
}
std::array<Value, 4> load_source_i32x4(FunctionLifter& l, const Instruction& insn) {
  return load_source_lanes(l, insn, Type::I32);
}

// The two halves of a 16-byte source: an XMM register, or memory at a and a + 8.
std::array<Value, 2> load_source_halves(FunctionLifter& l, const Instruction& insn) {
  // Used where the lane width does not matter, such as bitwise logic: two 64-bit operations do the
  // work of four 32-bit ones.
  if (is_xmm(insn, 1)) return {load_xmm_half(l, regno(insn, 1), 0), load_xmm_half(l, regno(insn, 1), 1)};
  return {load_memory(l, insn, Type::I64, 0), load_memory(l, insn, Type::I64, 8)};
}

// The 64 bits of an MMX register, of an XMM register's low half, or of memory.
Value load_source_q(FunctionLifter& l, const Instruction& insn, size_t i) {
  // MMX is tested before XMM and memory is the fallback, so callers must rule out other operand
  // kinds, such as general registers, before coming here.
  if (is_mmx(insn, i)) return load_mmx(l, regno(insn, i));
  if (is_xmm(insn, i)) return load_xmm_half(l, regno(insn, i), 0);
  return load_memory(l, insn, Type::I64);
}

// --- Moves ---------------------------------------------------------------------------------------

bool lift_full_move(FunctionLifter& l, const Instruction& insn) {
  // The aligned and unaligned moves, single and integer, share this handler: the 128 bits are
  // copied as two 64-bit integers, with no float operation that could alter a NaN.
  if (is_xmm(insn, 0)) {
    const unsigned d = regno(insn, 0);
    if (is_xmm(insn, 1)) {
      const unsigned s = regno(insn, 1);
      // Loading and storing half by half is fine even for d equal to s, since writing half 0
      // leaves half 1 untouched.
      store_xmm_low(l, d, 0, load_xmm_half(l, s, 0));
      store_xmm_low(l, d, 1, load_xmm_half(l, s, 1));
      return true;
    }
    // A form that is neither register nor memory is refused before any code is emitted.
    if (!is_memory(insn, 1)) return false;
    store_xmm_low(l, d, 0, load_memory(l, insn, Type::I64, 0));
    store_xmm_low(l, d, 1, load_memory(l, insn, Type::I64, 8));
    return true;
  }
  if (!is_memory(insn, 0) || !is_xmm(insn, 1)) return false;
  const unsigned s = regno(insn, 1);
  store_memory(l, insn, load_xmm_half(l, s, 0), 0);
  store_memory(l, insn, load_xmm_half(l, s, 1), 8);
  return true;
}

// MOVSS and MOVSD (dbl); the string MOVSD, without an XMM operand, has a row of its own.
bool lift_scalar_move(FunctionLifter& l, const Instruction& insn, bool dbl) {
  if (!is_xmm(insn, 0) && !is_xmm(insn, 1)) return false;
  // The scalar travels as an integer of the same width, so its bit pattern arrives unchanged
  // whatever it encodes, NaNs included.
  const Type type = dbl ? Type::I64 : Type::I32;
  if (is_xmm(insn, 0)) {
    const unsigned d = regno(insn, 0);
    if (is_xmm(insn, 1)) {
      // Between registers only the low lane changes. With destination lanes a, b, c, d and source
      // lane m, MOVSS leaves m, b, c, d; the load from memory below gives m, 0, 0, 0 instead.
      store_xmm_low(l, d, 0, load_xmm(l, regno(insn, 1), type, 0));
      return true;
    }
    // The load form clears the rest of the register. The zeros must go in before the value, since
    // zero_xmm covers the low lane too.
    Value v = load_memory(l, insn, type);
    zero_xmm(l, d);
    store_xmm_low(l, d, 0, v);
    return true;
  }
  store_memory(l, insn, load_xmm(l, regno(insn, 1), type, 0));
  return true;
}

// Moves 32 bits between a SIMD register and a general register or memory. Into a SIMD register the
// value is zero-extended to the full width, 128 bits for XMM and 64 for MMX; out of one, the low
// 32 bits are taken and the rest is ignored.
bool lift_movd(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  if (is_xmm(insn, 0)) {
    // Read before zero_xmm so that the clearing cannot come between the source and its use.
    Value v = read_operand(l, insn, 1, Type::I32);
    const unsigned d = regno(insn, 0);
    zero_xmm(l, d);
    store_xmm_low(l, d, 0, v);
    return true;
  }
  if (is_mmx(insn, 0)) {
    store_mmx(l, regno(insn, 0), b.zext(read_operand(l, insn, 1, Type::I32), Type::I64));
    return true;
  }
  Value v;
  if (is_mmx(insn, 1)) {
    v = b.trunc(load_mmx(l, regno(insn, 1)), Type::I32);
  } else if (is_xmm(insn, 1)) {
    v = load_xmm(l, regno(insn, 1), Type::I32, 0);
  } else {
    // Neither operand is a SIMD register, so there is no 32-bit lane to take.
    return false;
  }
  write_operand(l, insn, 0, v);
  return true;
}

// The source is reduced to one 64-bit value first, then the destination decides what happens to
// it. An XMM destination gets its high half cleared even when the source is a register, unlike
// MOVSD between registers, which keeps it.
bool lift_movq(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 1) && !is_mmx(insn, 1) && !is_memory(insn, 1)) return false;  // GPR forms are 64-bit only
  Value v = load_source_q(l, insn, 1);
  if (is_xmm(insn, 0)) {
    const unsigned d = regno(insn, 0);
    store_xmm_low(l, d, 0, v);
    store_xmm_low(l, d, 1, l.b().iconst(Type::I64, 0));
    return true;
  }
  if (is_mmx(insn, 0)) {
    store_mmx(l, regno(insn, 0), v);
    return true;
  }
  if (!is_memory(insn, 0)) return false;
  store_memory(l, insn, v);
  return true;
}

// MOVLPS (h = 0) and MOVHPS (h = 1).
bool lift_half_move(FunctionLifter& l, const Instruction& insn, unsigned h) {
  // Loading replaces half h alone: MOVHPS from memory leaves bytes 0 to 7 as they were, and MOVLPS
  // leaves bytes 8 to 15.
  if (is_xmm(insn, 0) && is_memory(insn, 1)) {
    store_xmm_low(l, regno(insn, 0), h, load_memory(l, insn, Type::I64));
    return true;
  }
  if (is_memory(insn, 0) && is_xmm(insn, 1)) {
    store_memory(l, insn, load_xmm_half(l, regno(insn, 1), h));
    return true;
  }
  // Register-to-register copies of a half have mnemonics of their own, MOVHLPS and MOVLHPS, and go
  // to lift_half_shuffle.
  return false;
}

// MOVHLPS (high_to_low) copies the source's high half into the destination's low half; MOVLHPS
// copies low into high. The destination's other half is kept, so with the same register on both
// sides one half ends up duplicated.
bool lift_half_shuffle(FunctionLifter& l, const Instruction& insn, bool high_to_low) {
  if (!is_xmm(insn, 0) || !is_xmm(insn, 1)) return false;
  Value v = load_xmm_half(l, regno(insn, 1), high_to_low ? 1 : 0);
  store_xmm_low(l, regno(insn, 0), high_to_low ? 0 : 1, v);
  return true;
}

// The x87 tag word has two bits per register and 11 means empty, so 0xFFFF marks all eight empty.
// The MMX register contents are not touched.
bool lift_emms(FunctionLifter& l, const Instruction&) {
  store_ctx(l, l.b().iconst(Type::I16, 0xFFFF), ctx_offset::kX87Ftw);
  return true;
}

// The 32-bit word goes into the context unchanged, at the same offset from which STMXCSR stores it
// back to memory.
bool lift_ldmxcsr(FunctionLifter& l, const Instruction& insn) {
  if (!insn.memory_operand()) return false;
  store_ctx(l, load_memory(l, insn, Type::I32), ctx_offset::kMxcsr);
  return true;
}

bool lift_stmxcsr(FunctionLifter& l, const Instruction& insn) {
  if (!insn.memory_operand()) return false;
  store_memory(l, insn, load_ctx(l, Type::I32, ctx_offset::kMxcsr));
  return true;
}

// --- Float arithmetic ------------------------------------------------------------------------------

enum class SseBinaryOp : uint8_t { Add, Sub, Mul, Div, Min, Max };
// Kept apart from the binary operations because the old destination value is not an input: only
// the source operand reaches apply_unary.
enum class SseUnaryOp : uint8_t { Sqrt, Reciprocal, ReciprocalSqrt };

// LLVM's AArch64 back end turns a compare-and-select against a constant zero (xorps x, x; maxps
// y, x) into FMINNM/FMAXNM, which order -0 below +0; the x86 result for two zeros is the source.
// Choosing the source again for equal operands keeps it.
Value equal_gives_source(FunctionLifter& l, Value selected, Value d, Value s) {
  // Take MAXPS with d = +0 and s = -0: the AArch64 instruction would give +0, while x86 gives the
  // source, -0. The operands compare equal, so s is chosen again. For equal nonzero values this
  // changes nothing, and with a NaN the ordered compare is false, so `selected` stands.
  if (l.arch != cg::Arch::AArch64) return selected;
  return l.b().select(l.b().fcmp(FloatCC::Oeq, d, s), s, selected);
}

// Operand order matters in each case: d is the destination and s the source. x86 derives the NaN
// it returns from the operands, so x86_nan_result needs them beside the raw result. Min and Max
// rely on the ordered compare being false for NaN: MIN of NaN and 3 gives 3, but MIN of 3 and NaN
// gives NaN.
Value apply_binary(FunctionLifter& l, SseBinaryOp op, Value d, Value s) {
  auto& b = l.b();
  switch (op) {
    case SseBinaryOp::Add: return x86_nan_result(l, b.fadd(d, s), d, s);
    case SseBinaryOp::Sub: return x86_nan_result(l, b.fsub(d, s), d, s);
    case SseBinaryOp::Mul: return x86_nan_result(l, b.fmul(d, s), d, s);
    case SseBinaryOp::Div: return x86_nan_result(l, b.fdiv(d, s), d, s);
    // NaN on either side, or two zeros, give the source.
    case SseBinaryOp::Min: return equal_gives_source(l, b.select(b.fcmp(FloatCC::Olt, d, s), d, s), d, s);
    case SseBinaryOp::Max: return equal_gives_source(l, b.select(b.fcmp(FloatCC::Ogt, d, s), d, s), d, s);
  }
  return d;
}

// Exact division and square root, not the hardware's 12-bit estimates.
Value apply_unary(FunctionLifter& l, SseUnaryOp op, Value x, Type type) {
  // For x = 4 the three operations give 2, 0.25 and 0.5. Square root has a single input, so x is
  // passed for both operands of x86_nan_result. In the reciprocal root the NaN handling is applied
  // to the root, and the division then carries that NaN through.
  auto& b = l.b();
  switch (op) {
    case SseUnaryOp::Sqrt: return x86_nan_result(l, b.fsqrt(x), x, x);
    case SseUnaryOp::Reciprocal: return b.fdiv(b.fconst(type, 1.0), x);
    case SseUnaryOp::ReciprocalSqrt: return b.fdiv(b.fconst(type, 1.0), x86_nan_result(l, b.fsqrt(x), x, x));
  }
  return x;
}

// Applies `op` to four independent single lanes. The source lanes are all fetched before the loop
// starts writing, so ADDPS x, x doubles the original values.
bool lift_packed_single_op(FunctionLifter& l, const Instruction& insn, SseBinaryOp op) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const auto src = load_source_f32x4(l, insn);
  for (uint32_t i = 0; i < 4; ++i) {
    store_xmm(l, d, apply_binary(l, op, load_xmm(l, d, Type::F32, 4 * i), src[i]), 4 * i);
  }
  return true;
}

// Only the low 4 or 8 bytes of the destination are written; the lanes above keep their values,
// also when the source is memory. That differs from a scalar load with MOVSS or MOVSD, which
// clears them.
bool lift_scalar_op(FunctionLifter& l, const Instruction& insn, SseBinaryOp op, bool dbl) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const Type type = dbl ? Type::F64 : Type::F32;
  Value dv = load_xmm(l, d, type, 0);
  Value s = load_scalar(l, insn, type);
  store_xmm_low(l, d, 0, apply_binary(l, op, dv, s));
  return true;
}

// The destination is purely an output here: its old lanes are never loaded, and all four are
// replaced.
bool lift_packed_single_unary(FunctionLifter& l, const Instruction& insn, SseUnaryOp op) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const auto src = load_source_f32x4(l, insn);
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, apply_unary(l, op, src[i], Type::F32), 4 * i);
  return true;
}

// The result goes into the low lane only, so the destination's upper lanes survive although its
// low lane is not an input.
bool lift_scalar_unary(FunctionLifter& l, const Instruction& insn, SseUnaryOp op, bool dbl) {
  if (!is_xmm(insn, 0)) return false;
  const Type type = dbl ? Type::F64 : Type::F32;
  Value s = load_scalar(l, insn, type);
  store_xmm_low(l, regno(insn, 0), 0, apply_unary(l, op, s, type));
  return true;
}

// --- Logic -----------------------------------------------------------------------------------------

enum class LogicOp : uint8_t { And, AndNot, Or, Xor };

// AndNot complements the destination, not the source: d = 1100 and s = 1010 in binary give 0010.
// Swapping the operands would give 0100.
Value apply_logic(FunctionLifter& l, LogicOp op, Value d, Value s) {
  auto& b = l.b();
  switch (op) {
    case LogicOp::And: return b.band(d, s);
    case LogicOp::AndNot: return b.band(b.bnot(d), s);
    case LogicOp::Or: return b.bor(d, s);
    case LogicOp::Xor: return b.bxor(d, s);
  }
  return d;
}

// The single, double and integer mnemonics share this handler because bitwise results do not
// depend on how the lanes are divided. Operand 0 decides between one 64-bit MMX operation and two
// on the halves of an XMM register.
bool lift_sse_logic(FunctionLifter& l, const Instruction& insn, LogicOp op) {
  if (is_mmx(insn, 0)) {
    // load_source_q would also accept the low half of an XMM register, so a mixed MMX and XMM pair
    // has to be refused here.
    if (!is_mmx(insn, 1) && !is_memory(insn, 1)) return false;
    const unsigned d = regno(insn, 0);
    Value s = load_source_q(l, insn, 1);
    store_mmx(l, d, apply_logic(l, op, load_mmx(l, d), s));
    return true;
  }
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  // Both source halves are read before the first store, so XORPS x, x sees the same original bits
  // on both sides and clears the register.
  const auto src = load_source_halves(l, insn);
  for (unsigned h = 0; h < 2; ++h) {
    store_xmm_low(l, d, h, apply_logic(l, op, load_xmm_half(l, d, h), src[h]));
  }
  return true;
}

// --- Compares --------------------------------------------------------------------------------------

FloatCC predicate_cc(uint32_t predicate) {
  // Indexed by the predicate encoding: equal, less, less-or-equal, unordered, then the negation of
  // each. The negated compares use unordered conditions because they must be true for NaN:
  // predicate 5, not-less-than, is Uge, which holds for NaN against 1 while Olt does not.
  static constexpr FloatCC kCc[8] = {FloatCC::Oeq, FloatCC::Olt, FloatCC::Ole, FloatCC::Uno,
                                     FloatCC::Une, FloatCC::Uge, FloatCC::Ugt, FloatCC::Ord};
  // The mask keeps the index inside the eight entries whatever the immediate holds.
  return kCc[predicate & 7];
}

// The mask is built as an integer, all ones or all zeros, because all ones read as a single is a
// NaN and should only ever be moved as bits.
Value compare_mask(FunctionLifter& l, FloatCC cc, Value d, Value s) {
  auto& b = l.b();
  return b.select(b.fcmp(cc, d, s), b.iconst(Type::I32, 0xFFFFFFFFu), b.iconst(Type::I32, 0));
}

// CMPPS, and CMPSS (scalar): a mask per lane from the predicate in the immediate.
bool lift_sse_compare(FunctionLifter& l, const Instruction& insn, bool scalar) {
  // The predicate must be known while lifting, since it selects the compare that is emitted;
  // without an immediate third operand the instruction is refused.
  if (!is_xmm(insn, 0) || insn.operand_count < 3 || !insn.operands[2].is_immediate()) return false;
  const unsigned d = regno(insn, 0);
  const FloatCC cc = predicate_cc(insn.operands[2].imm);
  if (scalar) {
    // CMPSS writes a mask to lane 0 and leaves lanes 1 to 3 of the destination alone.
    Value dv = load_xmm(l, d, Type::F32, 0);
    store_xmm(l, d, compare_mask(l, cc, dv, load_scalar_f32(l, insn)), 0);
    return true;
  }
  // Both operands are read in full before the first mask is stored, so comparing a register with
  // itself uses the original lanes throughout.
  std::array<Value, 4> dv;
  for (uint32_t i = 0; i < 4; ++i) dv[i] = load_xmm(l, d, Type::F32, 4 * i);
  const auto src = load_source_f32x4(l, insn);
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, compare_mask(l, cc, dv[i], src[i]), 4 * i);
  return true;
}

// COMISS, UCOMISS, and the double forms: the ordered and unordered forms differ only in
// exceptions, not raised here.
bool lift_comis(FunctionLifter& l, const Instruction& insn, bool dbl) {
  // The destination operand is the left side of the compare and neither operand is written: the
  // only result is the flags that compare_to_eflags produces.
  if (!is_xmm(insn, 0)) return false;
  const Type type = dbl ? Type::F64 : Type::F32;
  Value dv = load_xmm(l, regno(insn, 0), type, 0);
  compare_to_eflags(l, dv, load_scalar(l, insn, type));
  return true;
}

// --- Shuffles --------------------------------------------------------------------------------------

std::array<Value, 4> load_dest_i32x4(FunctionLifter& l, unsigned d) {
  // Shuffles take the lanes as integers so that they are moved bit for bit. Reading all four at
  // once gives the caller a snapshot it can permute while overwriting the register.
  std::array<Value, 4> out;
  for (uint32_t i = 0; i < 4; ++i) out[i] = load_xmm(l, d, Type::I32, 4 * i);
  return out;
}

// Result lanes 0 and 1 are picked from the destination, lanes 2 and 3 from the source, with two
// selector bits each from the low end of the immediate. For 0x1B the selectors are 3, 2, 1, 0,
// giving d3, d2, s1, s0.
bool lift_shufps(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0) || insn.operand_count < 3 || !insn.operands[2].is_immediate()) return false;
  const unsigned d = regno(insn, 0);
  // Cutting the immediate to 8 bits is what bounds the last selector: imm >> 6 is then at most 3
  // and needs no mask of its own.
  const uint32_t imm = insn.operands[2].imm & 0xFF;
  // All eight lanes are read before any is written: with 0x1B, lane 0 is overwritten by d3, and a
  // register used as both operands still needs the old lane 0 for the last result.
  const auto dv = load_dest_i32x4(l, d);
  const auto sv = load_source_i32x4(l, insn);
  const Value out[4] = {dv[imm & 3], dv[(imm >> 2) & 3], sv[(imm >> 4) & 3], sv[imm >> 6]};
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, out[i], 4 * i);
  return true;
}

// UNPCKLPS (base 0) and UNPCKHPS (base 2): the lanes from `base` on interleaved.
bool lift_unpckps(FunctionLifter& l, const Instruction& insn, unsigned base) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  // The snapshot is needed because the result overlaps its inputs: for base 0 the lanes become d0,
  // s0, d1, s1, so storing s0 into lane 1 would destroy d1 before it is used. Base 2 gives d2, s2,
  // d3, s3.
  const auto dv = load_dest_i32x4(l, d);
  const auto sv = load_source_i32x4(l, insn);
  const Value out[4] = {dv[base], sv[base], dv[base + 1], sv[base + 1]};
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, out[i], 4 * i);
  return true;
}

// --- Packed integers -------------------------------------------------------------------------------

Type lane_type(uint32_t bytes) {
  // `bytes` is a lane size of 1, 2, 4 or 8. The default covers 8, which the 64-bit shifts reach as
  // width 64 / 8.
  switch (bytes) {
    case 1: return Type::I8;
    case 2: return Type::I16;
    case 4: return Type::I32;
    default: return Type::I64;
  }
}

// Lane i of `size` bytes of register operand k (XMM or MMX).
Value read_reg_lane(FunctionLifter& l, const Instruction& insn, size_t k, uint32_t i, uint32_t size) {
  // The lane number becomes a byte offset here: word lane 3 is at byte 6. Operand k must be a
  // register, as anything not XMM is addressed as MMX.
  return read_simd_lane(l, is_xmm(insn, k), regno(insn, k), lane_type(size), i * size);
}
// Writes always go to operand 0, in the bank its register class names; neighbouring lanes are
// untouched.
void write_dest_lane(FunctionLifter& l, const Instruction& insn, uint32_t i, uint32_t size, Value v) {
  write_simd_lane(l, is_xmm(insn, 0), regno(insn, 0), i * size, v);
}

// Wrapping lane adds and subtracts of `size`-byte lanes.
bool lift_packed_int_add_sub(FunctionLifter& l, const Instruction& insn, uint32_t size, bool sub) {
  auto& b = l.b();
  const bool xmm = is_xmm(insn, 0);
  if (!xmm && !is_mmx(insn, 0)) return false;
  // A register source must be of the same class as the destination, because the loop below reads
  // as many lanes from it as the destination has.
  if (!(xmm ? is_xmm(insn, 1) : is_mmx(insn, 1)) && !is_memory(insn, 1)) return false;
  const Type type = lane_type(size);
  // For example 16 byte lanes in an XMM register, or 4 word lanes in an MMX register.
  const uint32_t lanes = (xmm ? 16 : 8) / size;
  for (uint32_t i = 0; i < lanes; ++i) {
    Value dv = read_reg_lane(l, insn, 0, i, size);
    // A memory source is loaded one lane at a time at its own offset. When source and destination
    // are the same register, lane i is read twice before it is written, and later lanes are still
    // the originals.
    Value sv = is_memory(insn, 1) ? load_memory(l, insn, type, i * size) : read_reg_lane(l, insn, 1, i, size);
    write_dest_lane(l, insn, i, size, sub ? b.sub(dv, sv) : b.add(dv, sv));
  }
  return true;
}

// Only Arithmetic keeps shifting in the sign for counts past the lane; the other two need an
// explicit zero, which is why lift_packed_shift treats them differently.
enum class PackedShift : uint8_t { Left, Logical, Arithmetic };

// Lane shifts of `width`-bit lanes; a count past the lane gives zero, or the sign for PSRA.
bool lift_packed_shift(FunctionLifter& l, const Instruction& insn, PackedShift kind, uint32_t width) {
  auto& b = l.b();
  const bool xmm = is_xmm(insn, 0);
  if ((!xmm && !is_mmx(insn, 0)) || insn.operand_count < 2) return false;
  // One count serves all the lanes. It is read before the loop, so a shift whose count register is
  // also its destination keeps using the original count after lane 0 has been written.
  Value count;
  const Operand& c = insn.operands[1];
  if (c.kind == OperandKind::Imm8) {
    count = b.iconst(Type::I64, c.imm & 0xFF);
  } else if (is_xmm(insn, 1) || is_mmx(insn, 1) || is_memory(insn, 1)) {
    count = load_source_q(l, insn, 1);  // a 16-byte memory count: its first 8 bytes
  } else {
    return false;
  }
  const Type type = lane_type(width / 8);
  // The count is compared as a full 64-bit value before it is narrowed. A count of 0x100000000 is
  // thus out of range, although its low 32 bits are 0 and would otherwise mean no shift.
  Value in_range = b.icmp(IntCC::Ult, count, b.iconst(Type::I64, width));
  // An out-of-range count is replaced by width - 1, keeping the scalar shift within its defined
  // range. With 16-bit lanes and a count of 20 the shift is by 15: PSRAW turns 0x8000 into 0xFFFF,
  // just the sign repeated, while PSLLW and PSRLW discard the shifted value and select zero.
  Value s32 = b.select(in_range, b.trunc(count, Type::I32), b.iconst(Type::I32, width - 1));
  Value s = resize_value(l, s32, type);
  Value zero = b.iconst(type, 0);
  const uint32_t size = width / 8;
  const uint32_t lanes = (xmm ? 16 : 8) / size;
  for (uint32_t i = 0; i < lanes; ++i) {
    Value v = read_reg_lane(l, insn, 0, i, size);
    switch (kind) {
      case PackedShift::Left: v = b.select(in_range, b.shl(v, s), zero); break;
      case PackedShift::Logical: v = b.select(in_range, b.lshr(v, s), zero); break;
      // No select is needed: the clamped count of width - 1 already fills the lane with its sign
      // bit.
      case PackedShift::Arithmetic: v = b.ashr(v, s); break;
    }
    write_dest_lane(l, insn, i, size, v);
  }
  return true;
}

// --- Conversions -----------------------------------------------------------------------------------

enum class ToFloat : uint8_t { Int32ToSingle, Int32ToDouble, SingleToDouble, DoubleToSingle };

// Converts one scalar into the low lane, and the width of the result decides how much of the
// register changes: 4 bytes for a single, 8 for a double. The bytes above are kept.
bool lift_cvt_to_float(FunctionLifter& l, const Instruction& insn, ToFloat conversion) {
  auto& b = l.b();
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  switch (conversion) {
    case ToFloat::Int32ToSingle:
      // A single holds 24 significant bits, so larger integers may round: 16777217 becomes
      // 16777216. The double form below represents any 32-bit integer exactly.
      store_xmm_low(l, d, 0, b.sitofp(read_operand(l, insn, 1, Type::I32), Type::F32));
      return true;
    case ToFloat::Int32ToDouble:
      store_xmm_low(l, d, 0, b.sitofp(read_operand(l, insn, 1, Type::I32), Type::F64));
      return true;
    case ToFloat::SingleToDouble: store_xmm_low(l, d, 0, b.fpext(load_scalar_f32(l, insn), Type::F64)); return true;
    // Narrowing writes 4 bytes, so bytes 4 to 7 of the destination keep their old contents rather
    // than the upper part of a former double.
    case ToFloat::DoubleToSingle: store_xmm_low(l, d, 0, b.fptrunc(load_scalar_f64(l, insn), Type::F32)); return true;
  }
  return false;
}

// Nearest-even (CVTSS2SI, CVTSD2SI) or truncation, then i32 with saturation: NaN gives 0.
bool lift_cvt_to_int(FunctionLifter& l, const Instruction& insn, bool dbl, bool truncate) {
  // The destination must be a 32-bit general register, because the result below is always written
  // as an i32.
  if (insn.operand_count < 2 || insn.operands[0].kind != OperandKind::Register ||
      reg_class(insn.operands[0].reg) != RegClass::Gpr32) {
    return false;
  }
  Value v = dbl ? load_scalar_f64(l, insn) : load_scalar_f32(l, insn);
  // The final conversion cuts off the fraction, so the rounding forms must round to a whole number
  // first. 2.5 gives 2 and 3.5 gives 4 this way, while the truncating forms give 2 and 3.
  if (!truncate) v = dbl ? round_nearest_f64(l, v) : round_nearest_f32(l, v);
  write_register(l, insn.operands[0].reg, l.b().fptosi_sat(v, Type::I32));
  return true;
}

// Maps each mnemonic to a handler, with the operation, width or lane size bound as template
// arguments, so one handler serves a whole family. The rows for MOVSD and CMPSD are limited to the
// XMM form because x86 string instructions share those two names. Moving an instruction from
// declined to lifted means replacing its kDeclined row, not adding a second one beside it.
const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_MOVAPS, bind<lift_full_move>},
    {ZYDIS_MNEMONIC_MOVUPS, bind<lift_full_move>},
    {ZYDIS_MNEMONIC_MOVDQA, bind<lift_full_move>},
    {ZYDIS_MNEMONIC_MOVDQU, bind<lift_full_move>},
    {ZYDIS_MNEMONIC_MOVSS, bind<lift_scalar_move, false>},
    {ZYDIS_MNEMONIC_MOVSD, bind<lift_scalar_move, true>, OperandForm::Xmm},
    {ZYDIS_MNEMONIC_MOVD, bind<lift_movd>},
    {ZYDIS_MNEMONIC_MOVQ, bind<lift_movq>},
    {ZYDIS_MNEMONIC_MOVLPS, bind<lift_half_move, 0u>},
    {ZYDIS_MNEMONIC_MOVHPS, bind<lift_half_move, 1u>},
    {ZYDIS_MNEMONIC_MOVHLPS, bind<lift_half_shuffle, true>},
    {ZYDIS_MNEMONIC_MOVLHPS, bind<lift_half_shuffle, false>},
    {ZYDIS_MNEMONIC_EMMS, bind<lift_emms>},
    {ZYDIS_MNEMONIC_LDMXCSR, bind<lift_ldmxcsr>},
    {ZYDIS_MNEMONIC_STMXCSR, bind<lift_stmxcsr>},
    {ZYDIS_MNEMONIC_ADDPS, bind<lift_packed_single_op, SseBinaryOp::Add>},
    {ZYDIS_MNEMONIC_SUBPS, bind<lift_packed_single_op, SseBinaryOp::Sub>},
    {ZYDIS_MNEMONIC_MULPS, bind<lift_packed_single_op, SseBinaryOp::Mul>},
    {ZYDIS_MNEMONIC_DIVPS, bind<lift_packed_single_op, SseBinaryOp::Div>},
    {ZYDIS_MNEMONIC_MINPS, bind<lift_packed_single_op, SseBinaryOp::Min>},
    {ZYDIS_MNEMONIC_MAXPS, bind<lift_packed_single_op, SseBinaryOp::Max>},
    {ZYDIS_MNEMONIC_ADDSS, bind<lift_scalar_op, SseBinaryOp::Add, false>},
    {ZYDIS_MNEMONIC_SUBSS, bind<lift_scalar_op, SseBinaryOp::Sub, false>},
    {ZYDIS_MNEMONIC_MULSS, bind<lift_scalar_op, SseBinaryOp::Mul, false>},
    {ZYDIS_MNEMONIC_DIVSS, bind<lift_scalar_op, SseBinaryOp::Div, false>},
    {ZYDIS_MNEMONIC_MINSS, bind<lift_scalar_op, SseBinaryOp::Min, false>},
    {ZYDIS_MNEMONIC_MAXSS, bind<lift_scalar_op, SseBinaryOp::Max, false>},
    {ZYDIS_MNEMONIC_ADDSD, bind<lift_scalar_op, SseBinaryOp::Add, true>},
    {ZYDIS_MNEMONIC_SUBSD, bind<lift_scalar_op, SseBinaryOp::Sub, true>},
    {ZYDIS_MNEMONIC_MULSD, bind<lift_scalar_op, SseBinaryOp::Mul, true>},
    {ZYDIS_MNEMONIC_DIVSD, bind<lift_scalar_op, SseBinaryOp::Div, true>},
    {ZYDIS_MNEMONIC_MINSD, bind<lift_scalar_op, SseBinaryOp::Min, true>},
    {ZYDIS_MNEMONIC_MAXSD, bind<lift_scalar_op, SseBinaryOp::Max, true>},
    {ZYDIS_MNEMONIC_SQRTPS, bind<lift_packed_single_unary, SseUnaryOp::Sqrt>},
    {ZYDIS_MNEMONIC_RCPPS, bind<lift_packed_single_unary, SseUnaryOp::Reciprocal>},
    {ZYDIS_MNEMONIC_RSQRTPS, bind<lift_packed_single_unary, SseUnaryOp::ReciprocalSqrt>},
    {ZYDIS_MNEMONIC_SQRTSS, bind<lift_scalar_unary, SseUnaryOp::Sqrt, false>},
    {ZYDIS_MNEMONIC_RCPSS, bind<lift_scalar_unary, SseUnaryOp::Reciprocal, false>},
    {ZYDIS_MNEMONIC_RSQRTSS, bind<lift_scalar_unary, SseUnaryOp::ReciprocalSqrt, false>},
    {ZYDIS_MNEMONIC_SQRTSD, bind<lift_scalar_unary, SseUnaryOp::Sqrt, true>},
    {ZYDIS_MNEMONIC_ANDPS, bind<lift_sse_logic, LogicOp::And>},
    {ZYDIS_MNEMONIC_ANDPD, bind<lift_sse_logic, LogicOp::And>},
    {ZYDIS_MNEMONIC_PAND, bind<lift_sse_logic, LogicOp::And>},
    {ZYDIS_MNEMONIC_ANDNPS, bind<lift_sse_logic, LogicOp::AndNot>},
    {ZYDIS_MNEMONIC_ANDNPD, bind<lift_sse_logic, LogicOp::AndNot>},
    {ZYDIS_MNEMONIC_PANDN, bind<lift_sse_logic, LogicOp::AndNot>},
    {ZYDIS_MNEMONIC_ORPS, bind<lift_sse_logic, LogicOp::Or>},
    {ZYDIS_MNEMONIC_ORPD, bind<lift_sse_logic, LogicOp::Or>},
    {ZYDIS_MNEMONIC_POR, bind<lift_sse_logic, LogicOp::Or>},
    {ZYDIS_MNEMONIC_XORPS, bind<lift_sse_logic, LogicOp::Xor>},
    {ZYDIS_MNEMONIC_XORPD, bind<lift_sse_logic, LogicOp::Xor>},
    {ZYDIS_MNEMONIC_PXOR, bind<lift_sse_logic, LogicOp::Xor>},
    {ZYDIS_MNEMONIC_CMPPS, bind<lift_sse_compare, false>},
    {ZYDIS_MNEMONIC_CMPSS, bind<lift_sse_compare, true>},
    {ZYDIS_MNEMONIC_COMISS, bind<lift_comis, false>},
    {ZYDIS_MNEMONIC_UCOMISS, bind<lift_comis, false>},
    {ZYDIS_MNEMONIC_COMISD, bind<lift_comis, true>},
    {ZYDIS_MNEMONIC_UCOMISD, bind<lift_comis, true>},
    {ZYDIS_MNEMONIC_SHUFPS, bind<lift_shufps>},
    {ZYDIS_MNEMONIC_UNPCKLPS, bind<lift_unpckps, 0u>},
    {ZYDIS_MNEMONIC_UNPCKHPS, bind<lift_unpckps, 2u>},
    {ZYDIS_MNEMONIC_PADDB, bind<lift_packed_int_add_sub, 1u, false>},
    {ZYDIS_MNEMONIC_PADDW, bind<lift_packed_int_add_sub, 2u, false>},
    {ZYDIS_MNEMONIC_PADDD, bind<lift_packed_int_add_sub, 4u, false>},
    {ZYDIS_MNEMONIC_PSUBB, bind<lift_packed_int_add_sub, 1u, true>},
    {ZYDIS_MNEMONIC_PSUBW, bind<lift_packed_int_add_sub, 2u, true>},
    {ZYDIS_MNEMONIC_PSUBD, bind<lift_packed_int_add_sub, 4u, true>},
    {ZYDIS_MNEMONIC_PSLLW, bind<lift_packed_shift, PackedShift::Left, 16u>},
    {ZYDIS_MNEMONIC_PSLLD, bind<lift_packed_shift, PackedShift::Left, 32u>},
    {ZYDIS_MNEMONIC_PSLLQ, bind<lift_packed_shift, PackedShift::Left, 64u>},
    {ZYDIS_MNEMONIC_PSRLW, bind<lift_packed_shift, PackedShift::Logical, 16u>},
    {ZYDIS_MNEMONIC_PSRLD, bind<lift_packed_shift, PackedShift::Logical, 32u>},
    {ZYDIS_MNEMONIC_PSRLQ, bind<lift_packed_shift, PackedShift::Logical, 64u>},
    {ZYDIS_MNEMONIC_PSRAW, bind<lift_packed_shift, PackedShift::Arithmetic, 16u>},
    {ZYDIS_MNEMONIC_PSRAD, bind<lift_packed_shift, PackedShift::Arithmetic, 32u>},
    {ZYDIS_MNEMONIC_CVTSI2SS, bind<lift_cvt_to_float, ToFloat::Int32ToSingle>},
    {ZYDIS_MNEMONIC_CVTSI2SD, bind<lift_cvt_to_float, ToFloat::Int32ToDouble>},
    {ZYDIS_MNEMONIC_CVTSS2SD, bind<lift_cvt_to_float, ToFloat::SingleToDouble>},
    {ZYDIS_MNEMONIC_CVTSD2SS, bind<lift_cvt_to_float, ToFloat::DoubleToSingle>},
    {ZYDIS_MNEMONIC_CVTSS2SI, bind<lift_cvt_to_int, false, false>},
    {ZYDIS_MNEMONIC_CVTSD2SI, bind<lift_cvt_to_int, true, false>},
    {ZYDIS_MNEMONIC_CVTTSS2SI, bind<lift_cvt_to_int, false, true>},
    {ZYDIS_MNEMONIC_CVTTSD2SI, bind<lift_cvt_to_int, true, true>},
    // Declined: the README lists these as not lifted.
    {ZYDIS_MNEMONIC_ADDPD, kDeclined}, {ZYDIS_MNEMONIC_SUBPD, kDeclined}, {ZYDIS_MNEMONIC_MULPD, kDeclined},
    {ZYDIS_MNEMONIC_DIVPD, kDeclined}, {ZYDIS_MNEMONIC_MINPD, kDeclined}, {ZYDIS_MNEMONIC_MAXPD, kDeclined},
    {ZYDIS_MNEMONIC_SQRTPD, kDeclined}, {ZYDIS_MNEMONIC_CMPPD, kDeclined}, {ZYDIS_MNEMONIC_SHUFPD, kDeclined},
    {ZYDIS_MNEMONIC_UNPCKLPD, kDeclined}, {ZYDIS_MNEMONIC_UNPCKHPD, kDeclined},
    {ZYDIS_MNEMONIC_MOVAPD, kDeclined}, {ZYDIS_MNEMONIC_MOVUPD, kDeclined},
    {ZYDIS_MNEMONIC_MOVLPD, kDeclined}, {ZYDIS_MNEMONIC_MOVHPD, kDeclined},
    {ZYDIS_MNEMONIC_MOVMSKPD, kDeclined},
    {ZYDIS_MNEMONIC_CVTPS2PD, kDeclined}, {ZYDIS_MNEMONIC_CVTPD2PS, kDeclined},
    {ZYDIS_MNEMONIC_CVTDQ2PS, kDeclined}, {ZYDIS_MNEMONIC_CVTPS2DQ, kDeclined},
    {ZYDIS_MNEMONIC_CVTTPS2DQ, kDeclined}, {ZYDIS_MNEMONIC_CVTDQ2PD, kDeclined},
    {ZYDIS_MNEMONIC_CVTPD2DQ, kDeclined}, {ZYDIS_MNEMONIC_CVTTPD2DQ, kDeclined},
    {ZYDIS_MNEMONIC_CVTPI2PS, kDeclined}, {ZYDIS_MNEMONIC_CVTPS2PI, kDeclined},
    {ZYDIS_MNEMONIC_CVTTPS2PI, kDeclined}, {ZYDIS_MNEMONIC_CVTPI2PD, kDeclined},
    {ZYDIS_MNEMONIC_CVTPD2PI, kDeclined}, {ZYDIS_MNEMONIC_CVTTPD2PI, kDeclined},
    {ZYDIS_MNEMONIC_PADDSB, kDeclined}, {ZYDIS_MNEMONIC_PADDSW, kDeclined},
    {ZYDIS_MNEMONIC_PADDUSB, kDeclined}, {ZYDIS_MNEMONIC_PADDUSW, kDeclined},
    {ZYDIS_MNEMONIC_PSUBSB, kDeclined}, {ZYDIS_MNEMONIC_PSUBSW, kDeclined},
    {ZYDIS_MNEMONIC_PSUBUSB, kDeclined}, {ZYDIS_MNEMONIC_PSUBUSW, kDeclined},
    {ZYDIS_MNEMONIC_PACKSSWB, kDeclined}, {ZYDIS_MNEMONIC_PACKSSDW, kDeclined},
    {ZYDIS_MNEMONIC_PACKUSWB, kDeclined},
    {ZYDIS_MNEMONIC_PSHUFD, kDeclined}, {ZYDIS_MNEMONIC_PSHUFHW, kDeclined},
    {ZYDIS_MNEMONIC_PSHUFLW, kDeclined}, {ZYDIS_MNEMONIC_PSHUFW, kDeclined},
    {ZYDIS_MNEMONIC_ADDSUBPS, kDeclined}, {ZYDIS_MNEMONIC_ADDSUBPD, kDeclined},
    {ZYDIS_MNEMONIC_HADDPS, kDeclined}, {ZYDIS_MNEMONIC_HADDPD, kDeclined},
    {ZYDIS_MNEMONIC_HSUBPS, kDeclined}, {ZYDIS_MNEMONIC_HSUBPD, kDeclined},
    {ZYDIS_MNEMONIC_MOVSHDUP, kDeclined}, {ZYDIS_MNEMONIC_MOVSLDUP, kDeclined},
    {ZYDIS_MNEMONIC_MOVDDUP, kDeclined}, {ZYDIS_MNEMONIC_LDDQU, kDeclined},
    {ZYDIS_MNEMONIC_FEMMS, kDeclined}, {ZYDIS_MNEMONIC_PAVGUSB, kDeclined}, {ZYDIS_MNEMONIC_PF2ID, kDeclined},
    {ZYDIS_MNEMONIC_PF2IW, kDeclined}, {ZYDIS_MNEMONIC_PFACC, kDeclined}, {ZYDIS_MNEMONIC_PFADD, kDeclined},
    {ZYDIS_MNEMONIC_PFCMPEQ, kDeclined}, {ZYDIS_MNEMONIC_PFCMPGE, kDeclined},
    {ZYDIS_MNEMONIC_PFCMPGT, kDeclined}, {ZYDIS_MNEMONIC_PFCPIT1, kDeclined},
    {ZYDIS_MNEMONIC_PFMAX, kDeclined}, {ZYDIS_MNEMONIC_PFMIN, kDeclined}, {ZYDIS_MNEMONIC_PFMUL, kDeclined},
    {ZYDIS_MNEMONIC_PFNACC, kDeclined}, {ZYDIS_MNEMONIC_PFPNACC, kDeclined},
    {ZYDIS_MNEMONIC_PFRCP, kDeclined}, {ZYDIS_MNEMONIC_PFRCPIT2, kDeclined},
    {ZYDIS_MNEMONIC_PFRSQIT1, kDeclined}, {ZYDIS_MNEMONIC_PFSQRT, kDeclined},
    {ZYDIS_MNEMONIC_PFSUB, kDeclined}, {ZYDIS_MNEMONIC_PFSUBR, kDeclined}, {ZYDIS_MNEMONIC_PI2FD, kDeclined},
    {ZYDIS_MNEMONIC_PI2FW, kDeclined}, {ZYDIS_MNEMONIC_PMULHRW, kDeclined},
    {ZYDIS_MNEMONIC_PSWAPD, kDeclined},
    {ZYDIS_MNEMONIC_PADDQ, kDeclined}, {ZYDIS_MNEMONIC_PSUBQ, kDeclined},
    {ZYDIS_MNEMONIC_PMULLW, kDeclined}, {ZYDIS_MNEMONIC_PMULHW, kDeclined}, {ZYDIS_MNEMONIC_PMULHUW, kDeclined},
    {ZYDIS_MNEMONIC_PMULUDQ, kDeclined}, {ZYDIS_MNEMONIC_PMADDWD, kDeclined},
    {ZYDIS_MNEMONIC_PCMPEQB, kDeclined}, {ZYDIS_MNEMONIC_PCMPEQW, kDeclined}, {ZYDIS_MNEMONIC_PCMPEQD, kDeclined},
    {ZYDIS_MNEMONIC_PCMPGTB, kDeclined}, {ZYDIS_MNEMONIC_PCMPGTW, kDeclined}, {ZYDIS_MNEMONIC_PCMPGTD, kDeclined},
    {ZYDIS_MNEMONIC_PUNPCKLBW, kDeclined}, {ZYDIS_MNEMONIC_PUNPCKLWD, kDeclined},
    {ZYDIS_MNEMONIC_PUNPCKLDQ, kDeclined}, {ZYDIS_MNEMONIC_PUNPCKLQDQ, kDeclined},
    {ZYDIS_MNEMONIC_PUNPCKHBW, kDeclined}, {ZYDIS_MNEMONIC_PUNPCKHWD, kDeclined},
    {ZYDIS_MNEMONIC_PUNPCKHDQ, kDeclined}, {ZYDIS_MNEMONIC_PUNPCKHQDQ, kDeclined},
    {ZYDIS_MNEMONIC_PAVGB, kDeclined}, {ZYDIS_MNEMONIC_PAVGW, kDeclined},
    {ZYDIS_MNEMONIC_PMINUB, kDeclined}, {ZYDIS_MNEMONIC_PMAXUB, kDeclined},
    {ZYDIS_MNEMONIC_PMINSW, kDeclined}, {ZYDIS_MNEMONIC_PMAXSW, kDeclined}, {ZYDIS_MNEMONIC_PSADBW, kDeclined},
    {ZYDIS_MNEMONIC_PEXTRW, kDeclined}, {ZYDIS_MNEMONIC_PINSRW, kDeclined}, {ZYDIS_MNEMONIC_PMOVMSKB, kDeclined},
    {ZYDIS_MNEMONIC_PSLLDQ, kDeclined}, {ZYDIS_MNEMONIC_PSRLDQ, kDeclined},
    {ZYDIS_MNEMONIC_MOVMSKPS, kDeclined}, {ZYDIS_MNEMONIC_CMPSD, kDeclined, OperandForm::Xmm},
    {ZYDIS_MNEMONIC_MOVNTI, kDeclined}, {ZYDIS_MNEMONIC_MOVNTQ, kDeclined}, {ZYDIS_MNEMONIC_MOVNTDQ, kDeclined},
    {ZYDIS_MNEMONIC_MOVNTPS, kDeclined}, {ZYDIS_MNEMONIC_MOVNTPD, kDeclined},
    {ZYDIS_MNEMONIC_MOVQ2DQ, kDeclined}, {ZYDIS_MNEMONIC_MOVDQ2Q, kDeclined},
    {ZYDIS_MNEMONIC_MASKMOVQ, kDeclined}, {ZYDIS_MNEMONIC_MASKMOVDQU, kDeclined},
};

}  // namespace

// The span views the constant table above, which has static storage, so it stays valid for the
// whole run and nothing is copied.
std::span<const LiftRow> simd_rows() { return kRows; }

}  // namespace kavrin
