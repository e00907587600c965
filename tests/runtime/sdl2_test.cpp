// The platform's use of SDL2, checked against a scripted library.
#include "runtime/win32/sdl2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/runtime/fake_sdl.h"

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeSdl;
using testing::fake_context;
using testing::fake_controller;
using testing::fake_window;

// Every helper pin is followed by exactly one main pin before the next helper pin.
void expect_pins_balanced(const FakeSdl& fake) {
  // depth is 1 between a helper pin and its main pin and 0 elsewhere; other calls are ignored. For
  // "pin helper", "SDL_Init 0x20", "pin main" it runs 1, 1, 0. The record must not have been
  // cleared between the two pins of a pair.
  int depth = 0;
  for (const auto& c : fake.calls) {
    if (c == "pin helper") {
      EXPECT_EQ(depth, 0) << "nested helper pin";
      ++depth;
    } else if (c == "pin main") {
      EXPECT_EQ(depth, 1) << "main pin without helper pin";
      --depth;
    }
  }
  EXPECT_EQ(depth, 0) << "left on the helper CPUs";
}

// The empty record means headless mode returns before opening a library or moving to other CPUs.
TEST(SdlLoad, HeadlessLoadsNothing) {
  FakeSdl fake;
  EXPECT_EQ(load_sdl(true, 0, fake.host()), nullptr);
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST(SdlLoad, MissingLibraryGivesNoPlatform) {
  FakeSdl fake;
  // With no soname that opens, both are tried, the versioned one first. Nothing is pinned or
  // closed, since no library was ever held.
  fake.sonames.clear();
  EXPECT_EQ(load_sdl(false, 0, fake.host()), nullptr);
  EXPECT_THAT(fake.calls, ElementsAre("open libSDL2-2.0.so.0", "open libSDL2.so"));
}

TEST(SdlLoad, FallsBackToUnversionedSoname) {
  FakeSdl fake;
  fake.sonames = {"libSDL2.so"};
  auto p = load_sdl(false, 0, fake.host());
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(fake.calls_starting("open"), ElementsAre("open libSDL2-2.0.so.0", "open libSDL2.so"));
}

TEST(SdlLoad, MissingRequiredEntryPointClosesTheLibrary) {
  // The exact record shows that entry points are bound before the first pin or SDL call, so
  // closing the handle is the whole clean-up. The second soname is not tried once a library has
  // opened.
  for (const char* name : {"SDL_Init", "SDL_QuitSubSystem", "SDL_CreateWindow",
                           "SDL_DestroyWindow", "SDL_ShowWindow", "SDL_HideWindow",
                           "SDL_ShowCursor", "SDL_PollEvent"}) {
    SCOPED_TRACE(name);
    FakeSdl fake;
    fake.missing_symbols.insert(name);
    EXPECT_EQ(load_sdl(false, 0, fake.host()), nullptr);
    EXPECT_THAT(fake.calls, ElementsAre("open libSDL2-2.0.so.0", "close"));
  }
}

TEST(SdlLoad, MissingOptionalEntryPointsStayUnbound) {
  FakeSdl fake;
  fake.missing_symbols.insert({"SDL_InitSubSystem", "SDL_GL_SetAttribute", "SDL_PumpEvents"});
  auto p = load_sdl(false, 0, fake.host());
  ASSERT_NE(p, nullptr);
  // Optional entry points that are not found are left null, so code that uses them must test the
  // pointer first.
  EXPECT_EQ(p->SDL_InitSubSystem, nullptr);
  EXPECT_EQ(p->SDL_GL_SetAttribute, nullptr);
  EXPECT_EQ(p->SDL_PumpEvents, nullptr);
  // Not in the list above: the fake leaves this one out by default, as the real library does.
  EXPECT_EQ(p->SDL_GameControllerAddMappingsFromFile, nullptr);
  EXPECT_NE(p->SDL_GL_CreateContext, nullptr);
}

// full, video and subsystem are the scripted results of SDL_Init with both flags, SDL_Init with
// video alone, and SDL_InitSubSystem; 0 succeeds and -1 fails. has_init_subsystem says whether the
// last one is exported at all.
struct InitCase {
  const char* what;
  uint32_t flags;
  int full, video, subsystem;
  bool has_init_subsystem;
  bool loads;
  bool controller_available;
  std::vector<std::string> init_calls;
};

TEST(SdlLoad, InitialisationAndItsFallback) {
  // 0x20 is video, 0x2000 the controllers and 0x2020 both. When the joint start fails, video is
  // tried alone and the controllers are added after it. Only video decides whether loading
  // succeeds: controllers that fail just clear controller_available.
  const InitCase cases[] = {
      {"video and controllers", 0, 0, 0, 0, true, true, true, {"SDL_Init 0x2020"}},
      {"no-gamepad inits video once", kGamepadFlagNoGamepad, 0, 0, 0, true, true, false,
       {"SDL_Init 0x20"}},
      {"no-gamepad and video fails", kGamepadFlagNoGamepad, 0, -1, 0, true, false, false,
       {"SDL_Init 0x20"}},
      {"fallback without SDL_InitSubSystem", 0, -1, 0, 0, false, true, false,
       {"SDL_Init 0x2020", "SDL_Init 0x20"}},
      {"fallback adds controllers", 0, -1, 0, 0, true, true, true,
       {"SDL_Init 0x2020", "SDL_Init 0x20", "SDL_InitSubSystem 0x2000"}},
      {"fallback, controllers fail", 0, -1, 0, -1, true, true, false,
       {"SDL_Init 0x2020", "SDL_Init 0x20", "SDL_InitSubSystem 0x2000"}},
      {"nothing initialises", 0, -1, -1, 0, true, false, false,
       {"SDL_Init 0x2020", "SDL_Init 0x20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSdl fake;
    fake.init_full_result = c.full;
    fake.init_video_result = c.video;
    fake.init_subsystem_result = c.subsystem;
    if (!c.has_init_subsystem) fake.missing_symbols.insert("SDL_InitSubSystem");
    // One usable pad is present in every case, so whether it gets opened depends only on the
    // controller subsystem.
    fake.joysticks = {true};
    auto p = load_sdl(false, c.flags, fake.host());
    EXPECT_EQ(p != nullptr, c.loads);
    // Matching is by prefix, so "SDL_Init" also collects the SDL_InitSubSystem calls, and their
    // order is checked in the same list.
    EXPECT_EQ(fake.calls_starting("SDL_Init"), c.init_calls);
    expect_pins_balanced(fake);
    // SDL_Init runs on the helper CPUs.
    auto first_init = std::find(fake.calls.begin(), fake.calls.end(), c.init_calls.front());
    // Guards the step back to the previous call on the next line, which would leave the vector if
    // SDL_Init came first.
    ASSERT_NE(first_init, fake.calls.begin());
    EXPECT_EQ(*(first_init - 1), "pin helper");
    // A failed start closes the library exactly once, and does so while still on the helper CPUs:
    // the return to the main ones is the last call.
    if (!p) {
      EXPECT_EQ(fake.calls.back(), "pin main");
      EXPECT_THAT(fake.calls_starting("close"), ElementsAre("close"));
      continue;
    }
    EXPECT_EQ(p->controller_available, c.controller_available);
    EXPECT_EQ(p->controller, c.controller_available ? fake_controller(0) : nullptr);
  }
}

// Each choice travels through the flags word alone: a swapped or shared bit shows as a wrong field.
TEST(SdlLoad, EachGamepadOptionReachesThePlatformAlone) {
  // Each case turns on one option and leaves the others off, so an option that leaks into another
  // field fails one of the three comparisons.
  const SdlOptions cases[] = {{false, true, false, false}, {false, false, true, false}, {false, false, false, true}};
  for (const SdlOptions& options : cases) {
    FakeSdl fake;
    auto p = load_sdl(options, fake.host());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->no_gamepad, options.no_gamepad);
    EXPECT_EQ(p->nintendo_buttons, options.nintendo_buttons);
    EXPECT_EQ(p->swap_shoulders, options.swap_shoulders);
  }
}

TEST(SdlLoad, OpensTheFirstJoystickSdlAcceptsAsController) {
  FakeSdl fake;
  // One entry per joystick index, telling whether SDL takes it as a controller. Index 0 is passed
  // over, 1 is opened, and the search stops before 2.
  fake.joysticks = {false, true, true};
  auto p = load_sdl(false, 0, fake.host());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->controller, fake_controller(1));
  EXPECT_THAT(fake.calls_starting("SDL_GameControllerOpen"),
              ElementsAre("SDL_GameControllerOpen 1"));
}

TEST(SdlLoad, NoGamepadNeverOpensAController) {
  FakeSdl fake;
  fake.joysticks = {true};
  auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
  ASSERT_NE(p, nullptr);
  // Called directly as well, to show that the refusal holds inside open_first_controller and not
  // just during loading.
  open_first_controller(*p);
  EXPECT_EQ(p->controller, nullptr);
  EXPECT_THAT(fake.calls_starting("SDL_GameControllerOpen"), IsEmpty());
}

// The inner scope destroys the platform while the fake is still alive to record its calls.
TEST(SdlLoad, TeardownReleasesInReverseOrder) {
  FakeSdl fake;
  fake.joysticks = {true};
  {
    auto p = load_sdl(false, 0, fake.host());
    ASSERT_NE(p, nullptr);
    auto w1 = create_window(*p, "one", 10, 10, false);
    auto w2 = create_window(*p, "two", 10, 10, false);
    ASSERT_TRUE(create_gl_context(*p, w1.window));
    ASSERT_TRUE(create_gl_context(*p, w2.window));
    // Set by hand because no audio is opened here; it makes the teardown quit the audio subsystem,
    // 0x10.
    p->audio_initialised = true;
    fake.calls.clear();
  }
  // Contexts go before the windows they were made for, and each list is released newest first. The
  // library is closed last, because every call before it goes through a pointer into that library.
  EXPECT_THAT(fake.calls,
              ElementsAre("SDL_GameControllerClose 0", "SDL_GL_DeleteContext c2",
                          "SDL_GL_DeleteContext c1", "SDL_DestroyWindow w2",
                          "SDL_DestroyWindow w1", "SDL_QuitSubSystem 0x10",
                          "SDL_QuitSubSystem 0x2000", "SDL_QuitSubSystem 0x20", "close"));
}

TEST(SdlLoad, TeardownWithoutControllersOrAudioQuitsVideoOnly) {
  FakeSdl fake;
  {
    auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
    ASSERT_NE(p, nullptr);
    fake.calls.clear();
  }
  // Only subsystems that were started are quit: neither 0x2000 nor 0x10 appears.
  EXPECT_THAT(fake.calls, ElementsAre("SDL_QuitSubSystem 0x20", "close"));
}

// Starts each test with a loaded platform and an empty call record. Loading without a gamepad
// keeps controller calls out of the way.
class SdlWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = load_sdl(false, kGamepadFlagNoGamepad, fake_.host());
    ASSERT_NE(platform_, nullptr);
    fake_.calls.clear();
  }
  // Declared before platform_, so it is destroyed after it; the platform's teardown still calls
  // into the fake.
  FakeSdl fake_;
  std::unique_ptr<SdlPlatform> platform_;
};

