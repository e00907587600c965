// The platform layer on the real SDL2 library: offscreen by default, X11 when run under
// xvfb-run with SDL_VIDEODRIVER=x11. Where SDL2 is not installed for the host (the AArch64
// cross build) these skip, and the missing-library path is what runs.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "d3d8/gles3.h"
#include "runtime/win32/sdl2.h"
#include "runtime/win32/sdl2_input.h"
#include "tests/runtime/fake_sdl.h"

#ifdef KAVRIN_HAVE_SDL_HEADERS
#include <SDL2/SDL.h>
#endif

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks for the library separately from load_sdl, so a test can tell a host without SDL2 from a
// failed start. The handle is closed at once, and afterwards the pointer is only compared with
// null.
bool sdl_library_installed() {
  void* h = dlopen(kSdlSonames[0], RTLD_LAZY);
  if (!h) h = dlopen(kSdlSonames[1], RTLD_LAZY);
  if (h) dlclose(h);
  return h != nullptr;
}

// No library has the prefixed name, so dlopen fails even on a host that has SDL2 and load_sdl
// takes its missing-library path. The temporary string lives until the call returns, which keeps
// the c_str() pointer valid.
void* open_renamed(const char* soname) {
  return dlopen((std::string("libkavrin-absent-") + soname).c_str(), RTLD_LAZY | RTLD_GLOBAL);
}

void no_pin() {}

// The real loader without CPU pinning: pinning would read the process-wide settings and move
// this test process, which later tests expect untouched.
SdlHost unpinned_host() {
  // Only the two pin callbacks are replaced; library opening and the rest stay as
  // default_sdl_host() set them.
  SdlHost host = default_sdl_host();
  host.pin_helper = no_pin;
  host.pin_main = no_pin;
  return host;
}

TEST(SdlLiveLoader, UnavailableSonamesGiveNoPlatform) {
  SdlHost host = unpinned_host();
  host.open = open_renamed;
  EXPECT_EQ(load_sdl(false, 0, host), nullptr);
  EXPECT_EQ(load_sdl(false, kGamepadFlagNoGamepad, host), nullptr);
}

TEST(SdlLiveLoader, DefaultLoaderFollowsTheInstalledLibrary) {
  // The last argument decides who wins: 1 forces the dummy audio driver, while 0 on the next line
  // keeps a video driver already chosen by the caller.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  // The first argument asks for headless operation, which must give null even where SDL2 is
  // installed.
  EXPECT_EQ(load_sdl(true, 0, unpinned_host()), nullptr);
  auto platform = load_sdl(false, kGamepadFlagNoGamepad, unpinned_host());
  // Compares two booleans, so the test holds on both kinds of host: a platform where the library
  // opens, null where it does not.
  EXPECT_EQ(platform != nullptr, sdl_library_installed());
}

