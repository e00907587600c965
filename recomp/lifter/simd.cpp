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
  return i < insn.operand_count && insn.operands[i].kind == OperandKind::Register &&
         reg_class(insn.operands[i].reg) == c;
}
bool is_xmm(const Instruction& insn, size_t i) { return is_class(insn, i, RegClass::Xmm); }
bool is_mmx(const Instruction& insn, size_t i) { return is_class(insn, i, RegClass::Mmx); }
bool is_memory(const Instruction& insn, size_t i) {
  return i < insn.operand_count && insn.operands[i].kind == OperandKind::Memory;
}
unsigned regno(const Instruction& insn, size_t i) { return reg_number(insn.operands[i].reg); }


// Host address of the memory operand plus `extra`, the guest address wrapping in 32 bits.
Value memory_at(FunctionLifter& l, const Instruction& insn, uint32_t extra) {
  auto& b = l.b();
  Value a = effective_address(l, insn);
  if (extra) a = b.add(to_i32(l, a), b.iconst(Type::I32, extra));
  return host_address(l, a);
}
Value load_memory(FunctionLifter& l, const Instruction& insn, Type type, uint32_t extra = 0) {
  return l.b().load(type, memory_at(l, insn, extra), cg::MemFlags::Guest);
}
void store_memory(FunctionLifter& l, const Instruction& insn, Value v, uint32_t extra = 0) {
  l.b().store(v, memory_at(l, insn, extra), cg::MemFlags::Guest);
}

Value load_xmm(FunctionLifter& l, unsigned x, Type type, uint32_t byte) { return read_simd_lane(l, true, x, type, byte); }
void store_xmm(FunctionLifter& l, unsigned x, Value v, uint32_t byte) { write_simd_lane(l, true, x, byte, v); }

Value load_xmm_half(FunctionLifter& l, unsigned x, unsigned h) { return load_xmm(l, x, Type::I64, 8 * h); }
// v, with its own width, at the start of half h; the rest of the register is unchanged.
void store_xmm_low(FunctionLifter& l, unsigned x, unsigned h, Value v) { store_xmm(l, x, v, 8 * h); }
void zero_xmm(FunctionLifter& l, unsigned x) {
  Value zero = l.b().iconst(Type::I64, 0);
  store_xmm_low(l, x, 0, zero);
  store_xmm_low(l, x, 1, zero);
}
Value load_mmx(FunctionLifter& l, unsigned m) { return read_simd_lane(l, false, m, Type::I64, 0); }
void store_mmx(FunctionLifter& l, unsigned m, Value v) { write_simd_lane(l, false, m, 0, v); }

// The source (operand 1) as a scalar of `type`: the low lane of an XMM register, or memory.
Value load_scalar(FunctionLifter& l, const Instruction& insn, Type type) {
  if (is_xmm(insn, 1)) return load_xmm(l, regno(insn, 1), type, 0);
  return load_memory(l, insn, type);
}
Value load_scalar_f32(FunctionLifter& l, const Instruction& insn) { return load_scalar(l, insn, Type::F32); }
Value load_scalar_f64(FunctionLifter& l, const Instruction& insn) { return load_scalar(l, insn, Type::F64); }

// The four 32-bit lanes of the source: an XMM register or 16 bytes of memory in four loads.
std::array<Value, 4> load_source_lanes(FunctionLifter& l, const Instruction& insn, Type type) {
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
  if (is_xmm(insn, 1)) return {load_xmm_half(l, regno(insn, 1), 0), load_xmm_half(l, regno(insn, 1), 1)};
  return {load_memory(l, insn, Type::I64, 0), load_memory(l, insn, Type::I64, 8)};
}

// The 64 bits of an MMX register, of an XMM register's low half, or of memory.
Value load_source_q(FunctionLifter& l, const Instruction& insn, size_t i) {
  if (is_mmx(insn, i)) return load_mmx(l, regno(insn, i));
  if (is_xmm(insn, i)) return load_xmm_half(l, regno(insn, i), 0);
  return load_memory(l, insn, Type::I64);
}

// --- Moves ---------------------------------------------------------------------------------------