TEST_F(SdlWindowTest, CreatesAnOpenGlEs30WindowCentred) {
  auto w = create_window(*platform_, "Game", 640, 480, false);
  EXPECT_TRUE(w.created);
  EXPECT_EQ(w.window, fake_window(1));
  // The attributes come before the window because SDL uses them to choose its pixel format. In
  // SDL's numbering they ask for the ES profile (21), version 3.0 (17 and 18), double buffering
  // (5), 24 depth bits (6) and 8 stencil bits (7). The position 0x2fff0000 means centred, and 0x6
  // is an OpenGL window that is shown.
  EXPECT_THAT(fake_.calls,
              ElementsAre("pin helper", "SDL_GL_SetAttribute 21 4", "SDL_GL_SetAttribute 17 3",
                          "SDL_GL_SetAttribute 18 0", "SDL_GL_SetAttribute 5 1",
                          "SDL_GL_SetAttribute 6 24", "SDL_GL_SetAttribute 7 8",
                          "SDL_CreateWindow 'Game' 0x2fff0000 0x2fff0000 640 480 0x6",
                          "pin main"));
  EXPECT_THAT(platform_->windows, ElementsAre(fake_window(1)));
  EXPECT_EQ(platform_->creation_sizes.at(fake_window(1)), std::make_pair(640, 480));
}

