// Key state over the table the event pump keeps, the cursor, message boxes, screen metrics and
// the few GDI queries; GDI answers a 640 x 480, 32-bit, 96 dpi display whatever the host has.
#include "runtime/win32/user32_misc.h"

#include <cstdio>
#include <string>

#include "runtime/win32/user32_message.h"
#include "runtime/win32/user32_state.h"

namespace kavrin::user32 {

namespace {

// Answers screen, cursor, keyboard and paint queries from UiState or from fixed values, without
// waiting. Screen metrics follow the main window's guest size, while GetDeviceCaps keeps to
// constants. Key queries read key_states, which changes only as host events are pumped:
// GetAsyncKeyState pumps first, GetKeyState does not.
constexpr int32_t kSmCxScreen = 0;
constexpr int32_t kSmCyScreen = 1;
constexpr uint32_t kIdOk = 1;
constexpr uint64_t kMessageBoxTextLimit = 512;
constexpr uint32_t kPaintStructSize = 64;

// A message box string that cannot be read counts as empty.
std::string text_or_empty(const Call& call, uint32_t address) {
  auto text = arena_read_cstr(call.arena(), address, kMessageBoxTextLimit);
  return text ? *text : std::string();
}

}  // namespace

uint32_t GetSystemMetrics(Call& call, int32_t nIndex) {
  const UiState& ui = ui_of(call.state());
  const WindowRecord* main = nullptr;
  if (ui.main_window) {
    auto it = ui.windows.find(*ui.main_window);
    // A handle with no record leaves main null, and the 640 x 480 defaults apply. With an 800 x
    // 600 main window, index 0 gives 800 and index 1 gives 600.
    if (it != ui.windows.end()) main = &it->second;
  }
  if (nIndex == kSmCxScreen) return static_cast<uint32_t>(main ? main->width : kDefaultWidth);
  if (nIndex == kSmCyScreen) return static_cast<uint32_t>(main ? main->height : kDefaultHeight);
  return 0;
}

uint32_t SetCursor(Call& call, uint32_t hCursor) { return std::exchange(ui_of(call.state()).current_cursor, hCursor); }

int32_t ShowCursor(Call& call, uint32_t bShow) {
  UiState& ui = ui_of(call.state());
  // Calls nest: from 0, two hides give -2, and it takes two shows to reach 0 and make the cursor
  // visible again.
  ui.cursor_counter += bShow != 0 ? 1 : -1;
  if (ui.platform) ui.platform->SDL_ShowCursor(ui.cursor_counter >= 0 ? 1 : 0);
  return ui.cursor_counter;
}

uint32_t LoadCursorA(Call&, uint32_t, uint32_t) { return kCursorHandle; }
uint32_t LoadIconA(Call&, uint32_t, uint32_t) { return kIconHandle; }

// No toggle bit.
uint32_t GetKeyState(Call& call, uint32_t nVirtKey) {
  // The mask keeps the index inside the 256 entries, so 0x141 reads the same key as 0x41. The
  // answer 0x8000 is the key-down bit.
  return ui_of(call.state()).key_states[nVirtKey & 0xFF] == 1 ? 0x8000 : 0;
}

uint32_t GetAsyncKeyState(Call& call, uint32_t vKey) {
  pump_host_events(call.state(), call.env.start);
  return GetKeyState(call, vKey);
}

// Never waits for a player: one line on stderr, and OK.
uint32_t MessageBoxA(Call& call, uint32_t, uint32_t lpText, uint32_t lpCaption, uint32_t) {
  // Returns before either string is read, so a headless run touches no guest memory here.
  if (options_of(call.state()).headless) return kIdOk;
  const std::string text = lpText == 0 ? std::string() : text_or_empty(call, lpText);
  const std::string caption = lpCaption == 0 ? std::string("MessageBoxA") : text_or_empty(call, lpCaption);
  const std::string line = "[MessageBoxA] " + caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kIdOk;
}

uint32_t BeginPaint(Call& call, uint32_t, uint32_t lpPaint) {
  // A null lpPaint is accepted. The 1 returned is a nonzero device context, so the guest does not
  // take it for a failure.
  if (lpPaint != 0) call.zero(lpPaint, kPaintStructSize);
  return 1;
}

}  // namespace kavrin::user32

namespace kavrin::gdi32 {

namespace {

constexpr int32_t kHorzRes = 8;
constexpr int32_t kVertRes = 10;
constexpr int32_t kBitsPixel = 12;
constexpr int32_t kPlanes = 14;
constexpr int32_t kLogPixelsX = 88;
constexpr int32_t kLogPixelsY = 90;

}  // namespace

// The index becomes part of the handle, so different indexes give different handles.
uint32_t GetStockObject(Call&, uint32_t i) { return user32::kStockObjectBase + i; }

uint32_t GetDeviceCaps(Call&, uint32_t, int32_t nIndex) {
  switch (nIndex) {
    case kHorzRes:
      return kDefaultWidth;
    case kVertRes:
      return kDefaultHeight;
    case kBitsPixel:
      return 32;
    case kPlanes:
      return 1;
    case kLogPixelsX:
    case kLogPixelsY:
      return 96;
    default:
      return 0;
  }
}

}  // namespace kavrin::gdi32
