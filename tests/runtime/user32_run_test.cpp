// The recompiled window programs (tests/guest/windows) run whole in a child: headless, over the
// scripted SDL2, and over the real SDL2 with its offscreen driver or, in the UnderXvfb run, a
// real X server. The loader is wrapped to see the host window sizes and the cursor, and to feed
// host events through SDL's own queue while the guest waits in GetMessageA.
#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "runtime/win32/sdl2.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/fake_sdl.h"

namespace kavrin {
namespace {

using testing::sdl_event;
using testing::sdl_key_event;
using testing::sdl_window_event;

constexpr uint32_t kSdlQuit = 0x100;
constexpr uint8_t kFocusGained = 12, kFocusLost = 13, kClose = 14;

// ---- The wrapped SDL2 of the child ------------------------------------------------------------

struct HostProbe {
  SdlHost real;
  std::vector<std::string> log;
  // Event groups pushed one at a time, each after the guest has polled an empty queue 3 times.
  std::vector<std::vector<SdlEventBuffer>> phases;
  size_t next_phase = 0;
  int empty_polls = 0;
  SdlWindow* (*create_window)(const char*, int, int, int, int, uint32_t) = nullptr;
  int (*show_cursor)(int) = nullptr;
  int (*poll_event)(SdlEventBuffer*) = nullptr;
  int (*push_event)(SdlEventBuffer*) = nullptr;
};
HostProbe* g_probe = nullptr;

SdlWindow* probe_create_window(const char* title, int x, int y, int w, int h, uint32_t flags) {
  g_probe->log.push_back("window " + std::string(title) + " " + std::to_string(w) + "x" + std::to_string(h));
  return g_probe->create_window(title, x, y, w, h, flags);
}

int probe_show_cursor(int toggle) {
  const int result = g_probe->show_cursor(toggle);
  g_probe->log.push_back("cursor " + std::to_string(toggle) + " now " + std::to_string(g_probe->show_cursor(-1)));
  return result;
}

int probe_poll_event(SdlEventBuffer* e) {
  HostProbe& p = *g_probe;
  if (p.next_phase < p.phases.size() && ++p.empty_polls > 3) {
    for (SdlEventBuffer& event : p.phases[p.next_phase]) {
      if (p.push_event(&event) != 1) p.log.push_back("push failed");
    }
    ++p.next_phase;
    p.empty_polls = 0;
  }
  const int got = p.poll_event(e);
  if (got && p.empty_polls > 0) --p.empty_polls;  // counts only polls of an empty queue
  return got;
}

void* probe_symbol(void* library, const char* name) {
  HostProbe& p = *g_probe;
  void* found = p.real.symbol(library, name);
  if (!found) return found;
  if (std::strcmp(name, "SDL_CreateWindow") == 0) {
    p.create_window = reinterpret_cast<decltype(p.create_window)>(found);
    return reinterpret_cast<void*>(probe_create_window);
  }
  if (std::strcmp(name, "SDL_ShowCursor") == 0) {
    p.show_cursor = reinterpret_cast<decltype(p.show_cursor)>(found);
    return reinterpret_cast<void*>(probe_show_cursor);
  }
  if (std::strcmp(name, "SDL_PollEvent") == 0) {
    p.poll_event = reinterpret_cast<decltype(p.poll_event)>(found);
    p.push_event = reinterpret_cast<decltype(p.push_event)>(p.real.symbol(library, "SDL_PushEvent"));
    return reinterpret_cast<void*>(probe_poll_event);
  }
  return found;
}

// ---- The runs ---------------------------------------------------------------------------------

enum class Platform { Headless, Fake, Sdl };

struct WindowRun : test::RunOutput {
  std::string program;  // stdout before the exit report
  std::vector<std::string> log;
};

class WindowProgramRun : public test::ScratchDirTest {
 protected:
  bool run(const std::string& name, Platform platform, std::vector<std::string> options, WindowRun& r,
           std::vector<std::vector<SdlEventBuffer>> phases = {}) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    std::vector<std::string> args = {"kavrin-runtime", exe, aot};
    if (platform == Platform::Headless) args.push_back("--headless");
    args.insert(args.end(), options.begin(), options.end());
    const std::string log_path = dir_ + "/log";
    static_cast<test::RunOutput&>(r) = test::output_of_child(dir_, [&] {
      alarm(120);  // a run that hangs fails instead of stalling the suite
      setenv("SDL_VIDEODRIVER", "offscreen", 0);  // the UnderXvfb run sets x11
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      std::vector<std::string> log;
      int status = 0;
      if (platform == Platform::Fake) {
        testing::FakeSdl fake;
        const SdlHost host = fake.host();
        set_default_sdl_host(&host);
        status = runtime_main(args);
        log = fake.calls_starting("SDL_");
      } else {
        HostProbe probe;
        probe.real = default_sdl_host();
        probe.phases = phases;
        g_probe = &probe;
        SdlHost wrapped = probe.real;
        wrapped.symbol = probe_symbol;
        set_default_sdl_host(&wrapped);
        status = runtime_main(args);
        log = probe.log;
      }
      std::ofstream out(log_path);
      for (const auto& line : log) out << line << '\n';
      return status;
    });
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) r.log.push_back(line);
    r.program = r.out.substr(0, r.out.find("Exit reason: "));
    return true;
  }
};