bool lift_full_move(FunctionLifter& l, const Instruction& insn) {
  if (is_xmm(insn, 0)) {
    const unsigned d = regno(insn, 0);
    if (is_xmm(insn, 1)) {
      const unsigned s = regno(insn, 1);
      store_xmm_low(l, d, 0, load_xmm_half(l, s, 0));
      store_xmm_low(l, d, 1, load_xmm_half(l, s, 1));
      return true;
    }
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

bool lift_scalar_move(FunctionLifter& l, const Instruction& insn) {
  const bool dbl = insn.mnemonic == ZYDIS_MNEMONIC_MOVSD;
  // The string MOVSD has no XMM operand: the string lifter takes it.
  if (!is_xmm(insn, 0) && !is_xmm(insn, 1)) return false;
  const Type type = dbl ? Type::I64 : Type::I32;
  if (is_xmm(insn, 0)) {
    const unsigned d = regno(insn, 0);
    if (is_xmm(insn, 1)) {
      store_xmm_low(l, d, 0, load_xmm(l, regno(insn, 1), type, 0));
      return true;
    }
    Value v = load_memory(l, insn, type);
    zero_xmm(l, d);
    store_xmm_low(l, d, 0, v);
    return true;
  }
  store_memory(l, insn, load_xmm(l, regno(insn, 1), type, 0));
  return true;
}

bool lift_movd(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  if (is_xmm(insn, 0)) {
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
    return false;
  }
  write_operand(l, insn, 0, v);
  return true;
}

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

bool lift_half_move(FunctionLifter& l, const Instruction& insn) {
  const unsigned h = insn.mnemonic == ZYDIS_MNEMONIC_MOVHPS ? 1 : 0;
  if (is_xmm(insn, 0) && is_memory(insn, 1)) {
    store_xmm_low(l, regno(insn, 0), h, load_memory(l, insn, Type::I64));
    return true;
  }
  if (is_memory(insn, 0) && is_xmm(insn, 1)) {
    store_memory(l, insn, load_xmm_half(l, regno(insn, 1), h));
    return true;
  }
  return false;
}

bool lift_half_shuffle(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0) || !is_xmm(insn, 1)) return false;
  const bool high_to_low = insn.mnemonic == ZYDIS_MNEMONIC_MOVHLPS;
  Value v = load_xmm_half(l, regno(insn, 1), high_to_low ? 1 : 0);
  store_xmm_low(l, regno(insn, 0), high_to_low ? 0 : 1, v);
  return true;
}

bool lift_emms(FunctionLifter& l, const Instruction&) {
  store_ctx(l, l.b().iconst(Type::I16, 0xFFFF), ctx_offset::kX87Ftw);
  return true;
}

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
enum class SseUnaryOp : uint8_t { Sqrt, Reciprocal, ReciprocalSqrt };

Value apply_binary(FunctionLifter& l, SseBinaryOp op, Value d, Value s) {
  auto& b = l.b();
  switch (op) {
    case SseBinaryOp::Add: return b.fadd(d, s);
    case SseBinaryOp::Sub: return b.fsub(d, s);
    case SseBinaryOp::Mul: return b.fmul(d, s);
    case SseBinaryOp::Div: return b.fdiv(d, s);
    // NaN on either side, or two zeros, give the source.
    case SseBinaryOp::Min: return b.select(b.fcmp(FloatCC::Olt, d, s), d, s);
    case SseBinaryOp::Max: return b.select(b.fcmp(FloatCC::Ogt, d, s), d, s);
  }
  return d;
}

// Exact division and square root, not the hardware's 12-bit estimates.
Value apply_unary(FunctionLifter& l, SseUnaryOp op, Value x, Type type) {
  auto& b = l.b();
  switch (op) {
    case SseUnaryOp::Sqrt: return b.fsqrt(x);
    case SseUnaryOp::Reciprocal: return b.fdiv(b.fconst(type, 1.0), x);
    case SseUnaryOp::ReciprocalSqrt: return b.fdiv(b.fconst(type, 1.0), b.fsqrt(x));
  }
  return x;
}

