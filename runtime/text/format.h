// The printf formatting engine of the C runtime's printf family and user32's wsprintfA: walks a
// format, takes each argument from guest memory and produces the text. Padding and zeros are
// counted, not built, so any width costs little host memory: the text keeps only its first
// bytes (as many as the caller can use) and counts the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text/guest_view.h"

namespace kavrin::text {

// No handler stores or prints more formatted bytes than this.
inline constexpr uint64_t kMaxFormattedBytes = 16 * 1024 * 1024;
// Widths and precisions saturate here.
inline constexpr uint64_t kMaxFieldSize = 0xFFFFFFFF;

class TextSink {
 public:
  explicit TextSink(uint64_t keep = UINT64_MAX) : keep_(keep) {}
  void put(std::string_view bytes);
  void put(char c) { put(std::string_view(&c, 1)); }
  void fill(char c, uint64_t count);

  uint64_t length() const { return length_; }  // saturating
  const std::string& kept() const { return kept_; }
  std::string take() { return std::move(kept_); }

 private:
  std::string kept_;
  uint64_t keep_;
  uint64_t length_ = 0;
};

// A %n conversion: the length so far, to be stored in `size` bytes at the address.
struct CountStore {
  uint32_t address = 0;
  uint64_t value = 0;
  uint32_t size = 4;
};

struct Formatted {
  std::string text;  // the first `keep` bytes
  uint64_t length = 0;
  std::vector<CountStore> counts;
};

// Formats `format` with the arguments from guest address `args` on; nothing is written to guest
// memory (the %n stores are returned). The error is that of the first guest read that failed.
Result<Formatted, ArenaError> format_guest(const GuestView& view, std::string_view format, uint32_t args,
                                           uint64_t keep = kMaxFormattedBytes);

// Lays out a converted integer: digits zero-extended to the precision, the prefix, then the width
// by spaces (left or right) or, with the zero flag and no precision, zeros after the prefix.
void pad_number_field(TextSink& out, std::string_view prefix, std::string_view digits, uint64_t width,
                      std::optional<uint64_t> precision, bool zero, bool left);
// Pads `text` followed by `trailing_zeros` zeros with spaces to the width.
void pad_to_width(TextSink& out, std::string_view text, uint64_t width, bool left, uint64_t trailing_zeros = 0);

// The f and e texts of a double: the exact binary value rounded to `precision` places, exact ties
// away from zero; "NaN" and "inf" with "-" by the sign bit. Digits beyond what the value can have
// are zeros, returned as a count.
struct FloatText {
  std::string text;
  uint64_t trailing_zeros = 0;  // after `text` (f), or before the exponent of `text` (e)
  std::string exponent;         // e: "e+000"; appended after the zeros
};
FloatText format_fixed(double value, uint64_t precision);
FloatText format_exponent(double value, uint64_t precision, bool upper);

// The bounded copy-out of _snprintf and _vsnprintf for a text of `length` bytes: how many bytes go
// to the buffer, whether a NUL follows them, and the result.
struct BoundedCopy {
  uint64_t bytes = 0;
  bool terminator = false;
  int32_t result = -1;
};
BoundedCopy bounded_copy(uint64_t count, uint64_t length);
// Writes the bounded copy of the text at `buffer`; the text keeps at least the bytes written.
Result<int32_t, ArenaError> vsnprintf_copy_out(GuestView& view, uint32_t buffer, uint32_t count,
                                               const Formatted& text);

}  // namespace kavrin::text
