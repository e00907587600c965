// user32 windows, the message queue, key state, cursor, message box, metrics and GDI, as
// handler calls: headless, and over the scripted SDL2 for host windows and input. Window
// procedures run in the recompiled programs (user32_run_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/win32/user32_message.h"
#include "runtime/win32/user32_misc.h"
#include "runtime/win32/user32_window.h"
#include "tests/runtime/fake_sdl.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using testing::FakeSdl;
using testing::sdl_event;
using testing::sdl_key_event;
using testing::sdl_window_event;

// An SDL2 event type, which sdl_event takes. The three values below it are subtypes of a window
// event and go through sdl_window_event instead.
constexpr uint32_t kSdlQuit = 0x100;
constexpr uint8_t kWindowFocusGained = 12, kWindowFocusLost = 13, kWindowClose = 14;

// Each helper lays out a guest structure or argument list, calls one handler and hands back eax or
// the fields the handler wrote. Classes, windows, messages and focus live in win32_->ui and carry
// over from call to call within a test, so the expected atoms, handles and earlier values depend
// on the order of the calls.
class User32Test : public test::HandlerFixture {
 protected:
  // Fills a 32-bit WNDCLASSA of 40 bytes: the window procedure at offset 4 and the class name at
  // 36. The answer is the atom, or 0 when nothing was registered.
  uint32_t register_class(const std::string& name, uint32_t proc = 0) {
    const uint32_t wc = alloc(40);
    put(wc + 4, proc);
    put(wc + 36, cstr(name));
    return eax_of(win32::stdcall_handler<user32::RegisterClassA>, {wc});
  }
  // Passes style 0 and position 0,0. The sizes are signed so that a test can pass a negative one,
  // which reaches the handler as its two's complement word.
  uint32_t create(uint32_t class_name, int32_t width, int32_t height, uint32_t title = 0) {
    return eax_of(win32::stdcall_handler<user32::CreateWindowExA>,
                  {0, class_name, title, 0, 0, 0, uint32_t(width), uint32_t(height), 0, 0, 0, 0});
  }
  // The client area starts at 0,0, so the third and fourth values are its width and height. The
  // handle must be a live window, since an answer other than 1 fails the test here.
  std::vector<uint32_t> rect_of(uint32_t hwnd) {
    const uint32_t r = alloc(16);
    EXPECT_EQ(eax_of(win32::stdcall_handler<user32::GetClientRect>, {hwnd, r}), 1u);
    return {get(r), get(r + 4), get(r + 8), get(r + 12)};
  }
  // PeekMessageA with PM_REMOVE unless told otherwise: {answer, message, wParam, lParam, hwnd}.
  std::vector<uint32_t> peek(uint32_t hwnd = 0, uint32_t min = 0, uint32_t max = 0, uint32_t remove = 1) {
    // A 32-bit MSG is 28 bytes: hwnd at 0, message at 4, wParam at 8, lParam at 12. The time and
    // the point after them are not checked.
    const uint32_t m = alloc(28);
    const uint32_t answer = eax_of(win32::stdcall_handler<user32::PeekMessageA>, {m, hwnd, min, max, remove});
    // With no message there is nothing to read back, so an empty result is the single value 0.
    if (answer == 0) return {0};
    return {answer, get(m + 4), get(m + 8), get(m + 12), get(m)};
  }
  // Reads the MSG back even when the answer is 0, because GetMessageA answers 0 for WM_QUIT and
  // still writes that message.
  std::vector<uint32_t> get_message() {
    const uint32_t m = alloc(28);
    const uint32_t answer = eax_of(win32::stdcall_handler<user32::GetMessageA>, {m, 0, 0, 0});
    return {answer, get(m + 4), get(m + 8), get(m + 12), get(m)};
  }
  // Expects success for each post, even one to a handle that no window has. lParam is 0.
  void post(uint32_t hwnd, uint32_t message, uint32_t wparam = 0) {
    EXPECT_EQ(eax_of(win32::stdcall_handler<user32::PostMessageA>, {hwnd, message, wparam, 0}), 1u);
  }
};

