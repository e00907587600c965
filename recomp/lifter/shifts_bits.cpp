// Shifts, rotates, double shifts, bit tests, bit scans and BSWAP: part of the integer family.
// Plain shifts keep a lazy record; everything else writes CF, OF or ZF into EFLAGS directly.
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::IntCC;
using cg::Type;
using cg::Value;

namespace {

Value bit_of(FunctionLifter& l, Value v32, uint32_t bit) {
  auto& b = l.b();
  return b.band(b.lshr(v32, c32(l, bit)), c32(l, 1));
}

// The shift count operand (index i) as an i32 masked to 5 bits; a missing operand is the
// implicit count 1.
Value masked_count(FunctionLifter& l, const Instruction& insn, size_t i) {
  auto& b = l.b();
  if (i >= insn.operand_count) return c32(l, 1);
  return b.band(b.zext(read_operand(l, insn, i, Type::I8), Type::I32), c32(l, 31));
}

bool count_is_immediate(const Instruction& insn, size_t i) {
  return i >= insn.operand_count || insn.operands[i].is_immediate();
}

uint32_t immediate_count(const Instruction& insn, size_t i) {
  return i >= insn.operand_count ? 1 : (insn.operands[i].imm & 31);
}

// Stores CF and OF into EFLAGS (E is the word loaded before); the rest of the word is kept.
void store_cf_of(FunctionLifter& l, Value e, Value cf, Value of) {
  auto& b = l.b();
  store_ctx(l, b.bor(b.bor(b.band(e, c32(l, ~flag_mask(Eflag::Cf, Eflag::Of))), cf), b.shl(of, c32(l, bit_index(Eflag::Of)))),
            ctx_offset::kEflags);
}

// Readies EFLAGS for an instruction that writes flags into it, and answers whether any of them is
// read later; when none is, the pending record is dropped and the instruction leaves no flag code.
// CF is never live where the status group is not, so the status group decides for every flag.
bool flags_read_later(FunctionLifter& l) {
  if (!l.status_flags_live) {
    drop_flag_record(l);
    return false;
  }
  ensure_eflags(l);
  return true;
}

// --- Plain shifts -----------------------------------------------------------------------------------

Value emit_shift(FunctionLifter& l, FlagKind variant, Type t, Value v, Value n) {
  auto& b = l.b();
  Value wide = variant == FlagKind::Sar ? b.sext(v, Type::I32) : b.zext(v, Type::I32);
  if (t == Type::I32) wide = v;
  Value r = variant == FlagKind::Shl ? b.shl(wide, n) : variant == FlagKind::Shr ? b.lshr(wide, n) : b.ashr(wide, n);
  return t == Type::I32 ? r : b.trunc(r, t);
}

// SHL (and SAL, which decodes as SHL), SHR and SAR; the record kind names the shift.
bool lift_shift(FunctionLifter& l, const Instruction& insn, FlagKind variant) {
  auto& b = l.b();
  const Type t = operand_type(insn, 0);
  const uint32_t size = cg::int_width(t) / 8;
  if (count_is_immediate(insn, 1)) {
    const uint32_t count = immediate_count(insn, 1);
    if (count == 0) return true;  // flags and operand untouched
    const Place p = place_of(l, insn, 0);
    Value v = read_place(l, p, t);
    Value n = c32(l, count);
    Value r = emit_shift(l, variant, t, v, n);
    write_place(l, p, r);
    set_flag_record(l, variant, size, v, n, r);
    return true;
  }
  // A count in CL may be 0 at run time: the record goes to the context with a kind chosen then,
  // over an EFLAGS word that already holds the flags a zero count keeps.
  if (l.status_flags_live) ensure_eflags(l);
  const Place p = place_of(l, insn, 0);
  Value v = read_place(l, p, t);
  Value n = masked_count(l, insn, 1);
  Value r = emit_shift(l, variant, t, v, n);
  write_place(l, p, r);
  if (!l.status_flags_live) {
    drop_flag_record(l);
    return true;
  }
  Value nonzero = b.icmp(IntCC::Ne, n, c32(l, 0));
  store_ctx(l, b.select(nonzero, c32(l, static_cast<uint32_t>(variant)), c32(l, 0)), ctx_offset::kFlagKind);
  store_ctx(l, c32(l, size), ctx_offset::kFlagSize);
  store_ctx(l, to_i32(l, v), ctx_offset::kFlagOp1);
  store_ctx(l, n, ctx_offset::kFlagOp2);
  store_ctx(l, to_i32(l, r), ctx_offset::kFlagResult);
  l.flags.kind = FlagKind::None;
  l.eflags_valid = false;
  return true;
}

// --- Rotates ------------------------------------------------------------------------------------

bool lift_rotate(FunctionLifter& l, const Instruction& insn, bool left) {
  auto& b = l.b();
  const bool flags_out = flags_read_later(l);
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  const Place p = place_of(l, insn, 0);
  Value v = read_place(l, p, t);
  Value n = masked_count(l, insn, 1);
  Value amount = b.band(n, c32(l, w - 1));  // n modulo w
  Value back = b.band(b.sub(c32(l, w), amount), c32(l, w - 1));
  Value a_t = resize_value(l, amount, t), back_t = resize_value(l, back, t);
  Value r = left ? b.bor(b.shl(v, a_t), b.lshr(v, back_t)) : b.bor(b.lshr(v, a_t), b.shl(v, back_t));
  write_place(l, p, r);
  if (!flags_out) return true;
  Value R = to_i32(l, r);
  Value msb = bit_of(l, R, w - 1);
  Value cf = left ? b.band(R, c32(l, 1)) : msb;
  Value of = left ? b.bxor(msb, cf) : b.bxor(msb, bit_of(l, R, w - 2));
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  Value cf2 = b.select(b.icmp(IntCC::Ne, n, c32(l, 0)), cf, b.band(e, c32(l, flag_mask(Eflag::Cf))));
  Value of2 = b.select(b.icmp(IntCC::Eq, n, c32(l, 1)), of, bit_of(l, e, bit_index(Eflag::Of)));
  store_cf_of(l, e, cf2, of2);
  return true;
}

bool lift_rotate_through_carry(FunctionLifter& l, const Instruction& insn, bool left) {
  auto& b = l.b();
  // The carry rotated in comes inline from the pending record where nothing reads the flags after.
  const bool flags_out = l.status_flags_live;
  Value e, c;
  if (flags_out) {
    ensure_eflags(l);
    e = load_ctx(l, Type::I32, ctx_offset::kEflags);
    c = b.band(e, c32(l, flag_mask(Eflag::Cf)));
  } else {
    c = b.zext(evaluate_condition(l, Condition::B), Type::I32);
  }
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  const Place p = place_of(l, insn, 0);
  Value v = read_place(l, p, t);
  Value n = masked_count(l, insn, 1);
  Value k = b.zext(b.urem(n, c32(l, w + 1)), Type::I64);
  Value x = b.bor(b.shl(b.zext(c, Type::I64), c64(l, w)), b.zext(v, Type::I64));
  Value s = b.sub(c64(l, w + 1), k);  // 1..w+1, below 64
  Value y = left ? b.bor(b.shl(x, k), b.lshr(x, s)) : b.bor(b.lshr(x, k), b.shl(x, s));
  Value r = b.trunc(y, t);
  write_place(l, p, r);
  if (!flags_out) {
    drop_flag_record(l);
    return true;
  }
  Value cf = b.trunc(b.band(b.lshr(y, c64(l, w)), c64(l, 1)), Type::I32);
  Value R = to_i32(l, r);
  Value msb = bit_of(l, R, w - 1);
  Value of = left ? b.bxor(msb, cf) : b.bxor(msb, bit_of(l, R, w - 2));
  Value cf2 = b.select(b.icmp(IntCC::Ne, n, c32(l, 0)), cf, c);
  Value of2 = b.select(b.icmp(IntCC::Eq, n, c32(l, 1)), of, bit_of(l, e, bit_index(Eflag::Of)));
  store_cf_of(l, e, cf2, of2);
  return true;
}

bool lift_double_shift(FunctionLifter& l, const Instruction& insn, bool left) {
  auto& b = l.b();
  const bool flags_out = flags_read_later(l);
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  const Place p = place_of(l, insn, 0);
  Value d = read_place(l, p, t);
  Value s = read_operand(l, insn, 1, t);
  Value n = masked_count(l, insn, 2);
  Value D = b.zext(d, Type::I64), S = b.zext(s, Type::I64), N = b.zext(n, Type::I64);
  // x86-64 has the 32-bit funnel shift as one instruction; AArch64 shifts the 64-bit pair in
  // fewer than it takes for one.
  const bool funnel = w == 32 && l.arch == cg::Arch::X86_64;
  Value r, cf;
  if (left) {
    Value x = b.bor(b.shl(D, c64(l, w)), S);
    r = funnel ? b.fshl(d, s, n) : b.trunc(b.lshr(b.shl(x, N), c64(l, w)), t);
    // Bit 2w - n of the pair; the amount is masked only for n = 0, whose result is not used.
    cf = b.band(b.lshr(x, b.band(b.sub(c64(l, 2 * w), N), c64(l, 63))), c64(l, 1));
  } else {
    Value x = b.bor(b.shl(S, c64(l, w)), D);
    r = funnel ? b.fshr(s, d, n) : b.trunc(b.lshr(x, N), t);
    cf = b.band(b.lshr(x, b.band(b.sub(N, c64(l, 1)), c64(l, 63))), c64(l, 1));
  }
  // A count of 0 shifts the pair by nothing: r is d then, with no select for it.
  write_place(l, p, r);
  if (!flags_out) return true;
  Value nonzero = b.icmp(IntCC::Ne, n, c32(l, 0));
  Value e0 = load_ctx(l, Type::I32, ctx_offset::kEflags);
  write_status_flags(l, to_i32(l, r), w, b.trunc(cf, Type::I32), c32(l, 0), c32(l, 0));
  Value e1 = load_ctx(l, Type::I32, ctx_offset::kEflags);
  store_ctx(l, b.select(nonzero, e1, e0), ctx_offset::kEflags);
  return true;
}

// --- Bit test, bit scan, byte swap ----------------------------------------------------------------

enum class BitChange : uint8_t { None, Set, Reset, Complement };

bool lift_bit_test(FunctionLifter& l, const Instruction& insn, BitChange change) {
  auto& b = l.b();
  // CF is all it writes: with CF dead the pending record stays, the status group being kept.
  const bool carry_out = l.carry_flag_live;
  if (carry_out) ensure_eflags(l);
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  Value o = read_operand(l, insn, 1, t);
  Value O = b.zext(o, Type::I32);
  if (t == Type::I32) O = o;
  auto modify = [&](Value value, Value mask) -> std::optional<Value> {
    switch (change) {
      case BitChange::None: return std::nullopt;
      case BitChange::Set: return b.bor(value, mask);
      case BitChange::Reset: return b.band(value, b.bnot(mask));
      case BitChange::Complement: return b.bxor(value, mask);
    }
    return std::nullopt;
  };
  Value cf;
  const bool bit_string = insn.operand_count >= 2 && insn.operands[0].kind == OperandKind::Memory &&
                          insn.operands[1].kind == OperandKind::Register;
  if (bit_string) {
    // The offset is signed and reaches any byte around the operand: only that byte is touched.
    Value offset = t == Type::I32 ? o : b.sext(o, Type::I32);
    Value address = b.add(effective_address(l, insn), b.ashr(offset, c32(l, 3)));
    Value host = host_address(l, address);
    Value byte = b.load(Type::I8, host, cg::MemFlags::Guest);
    Value k = b.trunc(b.band(O, c32(l, 7)), Type::I8);
    cf = b.zext(b.band(b.lshr(byte, k), b.iconst(Type::I8, 1)), Type::I32);
    if (auto changed = modify(byte, b.shl(b.iconst(Type::I8, 1), k))) b.store(*changed, host, cg::MemFlags::Guest);
  } else {
    const Place p = place_of(l, insn, 0);
    Value v = read_place(l, p, t);
    Value k = resize_value(l, b.band(O, c32(l, w - 1)), t);
    cf = to_i32(l, b.band(b.lshr(v, k), b.iconst(t, 1)));
    if (auto changed = modify(v, b.shl(b.iconst(t, 1), k))) write_place(l, p, *changed);
  }
  if (!carry_out) return true;
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  store_ctx(l, b.bor(b.band(e, c32(l, ~flag_mask(Eflag::Cf))), cf), ctx_offset::kEflags);
  return true;
}

bool lift_bit_scan(FunctionLifter& l, const Instruction& insn, bool forward) {
  auto& b = l.b();
  const bool flags_out = flags_read_later(l);
  const Type t = operand_type(insn, 0);
  const unsigned w = cg::int_width(t);
  Value s = read_operand(l, insn, 1, t);
  Value d = read_operand(l, insn, 0, t);
  Value z = b.icmp(IntCC::Eq, s, b.iconst(t, 0));
  Value i = forward ? b.cttz(s) : b.sub(b.iconst(t, w - 1), b.ctlz(s));
  write_operand(l, insn, 0, b.select(z, d, i));
  if (!flags_out) return true;
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  store_ctx(l, b.bor(b.band(e, c32(l, ~flag_mask(Eflag::Zf))), b.shl(b.zext(z, Type::I32), c32(l, bit_index(Eflag::Zf)))),
            ctx_offset::kEflags);
  return true;
}

// TZCNT (F3 0F BC, which older processors run as BSF): a zero source gives the operand width
// with CF set; ZF tells a zero result.
bool lift_tzcnt(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const bool flags_out = flags_read_later(l);
  const Type t = operand_type(insn, 0);
  Value s = read_operand(l, insn, 1, t);
  Value count = b.cttz(s);
  write_operand(l, insn, 0, count);
  if (!flags_out) return true;
  Value cf = b.zext(b.icmp(IntCC::Eq, s, b.iconst(t, 0)), Type::I32);
  Value zf = b.zext(b.icmp(IntCC::Eq, count, b.iconst(t, 0)), Type::I32);
  Value e = b.band(load_ctx(l, Type::I32, ctx_offset::kEflags), c32(l, ~flag_mask(Eflag::Cf, Eflag::Zf)));
  store_ctx(l, b.bor(b.bor(e, cf), b.shl(zf, c32(l, bit_index(Eflag::Zf)))), ctx_offset::kEflags);
  return true;
}

bool lift_bswap(FunctionLifter& l, const Instruction& insn) {
  write_operand(l, insn, 0, l.b().bswap(read_operand(l, insn, 0, Type::I32)));
  return true;
}

// What each handler writes where the CPU leaves a flag undefined:
// - SHL, SHR and SAR: AF, and OF after a count above 1, read 0 from the record; so does CF of SHL
//   and SHR after a count above the width of a byte or word.
// - Rotates: OF after a count above 1 keeps its value.
// - SHLD and SHRD: AF and OF are written 0 (OF even for a count of 1, where the CPU gives the sign
//   change); past the width of a word the result and CF, SF, ZF and PF are what the formula gives.
// - BT, BTS, BTR, BTC: OF, SF, AF and PF keep their values; BSF, BSR: so do all but ZF; TZCNT:
//   so do all but CF and ZF.
constexpr uint32_t kShiftUndefined = flag_mask(Eflag::Af, Eflag::Of, Eflag::Cf);
constexpr uint32_t kSarUndefined = flag_mask(Eflag::Af, Eflag::Of);
constexpr uint32_t kRotateUndefined = flag_mask(Eflag::Of);
constexpr UndefinedFlags kDoubleShiftUndefined{0, flag_mask(Eflag::Af, Eflag::Of),
                                               flag_mask(Eflag::Cf, Eflag::Sf, Eflag::Zf, Eflag::Pf)};
constexpr uint32_t kBitTestUndefined = flag_mask(Eflag::Of, Eflag::Sf, Eflag::Af, Eflag::Pf);
constexpr uint32_t kBitScanUndefined = flag_mask(Eflag::Cf, Eflag::Of, Eflag::Sf, Eflag::Af, Eflag::Pf);
constexpr uint32_t kCountUndefined = flag_mask(Eflag::Of, Eflag::Sf, Eflag::Af, Eflag::Pf);

const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_SHL, bind<lift_shift, FlagKind::Shl>, OperandForm::Any, clears(kShiftUndefined)},
    {ZYDIS_MNEMONIC_SHR, bind<lift_shift, FlagKind::Shr>, OperandForm::Any, clears(kShiftUndefined)},
    {ZYDIS_MNEMONIC_SAR, bind<lift_shift, FlagKind::Sar>, OperandForm::Any, clears(kSarUndefined)},
    {ZYDIS_MNEMONIC_ROL, bind<lift_rotate, true>, OperandForm::Any, keeps(kRotateUndefined)},
    {ZYDIS_MNEMONIC_ROR, bind<lift_rotate, false>, OperandForm::Any, keeps(kRotateUndefined)},
    {ZYDIS_MNEMONIC_RCL, bind<lift_rotate_through_carry, true>, OperandForm::Any, keeps(kRotateUndefined)},
    {ZYDIS_MNEMONIC_RCR, bind<lift_rotate_through_carry, false>, OperandForm::Any, keeps(kRotateUndefined)},
    {ZYDIS_MNEMONIC_SHLD, bind<lift_double_shift, true>, OperandForm::Any, kDoubleShiftUndefined},
    {ZYDIS_MNEMONIC_SHRD, bind<lift_double_shift, false>, OperandForm::Any, kDoubleShiftUndefined},
    {ZYDIS_MNEMONIC_BT, bind<lift_bit_test, BitChange::None>, OperandForm::Any, keeps(kBitTestUndefined)},
    {ZYDIS_MNEMONIC_BTS, bind<lift_bit_test, BitChange::Set>, OperandForm::Any, keeps(kBitTestUndefined)},
    {ZYDIS_MNEMONIC_BTR, bind<lift_bit_test, BitChange::Reset>, OperandForm::Any, keeps(kBitTestUndefined)},
    {ZYDIS_MNEMONIC_BTC, bind<lift_bit_test, BitChange::Complement>, OperandForm::Any, keeps(kBitTestUndefined)},
    {ZYDIS_MNEMONIC_BSF, bind<lift_bit_scan, true>, OperandForm::Any, keeps(kBitScanUndefined)},
    {ZYDIS_MNEMONIC_BSR, bind<lift_bit_scan, false>, OperandForm::Any, keeps(kBitScanUndefined)},
    {ZYDIS_MNEMONIC_TZCNT, bind<lift_tzcnt>, OperandForm::Any, keeps(kCountUndefined)},
    {ZYDIS_MNEMONIC_BSWAP, bind<lift_bswap>},
};

}  // namespace

std::span<const LiftRow> shift_bit_rows() { return kRows; }

}  // namespace kavrin
