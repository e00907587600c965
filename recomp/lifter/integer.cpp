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

enum class AluOp : uint8_t { Add, Sub, Cmp, And, Test, Or, Xor, Inc, Dec, Neg, Not };

bool lift_alu(FunctionLifter& l, const Instruction& insn, AluOp op) {
  auto& b = l.b();
  const bool one_operand = op == AluOp::Inc || op == AluOp::Dec || op == AluOp::Neg || op == AluOp::Not;
  // INC and DEC keep CF: the word in the context must hold it before the record replaces it.
  if ((op == AluOp::Inc || op == AluOp::Dec) && l.carry_flag_live) ensure_eflags(l);
  const Type t = operand_type(insn, 0);
  const Place dest = place_of(l, insn, 0);
  Value a = read_place(l, dest, t);
  Value c = one_operand ? b.iconst(t, 1) : read_operand(l, insn, 1, t);
  Value r;
  FlagKind kind = FlagKind::None;
  Value op1 = a, op2 = c;
  switch (op) {
    case AluOp::Add: r = b.add(a, c); kind = FlagKind::Add; break;
    case AluOp::Sub:
    case AluOp::Cmp: r = b.sub(a, c); kind = FlagKind::Sub; break;
    case AluOp::And:
    case AluOp::Test: r = b.band(a, c); kind = FlagKind::Logic; break;
    case AluOp::Or: r = b.bor(a, c); kind = FlagKind::Logic; break;
    case AluOp::Xor: r = b.bxor(a, c); kind = FlagKind::Logic; break;
    case AluOp::Inc: r = b.add(a, c); kind = FlagKind::Inc; break;
    case AluOp::Dec: r = b.sub(a, c); kind = FlagKind::Dec; break;
    case AluOp::Neg:
      op1 = b.iconst(t, 0);
      op2 = a;
      r = b.sub(op1, a);
      kind = FlagKind::Sub;
      break;
    case AluOp::Not: r = b.bnot(a); break;  // no flags
  }
  const Operand& to = insn.operands[0];
  const Operand& by = insn.operands[1];
  if ((op == AluOp::Add || op == AluOp::Sub) && to.kind == OperandKind::Register && to.reg == Reg::ESP &&
      by.is_immediate()) {
    // A frame's ESP keeps its anchor, so its stack slots stay the addresses its pushes wrote.
    const int64_t step = static_cast<int32_t>(by.imm_value());
    move_esp(l, r, op == AluOp::Add ? step : -step);
  } else if (op != AluOp::Cmp && op != AluOp::Test) {
    write_place(l, dest, r);
  }
  if (kind != FlagKind::None) set_flag_record(l, kind, size_of(t), op1, op2, r);
  return true;
}

// ADC and SBB write EFLAGS directly when a flag they set can be read. The carry they take comes
// inline from the pending record where it can: every status flag is written anew, so the old
// ones need not be materialised first (the 64-bit compares of 32-bit code, SUB then SBB).
bool lift_add_sub_with_carry(FunctionLifter& l, const Instruction& insn, bool add) {
  auto& b = l.b();
  const bool flags_out = l.status_flags_live || l.carry_flag_live;
  Value carry = b.zext(evaluate_condition(l, Condition::B), Type::I32);
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  const Place dest = place_of(l, insn, 0);
  Value a = read_place(l, dest, t);
  Value c = read_operand(l, insn, 1, t);
  Value a64 = b.zext(a, Type::I64), c64 = b.zext(c, Type::I64), k64 = b.zext(carry, Type::I64);
  Value s = add ? b.add(b.add(a64, c64), k64) : b.sub(b.sub(a64, c64), k64);
  Value r = b.trunc(s, t);
  write_place(l, dest, r);
  if (!flags_out) {
    drop_flag_record(l);
    return true;
  }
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
  Value word = b.bor(b.band(e, c32(l, ~flag_mask(Eflag::Cf, Eflag::Of))), bit);
  store_ctx(l, b.bor(word, b.shl(bit, c32(l, bit_index(Eflag::Of)))), ctx_offset::kEflags);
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
  b.brif(fault, fault_block, go_on, cg::FunctionBuilder::Rare::Then);
  b.switch_to_block(fault_block);
  const LazyFlagRecord saved = l.flags;
  const X87Cache saved_x87 = l.x87;
  const uint8_t saved_dirty = l.gpr_dirty;
  write_back_state(l);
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
  l.gpr_dirty = saved_dirty;
  b.switch_to_block(go_on);
}

