/*
 * Checks crc32 against known values, then checks that Crc32, fed in pieces, reaches the same
 * result.
 */
#include "core/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kavrin {
namespace {

TEST(Crc32, MatchesTheIsoHdlcCheckValues) {
  const char* check = "123456789";
  EXPECT_EQ(crc32(check, std::strlen(check)), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32(fox, std::strlen(fox)), 0x414FA339u);
}

TEST(Crc32, RunningValueEqualsOneShotAcrossAnySplit) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  uint32_t whole = crc32(data.data(), data.size());
  // Splits 0 and 1000 make one update empty, which must leave the running value unchanged.
  for (size_t split : {0u, 1u, 17u, 500u, 999u, 1000u}) {
    Crc32 crc;
    crc.update(data.data(), split);
    crc.update(data.data() + split, data.size() - split);
    EXPECT_EQ(crc.value(), whole) << "split at " << split;
  }
  // Without an update the value matches crc32 of empty input.
  EXPECT_EQ(Crc32().value(), 0u);
}

}  // namespace
}  // namespace kavrin
