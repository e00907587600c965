// The printf engine: a row per edge, the mends, bounded memory, the bounded copy-out.
#include "runtime/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/text/text_fixture.h"

namespace kavrin::text {
namespace {

using test::Memory;

// One guest argument in host form. `kind` decides which field counts: `word` for Word and Wide,
// `d` for Double, `s` for String. fmt() pushes a list of these in order, so a row's list must
// match the words its format consumes: a Word or a string pointer takes one 4-byte word, a Wide or
// a Double takes two.
struct Arg {
  enum Kind { Word, Wide, Double, String } kind;
  uint64_t word = 0;
  double d = 0;
  std::string s;
};
// These helpers fill Arg by position (kind, word, d, s), so reordering its fields means changing
// all four.
Arg w(uint32_t v) { return {Arg::Word, v, 0, {}}; }
Arg i64(uint64_t v) { return {Arg::Wide, v, 0, {}}; }
Arg dbl(double v) { return {Arg::Double, 0, v, {}}; }
Arg str(std::string v) { return {Arg::String, 0, 0, std::move(v)}; }

// Every call builds its own Memory, so no row sees the arguments or strings of another. A string
// is put into guest memory first, and its address becomes the argument word.
std::string fmt(std::string_view format, std::vector<Arg> args) {
  Memory m;
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Word: m.arg(static_cast<uint32_t>(a.word)); break;
      case Arg::Wide: m.arg64(a.word); break;
      case Arg::Double: m.arg_double(a.d); break;
      case Arg::String: m.arg(m.put(a.s)); break;
    }
  }
  auto r = format_guest(m.view, format, test::kArgs);
  EXPECT_TRUE(r.ok()) << format;
  // ASSERT_* needs a void function, so a failure is recorded above and this return keeps `r` from
  // being dereferenced; the placeholder then fails the row's comparison too.
  if (!r) return "<error>";
  // `length` is counted apart from the kept text. No limit is passed here, so the two have to
  // agree.
  EXPECT_EQ(r->length, r->text.size());
  return r->text;
}

struct Row {
  const char* format;
  std::vector<Arg> args;
  const char* expected;
};