TEST_F(User32Test, ClassesAreFoundWithoutRegardToCaseAndByAtom) {
  const uint32_t atom = register_class("KavWin");
  EXPECT_EQ(atom, 1u);
  EXPECT_EQ(register_class("kavwin"), atom);  // registering again keeps the atom
  EXPECT_EQ(register_class("Other"), 2u);
  // The map key is the lower-case name, though the class was first registered as KavWin.
  EXPECT_EQ(win32_->ui.classes.at("kavwin").atom, atom);
  // Unregistered by its atom, then gone by name too.
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::UnregisterClassA>, {atom, 0}), 1u);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::UnregisterClassA>, {cstr("KAVWIN"), 0}), 0u);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::UnregisterClassA>, {0, 0}), 0u);
  // An atom is not given out again: 1 was freed above and 2 belongs to Other, so the returning
  // name gets 3.
  EXPECT_EQ(register_class("KAVWIN"), 3u);
  // A null class name registers nothing; an atom-sized pointer is an unreadable name.
  const uint32_t wc = alloc(40);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::RegisterClassA>, {wc}), 0u);
  // The failure here is a handler error, not the plain 0 that the null name gets.
  put(wc + 36, 0x1234);
  EXPECT_FALSE(stdcall<user32::RegisterClassA>({wc}).ok());
}

TEST_F(User32Test, WindowsTakeHandlesInStepsOfFourAndTheDefaultSize) {
  // A width or height that is not positive falls back to its default, so 0 and -5 become 640 and
  // 480.
  const uint32_t first = create(cstr("unknown"), 0, -5);
  EXPECT_EQ(first, 0x20000u);
  EXPECT_EQ(create(0, 320, 200, cstr("second")), 0x20004u);
  EXPECT_THAT(rect_of(first), ElementsAre(0, 0, 640, 480));
  EXPECT_EQ(win32_->ui.windows.at(first).window_proc, 0u);  // unknown class: no procedure
  EXPECT_EQ(win32_->ui.windows.at(first).title, "kavrin-runtime");
  EXPECT_EQ(win32_->ui.windows.at(0x20004).title, "second");
  EXPECT_EQ(win32_->ui.main_window, first);
  EXPECT_EQ(win32_->ui.focus_window, first);
  EXPECT_EQ(win32_->ui.windows.at(first).host, nullptr);  // headless: nothing shown

  auto call = [&](ImportHandler h, std::vector<uint32_t> args) { return eax_of(h, args); };
  EXPECT_EQ(call(win32::stdcall_handler<user32::ShowWindow>, {first, 5}), 1u);  // visible at creation
  EXPECT_EQ(call(win32::stdcall_handler<user32::ShowWindow>, {first, 0}), 1u);
  // ShowWindow answers whether the window was visible before the call. The first hide therefore
  // gives 1 and the second 0.
  EXPECT_EQ(call(win32::stdcall_handler<user32::ShowWindow>, {first, 0}), 0u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::ShowWindow>, {0x999, 1}), 0u);
  // The last argument is the flag word, and its bit 1 is SWP_NOSIZE: the 800x600 is ignored.
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetWindowPos>, {first, 0, 0, 0, 800, 600, 1}), 1u);
  EXPECT_THAT(rect_of(first), ElementsAre(0, 0, 640, 480));
  // Each dimension is judged by itself: 800 is taken, while the height of 0 leaves 480 in place.
  // MoveWindow below does the same with a width of -1 and a height of 300.
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetWindowPos>, {first, 0, 0, 0, 800, 0, 0}), 1u);
  EXPECT_THAT(rect_of(first), ElementsAre(0, 0, 800, 480));
  EXPECT_EQ(call(win32::stdcall_handler<user32::MoveWindow>, {first, 5, 5, uint32_t(-1), 300, 1}), 1u);
  EXPECT_THAT(rect_of(first), ElementsAre(0, 0, 800, 300));
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetSystemMetrics>, {0}), 800u);  // the game's size
  EXPECT_EQ(call(win32::stdcall_handler<user32::MoveWindow>, {0x999, 0, 0, 1, 1, 0}), 0u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetClientRect>, {0x999, alloc(16)}), 0u);
  // A null rectangle for a live window is a handler error, while an unknown window merely answers
  // 0.
  EXPECT_FALSE(stdcall<user32::GetClientRect>({first, 0}).ok());

  // Index -16 is the style, -21 the user data and -4 the window procedure. SetWindowLongA answers
  // the value held before, so storing 77 gives 0 and storing 78 gives 77.
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetWindowLongA>, {first, uint32_t(-16)}), 0u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetWindowLongA>, {first, uint32_t(-21), 77}), 0u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetWindowLongA>, {first, uint32_t(-21), 78}), 77u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetWindowLongA>, {first, uint32_t(-21)}), 78u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetWindowLongA>, {first, uint32_t(-4), 0x401000}), 0u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetWindowLongA>, {first, uint32_t(-4)}), 0x401000u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetWindowLongA>, {first, uint32_t(-16), 1}), 0u);

  // SetFocus answers the window that had the focus before the call, for an unknown handle too.
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetFocus>, {0x20004}), first);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetFocus>, {0x999}), 0x20004u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetForegroundWindow>, {0x999}), 0u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::SetForegroundWindow>, {0x20004}), 1u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetForegroundWindow>, {}), 0x20004u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::DestroyWindow>, {0x20004}), 1u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::DestroyWindow>, {0x20004}), 0u);
  // Destroying the foreground window promotes no other. The first window still exists at 800x300,
  // yet there is no foreground or focus window, and the metrics return to 640x480.
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetForegroundWindow>, {}), 0u);
  EXPECT_EQ(win32_->ui.focus_window, std::nullopt);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetSystemMetrics>, {0}), 640u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetSystemMetrics>, {1}), 480u);
  // The next window becomes the main window.
  EXPECT_EQ(create(0, 1, 1), 0x20008u);
  EXPECT_EQ(call(win32::stdcall_handler<user32::GetForegroundWindow>, {}), 0x20008u);
}