TEST_F(SdlWindowTest, SizeTitleAndFullscreenRules) {
  // Sizes below 1 are raised to 1, so 0 by -5 becomes 1 by 1. A title with an embedded NUL cannot
  // pass through a C string whole and is replaced by the default one. Fullscreen adds SDL's
  // desktop-fullscreen bits 0x1001 to 0x6, giving 0x1007.
  struct Case {
    std::string title;
    int32_t w, h;
    bool fullscreen;
    std::string call;
    std::pair<int32_t, int32_t> stored;
  } cases[] = {
      {"clamped", 0, -5, false, "SDL_CreateWindow 'clamped' 0x2fff0000 0x2fff0000 1 1 0x6", {1, 1}},
      {std::string("a\0b", 3), 8, 8, false,
       "SDL_CreateWindow 'kavrin-runtime' 0x2fff0000 0x2fff0000 8 8 0x6", {8, 8}},
      {"full", 1920, 1080, true,
       "SDL_CreateWindow 'full' 0x2fff0000 0x2fff0000 1920 1080 0x1007", {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fake_.calls.clear();
    auto w = create_window(*platform_, c.title, c.w, c.h, c.fullscreen);
    ASSERT_TRUE(w.created);
    EXPECT_THAT(fake_.calls_starting("SDL_CreateWindow"), ElementsAre(c.call));
    // The stored size is the one after clamping, the same that was passed to SDL.
    EXPECT_EQ(platform_->creation_sizes.at(w.window), c.stored);
  }
}

TEST_F(SdlWindowTest, FailedCreationIsReportedAndPinsBack) {
  fake_.create_window_fails = true;
  auto w = create_window(*platform_, "x", 10, 10, false);
  EXPECT_FALSE(w.created);
  EXPECT_EQ(w.window, nullptr);
  // A failed window must leave no entry in either table, or teardown would later destroy a null
  // window.
  EXPECT_THAT(platform_->windows, IsEmpty());
  EXPECT_THAT(platform_->creation_sizes, IsEmpty());
  expect_pins_balanced(fake_);
}

TEST_F(SdlWindowTest, NoAttributesWithoutSetAttribute) {
  // Clearing the pointer after loading stands in for a library without this optional function; the
  // window is still made, with SDL's default attributes.
  platform_->SDL_GL_SetAttribute = nullptr;
  ASSERT_TRUE(create_window(*platform_, "x", 10, 10, false).created);
  EXPECT_THAT(fake_.calls_starting("SDL_GL_SetAttribute"), IsEmpty());
}

TEST_F(SdlWindowTest, UnregisterRemovesAndDestroys) {
  for (int i = 0; i < 3; ++i) create_window(*platform_, "w", 10, 10, false);
  fake_.calls.clear();
  // Removal fills the gap with the last entry instead of shifting, so {w1, w2, w3} becomes {w3,
  // w2}. Code must not rely on the list keeping creation order after this.
  unregister_gl_context(*platform_, fake_window(1));
  // The last window takes the removed one's place.
  EXPECT_THAT(platform_->windows, ElementsAre(fake_window(3), fake_window(2)));
  EXPECT_EQ(platform_->creation_sizes.count(fake_window(1)), 0u);
  unregister_gl_context(*platform_, fake_window(9));  // not ours: destroyed all the same
  unregister_gl_context(*platform_, nullptr);
  // The null window caused no SDL call, while the unknown one was destroyed without touching the
  // list.
  EXPECT_THAT(fake_.calls, ElementsAre("SDL_DestroyWindow w1", "SDL_DestroyWindow w9"));
  EXPECT_EQ(platform_->windows.size(), 2u);
}

TEST_F(SdlWindowTest, GlContextIsMadeCurrentWithSwapIntervalOne) {
  auto w = create_window(*platform_, "w", 300, 200, false);
  fake_.calls.clear();
  auto init = create_gl_context(*platform_, w.window);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->get_proc_address, platform_->SDL_GL_GetProcAddress);
  // The context is made current before the swap interval is set, because the interval applies to
  // the current context.
  EXPECT_THAT(fake_.calls,
              ElementsAre("pin helper", "SDL_GL_CreateContext w1", "SDL_GL_MakeCurrent w1 c1",
                          "SDL_GL_SetSwapInterval 1", "pin main"));
  // The platform keeps the context and deletes it at teardown; the caller gets only the surface
  // and the lookup function.
  EXPECT_THAT(platform_->gl_contexts, ElementsAre(fake_context(1)));
  // Both size queries report 0 here: the creation size stands in.
  EXPECT_EQ(init->surface->drawable_size(), std::make_pair(300u, 200u));
  fake_.calls.clear();
  init->surface->swap_buffers();
  EXPECT_THAT(fake_.calls, ElementsAre("SDL_GL_SwapWindow w1"));
  // Dropping the surface leaves window and context alone.
  init.reset();
  // Still just the swap from above: destroying the surface made no SDL call, since it does not own
  // the window or the context.
  EXPECT_EQ(fake_.calls.size(), 1u);
}

TEST(SdlGlContext, FailuresGiveNoneAndKeepNoContext) {
  // missing names an entry point the fake does not export, or is null when all the needed ones are
  // there. sdl_calls lists the GL calls expected before giving up.
  struct Case {
    const char* what;
    bool null_window;
    const char* missing;
    bool create_fails, current_fails;
    std::vector<std::string> sdl_calls;
  } cases[] = {
      {"null window", true, nullptr, false, false, {}},
      {"no CreateContext", false, "SDL_GL_CreateContext", false, false, {}},
      {"no MakeCurrent", false, "SDL_GL_MakeCurrent", false, false, {}},
      {"no SwapWindow", false, "SDL_GL_SwapWindow", false, false, {}},
      {"no GetProcAddress", false, "SDL_GL_GetProcAddress", false, false, {}},
      {"CreateContext fails", false, nullptr, true, false, {"SDL_GL_CreateContext w1"}},
      {"MakeCurrent fails", false, nullptr, false, true,
       {"SDL_GL_CreateContext w1", "SDL_GL_MakeCurrent w1 c1", "SDL_GL_DeleteContext c1"}},
  };
  // With an entry point missing or a null window, no GL call is made at all. When MakeCurrent
  // fails, the new context is deleted on the spot, because it is not in gl_contexts and teardown
  // would not find it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSdl fake;
    if (c.missing) fake.missing_symbols.insert(c.missing);
    fake.create_context_fails = c.create_fails;
    fake.make_current_fails = c.current_fails;
    auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
    // Loading succeeds in every case, so a missing GL entry point matters only once a context is
    // asked for.
    ASSERT_NE(p, nullptr);
    auto w = create_window(*p, "w", 10, 10, false).window;
    // Drops the attribute calls made for the window, which share the SDL_GL_ prefix and would show
    // up in the comparison below.
    fake.calls.clear();
    EXPECT_FALSE(create_gl_context(*p, c.null_window ? nullptr : w));
    EXPECT_THAT(p->gl_contexts, IsEmpty());
    EXPECT_EQ(fake.calls_starting("SDL_GL_"), c.sdl_calls);
    expect_pins_balanced(fake);
    // Pinning comes before the checks, even for a null window, so each early return has to pin
    // back as well.
    EXPECT_EQ(fake.calls.front(), "pin helper");
  }
}

