// IDirect3DDevice8 state methods: transforms, viewport, material, lights, clip planes, render
// and texture stage states, textures, palettes and state blocks; the records live in d3d8/state.cpp.
#include "d3d8/device.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kavrin {

// Moves device state between guest memory and the DeviceState of one device, found by handle; an
// unknown handle gives null, which callers must test. A setter that takes a guest pointer checks
// its arguments, reads the guest structure and only then looks up the device, so a bad address is
// reported even when the device is gone. The d3d8 functions then make the change. State block
// recording sits in the same DeviceState: BeginStateBlock opens it, EndStateBlock turns it into a
// stored block, and the token returned there or by CreateStateBlock is what the apply, capture and
// delete methods need.
DeviceRecord* find_device(D3d8Context& ctx, uint32_t handle) {
  auto it = ctx.devices.find(handle);
  return it == ctx.devices.end() ? nullptr : &it->second;
}

// Turns a guest object pointer into the handle of its record, provided the object carries the
// expected interface. An unreadable object is an error, while a readable one of another interface
// is an empty optional, so callers can pass the first on and answer the second with
// kD3dErrInvalidCall.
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

// Hands out the tokens for both EndStateBlock and CreateStateBlock, whose blocks share one map and
// so must not share numbers.
uint32_t take_token(DeviceRecord& d) {
  const uint32_t token = d.next_state_block;
  // Zero is skipped when the counter wraps: after token 0xFFFFFFFF the next one is 1.
  d.next_state_block = token + 1 == 0 ? 1 : token + 1;
  return token;
}


// The device and one of its state blocks; no block when either is missing.
std::pair<DeviceRecord*, d3d8::StateBlock*> state_block(D3dCall& call, uint32_t token) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return {nullptr, nullptr};
  auto it = d->state_blocks.find(token);
  if (it == d->state_blocks.end()) return {d, nullptr};
  return {d, &it->second};
}

}  // namespace


namespace com_device {

// Transforms, viewport, material, lights and clip planes.

MethodResult SetTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix) {
  if (matrix.null()) return kD3dErrInvalidCall;
  auto m = read_matrix(call.memory, matrix.address);
  if (!m) return fail(m.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_transform(d->state, state, *m);
  return kD3dOk;
}

MethodResult GetTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // A missing device is an invalid call here, because there is no matrix to report; SetTransform
  // lets the same case pass as success.
  if (matrix.null() || d == nullptr) return kD3dErrInvalidCall;
  return written(write_matrix(d3d8::get_transform(d->state, state), call.memory, matrix.address), kD3dOk);
}

