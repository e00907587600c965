// parse_integer, strtol/strtoul clamping, atoi, the float prefix and the sscanf scanner.
#include "runtime/text/scan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/text/text_fixture.h"

namespace kavrin::text {
namespace {

using test::kOut;
using test::Memory;

// `consumed` plays the part of strtol's end pointer. It includes leading white space, sign and
// prefix, but is 0 when no digit was found, even if some of those were passed.
TEST(ParseInteger, BasesPrefixesSignsAndWrapAround) {
  struct Case {
    const char* text;
    uint32_t base;
    int64_t value;
    size_t consumed;
  };
  // "  -0x1A" consumes 2 spaces, the sign, "0x" and 2 digits, 7 in all. "08" in base 0 is octal,
  // so it stops at the 8 after one digit. A bare "0x" consumes nothing, not even its zero, and
  // bases 1 and 37 are out of range and parse nothing.
  const Case cases[] = {
      {"  -0x1A", 0, -26, 7},    {"012", 0, 10, 3},       {"08", 0, 0, 1},         {"z", 36, 35, 1},
      {"z", 37, 0, 0},           {"5", 1, 0, 0},          {"+ 5", 10, 0, 0},       {"0x", 0, 0, 0},
      {"0xg", 16, 0, 0},         {"0x10", 16, 16, 4},     {"ff", 16, 255, 2},      {"", 10, 0, 0},
      {" \t\n", 10, 0, 0},       {"\v5", 10, 5, 2},       {"-", 10, 0, 0},         {"0", 0, 0, 1},
      {"4294967296", 10, 4294967296, 10},
      {"18446744073709551617", 10, 1, 20},  // 64-bit wrap-around
  };
  for (const Case& c : cases) {
    ParsedInteger p = parse_integer(c.text, c.base);
    EXPECT_EQ(p.value, c.value) << c.text;
    EXPECT_EQ(p.consumed, c.consumed) << c.text;
  }
}

// The unsigned clamp looks at the magnitude before the sign: 2147483649 fits 32 bits, so its
// negative wraps to 0x7FFFFFFF, while -4294967296 does not fit and becomes 0xFFFFFFFF.
TEST(ParseInteger, StrtolAndStrtoulClampOnOverflow) {
  struct Case {
    const char* text;
    uint32_t as_long, as_ulong;
  };
  const Case cases[] = {
      {"4294967296", 0x7FFFFFFF, 0xFFFFFFFF},  {"-2147483649", 0x80000000, 0x7FFFFFFF},
      {"-2147483648", 0x80000000, 0x80000000}, {"2147483647", 0x7FFFFFFF, 0x7FFFFFFF},
      {"-1", 0xFFFFFFFF, 0xFFFFFFFF},           {"4294967295", 0x7FFFFFFF, 0xFFFFFFFF},
      {"-4294967296", 0x80000000, 0xFFFFFFFF},  {"99999999999999999999999", 0x7FFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    ParsedInteger p = parse_integer(c.text, 10);
    EXPECT_EQ(clamp_signed32(p), c.as_long) << c.text;
    EXPECT_EQ(clamp_unsigned32(p), c.as_ulong) << c.text;
    EXPECT_EQ(p.consumed, std::strlen(c.text)) << c.text;  // endptr after all digits
  }
}

// Unlike the clamps above, atoi keeps the low 32 bits. A space between sign and digits ends the
// number before it begins, giving 0.
TEST(ParseAtoi, WrapsInThirtyTwoBits) {
  EXPECT_EQ(parse_atoi(" \t42abc"), 42);
  EXPECT_EQ(parse_atoi("- 1"), 0);
  EXPECT_EQ(parse_atoi("4294967338"), 42);  // 2^32 + 42
  EXPECT_EQ(parse_atoi("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_atoi("+7"), 7);
  EXPECT_EQ(parse_atoi(""), 0);
}

// `length` is how much of the run is taken and `complete` whether that much is a number. "1e" is
// taken whole but is incomplete, whereas "1e5e" stops before the second e and is complete. A sign
// counts at the start or right after the e, so "3-4" stops after the 3.
TEST(FloatPrefix, LongestPrefixThatIsOrCouldBeginANumber) {
  struct Case {
    const char* run;
    size_t length;
    bool complete;
  };
  const Case cases[] = {
      {"1.5", 3, true}, {"-2", 2, true},  {".5", 2, true},  {"5.", 2, true},    {"1e10", 4, true},
      {"1E+5", 4, true}, {"1e", 2, false}, {"+", 1, false}, {"1.2.3", 3, true}, {"3-4", 1, true},
      {"", 0, false},   {".", 1, false},  {"1e+", 3, false}, {"--1", 1, false}, {"1e5e", 3, true},
  };
  for (const Case& c : cases) {
    FloatPrefix p = float_prefix(c.run);
    EXPECT_EQ(p.length, c.length) << c.run;
    EXPECT_EQ(p.complete, c.complete) << c.run;
  }
}

// sscanf with pointers to kOut, kOut + 0x100, ... in order.
struct Scan {
  Memory m;
  uint32_t result = 0;
  // Slots are numbered by pointer, not by conversion: a suppressed conversion uses none and %n
  // uses one. The 0xCC fill lets a test see how many bytes a store wrote, and spare pointers do no
  // harm.
  Scan(const char* input, const char* format, int pointers = 4) {
    for (int i = 0; i < pointers; ++i) m.arg(kOut + 0x100 * static_cast<uint32_t>(i));
    std::memset(m.view.at(kOut), 0xCC, 0x100 * static_cast<size_t>(pointers));
    auto r = scan_guest(m.view, input, format, test::kArgs);
    EXPECT_TRUE(r.ok()) << format;
    // On an error the result is a value no test expects as a count, so it cannot pass for a scan
    // that matched nothing.
    result = r ? *r : 0xDEAD;
  }
  uint32_t u32(int slot) { return m.u32_at(kOut + 0x100 * static_cast<uint32_t>(slot)); }
  // The caller gives the length, so NULs and untouched fill bytes can be compared as well.
  std::string text(int slot, size_t n) { return std::string(reinterpret_cast<char*>(m.view.at(kOut + 0x100 * static_cast<uint32_t>(slot))), n); }
  float f32(int slot) {
    float f;
    std::memcpy(&f, m.view.at(kOut + 0x100 * static_cast<uint32_t>(slot)), 4);
    return f;
  }
  double f64(int slot) {
    double d;
    std::memcpy(&d, m.view.at(kOut + 0x100 * static_cast<uint32_t>(slot)), 8);
    return d;
  }
};

TEST(ScanGuest, ThePartsEdges) {
  {
    Scan s("12 abc", "%d %s");
    EXPECT_EQ(s.result, 2u);
    EXPECT_EQ(s.u32(0), 12u);
    EXPECT_EQ(s.text(1, 4), std::string("abc\0", 4));
  }
  EXPECT_EQ(Scan("x", "%d").result, 0u);
  // Empty input gives 0 here, not the EOF (-1) of standard sscanf.
  EXPECT_EQ(Scan("", "%d").result, 0u);
  EXPECT_EQ(Scan("abc", "").result, 0u);
  {
    Scan s("1.5", "%f");
    EXPECT_EQ(s.f32(0), 1.5f);
    EXPECT_EQ(s.text(0, 5).substr(4), "\xCC");  // 4 bytes only
    Scan d("1.5", "%lf");
    EXPECT_EQ(d.f64(0), 1.5);
  }
  // %c neither skips white space nor adds a NUL, so the blank is stored and the next byte keeps
  // its fill. A space in the format does the skipping in the next check.
  EXPECT_EQ(Scan(" a", "%c").text(0, 2), " \xCC");
  EXPECT_EQ(Scan(" a", " %c").text(0, 1), "a");
  {
    Scan s("7 8", "%d%%%d");
    // The literal % finds no match in " 8", so the scan stops with the first number already
    // stored.
    EXPECT_EQ(s.result, 1u);
  }
  EXPECT_EQ(Scan("ff", "%x").u32(0), 255u);
  EXPECT_EQ(Scan("0x10", "%i").u32(0), 16u);
  EXPECT_EQ(Scan("010", "%i").u32(0), 8u);
  // The sign is accepted for %u too, and -5 is stored modulo 2^32.
  EXPECT_EQ(Scan("-5", "%u").u32(0), 0xFFFFFFFBu);
  EXPECT_EQ(Scan("4294967296", "%d").u32(0), 0u);  // sscanf keeps wrap-around
  EXPECT_EQ(Scan("7%8", "%d%%%d").result, 2u);
}

TEST(ScanGuest, WidthsSuppressionSetsAndCounts) {
  {
    Scan s("12345", "%3d%d");
    EXPECT_EQ(s.result, 2u);
    EXPECT_EQ(s.u32(0), 123u);
    EXPECT_EQ(s.u32(1), 45u);
  }
  EXPECT_EQ(Scan("   12345", "%2d").u32(0), 12u);  // skipped white space does not count
  EXPECT_EQ(Scan("5", "%3d").u32(0), 5u);
  {
    Scan s("abcdefgh", "%3s%4c");
    EXPECT_EQ(s.result, 2u);
    EXPECT_EQ(s.text(0, 4), std::string("abc\0", 4));
    // %4c stores its four bytes without a terminator, unlike %3s before it.
    EXPECT_EQ(s.text(1, 5), "defg\xCC");
  }
  EXPECT_EQ(Scan("ab", "%4c").result, 0u);  // too few bytes: nothing stored
  {
    // The suppressed 1 takes no pointer, so slot 0 holds the 2, slot 1 the offset 4 after "1 2 ",
    // and slot 2 the 3.
    Scan s("1 2 3", "%*d %d %n%d");
    EXPECT_EQ(s.result, 2u);  // neither * nor %n counts
    EXPECT_EQ(s.u32(0), 2u);
    EXPECT_EQ(s.u32(1), 4u);  // input bytes so far
    EXPECT_EQ(s.u32(2), 3u);
  }
  {
    // A ']' right after the '[' is a member of the set, and a-c is a range. The first run
    // therefore ends at the '-', which the negated set then takes together with the x.
    Scan s("]abc-x", "%[]a-c]%[^z]");
    EXPECT_EQ(s.result, 2u);
    EXPECT_EQ(s.text(0, 5), std::string("]abc\0", 5));
    EXPECT_EQ(s.text(1, 3), std::string("-x\0", 3));
  }
  EXPECT_EQ(Scan("key=value", "%[^=]=%s").text(1, 6), std::string("value\0", 6));
  EXPECT_EQ(Scan("abc", "%[xyz]").result, 0u);  // an empty run finds nothing
  EXPECT_EQ(Scan("abcdef", "%2[a-z]").text(0, 3), std::string("ab\0", 3));
  EXPECT_EQ(Scan("abc", "%[abc").result, 0u);  // unclosed set ends the walk
  {
    Scan s("70000 -1 300", "%hd %hhd %I64d");
    EXPECT_EQ(s.result, 3u);
    // 70000 is 0x11170; %hd keeps the low half 0x1170, stored low byte first, and leaves the next
    // two bytes alone.
    EXPECT_EQ(s.text(0, 4), "\x70\x11\xCC\xCC");
    EXPECT_EQ(s.text(1, 2), "\xFF\xCC");
    EXPECT_EQ(s.text(2, 9), std::string("\x2C\x01\0\0\0\0\0\0\xCC", 9));
  }
  // All eight bytes are FF, so the sign is extended through the full 64 bits.
  EXPECT_EQ(Scan("-1", "%I64d").text(0, 9), std::string(8, '\xFF') + "\xCC");
  EXPECT_EQ(Scan("5", "%n%d").u32(0), 0u);
  EXPECT_EQ(Scan("", "%n").u32(0), 0u);  // %n stores at the end of the input too
  EXPECT_EQ(Scan("abc", "abc%n").u32(0), 3u);
}

TEST(ScanGuest, FloatsTakeTheLongestNumberPrefixAndRoundCorrectly) {
  {
    Scan s("1.2.3", "%f");
    EXPECT_EQ(s.result, 1u);
    EXPECT_EQ(s.f32(0), 1.2f);
  }
  {
    // The first %f stops before the '-', which leaves it for the literal in the format; otherwise
    // the second number would not be reached.
    Scan s("3-4", "%f-%f");
    EXPECT_EQ(s.result, 2u);
    EXPECT_EQ(s.f32(0), 3.0f);
    EXPECT_EQ(s.f32(1), 4.0f);
  }
  // The run "1e" is taken but is not a complete number, so the conversion fails and does not fall
  // back to the 1.
  EXPECT_EQ(Scan("1e", "%f").result, 0u);
  EXPECT_EQ(Scan("+", "%f").result, 0u);
  EXPECT_EQ(Scan(".5", "%f").f32(0), 0.5f);
  EXPECT_EQ(Scan("5.", "%f").f32(0), 5.0f);
  EXPECT_EQ(Scan("-2", "%lf").f64(0), -2.0);
  EXPECT_EQ(Scan("1E+5", "%f").f32(0), 1e5f);
  EXPECT_EQ(Scan("12.75", "%3f").f32(0), 12.0f);  // width limits the run
  // Straight to single: rounding through double first would give 1.0000001.
  EXPECT_EQ(Scan("1.00000005960464477539062500001", "%f").f32(0), 1.00000012f);
  EXPECT_EQ(Scan("0.1", "%lf").f64(0), 0.1);
  // Numbers out of range still count as matches: too large stores an infinity with the sign kept,
  // too small stores zero.
  EXPECT_EQ(Scan("1e39", "%f").f32(0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Scan("-1e999", "%lf").f64(0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Scan("1e-999", "%lf").f64(0), 0.0);
  // The exponent has more digits than 32 bits can hold and must still end as a tiny number; a
  // wrapped exponent could give any magnitude.
  EXPECT_EQ(Scan("0.000001e-999999999999", "%lf").f64(0), 0.0);
}

TEST(ScanGuest, BytesAboveAsciiAreStoredAsTheyStand) {
  // 0xFF is -1 as a signed char, so this checks that it is taken neither for the end of input nor
  // for white space.
  Scan s("caf\xE9 \xFF", "%s %c");
  EXPECT_EQ(s.result, 2u);
  EXPECT_EQ(s.text(0, 5), std::string("caf\xE9\0", 5));
  EXPECT_EQ(s.text(1, 1), "\xFF");
  EXPECT_EQ(Scan("\xE9", "\xE9%n").u32(0), 1u);
}

// Stores happen as the scan goes, not at the end: the bad second pointer turns the whole result
// into an error, yet the first number is already in guest memory and stays there.
TEST(ScanGuest, AFailedStoreKeepsTheEarlierOnes) {
  Memory m;
  m.arg(kOut);
  m.arg(0x2000);  // below the null guard
  auto r = scan_guest(m.view, "1 2", "%d %d", test::kArgs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ArenaError(ArenaError::Unmapped{0x2000}));
  EXPECT_EQ(m.u32_at(kOut), 1u);
}

}  // namespace
}  // namespace kavrin::text