TEST(FormatGuest, EdgesGiveTheirExactText) {
  // The row using this expects "-0.000000", so the sign has to come from the sign bit; a test for
  // v < 0 would lose it.
  const double minus_zero = -0.0;
  // Rounding goes by the exact binary value: 2.345 is stored slightly above the tie and gives
  // 2.35, 9.95 slightly below and gives 9.9, while 0.125 is a true tie and goes away from zero to
  // 0.13. Rows with a trailing %d check how much the conversion before it consumed: if %lld took 8
  // bytes, the last number of "1 2 3" would come from the wrong word.
  const std::vector<Row> rows = {
      {"100%", {}, "100"},                               // trailing '%'
      {"%%", {}, "%"},
      {"%5d", {w(42)}, "   42"},
      {"%-5d|", {w(42)}, "42   |"},
      {"%05d", {w(uint32_t(-42))}, "-0042"},
      {"%+d", {w(5)}, "+5"},
      {"% d", {w(5)}, " 5"},
      {"%.3d", {w(7)}, "007"},
      {"%08.3d", {w(7)}, "     007"},
      {"%.0d", {w(0)}, "0"},                            // not an empty field
      {"%#x", {w(255)}, "ff"},                          // '#' has no effect
      {"%X", {w(255)}, "FF"},
      {"%x", {w(0xFFFFFFFF)}, "ffffffff"},
      {"%u", {w(0xFFFFFFFF)}, "4294967295"},
      {"%d", {w(0x80000000)}, "-2147483648"},
      {"%p", {w(0x1234)}, "00001234"},
      {"%10p", {w(0x1234)}, "  00001234"},
      {"%f", {dbl(1.5)}, "1.500000"},
      {"%g", {dbl(0.5)}, "0.500000"},                   // g is f
      {"%G", {dbl(1e20)}, "100000000000000000000.000000"},
      {"%.2f", {dbl(2.345)}, "2.35"},                   // 2.34500000000000019984
      {"%.0f", {dbl(3.7)}, "4"},
      {"%8.3f", {dbl(-1.0)}, "  -1.000"},
      {"%+f", {dbl(1.0)}, "1.000000"},                  // no plus on f
      {"%05.1f", {dbl(2.0)}, "  2.0"},                  // no zeros on f
      {"%.2f", {dbl(0.125)}, "0.13"},                   // exact tie: away from zero
      {"%.0f", {dbl(2.5)}, "3"},
      {"%.0f", {dbl(-0.5)}, "-1"},
      {"%.1f", {dbl(0.25)}, "0.3"},
      {"%.0f", {dbl(9.5)}, "10"},
      {"%.2f", {dbl(-0.001)}, "-0.00"},
      {"%f", {dbl(minus_zero)}, "-0.000000"},
      {"%f", {dbl(std::numeric_limits<double>::quiet_NaN())}, "NaN"},
      {"%f", {dbl(-std::numeric_limits<double>::quiet_NaN())}, "-NaN"},
      {"%6f|", {dbl(-std::numeric_limits<double>::infinity())}, "  -inf|"},
      {"%e", {dbl(1.5)}, "1.500000e+000"},
      {"%E", {dbl(-1234.5)}, "-1.234500E+003"},
      {"%.0e", {dbl(2.5)}, "3e+000"},                   // tie away
      {"%.1e", {dbl(9.95)}, "9.9e+000"},                // 9.949999...
      {"%.0e", {dbl(9.5)}, "1e+001"},                   // tie carries into the exponent
      {"%.2e", {dbl(0.125)}, "1.25e-001"},
      {"%.1e", {dbl(0.125)}, "1.3e-001"},
      {"%e", {dbl(1e-300)}, "1.000000e-300"},
      {"%e", {dbl(0.0)}, "0.000000e+000"},
      {"%+e", {dbl(1.0)}, "1.000000e+000"},
      {"%12.2e|", {dbl(-2.0)}, "  -2.00e+000|"},
      {"%e", {dbl(-std::numeric_limits<double>::infinity())}, "-inf"},
      {"%e %d", {dbl(1.0), w(7)}, "1.000000e+000 7"},   // e takes its 8 bytes
      {"%o", {w(8)}, "10"},
      {"%5o|%o", {w(0xFFFFFFFF), w(9)}, "37777777777|11"},
      {"%ld %lld %d", {w(1), w(2), w(3)}, "1 2 3"},     // l and ll: 4 bytes
      {"%hd", {w(70000)}, "70000"},                     // h does not truncate
      {"%lf %d", {dbl(1.0), w(9)}, "1.000000 9"},
      {"%Lf %d", {dbl(1.0), w(9)}, "1.000000 9"},
      {"%I64d %d", {i64(0x8000000000000000ull), w(5)}, "-9223372036854775808 5"},
      {"%I64u", {i64(0xFFFFFFFFFFFFFFFFull)}, "18446744073709551615"},
      {"%I64x|%I32x", {i64(0x123456789ull), w(0xAB)}, "123456789|ab"},
      {"%Id", {w(uint32_t(-3))}, "-3"},
      {"%zu", {w(12)}, "12"},
      {"%c", {w(0x141)}, "A"},
      {"%3c|%-3c|", {w('x'), w('y')}, "  x|y  |"},
      {"%05c", {w('z')}, "    z"},
      {"%s", {w(0)}, "(null)"},
      {"%.2s", {str("abc")}, "ab"},
      {"%5s", {str("ab")}, "   ab"},
      {"%05s", {str("ab")}, "   ab"},
      {"%-4s|", {str("ab")}, "ab  |"},
      {"%s", {str("caf\xE9")}, "caf\xE9"},             // bytes as they stand
      {"%c", {w(0xE9)}, "\xE9"},
      {"\xE9t\xE9 %d", {w(1)}, "\xE9t\xE9 1"},
      {"%*d|", {w(uint32_t(-4)), w(1)}, "1   |"},
      {"%*d|", {w(4), w(1)}, "   1|"},
      {"%.*d", {w(uint32_t(-1)), w(5)}, "5"},
      {"%.*d", {w(3), w(5)}, "005"},
      {"%5%", {}, "%%"},
      {"%a %d", {w(1)}, "%a 1"},                        // unknown: no argument
      {"%F|%j|%t|%q", {}, "%F|%j|%t|%q"},
      {"%-08d|", {w(3)}, "3       |"},                  // '-' drops '0'
      {"abc%", {}, "abc"},
      {"%5", {}, ""},                                   // format ends inside a conversion
      {"x%-", {}, "x"},
      {"%I6", {}, "%6"},
  };
  for (const Row& row : rows) EXPECT_EQ(fmt(row.format, row.args), row.expected) << row.format;
}

