// IDirect3DDevice8 lifecycle, presentation and resources: CreateDevice, Reset, Present, the
// swap chain's surfaces, the resource creators, render targets and the scene bracket.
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

// Lays the parameters out as the thirteen consecutive 32-bit words the guest structure holds, 52
// bytes in all. CreateDevice and reset() send the result back to the guest, so the order of the
// words here is the order guest code reads them in.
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

// A format of zero means the guest named none, and D24S8 stands in. swap_chain_too_big and
// create_surface must both be given this same answer, or the size checked would not be the size
// allocated.
uint32_t auto_depth_format(const PresentParameters& p) {
  return p.auto_depth_stencil_format != 0 ? p.auto_depth_stencil_format : kFmtD24S8;
}

// Whether the swap chain's surfaces would need more memory than the device reports.
bool swap_chain_too_big(const PresentParameters& p, uint32_t depth_format) {
  // Worked in 64 bits so large dimensions cannot wrap to a small total. An 8192 by 8192 back
  // buffer at four bytes a pixel is 0x10000000 bytes, exactly kVideoMemory, and passes alone; a
  // depth buffer of the same size doubles the total and fails.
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

// Changes a surface in place, so its handle and any guest object made for it stay valid. A handle
// with no record is ignored, and an empty format keeps the present one.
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
  // The pixel storage and dimensions have just changed, so whatever was in step with the old bytes
  // no longer counts as such.
  s.staging_in_sync = false;
}

// Only the last reference tears the device down; before that the remaining count is the whole
// answer. An unknown handle answers 0, the same count a finished release gives.
MethodResult release_device(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  auto it = ctx.devices.find(handle);
  if (it == ctx.devices.end()) return 0u;
  const uint32_t now = device_methods::drop_reference(it->second);
  if (now > 0) return now;
  // The record is moved out before the erase because the guest object and surface handles are
  // still needed below. From here on find_device no longer finds the device, even if freeing one
  // of its parts fails.
  DeviceRecord device = std::move(it->second);
  ctx.devices.erase(it);
  if (device.guest_object != 0) {
    auto freed = memory.free_guest(device.guest_object);
    if (!freed) return fail(freed.error());
  }
  // The device gives up its own surfaces through destroy_unreferenced_surface rather than erasing
  // them, since the guest may still hold references from GetBackBuffer or GetDepthStencilSurface.
  auto gone = destroy_unreferenced_surface(ctx, memory, device.back_buffer);
  if (!gone) return fail(gone.error());
  if (device.auto_depth_stencil) {
    gone = destroy_unreferenced_surface(ctx, memory, *device.auto_depth_stencil);
    if (!gone) return fail(gone.error());
  }
  return now;
}

