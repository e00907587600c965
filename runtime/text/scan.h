// Number parsing and the sscanf scanner of the C runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/text/guest_view.h"

namespace kavrin::text {

// White space of the C runtime's classes and parsers, the "C" locale's: tab, line feed, vertical
// tab, form feed, carriage return, space.
bool is_c_space(uint8_t c);

struct ParsedInteger {
  int64_t value = 0;        // wraps in 64 bits, negated for '-'
  size_t consumed = 0;      // 0: no number
  bool negative = false;
  uint64_t magnitude = 0;   // the digits' value, saturating at UINT64_MAX
};

// White space, one sign, the base prefix ("0x" for base 0 and 16), digits. Base 0 detects
// 16, 8 or 10; 2 to 36 as given; any other base finds nothing.
ParsedInteger parse_integer(std::string_view text, uint32_t base);

// strtol: the value clamped to 0x7FFFFFFF / 0x80000000. strtoul: the magnitude clamped to
// 0xFFFFFFFF, then negated for '-'.
uint32_t clamp_signed32(const ParsedInteger& p);
uint32_t clamp_unsigned32(const ParsedInteger& p);

// atoi: white space, one sign, decimal digits in 32 bits with wrap-around.
int32_t parse_atoi(std::string_view text);

// The length of the longest prefix of `run` that is or could begin a decimal floating-point
// number, and whether that prefix is a whole number.
struct FloatPrefix {
  size_t length = 0;
  bool complete = false;
};
FloatPrefix float_prefix(std::string_view run);

// sscanf over `input` with the pointer arguments from guest address `args` on: the number of
// conversions stored (never negative), or the first guest memory error (earlier stores stay).
Result<uint32_t, ArenaError> scan_guest(GuestView& view, std::string_view input, std::string_view format,
                                        uint32_t args);

}  // namespace kavrin::text
