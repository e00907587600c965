// DirectSound in a real program (tests/guest/dsound/sound.c), recompiled for this host and run
// whole: SDL2's disk audio driver captures the exact stream, which must equal hand-computed PCM
// from its first non-zero frame on, then silence. The same program answers the object queries
// as lines of text, and with --headless shows positions following the wall clock.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/guest_run.h"

namespace kavrin {
namespace {

using test::RunOutput;

struct Frame {
  int16_t l, r;
  bool operator==(const Frame&) const = default;
};

// The square wave of the program: 4800 frames, 50 frames at +level, 50 at -level.
std::vector<Frame> square(int16_t left, int16_t right) {
  std::vector<Frame> f(4800);
  for (int i = 0; i < 4800; ++i) {
    const int sign = (i / 50) % 2 ? -1 : 1;
    f[i] = {static_cast<int16_t>(sign * left), static_cast<int16_t>(sign * right)};
  }
  return f;
}

// 2400 frames of 8-bit mono at 24000 Hz, runs of 40 at 0xC0 and 0x40, played at 48000 Hz: every
// other output lies halfway between two frames; the last frame is held.
std::vector<Frame> eight_bit_runs() {
  auto value = [](int i) { return (i / 40) % 2 ? -16384 : 16384; };
  std::vector<Frame> f(4800);
  for (int k = 0; k < 4800; ++k) {
    const int i0 = k / 2, i1 = std::min(i0 + 1, 2399);
    const int16_t v = static_cast<int16_t>(k % 2 ? (value(i0) + value(i1)) / 2 : value(i0));
    f[k] = {v, v};
  }
  return f;
}

// Two squares at 16384 through the soft clip, the second starting `late` frames after the first:
// the two Play calls are separate guest calls, and the mixer may run between them.
std::vector<Frame> two_squares(size_t late) {
  auto at = [](size_t i) { return i < 4800 ? ((i / 50) % 2 ? -16384 : 16384) : 0; };
  std::vector<Frame> f(4800 + late);
  for (size_t i = 0; i < f.size(); ++i) {
    const int sum = at(i) + (i >= late ? at(i - late) : 0);
    const int16_t v = static_cast<int16_t>(sum == 32768 ? 31596 : sum == -32768 ? -31596 : sum);
    f[i] = {v, v};
  }
  return f;
}

class DsoundPrograms : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    game_ = dir_ + "/game";
    std::filesystem::create_directories(game_);
  }

  // Runs the program on case `which`; false when it or its image for this host was not built.
  bool run(char which, RunOutput& r, bool headless = false) {
    auto program = test::built_guest_program("dsound_sound");
    if (!program) return false;
    std::ofstream(game_ + "/case.txt") << which;
    std::vector<std::string> extra;
    if (headless) extra.push_back("--headless");
    r = test::run_with_disk_audio(dir_, *program, game_, extra);
    return true;
  }

  std::vector<Frame> capture() const {
    const std::string bytes = test::slurp(dir_ + "/capture.raw");
    std::vector<Frame> frames(bytes.size() / 4);
    std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
    return frames;
  }

  std::string lines() const { return test::slurp(game_ + "/dsound_lines.txt"); }

  std::string game_;
};

size_t first_sound(const std::vector<Frame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] != Frame{0, 0}) return i;
  }
  return frames.size();
}

TEST_F(DsoundPrograms, CapturedStreamEqualsTheHandComputedMix) {
  struct Case {
    char which;
    const char* what;
    std::vector<Frame> want;
  } cases[] = {
      {'1', "volume 0 (by ordinal 11)", square(10000, 10000)},
      {'2', "volume -2000", square(1000, 1000)},
      {'3', "pan 2000", square(1000, 10000)},
      {'4', "3D at (5, 0, 0), default listener", square(0, 2000)},
      {'5', "listener moved onto the source, committed", square(10000, 10000)},
      {'6', "DS3DMODE_DISABLE", square(10000, 10000)},
      {'7', "8-bit mono 24000 Hz", eight_bit_runs()},
      {'8', "two buffers at 16384 through the soft clip", two_squares(0)},
  };
  for (Case& c : cases) {
    RunOutput r;
    if (!run(c.which, r)) GTEST_SKIP() << "dsound_sound not built";
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    const std::vector<Frame> got = capture();
    const size_t start = first_sound(got);
    if (c.which == '8') {
      // Until the second buffer starts, the stream is the first one alone.
      const std::vector<Frame> alone = square(16384, 16384);
      size_t late = 0;
      while (late < alone.size() && start + late < got.size() && got[start + late] == alone[late]) ++late;
      ASSERT_LT(late, alone.size()) << c.what << ": the second buffer never played with the first";
      c.want = two_squares(late);
    }
    ASSERT_GE(got.size(), start + c.want.size()) << c.what << ": " << got.size() << " frames captured";
    size_t bad = 0;
    for (size_t i = 0; i < c.want.size() && bad < 5; ++i) {
      if (got[start + i] == c.want[i]) continue;
      ++bad;
      ADD_FAILURE() << c.what << ": frame " << i << " is (" << got[start + i].l << ", " << got[start + i].r
                    << "), want (" << c.want[i].l << ", " << c.want[i].r << ")";
    }
    for (size_t i = start + c.want.size(); i < got.size(); ++i) {
      ASSERT_EQ(got[i], (Frame{0, 0})) << c.what << ": sound after the end at frame " << i - start;
    }
  }
}

