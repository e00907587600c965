// Bink movies: the header, the audio and colour conversions, and the handlers on generated movies
// decoded by the machine's FFmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "runtime/win32/program.h"
#include "runtime/win32/binkw32.h"
#include "tests/runtime/handler_fixture.h"
#include "tests/support/bink_movie.h"
#include "tests/support/files.h"

namespace kavrin {
namespace {

using namespace kavrin::bink;
using test::MovieAudio;
using test::MovieSpec;
using test::MovieTrack;

// Checks run at three levels: the row converter on hand-filled pictures, the Bink handlers called
// as a guest would call them, and the audio clock on bare structures. A handler test writes a
// movie, opens it to get the guest address of its record, then alternates decode, copy and
// advance. Results are read from the guest record, a guest surface, the host-side movie kept under
// that address, or the mixer's aux ring. Some tests swap the FFmpeg loader, a setting that
// outlives the test unless it is reset.
std::vector<uint8_t> header_bytes(char revision, uint32_t n_tracks, size_t length) {
  // Everything not set below stays zero. The length must be at least 4, because the signature and
  // revision are written unconditionally.
  std::vector<uint8_t> b(length, 0);
  std::memcpy(b.data(), "BIK", 3);
  b[3] = uint8_t(revision);
  // The track count ends at byte 44, so a shorter header goes without it instead of writing past
  // the buffer.
  if (length >= 44) std::memcpy(b.data() + 40, &n_tracks, 4);
  return b;
}

// Overwrites the planes at the sizes black_frame gave them. As each plane is uniform, the expected
// colour does not depend on which chroma sample a pixel uses.
BinkFrame frame_of(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
  BinkFrame f = black_frame(w, h);
  std::fill(f.y.begin(), f.y.end(), y);
  std::fill(f.u.begin(), f.u.end(), u);
  std::fill(f.v.begin(), f.v.end(), v);
  return f;
}

TEST(BinkColour, EquationsAndLayouts) {
  struct Case {
    uint8_t y, u, v, r, g, b;
  };
  // Worked by hand from the integer equations. Y 128 with neutral chroma gives (298 * 112 + 128)
  // >> 8 = 130. All zeros still gives a green of (-4768 + 12800 + 26624 + 128) >> 8 = 135, while
  // red and blue go negative and clamp to 0.
  const Case cases[] = {{16, 128, 128, 0, 0, 0},       {235, 128, 128, 255, 255, 255}, {128, 128, 128, 130, 130, 130},
                        {0, 0, 0, 0, 135, 0},           {255, 255, 255, 255, 125, 255}, {81, 90, 240, 255, 0, 0}};
  for (const Case& c : cases) {
    BinkFrame f = frame_of(3, 1, c.y, c.u, c.v);
    uint8_t out[12];
    convert_yuv_row(f, 0, 3, 2, out);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(out[3 * j], c.r) << int(c.y);
      EXPECT_EQ(out[3 * j + 1], c.g) << int(c.y);
      EXPECT_EQ(out[3 * j + 2], c.b) << int(c.y);
    }
  }
  auto u16 = [](const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); };
  BinkFrame white = frame_of(3, 2, 235, 128, 128);
  uint8_t out[12];
  for (uint32_t type : {7u, 8u, 9u, 10u}) {
    convert_yuv_row(white, 1, 3, type, out);
    // Types 7 and 9 hold five bits per channel and leave bit 15 clear; 8 and 10 give green a sixth
    // bit and fill the word.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(u16(out + 2 * j), (type == 7 || type == 9) ? 0x7FFF : 0xFFFF) << type;
  }
  BinkFrame red = frame_of(1, 1, 81, 90, 240);
  convert_yuv_row(red, 0, 1, 1, out);
  // Type 1 stores blue first, so red is the third byte and lands in bits 16 to 23.
  EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16, 0xFF0000);
  convert_yuv_row(red, 0, 1, 3, out);
  // The cast keeps the shift unsigned: 255 << 24 does not fit an int.
  EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24, 0xFFFF0000u);
  convert_yuv_row(red, 0, 1, 6, out);  // no alpha plane: 255
  EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24, 0xFF0000FFu);
  convert_yuv_row(red, 0, 1, 9, out);
  // Red is 255 >> 3 = 31, placed at bit 10 for type 9 (0x7C00) and at bit 11 for type 10 (0xF800).
  EXPECT_EQ(u16(out), 0x7C00);
  convert_yuv_row(red, 0, 1, 10, out);
  EXPECT_EQ(u16(out), 0xF800);
}

