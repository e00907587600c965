// Integer instructions: arithmetic and logic, multiply and divide, accumulator sign extension,
// moves, exchange, the stack, CMOVcc and SETcc. Each works at the width of its first operand.
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::IntCC;
using cg::Type;
using cg::Value;

namespace {

uint32_t size_of(Type t) { return cg::int_width(t) / 8; }

// The accumulator register of a width: AL, AX or EAX; and its high partner AH, DX or EDX.
Reg accumulator(Type t) { return t == Type::I8 ? Reg::AL : t == Type::I16 ? Reg::AX : Reg::EAX; }
Reg high_partner(Type t) { return t == Type::I8 ? Reg::AH : t == Type::I16 ? Reg::DX : Reg::EDX; }

Type double_width(Type t) { return t == Type::I8 ? Type::I16 : t == Type::I16 ? Type::I32 : Type::I64; }

// --- Arithmetic and logic ---------------------------------------------------------------------

bool lift_alu(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Mnemonic m = insn.mnemonic;
  if ((m == ZYDIS_MNEMONIC_INC || m == ZYDIS_MNEMONIC_DEC) && l.carry_flag_live) ensure_eflags(l);
  const Type t = operand_type(insn, 0);
  const Place dest = place_of(l, insn, 0);
  Value a = read_place(l, dest, t);
  const bool two = m != ZYDIS_MNEMONIC_INC && m != ZYDIS_MNEMONIC_DEC && m != ZYDIS_MNEMONIC_NEG &&
                   m != ZYDIS_MNEMONIC_NOT;
  Value c = two ? read_operand(l, insn, 1, t) : b.iconst(t, 1);
  Value r;
  FlagKind kind = FlagKind::None;
  Value op1 = a, op2 = c;
  switch (m) {
    case ZYDIS_MNEMONIC_ADD: r = b.add(a, c); kind = FlagKind::Add; break;
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_CMP: r = b.sub(a, c); kind = FlagKind::Sub; break;
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_TEST: r = b.band(a, c); kind = FlagKind::Logic; break;
    case ZYDIS_MNEMONIC_OR: r = b.bor(a, c); kind = FlagKind::Logic; break;
    case ZYDIS_MNEMONIC_XOR: r = b.bxor(a, c); kind = FlagKind::Logic; break;
    case ZYDIS_MNEMONIC_INC: r = b.add(a, c); kind = FlagKind::Inc; break;
    case ZYDIS_MNEMONIC_DEC: r = b.sub(a, c); kind = FlagKind::Dec; break;
    case ZYDIS_MNEMONIC_NEG:
      op1 = b.iconst(t, 0);
      op2 = a;
      r = b.sub(op1, a);
      kind = FlagKind::Sub;
      break;
    case ZYDIS_MNEMONIC_NOT: r = b.bnot(a); break;
    default: return false;
  }
  if (m != ZYDIS_MNEMONIC_CMP && m != ZYDIS_MNEMONIC_TEST) write_place(l, dest, r);
  if (kind != FlagKind::None) set_flag_record(l, kind, size_of(t), op1, op2, r);
  return true;
}

// ADC and SBB write EFLAGS directly, whatever the liveness.
bool lift_add_sub_with_carry(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const bool add = insn.mnemonic == ZYDIS_MNEMONIC_ADC;
  ensure_eflags(l);
  Value carry = b.band(load_ctx(l, Type::I32, ctx_offset::kEflags), c32(l, 1));
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  const Place dest = place_of(l, insn, 0);
  Value a = read_place(l, dest, t);
  Value c = read_operand(l, insn, 1, t);
  Value a64 = b.zext(a, Type::I64), c64 = b.zext(c, Type::I64), k64 = b.zext(carry, Type::I64);
  Value s = add ? b.add(b.add(a64, c64), k64) : b.sub(b.sub(a64, c64), k64);
  Value r = b.trunc(s, t);
  write_place(l, dest, r);
  Value A = to_i32(l, a), B = to_i32(l, c), R = to_i32(l, r);
  Value cf = b.trunc(b.band(b.lshr(s, b.iconst(Type::I64, w)), b.iconst(Type::I64, 1)), Type::I32);
  Value x = add ? b.band(b.bnot(b.bxor(A, B)), b.bxor(A, R)) : b.band(b.bxor(A, B), b.bxor(A, R));
  Value of = b.band(b.lshr(x, c32(l, w - 1)), c32(l, 1));
  Value af = b.band(b.lshr(b.bxor(b.bxor(A, B), R), c32(l, 4)), c32(l, 1));
  write_status_flags(l, R, w, cf, af, of);
  discard_flag_record(l);
  return true;
}

// --- Multiply, divide, sign extension ----------------------------------------------------------

// CF and OF from a multiply; SF, ZF, AF and PF keep their values.
void write_multiply_flags(FunctionLifter& l, Value overflow) {
  auto& b = l.b();
  ensure_eflags(l);
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  Value bit = b.zext(overflow, Type::I32);
  Value word = b.bor(b.band(e, c32(l, ~(eflags_bit::kCf | eflags_bit::kOf))), bit);
  store_ctx(l, b.bor(word, b.shl(bit, c32(l, 11))), ctx_offset::kEflags);
}

void finish_multiply_flags(FunctionLifter& l, Value overflow) {
  if (l.status_flags_live) {
    write_multiply_flags(l, overflow);
    return;
  }
  drop_flag_record(l);
}

void write_wide_product(FunctionLifter& l, Type t, Value p) {
  auto& b = l.b();
  if (t == Type::I8) {
    write_register(l, Reg::AX, p);
    return;
  }
  const unsigned w = cg::int_width(t);
  write_register(l, accumulator(t), b.trunc(p, t));
  write_register(l, high_partner(t), b.trunc(b.lshr(p, b.iconst(double_width(t), w)), t));
}

bool lift_mul(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  const Type t2 = double_width(t);
  Value s = read_operand(l, insn, 0, t);
  Value a = read_register(l, accumulator(t));
  Value p = b.mul(b.zext(a, t2), b.zext(s, t2));
  write_wide_product(l, t, p);
  Value high = b.lshr(p, b.iconst(t2, cg::int_width(t)));
  finish_multiply_flags(l, b.icmp(IntCC::Ne, high, b.iconst(t2, 0)));
  return true;
}

bool lift_imul(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  const Type t2 = double_width(t);
  if (insn.operand_count == 1) {
    Value s = read_operand(l, insn, 0, t);
    Value a = read_register(l, accumulator(t));
    Value p = b.mul(b.sext(a, t2), b.sext(s, t2));
    write_wide_product(l, t, p);
    finish_multiply_flags(l, b.icmp(IntCC::Ne, p, b.sext(b.trunc(p, t), t2)));
    return true;
  }
  const bool three = insn.operand_count >= 3;
  Value x = read_operand(l, insn, three ? 1 : 0, t);
  Value y = read_operand(l, insn, three ? 2 : 1, t);
  if (!l.status_flags_live) {
    write_operand(l, insn, 0, b.mul(x, y));
    drop_flag_record(l);
    return true;
  }
  Value p = b.mul(b.sext(x, t2), b.sext(y, t2));
  Value r = b.trunc(p, t);
  write_operand(l, insn, 0, r);
  write_multiply_flags(l, b.icmp(IntCC::Ne, p, b.sext(r, t2)));
  return true;
}

// Division by zero, or a quotient too wide for the destination, stops the guest thread with
// GuestException (detail: the instruction's address) instead of reaching the host's divider.
void stop_on_divide_error(FunctionLifter& l, const Instruction& insn, Value fault) {
  auto& b = l.b();
  cg::Block fault_block = b.create_block(insn.address);
  cg::Block go_on = b.create_block(insn.address);
  b.brif(fault, fault_block, go_on);
  b.switch_to_block(fault_block);
  const LazyFlagRecord saved = l.flags;
  const X87Cache saved_x87 = l.x87;
  flush_flag_record(l);
  flush_x87_cache(l);
  store_gprs(l);
  // The first stop of a thread is the one kept.
  Value reason = load_ctx(l, Type::I32, ctx_offset::kExitReason);
  Value running = b.icmp(IntCC::Eq, reason, c32(l, 0));
  store_ctx(l, b.select(running, c32(l, static_cast<uint32_t>(ExitReason::GuestException)), reason),
            ctx_offset::kExitReason);
  store_ctx(l, b.select(running, c32(l, insn.address), load_ctx(l, Type::I32, ctx_offset::kExitDetail)),
            ctx_offset::kExitDetail);
  b.ret();
  l.flags = saved;
  l.x87 = saved_x87;
  b.switch_to_block(go_on);
}

bool lift_divide(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const bool is_signed = insn.mnemonic == ZYDIS_MNEMONIC_IDIV;
  const Type t = operand_type(insn, 0);
  const Type t2 = double_width(t);
  const unsigned w = cg::int_width(t);
  Value d = read_operand(l, insn, 0, t);
  Value n = t == Type::I8 ? read_register(l, Reg::AX)
                          : b.bor(b.shl(b.zext(read_register(l, high_partner(t)), t2), b.iconst(t2, w)),
                                  b.zext(read_register(l, accumulator(t)), t2));
  Value dd = is_signed ? b.sext(d, t2) : b.zext(d, t2);
  Value zero = b.icmp(IntCC::Eq, dd, b.iconst(t2, 0));
  // A divisor the host cannot take (0, or -1 under the most negative dividend) is replaced by 1;
  // those cases fault below anyway.
  Value unsafe = zero;
  if (is_signed) {
    const uint64_t min = uint64_t(1) << (2 * w - 1);
    Value minus_one = b.icmp(IntCC::Eq, dd, b.iconst(t2, 2 * w == 64 ? ~uint64_t(0) : (uint64_t(1) << 2 * w) - 1));
    unsafe = b.bor(unsafe, b.band(minus_one, b.icmp(IntCC::Eq, n, b.iconst(t2, min))));
  }
  Value divisor = b.select(unsafe, b.iconst(t2, 1), dd);
  Value q = is_signed ? b.sdiv(n, divisor) : b.udiv(n, divisor);
  Value r = is_signed ? b.srem(n, divisor) : b.urem(n, divisor);
  Value too_wide = is_signed ? b.icmp(IntCC::Ne, q, b.sext(b.trunc(q, t), t2))
                             : b.icmp(IntCC::Ne, b.lshr(q, b.iconst(t2, w)), b.iconst(t2, 0));
  stop_on_divide_error(l, insn, b.bor(unsafe, too_wide));
  write_register(l, accumulator(t), b.trunc(q, t));
  write_register(l, high_partner(t), b.trunc(r, t));
  return true;
}

bool lift_sign_extension(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_CBW: write_register(l, Reg::AX, b.sext(read_register(l, Reg::AL), Type::I16)); return true;
    case ZYDIS_MNEMONIC_CWDE: write_register(l, Reg::EAX, b.sext(read_register(l, Reg::AX), Type::I32)); return true;
    case ZYDIS_MNEMONIC_CWD:
      write_register(l, Reg::DX, b.ashr(read_register(l, Reg::AX), b.iconst(Type::I16, 15)));
      return true;
    case ZYDIS_MNEMONIC_CDQ: write_register(l, Reg::EDX, b.ashr(read_register(l, Reg::EAX), c32(l, 31))); return true;
    default: return false;
  }
}