SseBinaryOp binary_op_of(Mnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_ADDPS: case ZYDIS_MNEMONIC_ADDSS: case ZYDIS_MNEMONIC_ADDSD: return SseBinaryOp::Add;
    case ZYDIS_MNEMONIC_SUBPS: case ZYDIS_MNEMONIC_SUBSS: case ZYDIS_MNEMONIC_SUBSD: return SseBinaryOp::Sub;
    case ZYDIS_MNEMONIC_MULPS: case ZYDIS_MNEMONIC_MULSS: case ZYDIS_MNEMONIC_MULSD: return SseBinaryOp::Mul;
    case ZYDIS_MNEMONIC_DIVPS: case ZYDIS_MNEMONIC_DIVSS: case ZYDIS_MNEMONIC_DIVSD: return SseBinaryOp::Div;
    case ZYDIS_MNEMONIC_MINPS: case ZYDIS_MNEMONIC_MINSS: case ZYDIS_MNEMONIC_MINSD: return SseBinaryOp::Min;
    default: return SseBinaryOp::Max;
  }
}

SseUnaryOp unary_op_of(Mnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_RCPPS: case ZYDIS_MNEMONIC_RCPSS: return SseUnaryOp::Reciprocal;
    case ZYDIS_MNEMONIC_RSQRTPS: case ZYDIS_MNEMONIC_RSQRTSS: return SseUnaryOp::ReciprocalSqrt;
    default: return SseUnaryOp::Sqrt;
  }
}

bool lift_packed_single_op(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const auto src = load_source_f32x4(l, insn);
  const SseBinaryOp op = binary_op_of(insn.mnemonic);
  for (uint32_t i = 0; i < 4; ++i) {
    store_xmm(l, d, apply_binary(l, op, load_xmm(l, d, Type::F32, 4 * i), src[i]), 4 * i);
  }
  return true;
}

bool lift_scalar_op(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const bool dbl = insn.mnemonic == ZYDIS_MNEMONIC_ADDSD || insn.mnemonic == ZYDIS_MNEMONIC_SUBSD ||
                   insn.mnemonic == ZYDIS_MNEMONIC_MULSD || insn.mnemonic == ZYDIS_MNEMONIC_DIVSD ||
                   insn.mnemonic == ZYDIS_MNEMONIC_MINSD || insn.mnemonic == ZYDIS_MNEMONIC_MAXSD;
  const Type type = dbl ? Type::F64 : Type::F32;
  Value dv = load_xmm(l, d, type, 0);
  Value s = load_scalar(l, insn, type);
  store_xmm_low(l, d, 0, apply_binary(l, binary_op_of(insn.mnemonic), dv, s));
  return true;
}

bool lift_packed_single_unary(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const auto src = load_source_f32x4(l, insn);
  const SseUnaryOp op = unary_op_of(insn.mnemonic);
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, apply_unary(l, op, src[i], Type::F32), 4 * i);
  return true;
}

bool lift_scalar_unary(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0)) return false;
  const bool dbl = insn.mnemonic == ZYDIS_MNEMONIC_SQRTSD;
  const Type type = dbl ? Type::F64 : Type::F32;
  Value s = load_scalar(l, insn, type);
  store_xmm_low(l, regno(insn, 0), 0, apply_unary(l, unary_op_of(insn.mnemonic), s, type));
  return true;
}

// --- Logic -----------------------------------------------------------------------------------------

Value apply_logic(FunctionLifter& l, Mnemonic m, Value d, Value s) {
  auto& b = l.b();
  switch (m) {
    case ZYDIS_MNEMONIC_ANDPS: case ZYDIS_MNEMONIC_ANDPD: case ZYDIS_MNEMONIC_PAND: return b.band(d, s);
    case ZYDIS_MNEMONIC_ANDNPS: case ZYDIS_MNEMONIC_ANDNPD: case ZYDIS_MNEMONIC_PANDN: return b.band(b.bnot(d), s);
    case ZYDIS_MNEMONIC_ORPS: case ZYDIS_MNEMONIC_ORPD: case ZYDIS_MNEMONIC_POR: return b.bor(d, s);
    default: return b.bxor(d, s);
  }
}

