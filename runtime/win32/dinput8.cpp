// DirectInput 8 objects and devices, device state and buffered data over the SDL2 input
// snapshot, and scripted keys.
#include "runtime/win32/dinput8.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/utf8.h"
#include "runtime/services.h"
#include "runtime/win32/d3d8_state.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/user32_state.h"

namespace kavrin {

using win32::Call;

namespace {

using dinput8::device_of;
using dinput8::heap_block;
using win32::read_guid;
// A constexpr function pointer, so the GUIDs below can still be computed at compile time.
constexpr auto guid = make_guid;

// DirectInput's standard system keyboard and mouse GUIDs, which programs pass to CreateDevice;
// they differ only in the last digit of the first field.
constexpr Guid kSysKeyboard = guid(0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00});
constexpr Guid kSysMouse = guid(0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00});
// The one gamepad's instance GUID, handed out by enumeration and FindDevice and recognised by
// GetDeviceStatus.
constexpr Guid kGamepadInstance = guid(0x514C3400, 0x4741, 0x4D45, {0x50, 0x41, 0x44, 0x30, 0x30, 0x30, 0x30, 0x31});

// DI_NOTATTACHED has the value of S_FALSE, a success code, so a caller testing only for failure
// takes the device as present.
constexpr uint32_t kNotAttached = 1;

// Callers add in 64 bits and clamp here, so 2147483647 plus 5 stays at 2147483647 and does not
// turn negative.
int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

DirectInputPart& dinput_of(Call& call) { return dinput_of(call.state()); }

const Guid& instance_guid(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Keyboard: return kSysKeyboard;
    case DeviceKind::Mouse: return kSysMouse;
    default: return kGamepadInstance;
  }
}

}  // namespace

DInputDevice new_dinput_device(DeviceKind kind) {
  DInputDevice d;
  d.kind = kind;
  // Sizes of the standard layouts: 256 key bytes, DIMOUSESTATE and DIJOYSTATE. SetDataFormat may
  // replace them.
  d.data_size = kind == DeviceKind::Keyboard ? 256 : kind == DeviceKind::Mouse ? 16 : 80;
  return d;
}

// The end frame is excluded: start 10 with duration 3 is active in frames 10, 11 and 12, and
// duration 0 in none.
bool script_key_active(const ScriptKey& key, uint64_t frame) {
  uint64_t end = key.start_frame + key.duration_frames;
  // A sum that wrapped is pinned to the largest frame number, so a huge duration holds the key and
  // does not end it at once.
  if (end < key.start_frame) end = ~0ull;
  return key.start_frame <= frame && frame < end;
}

std::optional<uint8_t> dik_to_vk(uint8_t dik) {
  // DIK codes follow the rows of the keyboard while letter virtual keys follow the alphabet, so
  // each letter row needs its own table: 0x10 is Q and gives 0x51.
  static constexpr uint8_t kQp[] = {0x51, 0x57, 0x45, 0x52, 0x54, 0x59, 0x55, 0x49, 0x4F, 0x50};
  static constexpr uint8_t kAl[] = {0x41, 0x53, 0x44, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C};
  static constexpr uint8_t kZm[] = {0x5A, 0x58, 0x43, 0x56, 0x42, 0x4E, 0x4D};
  // Digits 1 to 9 are consecutive in both codes, so 0x02 gives 0x31. Zero sits after 9 on the
  // keyboard and is handled in the switch.
  if (dik >= 0x02 && dik <= 0x0A) return static_cast<uint8_t>(0x31 + dik - 0x02);
  if (dik >= 0x10 && dik <= 0x19) return kQp[dik - 0x10];
  if (dik >= 0x1E && dik <= 0x26) return kAl[dik - 0x1E];
  if (dik >= 0x2C && dik <= 0x32) return kZm[dik - 0x2C];
  if (dik >= 0x3B && dik <= 0x44) return static_cast<uint8_t>(0x70 + dik - 0x3B);
  switch (dik) {
    case 0x01: return 0x1B;
    case 0x0B: return 0x30;
    case 0x0E: return 0x08;
    case 0x0F: return 0x09;
    // Left and right keys, and the two Enter keys, fall together on one virtual key here.
    case 0x1C: case 0x9C: return 0x0D;
    case 0x1D: case 0x9D: return 0x11;
    case 0x2A: case 0x36: return 0x10;
    case 0x38: case 0xB8: return 0x12;
    case 0x39: return 0x20;
    case 0x57: return 0x7A;
    case 0x58: return 0x7B;
    case 0xC8: return 0x26;
    case 0xCB: return 0x25;
    case 0xCD: return 0x27;
    case 0xD0: return 0x28;
    // A key without a virtual key gets no window message from inject_script_keys, yet DirectInput
    // reads still show it.
    default: return std::nullopt;
  }
}

