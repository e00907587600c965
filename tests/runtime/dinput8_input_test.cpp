// DirectInput 8 in a real program (tests/guest/dinput8/input.c), recompiled for this host and run
// whole: scripted keys on a headless device; a gamepad that SDL2 itself provides, as a virtual
// game controller attached in the runtime's process right after SDL_Init; and, in the UnderXvfb
// run, the host keyboard and mouse driven through XTEST by xdotool.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/options.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "runtime/win32/sdl2.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::RunOutput;

class DinputPrograms : public test::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    game_ = dir_ + "/game";
    std::filesystem::create_directories(game_);
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    exe_ = std::string(KAVRIN_GUEST_DIR) + "/dinput8_input.exe";
    aot_ = std::string(KAVRIN_GUEST_DIR) + "/dinput8_input." + arch + ".aot";
    if (::access(exe_.c_str(), R_OK) != 0 || ::access(aot_.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "dinput8_input not built";
    }
  }

  // Runs case `which` with `options`; `before` runs in the child just before the runtime.
  template <typename Before>
  RunOutput run(char which, std::vector<std::string> options, Before before) {
    std::ofstream(game_ + "/case.txt") << which;
    return test::output_of_child(dir_, [&] {
      alarm(240);  // a run that hangs fails instead of stalling the suite
      ::setenv("SDL_VIDEODRIVER", "offscreen", 0);  // the UnderXvfb run sets x11
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);
      std::vector<std::string> args = {"kavrin-runtime", exe_, aot_, "--game-dir", game_};
      args.insert(args.end(), options.begin(), options.end());
      before();
      const int status = runtime_main(args);
      set_default_sdl_host(nullptr);
      return status;
    });
  }
  RunOutput run(char which, std::vector<std::string> options) {
    return run(which, std::move(options), [] {});
  }

  std::string lines() const { return test::slurp(game_ + "/dinput_lines.txt"); }

  std::string game_, exe_, aot_;
};

TEST_F(DinputPrograms, ScriptedKeysPostMessagesAndReachTheKeyboard) {
  const RunOutput r = run('s', {"--headless", "--script-keys", "3:a:2,5:home:1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(),
            "frame 0 keys 00000000\n"
            "frame 1 keys 00000000\n"
            "frame 2 keys 00000000\n"
            "frame 3 WM_KEYDOWN 0x41 0x00000001 main\n"
            "frame 3 keys 00000000 1e=80\n"
            "frame 4 keys 00000000 1e=80\n"
            "frame 5 WM_KEYUP 0x41 0xc0000001 main\n"
            "frame 5 keys 00000000 c7=80\n"  // Home has no virtual key: DirectInput only
            "frame 6 keys 00000000\n");
}

TEST_F(DinputPrograms, BadScriptKeysPrintTheirMessageThenTheUsage) {
  const struct {
    const char* value;
    const char* message;
  } cases[] = {
      {"7:esc", "Invalid --script-keys entry '7:esc'; expected <start_frame>:<key>:<duration_frames>"},
      {"7:esc:3,", "Invalid --script-keys entry ''; expected <start_frame>:<key>:<duration_frames>"},
      {"x:esc:3", "Invalid start_frame 'x' in 'x:esc:3'"},
      {"7:esc:-1", "Invalid duration_frames '-1' in '7:esc:-1'"},
      {"1: 0x100 :2", "Unknown key ' 0x100 ' in '1: 0x100 :2'"},
  };
  for (const auto& c : cases) {
    const RunOutput r = run('s', {"--headless", "--script-keys", c.value});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.err, std::string(c.message) + "\n" + usage_text("kavrin-runtime")) << c.value;
    EXPECT_EQ(r.out, "") << c.value;
  }
}

// ---- The virtual game controller ------------------------------------------------------------

// The part of SDL2's joystick API the virtual controller needs (SDL 2.26 layouts).
struct VirtualPadDesc {
  uint16_t version, type, naxes, nbuttons, nhats, vendor_id, product_id, padding;
  uint32_t button_mask, axis_mask;
  const char* name;
  void* userdata;
  void (*update)(void*);
  void (*set_player_index)(void*, int);
  int (*rumble)(void*, uint16_t, uint16_t);
  int (*rumble_triggers)(void*, uint16_t, uint16_t);
  int (*set_led)(void*, uint8_t, uint8_t, uint8_t);
  int (*send_effect)(void*, const void*, int);
};
constexpr uint16_t kJoystickTypeGameController = 1;
constexpr int kButtonA = 0, kButtonY = 3, kButtonRightShoulder = 10, kButtonDpadUp = 11;

