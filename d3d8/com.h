// The Direct3D 8 object model: six interfaces with their method tables, the 16-byte guest COM
// object {vtable, handle, interface id, 0} and one guest vtable per interface whose slots are COM
// thunk addresses the runtime routes back here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guest_map.h"
#include "core/result.h"
#include "d3d8/guest_memory.h"

namespace kavrin {

inline constexpr uint32_t kIidDirect3D8 = 1;
inline constexpr uint32_t kIidDevice8 = 2;
inline constexpr uint32_t kIidTexture8 = 3;
inline constexpr uint32_t kIidSurface8 = 4;
inline constexpr uint32_t kIidVertexBuffer8 = 5;
inline constexpr uint32_t kIidIndexBuffer8 = 6;
inline constexpr uint32_t kInterfaceCount = 6;

inline constexpr uint32_t kD3dOk = 0x00000000;
inline constexpr uint32_t kD3dErrInvalidCall = 0x8876086C;
inline constexpr uint32_t kD3dErrNotAvailable = 0x8876086A;
inline constexpr uint32_t kENoInterface = 0x80004002;
inline constexpr uint32_t kEPointer = 0x80004003;
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;

// One vtable slot: the method and the stdcall argument words it takes, `this` included.
struct ComMethod {
  std::string_view name;
  uint32_t words;
};

// "IDirect3D8", "IDirect3DDevice8", ...; empty outside 1 to 6.
std::string_view interface_name(uint32_t interface_id);
// The interface's method table; empty outside 1 to 6.
std::span<const ComMethod> method_table(uint32_t interface_id);

// The guest address a vtable slot holds.
inline uint32_t com_thunk_address(uint32_t interface_id, uint32_t slot) {
  return kComThunkBase + (interface_id - 1) * 0x400 + 4 * (slot & 0xFF);
}

struct GuestVtable {
  uint32_t present = 0;  // 1 once made
  uint32_t address = 0;
};
using GuestVtableCache = std::array<GuestVtable, kInterfaceCount>;

struct ComObjectRef {
  uint32_t interface_id = 0;
  uint32_t handle = 0;
  bool operator==(const ComObjectRef&) const = default;
};

// A new guest object of the interface for the handle; makes the interface's vtable first when the
// cache has none. Never frees anything, also on failure.
MemResult<uint32_t> create_com_object(GuestVtableCache& vtables, GuestMemory& memory, uint32_t interface_id,
                                      uint32_t slot_count, uint32_t handle);

// The interface id and handle a guest object carries.
MemResult<ComObjectRef> read_com_object(const GuestMemory& memory, uint32_t address);

}  // namespace kavrin