// Each test gets its own fixture object and so its own SDL start and teardown; nothing carries
// over through platform_.
class SdlLive : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 0);  // ctest's xvfb run asks for x11
    // Virtual pads report nothing while no window has focus (offscreen never has one).
    setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
    // The variables above must be set before this call, because SDL picks its drivers while it
    // initialises.
    platform_ = load_sdl(false, 0, unpinned_host());
    // A null platform is a skip only when the library is absent. Both macros return from SetUp, so
    // the dereference below is reached only with a platform, and gtest then leaves the test body
    // out.
    if (!platform_) {
      if (!sdl_library_installed()) GTEST_SKIP() << "SDL2 is not installed for this host";
      FAIL() << "SDL2 is installed but did not initialise";
    }
    pump_events(*platform_);  // whatever start-up queued
  }

  // Resolves a symbol from the handle the platform itself loaded, so direct calls act on the same
  // SDL state. ASSERT macros need a void function; here a missing symbol is recorded as a failure
  // and null is still returned.
  template <typename F>
  F fn(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(platform_->library, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  std::unique_ptr<SdlPlatform> platform_;
};

using GlGetString = const unsigned char* (*)(unsigned);
using GlClearColor = void (*)(float, float, float, float);
using GlClear = void (*)(unsigned);
using GlReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
using GlGetError = unsigned (*)();
using GlViewport = void (*)(int, int, int, int);
constexpr unsigned kGlVersion = 0x1F02;
constexpr unsigned kGlColorBufferBit = 0x4000;
constexpr unsigned kGlRgba = 0x1908;
constexpr unsigned kGlUnsignedByte = 0x1401;

TEST_F(SdlLive, WindowWithGles30ContextClearsAndReadsBack) {
  auto driver = fn<const char* (*)()>("SDL_GetCurrentVideoDriver")();
  ASSERT_NE(driver, nullptr);
  // The fixture keeps a preset driver, so this compares with whichever was asked for and notices
  // SDL settling on another one.
  EXPECT_STREQ(driver, std::getenv("SDL_VIDEODRIVER"));

  auto w = create_window(*platform_, "kavrin test", 320, 200, false);
  ASSERT_TRUE(w.created);
  auto init = create_gl_context(*platform_, w.window);
  ASSERT_TRUE(init);
  EXPECT_EQ(platform_->gl_contexts.size(), 1u);

  // Lookups go through the pointer create_gl_context returned, after it has made the context
  // current.
  auto get_string = reinterpret_cast<GlGetString>(init->get_proc_address("glGetString"));
  auto clear_color = reinterpret_cast<GlClearColor>(init->get_proc_address("glClearColor"));
  auto clear = reinterpret_cast<GlClear>(init->get_proc_address("glClear"));
  auto read_pixels = reinterpret_cast<GlReadPixels>(init->get_proc_address("glReadPixels"));
  auto get_error = reinterpret_cast<GlGetError>(init->get_proc_address("glGetError"));
  auto viewport = reinterpret_cast<GlViewport>(init->get_proc_address("glViewport"));
  ASSERT_TRUE(get_string && clear_color && clear && read_pixels && get_error && viewport);

  const char* version = reinterpret_cast<const char*>(get_string(kGlVersion));
  ASSERT_NE(version, nullptr);
  std::printf("video driver %s, GL_VERSION %s\n", driver, version);
  RecordProperty("GL_VERSION", version);
  // Version 3.0 is requested, but a driver may answer with a later compatible one such as 3.2, so
  // the minor number is left open.
  EXPECT_THAT(version, ::testing::StartsWith("OpenGL ES 3."));

  EXPECT_EQ(init->surface->drawable_size(), std::make_pair(320u, 200u));
  viewport(0, 0, 320, 200);
  clear_color(1.0f, 0.0f, 0.2f, 1.0f);
  clear(kGlColorBufferBit);
  unsigned char pixel[4] = {};
  // Reads the centre pixel before the swap, since the back buffer's contents are not guaranteed
  // afterwards.
  read_pixels(160, 100, 1, 1, kGlRgba, kGlUnsignedByte, pixel);
  // The clear colour scaled to bytes: 1.0 gives 255, 0.0 gives 0 and 0.2 * 255 gives 51.
  EXPECT_THAT(pixel, ElementsAre(255, 0, 51, 255));
  EXPECT_EQ(get_error(), 0u);
  init->surface->swap_buffers();
  EXPECT_EQ(get_error(), 0u);
}

// The Direct3D backend on the context the runtime makes for a window: entry points through
// SDL's lookup, the driver's identity and limits, and the window's surface handed over.
TEST_F(SdlLive, GlesBackendBuildsOnTheWindowContext) {
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);  // nothing into the user's cache folder
  auto w = create_window(*platform_, "backend", 160, 120, false);
  ASSERT_TRUE(w.created);
  auto init = create_gl_context(*platform_, w.window);
  ASSERT_TRUE(init);
  auto gl = d3d8::load_gl_functions(init->get_proc_address);
  ASSERT_TRUE(gl) << gl.error();
  // This table served only to show that the lookup works. Its library handle may be null, and is
  // closed here when it is not.
  if (gl->library) dlclose(gl->library);
  // The surface is moved into the backend, so init->surface must not be used after this; the size
  // is asked through b.surface instead.
  auto backend = d3d8::gles3_backend_new(init->get_proc_address, std::move(init->surface), std::nullopt);
  ASSERT_TRUE(backend) << backend.error();
  auto& b = **backend;
  EXPECT_THAT(b.driver_id, ::testing::HasSubstr("|OpenGL ES 3."));
  EXPECT_GE(b.max_texture_size(), 256u);
  EXPECT_NE(b.present_program, 0u);
  ASSERT_NE(b.surface, nullptr);
  EXPECT_EQ(b.surface->drawable_size(), std::make_pair(160u, 120u));
  // Reads 0 only if building the backend left no GL error pending.
  EXPECT_EQ(b.gl.glGetError(), 0u);
}

TEST_F(SdlLive, FullscreenWindowAndUnregister) {
  auto w = create_window(*platform_, "full", 640, 480, true);
  ASSERT_TRUE(w.created);
  auto init = create_gl_context(*platform_, w.window);
  ASSERT_TRUE(init);
  auto [width, height] = init->surface->drawable_size();
  // The fullscreen size may follow the display instead of the requested 640x480, so only a
  // non-zero size is required.
  EXPECT_GT(width, 0u);
  EXPECT_GT(height, 0u);
  auto second = create_window(*platform_, "second", 100, 80, false);
  ASSERT_TRUE(second.created);
  // The second window never got a context. Removing it must leave the first window registered.
  unregister_gl_context(*platform_, second.window);
  EXPECT_THAT(platform_->windows, ElementsAre(w.window));
}