TEST(BinkColour, OddWidthUsesTheLastChromaSample) {
  // Three pixels share two chroma samples: the first serves pixels 0 and 1, the second pixel 2
  // alone. Pixel 0 must therefore stay grey when only the second changes.
  BinkFrame f = frame_of(3, 1, 128, 128, 128);
  f.v[1] = 240;  // chroma of pixel 2
  uint8_t out[12];
  convert_yuv_row(f, 0, 3, 4, out);
  EXPECT_EQ(out[0], 130);
  EXPECT_EQ(out[8], 255);  // R of pixel 2: (298*128 + 409*240 - 56992) >> 8 clamps
}

class BinkHandlers : public test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    build_import_registry(registry_);
    // A directory named after the running test keeps movies of different tests apart. Both the
    // game and the current directory point there, so a bare name such as "intro.bik" resolves to
    // it.
    dir_ = test::scratch_dir(std::string("bink-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    win32_->options.game_dir = dir_;
    win32_->directory.current_dir = dir_;
  }
  // Restores the default loader after every test; otherwise a fake one would stay in force for the
  // tests that need real decoding.
  void TearDown() override { set_ffmpeg_loader(nullptr); }

  // Runs a handler that is expected to complete and returns its eax. A handler error is reported
  // as a failure without ending the test, so a case that expects an error calls stdcall directly.
  template <auto F>
  uint32_t call(const std::vector<uint32_t>& args) {
    HandlerResult r = stdcall<F>(args);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return eax();
  }
  // Returns the guest address of the movie record, or 0 when the open is refused. Writing an
  // existing name replaces that file.
  uint32_t open(const std::string& name, const std::vector<uint8_t>& bytes, uint32_t flags = 0) {
    test::write_file(dir_ + "/" + name, bytes);
    return call<BinkOpen>({cstr(name), flags});
  }
  // Throws for an address with no open movie. BinkClose removes the entry, so a reference taken
  // here must not be used after it.
  BinkMovie& movie(uint32_t b) { return win32_->bink.movies.at(b); }
  Mixer& mixer() { return *win32_->sound.mixer; }
  std::vector<uint32_t> record(uint32_t b) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 14; ++i) words.push_back(get(b + 4 * i));
    return words;
  }
  // Pixel (x, y) of a copy of type `type` into a fresh tightly packed surface.
  std::vector<uint8_t> copy(uint32_t b, uint32_t type, uint32_t w, uint32_t h) {
    // Pitch is exactly one row of pixels, so pixel (x, y) starts at (y * w + x) * bpp in the
    // returned bytes.
    const uint32_t bpp = bink_bytes_per_pixel(type);
    const uint32_t surface = alloc(w * h * bpp);
    EXPECT_EQ(call<BinkCopyToBuffer>({b, surface, w * bpp, h, 0, 0, type}), 0u);
    std::vector<uint8_t> out(w * h * bpp);
    std::memcpy(out.data(), arena_.host(surface), out.size());
    return out;
  }

  std::string dir_;
};

