/*
 * Checks which texts parse_aspect_mode accepts, including mixed case and surrounding ASCII and
 * Unicode spaces, and fixes the numbers of two enumerators.
 */
#include "d3d8/aspect.h"

#include <gtest/gtest.h>

namespace kavrin::d3d8 {
namespace {

TEST(AspectMode, Parse) {
  const std::pair<const char*, AspectMode> good[] = {
      {"4:3", AspectMode::Ratio4x3},          {"4x3", AspectMode::Ratio4x3},
      {"16:9", AspectMode::Ratio16x9},        {" 16X9 ", AspectMode::Ratio16x9},
      {"Stretch", AspectMode::Stretch},       {"FILL", AspectMode::Stretch},
      {"\t\v\f\r\n4X3\xC2\x85", AspectMode::Ratio4x3},
      {"\xE3\x80\x80" "stretch" "\xE2\x80\x8A\xC2\xA0", AspectMode::Stretch},
  };
  for (const auto& [text, mode] : good) EXPECT_EQ(parse_aspect_mode(text), mode) << text;
  // A text of nothing but spaces is refused, as are spaces inside a ratio; U+200B is not trimmed,
  // so the last entry fails although it looks like an accepted word.
  for (const char* bad : {"", "   ", "\xE2\x80\xAF", "4/3", "5:4", "4 : 3", "wide", "16:9x", "\xC3\x84" "4:3",
                          "STRETCH\xE2\x80\x8B"}) {
    EXPECT_FALSE(parse_aspect_mode(bad).has_value()) << bad;
  }
  EXPECT_EQ(static_cast<uint8_t>(AspectMode::Ratio16x9), 1);
  EXPECT_EQ(static_cast<uint8_t>(AspectMode::Stretch), 2);
}

}  // namespace
}  // namespace kavrin::d3d8