// --- Moves and exchange ---------------------------------------------------------------------------

bool lift_mov(FunctionLifter& l, const Instruction& insn) {
  const Type t = operand_type(insn, 0);
  write_operand(l, insn, 0, read_operand(l, insn, 1, t));
  return true;
}

bool lift_mov_extend(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  Value v = read_operand(l, insn, 1, operand_type(insn, 1));
  write_operand(l, insn, 0, insn.mnemonic == ZYDIS_MNEMONIC_MOVSX ? b.sext(v, t) : b.zext(v, t));
  return true;
}

bool lift_lea(FunctionLifter& l, const Instruction& insn) {
  write_operand(l, insn, 0, resize_value(l, address_arithmetic(l, insn), operand_type(insn, 0)));
  return true;
}

bool lift_xchg(FunctionLifter& l, const Instruction& insn) {
  const Type t = operand_type(insn, 0);
  const Place p0 = place_of(l, insn, 0), p1 = place_of(l, insn, 1);
  Value a = read_place(l, p0, t);
  Value c = read_place(l, p1, t);
  write_place(l, p0, c);
  write_place(l, p1, a);
  return true;
}

bool lift_xadd(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  const Place p0 = place_of(l, insn, 0), p1 = place_of(l, insn, 1);
  Value a = read_place(l, p0, t);
  Value c = read_place(l, p1, t);
  Value s = b.add(a, c);
  write_place(l, p1, a);
  write_place(l, p0, s);
  set_flag_record(l, FlagKind::Add, size_of(t), a, c, s);
  return true;
}