#define RUN_OR_SKIP(...)                                                   \
  if (!run(__VA_ARGS__)) GTEST_SKIP() << "guest program or image not built"

const char* const kWalk =
    "atom 1\n"
    "same atom 1\n"
    "proc 0x00020000 0x00000001 0x00000000\n"
    "  create params 1234\n"
    "  create cx 640\n"
    "  create cy 480\n"
    "  create class KAVWIN\n"
    "hwnd 0x00020000\n"
    "foreground is it 1\n"
    "show 1\n"
    "proc 0x00020000 0x00000401 0x00000007\n"
    "send 42\n"
    "get 1\n"
    "  to the window 1\n"
    "proc 0x00020000 0x00000402 0x00000003\n"
    "dispatch 0\n"
    "client right 640\n"
    "client bottom 480\n"
    "metrics cx 640\n"
    "metrics cy 480\n"
    "bitspixel 32\n"
    "logpixelsx 96\n"
    "0x00020004 stock\n"
    "hide cursor -1\n"
    "show cursor 0\n"
    "hide cursor -1\n"
    "message box 1\n"
    "key A 0\n"
    "proc 0x00020000 0x00000002 0x00000000\n"
    "destroy 1\n"
    "foreground 0\n"
    "quit wParam 5\n";

// Headless, WriteFile to the standard output prints nothing.
void expect_walk(const WindowRun& r, bool headless = false) {
  EXPECT_EQ(r.program, headless ? "" : kWalk) << r.err;
  EXPECT_EQ(r.out.substr(r.program.size()).rfind("Exit reason: Halt (detail=0x00000005", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 5) << r.err;
}

// Headless and over the scripted SDL2: no host window is real, every answer the same (and
// WM_CREATE and WM_DESTROY reach the procedure through call_guest on either host).
TEST_F(WindowProgramRun, WalksTheWindowLifeHeadlessAndOverTheScriptedSdl) {
  WindowRun headless;
  RUN_OR_SKIP("windows_walk", Platform::Headless, {"--trace-imports"}, headless);
  expect_walk(headless, true);
  EXPECT_EQ(headless.err.find("[MessageBoxA]"), std::string::npos);
  const std::string trace =
      "[user32] CreateWindowExA -> invoking WndProc(0x";
  const size_t at = headless.err.find(trace);
  ASSERT_NE(at, std::string::npos) << headless.err;
  const std::string from = headless.err.substr(at);
  EXPECT_THAT(from, ::testing::ContainsRegex(
                        "^\\[user32\\] CreateWindowExA -> invoking WndProc\\(0x[0-9a-f]{8}, hwnd=0x00020000, "
                        "WM_CREATE\\) esp=0x[0-9a-f]{8}\n"));
  EXPECT_NE(from.find("[user32] WndProc(WM_CREATE) returned 0x00000000\n"), std::string::npos) << from;
  EXPECT_NE(from.find("[user32] CreateWindowExA returning hwnd=0x00020000\n"), std::string::npos) << from;

  WindowRun fake;
  RUN_OR_SKIP("windows_walk", Platform::Fake, {"--width", "1280", "--height", "720"}, fake);
  expect_walk(fake);
  EXPECT_NE(fake.err.find("[MessageBoxA] MessageBoxA: hello\n"), std::string::npos) << fake.err;
  EXPECT_THAT(fake.log, ::testing::IsSupersetOf({"SDL_CreateWindow 'Walk' 0x2fff0000 0x2fff0000 1280 720 0x6",
                                                 "SDL_ShowWindow w1", "SDL_ShowCursor 0", "SDL_ShowCursor 1",
                                                 "SDL_DestroyWindow w1"}));
}

// ExitProcess inside a window procedure ends the run there, with its code.
TEST_F(WindowProgramRun, ExitFromAWindowProcedureEndsTheRun) {
  WindowRun r;
  RUN_OR_SKIP("windows_exit", Platform::Fake, {}, r);
  EXPECT_EQ(r.program, "create\n") << r.err;
  EXPECT_EQ(r.out.substr(r.program.size()).rfind("Exit reason: Halt (detail=0x00000009", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 9) << r.err;
}

// A window procedure and a qsort comparator wait as the top level does: for a section another
// thread holds, an event another thread sets and a sleep, one SendMessageA deep and two.
TEST_F(WindowProgramRun, WaitsInsideAWindowProcedureAndAComparatorTakeTheirTime) {
  WindowRun r;
  RUN_OR_SKIP("windows_callback_waits", Platform::Fake, {}, r);
  EXPECT_EQ(r.program,
            "section result 11\n"
            "section waited 1\n"
            "worker ended 1\n"
            "section shared 0\n"
            "event result 1234\n"
            "event answer 0\n"
            "event waited 1\n"
            "sleep result 33\n"
            "sleep waited 1\n"
            "nested result 34\n"
            "nested sleep waited 1\n"
            "sort waited 1\n"
            "sort shared 0\n"
            "sorted 1 2 3 4 5 6 7 8\n"
            "sort worker ended 1\n")
      << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

class WindowSdlRun : public WindowProgramRun {
 protected:
  void SetUp() override {
    WindowProgramRun::SetUp();
    if (!test::have_sdl2()) GTEST_SKIP() << "no SDL2 on this host";
  }
};

// Also run on a real X server (runtime_tests.WindowSdlRun.UnderXvfb), which sends focus.
TEST_F(WindowSdlRun, WalksTheWindowLifeWithARealHostWindow) {
  WindowRun r;
  RUN_OR_SKIP("windows_walk", Platform::Sdl, {"--width", "800", "--height", "600"}, r);
  expect_walk(r);
  EXPECT_NE(r.err.find("[MessageBoxA] MessageBoxA: hello\n"), std::string::npos) << r.err;
  EXPECT_THAT(r.log, ::testing::ElementsAre("window Walk 800x600", "cursor 0 now 0", "cursor 1 now 1",
                                            "cursor 0 now 0"));
}

TEST_F(WindowSdlRun, PostedMessageEndsTheWaitWhileOtherThreadsCallImports) {
  WindowRun r;
  RUN_OR_SKIP("windows_wait", Platform::Sdl, {}, r);
  EXPECT_EQ(r.program, "posted 77\nto the window 1\ntimer ran 1\n") << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
}

// Host input through SDL's own queue; the offscreen driver sends no focus of its own.
class WindowInputRun : public WindowSdlRun {};

TEST_F(WindowInputRun, KeysFocusAndCloseReachTheWaitingGuest) {
  WindowRun r;
  RUN_OR_SKIP("windows_input", Platform::Sdl, {}, r,
              {{sdl_window_event(kFocusGained)},
               {sdl_key_event(true, 4)},
               {sdl_key_event(false, 4)},
               {sdl_window_event(kFocusLost)},
               {sdl_window_event(kClose)}});
  EXPECT_EQ(r.program,
            "message 0x00000006 0x00000001 0x00000000 main keyA 0x00000000\n"
            "message 0x00000007 0x00000000 0x00000000 main keyA 0x00000000\n"
            "message 0x00000100 0x00000041 0x00000001 main keyA 0x00008000\n"
            "message 0x00000101 0x00000041 0xc0000001 main keyA 0x00000000\n"
            "message 0x00000006 0x00000000 0x00000000 main keyA 0x00000000\n"
            "message 0x00000008 0x00000000 0x00000000 main keyA 0x00000000\n"
            "quit 0\n"
            "again 0\n")
      << r.err;
  EXPECT_EQ(r.status, 3) << r.err;
}

TEST_F(WindowInputRun, SdlQuitEndsTheWait) {
  WindowRun r;
  RUN_OR_SKIP("windows_input", Platform::Sdl, {}, r, {{sdl_event(kSdlQuit)}});
  EXPECT_EQ(r.program, "quit 0\nagain 0\n") << r.err;
  EXPECT_EQ(r.status, 3) << r.err;
}

}  // namespace
}  // namespace kavrin
