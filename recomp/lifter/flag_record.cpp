// The lazy flag record: what the last flag-writing operation was, kept as IR values until a
// condition needs it (inline compares) or the whole EFLAGS word is needed (materialize_flags).
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::FloatCC;
using cg::IntCC;
using cg::Type;
using cg::Value;

// Defers the x86 status flags: an operation records its kind, size and operands, and the flags are
// worked out only when something reads them. evaluate_condition first tries to answer from the
// record with a compare or two, and otherwise settles the record into the EFLAGS word in the
// context and tests bits there. eflags_valid tells whether that word is current; recording clears
// it, and settling or discarding the record sets it. When status_flags_live is false, the record
// is dropped instead of filled.
void set_flag_record(FunctionLifter& l, FlagKind kind, uint32_t size, Value op1, Value op2, Value result) {
  if (!l.status_flags_live) {
    l.flags.kind = FlagKind::None;
    return;
  }
  l.flags.kind = kind;
  l.flags.size = size;
  l.flags.op1 = to_i32(l, op1);
  l.flags.op2 = to_i32(l, op2);
  l.flags.result = to_i32(l, result);
  l.eflags_valid = false;
}

// Builds the word but leaves storing it to the caller. Unordered operands make all three compares
// true and set CF, PF and ZF (0x45); 1.0 against 2.0 sets CF alone, equal values ZF alone, and a
// greater first operand none.
Value float_compare_word(FunctionLifter& l, Value a, Value bv) {
  auto& b = l.b();
  Value lt = b.zext(b.fcmp(FloatCC::Ult, a, bv), Type::I32);  // less or unordered
  Value uno = b.zext(b.fcmp(FloatCC::Uno, a, bv), Type::I32);
  Value eq = b.zext(b.fcmp(FloatCC::Ueq, a, bv), Type::I32);  // equal or unordered
  Value e = b.band(load_ctx(l, Type::I32, ctx_offset::kEflags), c32(l, ~kStatusFlags));
  e = b.bor(e, lt);  // CF
  e = b.bor(e, b.shl(uno, c32(l, bit_index(Eflag::Pf))));
  return b.bor(e, b.shl(eq, c32(l, bit_index(Eflag::Zf))));
}

void compare_to_eflags(FunctionLifter& l, Value a, Value b) {
  if (!l.status_flags_live) {
    l.flags.kind = FlagKind::None;
    return;
  }
  // The operands stay floats here, unlike the i32 values of set_flag_record, and size and result
  // are unused. Code that reads the record must check the kind before treating them as integers.
  l.flags = LazyFlagRecord{kFloatCompareRecord, 0, a, b, Value{}};
  l.eflags_valid = false;
}

void ensure_eflags(FunctionLifter& l) {
  if (l.eflags_valid) return;
  // A float compare's flush writes the word itself.
  const bool word_flush = l.flags.kind == kFloatCompareRecord;
  // Settling an integer record takes two steps: the flush, then the service call that computes the
  // word from what was flushed.
  flush_flag_record(l);
  if (!word_flush) call_service(l, ServiceSlot::MaterializeFlags);
  l.eflags_valid = true;
}

// Drops a pending record without computing it, and marks the context's flag kind as Current to
// match. Fit only for a caller about to overwrite every status flag, as lift_popf does.
void discard_flag_record(FunctionLifter& l) {
  if (l.eflags_valid) return;
  l.flags.kind = FlagKind::None;
  store_ctx(l, l.b().iconst(Type::I32, static_cast<uint32_t>(FlagKind::Current)), ctx_offset::kFlagKind);
  l.eflags_valid = true;
}