// Runs in a fixed order: fill in defaults, echo them to the guest, check the memory needed, resize
// the existing surfaces, then reset the state and tell the backend. The surfaces keep their
// handles throughout.
MethodResult reset(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t pointer) {
  if (pointer == 0) return kD3dErrInvalidCall;
  auto read = read_present_parameters(memory, pointer);
  if (!read) return fail(read.error());
  PresentParameters p = *read;
  // Each zero field is defaulted on its own, so a width of 0 with a height of 600 becomes 640 by
  // 600, not 640 by 480.
  if (p.back_buffer_width == 0) p.back_buffer_width = 640;
  if (p.back_buffer_height == 0) p.back_buffer_height = 480;
  if (p.back_buffer_format == 0) p.back_buffer_format = kFmtX8R8G8B8;
  auto bytes = present_bytes(p);
  // The completed parameters go back to the guest before the device lookup and the memory check,
  // so the guest sees the defaults even when the call is then refused.
  if (auto w = memory.write_bytes(pointer, bytes); !w) return fail(w.error());
  auto it = ctx.devices.find(handle);
  if (it == ctx.devices.end()) return kD3dErrInvalidCall;
  DeviceRecord& d = it->second;
  std::optional<uint32_t> depth_format;
  if (d.auto_depth_stencil) {
    auto ds = ctx.surfaces.find(*d.auto_depth_stencil);
    if (ds != ctx.surfaces.end()) {
      // The depth buffer counts towards the total only if the device owns one that still exists. A
      // zero format means the surface keeps its own, which matches the empty format passed to
      // resize_surface below.
      depth_format = p.auto_depth_stencil_format != 0 ? p.auto_depth_stencil_format : ds->second.format;
    }
  }
  uint64_t need = surface_byte_size(p.back_buffer_format, p.back_buffer_width, p.back_buffer_height);
  if (depth_format) need += surface_byte_size(*depth_format, p.back_buffer_width, p.back_buffer_height);
  // Tested before either surface is touched, so a Reset refused for its size leaves both with
  // their old dimensions and bytes.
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
  // Set after reset_device_state so that the device's own surfaces end up bound, whatever
  // SetRenderTarget had chosen before. GetRenderTarget then answers with the back buffer again.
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
  // A zero dimension or a null output pointer is refused before a handle is taken, so a refused
  // call leaves no surface behind.
  if (width == 0 || height == 0 || out == 0) return kD3dErrInvalidCall;
  if (surface_byte_size(format, width, height) > kVideoMemory) return kD3dErrOutOfVideoMemory;
  uint32_t handle = 0;
  try {
    // The empty container marks the surface as standalone, not a level of a texture. The caller's
    // usage and pool are stored with it unchanged.
    handle = create_surface(ctx, device, width, height, format, usage, pool, multisample, {});
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  // The guest object is made on this first request and carries the reference handed to the caller,
  // so no separate count is added here.
  auto object = surface_com_object(ctx, memory, handle);
  if (!object) return fail(object.error());
  return written(memory.write_u32(out, *object), kD3dOk);
}

// The surface handle of a guest object that must be a surface; none for a wrong interface.
Result<std::optional<uint32_t>, std::string> surface_argument(GuestMemory& memory, uint32_t address) {
  // There are two layers of failure: an unreadable object is an error, while a readable object of
  // another interface is a successful empty answer. The handle is not looked up, so a caller that
  // needs the record must check ctx.surfaces itself.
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
  // Both handles are checked first because at() below throws for a missing key; a surface that is
  // gone becomes an ordinary invalid-call answer.
  if (ctx.surfaces.count(**dst) == 0 || ctx.surfaces.count(**src) == 0) return kD3dErrInvalidCall;
  ScratchLoan loan(ctx.readback_bytes);
  const auto& bytes = ctx.surfaces.at(**src).host_bytes;
  // The source bytes are copied to scratch before the destination is written, so set_surface_data
  // never reads from storage it is replacing, even when source and destination are the same
  // surface.
  loan.bytes.assign(bytes.begin(), bytes.end());
  set_surface_data(ctx, loan.bytes, **dst);
  return kD3dOk;
}

// The surface a GetRenderTarget or GetDepthStencilSurface call answers with.
MethodResult bound_surface(D3dCall& call, std::optional<uint32_t> bound, uint32_t surface_out, uint32_t missing) {
  // A binding can outlive its surface, so it is checked here and a dead one is treated like no
  // binding at all.
  bound = live_surface(call.ctx, bound);
  // Zero is written even though the call fails, so the guest's variable does not keep an old
  // pointer. The caller picks the code: an invalid call for the render target, not available for
  // the depth buffer.
  if (!bound) return written(call.memory.write_u32(surface_out, 0), missing);
  auto object = surface_com_object(call.ctx, call.memory, *bound);
  if (!object) return fail(object.error());
  return written(call.memory.write_u32(surface_out, *object), kD3dOk);
}

// A surface argument of SetRenderTarget: none for 0, an answer for anything but a surface.
Result<std::optional<uint32_t>, MethodResult> target_argument(GuestMemory& memory, uint32_t address) {
  if (address == 0) return std::optional<uint32_t>{};
  auto s = surface_argument(memory, address);
  // A failed guest read and a wrong interface both travel in the error slot, the first as a method
  // error and the second as a plain result code. SetRenderTarget can therefore return either one
  // unchanged.
  if (!s) return err(fail(s.error()));
  if (!*s) return err(MethodResult(kD3dErrInvalidCall));
  return *s;
}

}  // namespace