std::optional<uint8_t> sdl_scancode_to_dik(uint32_t s) {
  static constexpr uint8_t kKeypad[] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  // SDL numbers letters alphabetically from 4, and DIK codes do not, hence the lookup by letter.
  if (s >= 4 && s <= 29) return letter_dik(static_cast<char>('a' + s - 4));
  // Digits 1 to 9: scancode 30 becomes 0x02 and 38 becomes 0x0A.
  if (s >= 30 && s <= 38) return static_cast<uint8_t>(s - 28);
  // F1 to F10: 58 becomes 0x3B and 67 becomes 0x44. F11 and F12 lie elsewhere in DIK and have
  // their own cases.
  if (s >= 58 && s <= 67) return static_cast<uint8_t>(s + 1);
  // The keypad's 1 to 9 count upwards in SDL, but DIK numbers the pad from its top row, so 1 is
  // 0x4F and 7 is 0x47.
  if (s >= 89 && s <= 97) return kKeypad[s - 89];
  switch (s) {
    case 39: return 0x0B;
    case 40: return 0x1C;
    case 41: return 0x01;
    case 42: return 0x0E;
    case 43: return 0x0F;
    case 44: return 0x39;
    case 45: return 0x0C;
    case 46: return 0x0D;
    case 47: return 0x1A;
    case 48: return 0x1B;
    case 49: return 0x2B;
    case 51: return 0x27;
    case 52: return 0x28;
    case 53: return 0x29;
    case 54: return 0x33;
    case 55: return 0x34;
    case 56: return 0x35;
    case 57: return 0x3A;
    case 68: return 0x57;
    case 69: return 0x58;
    case 70: return 0xB7;
    case 71: return 0x46;
    case 72: return 0xC5;
    case 73: return 0xD2;
    case 74: return 0xC7;
    case 75: return 0xC9;
    case 76: return 0xD3;
    case 77: return 0xCF;
    case 78: return 0xD1;
    case 79: return 0xCD;
    case 80: return 0xCB;
    case 81: return 0xD0;
    case 82: return 0xC8;
    case 83: return 0x45;
    case 84: return 0xB5;
    case 85: return 0x37;
    case 86: return 0x4A;
    case 87: return 0x4E;
    case 88: return 0x9C;
    case 98: return 0x52;
    case 99: return 0x53;
    case 100: return 0x56;
    case 101: return 0xDD;
    case 104: return 0x64;
    case 105: return 0x65;
    case 106: return 0x66;
    // Modifiers keep left and right apart, unlike in dik_to_vk, since DirectInput has a key byte
    // for each side.
    case 224: return 0x1D;
    case 225: return 0x2A;
    case 226: return 0x38;
    case 227: return 0xDB;
    case 228: return 0x9D;
    case 229: return 0x36;
    case 230: return 0xB8;
    case 231: return 0xDC;
    // Scancodes not listed are left out of the key state by update_device_state.
    default: return std::nullopt;
  }
}

int32_t scale_axis(int16_t raw, int32_t min, int32_t max, uint32_t dead_zone) {
  // Summed in 64 bits because two large 32-bit limits could overflow. A range of 0 to 65535 has
  // its centre at 32767.
  const int64_t centre = (int64_t{min} + max) / 2;
  int64_t r = raw;
  // The dead zone is in ten-thousandths of full travel. Stopping at 10000 also keeps the divisor
  // 32768 - t below from reaching zero.
  if (dead_zone >= 10000) return static_cast<int32_t>(centre);
  if (dead_zone > 0) {
    const int64_t t = int64_t{dead_zone} * 32768 / 10000;
    const int64_t m = r < 0 ? -r : r;
    if (m <= t) return static_cast<int32_t>(centre);
    // A 16-bit axis reaches one step further on the negative side, so each side has its own limit.
    const int64_t limit = r < 0 ? 32768 : 32767;
    // The travel left outside the dead zone is stretched to start from zero, so the axis does not
    // jump at the edge. With a dead zone of 5000, t is 16384 and a raw 24576 becomes 16383; on a
    // range of -1000 to 1000 that gives 499.
    const int64_t v = std::min(limit, limit * (m - t) / (32768 - t));
    r = r < 0 ? -v : v;
  }
  // Each side is scaled by its own extreme, so with no dead zone 32767 lands exactly on max and
  // -32768 exactly on min.
  if (r > 0) return static_cast<int32_t>(centre + (max - centre) * r / 32767);
  if (r < 0) return static_cast<int32_t>(centre + (centre - min) * r / 32768);
  return static_cast<int32_t>(centre);
}

void push_device_event(DInputDevice& device, const DeviceEvent& event) {
  // A buffer size of 0 means the device is unbuffered. Otherwise a full queue gives up its oldest
  // events: with size 2, A and B followed by C leaves B and C.
  if (device.buffer_size == 0) return;
  while (device.events.size() >= device.buffer_size) device.events.pop_front();
  device.events.push_back(event);
}

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t offset, uint32_t value) {
  // A field that does not fit whole is dropped, so a short guest format gets a truncated state and
  // not an overrun.
  if (offset + 4 <= out.size()) std::memcpy(out.data() + offset, &value, 4);
}

// Snapshot axis behind DirectInput axis k: X, Y, Z, Rx, Ry, Rz.
int16_t raw_axis(const std::optional<GamepadState>& pad, int k) {
  // A missing pad reads as a stick at rest, which scale_axis turns into the centre of the range.
  if (!pad) return 0;
  switch (k) {
    case 0: return pad->left_x;
    case 1: return pad->left_y;
    case 2: return pad->right_x;
    case 3: return pad->left_trigger;
    case 4: return pad->right_trigger;
    default: return pad->right_y;
  }
}

int32_t ranged_axis(const std::optional<GamepadState>& pad, int k, int32_t range_min, int32_t range_max,
                    const std::array<AxisRange, 6>& axis_ranges, uint32_t dead_zone) {
  const AxisRange& o = axis_ranges[k];
  // Bit 0 marks an axis with limits of its own; the others use the device's range.
  const bool own = (o.overridden & 1) != 0;
  return scale_axis(raw_axis(pad, k), own ? o.min : range_min, own ? o.max : range_max, dead_zone);
}

uint8_t pad_button(const std::optional<GamepadState>& pad, size_t j) {
  // Buttons past the end of the snapshot's list, or of a missing pad, read as released.
  return pad && j < pad->buttons.size() ? pad->buttons[j] : 0;
}

}  // namespace

std::vector<uint8_t> build_mouse_state(int32_t x, int32_t y, int32_t z, const std::array<uint8_t, 8>& buttons,
                                       uint32_t size) {
  std::vector<uint8_t> out(size, 0);
  put_u32(out, 0, static_cast<uint32_t>(x));
  put_u32(out, 4, static_cast<uint32_t>(y));
  put_u32(out, 8, static_cast<uint32_t>(z));
  // The coordinates take 12 bytes and the buttons what is left: 4 at size 16, 8 at size 20 or
  // more. The test against 12 keeps the subtraction from wrapping for smaller sizes.
  const uint32_t count = size >= 20 ? 8 : size > 12 ? size - 12 : 0;
  for (uint32_t i = 0; i < count; ++i) out[12 + i] = buttons[i] ? 0x80 : 0;
  return out;
}

std::vector<uint8_t> build_joystate(const std::optional<GamepadState>& pad, int32_t range_min, int32_t range_max,
                                    const std::array<AxisRange, 6>& axis_ranges, uint32_t dead_zone, uint32_t size) {
  std::vector<uint8_t> out(size, 0);
  std::array<int32_t, 6> v{};
  for (int k = 0; k < 6; ++k) {
    v[k] = ranged_axis(pad, k, range_min, range_max, axis_ranges, dead_zone);
    put_u32(out, 4 * k, static_cast<uint32_t>(v[k]));
  }
  // The two slider fields repeat the trigger axes Rx and Ry.
  put_u32(out, 24, static_cast<uint32_t>(v[3]));
  put_u32(out, 28, static_cast<uint32_t>(v[4]));
  // 0xFFFFFFFF is a centred hat. The three further hats of the layout stay centred, since the
  // snapshot has one.
  put_u32(out, 32, pad ? static_cast<uint32_t>(pad->pov) : 0xFFFFFFFF);
  for (uint32_t i = 1; i < 4; ++i) put_u32(out, 32 + 4 * i, 0xFFFFFFFF);
  // Fills the first 16 of the layout's 32 button bytes; the rest keep the zero they started with.
  for (uint32_t j = 0; j < 16; ++j) {
    if (48 + j < size) out[48 + j] = pad_button(pad, j) ? 0x80 : 0;
  }
  return out;
}

}  // namespace kavrin

namespace kavrin::dinput8 {

// Null for an address that is no live device. The pointer leads into the map, so it must not be
// used after that device is released.
DInputDevice* device_of(Call& call, uint32_t self) {
  auto& devices = dinput_of(call).devices;
  auto it = devices.find(self);
  return it == devices.end() ? nullptr : &it->second;
}

uint32_t call_back(Call& call, uint32_t callback, uint32_t block, uint32_t pvRef) {
  const uint32_t args[2] = {block, pvRef};
  return win32::checked(call_guest(call.env, call.ctx, callback, args));
}

// A failed free is ignored; the caller has its result by then and could do nothing about it.
void free_block(Call& call, uint32_t block) { (void)heap_free(call.heap(), call.arena(), block); }

uint32_t add_ref(uint32_t* count) {
  // An unknown object answers 1, and no count is changed.
  if (count == nullptr) return 1;
  *count = saturating_inc(*count);
  return *count;
}

// An empty result doubles as "no gamepad attached", which is how enumeration, GetDeviceStatus and
// FindDevice use it.
std::optional<std::string> gamepad_name(Win32State& state) {
  SdlPlatform* platform = ui_of(state).platform.get();
  if (platform == nullptr || platform->controller == nullptr) return std::nullopt;
  const char* name = platform->SDL_GameControllerName ? platform->SDL_GameControllerName(platform->controller)
                                                      : nullptr;
  // A connected pad without a name still needs one, or the callers would take it as absent.
  if (name == nullptr) return std::string("QL4 Gamepad");
  return utf8_lossy(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
}

void write_fixed_name(Call& call, uint32_t address, std::string_view text) {
  uint8_t field[260] = {};
  // Copying at most 259 bytes leaves the last byte zero, so the guest finds a terminated string.
  // The full 260 bytes are written, whatever the text's length.
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), 259));
  call.write_bytes(address, field, sizeof field);
}

// Fills a DIDEVICEINSTANCEA. The two names run up to byte 560 whatever size says, so the block
// must be at least that long; DI8_EnumDevices passes 580.
void write_device_instance(Call& call, uint32_t address, uint32_t size, DeviceKind kind, std::string_view name) {
  call.zero(address + 4, size - 4);
  call.write_u32(address, size);
  write_guid(call, address + 4, instance_guid(kind));
  // The product GUID repeats the instance GUID.
  write_guid(call, address + 20, instance_guid(kind));
  // The low byte is the device type, 0x13 keyboard, 0x12 mouse or 0x15 gamepad, the same numbers
  // DI8_EnumDevices filters by; the next byte is the subtype.
  call.write_u32(address + 36, kind == DeviceKind::Keyboard ? 0x413 : kind == DeviceKind::Mouse ? 0x212 : 0x215);
  write_fixed_name(call, address + 40, name);
  write_fixed_name(call, address + 300, name);
  // The HID usage page and usage end at byte 580, so a shorter structure has no room for them.
  // Page 1 is generic desktop, where 6 is a keyboard, 2 a mouse and 5 a gamepad.
  if (size >= 580) {
    const uint16_t usage[2] = {1, static_cast<uint16_t>(kind == DeviceKind::Keyboard ? 6
                                                        : kind == DeviceKind::Mouse ? 2
                                                                                    : 5)};
    call.write_bytes(address + 576, usage, 4);
  }
}

uint32_t DirectInput8Create(Call& call, uint32_t, uint32_t, uint32_t, uint32_t ppvOut, uint32_t) {
  if (ppvOut == 0) return kEInvalidArg;
  const uint32_t object = create_com_object(call, kDirectInput8);
  // The creator holds the first reference. Assigning over an existing entry gives a reused address
  // a fresh count.
  dinput_of(call).objects.insert_or_assign(object, 1);
  call.write_u32(ppvOut, object);
  return kSOk;
}

namespace {

uint32_t* object_count(Call& call, uint32_t self) {
  auto& objects = dinput_of(call).objects;
  auto it = objects.find(self);
  return it == objects.end() ? nullptr : &it->second;
}

uint32_t* device_count(Call& call, uint32_t self) {
  DInputDevice* d = device_of(call, self);
  return d ? &d->ref_count : nullptr;
}


template <typename Map>
uint32_t release(Map& map, uint32_t self, uint32_t* count) {
  // The count must be the one stored in the map under self. Dropping the last reference erases
  // that entry, so the pointer is dead afterwards; an unknown object simply answers 0.
  if (count == nullptr) return 0;
  if (*count > 1) return --*count;
  map.erase(self);
  return 0;
}

}  // namespace

uint32_t DI8_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj) {
  return query_interface(call, self, riid, ppvObj, kDirectInput8.iid, [&] { return object_count(call, self); });
}
uint32_t DI8_AddRef(Call& call, uint32_t self) { return add_ref(object_count(call, self)); }
uint32_t DI8_Release(Call& call, uint32_t self) {
  return release(dinput_of(call).objects, self, object_count(call, self));
}

uint32_t DI8_CreateDevice(Call& call, uint32_t, uint32_t rguid, uint32_t lplpDevice, uint32_t) {
  if (rguid == 0 || lplpDevice == 0) return kEInvalidArg;
  const Guid g = read_guid(call, rguid);
  // A GUID that is neither system device makes a gamepad, whether or not one is attached. Without
  // one, its axes read centred and its buttons released.
  const DeviceKind kind = g == kSysKeyboard ? DeviceKind::Keyboard
                          : g == kSysMouse  ? DeviceKind::Mouse
                                            : DeviceKind::Gamepad;
  const uint32_t object = create_com_object(call, kInputDevice8);
  dinput_of(call).devices.insert_or_assign(object, new_dinput_device(kind));
  call.write_u32(lplpDevice, object);
  return kSOk;
}

uint32_t DI8_EnumDevices(Call& call, uint32_t, uint32_t dwDevType, uint32_t lpCallback, uint32_t pvRef, uint32_t) {
  if (lpCallback == 0) return kEInvalidArg;
  // The low byte holds either a device class, 0 to 4, or a DirectInput 8 type from 0x11 up; the
  // flags above it are ignored.
  const uint32_t low = dwDevType & 0xFF;
  bool keyboard = false, mouse = false, pad = false;
  // Class 0 asks for everything, and the two generic device values are treated the same way.
  if (low == 0x00 || low == 0x01 || low == 0x11) keyboard = mouse = pad = true;
  else if (low == 0x02 || low == 0x12) mouse = true;
  else if (low == 0x03 || low == 0x13) keyboard = true;
  else if (low == 0x04 || (low >= 0x14 && low <= 0x18)) pad = true;
  // The list is complete, names copied, before the first guest callback runs, so nothing a
  // callback does can change it.
  std::vector<std::pair<DeviceKind, std::string>> list;
  if (keyboard) list.emplace_back(DeviceKind::Keyboard, "Keyboard");
  if (mouse) list.emplace_back(DeviceKind::Mouse, "Mouse");
  if (pad) {
    if (auto name = gamepad_name(call.state())) list.emplace_back(DeviceKind::Gamepad, *name);
  }
  // With nothing to report the call still succeeds, and the callback is not run.
  if (list.empty()) return kSOk;
  enumerate(call, 580, lpCallback, pvRef, list.size(), [&](uint32_t block, size_t i) {
    write_device_instance(call, block, 580, list[i].first, list[i].second);
  });
  return kSOk;
}

uint32_t DI8_GetDeviceStatus(Call& call, uint32_t, uint32_t rguidInstance) {
  if (rguidInstance == 0) return kEInvalidArg;
  const Guid g = read_guid(call, rguidInstance);
  // The keyboard and mouse count as attached at all times; the gamepad depends on SDL having a
  // controller open.
  if (g == kGamepadInstance) return gamepad_name(call.state()) ? kSOk : kNotAttached;
  return g == kSysKeyboard || g == kSysMouse ? kSOk : kNotAttached;
}

// The name being searched for is not used: an attached gamepad answers any search.
uint32_t DI8_FindDevice(Call& call, uint32_t, uint32_t, uint32_t, uint32_t pguidInstance) {
  if (pguidInstance == 0) return kEInvalidArg;
  if (!gamepad_name(call.state())) return kEFileNotFound;
  write_guid(call, pguidInstance, kGamepadInstance);
  return kSOk;
}

uint32_t DIDev8_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj) {
  return query_interface(call, self, riid, ppvObj, kInputDevice8.iid, [&] { return device_count(call, self); });
}
uint32_t DIDev8_AddRef(Call& call, uint32_t self) { return add_ref(device_count(call, self)); }
uint32_t DIDev8_Release(Call& call, uint32_t self) {
  return release(dinput_of(call).devices, self, device_count(call, self));
}

namespace {

InputSnapshot take_snapshot(Call& call) {
  SdlPlatform* platform = ui_of(call.state()).platform.get();
  // Without a host platform the snapshot is empty: no keys, no motion and no gamepad.
  return platform ? input_snapshot(*platform) : InputSnapshot{};
}

// SDL2 reports relative motion and the wheel once only: what a snapshot took belongs to every
// other mouse that is acquired. A mouse that is not acquired gets none of it.
void share_mouse_motion(DirectInputPart& di, uint32_t self, const InputSnapshot& snap, int32_t wheel) {
  for (auto& [address, other] : di.devices) {
    // The reading device is left out because it takes the motion straight from the snapshot;
    // adding it here as well would count it twice.
    if (address == self || other.kind != DeviceKind::Mouse || !other.acquired) continue;
    other.pending_x = saturate_i32(int64_t{other.pending_x} + snap.mouse_dx);
    other.pending_y = saturate_i32(int64_t{other.pending_y} + snap.mouse_dy);
    other.pending_z = saturate_i32(int64_t{other.pending_z} + wheel);
  }
}

// Windows counts 120 units per wheel notch, so 2 notches give 240 and one notch back gives -120.
int32_t scaled_wheel(const InputSnapshot& snap) { return saturate_i32(int64_t{snap.wheel} * 120); }

}  // namespace