TEST(SdlGlSurfaceTest, DrawableSizeFallsBackInOrder) {
  // dw and dh are what the drawable query reports, ww and wh the window query, cw and ch the size
  // given at creation. A source counts only if both numbers are positive: 1280 by 0 is dropped
  // whole and the window's 640 by 360 is used, never a mix of the two.
  struct Case {
    const char* what;
    int dw, dh, ww, wh;
    bool drawable_bound, window_bound;
    int32_t cw, ch;
    std::pair<uint32_t, uint32_t> expected;
  } cases[] = {
      {"drawable size", 1280, 720, 640, 360, true, true, 800, 600, {1280, 720}},
      {"drawable height 0", 1280, 0, 640, 360, true, true, 800, 600, {640, 360}},
      {"no drawable query", 1280, 720, 640, 360, false, true, 800, 600, {640, 360}},
      {"both report 0", 0, 0, 0, 0, true, true, 800, 600, {800, 600}},
      {"neither bound", 1, 1, 1, 1, false, false, 800, 600, {800, 600}},
      {"negative sizes", -4, 5, 5, -4, true, true, 800, 600, {800, 600}},
      {"size never stored", 0, 0, 0, 0, true, true, 0, 0, {0, 0}},
  };
  FakeSdl fake;
  auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
  ASSERT_NE(p, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.drawable_w = c.dw;
    fake.drawable_h = c.dh;
    fake.window_w = c.ww;
    fake.window_h = c.wh;
    // Built directly, without a context, so that either query can be left out by passing null. The
    // creation size is the last resort and may itself be 0 by 0.
    SdlGlSurface surface(p->SDL_GL_SwapWindow, fake_window(1),
                         c.drawable_bound ? p->SDL_GL_GetDrawableSize : nullptr,
                         c.window_bound ? p->SDL_GetWindowSize : nullptr, c.cw, c.ch);
    EXPECT_EQ(surface.drawable_size(), c.expected);
  }
}

