// Host input through the SDL2 platform: queued events for the message pump, and snapshots of
// keyboard, mouse and game controller for DirectInput.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/win32/sdl2.h"

namespace kavrin {

enum class InputEventKind : uint8_t {
  Quit = 0,
  KeyDown = 1,
  KeyUp = 2,
  FocusGained = 3,
  FocusLost = 4,
  CloseRequested = 5,
};

struct InputEvent {
  InputEventKind kind;
  uint8_t value;  // Windows virtual-key code for key events, else 0
  bool operator==(const InputEvent&) const = default;
};
static_assert(sizeof(InputEvent) == 2);

struct GamepadState {
  std::array<uint8_t, 14> buttons{};  // DirectInput slots, 1 = pressed
  int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  int16_t left_trigger = 0, right_trigger = 0;
  int32_t pov = -1;  // hundredths of degrees clockwise from up, -1 centred
  bool operator==(const GamepadState&) const = default;
};

struct InputSnapshot {
  std::array<uint8_t, 512> keys{};
  std::optional<GamepadState> gamepad;
  int32_t mouse_dx = 0, mouse_dy = 0;
  int32_t wheel = 0;
  uint32_t mouse_buttons = 0;
};

// SDL game-controller axes and buttons as read from the controller.
namespace sdl {
enum ControllerAxis : int { kAxisLeftX, kAxisLeftY, kAxisRightX, kAxisRightY, kAxisTriggerLeft,
                            kAxisTriggerRight, kAxisCount };
enum ControllerButton : int {
  kButtonA = 0, kButtonB = 1, kButtonX = 2, kButtonY = 3, kButtonBack = 4, kButtonStart = 6,
  kButtonLeftStick = 7, kButtonRightStick = 8, kButtonLeftShoulder = 9, kButtonRightShoulder = 10,
  kButtonDpadUp = 11, kButtonDpadDown = 12, kButtonDpadLeft = 13, kButtonDpadRight = 14,
  kButtonCount = 15,
};
}  // namespace sdl

struct ControllerReading {
  std::array<int16_t, sdl::kAxisCount> axes{};
  std::array<bool, sdl::kButtonCount> buttons{};  // indexed by SDL button; Guide (5) unread
};

// Slots, sticks after the d-pad rule, triggers and point of view for one reading.
GamepadState map_gamepad(const ControllerReading& reading, bool nintendo_buttons,
                         bool swap_shoulders);

std::optional<uint8_t> sdl_scancode_to_vk(uint32_t scancode);

// Drains SDL2's queue; keeps key states, the wheel and controller hot-plug up to date.
std::vector<InputEvent> pump_events(SdlPlatform& platform);

InputSnapshot input_snapshot(SdlPlatform& platform);

}  // namespace kavrin
