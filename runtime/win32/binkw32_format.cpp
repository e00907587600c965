// The parts of the Bink emulation that touch neither FFmpeg nor guest memory: the file header,
// the black picture and decoded audio frames to S16. Built into the sanitizer tests too.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/bytes.h"

#include "runtime/win32/binkw32.h"

namespace kavrin {

namespace {

// Reads the movie header and prepares plain data for playback: frame timing, a black picture and
// S16 audio. parse_bink_header replaces zero sizes, counts and rates with usable values, so later
// divisions and allocations start from at least 1. append_audio_frame sends float samples through
// float_to_i16 and grows the caller's block list. Nothing is shared between calls.
constexpr uint32_t kStereoTrackFlag = 0x2000;
// FFmpeg's sample formats (AVSampleFormat), stable across its majors.
constexpr int kS16 = 1;
constexpr int kFlt = 3;
constexpr int kS16p = 6;
constexpr int kFltp = 8;

}  // namespace

std::optional<BinkHeader> parse_bink_header(const uint8_t* b, size_t length) {
  if (length < 44 || b[0] != 'B' || b[1] != 'I' || b[2] != 'K' || b[3] < 'f' || b[3] > 'i') return std::nullopt;
  BinkHeader h;
  std::memcpy(h.signature, b, 4);
  h.size = load_le32(b + 4);
  h.frames = std::max<uint32_t>(load_le32(b + 8), 1);
  h.largest_frame = load_le32(b + 12);
  h.width = std::max<uint32_t>(load_le32(b + 20), 1);
  h.height = std::max<uint32_t>(load_le32(b + 24), 1);
  h.fps_num = load_le32(b + 28) == 0 ? 30 : load_le32(b + 28);
  h.fps_den = std::max<uint32_t>(load_le32(b + 32), 1);
  h.flags = load_le32(b + 36);
  const uint32_t n = load_le32(b + 40);
  // Three tables of n four-byte entries follow the 44 fixed bytes. The first is skipped, the
  // second holds rate and flags, the third the ids: for n = 2 they start at 44, 52 and 60 and end
  // at 68. A bad count or a short buffer leaves the tracks empty, yet the header is still
  // returned.
  if (n >= 1 && n <= 64 && length >= 44 + 12 * size_t(n)) {
    for (uint32_t i = 0; i < n; ++i) {
      BinkTrack t;
      t.rate = load_le16(b + 44 + 4 * n + 4 * i);
      t.channels = (load_le16(b + 46 + 4 * n + 4 * i) & kStereoTrackFlag) != 0 ? 2 : 1;
      t.id = load_le32(b + 44 + 8 * n + 4 * i);
      h.tracks.push_back(t);
    }
  }
  return h;
}

uint64_t frame_period_ns(const BinkHeader& h) {
  const uint64_t num = h.fps_num == 0 ? 1 : h.fps_num;
  const uint64_t den = h.fps_den == 0 ? 1 : h.fps_den;
  // 30 over 1 gives 33333333 ns. The product fits 64 bits even for the largest 32-bit denominator,
  // and the floor of 1 covers rates above one frame per nanosecond.
  return std::max<uint64_t>(den * 1000000000ull / num, 1);
}

BinkFrame black_frame(uint32_t width, uint32_t height) {
  BinkFrame f;
  f.width = width;
  f.height = height;
  // Luma 16 with chroma 128 is what the colour conversion maps to RGB 0.
  f.y.assign(size_t(width) * height, 16);
  f.u.assign(size_t(f.chroma_width()) * f.chroma_height(), 128);
  f.v = f.u;
  return f;
}

int16_t float_to_i16(float x) {
  // clamp would let NaN through, and converting it to an integer is undefined.
  if (std::isnan(x)) x = 0;
  const double v = std::round(double(std::clamp(x, -1.0f, 1.0f)) * 32767.0);
  return int16_t(std::clamp(v, -32768.0, 32767.0));
}

void append_audio_frame(std::vector<AudioBlock>& out, int format, int n, int channels, int rate,
                        const uint8_t* const* planes) {
  if (n < 1 || channels < 1 || planes[0] == nullptr) return;
  const int keep = std::min(channels, 2);
  const bool planar = format == kS16p || format == kFltp;
  if (format != kS16 && format != kS16p && format != kFlt &&
      format != kFltp)
    return;
  const uint32_t r = std::max(rate, 1);
  // The kept channel count is compared, so a six-channel frame can extend a stereo block of the
  // same rate.
  if (out.empty() || out.back().rate != r || out.back().channels != keep) out.push_back({{}, r, uint16_t(keep)});
  std::vector<int16_t>& s = out.back().samples;
  s.reserve(s.size() + size_t(n) * keep);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < keep; ++c) {
      // A missing second plane repeats the first.
      const uint8_t* plane = planar ? (planes[c] != nullptr ? planes[c] : planes[0]) : planes[0];
      // Interleaved data is stepped by the source channel count to pass over dropped channels:
      // with 6 channels, i = 2 and c = 1 read sample 13.
      const size_t index = planar ? size_t(i) : size_t(i) * channels + c;
      if (format == kS16 || format == kS16p) {
        int16_t v;
        std::memcpy(&v, plane + 2 * index, 2);
        s.push_back(v);
      } else {
        float v;
        std::memcpy(&v, plane + 4 * index, 4);
        s.push_back(float_to_i16(v));
      }
    }
  }
}

}  // namespace kavrin
