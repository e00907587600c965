// Bink movies in a real program (tests/guest/bink/movie.c), recompiled for this host and run
// whole on generated movies: the guest record and pixels of all ten surface types, worked out
// here from the BT.601 integer equations; movie audio captured through SDL2's disk driver; the
// Wait loop's pace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/guest_run.h"
#include "tests/support/bink_movie.h"
#include "tests/support/files.h"

namespace kavrin {
namespace {

using test::MovieAudio;
using test::MovieSpec;
using test::MovieTrack;
using test::RunOutput;

// Each test writes generated movies into a scratch game directory, then a case letter that picks
// the guest program's job, and runs the program, which leaves its results in a text file. The
// colour helpers and the record formatter build the text it should have written, so a test
// compares strings or parses a time. Movies must be on disk before the run starts. When the guest
// program is not built, the tests skip instead of failing.
struct Rgba {
  int r, g, b, a;
};
int clamp8(int v) { return std::clamp(v, 0, 255); }
// Coefficients are scaled by 256, so adding 128 before the shift rounds to nearest, and the clamp
// catches results outside a byte. For Y 81, U 90, V 240: c = 65, d = -38, e = 112, giving R =
// 65306 >> 8 = 255, G = 2 >> 8 = 0 and B = -110 >> 8 = -1, clamped to 0.
Rgba rgb(int y, int u, int v, int a = 255) {
  const int c = y - 16, d = u - 128, e = v - 128;
  return {clamp8((298 * c + 409 * e + 128) >> 8), clamp8((298 * c - 100 * d - 208 * e + 128) >> 8),
          clamp8((298 * c + 516 * d + 128) >> 8), a};
}
std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}
// The bytes of one pixel of a type, as the program prints them.
std::string bytes_of(unsigned type, const Rgba& p) {
  auto b = [](int v) { return hex(unsigned(v), 2); };
  // Low byte first, as a 16-bit pixel lies in little-endian memory: pure red in type 10 is 0xF800
  // and prints as "00f8".
  auto u16 = [](unsigned v) { return hex(v & 0xFF, 2) + hex(v >> 8, 2); };
  switch (type) {
    case 1: return b(p.b) + b(p.g) + b(p.r);
    case 2: return b(p.r) + b(p.g) + b(p.b);
    case 3: return b(p.b) + b(p.g) + b(p.r) + "ff";
    case 4: return b(p.r) + b(p.g) + b(p.b) + "ff";
    case 5: return b(p.b) + b(p.g) + b(p.r) + b(p.a);
    case 6: return b(p.r) + b(p.g) + b(p.b) + b(p.a);
    case 7: return u16((p.b >> 3) << 10 | (p.g >> 3) << 5 | p.r >> 3);
    case 8: return u16((p.b >> 3) << 11 | (p.g >> 2) << 5 | p.r >> 3);
    case 9: return u16((p.r >> 3) << 10 | (p.g >> 3) << 5 | p.b >> 3);
    default: return u16((p.r >> 3) << 11 | (p.g >> 2) << 5 | p.b >> 3);
  }
}

// 32x16: luma block i of frame f is 16 + 20 i + 45 f; the two chroma blocks are (U 90, V 240)
// and (U 200, V 60).
MovieSpec picture_movie() {
  MovieSpec s;
  for (int f = 0; f < 3; ++f) {
    auto p = test::flat_picture(s, 16, 128, 128);
    // One luma value per 8x8 block, eight in all. The largest is 16 + 140 + 90 = 246, so the cast
    // to a byte loses nothing.
    for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = uint8_t(16 + 20 * i + 45 * f);
    p.u = {90, 200};
    p.v = {240, 60};
    s.frames.push_back(p);
  }
  return s;
}
// Blocks count along rows of four, so (12, 4) is in block 1 and (31, 15) in block 7. Chroma
// changes only at x = 16.
Rgba movie_pixel(int f, int x, int y) {
  const int block = (y / 8) * 4 + x / 8;
  return x < 16 ? rgb(16 + 20 * block + 45 * f, 90, 240) : rgb(16 + 20 * block + 45 * f, 200, 60);
}

std::string record(const std::string& what, const std::vector<unsigned>& w) {
  std::string s = what;
  for (unsigned v : w) s += " " + hex(v, 8);
  return s + "\n";
}

class BinkPrograms : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    game_ = dir_ + "/game";
    std::filesystem::create_directories(game_);
  }

  bool run(char which, RunOutput& r) {
    auto program = test::built_guest_program("bink_movie");
    if (!program) return false;
    // The temporary stream closes at the end of this statement, so the letter is on disk before
    // the program starts.
    std::ofstream(game_ + "/case.txt") << which;
    r = test::run_with_disk_audio(dir_, *program, game_);
    return true;
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) { test::write_file(game_ + "/" + name, bytes); }
  std::string lines() const { return test::slurp(game_ + "/bink_lines.txt"); }

  std::string game_;
};