TEST(SdlGlContext, WindowWithoutStoredSizeGivesZeroSize) {
  FakeSdl fake;
  auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
  ASSERT_NE(p, nullptr);
  // This window has no entry in creation_sizes, and the lookup must cope with that instead of
  // failing. The fake's queries report 0 too, so no source is left.
  auto init = create_gl_context(*p, fake_window(7));  // a window made elsewhere
  ASSERT_TRUE(init);
  EXPECT_EQ(init->surface->drawable_size(), std::make_pair(0u, 0u));
}

// Runs a body in a scratch working directory, restoring the old one and the environment.
class ControllerDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, and load_controller_db looks for
    // gamecontrollerdb.txt relative to it; TearDown has to put it back.
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("kavrin-sdl-db-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an interrupted run with the same process id and test name may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    // A value from the surrounding environment would add a file of its own to the recorded calls.
    unsetenv("SDL_GAMECONTROLLERCONFIG_FILE");
    platform_ = load_sdl(false, kGamepadFlagNoGamepad, fake_.host());
    ASSERT_NE(platform_, nullptr);
    fake_.calls.clear();
  }
  void TearDown() override {
    // The platform goes first, then the directory is left before it is deleted, so the process
    // never stands in a removed working directory.
    platform_.reset();
    unsetenv("SDL_GAMECONTROLLERCONFIG_FILE");
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the file is complete when the test
  // goes on.
  void write(const std::string& name) { std::ofstream(dir_ / name) << "# mappings\n"; }

  FakeSdl fake_;
  std::unique_ptr<SdlPlatform> platform_;
  std::filesystem::path old_cwd_, dir_;
};