TEST_F(User32Test, HeadlessGetMessageAnswersQuitAtOnce) {
  EXPECT_THAT(get_message(), ElementsAre(0, 18, 0, 0, 0));
  // The WM_QUIT above was made up for the answer and never queued, so PeekMessageA finds nothing.
  // No wait was left pending either.
  EXPECT_THAT(peek(), ElementsAre(0));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(win32_->sync.pending_wait));
}

TEST_F(User32Test, QuitComesAfterTheQueuedMessagesAndStays) {
  const uint32_t hwnd = create(0, 0, 0);
  post(0, 0x400, 1);  // hwnd 0 goes to the main window
  post(hwnd, 0x401, 2);
  EXPECT_TRUE(win32_->sync.wake);
  // The quit is recorded apart from the queue: both messages posted earlier are still delivered
  // first. After them each GetMessageA answers WM_QUIT (18) with the exit code 5 in wParam.
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::PostQuitMessage>, {5}), 0u);
  EXPECT_THAT(get_message(), ElementsAre(1, 0x400, 1, 0, hwnd));
  EXPECT_THAT(get_message(), ElementsAre(1, 0x401, 2, 0, hwnd));
  EXPECT_THAT(get_message(), ElementsAre(0, 18, 5, 0, hwnd));
  EXPECT_THAT(get_message(), ElementsAre(0, 18, 5, 0, hwnd));
  // A message taken before an unwritable MSG is gone.
  post(hwnd, 0x402);
  call_with({0, 0, 0, 0});
  EXPECT_FALSE(run(win32::stdcall_handler<user32::GetMessageA>).ok());
  EXPECT_TRUE(win32_->ui.messages.empty());
}

TEST_F(User32Test, FiltersPassWindowZeroAndUnsignedRanges) {
  const uint32_t hwnd = create(0, 0, 0);
  post(0x999, 6);
  post(hwnd, 0x100, 0x41);
  // Pushed straight into the queue because PostMessageA would turn hwnd 0 into the main window.
  win32_->ui.messages.push_back(GuestMsg{0, 0x101, 0x41, 0, 0, 0, 0});  // to no window
  post(hwnd, 0xFFFFFFF0u);
  // A key range skips the earlier WM_ACTIVATE; without PM_REMOVE the message stays.
  EXPECT_THAT(peek(0, 0x100, 0x101, 0), ElementsAre(1, 0x100, 0x41, 0, hwnd));
  // Flag value 2 lacks the PM_REMOVE bit, so the message stays once more and is still there for
  // the removing peek further down.
  EXPECT_THAT(peek(0, 0x100, 0x101, 2), ElementsAre(1, 0x100, 0x41, 0, hwnd));
  // A window filter also passes messages for hwnd 0, and never another window's.
  EXPECT_THAT(peek(0x12345, 0, 0), ElementsAre(1, 0x101, 0x41, 0, 0));
  EXPECT_THAT(peek(hwnd, 0x80000000u, 0xFFFFFFFFu), ElementsAre(1, 0xFFFFFFF0u, 0, 0, hwnd));
  EXPECT_THAT(peek(hwnd), ElementsAre(1, 0x100, 0x41, 0, hwnd));
  // Message 6 is still queued, but it belongs to 0x999 and so fails this window filter. The
  // unfiltered peek below takes it.
  EXPECT_THAT(peek(hwnd), ElementsAre(0));
  EXPECT_THAT(peek(), ElementsAre(1, 6, 0, 0, 0x999));
}