// Three frames of 32x16 with a distinct luma per block and frame, chroma 128 (grey) so that
// R = G = B = clamp((298 Y - 4640) >> 8).
MovieSpec three_frames() {
  MovieSpec s;
  for (int f = 0; f < 3; ++f) {
    auto p = test::flat_picture(s, 16, 128, 128);
    for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = uint8_t(16 + 20 * i + 45 * f);
    s.frames.push_back(p);
  }
  return s;
}
// With chroma at 128 the U and V terms vanish, and -4640 is -298 * 16 + 128. Luma 36 gives (10728
// - 4640) >> 8 = 23.
uint8_t grey(int y) { return uint8_t(std::clamp((298 * y - 4640) >> 8, 0, 255)); }

TEST_F(BinkHandlers, RecordFramesPixelsAndLoop) {
  const uint32_t b = open("intro.bik", test::write_bink_movie(three_frames()), 0x4000);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(movie(b).decoder_state, kBinkVideoOnly);
  auto r = record(b);
  // The open flags come back in word 8. Words 10 and 11 are taken from the record itself, so this
  // comparison says nothing about them.
  EXPECT_EQ(r, (std::vector<uint32_t>{32, 16, 3, 1, 0, 25, 1, 0, 0x4000, 0x694B4942, r[10], r[11], 0, 0}));
  EXPECT_EQ(call<BinkCopyToBuffer>({b, alloc(64), 64, 1, 0, 0, 3}), 1u);  // no picture yet
  for (uint32_t f = 0; f < 3; ++f) {
    call<BinkDoFrame>({b});
    // Offsets 12 and 16 are words 3 and 4, the current and the last decoded frame. Both count from
    // 1, and they agree between a decode and the next advance.
    EXPECT_EQ(get(b + 12), f + 1);
    EXPECT_EQ(get(b + 16), f + 1);
    auto px = copy(b, 4, 32, 16);
    // Block (bx, by) of frame f: luma 16 + 20 (by * 4 + bx) + 45 f.
    for (uint32_t by = 0; by < 2; ++by)
      for (uint32_t bx = 0; bx < 4; ++bx) {
        const uint8_t want = grey(16 + 20 * int(by * 4 + bx) + 45 * int(f));
        // Probes column 3 of the bottom row of each block, four bytes per pixel. For bx 2, by 1
        // that is row 15, column 19: (15 * 32 + 19) * 4 = 1996.
        const size_t at = (size_t(by * 8 + 7) * 32 + bx * 8 + 3) * 4;
        EXPECT_EQ(px[at], want) << f << " " << bx << "," << by;
        EXPECT_EQ(px[at + 3], 255);
      }
    call<BinkNextFrame>({b});
  }
  // Wrapped: frame 1, last frame still 3 until the next DoFrame.
  EXPECT_EQ(get(b + 12), 1u);
  EXPECT_EQ(get(b + 16), 3u);
  call<BinkDoFrame>({b});
  EXPECT_EQ(copy(b, 4, 32, 16)[0], grey(16));
  EXPECT_EQ(call<BinkClose>({b}), 0u);
  EXPECT_TRUE(win32_->bink.movies.empty());
  // The record is already gone from the table, and closing it again still returns 0.
  EXPECT_EQ(call<BinkClose>({b}), 0u);
}

TEST_F(BinkHandlers, AlphaAndPlaneOrder) {
  MovieSpec s;
  s.alpha = true;
  auto p = test::flat_picture(s, 128, 128, 128, 77);
  p.alpha[1] = 200;  // block x 8..15 of the first row
  s.frames.push_back(p);
  uint32_t b = open("alpha.bik", test::write_bink_movie(s));
  call<BinkDoFrame>({b});
  ASSERT_TRUE(movie(b).picture->alpha);
  auto px = copy(b, 5, 32, 16);
  EXPECT_EQ(px[3], 77);
  // Pixel 8 is the first one of the second alpha block, so this also fixes the width of a block.
  EXPECT_EQ(px[8 * 4 + 3], 200);
  // Type 3 writes 255 even though this movie carries an alpha plane.
  EXPECT_EQ(copy(b, 3, 32, 16)[3], 255);
  // 'h': V before U in the file, coded colours; U 90, V 240 is red.
  MovieSpec h;
  h.revision = 'h';
  h.frames.push_back(test::flat_picture(h, 81, 90, 240));
  b = open("h.bik", test::write_bink_movie(h));
  call<BinkDoFrame>({b});
  // Were U and V taken in the wrong order, the pixel would come out as about (15, 63, 255), a
  // blue, and all three checks would fail.
  px = copy(b, 4, 32, 16);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 0);
}