TEST_F(ControllerDbTest, EnvironmentFileFirstThenWorkingDirectory) {
  write("env.txt");
  write("gamecontrollerdb.txt");
  setenv("SDL_GAMECONTROLLERCONFIG_FILE", (dir_ / "env.txt").c_str(), 1);
  load_controller_db(*platform_);
  // SDL2 exports no AddMappingsFromFile (it is a macro): the stream route is taken.
  EXPECT_THAT(fake_.calls,
              ElementsAre("SDL_RWFromFile " + (dir_ / "env.txt").string() + " rb",
                          "AddMappingsFromRW 1", "SDL_RWFromFile gamecontrollerdb.txt rb",
                          "AddMappingsFromRW 1"));
}

// Two passes: first both candidates are directories, then the environment names a file that does
// not exist. In neither does SDL get asked to open anything.
TEST_F(ControllerDbTest, DirectoriesAndMissingFilesAreIgnored) {
  std::filesystem::create_directory(dir_ / "gamecontrollerdb.txt");
  std::filesystem::create_directory(dir_ / "envdir");
  setenv("SDL_GAMECONTROLLERCONFIG_FILE", (dir_ / "envdir").c_str(), 1);
  load_controller_db(*platform_);
  setenv("SDL_GAMECONTROLLERCONFIG_FILE", (dir_ / "absent.txt").c_str(), 1);
  load_controller_db(*platform_);
  EXPECT_THAT(fake_.calls, IsEmpty());
}

