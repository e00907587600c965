// What a DirectInput device says about itself: capabilities, its objects, its instance and its
// properties (ranges, dead zone, buffer size, force-feedback gain).
#include <algorithm>
#include <cstdio>

#include "runtime/win32/dinput8.h"

namespace kavrin::dinput8 {

namespace {

// DI_PROPNOEFFECT has the value of S_FALSE, so a guest that tests only for failure goes on as if
// the property had been set.
constexpr uint32_t kPropNoEffect = 1;
// The DIDFT_FFACTUATOR bit. It lies above the instance number, so comparing instances is not
// disturbed by it.
constexpr uint32_t kFfActuator = 0x01000000;

// The axis, button and hat GUIDs differ only in their first dword; the key GUID also differs in
// its second part and is spelled out below.
constexpr Guid axis_guid(uint32_t d1) {
  return make_guid(d1, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00});
}
constexpr Guid kXAxis = axis_guid(0xA36D02E0);
constexpr Guid kYAxis = axis_guid(0xA36D02E1);
constexpr Guid kZAxis = axis_guid(0xA36D02E2);
constexpr Guid kRzAxis = axis_guid(0xA36D02E3);
constexpr Guid kButton = axis_guid(0xA36D02F0);
constexpr Guid kPov = axis_guid(0xA36D02F2);
constexpr Guid kRxAxis = axis_guid(0xA36D02F4);
constexpr Guid kRyAxis = axis_guid(0xA36D02F5);
constexpr Guid kKey = make_guid(0x55728220, 0xD33C, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00});

// One row of a device's object table. It serves enumeration, lookup by offset and lookup by
// identifier.
struct DeviceObject {
  std::string name;
  Guid guid;
  // Byte offset of the object in the device's state layout, the key for a lookup with dwHow 1.
  uint32_t ofs = 0;
  // The low byte holds the kind bits (1 relative axis, 2 absolute axis, 4 button, 0x10 hat), bits
  // 8 to 23 the instance number and bit 24 the actuator mark. The gamepad's Y axis, 0x01000102, is
  // thus instance 1, an absolute axis and an actuator.
  uint32_t type = 0;
  uint32_t flags = 0;
};

// Builds the table of one kind in enumeration order. Axes come before buttons, which also decides
// which object an identifier without kind bits finds.
std::vector<DeviceObject> build_objects(DeviceKind kind) {
  std::vector<DeviceObject> t;
  switch (kind) {
    case DeviceKind::Mouse:
      t = {{"X-axis", kXAxis, 0, 0x1, 0}, {"Y-axis", kYAxis, 4, 0x101, 0}, {"Wheel", kZAxis, 8, 0x201, 0}};
      // Buttons are single bytes after the three 4-byte axes: button 3 gets offset 15 and type
      // 0x304. The shift binds tighter than the bitwise or.
      for (uint32_t i = 0; i < 8; ++i) t.push_back({"Button " + std::to_string(i), kButton, 12 + i, i << 8 | 0x4, 0});
      break;
    case DeviceKind::Gamepad:
      t = {{"X Axis", kXAxis, 0, 0x01000002, 0x101},  {"Y Axis", kYAxis, 4, 0x01000102, 0x101},
           {"Z Axis", kZAxis, 8, 0x202, 0x100},        {"X Rotation", kRxAxis, 12, 0x302, 0x100},
           {"Y Rotation", kRyAxis, 16, 0x402, 0x100},  {"Z Rotation", kRzAxis, 20, 0x502, 0x100},
           {"Hat Switch", kPov, 32, 0x10, 0}};
      // Offsets follow DIJOYSTATE, where the hats start at 32 and the buttons at 48; button 5 sits
      // at 53 with type 0x504.
      for (uint32_t i = 0; i < 16; ++i) t.push_back({"Button " + std::to_string(i), kButton, 48 + i, i << 8 | 0x4, 0});
      break;
    case DeviceKind::Keyboard:
      // For a key, the code is offset and instance number at once: 0x1E gives offset 0x1E, type
      // 0x1E04 and the name "Key 0x1E".
      for (uint32_t c = 0x01; c <= 0xDD; ++c) {
        char name[16];
        std::snprintf(name, sizeof name, "Key 0x%02X", c);
        t.push_back({name, kKey, c, c << 8 | 0x4, 0});
      }
      break;
  }
  return t;
}

