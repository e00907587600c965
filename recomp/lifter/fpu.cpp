// x87 register stack: the stack variables, the per-block FSW/FCW words and the x87 instruction
// family. Every value is an f64; TOP moves at lift time (top_delta) and reaches the context only
// at a write-back.
#include "recomp/lifter/mod.h"

#include "core/x86_nan.h"

namespace kavrin {

using cg::Type;
using cg::Value;

void X87Cache::reset() {
  top_delta = 0;
  fsw = {};
  fsw_state = WordCacheState::Unloaded;
  fcw = {};
  fcw_state = WordCacheState::Unloaded;
}

namespace {

cg::Variable slot_var(FunctionLifter& l, unsigned i) { return l.x87_vars[(l.x87.top_delta + i) & 7]; }

}  // namespace

Value x87_read(FunctionLifter& l, unsigned i) { return l.b().use_var(slot_var(l, i)); }

void x87_write(FunctionLifter& l, unsigned i, Value v) {
  l.b().def_var(slot_var(l, i), v);
  l.x87.dirty |= uint16_t(1u << ((l.x87.top_delta + i) & 7));
}

// TOP becomes dirty where the block's moves do not cancel out (flush_x87_cache, store_x87).
void x87_push(FunctionLifter& l, Value v) {
  l.x87.top_delta = (l.x87.top_delta - 1) & 7;
  x87_write(l, 0, v);
}

// A popped register keeps its value, as on the hardware. Where no instruction of the program
// saves the register file, that value is never seen (reading an empty register is a stack fault)
// and the register need not reach the context.
void x87_pop(FunctionLifter& l) {
  if (l.x87.empty_unseen) l.x87.dirty &= uint16_t(~(1u << (l.x87.top_delta & 7)));
  l.x87.top_delta = (l.x87.top_delta + 1) & 7;
}

namespace {

using cg::FloatCC;
using cg::IntCC;

Value f64(FunctionLifter& l, double v) { return l.b().fconst(Type::F64, v); }

// Host address of R[(top + slot) & 7].
cg::Value x87_register_address(FunctionLifter& l, Value top, unsigned slot) {
  auto& b = l.b();
  cg::Value index = top;
  if (slot != 0) index = b.add(index, b.iconst(Type::I32, slot));
  index = b.shl(b.band(index, b.iconst(Type::I32, 7)), b.iconst(Type::I32, 3));
  const Value regs = l.ctx_fields[ctx_offset::kX87Regs];
  if (regs.valid()) return b.ptr_add(regs, b.zext(index, Type::I64));
  return b.ptr_add(l.ctx, b.add(b.zext(index, Type::I64), b.iconst(Type::I64, ctx_offset::kX87Regs)));
}

Value x87_current_top(FunctionLifter& l) {
  auto& b = l.b();
  Value base = b.use_var(l.x87_base);
  if (l.x87.top_delta == 0) return base;
  return b.band(b.add(base, c32(l, l.x87.top_delta)), c32(l, 7));
}

Value read_word(FunctionLifter& l, Value& cached, WordCacheState& state, uint32_t offset) {
  if (state == WordCacheState::Unloaded) {
    cached = load_ctx(l, Type::I16, offset);
    state = WordCacheState::Loaded;
  }
  return cached;
}

Value read_fsw(FunctionLifter& l) { return read_word(l, l.x87.fsw, l.x87.fsw_state, ctx_offset::kX87Fsw); }
Value read_fcw(FunctionLifter& l) { return read_word(l, l.x87.fcw, l.x87.fcw_state, ctx_offset::kX87Fcw); }
void write_fsw(FunctionLifter& l, Value v) {
  l.x87.fsw = v;
  l.x87.fsw_state = WordCacheState::Modified;
}
void write_fcw(FunctionLifter& l, Value v) {
  l.x87.fcw = v;
  l.x87.fcw_state = WordCacheState::Modified;
}

// --- Memory formats ------------------------------------------------------------------------------

Value operand_address(FunctionLifter& l, const Instruction& insn) {
  return operand_host_address(l, insn);
}

uint16_t memory_bits(const Instruction& insn) {
  const Operand* m = insn.memory_operand();
  return m ? m->bits : 0;
}

// The extended format: a 64-bit significand with its integer bit, then a word of sign and 15-bit
// exponent (bias 16383). Loaded, it rounds to the nearest double: beyond the double's range to an
// infinity or a zero (a denormal result may round twice); a NaN keeps the top of its payload,
// quieted.
Value load_extended(FunctionLifter& l, Value addr) {
  auto& b = l.b();
  Value m = b.load(Type::I64, addr, cg::MemFlags::Guest);
  Value word = b.zext(b.load(Type::I16, addr, cg::MemFlags::Guest, 8), Type::I32);
  Value e = b.band(word, c32(l, 0x7FFF));
  // The significand to the nearest double, its top bit folded into a sticky halving (a signed
  // conversion only), then scaled by 2^k in two exact steps; k is clamped where the result is
  // an infinity or a zero either way.
  Value top = b.icmp(cg::IntCC::Slt, m, c64(l, 0));
  Value halved = b.bor(b.lshr(m, c64(l, 1)), b.band(m, c64(l, 1)));
  Value x = b.select(top, b.sitofp(halved, Type::F64), b.sitofp(m, Type::F64));
  Value k = b.add(b.sub(e, c32(l, 16383 + 63)), b.zext(top, Type::I32));
  k = b.select(b.icmp(cg::IntCC::Sgt, k, c32(l, 1100)), c32(l, 1100), k);
  k = b.select(b.icmp(cg::IntCC::Slt, k, c32(l, uint32_t(-1200))), c32(l, uint32_t(-1200)), k);
  Value k1 = b.ashr(k, c32(l, 1));
  Value k2 = b.sub(k, k1);
  auto power = [&](Value n) {
    return b.bitcast(b.shl(b.zext(b.add(n, c32(l, 1023)), Type::I64), c64(l, 52)), Type::F64);
  };
  Value v = b.fmul(b.fmul(x, power(k1)), power(k2));
  Value fraction_zero = b.icmp(cg::IntCC::Eq, b.shl(m, c64(l, 1)), c64(l, 0));
  Value nan = b.bor(c64(l, 0x7FF8000000000000ull), b.band(b.lshr(m, c64(l, 11)), c64(l, 0x000FFFFFFFFFFFFFull)));
  Value special = b.select(fraction_zero, c64(l, 0x7FF0000000000000ull), nan);
  v = b.select(b.icmp(cg::IntCC::Eq, e, c32(l, 0x7FFF)), b.bitcast(special, Type::F64), v);
  // The sign bit above the exponent, applied to every result alike.
  v = b.select(b.icmp(cg::IntCC::Ugt, word, c32(l, 0x7FFF)), b.fneg(v), v);
  // No integer bit above a zero exponent (unnormals, pseudo-infinities and pseudo-NaNs): an
  // invalid operand, which loads as the x87's indefinite NaN.
  Value invalid = b.band(b.icmp(cg::IntCC::Ne, e, c32(l, 0)), b.bnot(top));
  return b.select(invalid, b.bitcast(c64(l, 0xFFF8000000000000ull), Type::F64), v);
}

// A double in the extended format: exact, so a store and a load give the double back.
void store_extended(FunctionLifter& l, Value addr, Value v) {
  auto& b = l.b();
  Value bits = b.bitcast(v, Type::I64);
  Value e = b.band(b.lshr(bits, c64(l, 52)), c64(l, 0x7FF));
  Value f = b.band(bits, c64(l, 0x000FFFFFFFFFFFFFull));
  // Normal (and infinities and NaNs, whose payload moves up the same way): the integer bit
  // made explicit, the exponent rebiased.
  Value m = b.bor(c64(l, 0x8000000000000000ull), b.shl(f, c64(l, 11)));
  Value x = b.add(e, c64(l, 16383 - 1023));
  // A denormal double is a normal extended value: the fraction shifted up to the integer bit.
  Value z = b.ctlz(f);
  Value denormal = b.icmp(cg::IntCC::Eq, e, c64(l, 0));
  Value zero = b.icmp(cg::IntCC::Eq, f, c64(l, 0));
  m = b.select(denormal, b.select(zero, c64(l, 0), b.shl(f, b.band(z, c64(l, 63)))), m);
  x = b.select(denormal, b.select(zero, c64(l, 0), b.sub(c64(l, 16383 - 1011), z)), x);
  x = b.select(b.icmp(cg::IntCC::Eq, e, c64(l, 0x7FF)), c64(l, 0x7FFF), x);
  Value word = b.bor(x, b.shl(b.lshr(bits, c64(l, 63)), c64(l, 15)));
  b.store(m, addr, cg::MemFlags::Guest);
  b.store(b.trunc(word, Type::I16), addr, cg::MemFlags::Guest, 8);
}

// A single is widened, the extended format converted, a double loaded as it is.
Value load_real_as_f64(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const uint16_t bits = memory_bits(insn);
  Value addr = operand_address(l, insn);
  if (bits == 32) return b.fpext(b.load(Type::F32, addr, cg::MemFlags::Guest), Type::F64);
  if (bits == 80) return load_extended(l, addr);
  return b.load(Type::F64, addr, cg::MemFlags::Guest);
}

Value load_int_as_f64(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const uint16_t bits = memory_bits(insn);
  Value addr = operand_address(l, insn);
  if (bits == 16) return b.sitofp(b.sext(b.load(Type::I16, addr, cg::MemFlags::Guest), Type::I32), Type::F64);
  if (bits == 64) return b.sitofp(b.load(Type::I64, addr, cg::MemFlags::Guest), Type::F64);
  return b.sitofp(b.load(Type::I32, addr, cg::MemFlags::Guest), Type::F64);
}

void store_real_operand(FunctionLifter& l, const Instruction& insn, Value v) {
  auto& b = l.b();
  Value addr = operand_address(l, insn);
  if (memory_bits(insn) == 32) {
    b.store(b.fptrunc(v, Type::F32), addr, cg::MemFlags::Guest);
    note_stack_store(l, insn, 4);
    return;
  }
  if (memory_bits(insn) == 80) {
    store_extended(l, addr, v);
    return;
  }
  b.store(v, addr, cg::MemFlags::Guest);
  note_stack_store(l, insn, 8);
}

}  // namespace

Value round_nearest_f64(FunctionLifter& l, Value x) {
  auto& b = l.b();
  if (l.x87.native_rounding) return b.froundeven(x);
  // (x + c) - c with c = 2^52 carrying x's sign; |x| >= 2^52 (and NaN) is already integral.
  Value bits = b.bitcast(x, Type::I64);
  Value sign = b.band(bits, b.iconst(Type::I64, 0x8000000000000000ull));
  Value c = b.bitcast(b.bor(sign, b.iconst(Type::I64, 0x4330000000000000ull)), Type::F64);
  Value rounded = b.fsub(b.fadd(x, c), c);
  Value small = b.fcmp(FloatCC::Olt, b.fabs(x), f64(l, 4503599627370496.0));
  return b.select(small, rounded, x);
}

Value round_nearest_f32(FunctionLifter& l, Value x) {
  auto& b = l.b();
  if (l.x87.native_rounding) return b.froundeven(x);
  Value bits = b.bitcast(x, Type::I32);
  Value sign = b.band(bits, c32(l, 0x80000000u));
  Value c = b.bitcast(b.bor(sign, c32(l, 0x4B000000u)), Type::F32);
  Value rounded = b.fsub(b.fadd(x, c), c);
  Value small = b.fcmp(FloatCC::Olt, b.fabs(x), b.fconst(Type::F32, 8388608.0));
  return b.select(small, rounded, x);
}

namespace {

Value x86_default_nan(FunctionLifter& l, Type type) {
  if (type == Type::F32) return l.b().bitcast(c32(l, kX86DefaultNan32), Type::F32);
  return l.b().bitcast(l.b().iconst(Type::I64, kX86DefaultNan64), Type::F64);
}

}  // namespace

// One compare pair and a select after the few operations that can make a NaN; only AArch64's
// default NaN differs from x86's. The test is on the result, not on the operands (x < 0 for a
// square root): LLVM folds a select between a NaN constant and an operation it knows gives NaN
// under that condition, as any NaN may stand for another.
Value x86_nan_result(FunctionLifter& l, Value r, Value a, Value bv) {
  if (l.arch != cg::Arch::AArch64) return r;
  auto& b = l.b();
  Value made = b.band(b.fcmp(FloatCC::Uno, r, r), b.fcmp(FloatCC::Ord, a, bv));
  return b.select_made_nan(made, x86_default_nan(l, b.type_of(r)), r);
}


namespace {

void compare_to_fsw(FunctionLifter& l, Value a, Value bv) {
  auto& b = l.b();
  Value c0 = b.zext(b.fcmp(FloatCC::Ult, a, bv), Type::I16);
  Value c2 = b.zext(b.fcmp(FloatCC::Uno, a, bv), Type::I16);
  Value c3 = b.zext(b.fcmp(FloatCC::Ueq, a, bv), Type::I16);
  Value fsw = b.band(read_fsw(l), b.iconst(Type::I16, 0xBAFF));
  fsw = b.bor(fsw, b.shl(c0, b.iconst(Type::I16, 8)));
  fsw = b.bor(fsw, b.shl(c2, b.iconst(Type::I16, 10)));
  fsw = b.bor(fsw, b.shl(c3, b.iconst(Type::I16, 14)));
  write_fsw(l, fsw);
}

// Integer store with the rounding of FCW (or truncation), saturating.
void store_int_operand(FunctionLifter& l, const Instruction& insn, Value v, bool truncate) {
  auto& b = l.b();
  Value value = v;
  if (!truncate) {
    Value rc = b.band(read_fcw(l), b.iconst(Type::I16, 0x0C00));
    Value nearest, down, up, toward_zero;
    if (l.x87.native_rounding) {
      nearest = b.froundeven(v);
      down = b.ffloor(v);
      up = b.fceil(v);
      toward_zero = b.ftrunc(v);
    } else {
      nearest = round_nearest_f64(l, v);
      Value big = b.fcmp(FloatCC::Uge, b.fabs(v), f64(l, 4503599627370496.0));  // or NaN
      Value t = b.select(big, v, b.sitofp(b.fptosi_sat(v, Type::I64), Type::F64));
      down = b.select(b.fcmp(FloatCC::Olt, v, t), b.fsub(t, f64(l, 1.0)), t);
      up = b.select(b.fcmp(FloatCC::Ogt, v, t), b.fadd(t, f64(l, 1.0)), t);
      toward_zero = v;  // the conversion below truncates
    }
    value = nearest;
    value = b.select(b.icmp(IntCC::Eq, rc, b.iconst(Type::I16, 0x0400)), down, value);
    value = b.select(b.icmp(IntCC::Eq, rc, b.iconst(Type::I16, 0x0800)), up, value);
    value = b.select(b.icmp(IntCC::Eq, rc, b.iconst(Type::I16, 0x0C00)), toward_zero, value);
  }
  Value addr = operand_address(l, insn);
  switch (memory_bits(insn)) {
    case 16: b.store(b.trunc(b.fptosi_sat(value, Type::I32), Type::I16), addr, cg::MemFlags::Guest); return;
    case 64: b.store(b.fptosi_sat(value, Type::I64), addr, cg::MemFlags::Guest); return;
    default: b.store(b.fptosi_sat(value, Type::I32), addr, cg::MemFlags::Guest); return;
  }
}

// The ST index of the second operand when it is an ST register, else 1.
unsigned x87_source_index(const Instruction& insn) {
  if (insn.operand_count >= 2 && insn.operands[1].kind == OperandKind::Register &&
      reg_class(insn.operands[1].reg) == RegClass::X87) {
    return reg_number(insn.operands[1].reg);
  }
  return 1;
}

// The only (or first) ST register operand's index.
unsigned first_st_index(const Instruction& insn, unsigned fallback) {
  if (insn.operand_count >= 1 && insn.operands[0].kind == OperandKind::Register &&
      reg_class(insn.operands[0].reg) == RegClass::X87) {
    return reg_number(insn.operands[0].reg);
  }
  return fallback;
}

Value x87_source_value(FunctionLifter& l, const Instruction& insn) {
  if (insn.memory_operand()) return load_real_as_f64(l, insn);
  if (insn.operand_count >= 2) return x87_read(l, x87_source_index(insn));
  if (insn.operand_count == 1) return x87_read(l, first_st_index(insn, 1));
  return x87_read(l, 1);
}

// --- Loads and stores ----------------------------------------------------------------------------

bool lift_fld(FunctionLifter& l, const Instruction& insn) {
  if (insn.memory_operand()) {
    x87_push(l, load_real_as_f64(l, insn));
    return true;
  }
  Value v = x87_read(l, first_st_index(insn, 0));
  x87_push(l, v);
  return true;
}

bool lift_fild(FunctionLifter& l, const Instruction& insn) {
  if (!insn.memory_operand()) return false;
  x87_push(l, load_int_as_f64(l, insn));
  return true;
}

bool lift_constant(FunctionLifter& l, const Instruction&, double v) {
  x87_push(l, f64(l, v));
  return true;
}

bool lift_fst(FunctionLifter& l, const Instruction& insn, bool pop) {
  if (insn.memory_operand()) {
    store_real_operand(l, insn, x87_read(l, 0));
  } else {
    const unsigned i = first_st_index(insn, 0);
    if (i != 0) x87_write(l, i, x87_read(l, 0));
  }
  if (pop) x87_pop(l);
  return true;
}

// FIST, FISTP (pop) and FISTTP (truncate and pop).
bool lift_fist(FunctionLifter& l, const Instruction& insn, bool pop, bool truncate) {
  if (!insn.memory_operand()) return false;
  store_int_operand(l, insn, x87_read(l, 0), truncate);
  if (pop) x87_pop(l);
  return true;
}

// --- Arithmetic ----------------------------------------------------------------------------------

enum class ArithOp : uint8_t { Add, Sub, Subr, Mul, Div, Divr };

struct ArithForm {
  ArithOp op;
  bool pop;
  bool integer;
};

bool lift_arith(FunctionLifter& l, const Instruction& insn, ArithForm form) {
  auto& b = l.b();
  unsigned dest = 1;
  Value src;
  if (insn.memory_operand()) {
    dest = 0;
    src = form.integer ? load_int_as_f64(l, insn) : load_real_as_f64(l, insn);
  } else if (form.integer) {
    return false;
  } else if (insn.operand_count >= 2) {
    dest = first_st_index(insn, 0);
    src = x87_read(l, x87_source_index(insn));
  } else {
    src = x87_read(l, 0);
  }
  Value d = x87_read(l, dest);
  Value r;
  switch (form.op) {
    case ArithOp::Add: r = b.fadd(d, src); break;
    case ArithOp::Sub: r = b.fsub(d, src); break;
    case ArithOp::Subr: r = b.fsub(src, d); break;
    case ArithOp::Mul: r = b.fmul(d, src); break;
    case ArithOp::Div: r = b.fdiv(d, src); break;
    case ArithOp::Divr: r = b.fdiv(src, d); break;
  }
  x87_write(l, dest, x86_nan_result(l, r, d, src));
  if (form.pop) x87_pop(l);
  return true;
}

enum class UnaryOp : uint8_t { Chs, Abs, Sqrt };

bool lift_unary(FunctionLifter& l, const Instruction&, UnaryOp op) {
  auto& b = l.b();
  Value v = x87_read(l, 0);
  switch (op) {
    case UnaryOp::Chs: v = b.fneg(v); break;
    case UnaryOp::Abs: v = b.fabs(v); break;
    case UnaryOp::Sqrt: v = x86_nan_result(l, b.fsqrt(v), v, v); break;
  }
  x87_write(l, 0, v);
  return true;
}

bool lift_fxch(FunctionLifter& l, const Instruction& insn) {
  const unsigned i = x87_source_index(insn);
  Value a = x87_read(l, 0);
  Value c = x87_read(l, i);
  x87_write(l, 0, c);
  x87_write(l, i, a);
  return true;
}

bool lift_fcmov(FunctionLifter& l, const Instruction& insn, Condition condition) {
  Value cond = evaluate_condition(l, condition);
  Value st0 = x87_read(l, 0);
  Value sti = x87_read(l, x87_source_index(insn));
  x87_write(l, 0, l.b().select(cond, sti, st0));
  return true;
}

// --- Compares ------------------------------------------------------------------------------------

// FCOM, FCOMP, FUCOM and FUCOMP (the unordered forms differ only in exceptions, not raised here);
// `pops` is how many registers leave the stack after the compare.
bool lift_fcom(FunctionLifter& l, const Instruction& insn, unsigned pops) {
  Value a = x87_read(l, 0);
  compare_to_fsw(l, a, x87_source_value(l, insn));
  for (unsigned i = 0; i < pops; ++i) x87_pop(l);
  return true;
}

// FCOMPP and FUCOMPP: ST(0) with ST(1), then both popped.
bool lift_fcompp(FunctionLifter& l, const Instruction&) {
  Value a = x87_read(l, 0);
  compare_to_fsw(l, a, x87_read(l, 1));
  x87_pop(l);
  x87_pop(l);
  return true;
}

bool lift_ficom(FunctionLifter& l, const Instruction& insn, bool pop) {
  Value a = x87_read(l, 0);
  if (!insn.memory_operand()) return false;
  compare_to_fsw(l, a, load_int_as_f64(l, insn));
  if (pop) x87_pop(l);
  return true;
}

bool lift_ftst(FunctionLifter& l, const Instruction&) {
  Value a = x87_read(l, 0);
  compare_to_fsw(l, a, f64(l, 0.0));
  return true;
}

bool lift_fcomi(FunctionLifter& l, const Instruction& insn, bool pop) {
  compare_to_eflags(l, x87_read(l, 0), x87_read(l, x87_source_index(insn)));
  if (pop) x87_pop(l);
  return true;
}

// --- Service operations --------------------------------------------------------------------------

void call_x87_service(FunctionLifter& l, X87Op op) {
  call_service_arg(l, ServiceSlot::X87Op, c32(l, static_cast<uint32_t>(op)));
}

bool lift_service_op(FunctionLifter& l, const Instruction&, X87Op op) {
  call_x87_service(l, op);
  return true;
}

// --- Control and status ------------------------------------------------------------------------

// The registers keep their contents: they go to the context at their places, TOP becomes 0,
// and the stack variables are read again from there.
bool lift_fninit(FunctionLifter& l, const Instruction&) {
  auto& b = l.b();
  store_x87(l);
  store_ctx(l, c32(l, 0), ctx_offset::kX87Top);
  store_ctx(l, b.iconst(Type::I16, 0x027F), ctx_offset::kX87Fcw);
  store_ctx(l, b.iconst(Type::I16, 0), ctx_offset::kX87Fsw);
  store_ctx(l, b.iconst(Type::I16, 0xFFFF), ctx_offset::kX87Ftw);
  l.x87.reset();
  reload_x87(l);
  return true;
}

bool lift_fldcw(FunctionLifter& l, const Instruction& insn) {
  if (!insn.memory_operand()) return false;
  write_fcw(l, l.b().load(Type::I16, operand_address(l, insn), cg::MemFlags::Guest));
  return true;
}

bool lift_fnstcw(FunctionLifter& l, const Instruction& insn) {
  if (!insn.memory_operand()) return false;
  l.b().store(read_fcw(l), operand_address(l, insn), cg::MemFlags::Guest);
  return true;
}

bool lift_fnstsw(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  Value top = b.trunc(b.band(x87_current_top(l), c32(l, 7)), Type::I16);
  Value v = b.bor(b.band(read_fsw(l), b.iconst(Type::I16, 0xC7FF)), b.shl(top, b.iconst(Type::I16, 11)));
  if (insn.memory_operand()) {
    b.store(v, operand_address(l, insn), cg::MemFlags::Guest);
    return true;
  }
  write_register(l, Reg::AX, v);
  return true;
}

bool lift_fnclex(FunctionLifter& l, const Instruction&) {
  write_fsw(l, l.b().band(read_fsw(l), l.b().iconst(Type::I16, 0x7F00)));
  return true;
}

bool lift_fincstp(FunctionLifter& l, const Instruction&, int step) {
  l.x87.top_delta = (l.x87.top_delta + step) & 7;
  return true;
}

const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_FLD, bind<lift_fld>},
    {ZYDIS_MNEMONIC_FILD, bind<lift_fild>},
    {ZYDIS_MNEMONIC_FLD1, bind<lift_constant, 1.0>},
    {ZYDIS_MNEMONIC_FLDZ, bind<lift_constant, 0.0>},
    {ZYDIS_MNEMONIC_FLDPI, bind<lift_constant, 3.141592653589793>},
    {ZYDIS_MNEMONIC_FLDL2E, bind<lift_constant, 1.4426950408889634>},
    {ZYDIS_MNEMONIC_FLDL2T, bind<lift_constant, 3.321928094887362>},
    {ZYDIS_MNEMONIC_FLDLG2, bind<lift_constant, 0.3010299956639812>},
    {ZYDIS_MNEMONIC_FLDLN2, bind<lift_constant, 0.6931471805599453>},
    {ZYDIS_MNEMONIC_FST, bind<lift_fst, false>},
    {ZYDIS_MNEMONIC_FSTP, bind<lift_fst, true>},
    {ZYDIS_MNEMONIC_FIST, bind<lift_fist, false, false>},
    {ZYDIS_MNEMONIC_FISTP, bind<lift_fist, true, false>},
    {ZYDIS_MNEMONIC_FISTTP, bind<lift_fist, true, true>},
    {ZYDIS_MNEMONIC_FADD, bind<lift_arith, ArithForm{ArithOp::Add, false, false}>},
    {ZYDIS_MNEMONIC_FADDP, bind<lift_arith, ArithForm{ArithOp::Add, true, false}>},
    {ZYDIS_MNEMONIC_FIADD, bind<lift_arith, ArithForm{ArithOp::Add, false, true}>},
    {ZYDIS_MNEMONIC_FSUB, bind<lift_arith, ArithForm{ArithOp::Sub, false, false}>},
    {ZYDIS_MNEMONIC_FSUBP, bind<lift_arith, ArithForm{ArithOp::Sub, true, false}>},
    {ZYDIS_MNEMONIC_FISUB, bind<lift_arith, ArithForm{ArithOp::Sub, false, true}>},
    {ZYDIS_MNEMONIC_FSUBR, bind<lift_arith, ArithForm{ArithOp::Subr, false, false}>},
    {ZYDIS_MNEMONIC_FSUBRP, bind<lift_arith, ArithForm{ArithOp::Subr, true, false}>},
    {ZYDIS_MNEMONIC_FISUBR, bind<lift_arith, ArithForm{ArithOp::Subr, false, true}>},
    {ZYDIS_MNEMONIC_FMUL, bind<lift_arith, ArithForm{ArithOp::Mul, false, false}>},
    {ZYDIS_MNEMONIC_FMULP, bind<lift_arith, ArithForm{ArithOp::Mul, true, false}>},
    {ZYDIS_MNEMONIC_FIMUL, bind<lift_arith, ArithForm{ArithOp::Mul, false, true}>},
    {ZYDIS_MNEMONIC_FDIV, bind<lift_arith, ArithForm{ArithOp::Div, false, false}>},
    {ZYDIS_MNEMONIC_FDIVP, bind<lift_arith, ArithForm{ArithOp::Div, true, false}>},
    {ZYDIS_MNEMONIC_FIDIV, bind<lift_arith, ArithForm{ArithOp::Div, false, true}>},
    {ZYDIS_MNEMONIC_FDIVR, bind<lift_arith, ArithForm{ArithOp::Divr, false, false}>},
    {ZYDIS_MNEMONIC_FDIVRP, bind<lift_arith, ArithForm{ArithOp::Divr, true, false}>},
    {ZYDIS_MNEMONIC_FIDIVR, bind<lift_arith, ArithForm{ArithOp::Divr, false, true}>},
    {ZYDIS_MNEMONIC_FCHS, bind<lift_unary, UnaryOp::Chs>},
    {ZYDIS_MNEMONIC_FABS, bind<lift_unary, UnaryOp::Abs>},
    {ZYDIS_MNEMONIC_FSQRT, bind<lift_unary, UnaryOp::Sqrt>},
    {ZYDIS_MNEMONIC_FXCH, bind<lift_fxch>},
    {ZYDIS_MNEMONIC_FCMOVB, bind<lift_fcmov, Condition::B>},
    {ZYDIS_MNEMONIC_FCMOVNB, bind<lift_fcmov, Condition::AE>},
    {ZYDIS_MNEMONIC_FCMOVE, bind<lift_fcmov, Condition::E>},
    {ZYDIS_MNEMONIC_FCMOVNE, bind<lift_fcmov, Condition::NE>},
    {ZYDIS_MNEMONIC_FCMOVBE, bind<lift_fcmov, Condition::BE>},
    {ZYDIS_MNEMONIC_FCMOVNBE, bind<lift_fcmov, Condition::A>},
    {ZYDIS_MNEMONIC_FCMOVU, bind<lift_fcmov, Condition::P>},
    {ZYDIS_MNEMONIC_FCMOVNU, bind<lift_fcmov, Condition::NP>},
    {ZYDIS_MNEMONIC_FCOM, bind<lift_fcom, 0u>},
    {ZYDIS_MNEMONIC_FCOMP, bind<lift_fcom, 1u>},
    {ZYDIS_MNEMONIC_FUCOM, bind<lift_fcom, 0u>},
    {ZYDIS_MNEMONIC_FUCOMP, bind<lift_fcom, 1u>},
    {ZYDIS_MNEMONIC_FCOMPP, bind<lift_fcompp>},
    {ZYDIS_MNEMONIC_FUCOMPP, bind<lift_fcompp>},
    {ZYDIS_MNEMONIC_FICOM, bind<lift_ficom, false>},
    {ZYDIS_MNEMONIC_FICOMP, bind<lift_ficom, true>},
    {ZYDIS_MNEMONIC_FTST, bind<lift_ftst>},
    {ZYDIS_MNEMONIC_FCOMI, bind<lift_fcomi, false>},
    {ZYDIS_MNEMONIC_FCOMIP, bind<lift_fcomi, true>},
    {ZYDIS_MNEMONIC_FUCOMI, bind<lift_fcomi, false>},
    {ZYDIS_MNEMONIC_FUCOMIP, bind<lift_fcomi, true>},
    {ZYDIS_MNEMONIC_FSIN, bind<lift_service_op, X87Op::Fsin>},
    {ZYDIS_MNEMONIC_FCOS, bind<lift_service_op, X87Op::Fcos>},
    {ZYDIS_MNEMONIC_FSINCOS, bind<lift_service_op, X87Op::Fsincos>},
    {ZYDIS_MNEMONIC_FPTAN, bind<lift_service_op, X87Op::Fptan>},
    {ZYDIS_MNEMONIC_FPATAN, bind<lift_service_op, X87Op::Fpatan>},
    {ZYDIS_MNEMONIC_F2XM1, bind<lift_service_op, X87Op::F2xm1>},
    {ZYDIS_MNEMONIC_FYL2X, bind<lift_service_op, X87Op::Fyl2x>},
    {ZYDIS_MNEMONIC_FYL2XP1, bind<lift_service_op, X87Op::Fyl2xp1>},
    {ZYDIS_MNEMONIC_FSCALE, bind<lift_service_op, X87Op::Fscale>},
    {ZYDIS_MNEMONIC_FPREM, bind<lift_service_op, X87Op::Fprem>},
    {ZYDIS_MNEMONIC_FPREM1, bind<lift_service_op, X87Op::Fprem1>},
    {ZYDIS_MNEMONIC_FRNDINT, bind<lift_service_op, X87Op::Frndint>},
    {ZYDIS_MNEMONIC_FNINIT, bind<lift_fninit>},
    {ZYDIS_MNEMONIC_FLDCW, bind<lift_fldcw>},
    {ZYDIS_MNEMONIC_FNSTCW, bind<lift_fnstcw>},
    {ZYDIS_MNEMONIC_FNSTSW, bind<lift_fnstsw>},
    {ZYDIS_MNEMONIC_FNCLEX, bind<lift_fnclex>},
    {ZYDIS_MNEMONIC_FINCSTP, bind<lift_fincstp, 1>},
    {ZYDIS_MNEMONIC_FDECSTP, bind<lift_fincstp, -1>},
    {ZYDIS_MNEMONIC_FFREE, bind<lift_nothing>},
    {ZYDIS_MNEMONIC_FWAIT, bind<lift_nothing>},
    // Declined: the README lists these as not lifted.
    {ZYDIS_MNEMONIC_FXAM, kDeclined}, {ZYDIS_MNEMONIC_FXTRACT, kDeclined}, {ZYDIS_MNEMONIC_FFREEP, kDeclined},
    {ZYDIS_MNEMONIC_FBLD, kDeclined}, {ZYDIS_MNEMONIC_FBSTP, kDeclined},
    {ZYDIS_MNEMONIC_FLDENV, kDeclined}, {ZYDIS_MNEMONIC_FNSTENV, kDeclined},
    {ZYDIS_MNEMONIC_FNSAVE, kDeclined}, {ZYDIS_MNEMONIC_FRSTOR, kDeclined},
    {ZYDIS_MNEMONIC_FXSAVE, kDeclined}, {ZYDIS_MNEMONIC_FXRSTOR, kDeclined},
};

}  // namespace