TEST_F(BinkHandlers, ClippingAndPitch) {
  MovieSpec s;
  s.width = 16;
  s.height = 16;
  auto p = test::flat_picture(s, 16, 128, 128);
  p.y = {235, 16, 16, 235};  // white top-left and bottom-right blocks
  s.frames.push_back(p);
  const uint32_t b = open("clip.bik", test::write_bink_movie(s));
  call<BinkDoFrame>({b});
  const uint32_t surface = alloc(64 * 20);
  // The fill marks bytes that no copy has touched. Neither black nor white pixels contain 0xAB, so
  // a stray write is visible.
  std::memset(arena_.host(surface), 0xAB, 64 * 20);
  auto at = [&](uint32_t row, uint32_t col) { return arena_.host(surface)[row * 64 + col * 4]; };
  // Negative y drops the top rows; a large x leaves nothing; a negative x starts at column 0.
  EXPECT_EQ(call<BinkCopyToBuffer>({b, surface, 64, 20, 0, uint32_t(-10), 0x1003}), 0u);
  EXPECT_EQ(at(0, 0), 0);     // picture row 10: black left block
  EXPECT_EQ(at(0, 8), 255);   // white right block
  EXPECT_EQ(at(6, 0), 0xAB);  // rows 6.. untouched
  // An x equal to the 16-pixel row leaves no columns. The call still succeeds, and row 10 keeps
  // its fill.
  EXPECT_EQ(call<BinkCopyToBuffer>({b, surface, 64, 20, 16, 0, 3}), 0u);
  EXPECT_EQ(at(10, 0), 0xAB);
  EXPECT_EQ(call<BinkCopyToBuffer>({b, surface, 64, 20, uint32_t(-5), 10, 3}), 0u);
  EXPECT_EQ(at(10, 0), 255);
  // Negative pitch: picture row i at dest - 64 i.
  const uint32_t bottom = surface + 64 * 19;
  EXPECT_EQ(call<BinkCopyToBuffer>({b, bottom, uint32_t(-64), 16, 0, 0, 3}), 0u);
  // Picture row 0 lands on surface row 19 and row 15 on surface row 4, so the white left block is
  // at the bottom and the black one above it.
  EXPECT_EQ(at(19, 0), 255);
  EXPECT_EQ(at(19 - 15, 0), 0);
  EXPECT_EQ(at(19 - 15, 8), 255);
  for (uint32_t bad : {0u, 11u}) EXPECT_EQ(call<BinkCopyToBuffer>({b, surface, 64, 20, 0, 0, bad}), 1u);
  // A bad type, a null destination or a zero pitch returns 1 and the guest carries on, unlike the
  // unmapped address below, which makes the handler itself fail.
  EXPECT_EQ(call<BinkCopyToBuffer>({b, 0, 64, 20, 0, 0, 3}), 1u);
  EXPECT_EQ(call<BinkCopyToBuffer>({b, surface, 0, 20, 0, 0, 3}), 1u);
  // An unmapped destination stops the thread.
  EXPECT_FALSE(stdcall<BinkCopyToBuffer>({b, 0x1000, 64, 16, 0, 0, 3}).ok());
}