// The tables are built once, on first use, and live as long as the program, so pointers into them
// stay valid. Their order must match the numeric values of DeviceKind: keyboard 0, mouse 1,
// gamepad 2.
const std::vector<DeviceObject>& objects_of(DeviceKind kind) {
  static const std::vector<DeviceObject> tables[3] = {build_objects(DeviceKind::Keyboard),
                                                      build_objects(DeviceKind::Mouse),
                                                      build_objects(DeviceKind::Gamepad)};
  return tables[static_cast<int>(kind)];
}

// Writes a DIDEVICEOBJECTINSTANCE of 316 bytes or its shorter form of 292. Callers must have
// checked the size, because everything up to it is overwritten.
void write_object_instance(Call& call, uint32_t address, uint32_t size, const DeviceObject& o) {
  // Clears the rest of the structure first, since enumerate reuses its block and GetObjectInfo
  // writes into the guest's own memory.
  call.zero(address + 4, size - 4);
  call.write_u32(address, size);
  write_guid(call, address + 4, o.guid);
  call.write_u32(address + 20, o.ofs);
  call.write_u32(address + 24, o.type);
  call.write_u32(address + 28, o.flags);
  write_fixed_name(call, address + 32, o.name);
  // The maximum force and its resolution lie beyond the name, which ends at 292, so the short form
  // has no room for them.
  if (size == 316 && (o.type & kFfActuator)) {
    call.write_u32(address + 292, 10000);
    call.write_u32(address + 296, 1000);
  }
}

// Decides whether an object passes an enumeration filter. One shared kind bit is enough, but an
// actuator bit in the filter must be met as well: 0x01000000 alone lets only the gamepad's X and Y
// axes through, while 0x3 accepts relative and absolute axes alike. Instance bits in the filter
// are ignored.
bool passes(uint32_t filter, uint32_t type) {
  if (filter == 0) return true;
  const bool kind_ok = (filter & 0xFF) == 0 || (filter & type & 0xFF) != 0;
  const bool ff_ok = (filter & kFfActuator) == 0 || (type & kFfActuator) != 0;
  return kind_ok && ff_ok;
}

// Compares bits 8 to 23 only, so 0x101 and 0x104 count as the same instance, 1.
bool same_instance(uint32_t type, uint32_t id) { return ((type ^ id) & 0x00FFFF00) == 0; }

// An identifier names a type as well as an instance: button 1 (0x104) is not the Y axis.
const DeviceObject* find_by_id(const std::vector<DeviceObject>& table, uint32_t id) {
  // The first pass wants the same instance and a shared kind bit. For 0x104 on the mouse it skips
  // the Y axis (0x101) and finds button 1.
  for (const DeviceObject& o : table) {
    if (o.type == id || (same_instance(o.type, id) && (o.type & id & 0xFF) != 0)) return &o;
  }
  // If no kind bit fits, the instance number decides alone and table order breaks ties: 0x100 on
  // the mouse gives the Y axis, which comes before button 1.
  for (const DeviceObject& o : table) {
    if (same_instance(o.type, id)) return &o;
  }
  return nullptr;
}

// The 16 bytes of DIPROPHEADER, which precede the value of each property. The field how says what
// obj means: 0 the whole device, 1 an offset, 2 an identifier.
struct PropHeader {
  uint32_t size, header_size, obj, how;
};

PropHeader read_header(Call& call, uint32_t p) {
  return {call.read_u32(p), call.read_u32(p + 4), call.read_u32(p + 8), call.read_u32(p + 12)};
}

// The gamepad axis 0..5 a property names, by offset or by identifier.
std::optional<uint32_t> axis_of(const PropHeader& h) {
  // Axes are 4 bytes wide and fill offsets 0 to 23, so offset 8 is axis 2, as is identifier 0x202
  // on the next line.
  if (h.how == 1 && h.obj % 4 == 0 && h.obj < 24) return h.obj / 4;
  if (h.how == 2 && ((h.obj >> 8) & 0xFFFF) < 6) return (h.obj >> 8) & 0xFFFF;
  return std::nullopt;
}