void flush_x87_cache(FunctionLifter& l) {
  X87Cache& c = l.x87;
  auto& b = l.b();
  if (c.top_delta != 0) {
    // R[(base + delta + s) & 7] is what variable (delta + s) & 7 holds.
    std::array<Value, 8> values;
    for (unsigned s = 0; s < 8; ++s) values[s] = b.use_var(l.x87_vars[(c.top_delta + s) & 7]);
    for (unsigned s = 0; s < 8; ++s) b.def_var(l.x87_vars[s], values[s]);
    b.def_var(l.x87_base, x87_current_top(l));
    const unsigned slots = c.dirty & 0xFF;
    c.dirty = uint16_t(X87Cache::kTop | (((slots >> c.top_delta) | (slots << (8 - c.top_delta))) & 0xFF));
  }
  if (c.fsw_state == WordCacheState::Modified) store_ctx(l, c.fsw, ctx_offset::kX87Fsw);
  if (c.fcw_state == WordCacheState::Modified) store_ctx(l, c.fcw, ctx_offset::kX87Fcw);
  c.reset();
}

void store_x87(FunctionLifter& l, uint16_t which) {
  X87Cache& c = l.x87;
  if (c.top_delta != 0) c.dirty |= X87Cache::kTop;
  which &= c.dirty;
  if (!l.x87_used || !which) return;
  auto& b = l.b();
  Value base = b.use_var(l.x87_base);
  for (unsigned s = 0; s < 8; ++s) {
    if (which & (1u << s)) b.store(b.use_var(l.x87_vars[s]), x87_register_address(l, base, s), cg::MemFlags::Context);
  }
  if (which & X87Cache::kTop) store_ctx(l, x87_current_top(l), ctx_offset::kX87Top);
  c.dirty &= uint16_t(~which);
}