// Every sample pair of the aux ring, which runs at 48000 Hz with no device open.
std::vector<std::pair<int16_t, int16_t>> ring_pairs(const Mixer& m) {
  std::vector<std::pair<int16_t, int16_t>> out;
  // Adding to i, not subtracting from the size, keeps the test right for an empty ring, where
  // size() - 1 would wrap around. An odd last sample is left out.
  for (size_t i = 0; i + 1 < m.aux_ring.size(); i += 2) out.emplace_back(m.aux_ring[i], m.aux_ring[i + 1]);
  return out;
}

TEST_F(BinkHandlers, MovieAudioReachesTheAuxStream) {
  struct Case {
    MovieTrack track;
    int left, right;
  };
  const Case cases[] = {{{48000, true, false, 1}, 8192, -4096}, {{22050, false, true, 1}, 1000, 1000}};
  for (const Case& c : cases) {
    MovieSpec s = three_frames();
    s.tracks = {c.track};
    s.audio.assign(3, {MovieAudio{1, c.left, c.right}});
    const uint32_t b = open("sound.bik", test::write_bink_movie(s));
    ASSERT_EQ(movie(b).decoder_state, kBinkVideoAudio);
    for (int f = 0; f < 3; ++f) call<BinkDoFrame>({b}), call<BinkNextFrame>({b});
    auto pairs = ring_pairs(mixer());
    // Nothing drains the ring, so after three frames it should hold three blocks converted to
    // 48000 Hz. The 3% leaves room for samples the resampler holds back or adds.
    const double want = 3.0 * test::bink_audio_block_frames(c.track) * 48000 / c.track.rate;
    EXPECT_NEAR(double(pairs.size()), want, want * 0.03) << c.track.rate;
    // The level is constant, so it must survive decoding and resampling exactly; a ramp or a
    // swapped channel fails here.
    for (auto [l, r] : pairs) {
      ASSERT_EQ(l, c.left) << c.track.rate;
      ASSERT_EQ(r, c.right) << c.track.rate;
    }
    // Sound off: nothing more is queued.
    EXPECT_EQ(call<BinkSetSoundOnOff>({b, 0}), 0u);
    const size_t before = mixer().aux_ring.size();
    // The movie has wrapped to frame 1, which carries audio, so an unchanged ring is due to the
    // switch and not to a lack of packets.
    call<BinkDoFrame>({b});
    EXPECT_EQ(mixer().aux_ring.size(), before);
    call<BinkClose>({b});
    // Closing must empty the ring, or the next case would count this movie's samples as its own.
    EXPECT_TRUE(mixer().aux_ring.empty());
  }
}

TEST_F(BinkHandlers, BadAudioPacketSilencesOnePacketOnly) {
  MovieSpec s = three_frames();
  s.frames.push_back(s.frames[0]);
  s.frames.push_back(s.frames[1]);
  MovieTrack t{48000, true, false, 1};
  s.tracks = {t};
  s.audio.assign(5, {MovieAudio{1, 8192, -4096}});
  s.audio[1][0].trailing = 8;  // frame 2's packet fails after its block
  auto bytes = test::write_bink_movie(s);
  const uint32_t b = open("bad.bik", bytes);
  size_t last = 0;
  int frames_with_level = 0;
  for (int f = 0; f < 5; ++f) {
    call<BinkDoFrame>({b});
    call<BinkNextFrame>({b});
    auto pairs = ring_pairs(mixer());
    // Counts a frame only if the ring grew during it and now ends at the expected level; the size
    // test stops an old tail from counting twice. Frames before index 2 are left out because the
    // damaged packet is at index 1.
    if (pairs.size() > last && pairs.back() == std::make_pair<int16_t, int16_t>(8192, -4096) && f >= 2)
      ++frames_with_level;
    last = pairs.size();
  }
  // Three frames follow the damaged one; asking for two allows one of them to queue nothing.
  EXPECT_GE(frames_with_level, 2);
}