bool lift_divide(FunctionLifter& l, const Instruction& insn, bool is_signed) {
  auto& b = l.b();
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

bool lift_cbw(FunctionLifter& l, const Instruction&) {
  write_register(l, Reg::AX, l.b().sext(read_register(l, Reg::AL), Type::I16));
  return true;
}

bool lift_cwde(FunctionLifter& l, const Instruction&) {
  write_register(l, Reg::EAX, l.b().sext(read_register(l, Reg::AX), Type::I32));
  return true;
}

bool lift_cwd(FunctionLifter& l, const Instruction&) {
  write_register(l, Reg::DX, l.b().ashr(read_register(l, Reg::AX), l.b().iconst(Type::I16, 15)));
  return true;
}

bool lift_cdq(FunctionLifter& l, const Instruction&) {
  write_register(l, Reg::EDX, l.b().ashr(read_register(l, Reg::EAX), c32(l, 31)));
  return true;
}

// --- Moves and exchange ---------------------------------------------------------------------------

bool lift_mov(FunctionLifter& l, const Instruction& insn) {
  const Type t = operand_type(insn, 0);
  write_operand(l, insn, 0, read_operand(l, insn, 1, t));
  return true;
}

bool lift_mov_extend(FunctionLifter& l, const Instruction& insn, bool sign) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  Value v = read_operand(l, insn, 1, operand_type(insn, 1));
  write_operand(l, insn, 0, sign ? b.sext(v, t) : b.zext(v, t));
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

bool lift_cmov(FunctionLifter& l, const Instruction& insn, Condition condition) {
  auto& b = l.b();
  Value c = evaluate_condition(l, condition);
  const Type t = operand_type(insn, 0);
  Value s = read_operand(l, insn, 1, t);
  // A select between two loads becomes, in the code generator, one load from a selected address,
  // which puts the condition ahead of the load: a tree walk that picks its next node by CMOV then
  // waits for each compare before it can load. The guest's CMOV reads its memory operand whatever
  // the condition; the freeze keeps that load apart, so the value is only picked.
  if (insn.operands[1].kind == OperandKind::Memory) s = b.freeze(s);
  Value d = read_operand(l, insn, 0, t);
  write_operand(l, insn, 0, b.select(c, s, d));
  return true;
}

bool lift_setcc(FunctionLifter& l, const Instruction& insn, Condition condition) {
  Value c = evaluate_condition(l, condition);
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

// AF after a logic operation: the record computes none, so it reads 0. SF, ZF, AF and PF after
// a multiply: write_multiply_flags writes CF and OF only. DIV and IDIV write no flag.
constexpr uint32_t kLogicUndefined = flag_mask(Eflag::Af);
constexpr uint32_t kMultiplyUndefined = flag_mask(Eflag::Sf, Eflag::Zf, Eflag::Af, Eflag::Pf);

const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_ADD, bind<lift_alu, AluOp::Add>},
    {ZYDIS_MNEMONIC_SUB, bind<lift_alu, AluOp::Sub>},
    {ZYDIS_MNEMONIC_CMP, bind<lift_alu, AluOp::Cmp>},
    {ZYDIS_MNEMONIC_AND, bind<lift_alu, AluOp::And>, OperandForm::Any, clears(kLogicUndefined)},
    {ZYDIS_MNEMONIC_OR, bind<lift_alu, AluOp::Or>, OperandForm::Any, clears(kLogicUndefined)},
    {ZYDIS_MNEMONIC_XOR, bind<lift_alu, AluOp::Xor>, OperandForm::Any, clears(kLogicUndefined)},
    {ZYDIS_MNEMONIC_TEST, bind<lift_alu, AluOp::Test>, OperandForm::Any, clears(kLogicUndefined)},
    {ZYDIS_MNEMONIC_INC, bind<lift_alu, AluOp::Inc>},
    {ZYDIS_MNEMONIC_DEC, bind<lift_alu, AluOp::Dec>},
    {ZYDIS_MNEMONIC_NEG, bind<lift_alu, AluOp::Neg>},
    {ZYDIS_MNEMONIC_NOT, bind<lift_alu, AluOp::Not>},
    {ZYDIS_MNEMONIC_ADC, bind<lift_add_sub_with_carry, true>},
    {ZYDIS_MNEMONIC_SBB, bind<lift_add_sub_with_carry, false>},
    {ZYDIS_MNEMONIC_MUL, bind<lift_mul>, OperandForm::Any, keeps(kMultiplyUndefined)},
    {ZYDIS_MNEMONIC_IMUL, bind<lift_imul>, OperandForm::Any, keeps(kMultiplyUndefined)},
    {ZYDIS_MNEMONIC_DIV, bind<lift_divide, false>, OperandForm::Any, keeps(kStatusFlags)},
    {ZYDIS_MNEMONIC_IDIV, bind<lift_divide, true>, OperandForm::Any, keeps(kStatusFlags)},
    {ZYDIS_MNEMONIC_CBW, bind<lift_cbw>},
    {ZYDIS_MNEMONIC_CWDE, bind<lift_cwde>},
    {ZYDIS_MNEMONIC_CWD, bind<lift_cwd>},
    {ZYDIS_MNEMONIC_CDQ, bind<lift_cdq>},
    {ZYDIS_MNEMONIC_MOV, bind<lift_mov>},
    {ZYDIS_MNEMONIC_MOVZX, bind<lift_mov_extend, false>},
    {ZYDIS_MNEMONIC_MOVSX, bind<lift_mov_extend, true>},
    {ZYDIS_MNEMONIC_LEA, bind<lift_lea>},
    {ZYDIS_MNEMONIC_XCHG, bind<lift_xchg>},
    {ZYDIS_MNEMONIC_XADD, bind<lift_xadd>},
    {ZYDIS_MNEMONIC_CMPXCHG, bind<lift_cmpxchg>},
    {ZYDIS_MNEMONIC_CMOVO, bind<lift_cmov, Condition::O>},
    {ZYDIS_MNEMONIC_CMOVNO, bind<lift_cmov, Condition::NO>},
    {ZYDIS_MNEMONIC_CMOVB, bind<lift_cmov, Condition::B>},
    {ZYDIS_MNEMONIC_CMOVNB, bind<lift_cmov, Condition::AE>},
    {ZYDIS_MNEMONIC_CMOVZ, bind<lift_cmov, Condition::E>},
    {ZYDIS_MNEMONIC_CMOVNZ, bind<lift_cmov, Condition::NE>},
    {ZYDIS_MNEMONIC_CMOVBE, bind<lift_cmov, Condition::BE>},
    {ZYDIS_MNEMONIC_CMOVNBE, bind<lift_cmov, Condition::A>},
    {ZYDIS_MNEMONIC_CMOVS, bind<lift_cmov, Condition::S>},
    {ZYDIS_MNEMONIC_CMOVNS, bind<lift_cmov, Condition::NS>},
    {ZYDIS_MNEMONIC_CMOVP, bind<lift_cmov, Condition::P>},
    {ZYDIS_MNEMONIC_CMOVNP, bind<lift_cmov, Condition::NP>},
    {ZYDIS_MNEMONIC_CMOVL, bind<lift_cmov, Condition::L>},
    {ZYDIS_MNEMONIC_CMOVNL, bind<lift_cmov, Condition::GE>},
    {ZYDIS_MNEMONIC_CMOVLE, bind<lift_cmov, Condition::LE>},
    {ZYDIS_MNEMONIC_CMOVNLE, bind<lift_cmov, Condition::G>},
    {ZYDIS_MNEMONIC_SETO, bind<lift_setcc, Condition::O>},
    {ZYDIS_MNEMONIC_SETNO, bind<lift_setcc, Condition::NO>},
    {ZYDIS_MNEMONIC_SETB, bind<lift_setcc, Condition::B>},
    {ZYDIS_MNEMONIC_SETNB, bind<lift_setcc, Condition::AE>},
    {ZYDIS_MNEMONIC_SETZ, bind<lift_setcc, Condition::E>},
    {ZYDIS_MNEMONIC_SETNZ, bind<lift_setcc, Condition::NE>},
    {ZYDIS_MNEMONIC_SETBE, bind<lift_setcc, Condition::BE>},
    {ZYDIS_MNEMONIC_SETNBE, bind<lift_setcc, Condition::A>},
    {ZYDIS_MNEMONIC_SETS, bind<lift_setcc, Condition::S>},
    {ZYDIS_MNEMONIC_SETNS, bind<lift_setcc, Condition::NS>},
    {ZYDIS_MNEMONIC_SETP, bind<lift_setcc, Condition::P>},
    {ZYDIS_MNEMONIC_SETNP, bind<lift_setcc, Condition::NP>},
    {ZYDIS_MNEMONIC_SETL, bind<lift_setcc, Condition::L>},
    {ZYDIS_MNEMONIC_SETNL, bind<lift_setcc, Condition::GE>},
    {ZYDIS_MNEMONIC_SETLE, bind<lift_setcc, Condition::LE>},
    {ZYDIS_MNEMONIC_SETNLE, bind<lift_setcc, Condition::G>},
    {ZYDIS_MNEMONIC_PUSH, bind<lift_push>},
    {ZYDIS_MNEMONIC_POP, bind<lift_pop>},
    {ZYDIS_MNEMONIC_PUSHAD, bind<lift_pushad>},
    {ZYDIS_MNEMONIC_POPAD, bind<lift_popad>},
    {ZYDIS_MNEMONIC_LEAVE, bind<lift_leave>},
};

}  // namespace

std::span<const LiftRow> integer_rows() { return kRows; }

}  // namespace kavrin