void store_x87_before_edge(FunctionLifter& l, uint32_t target) {
  if (!l.x87_used || !l.block_map.count(target)) return;
  if (!l.x87_loaded_entries.count(target)) {
    store_x87(l);
    return;
  }
  need_x87(l);
  auto lifted = l.x87_entry.find(target);
  if (lifted != l.x87_entry.end()) {
    l.x87_back_wanted[target] |= l.x87.dirty;
    store_x87(l, uint16_t(~lifted->second));
  } else {
    l.x87_pending_entry[target] |= l.x87.dirty;
  }
}

uint16_t x87_block_entry(FunctionLifter& l, uint32_t va) {
  l.x87.unloaded = l.x87_used && !l.x87_loaded_entries.count(va);
  if (l.x87.unloaded) return 0;
  uint16_t entry = 0;
  if (auto it = l.x87_back_entries.find(va); it != l.x87_back_entries.end()) entry = it->second;
  if (auto it = l.x87_pending_entry.find(va); it != l.x87_pending_entry.end()) entry |= it->second;
  l.x87_entry[va] = entry;
  return entry;
}

void reload_x87(FunctionLifter& l) {
  if (!l.x87_used) return;
  auto& b = l.b();
  l.x87.top_delta = 0;
  // TOP is 0..7 in the context: a TOP stored back unmoved needs no mask, and no store.
  Value base = load_ctx_below(l, Type::I32, ctx_offset::kX87Top, 8);
  b.def_var(l.x87_base, base);
  for (unsigned s = 0; s < 8; ++s) {
    b.def_var(l.x87_vars[s], b.load(Type::F64, x87_register_address(l, base, s), cg::MemFlags::Context));
  }
  l.x87.dirty = 0;
  l.x87.unloaded = false;
}

