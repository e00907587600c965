// The helpers the Direct3D object files share: surfaces every device owns or makes, texture and
// buffer creation, CreateDevice of the IDirect3D8 object, and the device lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "d3d8/context.h"
#include "d3d8/methods.h"
#include "d3d8/texture.h"

namespace kavrin {

// The two answers every object method file builds: a method error, or a result after a guest write.
namespace device_methods {
inline MethodResult fail(std::string text) { return err(std::move(text)); }
inline MethodResult written(const MemResult<Unit>& r, uint32_t result) {
  if (!r) return fail(r.error());
  return result;
}

// IUnknown is the same for every object: riid is not read (each object is its only interface),
// so QueryInterface answers `this` with one more reference, as AddRef does.
template <typename Record>
MethodResult query_self(D3dCall& call, Record* record, uint32_t object_out) {
  if (object_out == 0) return kEPointer;
  if (record == nullptr) return written(call.memory.write_u32(object_out, 0), kENoInterface);
  record->ref_count += 1;
  return written(call.memory.write_u32(object_out, call.self), kD3dOk);
}
template <typename Record>
MethodResult add_ref(Record* record) {
  return record == nullptr ? 0u : ++record->ref_count;
}
// Release's count: one reference fewer, never below none; the references left.
template <typename Record>
uint32_t drop_reference(Record& record) {
  if (record.ref_count > 0) record.ref_count -= 1;
  return record.ref_count;
}
}  // namespace device_methods

// What GetAvailableTextureMem reports, and the most any one resource may need.
inline constexpr uint64_t kVideoMemory = 0x10000000;

// Bytes of a surface's pixels: rows (block rows for DXT) of row_pitch bytes, in 64 bits.
uint64_t surface_byte_size(uint32_t format, uint32_t width, uint32_t height);

uint32_t create_surface(D3d8Context& ctx, uint32_t device, uint32_t width, uint32_t height, uint32_t format,
                        uint32_t usage, uint32_t pool, uint32_t multisample,
                        std::optional<SurfaceContainer> container);
// The surface's guest object (made on first use); every call adds one reference.
MemResult<uint32_t> surface_com_object(D3d8Context& ctx, GuestMemory& memory, uint32_t handle);
MemResult<Unit> destroy_unreferenced_surface(D3d8Context& ctx, GuestMemory& memory, uint32_t handle);
MethodResult lock_surface_rect(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t locked_rect,
                               uint32_t rect, uint32_t flags);
MethodResult unlock_surface(D3d8Context& ctx, GuestMemory& memory, uint32_t handle);
MethodResult write_surface_desc(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t desc);
MethodResult get_device_object(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t out);

// Replaces a surface's bytes (as many as it holds) and uploads a level whose bytes changed.
void set_surface_data(D3d8Context& ctx, std::span<const uint8_t> bytes, uint32_t handle);
// Sends a texture level's bytes whole; nothing for a standalone surface.
void upload_surface(D3d8Context& ctx, uint32_t handle);
// The 256 entries of the device's current palette for P8 data; none for other formats.
std::optional<Palette> current_texture_palette(const D3d8Context& ctx, uint32_t device, uint32_t format);
// Sends the locked rectangle of a level alone; false when the whole level must go.
bool update_level_region(D3d8Context& ctx, uint32_t handle);
// GetContainer's answer for a level of `texture`.
MethodResult texture_container_object(D3d8Context& ctx, GuestMemory& memory, uint32_t texture, uint32_t out);
MethodResult create_texture(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t width, uint32_t height,
                            uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool, uint32_t out);
MethodResult update_texture(D3d8Context& ctx, GuestMemory& memory, uint32_t source, uint32_t destination);
MethodResult create_buffer(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t interface_id,
                           uint32_t length, uint32_t usage, uint32_t format, uint32_t pool, uint32_t out);
// IDirect3D8::CreateDevice of the IDirect3D8 object `direct3d`.
MethodResult create_device(D3d8Context& ctx, GuestMemory& memory, uint32_t direct3d, uint32_t adapter,
                           uint32_t device_type, uint32_t focus_window, uint32_t behavior, uint32_t parameters,
                           uint32_t out);

// The device record of a handle; none once the device is gone.
DeviceRecord* find_device(D3d8Context& ctx, uint32_t handle);
// The handle of a guest object of the given interface; none for another interface.
Result<std::optional<uint32_t>, std::string> object_of(GuestMemory& memory, uint32_t address, uint32_t interface_id);

// The vertices (or indices) `count` primitives of the type use, saturating.
uint32_t vertex_count(uint32_t primitive_type, uint32_t primitive_count);

}  // namespace kavrin