// Properties whose value is one dword. 3 (granularity) is missing because it can only be read, and
// 4 (range) because it holds two.
bool dword_property(uint32_t n) { return n == 1 || n == 2 || n == 5 || n == 6 || n == 7 || n == 11; }

}  // namespace

uint32_t DIDev8_GetCapabilities(Call& call, uint32_t self, uint32_t caps) {
  if (caps == 0) return kEInvalidArg;
  const DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  const uint32_t size = call.read_u32(caps);
  // 44: DIDEVCAPS; 24: its DirectX 3 form, up to dwPOVs; 20: up to dwButtons.
  if (size != 44 && size != 24 && size != 20) return kEInvalidArg;
  const bool pad = d->kind == DeviceKind::Gamepad;
  // Clears only as far as the size the guest declared, so fields without a value for this device
  // read as 0.
  call.zero(caps + 4, size - 4);
  call.write_u32(caps + 4, pad ? 0x101 : 0x5);
  call.write_u32(caps + 8, d->kind == DeviceKind::Keyboard ? 0x413 : d->kind == DeviceKind::Mouse ? 0x212 : 0x215);
  // Relies on the numbering of DeviceKind: 0 axes for the keyboard, 3 for the mouse, 6 for the
  // gamepad.
  call.write_u32(caps + 12, 3 * static_cast<uint32_t>(d->kind));
  call.write_u32(caps + 16, d->kind == DeviceKind::Keyboard ? 256 : d->kind == DeviceKind::Mouse ? 8 : 16);
  // In the 20-byte form the structure ends right here, and this write would land in the guest's
  // memory behind it.
  if (size >= 24) call.write_u32(caps + 20, pad ? 1 : 0);
  // The five force-feedback dwords fill bytes 24 to 43, exactly the rest of the full form.
  if (size == 44 && pad) {
    const uint32_t ff[5] = {1000, 1000, 1, 1, 1};
    call.write_bytes(caps + 24, ff, sizeof ff);
  }
  return kSOk;
}

uint32_t DIDev8_EnumObjects(Call& call, uint32_t self, uint32_t lpCallback, uint32_t pvRef, uint32_t dwFlags) {
  if (lpCallback == 0) return kEInvalidArg;
  const DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  // A copy: the callback may call DirectInput again.
  std::vector<DeviceObject> passing;
  for (const DeviceObject& o : objects_of(d->kind)) {
    if (passes(dwFlags, o.type)) passing.push_back(o);
  }
  if (passing.empty()) return kSOk;
  enumerate(call, 316, lpCallback, pvRef, passing.size(),
            [&](uint32_t block, size_t i) { write_object_instance(call, block, 316, passing[i]); });
  return kSOk;
}

uint32_t DIDev8_GetObjectInfo(Call& call, uint32_t self, uint32_t pdidoi, uint32_t dwObj, uint32_t dwHow) {
  if (pdidoi == 0) return kEInvalidArg;
  const DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  const uint32_t size = call.read_u32(pdidoi);
  if (size != 316 && size != 292) return kEInvalidArg;
  const auto& table = objects_of(d->kind);
  const DeviceObject* found = nullptr;
  // Any other dwHow leaves found null and ends in the not-found answer.
  if (dwHow == 1) {
    auto it = std::find_if(table.begin(), table.end(), [&](const DeviceObject& o) { return o.ofs == dwObj; });
    if (it != table.end()) found = &*it;
  } else if (dwHow == 2) {
    found = find_by_id(table, dwObj);
  }
  if (found == nullptr) return kEFileNotFound;
  write_object_instance(call, pdidoi, size, *found);
  return kSOk;
}

