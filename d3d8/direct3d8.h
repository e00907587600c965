// The IDirect3D8 object: one generic OpenGL ES adapter with twelve fixed display modes, fixed
// answers to the format checks and the capability record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "d3d8/context.h"

namespace kavrin {

inline constexpr uint32_t kAdapterIdentifierSize = 1068;

// The twelve modes every IDirect3D8 object lists, whatever the host display.
std::vector<DisplayMode> display_modes();

// A new IDirect3D8 object; its guest address, or the guest allocation's error text.
MemResult<uint32_t> direct3d_create8(D3d8Context& ctx, GuestMemory& memory, uint32_t sdk_version);

}  // namespace kavrin
