// Direct3D 8 in real programs: C against mingw's d3d8.h, recompiled for this host and run whole
// and headless on the null backend (tests/guest/d3d8/). The checks program ends with ExitProcess
// and one bit per group of IDirect3D8 answers that held; the trap programs must stop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::RunOutput;

class D3d8Programs : public test::ScratchDirTest {
 protected:
  // False when the program or its image for this host was not built.
  bool run(const std::string& name, RunOutput& r, std::vector<std::string> extra = {}, bool headless = true,
           const std::function<void(pid_t)>& watch = {}, bool perf = false) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    std::vector<std::string> args = {"kavrin-runtime", exe, aot};
    if (headless) args.push_back("--headless");
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::output_of_child(dir_, [&] {
      if (!headless) {
        // A window without a display: SDL's offscreen driver with Mesa's EGL.
        ::unsetenv("DISPLAY");
        ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
      }
      if (perf) ::setenv("KAVRIN_PERF", "1", 1);
      return runtime_main(args);
    }, watch);
    return true;
  }
};

const std::vector<std::string> kGroups = {"counts",        "identifier",   "modes",       "display-mode",
                                          "device-type",   "device-format", "depth-match", "multisample",
                                          "caps",          "ref-counts",   "second-create"};

TEST_F(D3d8Programs, IDirect3D8AnswersEveryQueryAndTheReportCountsBothCreates) {
  RunOutput r;
  if (!run("d3d8_checks", r)) GTEST_SKIP() << "d3d8_checks not built";
  const uint32_t all = (1u << kGroups.size()) - 1;
  const std::string halt = "Exit reason: Halt (detail=0x";
  ASSERT_EQ(r.out.rfind(halt, 0), 0u) << r.out << r.err;
  const uint32_t held = uint32_t(std::stoul(r.out.substr(halt.size(), 8), nullptr, 16));
  std::string failed;
  for (size_t i = 0; i < kGroups.size(); ++i) {
    if (!(held & (1u << i))) failed += kGroups[i] + " ";
  }
  EXPECT_EQ(held, all) << "failed: " << failed;
  EXPECT_NE(r.out.find("\nDirect3DCreate8 calls: [220, 120], Present frames: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Guest ExitProcess code: " + std::to_string(all) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, int(all & 0xFF));
}

TEST_F(D3d8Programs, TraceShowsTheCreateAndOneLinePerMethodOnTheSameObject) {
  RunOutput r;
  if (!run("d3d8_checks", r, {"--trace-d3d8"})) GTEST_SKIP() << "d3d8_checks not built";
  std::smatch created;
  ASSERT_TRUE(std::regex_search(r.err, created, std::regex("^\\[d3d8\\] Direct3DCreate8\\(220\\) -> 0x([0-9a-f]{8})\n")))
      << r.err.substr(0, 400);
  const std::string object = created[1];
  const std::string first_calls = "[d3d8] IDirect3D8::GetAdapterCount(this=0x" + object + ", ...) -> 0x00000001\n" +
                                  "[d3d8] IDirect3D8::GetAdapterModeCount(this=0x" + object +
                                  ", ...) -> 0x0000000c\n";
  EXPECT_EQ(r.err.find(first_calls), size_t(created.length(0))) << r.err.substr(0, 400);
  EXPECT_NE(r.err.find("[d3d8] IDirect3D8::EnumAdapterModes(this=0x" + object + ", ...) -> 0x8876086c\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[d3d8] IDirect3D8::Release(this=0x" + object + ", ...) -> 0x00000000\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[d3d8] Direct3DCreate8(120) -> 0x"), std::string::npos);
  // Every line is one of the two kinds.
  size_t lines = 0;
  for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1, ++lines) {
    ASSERT_EQ(r.err.compare(at, 7, "[d3d8] "), 0) << r.err.substr(at, 80);
  }
  EXPECT_GT(lines, 9000u);
}

