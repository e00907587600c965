// The rows of the six Direct3D 8 interfaces in vtable order, made from the method lists of
// d3d8/com.h and the typed methods of d3d8/methods.h. Whoever calls them chooses the row's shape:
// `Rows::row<F, kSlot>(name)` makes the row of the typed method F at slot kSlot.
#pragma once

#include <array>
#include <cstdint>

#include "d3d8/com.h"
#include "d3d8/methods.h"

namespace kavrin {

#define KAVRIN_D3D8_ROW(method, slots, ...) Rows::template row<&__VA_ARGS__, slot_index(slots::method)>(#method),
#define KAVRIN_DIRECT3D8_ROW(m) KAVRIN_D3D8_ROW(m, Direct3D8Slot, com_direct3d8::m)
#define KAVRIN_DEVICE_ROW(m) KAVRIN_D3D8_ROW(m, DeviceSlot, com_device::m)
#define KAVRIN_TEXTURE_ROW(m) KAVRIN_D3D8_ROW(m, TextureSlot, com_texture::m)
#define KAVRIN_SURFACE_ROW(m) KAVRIN_D3D8_ROW(m, SurfaceSlot, com_surface::m)
#define KAVRIN_VERTEX_BUFFER_ROW(m) KAVRIN_D3D8_ROW(m, BufferSlot, com_buffer::m<true>)
#define KAVRIN_INDEX_BUFFER_ROW(m) KAVRIN_D3D8_ROW(m, BufferSlot, com_buffer::m<false>)

template <typename Rows, uint32_t kIid>
constexpr auto d3d8_rows() {
  static_assert(kIid >= 1 && kIid <= kInterfaceCount);
  if constexpr (kIid == kIidDirect3D8) return std::array{KAVRIN_DIRECT3D8_METHODS(KAVRIN_DIRECT3D8_ROW)};
  if constexpr (kIid == kIidDevice8) return std::array{KAVRIN_DEVICE8_METHODS(KAVRIN_DEVICE_ROW)};
  if constexpr (kIid == kIidTexture8) return std::array{KAVRIN_TEXTURE8_METHODS(KAVRIN_TEXTURE_ROW)};
  if constexpr (kIid == kIidSurface8) return std::array{KAVRIN_SURFACE8_METHODS(KAVRIN_SURFACE_ROW)};
  if constexpr (kIid == kIidVertexBuffer8) return std::array{KAVRIN_BUFFER8_METHODS(KAVRIN_VERTEX_BUFFER_ROW)};
  if constexpr (kIid == kIidIndexBuffer8) return std::array{KAVRIN_BUFFER8_METHODS(KAVRIN_INDEX_BUFFER_ROW)};
}

#undef KAVRIN_D3D8_ROW
#undef KAVRIN_DIRECT3D8_ROW
#undef KAVRIN_DEVICE_ROW
#undef KAVRIN_TEXTURE_ROW
#undef KAVRIN_SURFACE_ROW
#undef KAVRIN_VERTEX_BUFFER_ROW
#undef KAVRIN_INDEX_BUFFER_ROW

}  // namespace kavrin