TEST_F(ControllerDbTest, LinkToARegularFileCounts) {
  write("real.txt");
  // The check must follow the link to its target; looking at the link itself would reject it as
  // not being a regular file.
  std::filesystem::create_symlink(dir_ / "real.txt", dir_ / "gamecontrollerdb.txt");
  load_controller_db(*platform_);
  EXPECT_THAT(fake_.calls_starting("SDL_RWFromFile"),
              ElementsAre("SDL_RWFromFile gamecontrollerdb.txt rb"));
}

TEST_F(ControllerDbTest, MappingPathRules) {
  // The explicit length keeps the NUL in the string. As a C string the path would end there and
  // name the file "a".
  load_controller_mappings(*platform_, std::string("a\0b", 3));
  // The byte 0xff never occurs in valid UTF-8, so this path is refused before SDL is called.
  load_controller_mappings(*platform_, "bad\xff.txt");
  EXPECT_THAT(fake_.calls, IsEmpty());
  // Valid UTF-8 passes unchanged. The file does not exist and SDL is still asked to open it, so
  // the check for a regular file belongs to load_controller_db and not to this function.
  load_controller_mappings(*platform_, "caf\xc3\xa9.txt");
  EXPECT_THAT(fake_.calls_starting("SDL_RWFromFile"), ElementsAre("SDL_RWFromFile caf\xc3\xa9.txt rb"));
}

TEST(SdlControllerMappings, FileEntryPointIsPreferredWhenExported) {
  FakeSdl fake;
  // Emptying the set makes the fake export everything, including the function that is left out by
  // default.
  fake.missing_symbols.clear();
  auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
  ASSERT_NE(p, nullptr);
  fake.calls.clear();
  load_controller_mappings(*p, "db.txt");
  EXPECT_THAT(fake.calls, ElementsAre("AddMappingsFromFile db.txt"));
}

// A pad that needs an entry from the file is not recognised as a controller until its mapping is
// in, so the order of the two steps decides whether it is opened.
TEST(SdlControllerMappings, LoadedBeforeTheFirstControllerOpens) {
  const auto old_cwd = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kavrin-sdl-order-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "gamecontrollerdb.txt") << "\n";
  std::filesystem::current_path(dir);
  unsetenv("SDL_GAMECONTROLLERCONFIG_FILE");
  {
    FakeSdl fake;
    fake.joysticks = {true};
    auto p = load_sdl(false, 0, fake.host());
    ASSERT_NE(p, nullptr);
    std::vector<std::string> seen;
    // Keeps only the two kinds of call whose relative order matters, so unrelated calls during
    // loading cannot break the test.
    for (const auto& c : fake.calls) {
      if (c.rfind("AddMappings", 0) == 0 || c.rfind("SDL_GameControllerOpen", 0) == 0) {
        seen.push_back(c);
      }
    }
    EXPECT_THAT(seen, ElementsAre("AddMappingsFromRW 1", "SDL_GameControllerOpen 0"));
  }
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