TEST_F(User32Test, DefWindowProcQueuesDestroyOnCloseAndKeepsTheWindow) {
  const uint32_t hwnd = create(0, 0, 0);
  // WM_CLOSE (16) queues WM_DESTROY (2), the one message found below. The key message after it
  // queues nothing.
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::DefWindowProcA>, {hwnd, 16, 0, 0}), 0u);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::DefWindowProcA>, {hwnd, 0x100, 0, 0}), 0u);
  EXPECT_THAT(peek(), ElementsAre(1, 2, 0, 0, hwnd));
  EXPECT_THAT(peek(), ElementsAre(0));
  EXPECT_TRUE(win32_->ui.windows.count(hwnd));
  // Dispatching and sending to a window without a procedure calls nothing.
  const uint32_t m = alloc(28);
  put(m, hwnd);
  put(m + 4, 0x400);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::DispatchMessageA>, {m}), 0u);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::SendMessageA>, {0, 0x400, 0, 0}), 0u);
}

TEST_F(User32Test, FixedAnswersOfCursorMetricsAndGdi) {
  struct Case {
    ImportHandler handler;
    std::vector<uint32_t> args;
    uint32_t eax;
  };
  const uint32_t paint = alloc(64);
  // Filled with a non-zero pattern so that the zeros checked at the end prove BeginPaint cleared
  // all 64 bytes of the PAINTSTRUCT.
  std::memset(arena_.host(paint), 0xAB, 64);
  // The rows run in order and share state: the second SetCursor answers the cursor set by the
  // first, and the ShowCursor count goes from 0 to -1 and back to 0. The device caps indexes are
  // width 8, height 10, bits per pixel 12, planes 14 and dots per inch 88 and 90.
  const Case cases[] = {
      {win32::stdcall_handler<user32::SetCursor>, {0x10001}, 0},
      {win32::stdcall_handler<user32::SetCursor>, {7}, 0x10001},
      {win32::stdcall_handler<user32::LoadCursorA>, {0, 32512}, 0x10001},
      {win32::stdcall_handler<user32::LoadIconA>, {0, 32512}, 0x10002},
      {win32::stdcall_handler<user32::ShowCursor>, {0}, 0xFFFFFFFF},
      {win32::stdcall_handler<user32::ShowCursor>, {1}, 0},
      {win32::stdcall_handler<user32::GetSystemMetrics>, {0}, 640},
      {win32::stdcall_handler<user32::GetSystemMetrics>, {1}, 480},
      {win32::stdcall_handler<user32::GetSystemMetrics>, {2}, 0},
      {win32::stdcall_handler<user32::BeginPaint>, {0, paint}, 1},
      {win32::stdcall_handler<user32::BeginPaint>, {0, 0}, 1},
      {win32::stdcall_handler<user32::GetKeyState>, {0x41}, 0},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0, 8}, 640},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0, 10}, 480},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0x1234, 12}, 32},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0, 14}, 1},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0, 88}, 96},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0, 90}, 96},
      {win32::stdcall_handler<gdi32::GetDeviceCaps>, {0, 24}, 0},
      {win32::stdcall_handler<gdi32::GetStockObject>, {4}, 0x20004},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(eax_of(cases[i].handler, cases[i].args), cases[i].eax) << "case " << i;
  }
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(arena_.host(paint)[i], 0) << i;
  // A null pointer is accepted in the table above, but a non-null one that cannot be written is an
  // error.
  EXPECT_FALSE(stdcall<user32::BeginPaint>({0, 0x1000}).ok());
}

