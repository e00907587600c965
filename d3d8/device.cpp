#include "d3d8/device.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "d3d8/texture.h"

namespace kavrin {

namespace {

using device_methods::fail;
using device_methods::written;

std::array<uint8_t, kPresentParametersSize> present_bytes(const PresentParameters& p) {
  const uint32_t words[13] = {p.back_buffer_width,
                              p.back_buffer_height,
                              p.back_buffer_format,
                              p.back_buffer_count,
                              p.multi_sample_type,
                              p.swap_effect,
                              p.device_window,
                              p.windowed,
                              p.enable_auto_depth_stencil,
                              p.auto_depth_stencil_format,
                              p.flags,
                              p.refresh_rate,
                              p.presentation_interval};
  std::array<uint8_t, kPresentParametersSize> bytes;
  std::memcpy(bytes.data(), words, sizeof words);
  return bytes;
}

uint32_t auto_depth_format(const PresentParameters& p) {
  return p.auto_depth_stencil_format != 0 ? p.auto_depth_stencil_format : kFmtD24S8;
}

// Whether the swap chain's surfaces would need more memory than the device reports.
bool swap_chain_too_big(const PresentParameters& p, uint32_t depth_format) {
  uint64_t total = surface_byte_size(p.back_buffer_format, p.back_buffer_width, p.back_buffer_height);
  if (p.enable_auto_depth_stencil != 0) {
    total += surface_byte_size(depth_format, p.back_buffer_width, p.back_buffer_height);
  }
  return total > kVideoMemory;
}

// A surface binding whose surface is gone reads as unbound.
std::optional<uint32_t> live_surface(const D3d8Context& ctx, std::optional<uint32_t> binding) {
  if (binding && ctx.surfaces.count(*binding) != 0) return binding;
  return std::nullopt;
}

void resize_surface(D3d8Context& ctx, uint32_t handle, uint32_t width, uint32_t height,
                    std::optional<uint32_t> format) {
  auto it = ctx.surfaces.find(handle);
  if (it == ctx.surfaces.end()) return;
  SurfaceRecord& s = it->second;
  // The bytes first: a failed allocation leaves the surface as it was.
  s.host_bytes.resize(surface_byte_size(format.value_or(s.format), width, height), 0);
  s.width = width;
  s.height = height;
  if (format) s.format = *format;
  s.staging_in_sync = false;
}

MethodResult release_device(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  auto it = ctx.devices.find(handle);
  if (it == ctx.devices.end()) return 0u;
  const uint32_t old = it->second.ref_count;
  const uint32_t now = old == 0 ? 0 : old - 1;
  it->second.ref_count = now;
  if (old >= 2) return now;
  DeviceRecord device = std::move(it->second);
  ctx.devices.erase(it);
  if (device.guest_object != 0) {
    auto freed = memory.free_guest(device.guest_object);
    if (!freed) return fail(freed.error());
  }
  auto gone = destroy_unreferenced_surface(ctx, memory, device.back_buffer);
  if (!gone) return fail(gone.error());
  if (device.auto_depth_stencil) {
    gone = destroy_unreferenced_surface(ctx, memory, *device.auto_depth_stencil);
    if (!gone) return fail(gone.error());
  }
  return now;
}

MethodResult reset(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t pointer) {
  if (pointer == 0) return kD3dErrInvalidCall;
  auto read = read_present_parameters(memory, pointer);
  if (!read) return fail(read.error());
  PresentParameters p = *read;
  if (p.back_buffer_width == 0) p.back_buffer_width = 640;
  if (p.back_buffer_height == 0) p.back_buffer_height = 480;
  if (p.back_buffer_format == 0) p.back_buffer_format = kFmtX8R8G8B8;
  auto bytes = present_bytes(p);
  if (auto w = memory.write_bytes(pointer, bytes); !w) return fail(w.error());
  auto it = ctx.devices.find(handle);
  if (it == ctx.devices.end()) return kD3dErrInvalidCall;
  DeviceRecord& d = it->second;
  std::optional<uint32_t> depth_format;
  if (d.auto_depth_stencil) {
    auto ds = ctx.surfaces.find(*d.auto_depth_stencil);
    if (ds != ctx.surfaces.end()) {
      depth_format = p.auto_depth_stencil_format != 0 ? p.auto_depth_stencil_format : ds->second.format;
    }
  }
  uint64_t need = surface_byte_size(p.back_buffer_format, p.back_buffer_width, p.back_buffer_height);
  if (depth_format) need += surface_byte_size(*depth_format, p.back_buffer_width, p.back_buffer_height);
  if (need > kVideoMemory) return kD3dErrOutOfVideoMemory;
  try {
    resize_surface(ctx, d.back_buffer, p.back_buffer_width, p.back_buffer_height, p.back_buffer_format);
    if (d.auto_depth_stencil) {
      resize_surface(ctx, *d.auto_depth_stencil, p.back_buffer_width, p.back_buffer_height,
                     p.auto_depth_stencil_format != 0 ? std::optional(p.auto_depth_stencil_format) : std::nullopt);
    }
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  d.present_parameters = p;
  d3d8::reset_device_state(d.state, p.back_buffer_width, p.back_buffer_height, p.enable_auto_depth_stencil != 0);
  d.state.render_target = d.back_buffer;
  d.state.depth_stencil = d.auto_depth_stencil;
  ctx.backend->resize_render_target(p.back_buffer_width, p.back_buffer_height, p.back_buffer_format,
                                    p.windowed != 0);
  return kD3dOk;
}

// Create{RenderTarget,DepthStencilSurface,ImageSurface}.
MethodResult create_standalone_surface(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t width,
                                       uint32_t height, uint32_t format, uint32_t usage, uint32_t pool,
                                       uint32_t multisample, uint32_t out) {
  if (width == 0 || height == 0 || out == 0) return kD3dErrInvalidCall;
  if (surface_byte_size(format, width, height) > kVideoMemory) return kD3dErrOutOfVideoMemory;
  uint32_t handle = 0;
  try {
    handle = create_surface(ctx, device, width, height, format, usage, pool, multisample, {});
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  auto object = surface_com_object(ctx, memory, handle);
  if (!object) return fail(object.error());
  return written(memory.write_u32(out, *object), kD3dOk);
}

// The surface handle of a guest object that must be a surface; none for a wrong interface.
Result<std::optional<uint32_t>, std::string> surface_argument(GuestMemory& memory, uint32_t address) {
  auto object = read_com_object(memory, address);
  if (!object) return err(object.error());
  if (object->interface_id != kIidSurface8) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{object->handle};
}

MethodResult copy_rects(D3d8Context& ctx, GuestMemory& memory, uint32_t source, uint32_t destination) {
  if (source == 0 || destination == 0) return kD3dErrInvalidCall;
  auto src = surface_argument(memory, source);
  if (!src) return fail(src.error());
  auto dst = surface_argument(memory, destination);
  if (!dst) return fail(dst.error());
  if (!*src || !*dst) return kD3dErrInvalidCall;
  if (ctx.surfaces.count(**dst) == 0 || ctx.surfaces.count(**src) == 0) return kD3dErrInvalidCall;
  ScratchLoan loan(ctx.readback_bytes);
  const auto& bytes = ctx.surfaces.at(**src).host_bytes;
  loan.bytes.assign(bytes.begin(), bytes.end());
  set_surface_data(ctx, loan.bytes, **dst);
  return kD3dOk;
}

MethodResult clear(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, std::span<const uint32_t> w) {
  const uint32_t count = w[1], rects = w[2], flags = w[3], color = w[4], stencil = w[6];
  const float z = std::bit_cast<float>(w[5]);
  std::vector<D3dRect> list;
  const bool given = count != 0 && rects != 0;
  if (given) {
    const uint32_t n = std::min<uint32_t>(count, 256);
    for (uint32_t i = 0; i < n; ++i) {
      auto r = read_rect(memory, uint32_t(rects + 16 * i));
      if (!r) return fail(r.error());
      list.push_back(*r);
    }
  } else if (flags == 0) {
    return kD3dOk;
  }
  auto it = ctx.devices.find(handle);
  if (it == ctx.devices.end()) return kD3dOk;
  const d3d8::Viewport& vp = it->second.state.viewport;
  const int64_t vx1 = vp.x, vy1 = vp.y, vx2 = int64_t(vp.x) + vp.width, vy2 = int64_t(vp.y) + vp.height;
  auto clamp32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  if (!given) {
    list.push_back(D3dRect{clamp32(vx1), clamp32(vy1), clamp32(vx2), clamp32(vy2)});
  } else {
    std::vector<D3dRect> clipped;
    for (const D3dRect& r : list) {
      const int64_t x1 = std::max<int64_t>(r.x1, vx1), y1 = std::max<int64_t>(r.y1, vy1);
      const int64_t x2 = std::min<int64_t>(r.x2, vx2), y2 = std::min<int64_t>(r.y2, vy2);
      if (x1 < x2 && y1 < y2) clipped.push_back({clamp32(x1), clamp32(y1), clamp32(x2), clamp32(y2)});
    }
    if (clipped.empty()) return kD3dOk;
    list = std::move(clipped);
  }
  ctx.backend->clear_target(flags, color, z, stencil, list);
  return kD3dOk;
}

}  // namespace

MethodResult create_device(D3d8Context& ctx, GuestMemory& memory, uint32_t direct3d,
                           std::span<const uint32_t> w) {
  const uint32_t pointer = w[5], out = w[6];
  if (w[1] != 0 || pointer == 0 || out == 0) return kD3dErrInvalidCall;
  auto read = read_present_parameters(memory, pointer);
  if (!read) return fail(read.error());
  PresentParameters p = *read;
  if (p.back_buffer_width == 0) p.back_buffer_width = 640;
  if (p.back_buffer_height == 0) p.back_buffer_height = 480;
  if (p.back_buffer_format == 0) p.back_buffer_format = kFmtX8R8G8B8;
  if (p.back_buffer_count == 0) p.back_buffer_count = 1;
  auto bytes = present_bytes(p);
  if (auto wr = memory.write_bytes(pointer, bytes); !wr) return fail(wr.error());
  if (swap_chain_too_big(p, auto_depth_format(p))) return kD3dErrOutOfVideoMemory;
  const uint32_t handle = take_handle(ctx);
  auto object = create_com_object(ctx.guest_vtables, memory, kIidDevice8,
                                  uint32_t(method_table(kIidDevice8).size()), handle);
  if (!object) return kEOutOfMemory;
  DeviceRecord d;
  try {
    d.back_buffer = create_surface(ctx, handle, p.back_buffer_width, p.back_buffer_height, p.back_buffer_format, 1,
                                   0, p.multi_sample_type, {});
    if (p.enable_auto_depth_stencil != 0) {
      d.auto_depth_stencil = create_surface(ctx, handle, p.back_buffer_width, p.back_buffer_height,
                                            auto_depth_format(p), 2, 0, p.multi_sample_type, {});
    }
  } catch (const std::bad_alloc&) {
    if (d.back_buffer != 0) ctx.surfaces.erase(d.back_buffer);
    auto freed = memory.free_guest(*object);
    if (!freed) return fail(freed.error());
    return kEOutOfMemory;
  }
  d.state = d3d8::device_state_new(p.back_buffer_width, p.back_buffer_height, p.enable_auto_depth_stencil != 0);
  d.state.render_target = d.back_buffer;
  d.state.depth_stencil = d.auto_depth_stencil;
  d.guest_object = *object;
  d.direct3d = direct3d;
  d.creation_parameters = {0, w[2], w[3], w[4]};
  d.present_parameters = p;
  ctx.devices[handle] = std::move(d);
  ctx.backend->create_render_target(p.back_buffer_width, p.back_buffer_height, p.back_buffer_format,
                                    p.windowed != 0);
  return written(memory.write_u32(out, *object), kD3dOk);
}

// BeginScene, EndScene and Clear.
MethodResult device_scene_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                 std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::BeginScene:
      if (d == nullptr || d->state.in_scene) return kD3dErrInvalidCall;
      d->state.in_scene = true;
      return kD3dOk;
    case DeviceSlot::EndScene:
      if (d == nullptr || !d->state.in_scene) return kD3dErrInvalidCall;
      d->state.in_scene = false;
      return kD3dOk;
    case DeviceSlot::Clear:
      return clear(ctx, memory, handle, w);
    default:
      return fail("unknown COM method IDirect3DDevice8::#" + std::to_string(slot));
  }
}

// Resources the device makes (textures, buffers, surfaces), copies between them, and the bound
// render target and depth buffer.
MethodResult device_resource_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                    std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::CreateTexture:
      return create_texture(ctx, memory, handle, w);
    case DeviceSlot::CreateVertexBuffer:
    case DeviceSlot::CreateIndexBuffer:
      return create_buffer(ctx, memory, handle, DeviceSlot(slot) == DeviceSlot::CreateVertexBuffer ? kIidVertexBuffer8 : kIidIndexBuffer8, w);
    case DeviceSlot::CreateRenderTarget:
      return create_standalone_surface(ctx, memory, handle, w[1], w[2], w[3], 1, 0, w[4], w[6]);
    case DeviceSlot::CreateDepthStencilSurface:
      return create_standalone_surface(ctx, memory, handle, w[1], w[2], w[3], 2, 0, w[4], w[5]);
    case DeviceSlot::CreateImageSurface:
      return create_standalone_surface(ctx, memory, handle, w[1], w[2], w[3], 0, 2, 0, w[4]);
    case DeviceSlot::CopyRects:
      return copy_rects(ctx, memory, w[1], w[4]);
    case DeviceSlot::UpdateTexture:
      return update_texture(ctx, memory, w[1], w[2]);
    case DeviceSlot::SetRenderTarget: {
      std::optional<uint32_t> target, depth;
      if (w[1] != 0) {
        auto s = surface_argument(memory, w[1]);
        if (!s) return fail(s.error());
        if (!*s) return kD3dErrInvalidCall;
        target = *s;
      }
      if (w[2] != 0) {
        auto s = surface_argument(memory, w[2]);
        if (!s) return fail(s.error());
        if (!*s) return kD3dErrInvalidCall;
        depth = *s;
      }
      if (d != nullptr) {
        if (target) d->state.render_target = target;
        d->state.depth_stencil = depth;
      }
      return kD3dOk;
    }
    case DeviceSlot::GetRenderTarget:
    case DeviceSlot::GetDepthStencilSurface: {
      if (w[1] == 0) return kD3dErrInvalidCall;
      std::optional<uint32_t> bound;
      if (d != nullptr) bound = live_surface(ctx, DeviceSlot(slot) == DeviceSlot::GetRenderTarget ? d->state.render_target : d->state.depth_stencil);
      if (!bound) {
        auto zero = memory.write_u32(w[1], 0);
        if (!zero) return fail(zero.error());
        return DeviceSlot(slot) == DeviceSlot::GetRenderTarget ? kD3dErrInvalidCall : kD3dErrNotAvailable;
      }
      auto object = surface_com_object(ctx, memory, *bound);
      if (!object) return fail(object.error());
      return written(memory.write_u32(w[1], *object), kD3dOk);
    }
    default:
      return device_scene_method(ctx, memory, handle, slot, w);
  }
}