// The program's lines, written to a file in the game directory, against the expected file.
void expect_lines(const std::string& name, const std::string& written, const std::string& expected_file) {
  test::expect_same_lines(name, written, std::string(KAVRIN_SOURCE_DIR) + "/tests/guest/d3d8/" + expected_file);
}

TEST_F(D3d8Programs, IDirect3D8LinesMatchTheExpectedFile) {
  RunOutput r;
  if (!run("d3d8_lines", r, {"--game-dir", dir_})) GTEST_SKIP() << "d3d8_lines not built";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDirect3DCreate8 calls: [220, 120], Present frames: 0\n"), std::string::npos) << r.out;
  expect_lines("d3d8_lines", test::slurp(dir_ + "/d3d8_lines.txt"), "lines.expected");
}

// The device, surfaces, textures (a file read straight into a watched level among them), state,
// buffers, shaders, bindings and the answers to oversize or out-of-range requests.
TEST_F(D3d8Programs, DeviceLinesMatchTheExpectedFile) {
  RunOutput r;
  if (!run("d3d8_device", r, {"--game-dir", dir_})) GTEST_SKIP() << "d3d8_device not built";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nDirect3DCreate8 calls: [220], Present frames: 1\n"), std::string::npos) << r.out;
  expect_lines("d3d8_device", test::slurp(dir_ + "/d3d8_device.txt"), "device.expected");
}

TEST_F(D3d8Programs, MaxFramesEndsAPresentLoopWithStatusZero) {
  RunOutput r;
  if (!run("d3d8_present_loop", r, {"--max-frames", "3", "--trace-d3d8"})) GTEST_SKIP() << "not built";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Exit reason: Halt (detail=0x00000000,", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nDirect3DCreate8 calls: [220], Present frames: 3\n"), std::string::npos) << r.out;
  // The trace names the device the program made, and stops after the third Present.
  std::smatch made;
  ASSERT_TRUE(std::regex_search(
      r.err, made, std::regex("\\[d3d8\\] IDirect3D8::CreateDevice\\(this=0x[0-9a-f]{8}, \\.\\.\\.\\) -> 0x00000000\n")))
      << r.err;
  const std::string frame = "IDirect3DDevice8::BeginScene(this=0x";
  size_t begins = 0;
  for (size_t at = r.err.find(frame); at != std::string::npos; at = r.err.find(frame, at + 1)) ++begins;
  EXPECT_EQ(begins, 3u);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[d3d8\\] IDirect3DDevice8::BeginScene\\(this=0x([0-9a-f]{8}), "
                                                  "\\.\\.\\.\\) -> 0x00000000\n\\[d3d8\\] IDirect3DDevice8::Clear\\(this=0x\\1, ")))
      << r.err;
  const size_t last = r.err.rfind("[d3d8] ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(std::regex_match(r.err.substr(last),
                               std::regex("\\[d3d8\\] IDirect3DDevice8::Present\\(this=0x[0-9a-f]{8}, \\.\\.\\.\\) -> 0x00000000\n")))
      << r.err.substr(last);

  if (!run("d3d8_present_loop", r, {"--max-frames", "0"})) GTEST_SKIP();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Present frames: 1\n"), std::string::npos) << r.out;
}

// A DrawPrimitiveUP of 0x7FFFFFFF triangles: the range is checked against guest memory before
// anything is sized, so the run stops with the memory error and stays small.
TEST_F(D3d8Programs, UpDrawFarBeyondGuestMemoryStopsWithoutAllocating) {
  RunOutput r;
  if (!run("d3d8_up_stop", r)) GTEST_SKIP() << "d3d8_up_stop not built";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("ExitProcess"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("Execution error: import handler failed: unmapped guest memory access "
                                                 "at 0x[0-9a-f]{8}\n")))
      << r.err;
  // Under qemu with 64 KiB pages the emulator alone holds hundreds of MB: there the bound counts
  // from a run that makes a device and presents once.
  RunOutput baseline;
  ASSERT_TRUE(run("d3d8_present_loop", baseline, {"--max-frames", "0"}));
  EXPECT_LT(r.max_rss_kb - baseline.max_rss_kb, 200 * 1024);
  if (baseline.max_rss_kb < 50 * 1024) {
    EXPECT_LT(r.max_rss_kb, 200 * 1024);
  }
}