TEST_F(User32Test, MessageBoxPrintsOneLineUnlessHeadless) {
  // Returns what the call printed to stderr. The answer is 1 whether or not a line is printed.
  auto box = [&](uint32_t text, uint32_t caption) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(eax_of(win32::stdcall_handler<user32::MessageBoxA>, {0, text, caption, 0x34}), 1u);
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(box(cstr("hello"), 0), "");  // headless
  win32_->options.headless = false;
  // A null caption prints as MessageBoxA, whereas the unreadable caption 0x1000 below prints as
  // nothing.
  EXPECT_EQ(box(cstr("hello"), 0), "[MessageBoxA] MessageBoxA: hello\n");
  EXPECT_EQ(box(cstr("text"), cstr("Caption")), "[MessageBoxA] Caption: text\n");
  EXPECT_EQ(box(0, 0x1000), "[MessageBoxA] : \n");  // unreadable strings count as empty
}

// ---- Over the scripted SDL2 -------------------------------------------------------------------

class User32PlatformTest : public User32Test {
 protected:
  // Loading the platform makes SDL calls of its own, so the log is cleared last and a test sees
  // just the calls it causes.
  void SetUp() override {
    User32Test::SetUp();
    win32_->options.headless = false;
    win32_->ui.platform = load_sdl(false, 0, fake_.host());
    ASSERT_NE(win32_->ui.platform, nullptr);
    fake_.calls.clear();
  }
  // Closing the platform calls back into fake_. As a member of the derived class, fake_ is
  // destroyed before the base fixture's state, so the platform has to go here.
  void TearDown() override { win32_->ui.platform.reset(); }
  FakeSdl fake_;
};

TEST_F(User32PlatformTest, HostWindowsTakeTheOptionSizeWhileTheGameKeepsItsOwn) {
  win32_->options.width = 1280;
  // A height option of 0 is raised to 1 for the host window. Flags 0x6 are OpenGL and shown, and
  // 0x2fff0000 centres the window.
  win32_->options.height = 0;
  const uint32_t hwnd = create(0, 0, 0, cstr("Game"));
  EXPECT_THAT(fake_.calls_starting("SDL_CreateWindow"),
              ElementsAre("SDL_CreateWindow 'Game' 0x2fff0000 0x2fff0000 1280 1 0x6"));
  EXPECT_THAT(rect_of(hwnd), ElementsAre(0, 0, 640, 480));
  // Fullscreen adds the desktop fullscreen bits, 0x1001, giving 0x1007. Without a width option the
  // game's own 300 is used, and the height 0xFFFFFFFF is clamped to the largest int, 2147483647.
  win32_->options.fullscreen = true;
  win32_->options.width.reset();
  win32_->options.height = 0xFFFFFFFF;
  create(0, 300, 200);
  EXPECT_EQ(fake_.calls_starting("SDL_CreateWindow").back(),
            "SDL_CreateWindow 'kavrin-runtime' 0x2fff0000 0x2fff0000 300 2147483647 0x1007");

  fake_.calls.clear();
  eax_of(win32::stdcall_handler<user32::ShowWindow>, {hwnd, 0});
  eax_of(win32::stdcall_handler<user32::ShowWindow>, {hwnd, 1});
  eax_of(win32::stdcall_handler<user32::ShowCursor>, {0});
  eax_of(win32::stdcall_handler<user32::ShowCursor>, {1});
  eax_of(win32::stdcall_handler<user32::DestroyWindow>, {hwnd});
  EXPECT_THAT(fake_.calls, ElementsAre("SDL_HideWindow w1", "SDL_ShowWindow w1", "SDL_ShowCursor 0",
                                       "SDL_ShowCursor 1", "SDL_DestroyWindow w1"));
  EXPECT_EQ(win32_->ui.platform->windows.size(), 1u);
}

TEST_F(User32PlatformTest, AWindowWithAGlContextIsOnlyHiddenUntilThePlatformCloses) {
  const uint32_t hwnd = create(0, 0, 0);
  SdlWindow* host = win32_->ui.windows.at(hwnd).host;
  ASSERT_TRUE(create_gl_context(*win32_->ui.platform, host).has_value());
  fake_.calls.clear();
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::DestroyWindow>, {hwnd}), 1u);
  EXPECT_THAT(fake_.calls, ElementsAre("SDL_HideWindow w1"));
  EXPECT_THAT(win32_->ui.platform->windows, ElementsAre(host));
  // Closing the platform is what finally destroys the hidden window, exactly once.
  win32_->ui.platform.reset();
  EXPECT_THAT(fake_.calls_starting("SDL_DestroyWindow"), ElementsAre("SDL_DestroyWindow w1"));
}

