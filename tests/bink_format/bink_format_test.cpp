// The Bink file header and decoded audio frames to S16: no FFmpeg, no guest memory, so the
// sanitizer build runs them too.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/win32/binkw32.h"

namespace kavrin {
namespace {

std::vector<uint8_t> header_bytes(char revision, uint32_t n_tracks, size_t length) {
  std::vector<uint8_t> b(length, 0);
  std::memcpy(b.data(), "BIK", 3);
  b[3] = uint8_t(revision);
  if (length >= 44) std::memcpy(b.data() + 40, &n_tracks, 4);
  return b;
}

TEST(BinkHeader, RevisionsTracksAndDefaults) {
  auto h = parse_bink_header(header_bytes('i', 0, 44).data(), 44);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->tracks.empty());
  EXPECT_EQ(h->width, 1u);
  EXPECT_EQ(h->height, 1u);
  EXPECT_EQ(h->frames, 1u);
  EXPECT_EQ(h->fps_num, 30u);
  EXPECT_EQ(h->fps_den, 1u);
  EXPECT_EQ(frame_period_ns(*h), 33333333u);
  for (char r : {'b', 'e', 'j', 'k'}) EXPECT_FALSE(parse_bink_header(header_bytes(r, 0, 44).data(), 44)) << r;
  for (char r : {'f', 'g', 'h'}) EXPECT_TRUE(parse_bink_header(header_bytes(r, 0, 44).data(), 44)) << r;
  EXPECT_FALSE(parse_bink_header(header_bytes('i', 0, 43).data(), 43));
  // Tracks only when 1 to 64 fit in the bytes read.
  EXPECT_TRUE(parse_bink_header(header_bytes('i', 65, 4096).data(), 4096)->tracks.empty());
  EXPECT_TRUE(parse_bink_header(header_bytes('i', 3, 79).data(), 79)->tracks.empty());
  auto b = header_bytes('i', 2, 68);
  const uint32_t words[] = {0, 0, 22050u | 0x2000u << 16, 48000u | 0x1000u << 16, 7, 5};
  std::memcpy(b.data() + 44, words, sizeof words);
  auto two = parse_bink_header(b.data(), b.size());
  ASSERT_EQ(two->tracks.size(), 2u);
  EXPECT_EQ(two->tracks[0].rate, 22050);
  EXPECT_EQ(two->tracks[0].channels, 2);
  EXPECT_EQ(two->tracks[0].id, 7u);
  EXPECT_EQ(two->tracks[1].rate, 48000);
  EXPECT_EQ(two->tracks[1].channels, 1);
  EXPECT_EQ(two->tracks[1].id, 5u);
}

TEST(BinkAudio, FramesToSamplesTakeTheFramesOwnChannelsAndRate) {
  std::vector<AudioBlock> out;
  const float mono[] = {0.5f, -2.0f, -0.5f};
  const uint8_t* p1[8] = {reinterpret_cast<const uint8_t*>(mono)};
  append_audio_frame(out, 8, 3, 1, 22050, p1);  // FLTP mono
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].channels, 1);
  EXPECT_EQ(out[0].rate, 22050u);
  EXPECT_EQ(out[0].samples, (std::vector<int16_t>{16384, -32767, -16384}));
  // Interleaved float (RDFT) of three channels: the first two kept, pushed as a new block.
  const float three[] = {0.25f, -0.125f, 0.9f, 0.5f, 0.0f, 0.9f};
  const uint8_t* p3[8] = {reinterpret_cast<const uint8_t*>(three)};
  append_audio_frame(out, 3, 2, 3, 48000, p3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].channels, 2);
  EXPECT_EQ(out[1].samples, (std::vector<int16_t>{8192, -4096, 16384, 0}));
  // The same parameters again join that block; S16P with a missing second plane repeats the first.
  const int16_t left[] = {100, -200};
  const uint8_t* p2[8] = {reinterpret_cast<const uint8_t*>(left), nullptr};
  append_audio_frame(out, 6, 2, 2, 48000, p2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].samples.size(), 8u);
  EXPECT_EQ(out[1].samples[6], -200);
  EXPECT_EQ(out[1].samples[7], -200);
  // Unknown formats and empty frames add nothing; a rate of 0 counts as 1.
  append_audio_frame(out, 4, 2, 2, 48000, p2);
  append_audio_frame(out, 1, 0, 2, 48000, p2);
  EXPECT_EQ(out.size(), 2u);
  append_audio_frame(out, 1, 1, 1, 0, p2);
  EXPECT_EQ(out.back().rate, 1u);
}

}  // namespace
}  // namespace kavrin