// The input is UTF-16 and the result UTF-8. The lone surrogate 0xD800 has no UTF-8 form and comes
// out as U+FFFD, the bytes EF BF BD.
TEST(FormatGuest, WideStringsAndCharactersBecomeUtf8) {
  Memory m;
  const char16_t text[] = u"h\u00E9\xD800!";
  uint32_t at = test::kStrings;
  // sizeof covers the terminating zero unit as well, which ends the string for the conversions
  // without a precision.
  std::memcpy(m.view.at(at), text, sizeof text);
  for (const char* f : {"%S", "%ls", "%ws", "%lS"}) {
    // Rewinding next_arg makes the next push overwrite the first argument slot, where format_guest
    // starts reading.
    m.next_arg = test::kArgs;
    m.arg(at);
    EXPECT_EQ(format_guest(m.view, f, test::kArgs)->text, "h\xC3\xA9\xEF\xBF\xBD!") << f;
  }
  m.next_arg = test::kArgs;
  m.arg(at);
  // The precision counts characters of the wide string, not output bytes: two characters give
  // three bytes here, and a byte limit of 2 would cut the é in half.
  EXPECT_EQ(format_guest(m.view, "%.2S", test::kArgs)->text, "h\xC3\xA9");
  m.next_arg = test::kArgs;
  m.arg(0xE9);
  m.arg(0x20AC);
  m.arg('q');
  EXPECT_EQ(format_guest(m.view, "%C%lc%hC", test::kArgs)->text, "\xC3\xA9\xE2\x82\xAC" "q");
  // %hS is narrow.
  m.next_arg = test::kArgs;
  m.arg(m.put("narrow"));
  EXPECT_EQ(format_guest(m.view, "%hS", test::kArgs)->text, "narrow");
}

// For %n the engine hands back address, value and size, and leaves the store to the caller. The
// first count is 5 for "ab5cd", the second 6 after the 7 is added; %hn differs by its size of 2.
TEST(FormatGuest, CountsAreReturnedNotWritten) {
  Memory m;
  m.arg(5);
  m.arg(test::kOut);
  m.arg(7);
  m.arg(test::kOut + 8);
  auto r = format_guest(m.view, "ab%dcd%n%d%hn", test::kArgs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "ab5cd7");
  ASSERT_EQ(r->counts.size(), 2u);
  EXPECT_EQ(r->counts[0].address, test::kOut);
  EXPECT_EQ(r->counts[0].value, 5u);
  EXPECT_EQ(r->counts[0].size, 4u);
  EXPECT_EQ(r->counts[1].value, 6u);
  EXPECT_EQ(r->counts[1].size, 2u);
  // The target word still reads zero, so formatting did not write the count itself.
  EXPECT_EQ(m.u32_at(test::kOut), 0u);
}