TEST_F(BinkHandlers, TrackChoiceAndSoundTrackList) {
  MovieSpec s = three_frames();
  s.tracks = {{22050, false, true, 5}, {48000, true, false, 7}};
  auto bytes = test::write_bink_movie(s);
  const uint32_t ids = alloc(4 * 40);
  // The list reads 7, 5, 102, 103 and so on up to 139. Forty ids are offered, and the check below
  // expects 32 to be kept.
  for (uint32_t i = 0; i < 40; ++i) put(ids + 4 * i, i == 0 ? 7 : i == 1 ? 5 : 100 + i);
  EXPECT_EQ(call<BinkSetSoundTrack>({40, ids}), 1u);
  EXPECT_EQ(win32_->bink.sound_track_ids.size(), 32u);
  uint32_t b = open("tracks.bik", bytes);
  // Id 7 is first in the list but second in the file, so the order of the list decides. Its stream
  // index is 2, after the video and the other track.
  EXPECT_EQ(movie(b).track->id, 7u);
  EXPECT_EQ(movie(b).audio_stream_index, 2u);
  EXPECT_TRUE(movie(b).sound_on);
  // An empty list selects no track, and movies opened afterwards have their sound off. The choice
  // is made at open, so the movie has to be opened again to see it.
  call<BinkSetSoundTrack>({0, ids});
  b = open("tracks.bik", bytes);
  EXPECT_FALSE(movie(b).track);
  EXPECT_FALSE(movie(b).sound_on);
  call<BinkSetSoundTrack>({3, 0});
  EXPECT_FALSE(win32_->bink.movie_sound_off);
  // A pause flag of 5 comes back as 1; an address that belongs to no movie gives 0.
  EXPECT_EQ(call<BinkPause>({b, 5}), 1u);
  EXPECT_EQ(call<BinkPause>({0x1234, 1}), 0u);
}

TEST_F(BinkHandlers, FailedOpens) {
  EXPECT_EQ(call<BinkOpen>({0, 0}), 0u);
  EXPECT_EQ(call<BinkOpen>({cstr("missing.bik"), 0}), 0u);
  // One byte short of the 44 the header needs. The next case is long enough but is refused for its
  // revision letter.
  EXPECT_EQ(open("short.bik", header_bytes('i', 0, 43)), 0u);
  EXPECT_EQ(open("j.bik", header_bytes('j', 0, 44)), 0u);
  // A valid header over an unreadable body: a movie without decoders.
  const uint32_t b = open("body.bik", header_bytes('i', 0, 44));
  ASSERT_NE(b, 0u);
  EXPECT_EQ(movie(b).decoder_state, kBinkNoDecoders);
  call<BinkDoFrame>({b});
  // The header holds zeros after its revision, and still a one-pixel copy succeeds and gives
  // opaque black.
  EXPECT_EQ(copy(b, 4, 1, 1), (std::vector<uint8_t>{0, 0, 0, 255}));
}

void* no_library(const char*) { return nullptr; }
void* fake_symbol(void*, const char* name) {
  // The major version sits above bit 16, so this reports 60. Every other symbol is reported as
  // absent.
  static unsigned (*const version)() = [] { return 60u << 16; };
  return std::strcmp(name, "avutil_version") == 0 ? reinterpret_cast<void*>(version) : nullptr;
}
// A non-null dummy handle makes the library look loaded. It is never dereferenced, since
// fake_symbol and no_close ignore it.
void* fake_open(const char*) { return reinterpret_cast<void*>(1); }
void no_close(void*) {}