bool lift_sse_logic(FunctionLifter& l, const Instruction& insn) {
  if (is_mmx(insn, 0)) {
    if (!is_mmx(insn, 1) && !is_memory(insn, 1)) return false;
    const unsigned d = regno(insn, 0);
    Value s = load_source_q(l, insn, 1);
    store_mmx(l, d, apply_logic(l, insn.mnemonic, load_mmx(l, d), s));
    return true;
  }
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const auto src = load_source_halves(l, insn);
  for (unsigned h = 0; h < 2; ++h) {
    store_xmm_low(l, d, h, apply_logic(l, insn.mnemonic, load_xmm_half(l, d, h), src[h]));
  }
  return true;
}

// --- Compares --------------------------------------------------------------------------------------

FloatCC predicate_cc(uint32_t predicate) {
  static constexpr FloatCC kCc[8] = {FloatCC::Oeq, FloatCC::Olt, FloatCC::Ole, FloatCC::Uno,
                                     FloatCC::Une, FloatCC::Uge, FloatCC::Ugt, FloatCC::Ord};
  return kCc[predicate & 7];
}

Value compare_mask(FunctionLifter& l, FloatCC cc, Value d, Value s) {
  auto& b = l.b();
  return b.select(b.fcmp(cc, d, s), b.iconst(Type::I32, 0xFFFFFFFFu), b.iconst(Type::I32, 0));
}

bool lift_sse_compare(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0) || insn.operand_count < 3 || !insn.operands[2].is_immediate()) return false;
  const unsigned d = regno(insn, 0);
  const FloatCC cc = predicate_cc(insn.operands[2].imm);
  if (insn.mnemonic == ZYDIS_MNEMONIC_CMPSS) {
    Value dv = load_xmm(l, d, Type::F32, 0);
    store_xmm(l, d, compare_mask(l, cc, dv, load_scalar_f32(l, insn)), 0);
    return true;
  }
  std::array<Value, 4> dv;
  for (uint32_t i = 0; i < 4; ++i) dv[i] = load_xmm(l, d, Type::F32, 4 * i);
  const auto src = load_source_f32x4(l, insn);
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, compare_mask(l, cc, dv[i], src[i]), 4 * i);
  return true;
}

bool lift_comis(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0)) return false;
  const bool dbl = insn.mnemonic == ZYDIS_MNEMONIC_COMISD || insn.mnemonic == ZYDIS_MNEMONIC_UCOMISD;
  const Type type = dbl ? Type::F64 : Type::F32;
  Value dv = load_xmm(l, regno(insn, 0), type, 0);
  compare_to_eflags(l, dv, load_scalar(l, insn, type));
  return true;
}

// --- Shuffles --------------------------------------------------------------------------------------

std::array<Value, 4> load_dest_i32x4(FunctionLifter& l, unsigned d) {
  std::array<Value, 4> out;
  for (uint32_t i = 0; i < 4; ++i) out[i] = load_xmm(l, d, Type::I32, 4 * i);
  return out;
}

bool lift_shufps(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0) || insn.operand_count < 3 || !insn.operands[2].is_immediate()) return false;
  const unsigned d = regno(insn, 0);
  const uint32_t imm = insn.operands[2].imm & 0xFF;
  const auto dv = load_dest_i32x4(l, d);
  const auto sv = load_source_i32x4(l, insn);
  const Value out[4] = {dv[imm & 3], dv[(imm >> 2) & 3], sv[(imm >> 4) & 3], sv[imm >> 6]};
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, out[i], 4 * i);
  return true;
}

bool lift_unpckps(FunctionLifter& l, const Instruction& insn) {
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  const unsigned base = insn.mnemonic == ZYDIS_MNEMONIC_UNPCKHPS ? 2 : 0;
  const auto dv = load_dest_i32x4(l, d);
  const auto sv = load_source_i32x4(l, insn);
  const Value out[4] = {dv[base], sv[base], dv[base + 1], sv[base + 1]};
  for (uint32_t i = 0; i < 4; ++i) store_xmm(l, d, out[i], 4 * i);
  return true;
}

// --- Packed integers -------------------------------------------------------------------------------

Type lane_type(uint32_t bytes) {
  switch (bytes) {
    case 1: return Type::I8;
    case 2: return Type::I16;
    case 4: return Type::I32;
    default: return Type::I64;
  }
}