MethodResult MultiplyTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix) {
  if (matrix.null()) return kD3dErrInvalidCall;
  auto m = read_matrix(call.memory, matrix.address);
  if (!m) return fail(m.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::multiply_transform(d->state, state, *m);
  return kD3dOk;
}

MethodResult SetViewport(D3dCall& call, Ptr<Viewport> viewport) {
  if (viewport.null()) return kD3dErrInvalidCall;
  auto v = read_viewport(call.memory, viewport.address);
  if (!v) return fail(v.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_viewport(d->state, *v);
  return kD3dOk;
}

MethodResult GetViewport(D3dCall& call, Ptr<Viewport> viewport) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (viewport.null() || d == nullptr) return kD3dErrInvalidCall;
  return written(write_viewport(d->state.viewport, call.memory, viewport.address), kD3dOk);
}

MethodResult SetMaterial(D3dCall& call, Ptr<Material> material) {
  if (material.null()) return kD3dErrInvalidCall;
  auto m = read_material(call.memory, material.address);
  if (!m) return fail(m.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_material(d->state, *m);
  return kD3dOk;
}

MethodResult GetMaterial(D3dCall& call, Ptr<Material> material) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (material.null() || d == nullptr) return kD3dErrInvalidCall;
  return written(write_material(d->state.material, call.memory, material.address), kD3dOk);
}

// Indices past the limit are refused rather than grown to.
MethodResult SetLight(D3dCall& call, uint32_t index, Ptr<Light> light) {
  if (light.null()) return kD3dErrInvalidCall;
  // Judged before the guest structure is read, so a refused index touches no guest memory.
  if (index >= d3d8::kLightIndexLimit) return kD3dErrInvalidCall;
  auto l = read_light(call.memory, light.address);
  if (!l) return fail(l.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_light(d->state, index, *l);
  return kD3dOk;
}

// The bound is the number of lights held now, not kLightIndexLimit, so an index SetLight would
// accept is still invalid while the list is shorter. The null test on d has to stay ahead of the
// test that reads d->state.
MethodResult GetLight(D3dCall& call, uint32_t index, Ptr<Light> light) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (light.null() || d == nullptr || index >= d->state.lights.size()) return kD3dErrInvalidCall;
  return written(write_light(d->state.lights[index].light, call.memory, light.address), kD3dOk);
}

// Keeps to the same index limit as SetLight. Any non-zero enable counts as true.
MethodResult LightEnable(D3dCall& call, uint32_t index, uint32_t enable) {
  if (index >= d3d8::kLightIndexLimit) return kD3dErrInvalidCall;
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::light_enable(d->state, index, enable != 0);
  return kD3dOk;
}

// enabled is the guest address to write to. The guest reads back exactly 1 or 0, so a light
// switched on with the value 5 reports 1.
MethodResult GetLightEnable(D3dCall& call, uint32_t index, uint32_t enabled) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (enabled == 0 || d == nullptr || index >= d->state.lights.size()) return kD3dErrInvalidCall;
  return written(call.memory.write_u32(enabled, d->state.lights[index].enabled ? 1 : 0), kD3dOk);
}

MethodResult SetClipPlane(D3dCall& call, uint32_t index, uint32_t plane) {
  if (plane == 0 || index >= d3d8::kClipPlaneCount) return kD3dErrInvalidCall;
  Vec4 value;
  // A plane is four floats, copied as 16 raw bytes straight into the Vec4.
  auto read = call.memory.read_into(plane, std::span(reinterpret_cast<uint8_t*>(value.data()), 16));
  if (!read) return fail(read.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_clip_plane(d->state, index, value);
  return kD3dOk;
}

MethodResult GetClipPlane(D3dCall& call, uint32_t index, uint32_t plane) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (plane == 0 || index >= d3d8::kClipPlaneCount || d == nullptr) return kD3dErrInvalidCall;
  const Vec4& value = d->state.clip_planes[index];
  return written(call.memory.write_bytes(plane, std::span(reinterpret_cast<const uint8_t*>(value.data()), 16)),
                 kD3dOk);
}

// Render states, state blocks and clip status.

MethodResult SetRenderState(D3dCall& call, uint32_t state, uint32_t value) {
  // State numbers are not checked at this level; they go on to set_render_state as they come.
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_render_state(d->state, state, value);
  return kD3dOk;
}

// value is the address for the result, not a state value. A missing device yields 0 and success,
// unlike GetTransform, which refuses the call.
MethodResult GetRenderState(D3dCall& call, uint32_t state, uint32_t value) {
  if (value == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  return written(call.memory.write_u32(value, d == nullptr ? 0 : d3d8::get_render_state(d->state, state)), kD3dOk);
}

MethodResult BeginStateBlock(D3dCall& call) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // Recordings do not nest: a second BeginStateBlock before EndStateBlock is refused and leaves
  // the open recording as it was.
  if (d == nullptr || d->state.recording) return kD3dErrInvalidCall;
  d->state.recording = d3d8::begin_state_block_record();
  return kD3dOk;
}