struct PadProbe {
  SdlHost real;
  void* library = nullptr;
  int (*init)(uint32_t) = nullptr;
  FILE* rumbles = nullptr;
};
PadProbe* g_pad = nullptr;

int pad_rumble(void*, uint16_t low, uint16_t high) {
  std::fprintf(g_pad->rumbles, "%u %u\n", low, high);
  std::fflush(g_pad->rumbles);
  return 0;
}

template <typename F>
F sdl_fn(const char* name) {
  return reinterpret_cast<F>(g_pad->real.symbol(g_pad->library, name));
}

// SDL_Init, then the controller: held A, Y, right shoulder and d-pad up, sticks and triggers at
// the raw values the range and dead-zone cases need.
int pad_init(uint32_t flags) {
  const int result = g_pad->init(flags);
  if (result != 0) return result;
  auto attach = sdl_fn<int (*)(const VirtualPadDesc*)>("SDL_JoystickAttachVirtualEx");
  auto open = sdl_fn<void* (*)(int)>("SDL_JoystickOpen");
  auto set_axis = sdl_fn<int (*)(void*, int, int16_t)>("SDL_JoystickSetVirtualAxis");
  auto set_button = sdl_fn<int (*)(void*, int, uint8_t)>("SDL_JoystickSetVirtualButton");
  if (!attach || !open || !set_axis || !set_button) return result;
  VirtualPadDesc desc{};
  desc.version = 1;
  desc.type = kJoystickTypeGameController;
  desc.naxes = 6;
  desc.nbuttons = 15;
  desc.name = "Kavrin Test Pad";
  desc.rumble = pad_rumble;
  void* pad = open(attach(&desc));
  if (!pad) return result;
  // Left X, left Y, right X, right Y, and the triggers: SDL maps a virtual trigger's -32768..32767
  // onto 0..32767, so 16385 reads 24576 and -32768 reads 0.
  const int16_t axes[6] = {16384, -16385, 32767, -32768, 16385, -32768};
  for (int k = 0; k < 6; ++k) set_axis(pad, k, axes[k]);
  for (int b : {kButtonA, kButtonY, kButtonRightShoulder, kButtonDpadUp}) set_button(pad, b, 1);
  return result;
}

void* pad_symbol(void* library, const char* name) {
  void* found = g_pad->real.symbol(library, name);
  if (found && std::strcmp(name, "SDL_Init") == 0) {
    g_pad->library = library;
    g_pad->init = reinterpret_cast<int (*)(uint32_t)>(found);
    return reinterpret_cast<void*>(pad_init);
  }
  return found;
}

class DinputGamepad : public DinputPrograms {
 protected:
  void SetUp() override {
    DinputPrograms::SetUp();
    if (IsSkipped()) return;
    if (!test::have_sdl2()) GTEST_SKIP() << "no SDL2 on this host";
  }

  RunOutput run_with_pad(char which, std::vector<std::string> options) {
    const std::string rumbles = dir_ + "/rumbles";
    return run(which, std::move(options), [&] {
      static PadProbe probe;
      probe.real = default_sdl_host();
      probe.rumbles = std::fopen(rumbles.c_str(), "w");
      g_pad = &probe;
      SdlHost host = probe.real;
      host.symbol = pad_symbol;
      set_default_sdl_host(&host);
    });
  }
};

