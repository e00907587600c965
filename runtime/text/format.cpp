// The printf formatting engine over guest memory.
#include "runtime/text/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace kavrin::text {

// Turns a printf format and guest arguments into host text, then copies that text into a guest
// buffer under a byte limit. The Formatter walks the format, passing literal text straight through
// and sending each conversion through parse and then convert; both draw arguments from one cursor,
// so they must run in format order. All output goes through a TextSink, which counts every byte
// but stores only the first ones. A failed guest read is remembered and ends the run with its
// error. Stores for %n are only collected, and bounded_copy plans what vsnprintf_copy_out writes.
void TextSink::put(std::string_view bytes) {
  length_ = bytes.size() > UINT64_MAX - length_ ? UINT64_MAX : length_ + bytes.size();
  if (kept_.size() < keep_) kept_.append(bytes.substr(0, std::min<uint64_t>(bytes.size(), keep_ - kept_.size())));
}

// The count is clipped to the room left before anything is appended, so a width of 4294967295
// allocates no more than the sink may keep. The length saturates instead of wrapping.
void TextSink::fill(char c, uint64_t count) {
  length_ = count > UINT64_MAX - length_ ? UINT64_MAX : length_ + count;
  if (kept_.size() < keep_) kept_.append(std::min<uint64_t>(count, keep_ - kept_.size()), c);
}

// Spaces go before the prefix but zeros after it, so the sign stays in front of the digits. For
// "-" and "42" at width 8, precision 5 gives a field of 6 and the text "  -00042"; the zero flag
// without a precision gives "-0000042".
void pad_number_field(TextSink& out, std::string_view prefix, std::string_view digits, uint64_t width,
                      std::optional<uint64_t> precision, bool zero, bool left) {
  const uint64_t minimum = precision.value_or(1);
  const uint64_t extended = std::max<uint64_t>(digits.size(), minimum);
  const uint64_t field = prefix.size() + extended;
  const uint64_t pad = width > field ? width - field : 0;
  if (pad > 0 && !left && !(zero && !precision)) out.fill(' ', pad);
  out.put(prefix);
  if (pad > 0 && !left && zero && !precision) out.fill('0', pad);
  out.fill('0', extended - digits.size());
  out.put(digits);
  if (pad > 0 && left) out.fill(' ', pad);
}

void pad_to_width(TextSink& out, std::string_view text, uint64_t width, bool left, uint64_t trailing_zeros) {
  const uint64_t size = text.size() + trailing_zeros;
  const uint64_t pad = width > size ? width - size : 0;
  if (!left) out.fill(' ', pad);
  out.put(text);
  out.fill('0', trailing_zeros);
  if (left) out.fill(' ', pad);
}