MethodResult EndStateBlock(D3dCall& call, uint32_t token_out) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // Tested before the recording is taken, so a call with a null token_out leaves it open and can
  // be repeated.
  if (token_out == 0 || d == nullptr || !d->state.recording) return kD3dErrInvalidCall;
  d3d8::StateBlock block = std::move(*d->state.recording);
  // Moving the value out leaves the optional engaged. Without this reset the device would still
  // count as recording and the next BeginStateBlock would be refused.
  d->state.recording.reset();
  const uint32_t token = take_token(*d);
  d->state_blocks[token] = std::move(block);
  return written(call.memory.write_u32(token_out, token), kD3dOk);
}

MethodResult ApplyStateBlock(D3dCall& call, uint32_t token) {
  auto [d, block] = state_block(call, token);
  // state_block gives a null block for a missing device as well as for an unknown token, so this
  // one test guards d too.
  if (block == nullptr) return kD3dErrInvalidCall;
  d3d8::apply_state_block(d->state, *block);
  return kD3dOk;
}

MethodResult CaptureStateBlock(D3dCall& call, uint32_t token) {
  auto [d, block] = state_block(call, token);
  if (block == nullptr) return kD3dErrInvalidCall;
  // The stored block itself is passed on, so it keeps its token and the guest needs no new one.
  d3d8::recapture_state_block(d->state, *block);
  return kD3dOk;
}

MethodResult DeleteStateBlock(D3dCall& call, uint32_t token) {
  auto [d, block] = state_block(call, token);
  // The lookup makes an unknown token an error, which erase alone would pass over in silence.
  // After the erase below, block points at a destroyed entry and must not be used.
  if (block == nullptr) return kD3dErrInvalidCall;
  d->state_blocks.erase(token);
  return kD3dOk;
}

MethodResult CreateStateBlock(D3dCall& call, uint32_t type, uint32_t token_out) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (token_out == 0 || d == nullptr) return kD3dErrInvalidCall;
  // Captures from the current state at once, with no Begin and End pair. An empty result is
  // refused before a token is spent.
  auto block = d3d8::capture_state_block(d->state, type);
  if (!block) return kD3dErrInvalidCall;
  const uint32_t token = take_token(*d);
  d->state_blocks[token] = std::move(*block);
  return written(call.memory.write_u32(token_out, token), kD3dOk);
}

MethodResult SetClipStatus(D3dCall& call, uint32_t status) {
  if (status == 0) return kD3dErrInvalidCall;
  // The clip status is two 32-bit words. They are kept as 8 raw bytes and GetClipStatus hands them
  // back unchanged.
  auto bytes = call.memory.read_vec(status, 8);
  if (!bytes) return fail(bytes.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) std::memcpy(d->clip_status.data(), bytes->data(), 8);
  return kD3dOk;
}