TEST_F(D3d8Programs, BadCallsStopTheRunWithTheirReport) {
  struct Case {
    const char* program;
    const char* out;  // the report's first line, or empty
    const char* err;
  } cases[] = {
      {"d3d8_trap1", "Exit reason: HostTrap (detail=0x00010010,", "Trap: unimplemented COM call interface=1 method=16\n"},
      {"d3d8_trap2", "",
       "Execution error: import handler failed: COM interface mismatch: vtable is IDirect3DDevice8, object is "
       "IDirect3D8\n"},
      {"d3d8_trap3", "", "Execution error: import handler failed: null COM object pointer\n"},
      {"d3d8_trap4", "", "Execution error: import handler failed: unmapped guest memory access at 0x00300004\n"},
  };
  for (const Case& c : cases) {
    RunOutput r;
    if (!run(c.program, r)) GTEST_SKIP() << c.program << " not built";
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.program << ": " << r.out;
    EXPECT_EQ(r.out.find("ExitProcess"), std::string::npos) << c.program;
    EXPECT_EQ(r.err, c.err) << c.program;
  }
}

TEST_F(D3d8Programs, ClearsOfAWindowedDeviceReachTheDumpedFrameExactly) {
  RunOutput r;
  const std::string ppm = dir_ + "/frame.ppm";
  if (!run("d3d8_clear_frame", r,
           {"--max-frames", "3", "--dump-frame", ppm, "--shader-cache", dir_ + "/progs.bin"}, false))
    GTEST_SKIP() << "d3d8_clear_frame not built";
  if (r.out.find("GLES3 stats: draw_calls=0, present_calls=3") == std::string::npos)
    GTEST_SKIP() << "no GLES window here: " << r.out << r.err;
  ASSERT_NE(r.out.find("Dumped 640x480 frame to " + ppm + "\n"), std::string::npos) << r.out << r.err;
  std::string bytes = test::slurp(ppm);
  const std::string header = "P6\n640 480\n255\n";
  ASSERT_EQ(bytes.size(), header.size() + 640 * 480 * 3);
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  int wrong = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + header.size() + (size_t(y) * 640 + x) * 3);
      bool red = x >= 160 && x < 480 && y >= 120 && y < 360;
      uint32_t got = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      uint32_t want = red ? 0xFF0000 : 0x336699;
      if (got != want && ++wrong <= 4) ADD_FAILURE() << x << "," << y << std::hex << " got " << got;
    }
  EXPECT_EQ(wrong, 0);
}

// The RGB pixels of a dumped 640 x 480 frame, empty when the file is not one.
std::string frame_pixels(const std::string& ppm) {
  std::string bytes = test::slurp(ppm);
  const std::string header = "P6\n640 480\n255\n";
  if (bytes.size() != header.size() + 640 * 480 * 3 || bytes.compare(0, header.size(), header) != 0) return {};
  return bytes.substr(header.size());
}