namespace com_device {

// Builds a list of rectangles, cuts each to the viewport and passes the survivors to the backend.
// Without rectangles from the guest, the viewport itself is the one rectangle cleared.
MethodResult Clear(D3dCall& call, uint32_t count, uint32_t rects, uint32_t flags, uint32_t color, float z,
                   uint32_t stencil) {
  D3d8Context& ctx = call.ctx;
  GuestMemory& memory = call.memory;
  const uint32_t handle = call.handle;
  std::vector<D3dRect> list;
  // Both a count and a pointer are needed; a count with a null pointer, or the reverse, falls back
  // to the whole viewport.
  const bool given = count != 0 && rects != 0;
  if (given) {
    // The cap bounds how much guest memory one call can walk: a count of 300 reads the first 256
    // rectangles, 4096 bytes at 16 bytes each.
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
  // The far edges are summed in 64 bits because the 32-bit sum could wrap: x of 0xFFFFFFF0 plus a
  // width of 0x20 would come out as 0x10, left of the start.
  const int64_t vx1 = vp.x, vy1 = vp.y, vx2 = int64_t(vp.x) + vp.width, vy2 = int64_t(vp.y) + vp.height;
  auto clamp32 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  if (!given) {
    list.push_back(D3dRect{clamp32(vx1), clamp32(vy1), clamp32(vx2), clamp32(vy2)});
  } else {
    std::vector<D3dRect> clipped;
    for (const D3dRect& r : list) {
      const int64_t x1 = std::max<int64_t>(r.x1, vx1), y1 = std::max<int64_t>(r.y1, vy1);
      const int64_t x2 = std::min<int64_t>(r.x2, vx2), y2 = std::min<int64_t>(r.y2, vy2);
      // The right and bottom edges are exclusive, so an overlap must have positive width and
      // height. In a viewport spanning 0 to 640, a rectangle from 600 to 700 is cut to 600 to 640,
      // and one from 700 to 800 gives 700 to 640 and is dropped.
      if (x1 < x2 && y1 < y2) clipped.push_back({clamp32(x1), clamp32(y1), clamp32(x2), clamp32(y2)});
    }
    // Rectangles that all miss the viewport clear nothing. Returning here keeps an empty list from
    // reaching the backend, where it might be taken for something else.
    if (clipped.empty()) return kD3dOk;
    list = std::move(clipped);
  }
  ctx.backend->clear_target(flags, color, z, stencil, list);
  return kD3dOk;
}

}  // namespace com_device

MethodResult create_device(D3d8Context& ctx, GuestMemory& memory, uint32_t direct3d, uint32_t adapter,
                           uint32_t device_type, uint32_t focus_window, uint32_t behavior, uint32_t pointer,
                           uint32_t out) {
  // Adapter 0 is the only one there is, which is why the creation parameters below can record a
  // literal 0.
  if (adapter != 0 || pointer == 0 || out == 0) return kD3dErrInvalidCall;
  auto read = read_present_parameters(memory, pointer);
  if (!read) return fail(read.error());
  PresentParameters p = *read;
  if (p.back_buffer_width == 0) p.back_buffer_width = 640;
  if (p.back_buffer_height == 0) p.back_buffer_height = 480;
  if (p.back_buffer_format == 0) p.back_buffer_format = kFmtX8R8G8B8;
  if (p.back_buffer_count == 0) p.back_buffer_count = 1;
  auto bytes = present_bytes(p);
  // The guest's structure is updated with the values actually used, before the memory check, so
  // the defaults are visible even after an out-of-video-memory answer.
  if (auto wr = memory.write_bytes(pointer, bytes); !wr) return fail(wr.error());
  if (swap_chain_too_big(p, auto_depth_format(p))) return kD3dErrOutOfVideoMemory;
  // The handle comes first because the guest object and both surfaces are made with it, well
  // before the device record is stored under it.
  const uint32_t handle = take_handle(ctx);
  auto object = create_com_object(ctx.guest_vtables, memory, kIidDevice8, handle);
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
    // The device record is not in the map yet, so nothing else would clean up. A back buffer
    // finished before the depth buffer ran out of memory is removed here, and then the guest
    // object is freed.
    if (d.back_buffer != 0) ctx.surfaces.erase(d.back_buffer);
    auto freed = memory.free_guest(*object);
    if (!freed) return fail(freed.error());
    return kEOutOfMemory;
  }
  d.state = d3d8::device_state_new(p.back_buffer_width, p.back_buffer_height, p.enable_auto_depth_stencil != 0);
  // The fresh state starts with the device's own surfaces bound; the depth binding stays empty
  // when no automatic depth buffer was asked for.
  d.state.render_target = d.back_buffer;
  d.state.depth_stencil = d.auto_depth_stencil;
  d.guest_object = *object;
  d.direct3d = direct3d;
  // These four words are what GetCreationParameters copies out, so their order matters;
  // GetDeviceCaps also reads the device type back from index 1.
  d.creation_parameters = {0, device_type, focus_window, behavior};
  d.present_parameters = p;
  // Stored only once both surfaces and the state are in place, so find_device cannot return a
  // half-built device.
  ctx.devices[handle] = std::move(d);
  ctx.backend->create_render_target(p.back_buffer_width, p.back_buffer_height, p.back_buffer_format,
                                    p.windowed != 0);
  return written(memory.write_u32(out, *object), kD3dOk);
}