TEST_F(User32PlatformTest, HostInputBecomesMessagesForTheMainWindow) {
  const uint32_t hwnd = create(0, 0, 0);
  // Scancode 4 is the A key (0x41) and 44 the space bar (0x20). Gaining focus yields two messages,
  // WM_ACTIVATE and WM_SETFOCUS, and key 227 none, so these five events become the five messages
  // read below.
  fake_.events = {sdl_window_event(kWindowFocusGained), sdl_key_event(true, 4), sdl_key_event(false, 4),
                  sdl_key_event(true, 227),  // no virtual key
                  sdl_key_event(true, 44)};
  // The pump of GetAsyncKeyState keeps its messages queued for the loop.
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::GetAsyncKeyState>, {0x20}), 0x8000u);
  // The pump has already taken both A events, so the key reads as released although its messages
  // are still queued.
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::GetKeyState>, {0x41}), 0u);
  EXPECT_EQ(eax_of(win32::stdcall_handler<user32::GetKeyState>, {0x120}), 0x8000u);  // low byte only
  EXPECT_THAT(peek(), ElementsAre(1, 6, 1, 0, hwnd));
  EXPECT_THAT(peek(), ElementsAre(1, 7, 0, 0, hwnd));
  EXPECT_THAT(peek(), ElementsAre(1, 0x100, 0x41, 1, hwnd));
  // The lParam of a release is a repeat count of 1 plus bits 30 and 31, for a key that was down
  // and is now going up: 0xC0000001.
  EXPECT_THAT(peek(), ElementsAre(1, 0x101, 0x41, 0xC0000001, hwnd));
  EXPECT_THAT(peek(), ElementsAre(1, 0x100, 0x20, 1, hwnd));
  // This time PeekMessageA itself pumps the host event. Losing focus gives WM_ACTIVATE with wParam
  // 0, then WM_KILLFOCUS (8).
  fake_.events = {sdl_window_event(kWindowFocusLost)};
  EXPECT_THAT(peek(), ElementsAre(1, 6, 0, 0, hwnd));
  EXPECT_THAT(peek(), ElementsAre(1, 8, 0, 0, hwnd));
  EXPECT_THAT(peek(), ElementsAre(0));
}

TEST_F(User32PlatformTest, GetMessageWaitsOutsideTheLockUntilCloseOrQuit) {
  for (uint32_t event : {0u, 1u}) {
    SCOPED_TRACE(event);
    // The first round leaves the quit request set, and with it GetMessageA would answer at once
    // instead of starting a wait.
    win32_->ui.quit_requested = false;
    const uint32_t m = alloc(28);
    call_with({m, 0, 0, 0});
    ASSERT_TRUE(run(win32::stdcall_handler<user32::GetMessageA>).ok());
    // With an empty queue the handler finishes by leaving a MessageWait behind. It keeps the
    // guest's MSG address, because the answer is written there by a later step.
    const MessageWait* wait = std::get_if<MessageWait>(&win32_->sync.pending_wait);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->msg, m);
    // Passes of the wait, as the host call frame makes them with the lock held.
    HandlerEnv e = env();
    // False means keep waiting: no event has arrived yet. After the close or quit event the next
    // step returns true, having set eax to 0 and written WM_QUIT.
    EXPECT_FALSE(message_wait_step(e, ctx_, *wait));
    fake_.events = {event == 0 ? sdl_window_event(kWindowClose) : sdl_event(kSdlQuit)};
    EXPECT_TRUE(message_wait_step(e, ctx_, *wait));
    EXPECT_EQ(eax(), 0u);
    EXPECT_EQ(get(m + 4), 18u);
    EXPECT_EQ(get(m + 8), 0u);
    // Cleared by hand, so that the check at the end of the round shows whether the new GetMessageA
    // started a wait of its own.
    win32_->sync.pending_wait = std::monostate{};
    // From then on an empty GetMessageA answers WM_QUIT at once.
    EXPECT_THAT(get_message(), ElementsAre(0, 18, 0, 0, 0));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(win32_->sync.pending_wait));
  }
  // A process exit recorded by another thread ends the wait with its code.
  win32_->ui.quit_requested = false;
  win32_->process.exit_code = 9;
  EXPECT_TRUE(message_wait_step(*std::make_unique<HandlerEnv>(env()), ctx_, MessageWait{alloc(28), 0, 0, 0}));
  EXPECT_EQ(ctx_.exit_reason, uint32_t(ExitReason::Halt));
  EXPECT_EQ(ctx_.exit_detail, 9u);
}

}  // namespace
}  // namespace kavrin