// Lane i of `size` bytes of register operand k (XMM or MMX).
Value read_reg_lane(FunctionLifter& l, const Instruction& insn, size_t k, uint32_t i, uint32_t size) {
  return read_simd_lane(l, is_xmm(insn, k), regno(insn, k), lane_type(size), i * size);
}
void write_dest_lane(FunctionLifter& l, const Instruction& insn, uint32_t i, uint32_t size, Value v) {
  write_simd_lane(l, is_xmm(insn, 0), regno(insn, 0), i * size, v);
}

bool lift_packed_int_add_sub(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const bool xmm = is_xmm(insn, 0);
  if (!xmm && !is_mmx(insn, 0)) return false;
  if (!(xmm ? is_xmm(insn, 1) : is_mmx(insn, 1)) && !is_memory(insn, 1)) return false;
  uint32_t size = 4;
  bool sub = false;
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_PADDB: size = 1; break;
    case ZYDIS_MNEMONIC_PADDW: size = 2; break;
    case ZYDIS_MNEMONIC_PADDD: size = 4; break;
    case ZYDIS_MNEMONIC_PSUBB: size = 1; sub = true; break;
    case ZYDIS_MNEMONIC_PSUBW: size = 2; sub = true; break;
    default: size = 4; sub = true; break;
  }
  const Type type = lane_type(size);
  const uint32_t lanes = (xmm ? 16 : 8) / size;
  for (uint32_t i = 0; i < lanes; ++i) {
    Value dv = read_reg_lane(l, insn, 0, i, size);
    Value sv = is_memory(insn, 1) ? load_memory(l, insn, type, i * size) : read_reg_lane(l, insn, 1, i, size);
    write_dest_lane(l, insn, i, size, sub ? b.sub(dv, sv) : b.add(dv, sv));
  }
  return true;
}

bool lift_packed_shift(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const bool xmm = is_xmm(insn, 0);
  if ((!xmm && !is_mmx(insn, 0)) || insn.operand_count < 2) return false;
  Value count;
  const Operand& c = insn.operands[1];
  if (c.kind == OperandKind::Imm8) {
    count = b.iconst(Type::I64, c.imm & 0xFF);
  } else if (is_xmm(insn, 1) || is_mmx(insn, 1) || is_memory(insn, 1)) {
    count = load_source_q(l, insn, 1);  // a 16-byte memory count: its first 8 bytes
  } else {
    return false;
  }
  enum class Kind { Left, Logical, Arithmetic } kind;
  uint32_t width = 16;
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_PSLLW: kind = Kind::Left; width = 16; break;
    case ZYDIS_MNEMONIC_PSLLD: kind = Kind::Left; width = 32; break;
    case ZYDIS_MNEMONIC_PSLLQ: kind = Kind::Left; width = 64; break;
    case ZYDIS_MNEMONIC_PSRLW: kind = Kind::Logical; width = 16; break;
    case ZYDIS_MNEMONIC_PSRLD: kind = Kind::Logical; width = 32; break;
    case ZYDIS_MNEMONIC_PSRLQ: kind = Kind::Logical; width = 64; break;
    case ZYDIS_MNEMONIC_PSRAW: kind = Kind::Arithmetic; width = 16; break;
    default: kind = Kind::Arithmetic; width = 32; break;
  }
  const Type type = lane_type(width / 8);
  Value in_range = b.icmp(IntCC::Ult, count, b.iconst(Type::I64, width));
  Value s32 = b.select(in_range, b.trunc(count, Type::I32), b.iconst(Type::I32, width - 1));
  Value s = resize_value(l, s32, type);
  Value zero = b.iconst(type, 0);
  const uint32_t size = width / 8;
  const uint32_t lanes = (xmm ? 16 : 8) / size;
  for (uint32_t i = 0; i < lanes; ++i) {
    Value v = read_reg_lane(l, insn, 0, i, size);
    switch (kind) {
      case Kind::Left: v = b.select(in_range, b.shl(v, s), zero); break;
      case Kind::Logical: v = b.select(in_range, b.lshr(v, s), zero); break;
      case Kind::Arithmetic: v = b.ashr(v, s); break;
    }
    write_dest_lane(l, insn, i, size, v);
  }
  return true;
}

