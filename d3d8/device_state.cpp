#include <algorithm>
#include <bit>
#include <cstring>

#include "d3d8/device.h"

namespace kavrin {

namespace {

using d3d8::DeviceState;
using d3d8::Vec4;

constexpr uint32_t kTokenLimit = 4096;

using device_methods::fail;
using device_methods::written;

DeviceRecord* find_device(D3d8Context& ctx, uint32_t handle) {
  auto it = ctx.devices.find(handle);
  return it == ctx.devices.end() ? nullptr : &it->second;
}

uint32_t take_token(DeviceRecord& d) {
  const uint32_t token = d.next_state_block;
  d.next_state_block = token + 1 == 0 ? 1 : token + 1;
  return token;
}

// The handle of a guest object of the given interface; none for another interface.
Result<std::optional<uint32_t>, std::string> object_of(GuestMemory& memory, uint32_t address, uint32_t interface_id) {
  auto object = read_com_object(memory, address);
  if (!object) return err(object.error());
  if (object->interface_id != interface_id) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{object->handle};
}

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

ActiveShaders collect_active_shaders(const DeviceRecord& d) {
  ActiveShaders shaders;
  auto vs = d.vertex_shaders.find(d.state.vertex_shader);
  if (vs != d.vertex_shaders.end()) {
    shaders.vertex_declaration = std::span<const uint32_t>(vs->second.declaration);
    shaders.vertex_elements = &vs->second.elements;
    if (!vs->second.function.empty()) shaders.vertex_function = std::span<const uint32_t>(vs->second.function);
  }
  auto ps = d.pixel_shaders.find(d.state.pixel_shader);
  if (ps != d.pixel_shaders.end()) shaders.pixel_function = std::span<const uint32_t>(ps->second.function);
  return shaders;
}

void unbind_stream_zero(DeviceState& state) {
  if (state.recording) {
    state.recording->streams[0] = d3d8::StreamBinding{std::nullopt, 0};
  } else {
    state.streams[0].buffer.reset();
  }
}

// Reads `length` guest bytes into a scratch buffer; the range is checked before anything is sized.
MemResult<Unit> read_up_bytes(GuestMemory& memory, uint32_t address, uint64_t length, std::vector<uint8_t>& bytes) {
  if (length == 0) {
    bytes.clear();
    return Unit{};
  }
  auto view = memory.slice(address, length);
  if (!view) return err(view.error());
  bytes.assign(view->begin(), view->end());
  return Unit{};
}

MethodResult draw_primitive_up(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, std::span<const uint32_t> w) {
  const uint32_t type = w[1], count = w[2], data = w[3], stride = w[4];
  if (data == 0 || stride == 0) return kD3dErrInvalidCall;
  const uint64_t n = uint64_t(vertex_count(type, count)) * stride;
  ScratchLoan vertices(ctx.up_vertex_bytes);
  auto read = read_up_bytes(memory, data, n, vertices.bytes);
  if (!read) return fail(read.error());
  DeviceRecord* d = find_device(ctx, handle);
  if (d == nullptr) return kD3dOk;
  unbind_stream_zero(d->state);
  ctx.backend->draw_primitive_up(d->state, collect_active_shaders(*d), type, count, vertices.bytes, stride);
  return kD3dOk;
}

MethodResult draw_indexed_primitive_up(D3d8Context& ctx, GuestMemory& memory, uint32_t handle,
                                       std::span<const uint32_t> w) {
  const uint32_t type = w[1], min_index = w[2], num_vertices = w[3], count = w[4], index_data = w[5],
                 index_format = w[6], vertex_data = w[7], stride = w[8];
  if (index_data == 0 || vertex_data == 0 || stride == 0) return kD3dErrInvalidCall;
  const uint64_t index_bytes = uint64_t(vertex_count(type, count)) * (index_format == 102 ? 4 : 2);
  ScratchLoan indices(ctx.up_index_bytes);
  auto read = read_up_bytes(memory, index_data, index_bytes, indices.bytes);
  if (!read) return fail(read.error());
  const uint64_t span = std::min<uint64_t>(uint64_t(min_index) + num_vertices, 0xFFFFFFFF);
  ScratchLoan vertices(ctx.up_vertex_bytes);
  read = read_up_bytes(memory, vertex_data, span * stride, vertices.bytes);
  if (!read) return fail(read.error());
  DeviceRecord* d = find_device(ctx, handle);
  if (d == nullptr) return kD3dOk;
  unbind_stream_zero(d->state);
  if (d->state.recording) {
    d->state.recording->index_binding = d3d8::IndexBinding{std::nullopt, d->state.index_binding.base_vertex};
  } else {
    d->state.index_binding.buffer.reset();
  }
  ctx.backend->draw_indexed_primitive_up(d->state, collect_active_shaders(*d), type, count, indices.bytes,
                                         index_format, vertices.bytes, stride);
  return kD3dOk;
}

MethodResult create_state_block(DeviceRecord* d, GuestMemory& memory, uint32_t type, uint32_t out) {
  if (out == 0 || d == nullptr) return kD3dErrInvalidCall;
  auto block = d3d8::capture_state_block(d->state, type);
  if (!block) return kD3dErrInvalidCall;
  const uint32_t token = take_token(*d);
  d->state_blocks[token] = std::move(*block);
  return written(memory.write_u32(out, token), kD3dOk);
}

}  // namespace

uint32_t vertex_count(uint32_t type, uint32_t count) {
  if (count == 0) return 0;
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

MethodResult device_state_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                 std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::SetTransform:
    case DeviceSlot::MultiplyTransform: {
      if (w[2] == 0) return kD3dErrInvalidCall;
      auto m = read_matrix(memory, w[2]);
      if (!m) return fail(m.error());
      if (d == nullptr) return kD3dOk;
      if (DeviceSlot(slot) == DeviceSlot::SetTransform) {
        d3d8::set_transform(d->state, w[1], *m);
      } else {
        d3d8::multiply_transform(d->state, w[1], *m);
      }
      return kD3dOk;
    }
    case DeviceSlot::GetTransform:
      if (w[2] == 0 || d == nullptr) return kD3dErrInvalidCall;
      return written(write_matrix(d3d8::get_transform(d->state, w[1]), memory, w[2]), kD3dOk);
    case DeviceSlot::SetViewport: {
      if (w[1] == 0) return kD3dErrInvalidCall;
      auto v = read_viewport(memory, w[1]);
      if (!v) return fail(v.error());
      if (d != nullptr) d3d8::set_viewport(d->state, *v);
      return kD3dOk;
    }
    case DeviceSlot::GetViewport:
      if (w[1] == 0 || d == nullptr) return kD3dErrInvalidCall;
      return written(write_viewport(d->state.viewport, memory, w[1]), kD3dOk);
    case DeviceSlot::SetMaterial: {
      if (w[1] == 0) return kD3dErrInvalidCall;
      auto m = read_material(memory, w[1]);
      if (!m) return fail(m.error());
      if (d != nullptr) d3d8::set_material(d->state, *m);
      return kD3dOk;
    }
    case DeviceSlot::GetMaterial:
      if (w[1] == 0 || d == nullptr) return kD3dErrInvalidCall;
      return written(write_material(d->state.material, memory, w[1]), kD3dOk);
    case DeviceSlot::SetLight: {  // indices past the limit are refused rather than grown to
      if (w[2] == 0) return kD3dErrInvalidCall;
      if (w[1] >= d3d8::kLightIndexLimit) return kD3dErrInvalidCall;
      auto l = read_light(memory, w[2]);
      if (!l) return fail(l.error());
      if (d != nullptr) d3d8::set_light(d->state, w[1], *l);
      return kD3dOk;
    }
    case DeviceSlot::GetLight:
    case DeviceSlot::GetLightEnable: {
      if (w[2] == 0 || d == nullptr || w[1] >= d->state.lights.size()) return kD3dErrInvalidCall;
      const auto& slot_value = d->state.lights[w[1]];
      if (DeviceSlot(slot) == DeviceSlot::GetLight) return written(write_light(slot_value.light, memory, w[2]), kD3dOk);
      return written(memory.write_u32(w[2], slot_value.enabled ? 1 : 0), kD3dOk);
    }
    case DeviceSlot::LightEnable:
      if (w[1] >= d3d8::kLightIndexLimit) return kD3dErrInvalidCall;
      if (d != nullptr) d3d8::light_enable(d->state, w[1], w[2] != 0);
      return kD3dOk;
    case DeviceSlot::SetClipPlane: {
      if (w[2] == 0 || w[1] >= d3d8::kClipPlaneCount) return kD3dErrInvalidCall;
      Vec4 plane;
      auto read = memory.read_into(w[2], std::span(reinterpret_cast<uint8_t*>(plane.data()), 16));
      if (!read) return fail(read.error());
      if (d != nullptr) d3d8::set_clip_plane(d->state, w[1], plane);
      return kD3dOk;
    }
    case DeviceSlot::GetClipPlane: {
      if (w[2] == 0 || w[1] >= d3d8::kClipPlaneCount || d == nullptr) return kD3dErrInvalidCall;
      const Vec4& plane = d->state.clip_planes[w[1]];
      return written(memory.write_bytes(w[2], std::span(reinterpret_cast<const uint8_t*>(plane.data()), 16)), kD3dOk);
    }
    case DeviceSlot::SetRenderState:
      if (d != nullptr) d3d8::set_render_state(d->state, w[1], w[2]);
      return kD3dOk;
    case DeviceSlot::GetRenderState:
      if (w[2] == 0) return kD3dErrInvalidCall;
      return written(memory.write_u32(w[2], d == nullptr ? 0 : d3d8::get_render_state(d->state, w[1])), kD3dOk);
    case DeviceSlot::BeginStateBlock:
      if (d == nullptr || d->state.recording) return kD3dErrInvalidCall;
      d->state.recording = d3d8::begin_state_block_record();
      return kD3dOk;
    case DeviceSlot::EndStateBlock: {
      if (w[1] == 0 || d == nullptr || !d->state.recording) return kD3dErrInvalidCall;
      d3d8::StateBlock block = std::move(*d->state.recording);
      d->state.recording.reset();
      const uint32_t token = take_token(*d);
      d->state_blocks[token] = std::move(block);
      return written(memory.write_u32(w[1], token), kD3dOk);
    }
    case DeviceSlot::ApplyStateBlock:
    case DeviceSlot::CaptureStateBlock:
    case DeviceSlot::DeleteStateBlock: {
      if (d == nullptr) return kD3dErrInvalidCall;
      auto it = d->state_blocks.find(w[1]);
      if (it == d->state_blocks.end()) return kD3dErrInvalidCall;
      if (DeviceSlot(slot) == DeviceSlot::ApplyStateBlock) {
        d3d8::apply_state_block(d->state, it->second);
      } else if (DeviceSlot(slot) == DeviceSlot::CaptureStateBlock) {
        d3d8::recapture_state_block(d->state, it->second);
      } else {
        d->state_blocks.erase(it);
      }
      return kD3dOk;
    }
    case DeviceSlot::CreateStateBlock:
      return create_state_block(d, memory, w[1], w[2]);
    case DeviceSlot::SetClipStatus: {
      if (w[1] == 0) return kD3dErrInvalidCall;
      auto bytes = memory.read_vec(w[1], 8);
      if (!bytes) return fail(bytes.error());
      if (d != nullptr) std::memcpy(d->clip_status.data(), bytes->data(), 8);
      return kD3dOk;
    }
    case DeviceSlot::GetClipStatus:
      if (w[1] == 0) return kD3dErrInvalidCall;
      if (d == nullptr) return kD3dOk;
      return written(memory.write_bytes(w[1], std::span(reinterpret_cast<const uint8_t*>(d->clip_status.data()), 8)),
                     kD3dOk);
    case DeviceSlot::GetTexture: {
      if (w[2] == 0 || w[1] >= d3d8::kStageCount) return kD3dErrInvalidCall;
      uint32_t object = 0;
      if (d != nullptr && d->state.textures[w[1]]) {
        auto t = ctx.textures.find(*d->state.textures[w[1]]);
        if (t != ctx.textures.end()) {
          t->second.ref_count += 1;
          object = t->second.guest_object;
        }
      }
      return written(memory.write_u32(w[2], object), kD3dOk);
    }
    case DeviceSlot::SetTexture: {
      if (w[1] >= d3d8::kStageCount) return kD3dErrInvalidCall;
      std::optional<uint32_t> binding;
      if (w[2] != 0) {
        auto t = object_of(memory, w[2], kIidTexture8);
        if (!t) return fail(t.error());
        if (!*t) return kD3dErrInvalidCall;
        binding = *t;
      }
      if (d != nullptr) d3d8::set_texture(d->state, w[1], binding);
      return kD3dOk;
    }
    case DeviceSlot::GetTextureStageState:
      if (w[3] == 0 || w[1] >= d3d8::kStageCount) return kD3dErrInvalidCall;
      return written(memory.write_u32(w[3], d == nullptr ? 0 : d3d8::get_texture_stage_state(d->state, w[1], w[2])),
                     kD3dOk);
    case DeviceSlot::SetTextureStageState:
      if (w[1] >= d3d8::kStageCount) return kD3dErrInvalidCall;
      if (d != nullptr) d3d8::set_texture_stage_state(d->state, w[1], w[2], w[3]);
      return kD3dOk;
    case DeviceSlot::ValidateDevice:
      if (w[1] == 0) return kD3dOk;
      return written(memory.write_u32(w[1], 1), kD3dOk);
    case DeviceSlot::GetInfo:
      return kSFalse;
    case DeviceSlot::SetPaletteEntries: {
      if (w[2] == 0) return kD3dErrInvalidCall;
      auto bytes = memory.read_vec(w[2], 1024);
      if (!bytes) return fail(bytes.error());
      if (d == nullptr) return kD3dOk;
      std::vector<uint32_t> entries(256);
      std::memcpy(entries.data(), bytes->data(), 1024);
      d3d8::set_palette_entries(d->state, w[1], std::move(entries));
      return kD3dOk;
    }
    case DeviceSlot::GetPaletteEntries: {
      if (w[2] == 0) return kD3dErrInvalidCall;
      std::vector<uint8_t> bytes(1024, 0);
      if (d != nullptr) {
        auto p = d->state.palettes.find(w[1]);
        if (p != d->state.palettes.end()) {
          std::memcpy(bytes.data(), p->second.data(), std::min<size_t>(p->second.size(), 256) * 4);
        }
      }
      return written(memory.write_bytes(w[2], bytes), kD3dOk);
    }
    case DeviceSlot::SetCurrentTexturePalette:
      if (d != nullptr) d3d8::set_current_texture_palette(d->state, w[1]);
      return kD3dOk;
    case DeviceSlot::GetCurrentTexturePalette:
      if (w[1] == 0) return kD3dErrInvalidCall;
      return written(memory.write_u32(w[1], d == nullptr ? 0 : d->state.current_texture_palette), kD3dOk);
    case DeviceSlot::DrawPrimitive:
      if (d != nullptr) ctx.backend->draw_primitive(d->state, collect_active_shaders(*d), w[1], w[2], w[3]);
      return kD3dOk;
    case DeviceSlot::DrawIndexedPrimitive:
      if (d != nullptr) {
        ctx.backend->draw_indexed_primitive(d->state, collect_active_shaders(*d), w[1], w[2], w[3], w[4], w[5]);
      }
      return kD3dOk;
    case DeviceSlot::DrawPrimitiveUP:
      return draw_primitive_up(ctx, memory, handle, w);
    case DeviceSlot::DrawIndexedPrimitiveUP:
      return draw_indexed_primitive_up(ctx, memory, handle, w);
    default:
      return fail("unknown COM method IDirect3DDevice8::#" + std::to_string(slot));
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

}  // namespace kavrin
