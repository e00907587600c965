// The rows of the six Direct3D 8 interfaces in vtable order, made from the method lists of
// d3d8/com.h and the typed methods of d3d8/methods.h. Whoever calls them chooses the row's shape:
// `Rows::row<F, kSlot>(name)` makes the row of the typed method F at slot kSlot.
#pragma once

#include <array>

#include "d3d8/com.h"
#include "d3d8/methods.h"

namespace kavrin {

#define KAVRIN_D3D8_ROW(ns, slots, method) Rows::template row<&ns::method, slot_index(slots::method)>(#method),

template <typename Rows>
constexpr auto direct3d8_rows() {
#define KAVRIN_ROW(method) KAVRIN_D3D8_ROW(com_direct3d8, Direct3D8Slot, method)
  return std::array{KAVRIN_DIRECT3D8_METHODS(KAVRIN_ROW)};
#undef KAVRIN_ROW
}
template <typename Rows>
constexpr auto device_rows() {
#define KAVRIN_ROW(method) KAVRIN_D3D8_ROW(com_device, DeviceSlot, method)
  return std::array{KAVRIN_DEVICE8_METHODS(KAVRIN_ROW)};
#undef KAVRIN_ROW
}
template <typename Rows>
constexpr auto texture_rows() {
#define KAVRIN_ROW(method) KAVRIN_D3D8_ROW(com_texture, TextureSlot, method)
  return std::array{KAVRIN_TEXTURE8_METHODS(KAVRIN_ROW)};
#undef KAVRIN_ROW
}
template <typename Rows>
constexpr auto surface_rows() {
#define KAVRIN_ROW(method) KAVRIN_D3D8_ROW(com_surface, SurfaceSlot, method)
  return std::array{KAVRIN_SURFACE8_METHODS(KAVRIN_ROW)};
#undef KAVRIN_ROW
}
// Vertex buffers (kVertex) and index buffers share their methods.
template <typename Rows, bool kVertex>
constexpr auto buffer_rows() {
#define KAVRIN_ROW(method) Rows::template row<&com_buffer::method<kVertex>, slot_index(BufferSlot::method)>(#method),
  return std::array{KAVRIN_BUFFER8_METHODS(KAVRIN_ROW)};
#undef KAVRIN_ROW
}

#undef KAVRIN_D3D8_ROW

}  // namespace kavrin