bool lift_cmpxchg(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  const Reg acc_reg = accumulator(t);
  Value acc = read_register(l, acc_reg);
  const Place p0 = place_of(l, insn, 0);
  Value d = read_place(l, p0, t);
  Value s = read_operand(l, insn, 1, t);
  set_flag_record(l, FlagKind::Sub, size_of(t), acc, d, b.sub(acc, d));
  Value eq = b.icmp(IntCC::Eq, acc, d);
  write_place(l, p0, b.select(eq, s, d));
  // The accumulator is written only when the compare fails; read after the destination's
  // write so that a destination that is the accumulator keeps the new value.
  write_register(l, acc_reg, b.select(eq, read_register(l, acc_reg), d));
  return true;
}

bool lift_cmov(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  Value c = evaluate_condition(l, condition_of(insn.mnemonic));
  const Type t = operand_type(insn, 0);
  Value s = read_operand(l, insn, 1, t);
  Value d = read_operand(l, insn, 0, t);
  write_operand(l, insn, 0, b.select(c, s, d));
  return true;
}

bool lift_setcc(FunctionLifter& l, const Instruction& insn) {
  Value c = evaluate_condition(l, condition_of(insn.mnemonic));
  write_operand(l, insn, 0, l.b().zext(c, Type::I8));
  return true;
}