TEST_F(DsoundPrograms, HundredByteLoopRepeatsEveryTwentyFiveFrames) {
  RunOutput r;
  if (!run('9', r)) GTEST_SKIP() << "dsound_sound not built";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Frame> got = capture();
  size_t at = first_sound(got);
  size_t played = 0;
  for (; at < got.size() && got[at] != Frame{0, 0}; ++at, ++played) {
    const int16_t v = static_cast<int16_t>(100 * (played % 25 + 1));
    ASSERT_EQ(got[at], (Frame{v, static_cast<int16_t>(-v)})) << "frame " << played;
  }
  EXPECT_GE(played, 2500u);  // at least a hundred rounds in the 300 ms before Stop
  for (; at < got.size(); ++at) ASSERT_EQ(got[at], (Frame{0, 0})) << "sound after Stop";
}

TEST_F(DsoundPrograms, ObjectAnswersMatchTheirTables) {
  RunOutput r;
  if (!run('c', r, true)) GTEST_SKIP() << "dsound_sound not built";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(), R"(DirectSoundCreate8 0x00000000
DirectSoundCreate8(NULL) 0x80070057
DS_GetCaps 0x00000000
DSCAPS 0x00000cf0 0x00000064 0x000186a0 0x00000001 0x00000020 0x00000020 0x00000020 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0xa5a5a5a5 0xa5a5a5a5
GetSpeakerConfig 0x00000000
VerifyCertification 0x00000000
speakers 0 certified 0
DSB_GetCaps 0x00000000
DSBCAPS 0x000000e8 0x00001000 0x00000000 0x00000000 0xa5a5a5a5 0xa5a5a5a5 0xa5a5a5a5
Lock 3000 2000 0x00000000 +3000 1096 base 904
Lock 5000 100 0x00000000 +904 100 null 0
Lock 0 0 0x00000000 +0 0 null 0
Lock 100 9000 0x00000000 +100 3996 base 100
cursors 400 1424
Lock from write cursor +1424
GetFormat 0x00000000
format 1 2 48000 192000 4 16 0 size 18
volume -10000 pan 10000 frequency 100 status 0
looping status 5
QI IDirectSoundBuffer8 0x00000000
same object
QI IDirectSoundNotify 0x80004002
ppv null
QI null ppv 0x80070057
3D objects distinct
IDirectSound8 same
AddRef 3 Release 2 Release 1 Release 0 again 0
released GetCaps 0x00000000
released DSBCAPS 0x00000000 0x00000000 0x00000000 0x00000000 0xa5a5a5a5
released Lock 0x80004005
released frequency 48000 3D AddRef 2 Release 1 Release 0 listener AddRef 1 Release 0
released 3D max distance 1000000e3
size 100 -> 100
size 0 -> 65536
size 2 -> 4096
size 8388608 -> 8388608
six channels 0x88780064
buffer null
primary Lock 0x80070057
)");
}

TEST_F(DsoundPrograms, HeadlessPositionsFollowTheWallClock) {
  RunOutput r;
  if (!run('h', r, true)) GTEST_SKIP() << "dsound_sound not built";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string text = lines();
  ASSERT_EQ(text.rfind("DirectSoundCreate 0x00000000\nadvanced ", 0), 0u) << text;
  const long frames = std::stol(text.substr(text.find("advanced ") + 9));
  const long ms = std::stol(text.substr(text.find(" frames in ") + 11));
  // 48 frames a millisecond, loosely: the clocks are read at slightly different moments.
  EXPECT_GT(frames, 0);
  EXPECT_NEAR(static_cast<double>(frames), 48.0 * ms, 48.0 * 60 + 0.2 * 48 * ms) << text;
  EXPECT_NE(text.find("\none-shot status 0\nlooping status 5\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrin
