// IDirect3D8: Direct3DCreate8's object, its adapter and display modes, the format checks and
// the capability record.
#include "d3d8/direct3d8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "d3d8/device.h"
#include "d3d8/texture.h"

namespace kavrin {

namespace {

// Plays the IDirect3D8 object for a guest program and describes one virtual adapter to it.
// direct3d_create8 builds the guest COM object and a reference-counted record under a fresh
// handle; methods that need the record find it by the call's handle, and the last Release erases
// it and frees the guest object. The modes, the identifier and the format answers come from fixed
// tables and predicates, while GetDeviceCaps also asks the backend for its texture size limit.
// CreateDevice passes the guest on to create_device.
constexpr uint32_t kUsageRenderTarget = 0x1;
constexpr uint32_t kUsageDepthStencil = 0x2;
constexpr uint32_t kRtypeSurface = 1;
constexpr uint32_t kRtypeTexture = 3;
constexpr uint32_t kRtypeVertexBuffer = 6;
constexpr uint32_t kRtypeIndexBuffer = 7;

bool in(uint32_t value, std::initializer_list<uint32_t> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}
// The software device type, 3 in Direct3D 8, is refused.
bool device_type_ok(uint32_t t) { return t == 1 || t == 2; }  // HAL, REF
bool display_format(uint32_t f) { return in(f, {kFmtA8R8G8B8, kFmtX8R8G8B8, kFmtR5G6B5, kFmtX1R5G5B5}); }
// A range test on the format codes, which Direct3D 8 numbers 21 to 25 without a gap from A8R8G8B8
// to A1R5G5B5. It admits A1R5G5B5, which display_format leaves out.
bool render_target_format(uint32_t f) { return f >= kFmtA8R8G8B8 && f <= kFmtA1R5G5B5; }
bool depth_stencil_format(uint32_t f) {
  return in(f, {kFmtD16Lockable, kFmtD32, kFmtD15S1, kFmtD24S8, kFmtD24X8, kFmtD16});
}
// Uncompressed formats are listed here; compressed ones are left to dxt_index, so a code it
// recognises counts as a texture format too.
bool texture_format(uint32_t f) {
  return in(f, {kFmtR8G8B8, kFmtA8R8G8B8, kFmtX8R8G8B8, kFmtR5G6B5, kFmtX1R5G5B5, kFmtA1R5G5B5, kFmtA4R4G4B4,
                kFmtA8, kFmtP8, kFmtL8, kFmtA8L8, kFmtV8U8}) ||
         dxt_index(f).has_value();
}

std::vector<uint8_t> adapter_identifier() {
  // Lays out a D3DADAPTER_IDENTIFIER8 by byte offset: two 512-byte strings, then the version, the
  // ids and a GUID. The zero fill ends both strings, whose own terminators are not copied, and
  // covers the fields not set below.
  std::vector<uint8_t> id(kAdapterIdentifierSize, 0);
  const char driver[] = "kavrin_gles3.dll";
  const char description[] = "kavrin-quaymond OpenGL ES 3.0 Adapter";
  std::memcpy(id.data(), driver, sizeof driver - 1);
  std::memcpy(id.data() + 512, description, sizeof description - 1);
  // Each pair is a byte offset and the 32-bit word stored there. The version goes low word first:
  // 0x0006000E holds 6 and 14, 0x000A0001 holds 10 and 1.
  const std::pair<uint32_t, uint32_t> words[] = {
      {1024, 0x000A0001}, {1028, 0x0006000E},  // DriverVersion 6.14.10.1
      {1032, 0x10DE},     {1036, 0x0250},      {1044, 0xA1}, {1064, 1}};
  for (auto [offset, value] : words) std::memcpy(id.data() + offset, &value, 4);
  const uint8_t guid[16] = {0xD7, 0xB7, 0x1E, 0x3E, 0x41, 0x02, 0x11, 0xCF,
                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(id.data() + 1048, guid, sizeof guid);
  return id;
}

Result<uint32_t, std::string> fail(const std::string& text) { return err(text); }

// Drops one reference and returns the new count; an unknown handle answers 0. The guest address is
// copied out before the erase, which destroys the record holding it. The record goes before the
// guest memory, so it is gone even if freeing fails.
Result<uint32_t, std::string> release(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  auto it = ctx.direct3d_objects.find(handle);
  if (it == ctx.direct3d_objects.end()) return uint32_t{0};
  const uint32_t now = device_methods::drop_reference(it->second);
  if (now == 0) {
    const uint32_t object = it->second.guest_object;
    ctx.direct3d_objects.erase(it);
    if (object != 0) {
      auto freed = memory.free_guest(object);
      if (!freed) return fail(freed.error());
    }
  }
  return now;
}

}  // namespace

// Builds 12 modes, four sizes by three formats, all at 60 Hz, with the format varying fastest:
// index 0 is 640x480 X8R8G8B8 and index 4 is 800x600 A8R8G8B8. The order matters, since guests
// enumerate by index and GetAdapterDisplayMode reports the first entry as current.
std::vector<DisplayMode> display_modes() {
  std::vector<DisplayMode> modes;
  for (auto [w, h] : {std::pair{640u, 480u}, {800u, 600u}, {1024u, 768u}, {1280u, 720u}}) {
    for (uint32_t format : {kFmtX8R8G8B8, kFmtA8R8G8B8, kFmtR5G6B5}) modes.push_back({w, h, 60, format});
  }
  return modes;
}

// The handle is taken first because the guest object is built with it, and later calls find their
// record by it. The record is stored only once that object exists, and starts with the caller's
// one reference. sdk_version is merely traced, so no value is refused.
MemResult<uint32_t> direct3d_create8(D3d8Context& ctx, GuestMemory& memory, uint32_t sdk_version) {
  const uint32_t handle = take_handle(ctx);
  auto object = create_com_object(ctx.guest_vtables, memory, kIidDirect3D8, handle);
  if (!object) return err(object.error());
  ctx.direct3d_objects[handle] = Direct3D8Record{display_modes(), 1, *object};
  if (ctx.trace) std::fprintf(stderr, "[d3d8] Direct3DCreate8(%u) -> 0x%08x\n", sdk_version, *object);
  return *object;
}

namespace com_direct3d8 {

using device_methods::written;

namespace {

Direct3D8Record* find_direct3d(D3dCall& call) {
  auto found = call.ctx.direct3d_objects.find(call.handle);
  return found == call.ctx.direct3d_objects.end() ? nullptr : &found->second;
}

}  // namespace

// riid is not read: every interface is the object itself.
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out) {
  return device_methods::query_self(call, find_direct3d(call), object_out);
}

MethodResult AddRef(D3dCall& call) { return device_methods::add_ref(find_direct3d(call)); }

MethodResult Release(D3dCall& call) { return release(call.ctx, call.memory, call.handle); }

MethodResult RegisterSoftwareDevice(D3dCall&, uint32_t) { return kD3dOk; }
// With a single adapter, 0 is the only valid index, which is why the methods below refuse a
// non-zero adapter.
MethodResult GetAdapterCount(D3dCall&) { return uint32_t{1}; }

// Flags is not read.
MethodResult GetAdapterIdentifier(D3dCall& call, uint32_t adapter, uint32_t, uint32_t identifier) {
  if (adapter != 0 || identifier == 0) return kD3dErrInvalidCall;
  return written(call.memory.write_bytes(identifier, adapter_identifier()), kD3dOk);
}

// Returns a count rather than a status code, so a bad adapter or a missing object shows up as 0
// modes.
MethodResult GetAdapterModeCount(D3dCall& call, uint32_t adapter) {
  Direct3D8Record* record = find_direct3d(call);
  if (adapter != 0 || record == nullptr) return uint32_t{0};
  return uint32_t(record->modes.size());
}

MethodResult EnumAdapterModes(D3dCall& call, uint32_t adapter, uint32_t index, Ptr<DisplayMode> mode) {
  Direct3D8Record* record = find_direct3d(call);
  if (adapter != 0 || mode.null() || record == nullptr || index >= record->modes.size()) return kD3dErrInvalidCall;
  return written(write_display_mode(record->modes[index], call.memory, mode.address), kD3dOk);
}

MethodResult GetAdapterDisplayMode(D3dCall& call, uint32_t adapter, Ptr<DisplayMode> mode) {
  if (adapter != 0 || mode.null()) return kD3dErrInvalidCall;
  // Used when the record is missing or has no modes. It equals the first entry of display_modes,
  // so the guest sees the same answer either way.
  DisplayMode current{640, 480, 60, kFmtX8R8G8B8};
  Direct3D8Record* record = find_direct3d(call);
  if (record != nullptr && !record->modes.empty()) current = record->modes.front();
  return written(write_display_mode(current, call.memory, mode.address), kD3dOk);
}

// Windowed is not read.
MethodResult CheckDeviceType(D3dCall&, uint32_t adapter, uint32_t device_type, uint32_t display,
                             uint32_t back_buffer, uint32_t) {
  return adapter == 0 && device_type_ok(device_type) && display_format(display) && render_target_format(back_buffer)
             ? kD3dOk
             : kD3dErrNotAvailable;
}

// The adapter format is not read.
MethodResult CheckDeviceFormat(D3dCall&, uint32_t adapter, uint32_t device_type, uint32_t, uint32_t usage,
                               uint32_t rtype, uint32_t format) {
  if (adapter != 0 || !device_type_ok(device_type)) return kD3dErrNotAvailable;
  auto answer = [](bool ok) { return ok ? kD3dOk : kD3dErrNotAvailable; };
  // Usage decides before the resource type, and depth-stencil before render target. D16 with usage
  // 0x2 is accepted whatever rtype says, while with usage 0 and rtype 1 or 3 it goes to
  // texture_format, which does not list it.
  if (usage & kUsageDepthStencil) return answer(depth_stencil_format(format));
  if (usage & kUsageRenderTarget) return answer(render_target_format(format));
  switch (rtype) {
    case kRtypeSurface:
    case kRtypeTexture: return answer(texture_format(format));
    case kRtypeVertexBuffer: return answer(format == kFmtVertexData);
    case kRtypeIndexBuffer: return answer(format == kFmtIndex16 || format == kFmtIndex32);
    default: return kD3dErrNotAvailable;
  }
}

// Values 0 and 1 pass and anything from 2 up is refused. The unnamed device type, format and
// windowed arguments have no influence.
MethodResult CheckDeviceMultiSampleType(D3dCall&, uint32_t adapter, uint32_t, uint32_t, uint32_t,
                                        uint32_t multisample) {
  return adapter == 0 && (multisample == 0 || multisample == 1) ? kD3dOk : kD3dErrNotAvailable;
}

// The two formats are judged separately and their bit depths are not compared, so R5G6B5 with
// D24S8 is a match.
MethodResult CheckDepthStencilMatch(D3dCall&, uint32_t adapter, uint32_t, uint32_t, uint32_t render_target,
                                    uint32_t depth_stencil) {
  return adapter == 0 && render_target_format(render_target) && depth_stencil_format(depth_stencil)
             ? kD3dOk
             : kD3dErrNotAvailable;
}

MethodResult GetDeviceCaps(D3dCall& call, uint32_t adapter, uint32_t device_type, Ptr<Caps8> caps) {
  // The order of the tests sets the error code: a null caps pointer gives kD3dErrInvalidCall even
  // when the device type is bad as well.
  if (adapter != 0 || caps.null()) return kD3dErrInvalidCall;
  if (!device_type_ok(device_type)) return kD3dErrNotAvailable;
  return written(write_caps(reported_caps(device_type, call.ctx.backend->max_texture_size()), call.memory, caps.address),
                 kD3dOk);
}

// Returns a monitor handle rather than a status code, so 0 means there is no such adapter.
MethodResult GetAdapterMonitor(D3dCall&, uint32_t adapter) { return adapter == 0 ? uint32_t{0x10001} : uint32_t{0}; }

// Checks nothing itself; call.handle tells create_device which Direct3D object is asking.
MethodResult CreateDevice(D3dCall& call, uint32_t adapter, uint32_t device_type, uint32_t focus_window,
                          uint32_t behavior, uint32_t parameters, uint32_t device_out) {
  return create_device(call.ctx, call.memory, call.handle, adapter, device_type, focus_window, behavior, parameters,
                       device_out);
}

}  // namespace com_direct3d8

}  // namespace kavrin