namespace com_device {

// Lifetime and the device's fixed answers.

MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out) {
  return device_methods::query_self(call, find_device(call.ctx, call.handle), object_out);
}

MethodResult AddRef(D3dCall& call) { return device_methods::add_ref(find_device(call.ctx, call.handle)); }

MethodResult Release(D3dCall& call) { return release_device(call.ctx, call.memory, call.handle); }

MethodResult TestCooperativeLevel(D3dCall&) { return kD3dOk; }
MethodResult GetAvailableTextureMem(D3dCall&) { return uint32_t(kVideoMemory); }
MethodResult ResourceManagerDiscardBytes(D3dCall&, uint32_t) { return kD3dOk; }

MethodResult GetDirect3D(D3dCall& call, uint32_t direct3d_out) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (direct3d_out == 0 || d == nullptr) return kD3dErrInvalidCall;
  auto d3d = call.ctx.direct3d_objects.find(d->direct3d);
  if (d3d == call.ctx.direct3d_objects.end()) return kD3dErrInvalidCall;
  // The guest receives the existing IDirect3D8 object rather than a new one, so the extra
  // reference is its to release.
  d3d->second.ref_count += 1;
  return written(call.memory.write_u32(direct3d_out, d3d->second.guest_object), kD3dOk);
}

MethodResult GetDeviceCaps(D3dCall& call, Ptr<Caps8> caps) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (caps.null() || d == nullptr) return kD3dErrInvalidCall;
  // The capabilities depend on the device type given at creation and on the backend's own texture
  // size limit, so they can differ between hosts.
  return written(write_caps(reported_caps(d->creation_parameters[1], call.ctx.backend->max_texture_size()),
                            call.memory, caps.address),
                 kD3dOk);
}

MethodResult GetDisplayMode(D3dCall& call, Ptr<DisplayMode> mode) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (mode.null() || d == nullptr) return kD3dErrInvalidCall;
  // The mode is derived from the back buffer, not from the host's display, and so follows each
  // successful Reset. The refresh rate is fixed at 60.
  const auto& p = d->present_parameters;
  return written(
      write_display_mode({p.back_buffer_width, p.back_buffer_height, 60, p.back_buffer_format}, call.memory, mode.address),
      kD3dOk);
}

MethodResult GetCreationParameters(D3dCall& call, uint32_t parameters) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (parameters == 0 || d == nullptr) return kD3dErrInvalidCall;
  const auto* bytes = reinterpret_cast<const uint8_t*>(d->creation_parameters.data());
  return written(call.memory.write_bytes(parameters, std::span(bytes, 16)), kD3dOk);
}

MethodResult SetCursorProperties(D3dCall&, uint32_t, uint32_t, uint32_t) { return kD3dOk; }
MethodResult SetCursorPosition(D3dCall&, int32_t, int32_t, uint32_t) { return kD3dOk; }

MethodResult ShowCursor(D3dCall& call, uint32_t show) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return 0u;
  // The old state is saved before the change because the answer is the previous visibility:
  // showing a hidden cursor returns 0, and showing it again returns 1.
  const bool was = d->cursor_visible;
  d->cursor_visible = show != 0;
  return was ? 1u : 0u;
}

MethodResult GetFrontBuffer(D3dCall&, uint32_t) { return kD3dOk; }
MethodResult ProcessVertices(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return kD3dOk; }

// The swap chain: Reset, Present, the back buffer, the raster status and the gamma ramp.

MethodResult CreateAdditionalSwapChain(D3dCall&, uint32_t, uint32_t) { return kD3dErrNotAvailable; }

MethodResult Reset(D3dCall& call, uint32_t parameters) {
  return reset(call.ctx, call.memory, call.handle, parameters);
}

MethodResult Present(D3dCall& call, uint32_t, uint32_t, uint32_t, uint32_t) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return kD3dErrInvalidCall;
  // The frame is counted before the backend presents it, so the count already includes this frame
  // when present_frame runs.
  d->state.frame_count += 1;
  call.ctx.backend->present_frame();
  return kD3dOk;
}

MethodResult GetBackBuffer(D3dCall& call, uint32_t index, uint32_t, uint32_t surface_out) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // Index 0 is the only back buffer that can be fetched, whatever back_buffer_count says, because
  // the device record holds a single back buffer handle.
  if (index != 0 || surface_out == 0 || d == nullptr) return kD3dErrInvalidCall;
  auto object = surface_com_object(call.ctx, call.memory, d->back_buffer);
  if (!object) return fail(object.error());
  return written(call.memory.write_u32(surface_out, *object), kD3dOk);
}

MethodResult GetRasterStatus(D3dCall& call, uint32_t status) {
  if (status == 0) return kD3dErrInvalidCall;
  // A fixed answer: the same two words are written on every call, whatever the backend is doing.
  const uint32_t words[2] = {1, 0};
  return written(call.memory.write_bytes(status, std::span(reinterpret_cast<const uint8_t*>(words), 8)), kD3dOk);
}

MethodResult SetGammaRamp(D3dCall& call, uint32_t, uint32_t ramp) {
  if (ramp == 0) return kD3dErrInvalidCall;
  // The whole ramp is read before the device lookup, so an unreadable address is an error and the
  // stored ramp stays as it was. The bytes are kept uninterpreted for GetGammaRamp to return.
  auto bytes = call.memory.read_vec(ramp, 1536);
  if (!bytes) return fail(bytes.error());
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d->gamma_ramp = std::move(*bytes);
  return kD3dOk;
}