TEST(FormatGuest, HugeWidthsAndPrecisionsAreCountedInLittleMemory) {
  Memory m;
  m.arg(1);
  // The last argument limits the kept text to 8 bytes while `length` goes on counting. The field
  // is 999999998 spaces and then the 1, so what is kept is all spaces.
  auto r = format_guest(m.view, "%999999999d", test::kArgs, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->length, 999999999u);
  EXPECT_EQ(r->text, std::string(8, ' '));
  // Width digits saturate instead of wrapping (4294967297 would wrap to 1).
  r = format_guest(m.view, "%4294967297d|%99999999999999999999999d", test::kArgs, 4);
  ASSERT_TRUE(r.ok());
  // Two saturated fields plus the '|' between them. Only one argument was pushed, but whatever the
  // second %d reads is far shorter than its width and cannot change the length.
  EXPECT_EQ(r->length, 2 * uint64_t{0xFFFFFFFF} + 1);
  // A precision of zeros, and %f far beyond a double's digits.
  m.next_arg = test::kArgs;
  m.arg(7);
  m.arg_double(0.5);
  r = format_guest(m.view, "%.4000000000d%.3000000000f", test::kArgs, 16);
  ASSERT_TRUE(r.ok());
  // The %d part is 4000000000 digits and the %f part is "0." plus 3000000000 places. The sum does
  // not fit 32 bits, so the length must be counted in 64.
  EXPECT_EQ(r->length, 4000000000ull + 3000000002ull);
  EXPECT_EQ(r->text, std::string(16, '0'));
  // The most negative '*' width.
  m.next_arg = test::kArgs;
  m.arg(0x80000000);
  m.arg(1);
  r = format_guest(m.view, "%*d", test::kArgs, 1);
  ASSERT_TRUE(r.ok());
  // A negative '*' width means left alignment with its absolute value. Negating 0x80000000
  // overflows int32, so the width has to be worked out in a wider or unsigned type; the 1 comes
  // first and the spaces follow.
  EXPECT_EQ(r->length, 0x80000000ull);
  EXPECT_EQ(r->text, "1");
  // Precisions far beyond the exact digits still give the exact value.
  EXPECT_EQ(fmt("%.1080f", {dbl(std::ldexp(1.0, -1074))}).substr(0, 12), "0.0000000000");
  std::string tiny = fmt("%.1074f", {dbl(std::ldexp(1.0, -1074))});
  // 2^-1074, the smallest positive double, has exactly 1074 decimal places and ends in 5; with
  // "0." in front that makes 1076 characters.
  EXPECT_EQ(tiny.size(), 1076u);
  EXPECT_EQ(tiny.back(), '5');
}

TEST(FormatGuest, BadPointersFailWithTheirAddress) {
  Memory m;
  // A zero pointer prints "(null)", but this one is nonzero and must be reported as an error
  // instead.
  m.arg(0x2000);  // below the null guard, not 0
  auto r = format_guest(m.view, "%s", test::kArgs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ArenaError(ArenaError::Unmapped{0x2000}));
  // An argument beyond mapped memory.
  r = format_guest(m.view, "%d", m.view.end() - 2);
  // The argument list starts two bytes before the end, so the 4-byte word is only half mapped.
  ASSERT_FALSE(r.ok());
  // %.Ns reads at most N bytes: a tag at the very end of memory, without a NUL.
  std::memcpy(m.view.at(m.view.end() - 4), "TAG!", 4);
  m.next_arg = test::kArgs;
  m.arg(m.view.end() - 4);
  r = format_guest(m.view, "%.4s", test::kArgs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "TAG!");
  // The same pointer without a precision has to look for a NUL and runs off the end of memory,
  // which is Unmapped and not UnterminatedString.
  r = format_guest(m.view, "%s", test::kArgs);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<ArenaError::Unmapped>(r.error().kind));
  // A %s string without a NUL within 65,536 bytes.
  FlatView big(0x200000, 0x20000);
  // The fill is exactly 65,536 bytes and reaches the end of the view, so the length limit has to
  // stop the search before it touches the unmapped byte behind it.
  std::memset(big.at(0x200000 + 0x10000), 'a', 0x10000);
  uint32_t arg = 0x200000 + 0x10000;
  ASSERT_TRUE(big.write(0x200000, {reinterpret_cast<const uint8_t*>(&arg), 4}).ok());
  r = format_guest(big, "%s", 0x200000);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<ArenaError::UnterminatedString>(r.error().kind));
}

