// IDirect3DDevice8 state methods: transforms, viewport, material, lights, clip planes, render
// and texture stage states, textures, palettes and state blocks; the records live in d3d8/state.cpp.
#include "d3d8/device.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kavrin {

DeviceRecord* find_device(D3d8Context& ctx, uint32_t handle) {
  auto it = ctx.devices.find(handle);
  return it == ctx.devices.end() ? nullptr : &it->second;
}

Result<std::optional<uint32_t>, std::string> object_of(GuestMemory& memory, uint32_t address, uint32_t interface_id) {
  auto object = read_com_object(memory, address);
  if (!object) return err(object.error());
  if (object->interface_id != interface_id) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{object->handle};
}

namespace {

using d3d8::DeviceState;
using d3d8::Vec4;

using device_methods::fail;
using device_methods::written;


uint32_t take_token(DeviceRecord& d) {
  const uint32_t token = d.next_state_block;
  d.next_state_block = token + 1 == 0 ? 1 : token + 1;
  return token;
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


// Textures bound to stages, their stage states, validation and palettes.
MethodResult device_texture_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                   std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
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
    default:
      return fail("unknown COM method IDirect3DDevice8::#" + std::to_string(slot));
  }
}

// Render states, state blocks and clip status.
MethodResult device_render_state_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                        std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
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
    default:
      return device_texture_method(ctx, memory, handle, slot, w);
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
    default:
      return device_render_state_method(ctx, memory, handle, slot, w);
  }
}


}  // namespace kavrin