TEST_F(BinkPrograms, RecordsPixelsOfAllTypesAndTheLoop) {
  const auto movie = test::write_bink_movie(picture_movie());
  write("movie.bik", movie);
  MovieSpec alpha;
  alpha.alpha = true;
  auto ap = test::flat_picture(alpha, 128, 128, 128, 77);
  ap.alpha[1] = 200;
  alpha.frames.push_back(ap);
  write("alpha.bik", test::write_bink_movie(alpha));
  MovieSpec h;
  h.revision = 'h';
  h.frames.push_back(test::flat_picture(h, 81, 90, 240));
  const auto hbytes = test::write_bink_movie(h);
  write("h.bik", hbytes);

  RunOutput r;
  if (!run('p', r)) GTEST_SKIP() << "bink_movie not built";
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return unsigned(v);
  };
  // The fourteen words of the guest record; only the current and last frame numbers vary.
  // 0x694B4942 is "BIKi" read as a little-endian word, and two words come straight from the file
  // header at offsets 4 and 12.
  auto rec = [&](unsigned cur, unsigned last) {
    return std::vector<unsigned>{32, 16, 3, cur, last, 25, 1, 0, 0, 0x694B4942, u32(movie, 4), u32(movie, 12), 0, 0};
  };
  std::string want = record("open", rec(1, 0)) + "early 1\n";
  for (int f = 0; f < 3; ++f) {
    want += record("doframe", rec(f + 1, f + 1));
    for (unsigned type = 1; type <= 10; ++type) {
      want += "type " + std::to_string(type) + " 0";
      // These probes land in blocks 0, 1 and 7, covering both chroma halves and both block rows.
      for (auto [x, y] : {std::pair{3, 3}, {12, 4}, {31, 15}}) want += " " + bytes_of(type, movie_pixel(f, x, y));
      want += "\n";
    }
    // Advancing moves the current frame but leaves the last one: (2, 1) after the first frame, and
    // (1, 3) after the third, where it wraps.
    want += record("nextframe", rec(f == 2 ? 1 : f + 2, f + 1));
  }
  want += record("loop", rec(1, 1));
  want += "loop " + bytes_of(4, movie_pixel(0, 3, 3)) + "\n";
  want += "clip 0 " + bytes_of(4, movie_pixel(0, 3, 10)) + " abababab 0 abababab 0 " +
          bytes_of(4, movie_pixel(0, 3, 0)) + " " + bytes_of(4, movie_pixel(0, 3, 15)) + "\n";
  // Types 3 and 4 must print ff whatever the alpha plane holds; 5 and 6 print 77 and 200 as 4d and
  // c8.
  for (unsigned type = 3; type <= 6; ++type)
    want += "alpha " + std::to_string(type) + " " + bytes_of(type, rgb(128, 128, 128, 77)) + " " +
            bytes_of(type, rgb(128, 128, 128, 200)) + "\n";
  want += record("h", {32, 16, 1, 1, 1, 25, 1, 0, 0, 0x684B4942, u32(hbytes, 4), u32(hbytes, 12), 0, 0});
  want += "h " + bytes_of(4, rgb(81, 90, 240)) + "\n";
  want += "sound system 1\n";
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(bytes_of(4, rgb(81, 90, 240)), "ff0000ff");  // the 'h' chroma is really red
}

struct Frame {
  int16_t l, r;
  bool operator==(const Frame&) const = default;
};

TEST_F(BinkPrograms, MovieAudioThroughTheDiskDriverAndItsPace) {
  struct Case {
    MovieTrack track;
    int left, right;
  };
  // Opposite signs in the first case expose swapped channels; the second needs resampling to
  // 48000.
  const Case cases[] = {{{48000, true, false, 1}, 8192, -4096}, {{22050, false, true, 1}, 1000, 1000}};
  for (const Case& c : cases) {
    MovieSpec s;
    for (int i = 0; i < 50; ++i) s.frames.push_back(test::flat_picture(s, 16, 128, 128));
    s.tracks = {c.track};
    s.audio.assign(50, {MovieAudio{1, c.left, c.right}});
    write("sound.bik", test::write_bink_movie(s));
    RunOutput r;
    if (!run('a', r)) GTEST_SKIP() << "bink_movie not built";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string bytes = test::slurp(dir_ + "/capture.raw");
    std::vector<Frame> got(bytes.size() / 4);
    std::memcpy(got.data(), bytes.data(), got.size() * 4);
    size_t sounding = 0;
    for (const Frame& f : got) {
      // Silent frames are skipped here, so a gap in the sound shows up only in the count checked
      // below.
      if (f == Frame{0, 0}) continue;
      ++sounding;
      ASSERT_EQ(f, (Frame{int16_t(c.left), int16_t(c.right)})) << c.track.rate << " at frame " << sounding;
    }
    const double want = 50.0 * test::bink_audio_block_frames(c.track) * 48000 / c.track.rate;
    EXPECT_NEAR(double(sounding), want, want * 0.03) << c.track.rate;
    // Paced by the audio clock: 50 frames at 25 fps take about 2 s.
    const std::string out = lines();
    ASSERT_EQ(out.rfind("ms ", 0), 0u) << out;
    // The lower bound leaves slack under 2 s; the upper one only catches a stalled run.
    EXPECT_GE(std::stol(out.substr(3)), 1800) << c.track.rate;
    EXPECT_LT(std::stol(out.substr(3)), 20000) << c.track.rate;
  }
}

TEST_F(BinkPrograms, WaitLoopPacesFiftyFramesAtTwentyFive) {
  MovieSpec s;
  for (int i = 0; i < 50; ++i) s.frames.push_back(test::flat_picture(s, 16, 128, 128));
  write("pace.bik", test::write_bink_movie(s));
  RunOutput r;
  if (!run('w', r)) GTEST_SKIP() << "bink_movie not built";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = lines();
  ASSERT_EQ(out.rfind("ms ", 0), 0u) << out;
  const long ms = std::stol(out.substr(3));
  // Without a track, the Wait loop alone must hold 50 frames of 40 ms, about 2000 ms.
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 20000);
}

}  // namespace
}  // namespace kavrin