// --- Conversions -----------------------------------------------------------------------------------

bool lift_cvt_to_float(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  if (!is_xmm(insn, 0)) return false;
  const unsigned d = regno(insn, 0);
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_CVTSI2SS:
      store_xmm_low(l, d, 0, b.sitofp(read_operand(l, insn, 1, Type::I32), Type::F32));
      return true;
    case ZYDIS_MNEMONIC_CVTSI2SD:
      store_xmm_low(l, d, 0, b.sitofp(read_operand(l, insn, 1, Type::I32), Type::F64));
      return true;
    case ZYDIS_MNEMONIC_CVTSS2SD: store_xmm_low(l, d, 0, b.fpext(load_scalar_f32(l, insn), Type::F64)); return true;
    default: store_xmm_low(l, d, 0, b.fptrunc(load_scalar_f64(l, insn), Type::F32)); return true;  // CVTSD2SS
  }
}

// Nearest-even (CVTSS2SI, CVTSD2SI) or truncation, then i32 with saturation: NaN gives 0.
bool lift_cvt_to_int(FunctionLifter& l, const Instruction& insn) {
  if (insn.operand_count < 2 || insn.operands[0].kind != OperandKind::Register ||
      reg_class(insn.operands[0].reg) != RegClass::Gpr32) {
    return false;
  }
  const Mnemonic m = insn.mnemonic;
  const bool dbl = m == ZYDIS_MNEMONIC_CVTSD2SI || m == ZYDIS_MNEMONIC_CVTTSD2SI;
  const bool truncate = m == ZYDIS_MNEMONIC_CVTTSS2SI || m == ZYDIS_MNEMONIC_CVTTSD2SI;
  Value v = dbl ? load_scalar_f64(l, insn) : load_scalar_f32(l, insn);
  if (!truncate) v = dbl ? round_nearest_f64(l, v) : round_nearest_f32(l, v);
  write_register(l, insn.operands[0].reg, l.b().fptosi_sat(v, Type::I32));
  return true;
}