// --- Stack ----------------------------------------------------------------------------------------

bool lift_push(FunctionLifter& l, const Instruction& insn) {
  if (operand_type(insn, 0) == Type::I16) {
    push16(l, read_operand(l, insn, 0, Type::I16));
    return true;
  }
  push32(l, read_operand(l, insn, 0, Type::I32));
  return true;
}

bool lift_pop(FunctionLifter& l, const Instruction& insn) {
  Value v = operand_type(insn, 0) == Type::I16 ? pop16(l) : pop32(l);
  write_operand(l, insn, 0, v);
  return true;
}

bool lift_pushad(FunctionLifter& l, const Instruction&) {
  Value esp = read_register(l, Reg::ESP);
  for (Reg r : {Reg::EAX, Reg::ECX, Reg::EDX, Reg::EBX}) push32(l, read_register(l, r));
  push32(l, esp);
  for (Reg r : {Reg::EBP, Reg::ESI, Reg::EDI}) push32(l, read_register(l, r));
  return true;
}

bool lift_popad(FunctionLifter& l, const Instruction&) {
  for (Reg r : {Reg::EDI, Reg::ESI, Reg::EBP}) write_register(l, r, pop32(l));
  pop32(l);  // the stored ESP is not loaded
  for (Reg r : {Reg::EBX, Reg::EDX, Reg::ECX, Reg::EAX}) write_register(l, r, pop32(l));
  return true;
}

bool lift_leave(FunctionLifter& l, const Instruction&) {
  write_register(l, Reg::ESP, read_register(l, Reg::EBP));
  write_register(l, Reg::EBP, pop32(l));
  return true;
}