uint32_t DIDev8_GetDeviceInfo(Call& call, uint32_t self, uint32_t pdidi) {
  if (pdidi == 0) return kEInvalidArg;
  const uint32_t size = call.read_u32(pdidi);
  if (size != 580 && size != 560) return kEInvalidArg;
  const DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  std::string name = d->kind == DeviceKind::Keyboard ? "Keyboard" : d->kind == DeviceKind::Mouse ? "Mouse" : "";
  // The name comes from the controller if there is one; the device keeps a usable name without it.
  if (d->kind == DeviceKind::Gamepad) name = gamepad_name(call.state()).value_or("QL4 Gamepad");
  write_device_instance(call, pdidi, size, d->kind, name);
  return kSOk;
}

uint32_t DIDev8_GetProperty(Call& call, uint32_t self, uint32_t rguidProp, uint32_t pdiph) {
  if (pdiph == 0) return kEInvalidArg;
  const DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  const PropHeader h = read_header(call, pdiph);
  if (h.header_size != 16) return kEInvalidArg;
  const uint32_t n = rguidProp;  // MAKEDIPROP(n); a GUID's address is above 11
  if (dword_property(n) || n == 3) {
    if (h.size < 20) return kEInvalidArg;
    // The default stands for properties 3 and 11, which have no stored value.
    uint32_t value = 1;  // granularity and calibration
    if (n == 1) value = d->buffer_size;
    if (n == 2) value = d->axis_mode;
    if (n == 5) value = d->dead_zone;
    if (n == 6) value = d->saturation;
    if (n == 7) value = d->ff_gain;
    call.write_u32(pdiph + 16, value);
    return kSOk;
  }
  if (n != 4) return kENotImpl;
  if (h.size < 24) return kEInvalidArg;
  int32_t lo = d->range_min, hi = d->range_max;
  // An axis with a range of its own answers with it; the others answer with the range of the whole
  // device.
  if (auto axis = axis_of(h); axis && (d->axis_ranges[*axis].overridden & 1)) {
    lo = d->axis_ranges[*axis].min;
    hi = d->axis_ranges[*axis].max;
  }
  call.write_u32(pdiph + 16, static_cast<uint32_t>(lo));
  call.write_u32(pdiph + 20, static_cast<uint32_t>(hi));
  return kSOk;
}

uint32_t DIDev8_SetProperty(Call& call, uint32_t self, uint32_t rguidProp, uint32_t pdiph) {
  if (pdiph == 0) return kEInvalidArg;
  const PropHeader h = read_header(call, pdiph);
  if (h.header_size != 16) return kEInvalidArg;
  DInputDevice* d = device_of(call, self);
  if (d == nullptr) return kEFail;
  const uint32_t n = rguidProp;
  if (dword_property(n)) {
    if (h.size < 20) return kEInvalidArg;
    const uint32_t v = call.read_u32(pdiph + 16);
    switch (n) {
      // Values above the limit are cut, not refused: a request for 5000 entries succeeds, and
      // GetProperty then reports 4096.
      case 1: d->buffer_size = std::min(v, 4096u); break;
      case 2: d->axis_mode = v; break;
      case 5: d->dead_zone = std::min(v, 10000u); break;
      case 6: d->saturation = std::min(v, 10000u); break;
      case 7: d->ff_gain = std::min(v, 10000u); break;
      default: return kPropNoEffect;
    }
    return kSOk;
  }
  if (n != 4) return kPropNoEffect;
  if (h.size < 24) return kEInvalidArg;
  const int32_t lo = static_cast<int32_t>(call.read_u32(pdiph + 16));
  const int32_t hi = static_cast<int32_t>(call.read_u32(pdiph + 20));
  // Checked before anything is stored, so a refused range leaves the old one in force. Equal
  // limits are accepted.
  if (hi < lo) return kEInvalidArg;
  const auto axis = axis_of(h);
  if (h.how == 0) {
    d->range_min = lo;
    d->range_max = hi;
    // A range for the whole device replaces the earlier ranges of single axes; without this,
    // GetProperty would go on answering with those.
    for (AxisRange& r : d->axis_ranges) r.overridden = 0;
  } else if (axis) {
    d->axis_ranges[*axis] = {1, lo, hi};
  } else {
    d->range_min = lo;
    d->range_max = hi;
  }
  return kSOk;
}

}  // namespace kavrin::dinput8