TEST_F(BinkHandlers, WithoutFfmpegTheLineOnceAndBlackPictures) {
  // Static because the loader is registered by address and has to stay valid until TearDown resets
  // it.
  static const FfmpegLoader absent{no_library, fake_symbol, no_close};
  set_ffmpeg_loader(&absent);
  win32_->options.headless = false;
  auto bytes = test::write_bink_movie(three_frames());
  ::testing::internal::CaptureStderr();
  const uint32_t b = open("a.bik", bytes);
  // A second open must add nothing: the captured text is compared whole, with the message in it
  // once.
  open("b.bik", bytes);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kavrin: FFmpeg (libavcodec/libavformat/libavutil) not found; skipping Bink FMV playback\n");
  EXPECT_EQ(movie(b).decoder_state, kBinkNoDecoders);
  call<BinkDoFrame>({b});
  EXPECT_EQ(copy(b, 4, 2, 1), (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));
  // Without decoders there is no wait even though headless is off; a decodable movie would return
  // 1 this soon after its open.
  EXPECT_EQ(call<BinkWait>({b}), 0u);
  // The frame number still goes 1, 2, 3 and back to 1, so a guest loop that counts frames can
  // finish.
  call<BinkNextFrame>({b});
  call<BinkNextFrame>({b});
  call<BinkNextFrame>({b});
  EXPECT_EQ(get(b + 12), 1u);
}