const HandlerTable& handlers() {
  static const HandlerTable table = [] {
    HandlerTable t;
    for (Mnemonic m : {ZYDIS_MNEMONIC_ADD, ZYDIS_MNEMONIC_SUB, ZYDIS_MNEMONIC_CMP, ZYDIS_MNEMONIC_AND,
                       ZYDIS_MNEMONIC_OR, ZYDIS_MNEMONIC_XOR, ZYDIS_MNEMONIC_TEST, ZYDIS_MNEMONIC_INC,
                       ZYDIS_MNEMONIC_DEC, ZYDIS_MNEMONIC_NEG, ZYDIS_MNEMONIC_NOT}) {
      t[m] = lift_alu;
    }
    t[ZYDIS_MNEMONIC_ADC] = lift_add_sub_with_carry;
    t[ZYDIS_MNEMONIC_SBB] = lift_add_sub_with_carry;
    t[ZYDIS_MNEMONIC_MUL] = lift_mul;
    t[ZYDIS_MNEMONIC_IMUL] = lift_imul;
    t[ZYDIS_MNEMONIC_DIV] = lift_divide;
    t[ZYDIS_MNEMONIC_IDIV] = lift_divide;
    for (Mnemonic m : {ZYDIS_MNEMONIC_CBW, ZYDIS_MNEMONIC_CWDE, ZYDIS_MNEMONIC_CWD, ZYDIS_MNEMONIC_CDQ}) {
      t[m] = lift_sign_extension;
    }
    t[ZYDIS_MNEMONIC_MOV] = lift_mov;
    t[ZYDIS_MNEMONIC_MOVZX] = lift_mov_extend;
    t[ZYDIS_MNEMONIC_MOVSX] = lift_mov_extend;
    t[ZYDIS_MNEMONIC_LEA] = lift_lea;
    t[ZYDIS_MNEMONIC_XCHG] = lift_xchg;
    t[ZYDIS_MNEMONIC_XADD] = lift_xadd;
    t[ZYDIS_MNEMONIC_CMPXCHG] = lift_cmpxchg;
    for (Mnemonic m : {ZYDIS_MNEMONIC_CMOVO, ZYDIS_MNEMONIC_CMOVNO, ZYDIS_MNEMONIC_CMOVB, ZYDIS_MNEMONIC_CMOVNB,
                       ZYDIS_MNEMONIC_CMOVZ, ZYDIS_MNEMONIC_CMOVNZ, ZYDIS_MNEMONIC_CMOVBE, ZYDIS_MNEMONIC_CMOVNBE,
                       ZYDIS_MNEMONIC_CMOVS, ZYDIS_MNEMONIC_CMOVNS, ZYDIS_MNEMONIC_CMOVP, ZYDIS_MNEMONIC_CMOVNP,
                       ZYDIS_MNEMONIC_CMOVL, ZYDIS_MNEMONIC_CMOVNL, ZYDIS_MNEMONIC_CMOVLE, ZYDIS_MNEMONIC_CMOVNLE}) {
      t[m] = lift_cmov;
    }
    for (Mnemonic m : {ZYDIS_MNEMONIC_SETO, ZYDIS_MNEMONIC_SETNO, ZYDIS_MNEMONIC_SETB, ZYDIS_MNEMONIC_SETNB,
                       ZYDIS_MNEMONIC_SETZ, ZYDIS_MNEMONIC_SETNZ, ZYDIS_MNEMONIC_SETBE, ZYDIS_MNEMONIC_SETNBE,
                       ZYDIS_MNEMONIC_SETS, ZYDIS_MNEMONIC_SETNS, ZYDIS_MNEMONIC_SETP, ZYDIS_MNEMONIC_SETNP,
                       ZYDIS_MNEMONIC_SETL, ZYDIS_MNEMONIC_SETNL, ZYDIS_MNEMONIC_SETLE, ZYDIS_MNEMONIC_SETNLE}) {
      t[m] = lift_setcc;
    }
    t[ZYDIS_MNEMONIC_PUSH] = lift_push;
    t[ZYDIS_MNEMONIC_POP] = lift_pop;
    t[ZYDIS_MNEMONIC_PUSHAD] = lift_pushad;
    t[ZYDIS_MNEMONIC_POPAD] = lift_popad;
    t[ZYDIS_MNEMONIC_LEAVE] = lift_leave;
    register_shift_and_bit_handlers(t);
    return t;
  }();
  return table;
}

}  // namespace

bool lift_integer_instruction(FunctionLifter& l, const Instruction& insn) { return dispatch(handlers(), l, insn); }

}  // namespace kavrin