// The swap chain: Reset, Present, the back buffer, the raster status and the gamma ramp.
MethodResult device_present_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                   std::span<const uint32_t> w) {
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::CreateAdditionalSwapChain:
    case DeviceSlot::CreateVolumeTexture:
    case DeviceSlot::CreateCubeTexture:
      return kD3dErrNotAvailable;
    case DeviceSlot::Reset:
      return reset(ctx, memory, handle, w[1]);
    case DeviceSlot::Present:
      if (d == nullptr) return kD3dErrInvalidCall;
      d->state.frame_count += 1;
      ctx.backend->present_frame();
      return kD3dOk;
    case DeviceSlot::GetBackBuffer: {
      if (w[1] != 0 || w[3] == 0 || d == nullptr) return kD3dErrInvalidCall;
      auto object = surface_com_object(ctx, memory, d->back_buffer);
      if (!object) return fail(object.error());
      return written(memory.write_u32(w[3], *object), kD3dOk);
    }
    case DeviceSlot::GetRasterStatus: {
      if (w[1] == 0) return kD3dErrInvalidCall;
      const uint32_t status[2] = {1, 0};
      return written(memory.write_bytes(w[1], std::span(reinterpret_cast<const uint8_t*>(status), 8)), kD3dOk);
    }
    case DeviceSlot::SetGammaRamp: {
      if (w[2] == 0) return kD3dErrInvalidCall;
      auto ramp = memory.read_vec(w[2], 1536);
      if (!ramp) return fail(ramp.error());
      auto again = ctx.devices.find(handle);
      if (again != ctx.devices.end()) again->second.gamma_ramp = std::move(*ramp);
      return kD3dOk;
    }
    case DeviceSlot::GetGammaRamp:
      if (w[1] == 0) return kD3dErrInvalidCall;
      if (d == nullptr) return kD3dOk;
      return written(memory.write_bytes(w[1], d->gamma_ramp), kD3dOk);
    default:
      return device_resource_method(ctx, memory, handle, slot, w);
  }
}