TEST_F(BinkHandlers, AnotherMajorNamesBothVersions) {
  static const FfmpegLoader other{fake_open, fake_symbol, no_close};
  set_ffmpeg_loader(&other);
  win32_->options.headless = false;
  ::testing::internal::CaptureStderr();
  open("a.bik", test::write_bink_movie(three_frames()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kavrin: FFmpeg libavutil major version 60 found, 57 needed; skipping Bink FMV playback\n");
}

TEST_F(BinkHandlers, HeadlessPrintsNothingAndNeverWaits) {
  static const FfmpegLoader absent{no_library, fake_symbol, no_close};
  // Headless keeps the fixture's setting here, and only the silence is checked; the wait under
  // headless is tested in WaitPacesByTheDeadline.
  set_ffmpeg_loader(&absent);
  ::testing::internal::CaptureStderr();
  open("a.bik", test::write_bink_movie(three_frames()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(BinkHandlers, WaitPacesByTheDeadline) {
  MovieSpec s;
  for (int i = 0; i < 50; ++i) s.frames.push_back(test::flat_picture(s, 16, 128, 128));
  const uint32_t b = open("pace.bik", test::write_bink_movie(s));
  EXPECT_EQ(call<BinkWait>({b}), 0u);  // --headless never waits
  win32_->options.headless = false;
  EXPECT_EQ(call<BinkWait>({b}), 1u);  // the first frame is due one period after the open
  // The clock starts slightly after the open that set the first deadline, so 50 periods of 40 ms
  // may measure a little under 2 s; hence the bound of 1.9.
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < 50; ++f) {
    while (call<BinkWait>({b}) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    call<BinkDoFrame>({b});
    call<BinkNextFrame>({b});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(call<BinkPause>({b, 1}), 1u);
  // A paused movie keeps reporting that its frame is not due. A frame limit takes precedence over
  // that, so a limited run cannot hang on a pause.
  EXPECT_EQ(call<BinkWait>({b}), 1u);
  win32_->options.max_frames = 10;
  EXPECT_EQ(call<BinkWait>({b}), 0u);  // even paused
}

TEST_F(BinkHandlers, NextFrameDeadlineRule) {
  MovieSpec s;
  for (int i = 0; i < 5; ++i) s.frames.push_back(test::flat_picture(s, 16, 128, 128));
  const uint32_t b = open("deadline.bik", test::write_bink_movie(s));
  using namespace std::chrono;
  // One second late, simply adding a period would leave 960 ms to catch up in a burst. The
  // deadline is instead pulled to two periods, 80 ms, before now. The exact moment inside the
  // handler is unknown, so it is bracketed by before and after.
  movie(b).deadline = steady_clock::now() - seconds(1);
  const auto before = steady_clock::now();
  call<BinkNextFrame>({b});
  const auto after = steady_clock::now();
  EXPECT_GE(movie(b).deadline, before - milliseconds(80));
  EXPECT_LE(movie(b).deadline, after - milliseconds(80));
  const auto future = steady_clock::now() + milliseconds(10);
  movie(b).deadline = future;
  call<BinkNextFrame>({b});
  // A deadline that has not passed moves one period from itself, not from now, so small delays do
  // not add up.
  EXPECT_EQ(movie(b).deadline, future + milliseconds(40));
}

TEST(BinkController, ClockAndRateArithmetic) {
  Mixer m;
  BinkMovie movie;
  movie.header.fps_num = 30;
  m.out_rate = 48000;
  m.out_samples = 1024;
  m.aux_frames_consumed = 48000 + 1536;  // 1 s heard after the latency of 1.5 buffers
  m.last_callback_at = BinkClock::now();
  // No time has passed since the callback, so only consumed frames less the latency count: (49536
  // - 1536) / 48000 = 1 s.
  EXPECT_NEAR(movie_audio_clock(movie, m, m.last_callback_at), 1.0, 1e-9);
  m.last_callback_at -= std::chrono::seconds(1);  // the lead is capped at one buffer
  // A full second has passed since the callback, but only 1024 / 48000, about 21 ms, is added.
  EXPECT_NEAR(movie_audio_clock(movie, m, m.last_callback_at + std::chrono::seconds(1)), 1.0 + 1024.0 / 48000, 1e-9);
}

TEST_F(BinkHandlers, MutatedMoviesNeverCrash) {
  MovieSpec s = three_frames();
  s.tracks = {{48000, true, false, 1}, {22050, false, true, 2}};
  s.audio.assign(3, {MovieAudio{1, 8192, -4096}, MovieAudio{1, 1000, 0}});
  const auto good = test::write_bink_movie(s);
  MovieSpec rates = three_frames();
  // Sample rates of 0 and 1 Hz are the extremes for the rate conversion; every fourth round starts
  // from this movie.
  rates.tracks = {{0, false, true, 1}, {1, true, false, 2}};
  rates.audio.assign(3, {MovieAudio{1, 1000, 0}, MovieAudio{1, 5, 5}});
  const auto slow = test::write_bink_movie(rates);
  // A fixed seed gives the same mutations on every run, so a failing round can be repeated.
  std::mt19937 rng(34);
  double slowest = 0;
  for (int round = 0; round < 120; ++round) {
    auto bytes = round % 4 == 3 ? slow : good;
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // Header, index or packet bytes.
      const size_t region = rng() % 3;
      // Aims at the 44 header bytes, the 40 bytes after them, or the whole file, since evenly
      // spread edits would seldom hit the short header.
      const size_t at = region == 0 ? rng() % 44 : region == 1 ? 44 + rng() % 40 : rng() % bytes.size();
      bytes[std::min(at, bytes.size() - 1)] = uint8_t(rng());
    }
    // About one round in five also cuts the file short; the added 1 keeps at least one byte.
    if (rng() % 5 == 0) bytes.resize(bytes.size() * (rng() % 100) / 100 + 1);
    // Set before the open, where the track is chosen, so that both tracks get decoded over the
    // rounds.
    win32_->bink.sound_track_ids = {uint32_t(1 + rng() % 2)};
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t b = open("m.bik", bytes);
    // Refusing a damaged movie is a valid outcome. One that opens runs four frames, one past the
    // original three, to cross the wrap.
    if (b != 0) {
      for (int f = 0; f < 4; ++f) {
        call<BinkDoFrame>({b});
        call<BinkNextFrame>({b});
      }
      const uint32_t surface = alloc(32 * 16 * 4);
      call<BinkCopyToBuffer>({b, surface, 32 * 4, 16, 0, 0, 3});
      call<BinkClose>({b});
    }
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // The time is printed for information and has no limit; the test passes if each handler call
  // completes without an error.
  std::printf("slowest mutated movie: %.3f s\n", slowest);
}

}  // namespace
}  // namespace kavrin
