// The x87 operations compiled code leaves to the runtime (the x87_op service): one definition
// shared by the runtime and by the lifter's tests. Header-only so that the test runner, built
// apart for each host, uses the very same code.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/guest_abi.h"
#include "core/x86_nan.h"

namespace kavrin {

// FPREM: the exact remainder with the quotient truncated. A quotient formula loses the
// remainder once the quotient has more than 53 bits; fmod never does.
inline double x87_fprem(double x, double y) { return std::fmod(x, y); }

// FPREM1: the exact remainder with the quotient rounded to nearest, ties to even.
inline double x87_fprem1(double x, double y) { return std::remainder(x, y); }

// FYL2XP1: y * log2(x + 1), keeping the precision of small x.
inline double x87_fyl2xp1(double y, double x) { return y * (std::log1p(x) / M_LN2); }

// FSCALE: x * 2^trunc(s), exact while the result is representable.
inline double x87_fscale(double x, double s) {
  double t = std::trunc(s);
  if (std::isnan(t) || std::isinf(t)) return x * std::exp2(t);
  if (t > 100000.0) t = 100000.0;
  if (t < -100000.0) t = -100000.0;
  return std::ldexp(x, static_cast<int>(t));
}

// FRNDINT under the rounding control (bits 10-11 of FCW), independent of the host's mode.
inline double x87_round(double x, uint32_t rounding) {
  switch (rounding & 3) {
    case 1: return std::floor(x);
    case 2: return std::ceil(x);
    case 3: return std::trunc(x);
    default: {
      double r = std::round(x);  // halves away from zero
      if (std::fabs(r - x) == 0.5) r = 2.0 * std::round(x / 2.0);
      return r;
    }
  }
}

// Applies one X87Op to the context's register stack; false for an operation it does not know
// (nothing is changed then). A NaN result is the one the x87 gives (x87_nan_result).
inline bool apply_x87_op(GuestContext& ctx, uint32_t op) {
  auto st = [&](uint32_t i) -> double& { return ctx.x87_regs[(ctx.x87_top + i) & 7]; };
  auto push = [&] { ctx.x87_top = (ctx.x87_top - 1) & 7; };
  auto pop = [&] { ctx.x87_top = (ctx.x87_top + 1) & 7; };
  auto clear_c2 = [&] { ctx.x87_fsw = static_cast<uint16_t>(ctx.x87_fsw & ~0x0400u); };
  const double x = st(0), y = st(1);
  switch (static_cast<X87Op>(op)) {
    case X87Op::Fsin:
      st(0) = x87_nan_result(std::sin(x), x);
      clear_c2();
      return true;
    case X87Op::Fcos:
      st(0) = x87_nan_result(std::cos(x), x);
      clear_c2();
      return true;
    case X87Op::Fsincos:
      st(0) = x87_nan_result(std::sin(x), x);
      push();
      st(0) = x87_nan_result(std::cos(x), x);
      clear_c2();
      return true;
    case X87Op::Fptan:
      st(0) = x87_nan_result(std::tan(x), x);
      push();
      st(0) = 1.0;
      clear_c2();
      return true;
    case X87Op::Fpatan:
      pop();
      st(0) = x87_nan_result(std::atan2(y, x), y, x);
      return true;
    case X87Op::F2xm1:
      st(0) = x87_nan_result(std::exp2(x) - 1.0, x);
      return true;
    case X87Op::Fyl2x:
      pop();
      st(0) = x87_nan_result(y * std::log2(x), y, x);
      return true;
    case X87Op::Fyl2xp1:
      pop();
      st(0) = x87_nan_result(x87_fyl2xp1(y, x), y, x);
      return true;
    case X87Op::Fscale:
      st(0) = x87_nan_result(x87_fscale(x, y), x, y);
      return true;
    case X87Op::Fprem:
      st(0) = x87_nan_result(x87_fprem(x, y), x, y);
      clear_c2();
      return true;
    case X87Op::Fprem1:
      st(0) = x87_nan_result(x87_fprem1(x, y), x, y);
      clear_c2();
      return true;
    case X87Op::Frndint:
      st(0) = x87_nan_result(x87_round(x, (ctx.x87_fcw >> 10) & 3), x);
      return true;
  }
  return false;
}

}  // namespace kavrin