uint32_t DIDev8_Acquire(Call& call, uint32_t self) {
  DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  // A repeated Acquire must not come in here, or it would throw away motion the game has yet to
  // read.
  if (d->kind == DeviceKind::Mouse && !d->acquired) {
    // Motion made while the mouse was not acquired is dropped, as Windows does: a game that
    // let go of the mouse for a pause must not see the camera jump when play resumes.
    const InputSnapshot snap = take_snapshot(call);
    // The snapshot used up SDL's motion, so other acquired mice get their share before this one
    // discards its own.
    share_mouse_motion(dinput_of(call), self, snap, scaled_wheel(snap));
    d->pending_x = d->pending_y = d->pending_z = 0;
  }
  d->acquired = true;
  return kSOk;
}

uint32_t DIDev8_Unacquire(Call& call, uint32_t self) {
  DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  // Reads now answer kDiErrInputLost until the next Acquire. Events already queued stay in the
  // queue.
  d->acquired = false;
  return kSOk;
}

uint32_t DIDev8_SetDataFormat(Call& call, uint32_t self, uint32_t lpdf) {
  if (lpdf == 0) return kEInvalidArg;
  // Offset 12 of DIDATAFORMAT is dwDataSize. The object list is not read, so states keep the
  // standard layouts whatever format the guest describes.
  const uint32_t size = call.read_u32(lpdf + 12);
  DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  if (size != 0) d->data_size = size;
  return kSOk;
}

namespace {

// Queues a device's buffered events, numbered from the one sequence all devices share.
struct EventRecorder {
  DInputDevice& device;
  // Events found in one update carry the same time, and the sequence number tells their order.
  uint32_t timestamp = 0;
  // A working copy: update_device_state has to store it back, or the next device would reuse the
  // numbers.
  uint32_t seq = 0;

  void operator()(uint32_t offset, uint32_t data) {
    push_device_event(device, DeviceEvent{offset, data, timestamp, seq});
    // Zero is skipped on wrap-around: 0xFFFFFFFF is followed by 1.
    seq = seq + 1 == 0 ? 1 : seq + 1;
  }
};

void record_keyboard(DInputDevice& device, const DeviceStateView& view, EventRecorder& record) {
  for (uint32_t i = 0; i < 256; ++i) {
    // Compares with the keys of the last update, so a held key makes one event, and a press and
    // release between two updates make none. The index is both DIK code and data offset.
    if (view.keys[i] != device.keys[i]) record(i, view.keys[i] ? 0x80 : 0);
  }
  device.keys = view.keys;
}

void record_mouse(DInputDevice& device, const DeviceStateView& view, const InputSnapshot& snap, int32_t wheel,
                  EventRecorder& record) {
  // Adds the motion other mice's reads set aside for this one, which is then cleared so that it
  // counts once.
  const int32_t dx = saturate_i32(int64_t{snap.mouse_dx} + device.pending_x);
  const int32_t dy = saturate_i32(int64_t{snap.mouse_dy} + device.pending_y);
  const int32_t dz = saturate_i32(int64_t{wheel} + device.pending_z);
  device.pending_x = device.pending_y = device.pending_z = 0;
  // The running totals serve GetDeviceState, which resets them, while the events below carry only
  // this update's motion. A game can therefore use either way of reading.
  device.mouse_z = saturate_i32(int64_t{device.mouse_z} + dz);
  device.mouse_x = saturate_i32(int64_t{device.mouse_x} + dx);
  device.mouse_y = saturate_i32(int64_t{device.mouse_y} + dy);
  // Offsets 0, 4 and 8 are the X, Y and Z fields of the mouse state; the buttons follow from 12.
  if (dx != 0) record(0, static_cast<uint32_t>(dx));
  if (dy != 0) record(4, static_cast<uint32_t>(dy));
  if (dz != 0) record(8, static_cast<uint32_t>(dz));
  for (uint32_t i = 0; i < 8; ++i) {
    if (view.mouse_buttons[i] != device.mouse_buttons[i]) {
      record(12 + i, view.mouse_buttons[i] ? 0x80 : 0);
      device.mouse_buttons[i] = view.mouse_buttons[i];
    }
  }
}

void record_gamepad(DInputDevice& device, const InputSnapshot& snap, EventRecorder& record) {
  for (int k = 0; k < 6; ++k) {
    const int32_t v =
        ranged_axis(snap.gamepad, k, device.range_min, device.range_max, device.axis_ranges, device.dead_zone);
    if (v != device.axes[k]) {
      record(4 * k, static_cast<uint32_t>(v));
      device.axes[k] = v;
    }
  }
  // A pad that is unplugged shows up as ordinary changes: the hat goes to -1, the axes to their
  // centre and the buttons up.
  const int32_t pov = snap.gamepad ? snap.gamepad->pov : -1;
  if (pov != device.pov) {
    record(0x20, static_cast<uint32_t>(pov));
    device.pov = pov;
  }
  for (uint32_t j = 0; j < 16; ++j) {
    const uint8_t b = pad_button(snap.gamepad, j);
    if (b != device.pad_buttons[j]) {
      record(0x30 + j, b ? 0x80 : 0);
      device.pad_buttons[j] = b;
    }
  }
}

}  // namespace

