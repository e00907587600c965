// The user32 part of the Win32 state: window classes, windows, the message queue, key states
// and the SDL2 platform behind them. No handler is declared here.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/win32/sdl2.h"

namespace kavrin {

// Message numbers the runtime makes or reads itself.
inline constexpr uint32_t kWmCreate = 1;
inline constexpr uint32_t kWmDestroy = 2;
inline constexpr uint32_t kWmActivate = 6;
inline constexpr uint32_t kWmSetFocus = 7;
inline constexpr uint32_t kWmKillFocus = 8;
inline constexpr uint32_t kWmClose = 16;
inline constexpr uint32_t kWmQuit = 18;
inline constexpr uint32_t kWmKeyDown = 0x100;
inline constexpr uint32_t kWmKeyUp = 0x101;

inline constexpr uint32_t kFirstWindowHandle = 0x20000;
// The size a window gets when the game asks for none, and what GDI answers.
inline constexpr int32_t kDefaultWidth = 640;
inline constexpr int32_t kDefaultHeight = 480;

struct WindowClass {
  std::string name;  // lower-cased
  uint32_t style = 0;
  uint32_t window_proc = 0;
  uint32_t instance = 0;
  uint16_t atom = 0;
};

// A guest window: its client size, window procedure and a few flags; no frame, no position.
struct WindowRecord {
  uint32_t hwnd = 0;
  SdlWindow* host = nullptr;  // none headless or when the host window could not be made
  std::string title;
  uint32_t window_proc = 0;  // 0: the class was unknown
  int32_t width = 0;
  int32_t height = 0;
  uint32_t user_data = 0;
  bool visible = true;
};

// One queued message, the seven fields of the guest MSG in order.
struct GuestMsg {
  uint32_t hwnd = 0;
  uint32_t message = 0;
  uint32_t wparam = 0;
  uint32_t lparam = 0;
  uint32_t time = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  bool operator==(const GuestMsg&) const = default;
};

struct UiState {
  std::unique_ptr<SdlPlatform> platform;  // absent headless or without SDL2
  std::deque<GuestMsg> messages;          // one queue for the whole process
  std::optional<uint32_t> main_window;
  std::optional<uint32_t> focus_window;
  std::array<uint8_t, 256> key_states{};  // by virtual key, 1 = down
  std::unordered_map<std::string, WindowClass> classes;  // by lower-cased name
  std::unordered_map<uint16_t, std::string> atoms;
  std::unordered_map<uint32_t, WindowRecord> windows;
  uint32_t next_hwnd = kFirstWindowHandle;
  uint32_t quit_code = 0;
  int32_t cursor_counter = 0;
  uint32_t current_cursor = 0;
  uint16_t next_atom = 1;
  bool quit_requested = false;
};

// The windowing part; loads SDL2 unless headless.
UiState ui_state_new(bool headless, uint32_t gamepad_flags);

// Removes the window and its host window; clears the main and focus window when they named it.
bool destroy_window_record(UiState& ui, uint32_t hwnd);

struct Win32State;
UiState& ui_of(Win32State& state);

}  // namespace kavrin