MethodResult device_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                           std::span<const uint32_t> w) {
  if (slot >= slot_index(DeviceSlot::DrawPrimitive) && slot <= slot_index(DeviceSlot::DrawIndexedPrimitiveUP)) {
    return device_draw_method(ctx, memory, handle, slot, w);
  }
  if (slot >= slot_index(DeviceSlot::SetTransform) && slot <= slot_index(DeviceSlot::GetCurrentTexturePalette)) {
    return device_state_method(ctx, memory, handle, slot, w);
  }
  if (slot >= slot_index(DeviceSlot::CreateVertexShader)) return device_shader_method(ctx, memory, handle, slot, w);
  DeviceRecord* d = find_device(ctx, handle);
  switch (DeviceSlot(slot)) {
    case DeviceSlot::QueryInterface: {  // QueryInterface: riid is not read
      if (w[2] == 0) return kEPointer;
      if (d == nullptr) return written(memory.write_u32(w[2], 0), kENoInterface);
      d->ref_count += 1;
      return written(memory.write_u32(w[2], w[0]), kD3dOk);
    }
    case DeviceSlot::AddRef:
      return d == nullptr ? 0u : ++d->ref_count;
    case DeviceSlot::Release:
      return release_device(ctx, memory, handle);
    case DeviceSlot::TestCooperativeLevel:
    case DeviceSlot::ResourceManagerDiscardBytes:
    case DeviceSlot::SetCursorProperties:
    case DeviceSlot::SetCursorPosition:
    case DeviceSlot::GetFrontBuffer:
    case DeviceSlot::ProcessVertices:
      return kD3dOk;
    case DeviceSlot::GetAvailableTextureMem:
      return uint32_t(kVideoMemory);
    case DeviceSlot::GetDirect3D: {
      if (w[1] == 0 || d == nullptr) return kD3dErrInvalidCall;
      auto d3d = ctx.direct3d_objects.find(d->direct3d);
      if (d3d == ctx.direct3d_objects.end()) return kD3dErrInvalidCall;
      d3d->second.ref_count += 1;
      return written(memory.write_u32(w[1], d3d->second.guest_object), kD3dOk);
    }
    case DeviceSlot::GetDeviceCaps: {
      if (w[1] == 0 || d == nullptr) return kD3dErrInvalidCall;
      return written(write_caps(reported_caps(d->creation_parameters[1], ctx.backend->max_texture_size()), memory,
                                w[1]),
                     kD3dOk);
    }
    case DeviceSlot::GetDisplayMode: {
      if (w[1] == 0 || d == nullptr) return kD3dErrInvalidCall;
      const auto& p = d->present_parameters;
      return written(
          write_display_mode({p.back_buffer_width, p.back_buffer_height, 60, p.back_buffer_format}, memory, w[1]),
          kD3dOk);
    }
    case DeviceSlot::GetCreationParameters: {
      if (w[1] == 0 || d == nullptr) return kD3dErrInvalidCall;
      return written(memory.write_bytes(w[1], std::span(reinterpret_cast<const uint8_t*>(d->creation_parameters.data()),
                                                        16)),
                     kD3dOk);
    }
    case DeviceSlot::ShowCursor: {
      if (d == nullptr) return 0u;
      const bool was = d->cursor_visible;
      d->cursor_visible = w[1] != 0;
      return was ? 1u : 0u;
    }
    default:
      return device_present_method(ctx, memory, handle, slot, w);
  }
}

}  // namespace kavrin