#ifdef KAVRIN_HAVE_SDL_HEADERS
// Value-initialisation zeroes the other fields. keysym.sym therefore stays 0, and the key has to
// be recognised by its scancode.
SDL_Event key(Uint32 type, SDL_Scancode sc) {
  SDL_Event e{};
  e.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  return e;
}
SDL_Event wheel(Sint32 y, Uint32 direction) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = y;
  e.wheel.direction = direction;
  return e;
}
SDL_Event window_event(Uint8 which) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = which;
  return e;
}
SDL_Event plain(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

TEST_F(SdlLive, PushedEventsBecomeInputEvents) {
  auto push = fn<int (*)(SDL_Event*)>("SDL_PushEvent");
  ASSERT_NE(push, nullptr);
  SDL_Event events[] = {
      key(SDL_KEYDOWN, SDL_SCANCODE_A),       key(SDL_KEYDOWN, SDL_SCANCODE_F12),
      key(SDL_KEYDOWN, SDL_SCANCODE_RALT),    key(SDL_KEYDOWN, SDL_SCANCODE_LGUI),
      wheel(1, SDL_MOUSEWHEEL_NORMAL),        wheel(1, SDL_MOUSEWHEEL_NORMAL),
      wheel(1, SDL_MOUSEWHEEL_FLIPPED),       window_event(SDL_WINDOWEVENT_FOCUS_GAINED),
      window_event(SDL_WINDOWEVENT_FOCUS_LOST), window_event(SDL_WINDOWEVENT_CLOSE),
      key(SDL_KEYUP, SDL_SCANCODE_A),         plain(SDL_QUIT),
  };
  // SDL_PushEvent copies the event and returns 1 when it was queued; 0 would mean a filter dropped
  // it.
  for (auto& e : events) ASSERT_EQ(push(&e), 1);
  using K = InputEventKind;
  // Twelve events go in and eight come out, in order: the left GUI key and the three wheel steps
  // produce none. The codes are Windows virtual keys, so right Alt arrives as the general Alt code
  // 0x12.
  EXPECT_THAT(pump_events(*platform_),
              ElementsAre(InputEvent{K::KeyDown, 0x41}, InputEvent{K::KeyDown, 0x7B},
                          InputEvent{K::KeyDown, 0x12}, InputEvent{K::FocusGained, 0},
                          InputEvent{K::FocusLost, 0}, InputEvent{K::CloseRequested, 0},
                          InputEvent{K::KeyUp, 0x41}, InputEvent{K::Quit, 0}));
  // A key without an input event still updates the state table, and losing focus does not clear
  // keys that are held.
  EXPECT_EQ(platform_->key_states[SDL_SCANCODE_LGUI], 1);
  EXPECT_EQ(platform_->key_states[SDL_SCANCODE_RALT], 1);
  EXPECT_EQ(platform_->key_states[SDL_SCANCODE_A], 0);
  // Flipped steps count with the opposite sign: 1 + 1 - 1 = 1.
  EXPECT_EQ(platform_->wheel, 1);
  EXPECT_THAT(pump_events(*platform_), IsEmpty());
}

// One pad state and the snapshot it must give. slots lists the set indexes of gamepad->buttons in
// ascending order; pov is in hundredths of a degree clockwise from up, with -1 for centred.
struct VirtualPadCase {
  const char* what;
  std::vector<int> pressed;
  std::array<Sint16, 6> axes;  // raw joystick axes; triggers at -32768 are released
  bool nintendo, swap;
  std::vector<int> slots;
  int16_t left_x, left_y;
  int32_t pov;
};

TEST_F(SdlLive, VirtualControllerHotPlugAndSnapshots) {
  auto attach = fn<int (*)(SDL_JoystickType, int, int, int)>("SDL_JoystickAttachVirtual");
  auto detach = fn<int (*)(int)>("SDL_JoystickDetachVirtual");
  auto get_joystick =
      fn<SDL_Joystick* (*)(SdlGameController*)>("SDL_GameControllerGetJoystick");
  auto set_button = fn<int (*)(SDL_Joystick*, int, Uint8)>("SDL_JoystickSetVirtualButton");
  auto set_axis = fn<int (*)(SDL_Joystick*, int, Sint16)>("SDL_JoystickSetVirtualAxis");
  ASSERT_TRUE(attach && detach && get_joystick && set_button && set_axis);
  ASSERT_EQ(platform_->controller, nullptr);

  // Six axes, fifteen buttons and no hats; the loops below rely on these counts.
  const int index = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
  ASSERT_GE(index, 0);
  // Attaching only queues a device event. The controller is opened when the pump handles it.
  pump_events(*platform_);
  ASSERT_NE(platform_->controller, nullptr) << "the added controller was not opened";
  SDL_Joystick* joystick = get_joystick(platform_->controller);
  ASSERT_NE(joystick, nullptr);

  constexpr Sint16 kOff = -32768;
  const std::array<Sint16, 6> rest{0, 0, 0, 0, kOff, kOff};
  // Swapped, the right shoulder fills the slot the right trigger has otherwise, so both cases with
  // Y expect {7, 11}. The d-pad drives a resting stick to its limits, as up-left gives -32768 on
  // both axes and 31500, but a stick pushed to 20000 keeps its values.
  const VirtualPadCase cases[] = {
      {"nothing", {}, rest, false, false, {}, 0, 0, -1},
      {"A", {SDL_CONTROLLER_BUTTON_A}, rest, false, false, {0}, 0, 0, -1},
      {"A nintendo", {SDL_CONTROLLER_BUTTON_A}, rest, true, false, {3}, 0, 0, -1},
      {"Y with right trigger", {SDL_CONTROLLER_BUTTON_Y}, {0, 0, 0, 0, kOff, 32767}, false, false,
       {7, 11}, 0, 0, -1},
      {"LB swapped", {SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, rest, false, true, {6}, 0, 0, -1},
      {"RB swapped with Y", {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_Y}, rest,
       false, true, {7, 11}, 0, 0, -1},
      {"left trigger swapped", {}, {0, 0, 0, 0, 32767, kOff}, false, true, {12}, 0, 0, -1},
      {"up-left on a resting stick",
       {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_LEFT}, rest, false, false, {},
       -32768, -32768, 31500},
      {"stick pushed, d-pad left", {SDL_CONTROLLER_BUTTON_DPAD_LEFT},
       {20000, 0, 0, 0, kOff, kOff}, false, false, {}, 20000, 0, 27000},
      {"down-right", {SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_RIGHT}, rest,
       false, false, {}, 32767, 32767, 13500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every button and axis is written in each case, so nothing stays pressed from the case
    // before.
    for (int b = 0; b < 15; ++b) {
      bool down = std::find(c.pressed.begin(), c.pressed.end(), b) != c.pressed.end();
      ASSERT_EQ(set_button(joystick, b, down ? 1 : 0), 0);
    }
    for (int a = 0; a < 6; ++a) ASSERT_EQ(set_axis(joystick, a, c.axes[a]), 0);
    platform_->nintendo_buttons = c.nintendo;
    platform_->swap_shoulders = c.swap;
    // No pump runs after the virtual inputs change, so input_snapshot itself has to bring SDL's
    // pad state up to date. The two options are also changed after loading and must be read
    // afresh.
    InputSnapshot s = input_snapshot(*platform_);
    ASSERT_TRUE(s.gamepad);
    std::vector<int> slots;
    for (int i = 0; i < 14; ++i) {
      if (s.gamepad->buttons[i]) slots.push_back(i);
    }
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(s.gamepad->left_x, c.left_x);
    EXPECT_EQ(s.gamepad->left_y, c.left_y);
    EXPECT_EQ(s.gamepad->pov, c.pov);
    // Button slot 3 is mirrored onto the L key, set or clear; "A nintendo" is the case that sets
    // both.
    EXPECT_EQ(s.keys[SDL_SCANCODE_L], s.gamepad->buttons[3]);
  }

  // The pump closes the controller once it sees the removal, so joystick must not be used past
  // this point.
  ASSERT_EQ(detach(index), 0);
  pump_events(*platform_);
  EXPECT_EQ(platform_->controller, nullptr);
  EXPECT_FALSE(input_snapshot(*platform_).gamepad);
}
#else
TEST_F(SdlLive, EventsAndControllerNeedSdlHeaders) {
  GTEST_SKIP() << "SDL2 headers are not installed for this target";
}
#endif

TEST_F(SdlLive, ControllerMappingFileIsLoaded) {
  auto count = fn<int (*)()>("SDL_GameControllerNumMappings");
  ASSERT_NE(count, nullptr);
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavrin-mappings-" + std::to_string(getpid()) + ".txt");
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // it is loaded. SDL takes a mapping only when its platform field names the running system.
  std::ofstream(path) << "03000000aaaa0000bbbb000000000000,Kavrin Test Pad,a:b0,b:b1,"
                         "platform:Linux,\n";
  // SDL starts with built-in mappings, so the test measures the increase and not a fixed total.
  const int before = count();
  load_controller_mappings(*platform_, path.string());
  EXPECT_EQ(count(), before + 1);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kavrin