namespace {

// Goes through a compare so that the constant has the same type as other compare results and can
// be combined with them by bxor and bor.
Value bool_const(FunctionLifter& l, bool v) {
  auto& b = l.b();
  return b.icmp(IntCC::Eq, b.iconst(Type::I32, v ? 1 : 0), b.iconst(Type::I32, 1));
}

// Tests the sign at the value's own width: 0x80 is negative as an I8 but not as an I32.
Value is_negative(FunctionLifter& l, Value v) {
  auto& b = l.b();
  return b.icmp(IntCC::Slt, v, b.iconst(b.type_of(v), 0));
}

// The positive form of a condition after a float compare: CF is "less or unordered", ZF "equal
// or unordered", PF "unordered"; SF and OF are clear.
Value float_compare_positive(FunctionLifter& l, Condition even_code) {
  auto& b = l.b();
  Value a = l.flags.op1, c = l.flags.op2;
  switch (even_code) {
    case Condition::B: return b.fcmp(FloatCC::Ult, a, c);
    case Condition::E:
    // With SF and OF both clear, LE (ZF set or SF != OF) comes down to ZF.
    case Condition::LE: return b.fcmp(FloatCC::Ueq, a, c);
    case Condition::BE: return b.fcmp(FloatCC::Ule, a, c);
    case Condition::P: return b.fcmp(FloatCC::Uno, a, c);
    default: return bool_const(l, false);  // O, S, L
  }
}

// The positive form (even code) of a condition, inline from the pending record; empty when the
// record cannot answer it.
std::optional<Value> inline_positive(FunctionLifter& l, Condition even_code) {
  auto& b = l.b();
  const FlagKind kind = l.flags.kind;
  if (kind == kFloatCompareRecord) return float_compare_positive(l, even_code);
  // PF covers only the low byte of the result, whatever the operand size, so it is handled before
  // resizing. The shifts fold bits 0 to 7 into bit 0: 0x03 leaves 0 there, so PF is set; 0x07
  // leaves 1, so it is clear.
  if (even_code == Condition::P) {
    Value x = l.flags.result;
    for (uint32_t shift : {4u, 2u, 1u}) x = b.bxor(x, b.lshr(x, b.iconst(Type::I32, shift)));
    return b.icmp(IntCC::Eq, b.band(x, b.iconst(Type::I32, 1)), b.iconst(Type::I32, 0));
  }
  // The record holds i32 values; signs and wraparound are right only at the operation's own width.
  const Type t = cg::int_type(8 * l.flags.size);
  Value a = resize_value(l, l.flags.op1, t);
  Value c = resize_value(l, l.flags.op2, t);
  Value r = resize_value(l, l.flags.result, t);
  Value zero = b.iconst(t, 0);
  Value e = b.icmp(IntCC::Eq, r, zero);
  Value s = is_negative(l, r);
  switch (kind) {
    case FlagKind::Add: {
      // Overflow means the result's sign differs from both operands: 0x7F + 0x01 = 0x80.
      Value o = is_negative(l, b.band(b.bxor(r, a), b.bxor(r, c)));
      // A wrapped sum is below either operand: 0xFF + 0x01 gives 0x00. This holds only without a
      // carry-in, as 0x01 + 0xFF + 1 gives 0x01, which is not below a.
      Value carry = b.icmp(IntCC::Ult, r, a);
      switch (even_code) {
        case Condition::O: return o;
        case Condition::B: return carry;
        case Condition::E: return e;
        case Condition::BE: return b.bor(carry, e);
        case Condition::S: return s;
        // The sign bit of this xor is SF != OF. For 0x7F + 0x01 both are set, so L is false, as
        // the true sum 128 is positive.
        case Condition::L: return is_negative(l, b.bxor(r, b.band(b.bxor(r, a), b.bxor(r, c))));
        case Condition::LE: return b.bor(e, is_negative(l, b.bxor(r, b.band(b.bxor(r, a), b.bxor(r, c)))));
        default: return std::nullopt;
      }
    }
    // After a subtraction the order conditions equal direct compares of the operands, so only O, E
    // and S need more than that.
    case FlagKind::Sub:
      switch (even_code) {
        case Condition::O: return is_negative(l, b.band(b.bxor(a, c), b.bxor(a, r)));
        case Condition::B: return b.icmp(IntCC::Ult, a, c);
        case Condition::E: return e;
        case Condition::BE: return b.icmp(IntCC::Ule, a, c);
        case Condition::S: return s;
        case Condition::L: return b.icmp(IntCC::Slt, a, c);
        case Condition::LE: return b.icmp(IntCC::Sle, a, c);
        default: return std::nullopt;
      }
    // Logic operations clear CF and OF, so BE reduces to ZF and L to SF.
    case FlagKind::Logic:
      switch (even_code) {
        case Condition::O:
        case Condition::B: return bool_const(l, false);
        case Condition::E:
        case Condition::BE: return e;
        case Condition::S:
        case Condition::L: return s;
        case Condition::LE: return b.icmp(IntCC::Sle, r, zero);
        default: return std::nullopt;
      }
    case FlagKind::Inc:
    case FlagKind::Dec: {
      // Signed overflow shows as the minimum value: in the result for Inc (0x7F to 0x80), in the
      // old operand for Dec (0x80 to 0x7F).
      Value v = kind == FlagKind::Inc ? r : a;
      Value o = b.icmp(IntCC::Eq, v, b.iconst(t, uint64_t(1) << (8 * l.flags.size - 1)));
      switch (even_code) {
        case Condition::O: return o;
        case Condition::E: return e;
        case Condition::S: return s;
        case Condition::L: return b.bxor(s, o);
        case Condition::LE: return b.bor(e, b.bxor(s, o));
        default: return std::nullopt;  // CF: from EFLAGS
      }
    }
    default: return std::nullopt;
  }
}

// The size check also guards the width arithmetic in inline_positive, where a size of 0 would
// underflow the shift count.
bool record_is_inline(const LazyFlagRecord& r) {
  switch (r.kind) {
    case FlagKind::Add:
    case FlagKind::Sub:
    case FlagKind::Logic:
    case FlagKind::Inc:
    case FlagKind::Dec: return r.size == 1 || r.size == 2 || r.size == 4;
    default: return r.kind == kFloatCompareRecord;
  }
}

Value eflags_condition(FunctionLifter& l, Condition even_code) {
  auto& b = l.b();
  ensure_eflags(l);
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  auto bit = [&](uint32_t mask) { return b.icmp(IntCC::Ne, b.band(e, b.iconst(Type::I32, mask)), b.iconst(Type::I32, 0)); };
  auto sf_ne_of = [&] { return b.bxor(bit(flag_mask(Eflag::Sf)), bit(flag_mask(Eflag::Of))); };
  switch (even_code) {
    case Condition::O: return bit(flag_mask(Eflag::Of));
    case Condition::B: return bit(flag_mask(Eflag::Cf));
    case Condition::E: return bit(flag_mask(Eflag::Zf));
    case Condition::BE: return bit(flag_mask(Eflag::Cf, Eflag::Zf));
    case Condition::S: return bit(flag_mask(Eflag::Sf));
    case Condition::P: return bit(flag_mask(Eflag::Pf));
    case Condition::L: return sf_ne_of();
    default: return b.bor(bit(flag_mask(Eflag::Zf)), sf_ne_of());  // LE
  }
}

}  // namespace