namespace {

// A double has at most 1074 fractional decimal digits and 767 significant ones.
constexpr uint64_t kMaxFixedDigits = 1100;
constexpr uint64_t kMaxExponentDigits = 800;

// The buffer fits the longest request: 309 integer digits, a point and 1100 decimals take 1410
// bytes. Callers must cap the precision first.
std::string chars(double v, std::chars_format format, uint64_t precision) {
  char buf[1600];
  auto r = std::to_chars(buf, buf + sizeof buf, v, format, static_cast<int>(precision));
  return std::string(buf, r.ptr);
}

// Number of fractional decimal digits of the exact value of a finite double.
uint64_t fractional_digits(double mag) {
  // Zero has no set bit to count from, so it must leave before the countr_zero step.
  if (mag == 0) return 0;
  uint64_t bits = std::bit_cast<uint64_t>(mag);
  int64_t biased = static_cast<int64_t>(bits >> 52 & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int64_t e = biased == 0 ? -1074 : biased - 1075;
  if (biased != 0) m |= uint64_t{1} << 52;
  // Dropping the trailing zero bits makes m odd, and an odd m times 2^e with negative e has
  // exactly -e decimals. For 0.75, e starts at -53 and m has 51 trailing zeros, which leaves 3 *
  // 2^-2 and the answer 2.
  e += std::countr_zero(m);
  return e < 0 ? static_cast<uint64_t>(-e) : 0;
}

// Adds one unit in the last digit of a run of digits (a '.' is stepped over).
void increment(std::string& digits) {
  // The carry runs leftwards through nines: "1.99" becomes "2.00". When all digits are nines the
  // loop ends and a new leading 1 makes the text one longer, "9.9" to "10.0".
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '.') continue;
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Leaves the zero count at 0 and the exponent empty, so floating() pads these texts like plain
// words, for e conversions too.
bool special(double value, FloatText& out) {
  if (std::isnan(value)) {
    out.text = std::signbit(value) ? "-NaN" : "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out.text = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

FloatText format_fixed(double value, uint64_t precision) {
  FloatText out;
  if (special(value, out)) return out;
  const double mag = std::fabs(value);
  // No double has a nonzero digit past the cap, so the rest can be a mere count: precision 2000
  // gives 1100 digits here and 900 trailing zeros.
  const uint64_t p = std::min(precision, kMaxFixedDigits);
  out.trailing_zeros = precision - p;
  std::string digits;
  // to_chars sends a tie to the even digit, which would turn 2.5 into "2" at precision 0. Here the
  // value has p + 1 = 1 decimal, so "2.5" loses its 5 and its point, and increment makes "3".
  if (fractional_digits(mag) == p + 1) {
    // Exactly halfway: the exact value has one more digit, a 5; round away from zero.
    digits = chars(mag, std::chars_format::fixed, p + 1);
    digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
    increment(digits);
  } else {
    digits = chars(mag, std::chars_format::fixed, p);
  }
  // The sign comes from the sign bit, not from a comparison, so negative zero and values rounded
  // to zero keep it: -0.4 at precision 0 gives "-0".
  out.text = (std::signbit(value) ? "-" : "") + digits;
  return out;
}

FloatText format_exponent(double value, uint64_t precision, bool upper) {
  FloatText out;
  if (special(value, out)) return out;
  const double mag = std::fabs(value);
  const uint64_t p = std::min(precision, kMaxExponentDigits);
  out.trailing_zeros = precision - p;
  std::string mantissa;
  int exponent = 0;
  auto split = [&](const std::string& s) {
    size_t e = s.find('e');
    mantissa = s.substr(0, e);
    exponent = std::stoi(s.substr(e + 1));
  };
  split(chars(mag, std::chars_format::scientific, p));
  if (mag != 0) {
    std::string longer = chars(mag, std::chars_format::scientific, p + 1);
    // A final 5 is only a hint, since the longer text may itself have been rounded to it.
    if (longer[longer.find('e') - 1] == '5') {
      // A tie needs the exact value to end in that 5: compare with its exact digits.
      std::string exact = chars(mag, std::chars_format::fixed, fractional_digits(mag));
      exact.erase(std::remove(exact.begin(), exact.end(), '.'), exact.end());
      exact.erase(0, exact.find_first_not_of('0'));
      // With zeros stripped at both ends, only significant digits remain, and a tie has exactly p
      // + 2 of them. At precision 1, 0.125 leaves "125", three digits, so "1.25" becomes "1.3"
      // where to_chars gave "1.2". For 2500 at precision 0 the stripped "25" is a tie as well.
      exact.erase(exact.find_last_not_of('0') + 1);
      if (exact.size() == p + 2) {
        split(longer);
        mantissa.pop_back();
        if (mantissa.back() == '.') mantissa.pop_back();
        increment(mantissa);
        // 9.99 became 10.00: one digit off the mantissa, one more in the exponent.
        if (p > 0 && mantissa[1] != '.') {
          mantissa.erase(1, 1);
          ++exponent;
        } else if (p == 0 && mantissa.size() == 2) {
          // Without decimals there is no point to test for, so the length shows the carry: 9.5 at
          // precision 0 goes from "9" to "10", then to "1" with exponent 1.
          mantissa.pop_back();
          ++exponent;
        }
      }
    }
  }
  out.text = (std::signbit(value) ? "-" : "") + mantissa;
  char exp[16];
  // The exponent has at least three digits, so 5 is written as "e+005", unlike the two digits
  // to_chars produces.
  std::snprintf(exp, sizeof exp, "%c%c%03d", upper ? 'E' : 'e', exponent < 0 ? '-' : '+', std::abs(exponent));
  out.exponent = exp;
  return out;
}

// With a count of 4, "abc" copies 3 bytes and a NUL and returns 3, "abcd" copies 4 bytes without a
// NUL and returns 4, and "abcde" copies 4 bytes and returns -1. A count of 0 returns -1 even for
// an empty text.
BoundedCopy bounded_copy(uint64_t count, uint64_t length) {
  if (count == 0) return {0, false, -1};
  if (length < count) return {length, true, static_cast<int32_t>(length)};
  if (length == count) return {length, false, static_cast<int32_t>(std::min<uint64_t>(length, INT32_MAX))};
  return {count, false, -1};
}

Result<int32_t, ArenaError> vsnprintf_copy_out(GuestView& view, uint32_t buffer, uint32_t count,
                                               const Formatted& text) {
  BoundedCopy plan = bounded_copy(count, text.length);
  // Only a count of 0 gets here with nothing to write; the buffer address is then never used.
  if (plan.bytes + (plan.terminator ? 1 : 0) == 0) return plan.result;
  std::string bytes = text.text.substr(0, plan.bytes);
  if (plan.terminator) bytes.push_back('\0');
  auto w = view.write(buffer, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!w) return err(w.error());
  return plan.result;
}

namespace {

// The value passed in is at most kMaxFieldSize, so ten times it plus a digit cannot overflow 64
// bits before the clamp.
uint64_t saturating_digit(uint64_t value, char digit) {
  uint64_t next = value * 10 + static_cast<uint64_t>(digit - '0');
  return std::min(next, kMaxFieldSize);
}

std::string digits_of(uint64_t v, unsigned base, bool upper) {
  // The longest case is a 64-bit value in octal, 22 digits.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, static_cast<int>(base));
  std::string s(buf, r.ptr);
  if (upper) std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Good for one run, which moves the text and the counts out. It holds the view by reference, so
// the view must outlive it.
class Formatter {
 public:
  Formatter(const GuestView& view, uint32_t args, uint64_t keep) : view_(view), cursor_(args), out_(keep) {}

  Result<Formatted, ArenaError> run(std::string_view f) {
    size_t i = 0;
    const size_t n = f.size();
    while (i < n) {
      size_t next = f.find('%', i);
      if (next != i) {
        out_.put(f.substr(i, next == std::string_view::npos ? n - i : next - i));
        if (next == std::string_view::npos) break;
        i = next;
      }
      if (++i >= n) break;  // a '%' at the end appends nothing
      if (f[i] == '%') {
        out_.put('%');
        ++i;
        continue;
      }
      // parse advances i past the conversion character, so the next round starts on the text after
      // it.
      auto spec = parse(f, i);
      if (!spec) {
        // An empty spec has two meanings, and failed_ tells them apart: a failed argument read is
        // an error, while a format that ends early returns the text made so far.
        if (failed_) return err(*failed_);
        break;  // the format ended inside a conversion
      }
      // Each path on which convert returns false has set failed_ first; a new conversion must do
      // the same, or this dereferences an empty optional.
      if (!convert(*spec)) return err(*failed_);
    }
    return Formatted{out_.take(), out_.length(), std::move(counts_)};
  }

 private:
  struct Spec {
    bool left = false, plus = false, space = false, zero = false;
    uint64_t width = 0;
    std::optional<uint64_t> precision;
    uint32_t size = 4;  // integer argument bytes
    bool wide = false, narrow = false;
    char conversion = 0;
  };

  // The cursor moves only after a good read. Arguments lie packed in 4-byte slots, and arg64 takes
  // two of them without aligning.
  std::optional<uint32_t> arg32() {
    auto v = read_u32(view_, cursor_);
    if (!v) {
      failed_ = v.error();
      return std::nullopt;
    }
    cursor_ += 4;
    return *v;
  }
  std::optional<uint64_t> arg64() {
    auto v = read_u64(view_, cursor_);
    if (!v) {
      failed_ = v.error();
      return std::nullopt;
    }
    cursor_ += 8;
    return *v;
  }

  // Flags, width, precision and size prefixes up to the conversion character; none when the
  // format ends first or an argument read fails.
  std::optional<Spec> parse(std::string_view f, size_t& i) {
    Spec s;
    const size_t n = f.size();
    bool star = false;
    // A '0' is a flag here, and the first other digit ends the loop: in "%08d" the 0 sets zero and
    // the 8 is left for the width.
    for (; i < n; ++i) {
      char c = f[i];
      if (c == '-') {
        s.left = true;
      } else if (c == '+') {
        s.plus = true;
      } else if (c == ' ') {
        s.space = true;
      } else if (c == '0') {
        s.zero = true;
      } else if (c == '#') {
        // accepted, without effect
      } else if (c == '*') {
        auto w = arg32();
        if (!w) return std::nullopt;
        auto v = static_cast<int32_t>(*w);
        if (v < 0) s.left = true;
        // A negative width means left-aligned with the absolute value, so -8 acts like "-8".
        // Negating in 64 bits also handles INT32_MIN, which gives 2147483648.
        s.width = v < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
        star = true;
        ++i;
        break;
      } else {
        break;
      }
    }
    // A width taken from an argument is final, so digits after the '*' are not added to it.
    if (!star) {
      for (; i < n && is_digit(f[i]); ++i) s.width = saturating_digit(s.width, f[i]);
    }
    if (i >= n) return std::nullopt;
    if (f[i] == '.') {
      // A point with no digits after it means precision 0, not the default.
      s.precision = 0;
      if (++i >= n) return std::nullopt;
      if (f[i] == '*') {
        auto p = arg32();
        if (!p) return std::nullopt;
        auto v = static_cast<int32_t>(*p);
        // A negative precision argument counts as no precision given, so the conversion's default
        // applies.
        s.precision = v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
        ++i;
      } else {
        for (; i < n && is_digit(f[i]); ++i) s.precision = saturating_digit(*s.precision, f[i]);
      }
    }
    for (;;) {
      if (i >= n) return std::nullopt;
      char c = f[i];
      if (c == 'h') {
        s.narrow = true;
      } else if (c == 'l' || c == 'w' || c == 'L') {
        s.wide = true;
      } else if (c == 'z') {
      } else if (c == 'I') {
        if (i + 2 < n && f[i + 1] == '6' && f[i + 2] == '4') {
          s.size = 8;
          i += 2;
        } else if (i + 2 < n && f[i + 1] == '3' && f[i + 2] == '2') {
          s.size = 4;
          i += 2;
        }
      } else {
        break;
      }
      ++i;
    }
    s.conversion = f[i++];
    if (s.left) s.zero = false;
    return s;
  }

  bool integer(const Spec& s, bool is_signed, unsigned base, bool upper) {
    uint64_t raw;
    if (s.size == 8) {
      auto v = arg64();
      if (!v) return false;
      raw = *v;
    } else {
      auto v = arg32();
      if (!v) return false;
      // Signed values are sign-extended so that one 64-bit path serves both sizes. Unsigned ones
      // must not be: 0xFFFFFFFF under %x has to give 8 digits, not 16.
      raw = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(*v))) : *v;
    }
    std::string_view prefix;
    uint64_t magnitude = raw;
    if (is_signed) {
      auto v = static_cast<int64_t>(raw);
      if (v < 0) {
        // Unsigned negation is defined for the lowest value too, where negating v itself would
        // overflow: INT64_MIN gives 9223372036854775808.
        magnitude = uint64_t{0} - raw;
        prefix = "-";
      } else if (s.plus) {
        prefix = "+";
      } else if (s.space) {
        prefix = " ";
      }
    }
    pad_number_field(out_, prefix, digits_of(magnitude, base, upper), s.width, s.precision, s.zero, s.left);
    return true;
  }

  bool wide_form(const Spec& s) const {
    bool upper = s.conversion == 'S' || s.conversion == 'C';
    // An h wins over everything, so %hS reads narrow text although S alone reads wide.
    return s.narrow ? false : (s.wide || upper);
  }

  bool floating(const Spec& s) {
    auto bits = arg64();
    if (!bits) return false;
    double v = std::bit_cast<double>(*bits);
    const uint64_t p = s.precision.value_or(6);
    FloatText t;
    if (s.conversion == 'e' || s.conversion == 'E') {
      t = format_exponent(v, p, s.conversion == 'E');
    } else {
      t = format_fixed(v, p);
    }
    // Without an exponent the trailing zeros are simply the end of the text, so the common padding
    // does.
    if (t.exponent.empty()) {
      pad_to_width(out_, t.text, s.width, s.left, t.trailing_zeros);
      return true;
    }
    // The zeros stand between the mantissa and the exponent.
    const uint64_t size = t.text.size() + t.trailing_zeros + t.exponent.size();
    const uint64_t pad = s.width > size ? s.width - size : 0;
    if (!s.left) out_.fill(' ', pad);
    out_.put(t.text);
    out_.fill('0', t.trailing_zeros);
    out_.put(t.exponent);
    if (s.left) out_.fill(' ', pad);
    return true;
  }

  bool string(const Spec& s) {
    auto address = arg32();
    if (!address) return false;
    std::string text;
    if (*address == 0) {
      text = "(null)";
      if (s.precision && *s.precision < text.size()) text.resize(*s.precision);
    } else if (wide_form(s)) {
      // The precision goes to the read rather than to the converted text, where a cut could split
      // a UTF-8 sequence.
      auto units = read_wide_cstr(view_, *address, 65536, s.precision.value_or(UINT64_MAX));
      if (!units) {
        failed_ = units.error();
        return false;
      }
      text = utf16_to_utf8(*units);
    } else {
      auto bytes = read_raw_cstr(view_, *address, 65536, s.precision.value_or(UINT64_MAX));
      if (!bytes) {
        failed_ = bytes.error();
        return false;
      }
      text = std::move(*bytes);
    }
    pad_to_width(out_, text, s.width, s.left);
    return true;
  }

  bool character(const Spec& s) {
    auto v = arg32();
    if (!v) return false;
    std::string text;
    if (wide_form(s)) {
      text = utf16_to_utf8(std::u16string(1, static_cast<char16_t>(*v & 0xFFFF)));
    } else {
      // A zero character is a real byte of output: it enters the text and counts towards the
      // length.
      text.push_back(static_cast<char>(*v & 0xFF));
    }
    pad_to_width(out_, text, s.width, s.left);
    return true;
  }

  bool count(const Spec& s) {
    auto address = arg32();
    if (!address) return false;
    uint32_t size = s.size == 8 ? 8 : (s.narrow ? 2 : 4);
    // Records the full length so far, including bytes the sink did not keep: "abc%n" yields 3.
    counts_.push_back({*address, out_.length(), size});
    return true;
  }

  bool convert(const Spec& s) {
    switch (s.conversion) {
      case 'd':
      case 'i':
        return integer(s, true, 10, false);
      case 'u':
        return integer(s, false, 10, false);
      case 'x':
        return integer(s, false, 16, false);
      case 'X':
        return integer(s, false, 16, true);
      case 'o':
        return integer(s, false, 8, false);
      case 'p': {
        auto v = arg32();
        if (!v) return false;
        std::string digits = digits_of(*v, 16, true);
        // A 32-bit value has at most 8 hex digits, so the subtraction cannot wrap; 0x1234 becomes
        // "00001234".
        digits.insert(0, 8 - digits.size(), '0');
        pad_number_field(out_, "", digits, s.width, std::nullopt, s.zero, s.left);
        return true;
      }
      case 'c':
      case 'C':
        return character(s);
      case 's':
      case 'S':
        return string(s);
      case 'f':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
        return floating(s);
      case 'n':
        return count(s);
      default:
        // An unknown conversion prints itself without its flags and width and takes no argument:
        // "%5y" gives "%y".
        out_.put('%');
        out_.put(s.conversion);
        return true;
    }
  }

  const GuestView& view_;
  uint32_t cursor_;
  TextSink out_;
  std::vector<CountStore> counts_;
  // Set by the first guest read that fails; run stops there, so it is not overwritten.
  std::optional<ArenaError> failed_;
};

}  // namespace

Result<Formatted, ArenaError> format_guest(const GuestView& view, std::string_view format, uint32_t args,
                                           uint64_t keep) {
  return Formatter(view, args, keep).run(format);
}

}  // namespace kavrin::text
