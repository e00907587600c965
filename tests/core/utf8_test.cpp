/*
 * Checks UTF-8 validation and conversion to and from UTF-16 at the edges of each encoding. Two
 * tests walk tables whose rows name the edge they cover, and that name is printed on failure. The
 * conversions never reject input here: what cannot be decoded becomes U+FFFD, so the tests also
 * fix how many replacements come out.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kavrin {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, ValidationTakesWellFormedTextOnly) {
  struct Case {
    // The views are made with the sv suffix, which keeps the full length, so a row with a NUL
    // inside is tested whole.
    std::string_view bytes;
    bool valid;
    const char* edge;
  };
  static constexpr Case kCases[] = {
      {""sv, true, "empty"},
      {"plain ASCII\x7F"sv, true, "ASCII up to DEL"},
      {"a\0b"sv, true, "NUL is a code point"},
      {"\xC2\x80"sv, true, "smallest two-byte"},
      {"\xDF\xBF"sv, true, "largest two-byte"},
      {"\xE0\xA0\x80"sv, true, "smallest three-byte"},
      {"\xED\x9F\xBF"sv, true, "U+D7FF, just below the surrogates"},
      {"\xEE\x80\x80"sv, true, "U+E000, just above the surrogates"},
      {"\xEF\xBF\xBF"sv, true, "U+FFFF"},
      {"\xF0\x90\x80\x80"sv, true, "smallest four-byte"},
      {"\xF4\x8F\xBF\xBF"sv, true, "U+10FFFF"},
      {"\xC0\x80"sv, false, "overlong NUL"},
      {"\xC1\xBF"sv, false, "overlong two-byte"},
      {"\xE0\x9F\xBF"sv, false, "overlong three-byte"},
      {"\xF0\x8F\xBF\xBF"sv, false, "overlong four-byte"},
      {"\xED\xA0\x80"sv, false, "high surrogate U+D800"},
      {"\xED\xBF\xBF"sv, false, "low surrogate U+DFFF"},
      {"\xF4\x90\x80\x80"sv, false, "U+110000"},
      {"\xF5\x80\x80\x80"sv, false, "lead byte F5"},
      {"\xF8\x88\x80\x80\x80"sv, false, "five-byte form"},
      {"\x80"sv, false, "lone continuation"},
      {"\xC2"sv, false, "two-byte cut after its lead"},
      {"\xE2\x82"sv, false, "three-byte cut short"},
      {"\xF0\x9F\x98"sv, false, "four-byte cut short"},
      {"\xE2\x28\xA1"sv, false, "continuation missing mid-sequence"},
      {"ok\xFF"sv, false, "FF after valid text"},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.edge;
}

TEST(Utf8, Utf16DecodingReplacesLoneSurrogates) {
  struct Case {
    std::u16string_view units;
    std::string_view utf8;
    const char* edge;
  };
  static constexpr Case kCases[] = {
      {u"A\u00E9\u20AC"sv, "A\xC3\xA9\xE2\x82\xAC"sv, "one, two and three bytes"},
      {u"\xD83D\xDE00"sv, "\xF0\x9F\x98\x80"sv, "surrogate pair"},
      {u"\xDBFF\xDFFF"sv, "\xF4\x8F\xBF\xBF"sv, "last pair, U+10FFFF"},
      {u"\xD800"sv, "\xEF\xBF\xBD"sv, "high surrogate at the end"},
      {u"\xD800x"sv, "\xEF\xBF\xBDx"sv, "high surrogate before a non-surrogate"},
      {u"\xDC00\xD800"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, "low before high: two lone surrogates"},
      {u"\xD800\xD800\xDC00"sv, "\xEF\xBF\xBD\xF0\x90\x80\x80"sv, "high, then a pair"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(utf16_to_utf8(c.units), c.utf8) << c.edge;
    // Only rows without a replacement character are converted back: U+FFFD no longer tells which
    // surrogate it stood for, so the original units could not return.
    if (is_valid_utf8(c.utf8) && c.utf8.find("\xEF\xBF\xBD") == std::string_view::npos) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(c.utf8.data());
      EXPECT_EQ(utf8_to_utf16({bytes, c.utf8.size()}), c.units) << c.edge << " (back)";
    }
  }
}

TEST(Utf8, Utf16EncodingReplacesEachInvalidSubpart) {
  // Eight bad bytes give six replacements: five for the single bytes and one for the three-byte
  // start of a four-byte sequence. The "z" that cuts it short must survive.
  const std::string_view bytes = "a\xC0\x80\xED\xA0\x80\xF0\x9F\x98z"sv;
  // C0, 80, ED, A0, 80 are each a maximal invalid subpart; F0 9F 98 is one cut short.
  EXPECT_EQ(utf8_to_utf16({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
            u"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz");
}

}  // namespace
}  // namespace kavrin
