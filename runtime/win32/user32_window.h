// user32 window classes and windows, and the windowing part of the Win32 state.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "runtime/win32/handler.h"
#include "runtime/win32/sdl2.h"

namespace kavrin {

struct UiState {
  std::unique_ptr<SdlPlatform> platform;  // absent headless or without SDL2
  std::deque<std::array<uint32_t, 6>> messages;
  std::optional<uint32_t> main_window;
  std::optional<uint32_t> focus_window;
  std::array<uint8_t, 256> key_states{};
  uint32_t next_window = 0x20000;
  uint32_t quit_code = 0;
  int32_t cursor_counter = 0;
  uint32_t current_cursor = 0;
  uint16_t next_atom = 1;
  bool quit_posted = false;
};

// The windowing part; loads SDL2 unless headless.
UiState ui_state_new(bool headless, uint32_t gamepad_flags);

}  // namespace kavrin

namespace kavrin::user32 {

// Not built yet.
inline constexpr NotBuilt RegisterClassA{};
inline constexpr NotBuilt RegisterClassExA{};
inline constexpr NotBuilt UnregisterClassA{};
inline constexpr NotBuilt CreateWindowExA{};
inline constexpr NotBuilt DestroyWindow{};
inline constexpr NotBuilt ShowWindow{};
inline constexpr NotBuilt SetFocus{};
inline constexpr NotBuilt SetForegroundWindow{};
inline constexpr NotBuilt MoveWindow{};
inline constexpr NotBuilt SetWindowPos{};
inline constexpr NotBuilt GetForegroundWindow{};
inline constexpr NotBuilt GetClientRect{};
inline constexpr NotBuilt AdjustWindowRect{};
inline constexpr NotBuilt AdjustWindowRectEx{};
inline constexpr NotBuilt SetWindowLongA{};
inline constexpr NotBuilt GetWindowLongA{};

}  // namespace kavrin::user32
