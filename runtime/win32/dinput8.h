// DirectInput 8: the IDirectInput8 and device objects, device state and buffered data over the
// SDL2 input snapshot, and the scripted keys pressed after each presented frame.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/options.h"
#include "runtime/win32/handler.h"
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

using Guid = std::array<uint8_t, 16>;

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

}  // namespace kavrin

namespace kavrin::dinput8 {

using namespace kavrin::win32;

inline constexpr std::string_view kComDll = "__dinput8_com__";
extern const std::string_view kDirectInputMethods[11];
extern const std::string_view kDeviceMethods[32];
extern const std::string_view kEffectMethods[16];

constexpr Guid make_guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = d4[i];
  return g;
}
inline constexpr Guid kIidUnknown = make_guid(0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr uint32_t kFail = 0x80004005;
inline constexpr uint32_t kNoInterface = 0x80004002;

Guid read_guid(Call& call, uint32_t address);
void write_guid(Call& call, uint32_t address, const Guid& g);
DInputDevice* device_of(Call& call, uint32_t self);
// Calls the guest's callback with (block, pvRef); its answer.
uint32_t call_back(Call& call, uint32_t callback, uint32_t block, uint32_t pvRef);
void free_block(Call& call, uint32_t block);

inline uint32_t saturating_inc(uint32_t n) { return n == 0xFFFFFFFF ? n : n + 1; }
// AddRef of a count that may be missing (an unknown object answers 1).
uint32_t add_ref(uint32_t* count);

// QueryInterface over a reference count found by `count_of`.
template <typename CountOf>
uint32_t query_interface(Call& call, uint32_t self, uint32_t riid, uint32_t ppv, const Guid& own, CountOf count_of) {
  if (ppv == 0) return kInvalidArg;
  if (riid != 0) {
    const Guid g = read_guid(call, riid);
    if (g == own || g == kIidUnknown) {
      if (uint32_t* count = count_of()) *count = saturating_inc(*count);
      call.write_u32(ppv, self);
      return kOk;
    }
  }
  call.write_u32(ppv, 0);
  return kNoInterface;
}

// Hands `count` items to the guest's callback, each written by `fill` (block, index) into one
// zero-filled block of `size` bytes, until the callback answers 0 (DIENUM_STOP).
template <typename Fill>
void enumerate(Call& call, uint32_t size, uint32_t callback, uint32_t pvRef, size_t count, Fill fill) {
  const uint32_t block = heap_block(call, size);
  for (size_t i = 0; i < count; ++i) {
    fill(block, i);
    if (call_back(call, callback, block, pvRef) == 0) break;
  }
  free_block(call, block);
}

std::optional<std::string> gamepad_name(Win32State& state);
void write_device_instance(Call& call, uint32_t address, uint32_t size, DeviceKind kind, std::string_view name);
void write_fixed_name(Call& call, uint32_t address, std::string_view text);
// The refreshed view, or the HRESULT that refused it.
std::variant<DeviceStateView, uint32_t> update_device_state(Call& call, uint32_t self);

uint32_t DirectInput8Create(Call& call, uint32_t hinst, uint32_t dwVersion, uint32_t riidltf, uint32_t ppvOut,
                            uint32_t punkOuter);
uint32_t DI8_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj);
uint32_t DI8_AddRef(Call& call, uint32_t self);
uint32_t DI8_Release(Call& call, uint32_t self);
uint32_t DI8_CreateDevice(Call& call, uint32_t self, uint32_t rguid, uint32_t lplpDevice, uint32_t pUnkOuter);
uint32_t DI8_EnumDevices(Call& call, uint32_t self, uint32_t dwDevType, uint32_t lpCallback, uint32_t pvRef,
                         uint32_t dwFlags);
uint32_t DI8_GetDeviceStatus(Call& call, uint32_t self, uint32_t rguidInstance);
uint32_t DI8_FindDevice(Call& call, uint32_t self, uint32_t rguidClass, uint32_t ptszName, uint32_t pguidInstance);
uint32_t DIDev8_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj);
uint32_t DIDev8_AddRef(Call& call, uint32_t self);
uint32_t DIDev8_Release(Call& call, uint32_t self);
uint32_t DIDev8_Acquire(Call& call, uint32_t self);
uint32_t DIDev8_Unacquire(Call& call, uint32_t self);
uint32_t DIDev8_SetDataFormat(Call& call, uint32_t self, uint32_t lpdf);
uint32_t DIDev8_GetDeviceState(Call& call, uint32_t self, uint32_t cbData, uint32_t lpvData);
uint32_t DIDev8_GetDeviceData(Call& call, uint32_t self, uint32_t cbObjectData, uint32_t rgdod, uint32_t pdwInOut,
                              uint32_t dwFlags);
uint32_t DIDev8_Poll(Call& call, uint32_t self);

uint32_t DIDev8_GetCapabilities(Call& call, uint32_t self, uint32_t lpDIDevCaps);
uint32_t DIDev8_EnumObjects(Call& call, uint32_t self, uint32_t lpCallback, uint32_t pvRef, uint32_t dwFlags);
uint32_t DIDev8_GetProperty(Call& call, uint32_t self, uint32_t rguidProp, uint32_t pdiph);
uint32_t DIDev8_SetProperty(Call& call, uint32_t self, uint32_t rguidProp, uint32_t pdiph);
uint32_t DIDev8_GetObjectInfo(Call& call, uint32_t self, uint32_t pdidoi, uint32_t dwObj, uint32_t dwHow);
uint32_t DIDev8_GetDeviceInfo(Call& call, uint32_t self, uint32_t pdidi);
uint32_t DIDev8_CreateEffect(Call& call, uint32_t self, uint32_t rguid, uint32_t lpeff, uint32_t ppdeff,
                             uint32_t punkOuter);
uint32_t DIDev8_EnumEffects(Call& call, uint32_t self, uint32_t lpCallback, uint32_t pvRef, uint32_t dwEffType);
uint32_t DIDev8_GetEffectInfo(Call& call, uint32_t self, uint32_t pdei, uint32_t rguid);
uint32_t DIDev8_GetForceFeedbackState(Call& call, uint32_t self, uint32_t pdwOut);
uint32_t DIDev8_SendForceFeedbackCommand(Call& call, uint32_t self, uint32_t dwFlags);
uint32_t DIEff_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj);
uint32_t DIEff_AddRef(Call& call, uint32_t self);
uint32_t DIEff_Release(Call& call, uint32_t self);
uint32_t DIEff_GetEffectGuid(Call& call, uint32_t self, uint32_t pguid);
uint32_t DIEff_GetParameters(Call& call, uint32_t self, uint32_t peff, uint32_t dwFlags);
uint32_t DIEff_SetParameters(Call& call, uint32_t self, uint32_t peff, uint32_t dwFlags);
uint32_t DIEff_Start(Call& call, uint32_t self, uint32_t dwIterations, uint32_t dwFlags);
uint32_t DIEff_Stop(Call& call, uint32_t self);
uint32_t DIEff_GetEffectStatus(Call& call, uint32_t self, uint32_t pdwFlags);

}  // namespace kavrin::dinput8