TEST(SdlAudio, DropUserdataReleasesOneReference) {
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int while pointing at a null Mixer, so the
  // reference count can be watched without building a mixer.
  auto* box = new std::shared_ptr<Mixer>(owner, static_cast<Mixer*>(nullptr));
  EXPECT_EQ(owner.use_count(), 2);
  // Deletes the heap-allocated box, which gives up its one reference: the count goes from 2 to 1.
  // box must not be used afterwards.
  drop_audio_userdata(box);
  EXPECT_EQ(owner.use_count(), 1);
  // Null is accepted and does nothing.
  drop_audio_userdata(nullptr);
}

class AlsaReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kavrin-asound-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Creates the directory rel with a hw_params file in it. Binary mode writes the text as given,
  // so the carriage returns in some inputs reach the parser.
  void hw_params(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(root_ / rel);
    std::ofstream(root_ / rel / "hw_params", std::ios::binary) << text;
  }
  // The stream's buffer and length are final only after fclose, and the buffer then belongs to the
  // caller. Hence the order: close, copy by length, free.
  std::string report(const std::filesystem::path& root) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    report_alsa_params(root.string(), out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }
  std::filesystem::path root_;
};

TEST_F(AlsaReportTest, OneLinePerOpenSubstream) {
  // Lines ending in a carriage return and a newline must not leave the carriage return in the
  // reported values.
  hw_params("card0/pcm0p/sub0",
            "access: RW_INTERLEAVED\r\nrate: 48000 (48000/1)\r\nperiod_size: 1024\r\n"
            "buffer_size: 4096\r\n");
  // A substream that is not open holds just this word and yields no line.
  hw_params("card0/pcm0p/sub1", "closed\n");
  // A repeated key takes its last value, 512, and the spaces around 8 are trimmed. The absent rate
  // is printed as an empty field.
  hw_params("card1/pcm3p/sub0", "period_size: 1\nbuffer_size:  8 \nperiod_size: 512\n");
  hw_params("card1/pcm3c/sub0", "rate: 44100\n");  // neither period nor buffer
  hw_params("cards/pcm0p/sub0", "period_size: 7\n");  // "cards" starts with "card"
  // One letter short of the "card" prefix, so it is skipped, as is "pc" below for lacking "pcm".
  hw_params("car/pcm0p/sub0", "period_size: 9\n");
  hw_params("card2/pc/sub0", "period_size: 9\n");
  // The helper appends its own file name, so here hw_params is itself a directory and must be
  // passed over.
  hw_params("card2/pcm0p/sub0/hw_params", "period_size: 9\n");  // a directory, not a file
  const std::string r = root_.string();
  // The comparison is on the whole text and so fixes the line order, card0, card1, cards, although
  // a directory listing promises none.
  EXPECT_EQ(report(root_),
            "[kavrin-audio] alsa=" + r +
                "/card0/pcm0p/sub0/hw_params period_size=1024 buffer_size=4096 "
                "rate=48000 (48000/1)\n"
                "[kavrin-audio] alsa=" + r +
                "/card1/pcm3p/sub0/hw_params period_size=512 buffer_size=8 rate=\n"
                "[kavrin-audio] alsa=" + r +
                "/cards/pcm0p/sub0/hw_params period_size=7 buffer_size= rate=\n");
}

TEST_F(AlsaReportTest, MissingTreeIsSilent) {
  EXPECT_EQ(report(root_ / "absent"), "");
  // Now the root exists but its card0 entry is a regular file, which has to be skipped without an
  // error or any output.
  std::ofstream(root_ / "card0") << "not a directory";
  EXPECT_EQ(report(root_), "");
}

}  // namespace
}  // namespace kavrin