MethodResult GetGammaRamp(D3dCall& call, uint32_t ramp) {
  if (ramp == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return kD3dOk;
  return written(call.memory.write_bytes(ramp, d->gamma_ramp), kD3dOk);
}

// Resources the device makes (textures, buffers, surfaces) and copies between them.

MethodResult CreateTexture(D3dCall& call, uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           uint32_t format, uint32_t pool, uint32_t texture_out) {
  return create_texture(call.ctx, call.memory, call.handle, width, height, levels, usage, format, pool, texture_out);
}

MethodResult CreateVolumeTexture(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 uint32_t) {
  return kD3dErrNotAvailable;
}

MethodResult CreateCubeTexture(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return kD3dErrNotAvailable;
}

MethodResult CreateVertexBuffer(D3dCall& call, uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool,
                                uint32_t buffer_out) {
  // Vertex and index buffers share create_buffer. The interface id tells them apart, and the
  // argument after usage carries the FVF here but the index format in CreateIndexBuffer.
  return create_buffer(call.ctx, call.memory, call.handle, kIidVertexBuffer8, length, usage, fvf, pool, buffer_out);
}

MethodResult CreateIndexBuffer(D3dCall& call, uint32_t length, uint32_t usage, uint32_t format, uint32_t pool,
                               uint32_t buffer_out) {
  return create_buffer(call.ctx, call.memory, call.handle, kIidIndexBuffer8, length, usage, format, pool,
                       buffer_out);
}

MethodResult CreateRenderTarget(D3dCall& call, uint32_t width, uint32_t height, uint32_t format,
                                uint32_t multisample, uint32_t, uint32_t surface_out) {
  // Usage 1 and pool 0 are the values create_device gives the back buffer, so both kinds of colour
  // target are recorded alike.
  return create_standalone_surface(call.ctx, call.memory, call.handle, width, height, format, 1, 0, multisample,
                                   surface_out);
}

MethodResult CreateDepthStencilSurface(D3dCall& call, uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t multisample, uint32_t surface_out) {
  // Usage 2 and pool 0 match the automatic depth buffer made by create_device.
  return create_standalone_surface(call.ctx, call.memory, call.handle, width, height, format, 2, 0, multisample,
                                   surface_out);
}

MethodResult CreateImageSurface(D3dCall& call, uint32_t width, uint32_t height, uint32_t format,
                                uint32_t surface_out) {
  return create_standalone_surface(call.ctx, call.memory, call.handle, width, height, format, 0, 2, 0, surface_out);
}

MethodResult CopyRects(D3dCall& call, uint32_t source, uint32_t, uint32_t, uint32_t destination, uint32_t) {
  return copy_rects(call.ctx, call.memory, source, destination);
}

MethodResult UpdateTexture(D3dCall& call, uint32_t source, uint32_t destination) {
  return update_texture(call.ctx, call.memory, source, destination);
}

// The bound render target and depth buffer, and the scene.

MethodResult SetRenderTarget(D3dCall& call, uint32_t render_target, uint32_t depth_stencil) {
  // Both arguments are resolved before either is bound, so a bad depth surface leaves the current
  // render target in place.
  auto target = target_argument(call.memory, render_target);
  if (!target) return target.error();
  auto depth = target_argument(call.memory, depth_stencil);
  if (!depth) return depth.error();
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) {
    // Null means different things for the two: a null render target keeps the current one, while a
    // null depth surface unbinds the depth buffer.
    if (*target) d->state.render_target = *target;
    d->state.depth_stencil = *depth;
  }
  return kD3dOk;
}

MethodResult GetRenderTarget(D3dCall& call, uint32_t surface_out) {
  if (surface_out == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // A missing device is passed on as no binding, so the guest still gets a zero written to its
  // output along with the failure code.
  return bound_surface(call, d == nullptr ? std::nullopt : d->state.render_target, surface_out, kD3dErrInvalidCall);
}

MethodResult GetDepthStencilSurface(D3dCall& call, uint32_t surface_out) {
  if (surface_out == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  return bound_surface(call, d == nullptr ? std::nullopt : d->state.depth_stencil, surface_out, kD3dErrNotAvailable);
}

MethodResult BeginScene(D3dCall& call) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // Scenes do not nest: a second BeginScene before EndScene is refused and leaves the first scene
  // open.
  if (d == nullptr || d->state.in_scene) return kD3dErrInvalidCall;
  d->state.in_scene = true;
  return kD3dOk;
}

MethodResult EndScene(D3dCall& call) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // Needs a scene opened by BeginScene, so a second EndScene in a row fails.
  if (d == nullptr || !d->state.in_scene) return kD3dErrInvalidCall;
  d->state.in_scene = false;
  return kD3dOk;
}

}  // namespace com_device

}  // namespace kavrin
