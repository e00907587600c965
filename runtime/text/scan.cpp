// Number parsing and the sscanf scanner of the C runtime.
#include "runtime/text/scan.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace kavrin::text {

bool is_c_space(uint8_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

namespace {

// The result for a non-digit, 99, is above every base up to 36, so the caller's single comparison
// with the base ends the number on letters and punctuation alike.
int digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Needs i no larger than the text's size, or the unsigned subtraction wraps. At the very end it
// yields 0 and the test is false before a character is read.
bool hex_prefix(std::string_view t, size_t i) { return t.size() - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'); }

}  // namespace

// The consumed count runs from the start of the text and so includes white space, sign and prefix.
// Each failure returns a fresh result, which drops a sign already recorded.
ParsedInteger parse_integer(std::string_view text, uint32_t base) {
  ParsedInteger r;
  size_t i = 0;
  while (i < text.size() && is_c_space(static_cast<uint8_t>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    r.negative = text[i] == '-';
    ++i;
  }
  if (base == 0) {
    if (hex_prefix(text, i)) {
      base = 16;
      i += 2;
    } else if (i >= text.size()) {
      return {};
    } else {
      // The leading zero is not skipped here: it stays to be read as an octal digit, so a lone "0"
      // counts as a number with one character consumed.
      base = text[i] == '0' ? 8 : 10;
    }
  } else if (base == 16) {
    if (hex_prefix(text, i)) i += 2;
  } else if (base < 2 || base > 36) {
    return {};
  }
  if (i >= text.size()) return {};
  const size_t first = i;
  uint64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    int d = digit_value(static_cast<uint8_t>(text[i]));
    if (d >= static_cast<int>(base)) break;
    // Two results are kept side by side: this one wraps modulo 2^64 and becomes the value the
    // scanner stores, while the magnitude saturates so that the clamping functions can tell an
    // overflow.
    value = value * base + static_cast<uint64_t>(d);
    // Tests for overflow before multiplying: magnitude * base + d fits exactly when magnitude is
    // at most (UINT64_MAX - d) / base. Once set, the flag stays set for the remaining digits.
    if (!saturated && r.magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / base) saturated = true;
    r.magnitude = saturated ? UINT64_MAX : r.magnitude * base + static_cast<uint64_t>(d);
  }
  if (i == first) return {};
  // Negates in unsigned arithmetic, where wrap-around is defined; negating the signed minimum
  // would not be.
  r.value = static_cast<int64_t>(r.negative ? uint64_t{0} - value : value);
  r.consumed = i;
  return r;
}

// The negative side reaches one further than the positive. A magnitude of 5 with '-' gives
// 0xFFFFFFFB, and 0x80000001 with '-' stops at 0x80000000.
uint32_t clamp_signed32(const ParsedInteger& p) {
  if (p.negative) return p.magnitude > 0x80000000u ? 0x80000000u : static_cast<uint32_t>(0 - p.magnitude);
  return p.magnitude > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(p.magnitude);
}

// The clamp comes before the negation and skips it: "-1" gives 0xFFFFFFFF, "-4294967295" gives 1,
// and "-5000000000" gives 0xFFFFFFFF.
uint32_t clamp_unsigned32(const ParsedInteger& p) {
  if (p.magnitude > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  auto m = static_cast<uint32_t>(p.magnitude);
  return p.negative ? 0u - m : m;
}

int32_t parse_atoi(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_c_space(static_cast<uint8_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned, so that long digit runs wrap with defined behaviour: "4294967297" gives 1.
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// Walks a state machine until a character has no transition. The length covers everything walked,
// even when the number is unfinished: "1e5x" gives 3 and complete, "1e+" gives 3 and not complete.
FloatPrefix float_prefix(std::string_view run) {
  // States: 0 start, 1 sign, 2 integer digits, 3 point without digits, 4 fraction digits,
  // 5 'e', 6 exponent sign, 7 exponent digits. Accepting: 2, 4, 7.
  int state = 0;
  size_t i = 0;
  for (; i < run.size(); ++i) {
    char c = run[i];
    bool digit = c >= '0' && c <= '9';
    int next = -1;
    switch (state) {
      case 0:
        next = (c == '+' || c == '-') ? 1 : digit ? 2 : c == '.' ? 3 : -1;
        break;
      case 1:
        next = digit ? 2 : c == '.' ? 3 : -1;
        break;
      case 2:
        next = digit ? 2 : c == '.' ? 4 : (c == 'e' || c == 'E') ? 5 : -1;
        break;
      case 3:
        next = digit ? 4 : -1;
        break;
      case 4:
        next = digit ? 4 : (c == 'e' || c == 'E') ? 5 : -1;
        break;
      case 5:
        next = (c == '+' || c == '-') ? 6 : digit ? 7 : -1;
        break;
      case 6:
      case 7:
        next = digit ? 7 : -1;
        break;
    }
    if (next < 0) break;
    state = next;
  }
  // "5." is a whole number: the point after integer digits is state 4 without fraction digits.
  return {i, state == 2 || state == 4 || state == 7};
}

namespace {

// Whether a decimal text out of range for the type is too large (else too small).
bool too_large(std::string_view t) {
  // The value is about 0.d x 10^order, d the first non-zero digit.
  int64_t int_digits = 0, index = 0, first = -1;
  size_t i = 0;
  bool point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++int_digits;
    // The index counts digits only, leaving out the point. "123.4" has three integer digits and
    // first = 0, so order 3; "0.001" has one integer digit and first = 3, so order -2.
    if (first < 0 && t[i] != '0') first = index;
    ++index;
  }
  // All digits are zero, so no exponent can make the value large.
  if (first < 0) return false;
  int64_t order = int_digits - first;
  if (i < t.size()) {
    auto e = parse_integer(t.substr(i + 1), 10);
    // The cap keeps the sum with order far from overflow, and an exponent of 100000 is already
    // well outside the range of both float types.
    int64_t ex = static_cast<int64_t>(std::min<uint64_t>(e.magnitude, 100000));
    order += e.negative ? -ex : ex;
  }
  return order > 0;
}

template <typename F>
F parse_float(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  // std::from_chars accepts no '+', so either sign is cut off here and a minus is applied to the
  // result. This also gives "-0" its negative zero and a negative overflow its negative infinity.
  std::string_view body = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? t.substr(1) : t;
  F v{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // On this error from_chars leaves v unchanged and does not say which end of the range was
  // passed, so the text itself decides between infinity and zero.
  if (r.ec == std::errc::result_out_of_range) v = too_large(body) ? std::numeric_limits<F>::infinity() : F{0};
  return negative ? -v : v;
}

// A conversion as the format writes it: `*`, width, size prefix, letter, and the set of a `%[`.
struct ConversionSpec {
  bool suppress = false;
  // Zero means no width was given; a width written as 0 is treated the same way.
  uint64_t width = 0;
  // Bytes to store for the integer conversions and %n; the float conversion goes by is_double
  // instead.
  uint32_t size = 4;
  bool is_double = false;
  char conv = 0;
  std::bitset<256> set;
};

// The set of a `%[` from f[i], past its `]`; false without one.
bool parse_scanset(std::string_view f, size_t& i, std::bitset<256>& set) {
  const size_t n = f.size();
  bool negate = i < n && f[i] == '^';
  if (negate) ++i;
  // Marks the first place after an optional '^', where a ']' is a member and not the end: "]a]"
  // gives the set of ']' and 'a'.
  size_t start = i;
  for (; i < n && (f[i] != ']' || i == start); ++i) {
    auto lo = static_cast<uint8_t>(f[i]);
    // A '-' forms a range only with a character after it other than ']'. In "a-]" it is therefore
    // an ordinary member.
    if (i + 2 < n && f[i + 1] == '-' && f[i + 2] != ']') {
      auto hi = static_cast<uint8_t>(f[i + 2]);
      // The counter is an int because a byte would wrap after 255 and never end the loop. A range
      // whose first byte is above its last adds nothing.
      for (int b = lo; b <= hi; ++b) set.set(static_cast<size_t>(b));
      i += 2;
    } else {
      set.set(lo);
    }
  }
  if (i >= n) return false;
  ++i;
  if (negate) set.flip();
  return true;
}

// The conversion after a `%` at f[i], i moved past it; none when the format ends first or names
// no conversion this scanner knows.
std::optional<ConversionSpec> parse_spec(std::string_view f, size_t& i) {
  const size_t n = f.size();
  ConversionSpec spec;
  // The caller has made sure that i is inside the format, so this read needs no bounds test.
  if (f[i] == '*') {
    spec.suppress = true;
    if (++i >= n) return std::nullopt;
  }
  for (; i < n && f[i] >= '0' && f[i] <= '9'; ++i) {
    // Capping at each digit keeps the next multiplication by 10 within 64 bits, however many
    // digits the format has.
    spec.width = std::min<uint64_t>(spec.width * 10 + (f[i] - '0'), 0xFFFFFFFF);
  }
  int h = 0;
  // Takes size prefixes in whatever order and number they come; the first other character is the
  // conversion letter.
  for (;;) {
    if (i >= n) return std::nullopt;
    char c = f[i];
    if (c == 'h') {
      ++h;
    } else if (c == 'l' || c == 'L') {
      spec.is_double = true;
    } else if (c == 'I' && i + 2 < n && f[i + 1] == '6' && f[i + 2] == '4') {
      spec.size = 8;
      i += 2;
    } else if (c == 'I' && i + 2 < n && f[i + 1] == '3' && f[i + 2] == '2') {
      spec.size = 4;
      i += 2;
    } else {
      break;
    }
    ++i;
  }
  // One 'h' means 2 bytes and two or more mean 1. An "I64" wins over them wherever it stands.
  if (spec.size != 8 && h > 0) spec.size = h == 1 ? 2 : 1;
  spec.conv = f[i++];
  // std::strchr also finds the terminating zero of its string, so a zero byte in the format has to
  // be refused separately.
  if (std::strchr("duxXicsf[n", spec.conv) == nullptr || spec.conv == 0) return std::nullopt;
  if (spec.conv == '[' && !parse_scanset(f, i, spec.set)) return std::nullopt;
  return spec;
}

// Walks the format once while pos_ moves through the input and cursor_ through the 4-byte guest
// slots that hold the destination pointers. It borrows the view and the input, which must outlive
// it, and the positions are not reset, so one object serves one run.
class Scanner {
 public:
  Scanner(GuestView& view, std::string_view input, uint32_t args) : view_(view), in_(input), cursor_(args) {}

  Result<uint32_t, ArenaError> run(std::string_view f) {
    size_t i = 0;
    const size_t n = f.size();
    while (i < n) {
      auto c = static_cast<uint8_t>(f[i]);
      // White space in the format matches a run of input white space of any length, including
      // none.
      if (is_c_space(c)) {
        while (i < n && is_c_space(static_cast<uint8_t>(f[i]))) ++i;
        skip_space();
        continue;
      }
      if (c != '%') {
        // A mismatch or the end of input stops the walk but is no error: the conversions counted
        // so far are still returned.
        if (pos_ >= in_.size() || in_[pos_] != f[i]) break;
        ++pos_;
        ++i;
        continue;
      }
      if (++i >= n) break;
      if (f[i] == '%') {
        if (pos_ >= in_.size() || in_[pos_] != '%') break;
        ++pos_;
        ++i;
        continue;
      }
      // Two kinds of stop must stay apart: an error is a failed guest memory access and discards
      // the count, while false ends the walk and keeps it.
      auto step = conversion(f, i);
      if (!step) return err(step.error());
      if (!*step) break;
    }
    return count_;
  }

 private:
  void skip_space() {
    while (pos_ < in_.size() && is_c_space(static_cast<uint8_t>(in_[pos_]))) ++pos_;
  }

  ViewResult store(uint32_t address, std::string_view bytes) {
    return view_.write(address, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  // One conversion; false when the walk ends.
  Result<bool, ArenaError> conversion(std::string_view f, size_t& i) {
    auto spec = parse_spec(f, i);
    if (!spec) return false;
    uint32_t pointer = 0;
    if (!spec->suppress) {
      // The slot is read before the input is looked at, so an unreadable argument list is an error
      // even where the input would not have matched. A suppressed conversion uses no slot.
      auto p = read_u32(view_, cursor_);
      if (!p) return err(p.error());
      pointer = *p;
    }
    if (spec->conv == 'n') {
      if (!spec->suppress) {
        // Stores how many input characters have been used, takes a slot, but leaves count_ alone.
        // It comes before the end-of-input test and so works on exhausted input.
        auto w = write_le(view_, pointer, pos_, spec->size);
        if (!w) return err(w.error());
        cursor_ += 4;
      }
      return true;
    }
    // These two take white space as input characters, so it must not be skipped for them.
    if (spec->conv != 'c' && spec->conv != '[') {
      skip_space();
      if (pos_ >= in_.size()) return false;
    }
    auto matched = scan_field(*spec, pointer);
    if (!matched) return err(matched.error());
    if (!*matched) return false;
    if (!spec->suppress) {
      // Reached only after a match and a successful store, so the count never includes a field
      // whose write failed.
      ++count_;
      cursor_ += 4;
    }
    return true;
  }

  // The input field of a conversion other than %n, stored at `pointer` unless suppressed; false
  // when the input does not match.
  Result<bool, ArenaError> scan_field(const ConversionSpec& spec, uint32_t pointer) {
    const std::string_view rest = in_.substr(pos_);
    const std::string_view field = spec.width > 0 ? rest.substr(0, spec.width) : rest;
    ViewResult stored = Unit{};
    switch (spec.conv) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'i': {
        uint32_t base = spec.conv == 'i' ? 0 : (spec.conv == 'x' || spec.conv == 'X') ? 16 : 10;
        // The width covers sign and prefix too: "%3x" on "0x1F" sees "0x1" and stores 1.
        ParsedInteger p = parse_integer(field, base);
        if (p.consumed == 0) return false;
        pos_ += p.consumed;
        // Stores just the low bytes of the wrapped value: "70000" with size 2 is 0x11170 and
        // leaves 70 11.
        if (!spec.suppress) stored = write_le(view_, pointer, static_cast<uint64_t>(p.value), spec.size);
        break;
      }
      case 'c': {
        uint64_t want = spec.width > 0 ? spec.width : 1;
        // All the wanted characters must be there; "%5c" with three left matches nothing. No
        // terminator is stored.
        if (rest.size() < want) return false;
        pos_ += want;
        if (!spec.suppress) stored = store(pointer, rest.substr(0, want));
        break;
      }
      case 's':
      case '[': {
        size_t len = 0;
        while (len < field.size() && (spec.conv == 's' ? !is_c_space(static_cast<uint8_t>(field[len]))
                                                       : spec.set.test(static_cast<uint8_t>(field[len])))) {
          ++len;
        }
        if (len == 0) return false;
        pos_ += len;
        if (!spec.suppress) {
          std::string bytes(field.substr(0, len));
          // The terminator comes on top of the width, so "%3s" may write 4 bytes. Text and
          // terminator go out in one write, under one range check.
          bytes.push_back('\0');
          stored = store(pointer, bytes);
        }
        break;
      }
      case 'f': {
        size_t len = 0;
        while (len < field.size() && std::strchr("0123456789+-.eE", field[len]) != nullptr && field[len] != 0) ++len;
        FloatPrefix fp = float_prefix(field.substr(0, len));
        // An unfinished number fails the conversion without falling back to a shorter one: "1e+"
        // does not match as "1".
        if (!fp.complete) return false;
        std::string_view number = field.substr(0, fp.length);
        pos_ += fp.length;
        if (spec.suppress) break;
        if (spec.is_double) {
          double d = parse_float<double>(number);
          uint64_t bits;
          // Copies the bit pattern, so the value reaches guest memory as raw floating-point bits
          // and not as a converted integer.
          std::memcpy(&bits, &d, 8);
          stored = write_le(view_, pointer, bits, 8);
        } else {
          float s = parse_float<float>(number);
          uint32_t bits;
          std::memcpy(&bits, &s, 4);
          stored = write_le(view_, pointer, bits, 4);
        }
        break;
      }
    }
    if (!stored) return err(stored.error());
    return true;
  }

  GuestView& view_;
  std::string_view in_;
  uint32_t cursor_;
  size_t pos_ = 0;
  uint32_t count_ = 0;
};

}  // namespace

Result<uint32_t, ArenaError> scan_guest(GuestView& view, std::string_view input, std::string_view format,
                                        uint32_t args) {
  return Scanner(view, input, args).run(format);
}

}  // namespace kavrin::text