// Zero fill goes between prefix and digits: "-" and "42" in width 6 give "-00042". With precision
// 3 the digits become "042" first, and the two missing columns are spaces in front of the sign.
TEST(PadNumberField, LaysOutPrefixDigitsAndWidth) {
  struct Case {
    std::string_view prefix, digits;
    uint64_t width;
    std::optional<uint64_t> precision;
    bool zero, left;
    const char* expected;
  };
  const Case cases[] = {
      {"-", "42", 6, std::nullopt, true, false, "-00042"},
      {"-", "42", 6, 3, true, false, "  -042"},  // a precision turns the zeros into spaces
      {"+", "7", 4, std::nullopt, false, true, "+7  "},
      {"", "0", 0, 0, false, false, "0"},
      {"", "123", 2, std::nullopt, true, false, "123"},
  };
  for (const Case& c : cases) {
    TextSink out;
    pad_number_field(out, c.prefix, c.digits, c.width, c.precision, c.zero, c.left);
    EXPECT_EQ(out.kept(), c.expected);
  }
  TextSink out;
  pad_to_width(out, "ab", 5, true);
  EXPECT_EQ(out.kept(), "ab   ");
}

// `count` is the buffer size and `length` the full text length. A shorter text is copied with a
// NUL and returns its length; an equal one fills the buffer without a NUL and returns the count; a
// longer one is cut at the count and returns -1.
TEST(BoundedCopy, CountCasesAndTheCopyOut) {
  struct Case {
    uint64_t count, length, bytes;
    bool terminator;
    int32_t result;
  };
  const Case cases[] = {
      {0, 5, 0, false, -1}, {3, 2, 2, true, 2}, {3, 3, 3, false, 3}, {3, 4, 3, false, -1}, {8, 999999999, 8, false, -1},
  };
  for (const Case& c : cases) {
    BoundedCopy b = bounded_copy(c.count, c.length);
    EXPECT_EQ(b.bytes, c.bytes);
    EXPECT_EQ(b.terminator, c.terminator);
    EXPECT_EQ(b.result, c.result);
  }
  Memory m;
  // The '#' fill makes bytes the copy left alone visible.
  std::memset(m.view.at(test::kOut), '#', 8);
  Formatted abc{"abc", 3, {}};
  EXPECT_EQ(*vsnprintf_copy_out(m.view, test::kOut, 3, abc), 3);
  // Count 3 leaves no room for a terminator, so the fourth byte is still '#'.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.view.at(test::kOut)), 5), "abc##");
  Formatted abcd{"abcd", 4, {}};
  EXPECT_EQ(*vsnprintf_copy_out(m.view, test::kOut, 3, abcd), -1);
  EXPECT_EQ(*vsnprintf_copy_out(m.view, 0, 0, abcd), -1);  // count 0: the buffer is not touched
  EXPECT_EQ(*vsnprintf_copy_out(m.view, test::kOut, 9, abcd), 4);
  // The explicit size keeps the embedded NUL in the comparison; the '#' after it shows that the
  // unused rest of the 9 bytes is not padded.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.view.at(test::kOut)), 6), std::string("abcd\0#", 6));
  // Text and NUL need five bytes but only two are mapped, so the copy reports an error.
  EXPECT_FALSE(vsnprintf_copy_out(m.view, m.view.end() - 2, 9, abcd).ok());
}

}  // namespace
}  // namespace kavrin::text
