// The DirectInput part of the Win32 state: devices, effects and scripted keys, and the pure
// conversions (DIK codes, axes, state blocks) the handlers build on. No handler is declared here.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/guid.h"
#include "runtime/options.h"
#include "runtime/win32/sdl2_input.h"

namespace kavrin {

enum class DeviceKind : uint8_t { Keyboard = 0, Mouse = 1, Gamepad = 2 };

struct AxisRange {
  uint32_t overridden = 0;
  int32_t min = 0;
  int32_t max = 0;
};

// One buffered datum: the first four words of a DIDEVICEOBJECTDATA.
struct DeviceEvent {
  uint32_t offset = 0;
  uint32_t data = 0;
  uint32_t timestamp = 0;
  uint32_t sequence = 0;
  bool operator==(const DeviceEvent&) const = default;
};

struct DInputDevice {
  DeviceKind kind = DeviceKind::Keyboard;
  bool acquired = false;
  uint32_t ref_count = 1;
  uint32_t data_size = 0;
  int32_t range_min = -1000;
  int32_t range_max = 1000;
  std::array<AxisRange, 6> axis_ranges{};
  uint32_t dead_zone = 0;
  uint32_t saturation = 10000;
  uint32_t axis_mode = 0;
  uint32_t ff_gain = 10000;
  uint32_t buffer_size = 0;
  std::deque<DeviceEvent> events;
  std::array<uint8_t, 256> keys{};
  std::array<uint8_t, 8> mouse_buttons{};
  std::array<uint8_t, 16> pad_buttons{};
  std::array<int32_t, 6> axes{};
  int32_t pov = -1;
  int32_t mouse_x = 0, mouse_y = 0, mouse_z = 0;
  // Mouse motion and wheel that snapshots of other devices took from SDL2 since this mouse's
  // last refresh while it was acquired; SDL2 reports relative motion once only.
  int32_t pending_x = 0, pending_y = 0, pending_z = 0;
};

DInputDevice new_dinput_device(DeviceKind kind);

// One IDirectInputEffect: a constant force that rumbles the game controller.
struct DInputEffect {
  uint32_t ref_count = 1;
  uint32_t device = 0;  // the device object whose CreateEffect made it
  Guid guid{};
  uint32_t duration = 200000;  // microseconds; 0xFFFFFFFF: no end
  uint32_t gain = 10000;
  uint32_t magnitude = 10000;
  bool playing = false;
};

// The DirectInput part of the Win32 state.
struct DirectInputPart {
  std::vector<ScriptKey> script_keys;
  std::array<uint8_t, 256> script_key_down{};
  std::optional<uint64_t> script_injected_frame;
  std::unordered_map<uint32_t, uint32_t> objects;  // IDirectInput8 object -> reference count
  std::unordered_map<uint32_t, DInputDevice> devices;
  std::unordered_map<uint32_t, DInputEffect> effects;
  uint32_t event_sequence = 1;
};

bool script_key_active(const ScriptKey& key, uint64_t frame);
std::optional<uint8_t> dik_to_vk(uint8_t dik);
std::optional<uint8_t> sdl_scancode_to_dik(uint32_t scancode);
// Rumble strength 0..65535 of a force with magnitude and gains 0..10000.
uint16_t rumble_strength(uint32_t magnitude, uint32_t gain, uint32_t device_gain);
int32_t scale_axis(int16_t raw, int32_t min, int32_t max, uint32_t dead_zone);
void push_device_event(DInputDevice& device, const DeviceEvent& event);
std::vector<uint8_t> build_mouse_state(int32_t x, int32_t y, int32_t z, const std::array<uint8_t, 8>& buttons,
                                       uint32_t size);
std::vector<uint8_t> build_joystate(const std::optional<GamepadState>& pad, int32_t range_min, int32_t range_max,
                                    const std::array<AxisRange, 6>& axis_ranges, uint32_t dead_zone, uint32_t size);

struct DeviceStateView {
  std::array<uint8_t, 256> keys{};
  std::array<uint8_t, 8> mouse_buttons{};
  std::optional<GamepadState> gamepad;
  int32_t mouse_x = 0, mouse_y = 0, mouse_z = 0;
  DeviceKind kind = DeviceKind::Keyboard;
};

struct Win32State;
DirectInputPart& dinput_of(Win32State& state);

}  // namespace kavrin

