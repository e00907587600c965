// The rows of the six Direct3D 8 interfaces, made from the method lists of d3d8/com.h: each the
// method's name and its typed method, in vtable order.
#pragma once

#include <iterator>

#include "d3d8/com.h"
#include "d3d8/methods.h"

namespace kavrin {

#define KAVRIN_DIRECT3D8_ROW(method) d3d_method<&com_direct3d8::method>(#method),
#define KAVRIN_DEVICE_ROW(method) d3d_method<&com_device::method>(#method),
#define KAVRIN_TEXTURE_ROW(method) d3d_method<&com_texture::method>(#method),
#define KAVRIN_SURFACE_ROW(method) d3d_method<&com_surface::method>(#method),
#define KAVRIN_VERTEX_BUFFER_ROW(method) d3d_method<&com_buffer::method<true>>(#method),
#define KAVRIN_INDEX_BUFFER_ROW(method) d3d_method<&com_buffer::method<false>>(#method),
inline constexpr ComMethod kDirect3D8Methods[] = {KAVRIN_DIRECT3D8_METHODS(KAVRIN_DIRECT3D8_ROW)};
inline constexpr ComMethod kDeviceMethods[] = {KAVRIN_DEVICE8_METHODS(KAVRIN_DEVICE_ROW)};
inline constexpr ComMethod kTextureMethods[] = {KAVRIN_TEXTURE8_METHODS(KAVRIN_TEXTURE_ROW)};
inline constexpr ComMethod kSurfaceMethods[] = {KAVRIN_SURFACE8_METHODS(KAVRIN_SURFACE_ROW)};
inline constexpr ComMethod kVertexBufferMethods[] = {KAVRIN_BUFFER8_METHODS(KAVRIN_VERTEX_BUFFER_ROW)};
inline constexpr ComMethod kIndexBufferMethods[] = {KAVRIN_BUFFER8_METHODS(KAVRIN_INDEX_BUFFER_ROW)};
#undef KAVRIN_DIRECT3D8_ROW
#undef KAVRIN_DEVICE_ROW
#undef KAVRIN_TEXTURE_ROW
#undef KAVRIN_SURFACE_ROW
#undef KAVRIN_VERTEX_BUFFER_ROW
#undef KAVRIN_INDEX_BUFFER_ROW

static_assert(std::size(kDirect3D8Methods) == 16 && std::size(kDeviceMethods) == 97 &&
              std::size(kTextureMethods) == 19 && std::size(kSurfaceMethods) == 11 &&
              std::size(kVertexBufferMethods) == 14 && std::size(kIndexBufferMethods) == 14);

}  // namespace kavrin