std::variant<DeviceStateView, uint32_t> update_device_state(Call& call, uint32_t self) {
  DirectInputPart& di = dinput_of(call);
  DInputDevice* device = device_of(call, self);
  // Both refusals come before the snapshot, so a failed read does not use up mouse motion meant
  // for another device.
  if (device == nullptr) return kEFail;
  if (!device->acquired) return kDiErrInputLost;

  const InputSnapshot snap = take_snapshot(call);
  const uint32_t timestamp = ms_since_start(call.env.start);

  DeviceStateView view;
  view.kind = device->kind;
  view.gamepad = snap.gamepad;
  for (uint32_t s = 0; s < snap.keys.size(); ++s) {
    if (!snap.keys[s]) continue;
    if (auto c = sdl_scancode_to_dik(s)) view.keys[*c] = 1;
  }
  const uint64_t frame = presented_frames(call.state());
  for (const ScriptKey& k : di.script_keys) {
    // Scripted keys are added to the real ones; a script can press a key but not release one the
    // user holds.
    if (script_key_active(k, frame)) view.keys[k.key] = 1;
  }
  const uint32_t mask = snap.mouse_buttons;
  // SDL orders the mask left, middle, right, and DirectInput wants left, right, middle. A mask of
  // 4, the right button, therefore sets entry 1.
  view.mouse_buttons = {static_cast<uint8_t>(mask & 1), static_cast<uint8_t>(mask >> 2 & 1),
                        static_cast<uint8_t>(mask >> 1 & 1), static_cast<uint8_t>(mask >> 3 & 1),
                        static_cast<uint8_t>(mask >> 4 & 1), 0, 0, 0};
  const int32_t wheel = scaled_wheel(snap);
  share_mouse_motion(di, self, snap, wheel);

  EventRecorder record{*device, timestamp, di.event_sequence};
  switch (device->kind) {
    case DeviceKind::Keyboard: record_keyboard(*device, view, record); break;
    case DeviceKind::Mouse: record_mouse(*device, view, snap, wheel, record); break;
    case DeviceKind::Gamepad: record_gamepad(*device, snap, record); break;
  }
  // Stored back so that the next device's events carry on the numbering, which lets the guest
  // order events across devices.
  di.event_sequence = record.seq;
  // Read after recording, so the view holds the totals with this update's motion included.
  view.mouse_x = device->mouse_x;
  view.mouse_y = device->mouse_y;
  view.mouse_z = device->mouse_z;
  return view;
}

uint32_t DIDev8_GetDeviceState(Call& call, uint32_t self, uint32_t cbData, uint32_t lpvData) {
  // The guest chooses the size, so the bound limits the buffers built from it below.
  if (cbData < 1 || cbData > 4096 || lpvData == 0) return kEInvalidArg;
  auto refreshed = update_device_state(call, self);
  if (auto* hr = std::get_if<uint32_t>(&refreshed)) return *hr;
  const DeviceStateView& view = std::get<DeviceStateView>(refreshed);
  DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  std::vector<uint8_t> out;
  switch (view.kind) {
    case DeviceKind::Keyboard:
      out.assign(cbData, 0);
      // Keys take the first 256 bytes; a larger request finds zeros after them.
      for (uint32_t i = 0; i < std::min<uint32_t>(cbData, 256); ++i) out[i] = view.keys[i] ? 0x80 : 0;
      break;
    case DeviceKind::Mouse:
      out = build_mouse_state(view.mouse_x, view.mouse_y, view.mouse_z, view.mouse_buttons, cbData);
      break;
    case DeviceKind::Gamepad:
      out = build_joystate(view.gamepad, d->range_min, d->range_max, d->axis_ranges, d->dead_zone, cbData);
      break;
  }
  call.write_bytes(lpvData, out.data(), out.size());
  // Motion is relative to the last read, so the totals restart here. If a Poll saw 5 steps and 3
  // more came since, this call reports 8 and the next starts from 0.
  if (view.kind == DeviceKind::Mouse) d->mouse_x = d->mouse_y = d->mouse_z = 0;
  return kSOk;
}