const HandlerTable& handlers() {
  static const HandlerTable table = [] {
    HandlerTable t;
    for (auto m : {ZYDIS_MNEMONIC_MOVAPS, ZYDIS_MNEMONIC_MOVUPS, ZYDIS_MNEMONIC_MOVDQA, ZYDIS_MNEMONIC_MOVDQU}) {
      t[m] = lift_full_move;
    }
    t[ZYDIS_MNEMONIC_MOVSS] = lift_scalar_move;
    t[ZYDIS_MNEMONIC_MOVSD] = lift_scalar_move;
    t[ZYDIS_MNEMONIC_MOVD] = lift_movd;
    t[ZYDIS_MNEMONIC_MOVQ] = lift_movq;
    t[ZYDIS_MNEMONIC_MOVLPS] = lift_half_move;
    t[ZYDIS_MNEMONIC_MOVHPS] = lift_half_move;
    t[ZYDIS_MNEMONIC_MOVHLPS] = lift_half_shuffle;
    t[ZYDIS_MNEMONIC_MOVLHPS] = lift_half_shuffle;
    t[ZYDIS_MNEMONIC_EMMS] = lift_emms;
    t[ZYDIS_MNEMONIC_LDMXCSR] = lift_ldmxcsr;
    t[ZYDIS_MNEMONIC_STMXCSR] = lift_stmxcsr;
    for (auto m : {ZYDIS_MNEMONIC_ADDPS, ZYDIS_MNEMONIC_SUBPS, ZYDIS_MNEMONIC_MULPS, ZYDIS_MNEMONIC_DIVPS,
                   ZYDIS_MNEMONIC_MINPS, ZYDIS_MNEMONIC_MAXPS}) {
      t[m] = lift_packed_single_op;
    }
    for (auto m : {ZYDIS_MNEMONIC_ADDSS, ZYDIS_MNEMONIC_SUBSS, ZYDIS_MNEMONIC_MULSS, ZYDIS_MNEMONIC_DIVSS,
                   ZYDIS_MNEMONIC_MINSS, ZYDIS_MNEMONIC_MAXSS, ZYDIS_MNEMONIC_ADDSD, ZYDIS_MNEMONIC_SUBSD,
                   ZYDIS_MNEMONIC_MULSD, ZYDIS_MNEMONIC_DIVSD, ZYDIS_MNEMONIC_MINSD, ZYDIS_MNEMONIC_MAXSD}) {
      t[m] = lift_scalar_op;
    }
    for (auto m : {ZYDIS_MNEMONIC_SQRTPS, ZYDIS_MNEMONIC_RCPPS, ZYDIS_MNEMONIC_RSQRTPS}) t[m] = lift_packed_single_unary;
    for (auto m : {ZYDIS_MNEMONIC_SQRTSS, ZYDIS_MNEMONIC_RCPSS, ZYDIS_MNEMONIC_RSQRTSS, ZYDIS_MNEMONIC_SQRTSD}) {
      t[m] = lift_scalar_unary;
    }
    for (auto m : {ZYDIS_MNEMONIC_ANDPS, ZYDIS_MNEMONIC_ANDPD, ZYDIS_MNEMONIC_PAND, ZYDIS_MNEMONIC_ANDNPS,
                   ZYDIS_MNEMONIC_ANDNPD, ZYDIS_MNEMONIC_PANDN, ZYDIS_MNEMONIC_ORPS, ZYDIS_MNEMONIC_ORPD,
                   ZYDIS_MNEMONIC_POR, ZYDIS_MNEMONIC_XORPS, ZYDIS_MNEMONIC_XORPD, ZYDIS_MNEMONIC_PXOR}) {
      t[m] = lift_sse_logic;
    }
    t[ZYDIS_MNEMONIC_CMPPS] = lift_sse_compare;
    t[ZYDIS_MNEMONIC_CMPSS] = lift_sse_compare;
    for (auto m : {ZYDIS_MNEMONIC_COMISS, ZYDIS_MNEMONIC_UCOMISS, ZYDIS_MNEMONIC_COMISD, ZYDIS_MNEMONIC_UCOMISD}) {
      t[m] = lift_comis;
    }
    t[ZYDIS_MNEMONIC_SHUFPS] = lift_shufps;
    t[ZYDIS_MNEMONIC_UNPCKLPS] = lift_unpckps;
    t[ZYDIS_MNEMONIC_UNPCKHPS] = lift_unpckps;
    for (auto m : {ZYDIS_MNEMONIC_PADDB, ZYDIS_MNEMONIC_PADDW, ZYDIS_MNEMONIC_PADDD, ZYDIS_MNEMONIC_PSUBB,
                   ZYDIS_MNEMONIC_PSUBW, ZYDIS_MNEMONIC_PSUBD}) {
      t[m] = lift_packed_int_add_sub;
    }
    for (auto m : {ZYDIS_MNEMONIC_PSLLW, ZYDIS_MNEMONIC_PSLLD, ZYDIS_MNEMONIC_PSLLQ, ZYDIS_MNEMONIC_PSRLW,
                   ZYDIS_MNEMONIC_PSRLD, ZYDIS_MNEMONIC_PSRLQ, ZYDIS_MNEMONIC_PSRAW, ZYDIS_MNEMONIC_PSRAD}) {
      t[m] = lift_packed_shift;
    }
    for (auto m : {ZYDIS_MNEMONIC_CVTSI2SS, ZYDIS_MNEMONIC_CVTSI2SD, ZYDIS_MNEMONIC_CVTSS2SD, ZYDIS_MNEMONIC_CVTSD2SS}) {
      t[m] = lift_cvt_to_float;
    }
    for (auto m : {ZYDIS_MNEMONIC_CVTSS2SI, ZYDIS_MNEMONIC_CVTSD2SI, ZYDIS_MNEMONIC_CVTTSS2SI, ZYDIS_MNEMONIC_CVTTSD2SI}) {
      t[m] = lift_cvt_to_int;
    }
    return t;
  }();
  return table;
}

}  // namespace

bool lift_simd_instruction(FunctionLifter& l, const Instruction& insn) { return dispatch(handlers(), l, insn); }

}  // namespace kavrin
