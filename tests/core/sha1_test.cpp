/*
 * Checks sha1 against known digests, and sha1_hex separately on a hand-filled digest, so a
 * formatting mistake shows apart from a hashing one.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/pe.h"

namespace kavrin {
namespace {

std::string hex_of(const std::string& s) {
  return sha1_hex(sha1(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(Sha1, FipsVectors) {
  EXPECT_EQ(hex_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes fill exactly 15625 blocks of 64, so the padding needs its own block.
  EXPECT_EQ(hex_of(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, HexIsFortyLowerCaseDigitsInByteOrder) {
  Sha1Digest d{};
  d[0] = 0x0A;
  d[1] = 0xFF;
  d[19] = 0x01;
  std::string hex = sha1_hex(d);
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex, "0aff000000000000000000000000000000000001");
}

}  // namespace
}  // namespace kavrin