uint32_t DIDev8_GetDeviceData(Call& call, uint32_t self, uint32_t cbObjectData, uint32_t rgdod, uint32_t pdwInOut,
                              uint32_t dwFlags) {
  // The event record has 16 bytes in older DirectInput versions and 20 in version 8, which adds an
  // application word.
  if (pdwInOut == 0 || (cbObjectData != 16 && cbObjectData != 20)) return kEInvalidArg;
  auto refreshed = update_device_state(call, self);
  if (auto* hr = std::get_if<uint32_t>(&refreshed)) {
    // A zero count keeps a guest that ignores the error from walking through stale records.
    call.write_u32(pdwInOut, 0);
    return *hr;
  }
  const uint32_t n = call.read_u32(pdwInOut);
  DInputDevice* d = device_of(call, self);
  if (d == nullptr) {
    call.write_u32(pdwInOut, 0);
    return kEFail;
  }
  const bool peek = (dwFlags & 1) != 0;
  if (rgdod == 0) {
    // With no array, a count of 0xFFFFFFFF without the peek flag empties the queue; otherwise only
    // the number of waiting events is written and the queue stays.
    if (n == 0xFFFFFFFF && !peek) {
      d->events.clear();
      call.write_u32(pdwInOut, 0);
    } else {
      call.write_u32(pdwInOut, static_cast<uint32_t>(d->events.size()));
    }
    return kSOk;
  }
  const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(d->events.size(), n));
  for (uint32_t i = 0; i < k; ++i) {
    // Peeking reads by index and leaves the queue alone; a normal read takes from the front,
    // oldest first.
    const DeviceEvent e = peek ? d->events[i] : d->events.front();
    if (!peek) d->events.pop_front();
    const uint32_t words[5] = {e.offset, e.data, e.timestamp, e.sequence, 0};
    // The record size is both stride and length, so a 16-byte record drops the fifth word, the
    // application data.
    call.write_bytes(rgdod + i * cbObjectData, words, cbObjectData);
  }
  call.write_u32(pdwInOut, k);
  return kSOk;
}

uint32_t DIDev8_Poll(Call& call, uint32_t self) {
  // The view is thrown away, but its effects stay on the device: queued events and mouse totals
  // wait for the next read.
  auto refreshed = update_device_state(call, self);
  if (auto* hr = std::get_if<uint32_t>(&refreshed)) return *hr;
  return kSOk;
}

}  // namespace kavrin::dinput8

namespace kavrin {

void inject_script_keys(HandlerEnv& env) {
  DirectInputPart& di = dinput_of(env.win32);
  if (di.script_keys.empty()) return;
  const uint64_t f = presented_frames(env.win32);
  // A frame is handled once, so a second call before the next Present adds no messages.
  if (di.script_injected_frame == f) return;
  std::array<uint8_t, 256> want{};
  for (const ScriptKey& k : di.script_keys) {
    if (script_key_active(k, f)) want[k.key] = 1;
  }
  UiState& ui = ui_of(env.win32);
  const uint32_t hwnd = ui.main_window.value_or(0);
  const uint32_t time = ms_since_start(env.start);
  for (uint32_t j = 0; j < 256; ++j) {
    // Only changes make messages: a key scripted from frame 10 for 3 frames goes down at frame 10
    // and up at frame 13.
    if (want[j] == di.script_key_down[j]) continue;
    auto vk = dik_to_vk(static_cast<uint8_t>(j));
    if (!vk) continue;
    // Updated along with the message, so the key table and the queue tell the guest the same
    // thing.
    ui.key_states[*vk] = want[j];
    // 0x100 is WM_KEYDOWN and 0x101 WM_KEYUP. Both carry a repeat count of 1, and the release also
    // sets bits 30 and 31, which mark a key that was down and is going up.
    ui.messages.push_back(GuestMsg{hwnd, want[j] ? 0x100u : 0x101u, *vk, want[j] ? 1u : 0xC0000001u, time, 0, 0});
  }
  // Saved after the loop, since the comparison above needs the previous frame's keys.
  di.script_key_down = want;
  di.script_injected_frame = f;
}

}  // namespace kavrin