// Codes come in pairs whose low bit negates: NE (5) is evaluated as E (4) and then inverted.
Value evaluate_condition(FunctionLifter& l, Condition condition) {
  auto& b = l.b();
  const uint32_t code = static_cast<uint32_t>(condition);
  const auto even = static_cast<Condition>(code & ~1u);
  std::optional<Value> positive;
  if (record_is_inline(l.flags)) positive = inline_positive(l, even);
  if (!positive) positive = eflags_condition(l, even);
  // Inverting the answer, rather than choosing the opposite compare, keeps unordered floats right:
  // BE is true for them, so A is false.
  if (code & 1) return b.bxor(*positive, bool_const(l, true));
  return *positive;
}

// Writes the six status flags at once, without touching the lazy record or eflags_valid. result32
// must be zero above width, since ZF tests all 32 bits, and cf, af and of must be 0 or 1, since
// they are merged unmasked.
void write_status_flags(FunctionLifter& l, Value result32, unsigned width, Value cf, Value af, Value of) {
  auto& b = l.b();
  auto c32 = [&](uint32_t v) { return b.iconst(Type::I32, v); };
  Value pf = b.bxor(b.band(b.popcount(b.band(result32, c32(0xFF))), c32(1)), c32(1));
  Value zf = b.zext(b.icmp(IntCC::Eq, result32, c32(0)), Type::I32);
  Value sf = b.band(b.lshr(result32, c32(width - 1)), c32(1));
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  Value word = b.bor(b.band(e, c32(~kStatusFlags)), c32(flag_mask(Eflag::Fixed)));
  word = b.bor(word, to_i32(l, cf));
  word = b.bor(word, b.shl(pf, c32(bit_index(Eflag::Pf))));
  word = b.bor(word, b.shl(to_i32(l, af), c32(bit_index(Eflag::Af))));
  word = b.bor(word, b.shl(zf, c32(bit_index(Eflag::Zf))));
  word = b.bor(word, b.shl(sf, c32(bit_index(Eflag::Sf))));
  word = b.bor(word, b.shl(to_i32(l, of), c32(bit_index(Eflag::Of))));
  store_ctx(l, word, ctx_offset::kEflags);
}

}  // namespace kavrin