TEST_F(DinputGamepad, StateFollowsRangesDeadZoneAndButtonOptions) {
  const std::string axes =
      "default 00000000 axes 500 -500 1000 750 0 -1000 sliders 750 0 pov 0 -1 -1 -1 buttons";
  const std::string rest =
      "deadzone 5000 00000000 axes 0 0 999 499 0 -1000 sliders 499 0 pov 0 -1 -1 -1 buttons";
  const struct {
    std::vector<std::string> options;
    const char* buttons;  // the slots held: A, Y, right shoulder and the left trigger past 8192
    const char* key_l;    // slot 3 also holds the L key
  } cases[] = {
      {{}, " 0 4 6 13", "0x00"},
      {{"--nintendo-buttons"}, " 1 3 6 13", "0x80"},
      {{"--swap-shoulders"}, " 0 7 11 12", "0x00"},
      {{"--nintendo-buttons", "--swap-shoulders"}, " 1 3 7 12", "0x80"},
  };
  for (const auto& c : cases) {
    const RunOutput r = run_with_pad('g', c.options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string b = c.buttons;
    EXPECT_EQ(lines(), "gamectrl device 'Kavrin Test Pad' type 0x215 page 1 usage 5\n" + axes + b + "\n" + rest + b +
                           "\n"
                           "range 0..65535 00000000 axes 49151 16383 65535 57343 32767 0 sliders 57343 32767 pov 0 -1 "
                           "-1 -1 buttons" +
                           b +
                           "\n"
                           "Rx 0..255 00000000 axes 49151 16383 65535 223 32767 0 sliders 223 32767 pov 0 -1 -1 -1 "
                           "buttons" +
                           b + "\nkey L " + c.key_l + "\n")
        << c.options.size();
  }
}

// Magnitude -5000 at full gains is half strength; 10000 is full; Stop sends the stop.
TEST_F(DinputGamepad, ConstantForceRumblesTheController) {
  const RunOutput r = run_with_pad('r', {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(), "CreateEffect 00000000\nStart 00000000\nSetParameters 00000000\nStop 00000000\n");
  EXPECT_EQ(test::slurp(dir_ + "/rumbles"), "32767 32767\n65535 65535\n0 0\n");
}

// ---- The host keyboard and mouse on an X server -----------------------------------------------

// One shell process, started before the runtime, drives every step: under qemu-user a process
// spawned while the guest's threads run can hang before it execs. It waits for each step's
// ".ready" file, runs the step's xdotool words ("W" stands for the program's window) and writes
// its ".go" file; it gives up when a step takes two minutes or the runtime's process is gone.
std::string driver_script(const std::vector<std::pair<std::string, std::string>>& steps) {
  std::string script =
      "x=$1; g=$2\n"
      "wait_for() { i=0; while [ ! -e \"$1\" ]; do kill -0 $PPID 2>/dev/null || exit 1;"
      " i=$((i+1)); [ $i -le 2400 ] || exit 1; sleep 0.05; done; }\n";
  for (size_t n = 0; n < steps.size(); ++n) {
    const auto& [name, command] = steps[n];
    script += "wait_for \"$g/" + name + ".ready\"\n";
    if (n == 0) script += "W=$(\"$x\" search --sync --name '^KavInput$' | head -n 1)\n";
    script += "\"$x\"";
    std::string word;
    for (std::istringstream in(command); in >> word;) script += word == "W" ? " \"$W\"" : " " + word;
    script += "\n: > \"$g/" + name + ".go\"\n";
  }
  return script;
}

// Starts the driver with DISPLAY, XAUTHORITY and PATH only (under qemu the environment also holds
// the AArch64 library path).
void start_driver(const std::string& script, const std::string& game) {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  std::vector<std::string> args = {"/bin/sh", "-c", script, "driver", std::getenv("KAVRIN_XDOTOOL"), game};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), envp.data());
}

class DinputHostInput : public DinputPrograms {
 protected:
  void SetUp() override {
    DinputPrograms::SetUp();
    if (IsSkipped()) return;
    // Only the UnderXvfb run names xdotool: the other runs have no X server of their own.
    if (!std::getenv("KAVRIN_XDOTOOL") || !std::getenv("DISPLAY")) GTEST_SKIP() << "no X server to drive";
    if (!test::have_sdl2()) GTEST_SKIP() << "no SDL2 on this host";
  }
};

TEST_F(DinputHostInput, KeyboardAndMouseFollowXtestInput) {
  // Each step ends by toggling Z, which the program waits for.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"start", "windowfocus --sync W mousemove --window W 100 100 keydown z"},
      {"keydown", "keydown a keyup z"},
      {"keyup", "keyup a keydown z"},
      {"move", "mousemove --window W 110 95 mousemove --window W 125 92 mousemove --window W 130 90 keyup z"},
      {"mend", "mousemove --window W 100 100 keydown z"},
      {"unacquired", "mousemove --window W 140 120 mousemove --window W 150 130 keyup z"},
      {"wheel", "click 4 keydown z"},
  };
  const std::string script = driver_script(steps);
  const RunOutput r = run('x', {}, [&] { start_driver(script, game_); });
  ASSERT_EQ(r.status, 0) << r.out << r.err << lines();
  EXPECT_EQ(lines(),
            "held A 0x80\n"
            "released A 0x00\n"
            "keyboard buffer 00000000 {30,128,+0} {44,0,+1} {30,0,+2} {44,128,+3}\n"
            "moved 30 -10\n"
            "moved buffered x 30 y -10 z 0 rising\n"
            "after keyboard reads -30 10\n"
            "after keyboard reads buffered x -30 y 10 z 0 rising\n"
            "after unacquired motion 0 0\n"
            "after unacquired motion buffered x 0 y 0 z 0 rising\n"
            "wheel lZ 120\n"
            "wheel buffer 00000000 {8,120,+0}\n");
}

}  // namespace
}  // namespace kavrin
