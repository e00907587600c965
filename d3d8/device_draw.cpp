// IDirect3DDevice8 draws: DrawPrimitive, DrawIndexedPrimitive and their UP forms, which read the
// guest's vertices and indices and hand them to the backend with the active shaders.
#include "d3d8/device.h"

#include <algorithm>
#include <cstring>

namespace kavrin {

namespace {

using d3d8::DeviceState;
using device_methods::fail;

// Gathers views into the device's shader records instead of copying them. They hold only while
// those records stay unchanged, so the result is built afresh for each draw and not kept.
ActiveShaders collect_active_shaders(const DeviceRecord& d) {
  ActiveShaders shaders;
  auto vs = d.vertex_shaders.find(d.state.vertex_shader);
  if (vs != d.vertex_shaders.end()) {
    shaders.vertex_declaration = std::span<const uint32_t>(vs->second.declaration);
    shaders.vertex_elements = &vs->second.elements;
    // A vertex shader may have a declaration but no function; the function is then left unset
    // while the declaration and elements are still passed.
    if (!vs->second.function.empty()) shaders.vertex_function = std::span<const uint32_t>(vs->second.function);
  }
  auto ps = d.pixel_shaders.find(d.state.pixel_shader);
  if (ps != d.pixel_shaders.end()) shaders.pixel_function = std::span<const uint32_t>(ps->second.function);
  return shaders;
}

// Detaches the vertex buffer from stream 0 for the UP draws. During recording the change goes into
// the recording and the live stream is untouched; otherwise only the live buffer is dropped and
// its stride stays.
void unbind_stream_zero(DeviceState& state) {
  if (state.recording) {
    state.recording->streams[0] = d3d8::StreamBinding{std::nullopt, 0};
  } else {
    state.streams[0].buffer.reset();
  }
}

// Reads `length` guest bytes into a scratch buffer; the range is checked before anything is sized.
MemResult<Unit> read_up_bytes(GuestMemory& memory, uint32_t address, uint64_t length, std::vector<uint8_t>& bytes) {
  // An empty read succeeds without looking at the address, and clears what an earlier draw may
  // have left in the scratch buffer.
  if (length == 0) {
    bytes.clear();
    return Unit{};
  }
  auto view = memory.slice(address, length);
  if (!view) return err(view.error());
  bytes.assign(view->begin(), view->end());
  return Unit{};
}

}  // namespace

uint32_t vertex_count(uint32_t type, uint32_t count) {
  // Without this, types 3, 5 and 6 would claim one or two vertices for a draw of no primitives.
  if (count == 0) return 0;
  // The sums are done in 64 bits and capped: type 2 with a count of 0x80000000 gives 0xFFFFFFFF,
  // where 32-bit arithmetic would wrap to 0. In the ordinary range, ten primitives need 30
  // vertices for type 4 and 12 for type 5.
  auto sat = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xFFFFFFFF)); };
  switch (type) {
    case 1:
      return count;
    case 2:
      return sat(uint64_t(count) * 2);
    case 3:
      return sat(uint64_t(count) + 1);
    case 4:
      return sat(uint64_t(count) * 3);
    case 5:
    case 6:
      return sat(uint64_t(count) + 2);
    default:
      return 0;
  }
}

namespace com_device {

MethodResult DrawPrimitive(D3dCall& call, uint32_t type, uint32_t start, uint32_t count) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // A device that is gone draws nothing, yet the guest still gets success.
  if (d != nullptr) call.ctx.backend->draw_primitive(d->state, collect_active_shaders(*d), type, start, count);
  return kD3dOk;
}

MethodResult DrawIndexedPrimitive(D3dCall& call, uint32_t type, uint32_t min_index, uint32_t num_vertices,
                                  uint32_t start_index, uint32_t count) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d != nullptr) {
    call.ctx.backend->draw_indexed_primitive(d->state, collect_active_shaders(*d), type, min_index, num_vertices,
                                             start_index, count);
  }
  return kD3dOk;
}

MethodResult DrawPrimitiveUP(D3dCall& call, uint32_t type, uint32_t count, uint32_t data, uint32_t stride) {
  D3d8Context& ctx = call.ctx;
  if (data == 0 || stride == 0) return kD3dErrInvalidCall;
  // The product of two 32-bit values fits in 64 bits. Two primitives of type 4 with a stride of 20
  // need 6 vertices, so 120 bytes are read.
  const uint64_t n = uint64_t(vertex_count(type, count)) * stride;
  ScratchLoan vertices(ctx.up_vertex_bytes);
  auto read = read_up_bytes(call.memory, data, n, vertices.bytes);
  if (!read) return fail(read.error());
  DeviceRecord* d = find_device(ctx, call.handle);
  if (d == nullptr) return kD3dOk;
  unbind_stream_zero(d->state);
  ctx.backend->draw_primitive_up(d->state, collect_active_shaders(*d), type, count, vertices.bytes, stride);
  return kD3dOk;
}

MethodResult DrawIndexedPrimitiveUP(D3dCall& call, uint32_t type, uint32_t min_index, uint32_t num_vertices,
                                    uint32_t count, uint32_t index_data, uint32_t index_format,
                                    uint32_t vertex_data, uint32_t stride) {
  D3d8Context& ctx = call.ctx;
  if (index_data == 0 || vertex_data == 0 || stride == 0) return kD3dErrInvalidCall;
  // Format 102 has four-byte indices and any other value two-byte ones, so 6 indices take 24 or 12
  // bytes.
  const uint64_t index_bytes = uint64_t(vertex_count(type, count)) * (index_format == 102 ? 4 : 2);
  ScratchLoan indices(ctx.up_index_bytes);
  auto read = read_up_bytes(call.memory, index_data, index_bytes, indices.bytes);
  if (!read) return fail(read.error());
  // Indices count from the start of vertex_data, so the read also covers the vertices below
  // min_index: a min_index of 4 with 8 vertices reads 12. The cap keeps the multiplication by
  // stride within 64 bits.
  const uint64_t span = std::min<uint64_t>(uint64_t(min_index) + num_vertices, 0xFFFFFFFF);
  // Vertices and indices use separate scratch buffers because both must stay intact until the
  // backend call.
  ScratchLoan vertices(ctx.up_vertex_bytes);
  read = read_up_bytes(call.memory, vertex_data, span * stride, vertices.bytes);
  if (!read) return fail(read.error());
  DeviceRecord* d = find_device(ctx, call.handle);
  if (d == nullptr) return kD3dOk;
  unbind_stream_zero(d->state);
  if (d->state.recording) {
    // The recorded binding drops the buffer but carries over the live base vertex, just as the
    // other branch leaves base_vertex alone.
    d->state.recording->index_binding = d3d8::IndexBinding{std::nullopt, d->state.index_binding.base_vertex};
  } else {
    d->state.index_binding.buffer.reset();
  }
  ctx.backend->draw_indexed_primitive_up(d->state, collect_active_shaders(*d), type, count, indices.bytes,
                                         index_format, vertices.bytes, stride);
  return kD3dOk;
}

}  // namespace com_device

}  // namespace kavrin
