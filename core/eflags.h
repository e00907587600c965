// EFLAGS from the lazy flag record: the one set of rules shared by the runtime's
// materialize_flags service and the lifter's tests. Header-only so that the test runner, built
// apart for each host, uses the very same code.
#pragma once

#include <cstdint>

#include "core/guest_abi.h"

namespace kavrin {

// The EFLAGS bits the guest can see, by bit position; Fixed is bit 1, always set.
enum class Eflag : uint32_t { Cf = 0, Fixed = 1, Pf = 2, Af = 4, Zf = 6, Sf = 7, Df = 10, Of = 11 };

constexpr uint32_t bit_index(Eflag f) { return static_cast<uint32_t>(f); }
constexpr uint32_t flag_mask(Eflag f) { return 1u << bit_index(f); }
template <typename... More>
constexpr uint32_t flag_mask(Eflag f, More... more) {
  return flag_mask(f) | flag_mask(more...);
}
// CF, PF, AF, ZF, SF and OF: what an arithmetic instruction writes.
inline constexpr uint32_t kStatusFlags = flag_mask(Eflag::Cf, Eflag::Pf, Eflag::Af, Eflag::Zf, Eflag::Sf, Eflag::Of);

// Condition codes in x86 encoding order (the low nibble of Jcc, SETcc and CMOVcc); an odd code is
// the negation of the even one before it.
enum class Condition : uint8_t { O, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G };

// Flag-record kinds as stored in GuestContext::flag_kind.
enum class FlagKind : uint32_t { Current = 0, Add, Sub, Logic, Inc, Dec, Shl, Shr, Sar, None };

inline bool even_parity8(uint32_t v) {
  v &= 0xFF;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return (v & 1) == 0;
}

// The EFLAGS word a record gives over `old` (the word before it); nothing but the status bits
// and bit 1 changes. A record with nothing to compute returns `old`.
inline uint32_t eflags_from_record(uint32_t old, uint32_t kind, uint32_t size, uint32_t op1, uint32_t op2,
                                   uint32_t result) {
  if (kind == 0 || kind >= static_cast<uint32_t>(FlagKind::None)) return old;
  if (size != 1 && size != 2 && size != 4) return old;
  const auto k = static_cast<FlagKind>(kind);
  const uint32_t n = op2 & 31;
  const bool shift = k == FlagKind::Shl || k == FlagKind::Shr || k == FlagKind::Sar;
  if (shift && n == 0) return old;
  const uint32_t bits = size * 8;
  const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const uint32_t sign = 1u << (bits - 1);
  const uint32_t a = op1 & mask, b = op2 & mask, r = result & mask;
  bool cf = false, of = false, af = false;
  switch (k) {
    case FlagKind::Add:
      cf = uint64_t(a) + uint64_t(b) > mask;
      of = ((r ^ a) & ~(a ^ b) & sign) != 0;
      af = ((a ^ b ^ result) & 0x10) != 0;
      break;
    case FlagKind::Sub:
      cf = a < b;
      of = ((r ^ a) & (a ^ b) & sign) != 0;
      af = ((a ^ b ^ result) & 0x10) != 0;
      break;
    case FlagKind::Logic: break;
    case FlagKind::Inc:
      cf = (old & flag_mask(Eflag::Cf)) != 0;
      of = (sign & ~a & r) != 0;
      af = ((a ^ result) & 0x10) != 0;
      break;
    case FlagKind::Dec:
      cf = (old & flag_mask(Eflag::Cf)) != 0;
      of = (a & sign & ~result) != 0;
      af = ((r ^ a) & 0x10) != 0;
      break;
    case FlagKind::Shl:
      cf = n <= bits && ((a >> (bits - n)) & 1) != 0;
      of = n == 1 && (cf != ((r & sign) != 0));
      break;
    case FlagKind::Shr:
      cf = n <= bits && ((a >> (n - 1)) & 1) != 0;
      of = n == 1 && (a & sign) != 0;
      break;
    case FlagKind::Sar:
      cf = n <= bits ? ((a >> (n - 1)) & 1) != 0 : (a & sign) != 0;
      break;
    case FlagKind::Current:
    case FlagKind::None: return old;
  }
  uint32_t flags = flag_mask(Eflag::Fixed);
  if (cf) flags |= flag_mask(Eflag::Cf);
  if (even_parity8(result)) flags |= flag_mask(Eflag::Pf);
  if (af) flags |= flag_mask(Eflag::Af);
  if (r == 0) flags |= flag_mask(Eflag::Zf);
  if (r & sign) flags |= flag_mask(Eflag::Sf);
  if (of) flags |= flag_mask(Eflag::Of);
  return (old & ~(kStatusFlags | flag_mask(Eflag::Fixed))) | flags;
}

// Turns the record stored in the context into EFLAGS and marks it consumed (kind 0).
inline void materialize_eflags(GuestContext& ctx) {
  if (ctx.flag_kind == 0) return;
  ctx.eflags = eflags_from_record(ctx.eflags, ctx.flag_kind, ctx.flag_size, ctx.flag_op1, ctx.flag_op2,
                                  ctx.flag_result);
  ctx.flag_kind = 0;
}

// Whether a condition holds for an EFLAGS word.
inline bool condition_holds(uint32_t eflags, Condition condition) {
  const uint32_t code = static_cast<uint32_t>(condition);
  const bool cf = eflags & flag_mask(Eflag::Cf), pf = eflags & flag_mask(Eflag::Pf), zf = eflags & flag_mask(Eflag::Zf),
             sf = eflags & flag_mask(Eflag::Sf), of = eflags & flag_mask(Eflag::Of);
  bool v = false;
  switch (code >> 1) {
    case 0: v = of; break;
    case 1: v = cf; break;
    case 2: v = zf; break;
    case 3: v = cf || zf; break;
    case 4: v = sf; break;
    case 5: v = pf; break;
    case 6: v = sf != of; break;
    case 7: v = zf || sf != of; break;
    default: return false;
  }
  return (code & 1) ? !v : v;
}

}  // namespace kavrin
