/*
 * Builds a Bink file in memory from a MovieSpec, with flat blocks for the picture and single-level
 * blocks for the sound. write_bink_movie makes the bytes of the frames first, since the header and
 * the index need their sizes, then writes header, index and frames in that order. Picture planes
 * and audio blocks go through a bit writer that pads them to 32 bits. bink_frame_offset reads the
 * index back, so it depends on the same header layout.
 */
#include "tests/support/bink_movie.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavrin::test {

namespace {

class BitWriter {
 public:
  // Bits fill a byte from the low end: put(1, 1) and then put(4, 6) in an empty writer give 0x0D.
  void put(uint32_t bits, uint64_t value) {
    for (uint32_t i = 0; i < bits; ++i) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= uint8_t(1u << (pos_ % 8));
      ++pos_;
    }
  }
  void align32() {
    while (pos_ % 32 != 0) put(1, 0);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

uint32_t lg(uint32_t v) {
  uint32_t r = 0;
  while (v >>= 1) ++r;
  return r;
}

// Revisions other than 'i' take a sign and a distance from 128: 200 becomes 72, and 100 becomes
// 0x80 | 28 = 0x9C. Zero is coded like 1, because a distance of 128 does not fit in seven bits.
uint8_t coded_colour(char revision, uint8_t v) {
  if (revision == 'i') return v;
  if (v >= 128) return uint8_t(v - 128);
  return uint8_t(0x80 | (128 - std::max<uint8_t>(v, 1)));
}

void write_plane(BitWriter& w, char revision, uint32_t plane_width, uint32_t bw, uint32_t bh,
                 const std::vector<uint8_t>& values) {
  // The width of each count field follows from the plane's size, so a decoder has to derive the
  // same widths to stay in step. With bw = 80, l_col is lg(5120 + 511) + 1 = 13 bits.
  const uint32_t w8 = (std::max<uint32_t>(plane_width, 8) + 7) / 8 * 8;
  const uint32_t l_bt = lg(w8 / 8 + 511) + 1, l_sbt = lg(w8 / 16 + 511) + 1, l_col = lg(bw * 64 + 511) + 1,
                 l_pat = lg(bw * 8 + 511) + 1, l_mv = lg(w8 / 8 + 511) + 1, l_run = lg(bw * 48 + 511) + 1;
  w.put(92, 0);
  for (uint32_t row = 0; row < bh; ++row) {
    w.put(l_bt, bw);
    w.put(1, 1);
    w.put(4, 6);
    // A zero count ends a list for the rest of the plane, so the unused lists get their count in
    // the first row and nothing in later rows.
    if (row == 0) w.put(l_sbt, 0);
    w.put(l_col, bw);
    w.put(1, 0);
    for (uint32_t b = 0; b < bw; ++b) {
      const uint8_t c = coded_colour(revision, values.at(size_t(row) * bw + b));
      w.put(4, c >> 4);
      w.put(4, c & 15);
    }
    if (row == 0) {
      w.put(l_pat, 0);
      for (int i = 0; i < 4; ++i) w.put(l_mv, 0);
      w.put(l_run, 0);
    }
  }
  w.align32();
}

std::vector<uint8_t> video_packet(const MovieSpec& s, const MoviePicture& p) {
  BitWriter w;
  const uint32_t lbx = luma_blocks_x(s), lby = luma_blocks_y(s), cbx = chroma_blocks_x(s), cby = chroma_blocks_y(s);
  if (s.alpha) {
    w.put(32, 0);
    write_plane(w, s.revision, s.width, lbx, lby, p.alpha);
  }
  if (s.revision == 'i') w.put(32, 0);
  write_plane(w, s.revision, s.width, lbx, lby, p.y);
  const bool v_first = s.revision == 'h' || s.revision == 'i';
  write_plane(w, s.revision, s.width / 2, cbx, cby, v_first ? p.v : p.u);
  write_plane(w, s.revision, s.width / 2, cbx, cby, v_first ? p.u : p.v);
  return w.bytes();
}

uint32_t frame_len(const MovieTrack& t) {
  uint32_t n = t.rate < 22050 ? 512 : t.rate < 44100 ? 1024 : 2048;
  if (!t.dct && t.stereo) n *= 2;
  return n;
}

// Stores v as a 23-bit number scaled by 2^(p - 23), then the sign. 10,000,000 is too large for 23
// bits, so it goes out as 5,000,000 with p = 24.
void put_float(BitWriter& w, double v) {
  const bool negative = v < 0;
  double m = std::fabs(v);
  int p = 23;
  while (m >= double(1 << 23) && p < 31) {
    m /= 2;
    ++p;
  }
  w.put(5, uint32_t(p));
  w.put(23, uint32_t(std::llround(m)));
  w.put(1, negative ? 1 : 0);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t luma_blocks_x(const MovieSpec& s) { return (s.width + 7) / 8; }
uint32_t luma_blocks_y(const MovieSpec& s) { return (s.height + 7) / 8; }
uint32_t chroma_blocks_x(const MovieSpec& s) { return (s.width + 15) / 16; }
uint32_t chroma_blocks_y(const MovieSpec& s) { return (s.height + 15) / 16; }

MoviePicture flat_picture(const MovieSpec& s, uint8_t y, uint8_t u, uint8_t v, uint8_t alpha) {
  MoviePicture p;
  p.y.assign(luma_blocks_x(s) * luma_blocks_y(s), y);
  p.alpha.assign(p.y.size(), alpha);
  p.u.assign(chroma_blocks_x(s) * chroma_blocks_y(s), u);
  p.v.assign(p.u.size(), v);
  return p;
}

// Neighbouring blocks share a sixteenth of their length. At 48000 Hz stereo without dct, n is 4096
// and overlap 256, which leaves (4096 - 256) / 2 = 1920 frames.
uint32_t bink_audio_block_frames(const MovieTrack& t) {
  const uint32_t n = frame_len(t), overlap = n / 16;
  return t.dct ? n - overlap : (n - overlap) / (t.stereo ? 2 : 1);
}

std::vector<uint8_t> bink_audio_packet(const MovieTrack& t, const MovieAudio& a) {
  if (a.blocks <= 0) return {};
  static constexpr uint32_t kBands[] = {100,  200,  300,  400,  510,  630,  770,  920,   1080,  1270,  1480,  1720,
                                        2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500};
  const uint32_t channels = t.stereo ? 2 : 1;
  // The band count follows from half the rate: 22050 Hz mono gives r2 = 11025, which first fits
  // under 12000 at n = 22, so bands is 23.
  const uint32_t r2 = (uint32_t(t.rate) * (t.dct ? 1 : channels) + 1) / 2;
  uint32_t bands = 25;
  for (uint32_t n = 0; n < 24; ++n)
    if (r2 <= kBands[n]) {
      bands = n + 1;
      break;
    }
  const uint32_t n = frame_len(t);
  BitWriter w;
  for (int b = 0; b < a.blocks; ++b) {
    if (t.dct) w.put(2, 0);
    const uint32_t coded = t.dct ? channels : 1;
    for (uint32_t c = 0; c < coded; ++c) {
      double c0, c1;
      if (t.dct) {
        c0 = 16.0 * (c == 0 ? a.left : a.right);
        c1 = 0;
      } else if (t.stereo) {
        // Both channels interleave in one transform, where c0 is constant and c1 changes sign from
        // sample to sample. Levels 100 and 40 give c0 = 4480 and c1 = 1920: their sum is 64 * 100
        // for left, their difference 64 * 40 for right.
        c0 = 32.0 * (a.left + a.right);
        c1 = 32.0 * (a.left - a.right);
      } else {
        c0 = 32.0 * a.left;
        c1 = 0;
      }
      put_float(w, c0);
      put_float(w, c1);
      w.put(bands * 8, 0);
      // Zero runs of 512 cover the n - 2 coefficients after the two floats; n = 2048 takes four.
      for (uint32_t k = 0; k < (n - 2 + 511) / 512; ++k) {
        w.put(1, 1);
        w.put(4, 15);
        w.put(4, 0);
      }
    }
    w.align32();
  }
  std::vector<uint8_t> out;
  put32(out, uint32_t(a.blocks) * bink_audio_block_frames(t) * channels * 2);
  out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  out.resize(out.size() + a.trailing, 0);
  return out;
}

std::vector<uint8_t> write_bink_movie(const MovieSpec& s) {
  const uint32_t nf = uint32_t(s.frames.size()), nt = uint32_t(s.tracks.size());
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < nf; ++i) {
    std::vector<uint8_t> f;
    for (uint32_t t = 0; t < nt; ++t) {
      std::vector<uint8_t> packet;
      if (i < s.audio.size() && t < s.audio[i].size()) packet = bink_audio_packet(s.tracks[t], s.audio[i][t]);
      put32(f, uint32_t(packet.size()));
      f.insert(f.end(), packet.begin(), packet.end());
    }
    auto video = video_packet(s, s.frames[i]);
    f.insert(f.end(), video.begin(), video.end());
    frames.push_back(std::move(f));
  }
  std::vector<uint8_t> out;
  out.insert(out.end(), {'B', 'I', 'K', uint8_t(s.revision)});
  put32(out, 0);
  put32(out, nf);
  size_t largest = 0;
  for (auto& f : frames) largest = std::max(largest, f.size());
  put32(out, uint32_t(largest));
  put32(out, 0);
  put32(out, s.width);
  put32(out, s.height);
  put32(out, s.fps_num);
  put32(out, s.fps_den);
  put32(out, s.alpha ? 0x00100000 : 0);
  put32(out, nt);
  for (uint32_t t = 0; t < nt; ++t) put32(out, 0);
  for (const auto& t : s.tracks) put32(out, t.rate | uint32_t((t.stereo ? 0x2000 : 0) | (t.dct ? 0x1000 : 0)) << 16);
  for (const auto& t : s.tracks) put32(out, t.id);
  const size_t index_at = out.size();
  out.resize(out.size() + 4 * (nf + 1));
  uint32_t offset = uint32_t(out.size());
  for (uint32_t i = 0; i < nf; ++i) {
    // Bit 0 is a flag, which bink_frame_offset masks off. The extra last entry holds the end of
    // the file without it.
    set32(out, index_at + 4 * i, offset | 1);
    offset += uint32_t(frames[i].size());
  }
  set32(out, index_at + 4 * nf, offset);
  for (auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  set32(out, 4, uint32_t(out.size() - 8));
  return out;
}

// The index starts after 44 header bytes and three words per track. Passing the frame count as
// `frame` gives the end of the last frame.
uint32_t bink_frame_offset(const std::vector<uint8_t>& movie, uint32_t frame) {
  uint32_t nt;
  std::memcpy(&nt, movie.data() + 40, 4);
  uint32_t v;
  std::memcpy(&v, movie.data() + 44 + 12 * nt + 4 * frame, 4);
  return v & ~1u;
}

}  // namespace kavrin::test
