// The x87 operations that generated code hands to the x87_op service: the one set of rules shared
// by the runtime's service and the lifter's tests. Header-only so that the test runner, built
// apart for each host, uses the very same code.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/guest_abi.h"

namespace kavrin {

namespace x87_detail {

inline double& st(GuestContext& ctx, uint32_t i) { return ctx.x87_regs[(ctx.x87_top + i) & 7]; }
inline void push(GuestContext& ctx, double v) {
  ctx.x87_top = (ctx.x87_top - 1) & 7;
  st(ctx, 0) = v;
}
inline void pop(GuestContext& ctx) { ctx.x87_top = (ctx.x87_top + 1) & 7; }
inline void clear_c2(GuestContext& ctx) { ctx.x87_fsw = static_cast<uint16_t>(ctx.x87_fsw & ~0x0400u); }

// x rounded to an integral value by the rounding-control field (FCW bits 10-11); the sign of a
// zero result is the sign of x.
inline double round_by_control(double x, uint32_t rc) {
  if (!std::isfinite(x)) return x;
  double r = 0;
  switch (rc & 3) {
    case 1: r = std::floor(x); break;
    case 2: r = std::ceil(x); break;
    case 3: r = std::trunc(x); break;
    default: {
      r = std::floor(x);
      const double diff = x - r;  // exact: 0 <= diff < 1
      if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0)) r += 1.0;
      break;
    }
  }
  return r == 0 ? std::copysign(0.0, x) : r;
}

// x times 2^trunc(y), exact where the result is representable (no overflow of 2^n on the way).
inline double scale(double x, double y) {
  if (std::isnan(y)) return y + x;
  if (std::isinf(y)) return y > 0 ? x * y : x * 0.0;
  double n = std::trunc(y);
  if (n > 4096) n = 4096;
  if (n < -4096) n = -4096;
  return std::ldexp(x, static_cast<int>(n));
}

}  // namespace x87_detail

// Runs one X87Op on the context's register stack; false (nothing changed) for an unknown number.
// FPREM and FPREM1 give the exact remainder of the whole division (fmod, remainder) however large
// the quotient, and FYL2XP1 keeps the precision of a small x (log1p).
inline bool x87_apply(GuestContext& ctx, uint32_t op) {
  using namespace x87_detail;
  constexpr double kLn2 = 0.69314718055994530942;
  double& st0 = st(ctx, 0);
  switch (static_cast<X87Op>(op)) {
    case X87Op::Fsin:
      st0 = std::sin(st0);
      clear_c2(ctx);
      return true;
    case X87Op::Fcos:
      st0 = std::cos(st0);
      clear_c2(ctx);
      return true;
    case X87Op::Fsincos: {
      const double x = st0;
      st0 = std::sin(x);
      push(ctx, std::cos(x));
      clear_c2(ctx);
      return true;
    }
    case X87Op::Fptan:
      st0 = std::tan(st0);
      push(ctx, 1.0);
      clear_c2(ctx);
      return true;
    case X87Op::Fpatan: {
      const double x = st0;
      pop(ctx);
      st(ctx, 0) = std::atan2(st(ctx, 0), x);
      return true;
    }
    case X87Op::F2xm1: st0 = std::exp2(st0) - 1.0; return true;
    case X87Op::Fyl2x: {
      const double x = st0;
      pop(ctx);
      st(ctx, 0) = st(ctx, 0) * std::log2(x);
      return true;
    }
    case X87Op::Fyl2xp1: {
      const double x = st0;
      pop(ctx);
      st(ctx, 0) = st(ctx, 0) * (std::log1p(x) / kLn2);
      return true;
    }
    case X87Op::Fscale: st0 = scale(st0, st(ctx, 1)); return true;
    case X87Op::Fprem:
      st0 = std::fmod(st0, st(ctx, 1));
      clear_c2(ctx);
      return true;
    case X87Op::Fprem1:
      st0 = std::remainder(st0, st(ctx, 1));
      clear_c2(ctx);
      return true;
    case X87Op::Frndint: st0 = round_by_control(st0, ctx.x87_fcw >> 10); return true;
  }
  return false;
}

}  // namespace kavrin
