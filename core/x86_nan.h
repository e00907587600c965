// NaN results as x86 gives them, for floats the runtime computes on the host and hands to the
// guest. A NaN made from operands that are not NaN is x86's default NaN, which has the sign bit
// set (AArch64's has not); a NaN operand comes back quieted. Header-only, so that the lifter's
// test runner, built apart for each host, uses the very same rules.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace kavrin {

inline constexpr uint64_t kX86DefaultNan64 = 0xFFF8000000000000ull;
inline constexpr uint32_t kX86DefaultNan32 = 0xFFC00000u;
inline constexpr uint64_t kQuietBit64 = uint64_t{1} << 51;

inline double quieted(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) | kQuietBit64); }

// The NaN the x87 gives for two operands: a quiet NaN wins over a signalling one, then the larger
// significand, then the positive sign.
inline double x87_pick_nan(double a, double b) {
  if (!std::isnan(b)) return quieted(a);
  if (!std::isnan(a)) return quieted(b);
  const uint64_t x = std::bit_cast<uint64_t>(a), y = std::bit_cast<uint64_t>(b);
  if ((x ^ y) & kQuietBit64) return (x & kQuietBit64) ? a : b;
  constexpr uint64_t kSignificand = (uint64_t{1} << 52) - 1;
  if ((x & kSignificand) != (y & kSignificand)) return quieted((x & kSignificand) > (y & kSignificand) ? a : b);
  return quieted(std::signbit(a) ? b : a);
}

// `r`, computed on the host from `a` and `b`, as the x87 gives it: unchanged unless it is a NaN;
// then the NaN operand (x87_pick_nan of two), quieted, or x86's default NaN when neither is one.
inline double x87_nan_result(double r, double a, double b) {
  if (!std::isnan(r)) return r;
  if (std::isnan(a) || std::isnan(b)) return x87_pick_nan(a, b);
  return std::bit_cast<double>(kX86DefaultNan64);
}
inline double x87_nan_result(double r, double a) { return x87_nan_result(r, a, a); }

}  // namespace kavrin
