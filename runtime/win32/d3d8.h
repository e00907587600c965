// The Direct3D 8 call router: one COM method of one of the six interfaces, run for the guest's
// vtable calls under the state lock.
#pragma once

#include <array>
#include <cstdint>

#include "core/guest_abi.h"
#include "runtime/imports.h"

namespace kavrin {

inline constexpr uint32_t kD3d8ComThunkBase = 0x70800000;
inline constexpr uint32_t kD3d8ComThunkEnd = 0x70801800;  // six interfaces of 0x400 bytes
inline constexpr uint32_t kComReservedEnd = 0x71000000;

// Method-table sizes of IDirect3D8, IDirect3DDevice8, IDirect3DTexture8, IDirect3DSurface8,
// IDirect3DVertexBuffer8 and IDirect3DIndexBuffer8 (interface ids 1 to 6).
inline constexpr std::array<uint32_t, 6> kD3d8MethodTableSizes = {16, 97, 19, 11, 14, 14};

// The guest address of an interface's method slot.
inline uint32_t d3d8_com_thunk(uint32_t interface_id, uint32_t method) {
  return kD3d8ComThunkBase + (interface_id - 1) * 0x400 + 4 * method;
}

// Runs one method, or stops the thread with HostTrap and a ComCall trap when the slot has none.
void d3d8_com_call(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t method) noexcept;

}  // namespace kavrin
