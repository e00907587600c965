// The lazy flag record: what the last flag-writing operation was, kept as IR values until a
// condition needs it (inline compares) or the whole EFLAGS word is needed (materialize_flags).
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::IntCC;
using cg::Type;
using cg::Value;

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

void ensure_eflags(FunctionLifter& l) {
  if (l.eflags_valid) return;
  flush_flag_record(l);
  call_service(l, ServiceSlot::MaterializeFlags);
  l.eflags_valid = true;
}

void discard_flag_record(FunctionLifter& l) {
  if (l.eflags_valid) return;
  l.flags.kind = FlagKind::None;
  store_ctx(l, l.b().iconst(Type::I32, static_cast<uint32_t>(FlagKind::Current)), ctx_offset::kFlagKind);
  l.eflags_valid = true;
}

namespace {

Value bool_const(FunctionLifter& l, bool v) {
  auto& b = l.b();
  return b.icmp(IntCC::Eq, b.iconst(Type::I32, v ? 1 : 0), b.iconst(Type::I32, 1));
}

Value is_negative(FunctionLifter& l, Value v) {
  auto& b = l.b();
  return b.icmp(IntCC::Slt, v, b.iconst(b.type_of(v), 0));
}

// The positive form (even code) of a condition, inline from the pending record; empty when the
// record cannot answer it.
std::optional<Value> inline_positive(FunctionLifter& l, uint32_t even_code) {
  auto& b = l.b();
  const FlagKind kind = l.flags.kind;
  if (even_code == kCondP) {
    Value x = l.flags.result;
    for (uint32_t shift : {4u, 2u, 1u}) x = b.bxor(x, b.lshr(x, b.iconst(Type::I32, shift)));
    return b.icmp(IntCC::Eq, b.band(x, b.iconst(Type::I32, 1)), b.iconst(Type::I32, 0));
  }
  const Type t = cg::int_type(8 * l.flags.size);
  Value a = resize_value(l, l.flags.op1, t);
  Value c = resize_value(l, l.flags.op2, t);
  Value r = resize_value(l, l.flags.result, t);
  Value zero = b.iconst(t, 0);
  Value e = b.icmp(IntCC::Eq, r, zero);
  Value s = is_negative(l, r);
  switch (kind) {
    case FlagKind::Add: {
      Value o = is_negative(l, b.band(b.bxor(r, a), b.bxor(r, c)));
      Value carry = b.icmp(IntCC::Ult, r, a);
      switch (even_code) {
        case kCondO: return o;
        case kCondB: return carry;
        case kCondE: return e;
        case kCondBE: return b.bor(carry, e);
        case kCondS: return s;
        case kCondL: return is_negative(l, b.bxor(r, b.band(b.bxor(r, a), b.bxor(r, c))));
        case kCondLE: return b.bor(e, is_negative(l, b.bxor(r, b.band(b.bxor(r, a), b.bxor(r, c)))));
        default: return std::nullopt;
      }
    }
    case FlagKind::Sub:
      switch (even_code) {
        case kCondO: return is_negative(l, b.band(b.bxor(a, c), b.bxor(a, r)));
        case kCondB: return b.icmp(IntCC::Ult, a, c);
        case kCondE: return e;
        case kCondBE: return b.icmp(IntCC::Ule, a, c);
        case kCondS: return s;
        case kCondL: return b.icmp(IntCC::Slt, a, c);
        case kCondLE: return b.icmp(IntCC::Sle, a, c);
        default: return std::nullopt;
      }
    case FlagKind::Logic:
      switch (even_code) {
        case kCondO:
        case kCondB: return bool_const(l, false);
        case kCondE:
        case kCondBE: return e;
        case kCondS:
        case kCondL: return s;
        case kCondLE: return b.icmp(IntCC::Sle, r, zero);
        default: return std::nullopt;
      }
    case FlagKind::Inc:
    case FlagKind::Dec: {
      Value v = kind == FlagKind::Inc ? r : a;
      Value o = b.icmp(IntCC::Eq, v, b.iconst(t, uint64_t(1) << (8 * l.flags.size - 1)));
      switch (even_code) {
        case kCondO: return o;
        case kCondE: return e;
        case kCondS: return s;
        case kCondL: return b.bxor(s, o);
        case kCondLE: return b.bor(e, b.bxor(s, o));
        default: return std::nullopt;  // CF: from EFLAGS
      }
    }
    default: return std::nullopt;
  }
}

bool record_is_inline(const LazyFlagRecord& r) {
  switch (r.kind) {
    case FlagKind::Add:
    case FlagKind::Sub:
    case FlagKind::Logic:
    case FlagKind::Inc:
    case FlagKind::Dec: return r.size == 1 || r.size == 2 || r.size == 4;
    default: return false;
  }
}

Value eflags_condition(FunctionLifter& l, uint32_t even_code) {
  auto& b = l.b();
  ensure_eflags(l);
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  auto bit = [&](uint32_t mask) { return b.icmp(IntCC::Ne, b.band(e, b.iconst(Type::I32, mask)), b.iconst(Type::I32, 0)); };
  auto sf_ne_of = [&] { return b.bxor(bit(eflags_bit::kSf), bit(eflags_bit::kOf)); };
  switch (even_code) {
    case kCondO: return bit(eflags_bit::kOf);
    case kCondB: return bit(eflags_bit::kCf);
    case kCondE: return bit(eflags_bit::kZf);
    case kCondBE: return bit(eflags_bit::kCf | eflags_bit::kZf);
    case kCondS: return bit(eflags_bit::kSf);
    case kCondP: return bit(eflags_bit::kPf);
    case kCondL: return sf_ne_of();
    default: return b.bor(bit(eflags_bit::kZf), sf_ne_of());  // LE
  }
}

}  // namespace

Value evaluate_condition(FunctionLifter& l, uint32_t code) {
  auto& b = l.b();
  const uint32_t even = code & ~1u;
  std::optional<Value> positive;
  if (record_is_inline(l.flags)) positive = inline_positive(l, even);
  if (!positive) positive = eflags_condition(l, even);
  if (code & 1) return b.bxor(*positive, bool_const(l, true));
  return *positive;
}

void write_status_flags(FunctionLifter& l, Value result32, unsigned width, Value cf, Value af, Value of) {
  auto& b = l.b();
  auto c32 = [&](uint32_t v) { return b.iconst(Type::I32, v); };
  Value pf = b.bxor(b.band(b.popcount(b.band(result32, c32(0xFF))), c32(1)), c32(1));
  Value zf = b.zext(b.icmp(IntCC::Eq, result32, c32(0)), Type::I32);
  Value sf = b.band(b.lshr(result32, c32(width - 1)), c32(1));
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  Value word = b.bor(b.band(e, c32(~eflags_bit::kStatus)), c32(eflags_bit::kFixed));
  word = b.bor(word, to_i32(l, cf));
  word = b.bor(word, b.shl(pf, c32(2)));
  word = b.bor(word, b.shl(to_i32(l, af), c32(4)));
  word = b.bor(word, b.shl(zf, c32(6)));
  word = b.bor(word, b.shl(sf, c32(7)));
  word = b.bor(word, b.shl(to_i32(l, of), c32(11)));
  store_ctx(l, word, ctx_offset::kEflags);
}

}  // namespace kavrin
