// IDirect3DDevice8 shader methods: vertex and pixel shaders (creation, binding, constants, token
// streams read back), and the stream and index buffer bindings.
#include "d3d8/device.h"

#include <algorithm>
#include <cstring>

namespace kavrin {

namespace {

using d3d8::DeviceState;
using d3d8::Vec4;
using device_methods::fail;
using device_methods::written;

constexpr uint32_t kTokenLimit = 4096;

MemResult<std::vector<uint32_t>> read_token_stream(GuestMemory& memory, uint32_t address, uint32_t terminator) {
  std::vector<uint32_t> tokens;
  for (uint32_t i = 0; i < kTokenLimit; ++i) {
    auto word = memory.read_u32(uint32_t(address + 4 * i));
    if (!word) return err(word.error());
    tokens.push_back(*word);
    if (*word == terminator) break;
  }
  return tokens;
}

MethodResult write_shader_tokens(GuestMemory& memory, const std::vector<uint32_t>& tokens, uint32_t data,
                                 uint32_t size_pointer) {
  auto size = memory.read_u32(size_pointer);
  if (!size) return fail(size.error());
  const uint64_t need = uint64_t(tokens.size()) * 4;
  auto w = memory.write_u32(size_pointer, uint32_t(need));
  if (!w) return fail(w.error());
  if (data == 0) return kD3dOk;
  if (*size < need) return kEInvalidArg;
  return written(memory.write_bytes(data, std::span(reinterpret_cast<const uint8_t*>(tokens.data()), need)), kD3dOk);
}

MethodResult set_shader_constants(D3d8Context& ctx, GuestMemory& memory, uint32_t handle,
                                  std::span<const uint32_t> w, bool pixel) {
  const uint32_t start = w[1], address = w[2], count = w[3];
  if (address == 0) return kD3dErrInvalidCall;
  const uint32_t limit = pixel ? d3d8::kPsConstantCount : d3d8::kVsConstantCount;
  if (find_device(ctx, handle) == nullptr) return kD3dOk;
  const uint32_t n = d3d8::constant_count_in_range(start, count, limit);
  if (n == 0) return kD3dOk;
  std::vector<Vec4> values(n);
  auto read = memory.read_into(address, std::span(reinterpret_cast<uint8_t*>(values.data()), size_t(n) * 16));
  if (!read) return fail(read.error());
  DeviceState& state = find_device(ctx, handle)->state;
  if (pixel) {
    d3d8::set_ps_constants(state, start, values);
  } else {
    d3d8::set_vs_constants(state, start, values);
  }
  return kD3dOk;
}

MethodResult get_shader_constants(D3d8Context& ctx, GuestMemory& memory, uint32_t handle,
                                  std::span<const uint32_t> w, bool pixel) {
  const uint32_t start = w[1], address = w[2], count = w[3];
  DeviceRecord* d = find_device(ctx, handle);
  if (address == 0 || d == nullptr) return kD3dErrInvalidCall;
  const uint32_t limit = pixel ? d3d8::kPsConstantCount : d3d8::kVsConstantCount;
  // More registers than the file holds is a caller error, not a huge write.
  if (count > limit) return kD3dErrInvalidCall;
  std::vector<Vec4> out(count, Vec4{});
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t r = uint64_t(start) + k;
    if (r < limit) out[k] = pixel ? d->state.ps_constants[r] : d->state.vs_constants[r];
  }
  return written(memory.write_bytes(address, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size() * 16)),
                 kD3dOk);
}
}  // namespace

// Pixel shaders, and the patch methods, which draw nothing.
MethodResult device_pixel_shader_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                        std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::CreatePixelShader: {
      if (w[1] == 0 || w[2] == 0) return kD3dErrInvalidCall;
      auto tokens = read_token_stream(memory, w[1], 0x0000FFFF);
      if (!tokens) return fail(tokens.error());
      d = find_device(ctx, handle);
      if (d == nullptr) return kD3dErrInvalidCall;
      const uint32_t shader = d->next_pixel_shader;
      d->next_pixel_shader += 2;
      d->pixel_shaders[shader] = PixelShaderRecord{std::move(*tokens)};
      return written(memory.write_u32(w[2], shader), kD3dOk);
    }
    case DeviceSlot::SetPixelShader:
      if (d != nullptr) d3d8::set_pixel_shader(d->state, w[1]);
      return kD3dOk;
    case DeviceSlot::GetPixelShader:
      if (w[1] == 0) return kD3dErrInvalidCall;
      return written(memory.write_u32(w[1], d == nullptr ? 0 : d->state.pixel_shader), kD3dOk);
    case DeviceSlot::DeletePixelShader:
      if (d == nullptr || d->pixel_shaders.erase(w[1]) == 0) return kD3dErrInvalidCall;
      if (d->state.pixel_shader == w[1]) d->state.pixel_shader = 0;
      return kD3dOk;
    case DeviceSlot::SetPixelShaderConstant:
      return set_shader_constants(ctx, memory, handle, w, true);
    case DeviceSlot::GetPixelShaderConstant:
      return get_shader_constants(ctx, memory, handle, w, true);
    case DeviceSlot::GetPixelShaderFunction: {
      if (w[3] == 0 || d == nullptr) return kD3dErrInvalidCall;
      auto it = d->pixel_shaders.find(w[1]);
      if (it == d->pixel_shaders.end()) return kD3dErrInvalidCall;
      return write_shader_tokens(memory, it->second.function, w[2], w[3]);
    }
    case DeviceSlot::DrawRectPatch:
    case DeviceSlot::DrawTriPatch:
    case DeviceSlot::DeletePatch:
      return kD3dOk;
    default:
      return fail("unknown COM method IDirect3DDevice8::#" + std::to_string(slot));
  }
}