uint32_t pixel_at(const std::string& pixels, int x, int y) {
  const auto* p = reinterpret_cast<const uint8_t*>(pixels.data() + (size_t(y) * 640 + x) * 3);
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

TEST_F(D3d8Programs, ATextureFilledOnAWorkerThreadShowsWhenTheMainThreadDrawsIt) {
  RunOutput r;
  const std::string ppm = dir_ + "/frame.ppm";
  if (!run("d3d8_thread_texture", r, {"--max-frames", "2", "--dump-frame", ppm}, false))
    GTEST_SKIP() << "d3d8_thread_texture not built";
  if (r.out.find("present_calls=2,") == std::string::npos) GTEST_SKIP() << "no GLES window here: " << r.out << r.err;
  EXPECT_NE(r.out.find("GLES3 stats: draw_calls=2, present_calls=2,"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("[gles3]"), std::string::npos) << r.err;
  const std::string pixels = frame_pixels(ppm);
  ASSERT_FALSE(pixels.empty()) << r.out << r.err;
  struct Probe {
    int x, y;
    uint32_t rgb;
  } probes[] = {{150, 100, 0xFF0000}, {250, 100, 0x00FF00}, {150, 200, 0x0000FF}, {250, 200, 0xFFFF00},
                {100, 50, 0xFF0000},  {299, 249, 0xFFFF00}, {99, 150, 0x336699},  {300, 150, 0x336699},
                {200, 49, 0x336699},  {200, 250, 0x336699}, {0, 0, 0x336699},     {639, 479, 0x336699}};
  for (const Probe& p : probes) EXPECT_EQ(pixel_at(pixels, p.x, p.y), p.rgb) << p.x << "," << p.y;
}

// One run with KAVRIN_PERF and --shader-cache: the perf lines in their format add up to the
// program's draws and its one skipped upload, the exit report counts those draws exactly, and
// the cache is written by the named writer thread while the program still runs (it waits for
// the file before it exits with 0).
TEST_F(D3d8Programs, PerfLinesDrawCountAndTheBackgroundCacheWriter) {
  RunOutput r;
  const std::string cache = dir_ + "/progs.bin";
  bool writer_seen = false;
  auto watch = [&](pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      if (test::slurp(task.path().string() + "/comm") == "kavrin-shader-c\n") writer_seen = true;  // 15 bytes kept
  };
  if (!run("d3d8_perf_frames", r, {"--game-dir", dir_, "--shader-cache", cache}, false, watch, true))
    GTEST_SKIP() << "d3d8_perf_frames not built";
  if (r.out.find("present_calls=") == std::string::npos || r.out.find("present_calls=0,") != std::string::npos)
    GTEST_SKIP() << "no GLES window here: " << r.out << r.err;
  EXPECT_NE(r.out.find("Guest ExitProcess code: 0\n"), std::string::npos) << "no cache file while running: " << r.out;
  EXPECT_NE(r.out.find("GLES3 stats: draw_calls=15, present_calls="), std::string::npos) << r.out;
  EXPECT_TRUE(writer_seen);
  EXPECT_GT(std::filesystem::file_size(cache), 0u);

  const std::regex line(
      "\\[kavrin-perf\\] fps=[0-9]+\\.[0-9] frames=([0-9]+) draws=([0-9]+) up_draws=([0-9]+) tex_full=([0-9]+) "
      "tex_sub=([0-9]+) tex_skip=([0-9]+) tex_new=([0-9]+) vb_up=([0-9]+) ib_up=([0-9]+) progs=([0-9]+) "
      "max_tex=([0-9]+)x([0-9]+) ms\\(tex=[0-9]+\\.[0-9] draw=[0-9]+\\.[0-9] swap=[0-9]+\\.[0-9] "
      "prog=[0-9]+\\.[0-9]\\)");
  // Sums of frames, draws, up_draws, tex_full, tex_sub, tex_skip, tex_new, vb_up, ib_up, progs.
  std::array<uint64_t, 10> sum{};
  uint32_t lines = 0, widest = 0;
  std::istringstream err(r.err);
  for (std::string l; std::getline(err, l);) {
    if (l.rfind("[kavrin-perf] ", 0) != 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++lines;
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += std::stoull(m[i + 1]);
    widest = std::max<uint32_t>(widest, std::stoul(m[11]));
  }
  EXPECT_GE(lines, 3u) << r.err;
  EXPECT_GE(sum[0], 3u);
  EXPECT_EQ((std::array<uint64_t, 4>{sum[1], sum[2], sum[3], sum[5]}), (std::array<uint64_t, 4>{15, 15, 1, 1}));
  EXPECT_EQ(sum[6], 1u);  // one texture made
  EXPECT_GE(sum[9], 1u);  // the program of the draws
  EXPECT_EQ(widest, 16u);
}

}  // namespace
}  // namespace kavrin