MethodResult GetClipStatus(D3dCall& call, uint32_t status) {
  if (status == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // With no device the call succeeds and leaves the guest's structure untouched, where
  // GetRenderState would write a 0.
  if (d == nullptr) return kD3dOk;
  return written(
      call.memory.write_bytes(status, std::span(reinterpret_cast<const uint8_t*>(d->clip_status.data()), 8)), kD3dOk);
}

// Textures bound to stages, their stage states, validation and palettes.

MethodResult GetTexture(D3dCall& call, uint32_t stage, uint32_t texture_out) {
  // The stage test also protects the index into state.textures below.
  if (texture_out == 0 || stage >= d3d8::kStageCount) return kD3dErrInvalidCall;
  D3d8Context& ctx = call.ctx;
  DeviceRecord* d = find_device(ctx, call.handle);
  uint32_t object = 0;
  if (d != nullptr && d->state.textures[stage]) {
    auto t = ctx.textures.find(*d->state.textures[stage]);
    // The stage holds a texture handle, so a texture that has left the map reads as 0. One that is
    // found gains a reference, which the guest then owns and has to release.
    if (t != ctx.textures.end()) {
      t->second.ref_count += 1;
      object = t->second.guest_object;
    }
  }
  return written(call.memory.write_u32(texture_out, object), kD3dOk);
}

MethodResult SetTexture(D3dCall& call, uint32_t stage, uint32_t texture) {
  if (stage >= d3d8::kStageCount) return kD3dErrInvalidCall;
  // Stays empty for a null texture, and storing the empty binding is what clears the stage.
  std::optional<uint32_t> binding;
  if (texture != 0) {
    auto t = object_of(call.memory, texture, kIidTexture8);
    if (!t) return fail(t.error());
    if (!*t) return kD3dErrInvalidCall;
    binding = *t;
  }
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_texture(d->state, stage, binding);
  return kD3dOk;
}

// value is the address for the result here, while in SetTextureStageState the same name is the new
// state itself.
MethodResult GetTextureStageState(D3dCall& call, uint32_t stage, uint32_t type, uint32_t value) {
  if (value == 0 || stage >= d3d8::kStageCount) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  return written(call.memory.write_u32(value, d == nullptr ? 0 : d3d8::get_texture_stage_state(d->state, stage, type)),
                 kD3dOk);
}

MethodResult SetTextureStageState(D3dCall& call, uint32_t stage, uint32_t type, uint32_t value) {
  if (stage >= d3d8::kStageCount) return kD3dErrInvalidCall;
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_texture_stage_state(d->state, stage, type, value);
  return kD3dOk;
}

// Answers that one pass is enough, whatever the state, without looking at the device. A null
// pointer is accepted, as there is then nothing to write.
MethodResult ValidateDevice(D3dCall& call, uint32_t passes) {
  if (passes == 0) return kD3dOk;
  return written(call.memory.write_u32(passes, 1), kD3dOk);
}

// Touches no guest memory. In COM terms S_FALSE is a success code, so a guest testing only for
// failure carries on.
MethodResult GetInfo(D3dCall&, uint32_t, uint32_t, uint32_t) { return kSFalse; }

MethodResult SetPaletteEntries(D3dCall& call, uint32_t palette, uint32_t entries) {
  if (entries == 0) return kD3dErrInvalidCall;
  // A palette is passed whole: 256 entries of 4 bytes, 1024 bytes in all.
  auto bytes = call.memory.read_vec(entries, 1024);
  if (!bytes) return fail(bytes.error());
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return kD3dOk;
  std::vector<uint32_t> values(256);
  std::memcpy(values.data(), bytes->data(), 1024);
  d3d8::set_palette_entries(d->state, palette, std::move(values));
  return kD3dOk;
}

MethodResult GetPaletteEntries(D3dCall& call, uint32_t palette, uint32_t entries) {
  if (entries == 0) return kD3dErrInvalidCall;
  // Starts as zeros, so an unknown palette number or a missing device gives the guest 1024 zero
  // bytes and a success code.
  std::vector<uint8_t> bytes(1024, 0);
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) {
    auto p = d->state.palettes.find(palette);
    if (p != d->state.palettes.end()) {
      // The cap of 256 entries keeps the copy inside the buffer, and a shorter palette leaves the
      // rest zero: 16 entries fill 64 bytes and 960 stay 0.
      std::memcpy(bytes.data(), p->second.data(), std::min<size_t>(p->second.size(), 256) * 4);
    }
  }
  return written(call.memory.write_bytes(entries, bytes), kD3dOk);
}

MethodResult SetCurrentTexturePalette(D3dCall& call, uint32_t palette) {
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_current_texture_palette(d->state, palette);
  return kD3dOk;
}

// palette is the address for the answer here, not a palette number as in SetCurrentTexturePalette.
MethodResult GetCurrentTexturePalette(D3dCall& call, uint32_t palette) {
  if (palette == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  return written(call.memory.write_u32(palette, d == nullptr ? 0 : d->state.current_texture_palette), kD3dOk);
}

}  // namespace com_device

}  // namespace kavrin