void drop_x87(FunctionLifter& l) {
  if (!l.x87_used) return;
  l.x87.top_delta = 0;
  l.x87.dirty = 0;
  l.x87.unloaded = true;
}

void need_x87(FunctionLifter& l) {
  if (l.x87.unloaded) reload_x87(l);
}

bool is_x87_instruction(const Instruction& insn) {
  static const std::set<Mnemonic> mnemonics = [] {
    std::set<Mnemonic> m;
    for (const LiftRow& row : x87_rows()) {
      if (row.handler) m.insert(row.mnemonic);
    }
    return m;
  }();
  return insn.valid && mnemonics.count(insn.mnemonic) != 0;
}

std::span<const LiftRow> x87_rows() { return kRows; }

bool saves_x87_registers(const ProgramGraphs& graphs) {
  // FSAVE decodes as FWAIT and FNSAVE.
  static const std::set<Mnemonic> savers = {
      ZYDIS_MNEMONIC_FNSAVE,   ZYDIS_MNEMONIC_FXSAVE,   ZYDIS_MNEMONIC_FXSAVE64,   ZYDIS_MNEMONIC_XSAVE,
      ZYDIS_MNEMONIC_XSAVE64,  ZYDIS_MNEMONIC_XSAVEC,   ZYDIS_MNEMONIC_XSAVEC64,   ZYDIS_MNEMONIC_XSAVEOPT,
      ZYDIS_MNEMONIC_XSAVEOPT64, ZYDIS_MNEMONIC_XSAVES, ZYDIS_MNEMONIC_XSAVES64,
  };
  for (const BlockGraph& graph : graphs.graphs) {
    for (const auto& code : graph.codes) {
      if (!code) continue;
      for (const Instruction& insn : code->instructions) {
        if (insn.valid && savers.count(insn.mnemonic)) return true;
      }
    }
  }
  return false;
}

}  // namespace kavrin