// The vertex streams and the index buffer bound for draws.
MethodResult device_stream_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                  std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::SetStreamSource: {
      if (w[1] > 15) return kD3dErrInvalidCall;
      std::optional<uint32_t> binding;
      if (w[2] != 0) {
        auto b = object_of(memory, w[2], kIidVertexBuffer8);
        if (!b) return fail(b.error());
        if (!*b) return kD3dErrInvalidCall;
        binding = *b;
      }
      if (d != nullptr) d3d8::set_stream_source(d->state, w[1], d3d8::StreamBinding{binding, w[3]});
      return kD3dOk;
    }
    case DeviceSlot::GetStreamSource: {
      if (w[1] >= 16 || w[2] == 0) return kD3dErrInvalidCall;
      uint32_t object = 0, stride = 0;
      if (d != nullptr && d->state.streams[w[1]].buffer) {
        auto b = ctx.vertex_buffers.find(*d->state.streams[w[1]].buffer);
        if (b != ctx.vertex_buffers.end()) {
          b->second.ref_count += 1;
          object = b->second.guest_object;
          stride = d->state.streams[w[1]].stride;
        }
      }
      auto wr = memory.write_u32(w[2], object);
      if (!wr) return fail(wr.error());
      if (w[3] != 0) return written(memory.write_u32(w[3], stride), kD3dOk);
      return kD3dOk;
    }
    case DeviceSlot::SetIndices: {
      std::optional<uint32_t> binding;
      if (w[1] != 0) {
        auto b = object_of(memory, w[1], kIidIndexBuffer8);
        if (!b) return fail(b.error());
        if (!*b) return kD3dErrInvalidCall;
        binding = *b;
      }
      if (d != nullptr) d3d8::set_indices(d->state, d3d8::IndexBinding{binding, w[2]});
      return kD3dOk;
    }
    case DeviceSlot::GetIndices: {
      if (w[1] == 0) return kD3dErrInvalidCall;
      uint32_t object = 0, base = 0;
      if (d != nullptr && d->state.index_binding.buffer) {
        auto b = ctx.index_buffers.find(*d->state.index_binding.buffer);
        if (b != ctx.index_buffers.end()) {
          b->second.ref_count += 1;
          object = b->second.guest_object;
          base = d->state.index_binding.base_vertex;
        }
      }
      auto wr = memory.write_u32(w[1], object);
      if (!wr) return fail(wr.error());
      if (w[2] != 0) return written(memory.write_u32(w[2], base), kD3dOk);
      return kD3dOk;
    }
    default:
      return device_pixel_shader_method(ctx, memory, handle, slot, w);
  }
}

MethodResult device_shader_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                  std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::CreateVertexShader: {
      if (w[1] == 0 || w[3] == 0) return kD3dErrInvalidCall;
      auto declaration = read_token_stream(memory, w[1], 0xFFFFFFFF);
      if (!declaration) return fail(declaration.error());
      auto elements = d3d8::parse_vertex_declaration(*declaration);
      if (!elements) return kD3dErrInvalidCall;
      std::vector<uint32_t> function;
      if (w[2] != 0) {
        auto tokens = read_token_stream(memory, w[2], 0x0000FFFF);
        if (!tokens) return fail(tokens.error());
        function = std::move(*tokens);
      }
      d = find_device(ctx, handle);
      if (d == nullptr) return kD3dErrInvalidCall;
      const uint32_t shader = d->next_vertex_shader;
      d->next_vertex_shader += 2;
      d->vertex_shaders[shader] =
          VertexShaderRecord{std::move(*declaration), std::move(*elements), std::move(function), w[4]};
      return written(memory.write_u32(w[3], shader), kD3dOk);
    }
    case DeviceSlot::SetVertexShader:
      if (d != nullptr) d3d8::set_vertex_shader(d->state, w[1]);
      return kD3dOk;
    case DeviceSlot::GetVertexShader:
      if (w[1] == 0) return kD3dErrInvalidCall;
      return written(memory.write_u32(w[1], d == nullptr ? 0 : d->state.vertex_shader), kD3dOk);
    case DeviceSlot::DeleteVertexShader:
      if (d == nullptr || d->vertex_shaders.erase(w[1]) == 0) return kD3dErrInvalidCall;
      if (d->state.vertex_shader == w[1]) d->state.vertex_shader = 0;
      return kD3dOk;
    case DeviceSlot::SetVertexShaderConstant:
      return set_shader_constants(ctx, memory, handle, w, false);
    case DeviceSlot::GetVertexShaderConstant:
      return get_shader_constants(ctx, memory, handle, w, false);
    case DeviceSlot::GetVertexShaderDeclaration:
    case DeviceSlot::GetVertexShaderFunction: {
      if (w[3] == 0 || d == nullptr) return kD3dErrInvalidCall;
      auto it = d->vertex_shaders.find(w[1]);
      if (it == d->vertex_shaders.end()) return kD3dErrInvalidCall;
      const auto& tokens = DeviceSlot(slot) == DeviceSlot::GetVertexShaderDeclaration ? it->second.declaration : it->second.function;
      return write_shader_tokens(memory, tokens, w[2], w[3]);
    }
    default:
      return device_stream_method(ctx, memory, handle, slot, w);
  }
}

}  // namespace kavrin
