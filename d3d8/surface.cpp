// IDirect3DSurface8: surfaces standalone or as texture levels, their locks and the uploads an
// unlock sends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/environment.h"
#include "d3d8/device.h"
#include "d3d8/gles3.h"
#include "d3d8/texture.h"

namespace kavrin {

namespace {

// Manages the pixel storage behind surfaces and decides when a change has to be sent to the
// graphics backend. Each record has host_bytes, the host's copy, and may have a staging block in
// guest memory that the game writes through. A lock makes or refreshes the staging block and
// returns a pitch and an address in it; the matching unlock reads the block back into host_bytes
// and uploads the whole level or just the locked rows. Unchanged levels are skipped, by comparing
// bytes or, for large blocks, by a write watch that shows the block was not touched. The COM
// methods at the end look the record up by handle and forward to these functions.
constexpr uint32_t kLockReadOnly = 0x10;
constexpr uint32_t kLockDiscard = 0x2000;
// Staging blocks of this size or more are reserved as regions, and only regions can be
// write-watched. A pitch of 512 with 128 rows is 65536 bytes and becomes a region; 127 rows is
// 65024 and comes from the ordinary allocator.
constexpr uint64_t kRegionThreshold = 0x10000;

using device_methods::fail;
using device_methods::written;

SurfaceRecord* find_surface(D3d8Context& ctx, uint32_t handle) {
  auto it = ctx.surfaces.find(handle);
  return it == ctx.surfaces.end() ? nullptr : &it->second;
}

// Arms the watch only when the block matches host_bytes and the level has been sent, because an
// untouched watch is later taken as proof that nothing needs sending. Surfaces with
// written_unlocks above 2 are left unwatched, as they are rewritten too often for a watch to pay
// off. If arming fails, the flag stays false and the next unlock compares bytes instead.
void rearm_write_watch(GuestMemory& memory, SurfaceRecord& s) {
  if (!s.staging || !s.staging_is_region || s.staging_watched || !s.staging_in_sync || s.written_unlocks > 2 ||
      s.locked || !s.uploaded) {
    return;
  }
  if (memory.watch_writes(*s.staging, s.staging_size)) s.staging_watched = true;
}

// Whether the surface's bytes count as already sent (a level whose palette did not change).
bool palette_ok(D3d8Context& ctx, const SurfaceRecord& s) {
  // Only P8 texels depend on the palette, so for other formats a palette change never forces an
  // upload.
  if (s.format != kFmtP8) return true;
  auto dev = ctx.devices.find(s.device);
  // Generations of a live device start at 1, so the 0 used for a missing device cannot equal one
  // of them.
  const uint64_t gen = dev == ctx.devices.end() ? 0 : dev->second.state.palette_generation;
  return gen == s.palette_generation;
}

}  // namespace

uint64_t surface_byte_size(uint32_t format, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 0;
  // Compressed formats store rows of 4x4 blocks, rounded up: height 10 gives (10 + 3) / 4 = 3
  // block rows, and height 1 gives 1. The arithmetic is 64-bit so that large sizes do not wrap.
  const uint64_t rows = dxt_index(format) ? std::max<uint64_t>(1, (uint64_t(height) + 3) / 4) : height;
  return row_pitch64(format, width) * rows;
}

uint32_t create_surface(D3d8Context& ctx, uint32_t device, uint32_t width, uint32_t height, uint32_t format,
                        uint32_t usage, uint32_t pool, uint32_t multisample,
                        std::optional<SurfaceContainer> container) {
  const uint32_t handle = take_handle(ctx);
  SurfaceRecord s;
  s.device = device;
  s.width = width;
  s.height = height;
  s.format = format;
  s.usage = usage;
  s.pool = pool;
  s.multisample = multisample;
  s.container = container;
  // The host copy starts zeroed. The guest object is left to surface_com_object and the staging
  // block to the first lock.
  s.host_bytes.assign(surface_byte_size(format, width, height), 0);
  ctx.surfaces[handle] = std::move(s);
  return handle;
}

MemResult<uint32_t> surface_com_object(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  SurfaceRecord* s = find_surface(ctx, handle);
  uint32_t address = 0;
  if (s != nullptr && s->guest_object) {
    address = *s->guest_object;
  } else {
    auto made = create_com_object(ctx.guest_vtables, memory, kIidSurface8, handle);
    if (!made) return err(made.error());
    address = *made;
    // The record is looked up again after the call instead of reusing the earlier pointer. Storing
    // the address makes later requests for this handle return the same object, each adding one
    // reference.
    s = find_surface(ctx, handle);
    if (s != nullptr) s->guest_object = address;
  }
  if (s != nullptr) s->ref_count += 1;
  return address;
}

MemResult<Unit> destroy_unreferenced_surface(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  auto it = ctx.surfaces.find(handle);
  // A surface still referenced, or one that is a texture level, is left alone and reported as
  // success, so callers need not check first.
  if (it == ctx.surfaces.end() || it->second.ref_count != 0 || it->second.container) return Unit{};
  // The record leaves the map before any guest memory is freed, so a failed free cannot leave a
  // findable surface that points at released memory.
  SurfaceRecord s = std::move(it->second);
  ctx.surfaces.erase(it);
  if (s.guest_object && *s.guest_object != 0) {
    auto freed = memory.free_guest(*s.guest_object);
    if (!freed) return freed;
  }
  if (s.staging) {
    // The watch is removed while the range is still owned. Regions and ordinary blocks then go
    // back through different calls, so staging_is_region must match how the block was obtained.
    if (s.staging_watched) memory.unwatch_writes(*s.staging, s.staging_size);
    return s.staging_is_region ? memory.release_region(*s.staging, s.staging_size) : memory.free_guest(*s.staging);
  }
  return Unit{};
}

MethodResult lock_surface_rect(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t locked_rect,
                               uint32_t rect, uint32_t flags) {
  SurfaceRecord* s = find_surface(ctx, handle);
  // One lock at a time: a second lock before the unlock is refused, and nothing has been changed
  // at this point.
  if (locked_rect == 0 || s == nullptr || s->locked) return kD3dErrInvalidCall;
  // Discard is honoured only for the whole surface. With a rectangle, the texels outside it must
  // survive, so the old contents are still needed.
  const bool discard_whole = (flags & kLockDiscard) != 0 && rect == 0;
  auto copy_in = [&]() -> MemResult<Unit> {
    if (s->host_bytes.empty()) return Unit{};
    if (s->staging_watched) {
      // The watch goes first, or the copy below would itself write into a watched range and look
      // like a write by the game.
      memory.unwatch_writes(*s->staging, s->staging_size);
      s->staging_watched = false;
    }
    return memory.write_bytes(*s->staging, s->host_bytes);
  };
  // A block made before Reset grew the surface is too small: make a new one.
  if (s->staging && s->staging_size < s->host_bytes.size()) {
    const uint32_t old = *s->staging;
    if (s->staging_watched) memory.unwatch_writes(old, s->staging_size);
    auto freed = s->staging_is_region ? memory.release_region(old, s->staging_size) : memory.free_guest(old);
    // The fields are cleared before the result of the free is checked, so even on failure the
    // record does not keep the old address.
    s->staging.reset();
    s->staging_watched = false;
    s->staging_in_sync = false;
    if (!freed) return fail(freed.error());
  }
  if (!s->staging) {
    // A surface with no bytes still gets a 4-byte block, so the lock has an address to return.
    const uint64_t size = std::max<uint64_t>(s->host_bytes.size(), 4);
    if (size < kRegionThreshold) {
      auto block = memory.alloc_guest(size, true);
      if (!block) return fail(block.error());
      s->staging = *block;
      s->staging_size = size;
      s->staging_is_region = false;
    } else {
      auto region = memory.reserve_region(size);
      if (!region) return fail(region.error());
      s->staging = region->first;
      // The size the call returned is kept rather than the size asked for, because watching and
      // releasing the region both use it.
      s->staging_size = region->second;
      s->staging_is_region = true;
    }
    if (!discard_whole) {
      auto copied = copy_in();
      if (!copied) return fail(copied.error());
    }
  } else if (discard_whole) {
    if (s->staging_watched) {
      memory.unwatch_writes(*s->staging, s->staging_size);
      s->staging_watched = false;
    }
  } else if (!s->staging_in_sync) {
    // Reached when the block exists but no longer mirrors host_bytes. A block still in sync is
    // handed out without a copy, and its watch stays armed.
    auto copied = copy_in();
    if (!copied) return fail(copied.error());
  }
  s->staging_in_sync = true;
  const uint32_t pitch = row_pitch(s->format, s->width);
  uint64_t offset = 0;
  if (rect == 0) {
    s->lock_rect = LockRect{};
  } else {
    auto r = read_rect(memory, rect);
    if (!r) return fail(r.error());
    s = find_surface(ctx, handle);
    // Edges are pulled into the surface: on a width of 64, x1 = -5 and x2 = 100 become 0 and 64.
    // The comparison is 64-bit because the upper bound is unsigned.
    auto clamp = [](int32_t v, uint32_t hi) { return uint32_t(std::min<int64_t>(std::max<int32_t>(v, 0), hi)); };
    const uint32_t left = clamp(r->x1, s->width), right = clamp(r->x2, s->width);
    const uint32_t top = clamp(r->y1, s->height), bottom = clamp(r->y2, s->height);
    // An empty or inverted rectangle is not marked partial and gets size 0. Without the tests,
    // left 20 and right 10 would wrap to a huge unsigned width.
    s->lock_rect = LockRect{left < right && top < bottom, left, top, right > left ? right - left : 0,
                            bottom > top ? bottom - top : 0};
    if (auto dxt = dxt_index(s->format)) {
      // Coordinates are rounded down to their 4x4 block. Left 12, top 8 gives 2 * pitch + 3 * 8
      // for the 8-byte format, or 2 * pitch + 3 * 16 for the others.
      offset = uint64_t(top >> 2) * pitch + uint64_t(left >> 2) * (*dxt == 0 ? 8 : 16);
    } else {
      // The pitch of a one-pixel row serves as the bytes per pixel.
      offset = uint64_t(top) * pitch + uint64_t(left) * (row_pitch(s->format, 1));
    }
  }
  s->locked = true;
  s->lock_flags = flags;
  // The guest's D3DLOCKED_RECT is two 32-bit fields, the pitch followed by the address of the
  // first locked texel.
  uint8_t out[8];
  const uint32_t bits = uint32_t(*s->staging + offset);
  std::memcpy(out, &pitch, 4);
  std::memcpy(out + 4, &bits, 4);
  return written(memory.write_bytes(locked_rect, out), kD3dOk);
}

namespace {

// Used only by the slow-unlock log. no_report covers refused and read-only unlocks, where no
// upload was considered.
enum class Outcome { transferred, skipped, no_report };

// `result` is the code the game receives. A failed guest memory access travels separately, as the
// error string of UploadResult.
struct UploadOutcome {
  uint32_t result = kD3dOk;
  Outcome outcome = Outcome::no_report;
};

using UploadResult = Result<UploadOutcome, std::string>;

// The level's bytes changed: send them (whole unless the rectangle went alone) and watch again.
UploadResult finish_upload(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, bool whole) {
  if (whole) upload_surface(ctx, handle);
  // Arming comes after the upload because rearm_write_watch refuses a surface not marked as
  // uploaded.
  if (SurfaceRecord* again = find_surface(ctx, handle)) rearm_write_watch(memory, *again);
  return UploadOutcome{kD3dOk, Outcome::transferred};
}

UploadOutcome skip_upload(D3d8Context& ctx) {
  ctx.backend->note_skipped_upload();
  return UploadOutcome{kD3dOk, Outcome::skipped};
}

// Only the locked rectangle's rows are read back and sent.
UploadResult upload_locked_rect(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, SurfaceRecord& s,
                                const LockRect& rect) {
  if (s.staging && s.staging_watched) {
    auto w = memory.is_written(*s.staging, s.staging_size);
    // A watch that was hit is marked as spent so finish_upload can arm it again. The rows are read
    // back whatever the answer, and written_unlocks is not touched on this path.
    if (w.value_or(false)) s.staging_watched = false;
  }
  const uint64_t pitch = row_pitch(s.format, s.width);
  if (s.staging && !s.host_bytes.empty()) {
    // Full rows are read, not just the locked columns. With pitch 256, top 10 and height 4, bytes
    // 2560 up to 3584 are copied; the end is also held within both buffers in case they differ in
    // size.
    const uint64_t start = pitch * rect.top;
    const uint64_t end = std::min<uint64_t>(std::min<uint64_t>(s.host_bytes.size(), s.staging_size),
                                            pitch * (uint64_t(rect.top) + rect.height));
    if (start < end) {
      auto read =
          memory.read_into(uint32_t(*s.staging + start), std::span(s.host_bytes).subspan(start, end - start));
      if (!read) return err(read.error());
    }
  }
  // When the region update reports false, the whole level is sent instead.
  return finish_upload(ctx, memory, handle, !update_level_region(ctx, handle));
}

// The whole staging block is read back; an unchanged level is not sent again.
UploadResult upload_whole_level(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, SurfaceRecord& s,
                                bool same_palette) {
  const uint64_t n = s.host_bytes.size();
  // With no bytes to compare, the level goes straight to the upload.
  if (n == 0) return finish_upload(ctx, memory, handle, true);
  // Reset grew the surface while it was locked: only the block's bytes are the game's.
  if (n > s.staging_size) {
    auto read = memory.read_into(*s.staging, std::span(s.host_bytes).first(s.staging_size));
    if (!read) return err(read.error());
    return finish_upload(ctx, memory, handle, true);
  }
  auto bytes = memory.slice(*s.staging, n);
  if (!bytes) return err(bytes.error());
  if (bytes->size() == n) {
    // Equal bytes alone are not enough: the level must have been sent before, and with the current
    // palette.
    if (same_palette && s.uploaded && std::equal(bytes->begin(), bytes->end(), s.host_bytes.begin())) {
      // An unchanged unlock ends the run of rewrites, so a surface that had lost its watch can be
      // watched again.
      s.written_unlocks = 0;
      rearm_write_watch(memory, s);
      return skip_upload(ctx);
    }
    // finish_upload passes on only the handle, so the new bytes must be in the record before it is
    // called.
    std::copy(bytes->begin(), bytes->end(), s.host_bytes.begin());
    return finish_upload(ctx, memory, handle, true);
  }
  // The view lends nothing: read into the spare buffer and swap it in when the bytes changed.
  std::vector<uint8_t> read = std::move(ctx.readback_bytes);
  // The buffer is borrowed from the context and handed back on each path below, including failure,
  // so its capacity is reused by later unlocks.
  read.resize(n);
  auto filled = memory.read_into(*s.staging, read);
  if (!filled) {
    ctx.readback_bytes = std::move(read);
    return err(filled.error());
  }
  if (same_palette && s.uploaded && read == s.host_bytes) {
    ctx.readback_bytes = std::move(read);
    s.written_unlocks = 0;
    rearm_write_watch(memory, s);
    return skip_upload(ctx);
  }
  // The swap avoids a copy: the record takes the new bytes and its old vector becomes the spare
  // buffer.
  std::swap(read, s.host_bytes);
  ctx.readback_bytes = std::move(read);
  return finish_upload(ctx, memory, handle, true);
}

UploadResult upload_locked_level(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  const uint32_t max_side = ctx.backend->max_texture_size();
  SurfaceRecord* s = find_surface(ctx, handle);
  if (s == nullptr || !s->locked) return UploadOutcome{kD3dErrInvalidCall, Outcome::no_report};
  // Cleared before any step that can fail, and before rearm_write_watch, which ignores locked
  // surfaces.
  s->locked = false;
  const LockRect rect = s->lock_rect;
  // Only the record's flag is reset; the local copy still says whether the lock was partial.
  s->lock_rect.partial = false;
  // A read-only lock promises no writes, so the block is neither read back nor compared.
  if (s->lock_flags & kLockReadOnly) return UploadOutcome{kD3dOk, Outcome::no_report};
  const bool same_palette = palette_ok(ctx, *s);
  // The rows-only path needs an uncompressed level within the backend's size limit and an
  // unchanged palette, since a new palette alters texels outside the rectangle too. A rectangle
  // covering the full level, such as 256x256 on a 256x256 level, takes the whole-level path, where
  // it may be skipped.
  if (rect.partial && !dxt_index(s->format) && s->width <= max_side && s->height <= max_side && same_palette &&
      (rect.left != 0 || rect.top != 0 || rect.width < s->width || rect.height < s->height)) {
    return upload_locked_rect(ctx, memory, handle, *s, rect);
  }
  if (!s->staging) return finish_upload(ctx, memory, handle, true);
  if (s->staging_watched) {
    auto w = memory.is_written(*s->staging, s->staging_size);
    if (w.has_value() && *w) {
      s->staging_watched = false;
      // Counts watched unlocks that found writes, held at 255 to fit the byte. After the first and
      // second the watch is armed again; at the third it is dropped, and it returns only after an
      // unlock finds the bytes unchanged.
      s->written_unlocks = uint8_t(std::min(s->written_unlocks + 1, 255));
      if (s->written_unlocks >= 3) memory.unwatch_writes(*s->staging, s->staging_size);
    } else if (w.has_value() && same_palette && s->uploaded) {
      // The cheapest outcome: the block was not touched, so it is not even read. If the query
      // failed or the palette changed, control falls through to the full comparison.
      s->written_unlocks = 0;
      return skip_upload(ctx);
    }
  }
  return upload_whole_level(ctx, memory, handle, *s, same_palette);
}

}  // namespace

MethodResult unlock_surface(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  // The ordinary path avoids reading the clock at all.
  if (!perf_flag()) {
    auto outcome = upload_locked_level(ctx, memory, handle);
    if (!outcome) return fail(outcome.error());
    return outcome->result;
  }
  const auto start = std::chrono::steady_clock::now();
  auto outcome = upload_locked_level(ctx, memory, handle);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!outcome) return fail(outcome.error());
  SurfaceRecord* s = find_surface(ctx, handle);
  // Only unlocks of 50 ms or more that reached the upload decision are logged. The record is
  // looked up again after the upload for its size and format.
  if (outcome->outcome != Outcome::no_report && ms >= 50.0 && s != nullptr) {
    std::fprintf(stderr, "[kavrin-perf-slow] unlock_surface %ux%u fmt=0x%x skip=%s ms=%.1f\n", s->width, s->height,
                 s->format, outcome->outcome == Outcome::skipped ? "true" : "false", ms);
  }
  return outcome->result;
}

MethodResult write_surface_desc(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t desc) {
  SurfaceRecord* s = find_surface(ctx, handle);
  if (desc == 0 || s == nullptr) return kD3dErrInvalidCall;
  // These are the eight 32-bit fields of D3DSURFACE_DESC in order; the 1 is the resource type for
  // a surface.
  const uint32_t words[8] = {s->format, 1, s->usage, s->pool, uint32_t(s->host_bytes.size()),
                             s->multisample, s->width, s->height};
  return written(memory.write_bytes(desc, std::span(reinterpret_cast<const uint8_t*>(words), sizeof words)),
                 kD3dOk);
}

MethodResult get_device_object(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t out) {
  auto it = ctx.devices.find(device);
  if (out == 0 || it == ctx.devices.end()) return kD3dErrInvalidCall;
  // The caller receives a counted reference and has to release it, as COM requires.
  it->second.ref_count += 1;
  return written(memory.write_u32(out, it->second.guest_object), kD3dOk);
}

// The back buffer and the automatic depth-stencil surface stay with a live device.
static bool owned_by_live_device(const D3d8Context& ctx, uint32_t handle, const SurfaceRecord& s) {
  auto it = ctx.devices.find(s.device);
  // Once the device is gone nothing holds the surface, so Release may destroy it.
  if (it == ctx.devices.end()) return false;
  return it->second.back_buffer == handle || it->second.auto_depth_stencil == handle;
}

namespace com_surface {

MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out) {
  return device_methods::query_self(call, find_surface(call.ctx, call.handle), object_out);
}

MethodResult AddRef(D3dCall& call) { return device_methods::add_ref(find_surface(call.ctx, call.handle)); }

// A texture level loses only its guest object; a standalone surface goes unless a live device
// holds it.
MethodResult Release(D3dCall& call) {
  SurfaceRecord* s = find_surface(call.ctx, call.handle);
  if (s == nullptr) return 0u;
  const uint32_t now = device_methods::drop_reference(*s);
  if (now > 0) return now;
  if (s->container) {
    auto object = s->guest_object;
    // The address is forgotten before the free, so the next surface_com_object call makes a new
    // object. The level's bytes and staging block stay with the texture.
    s->guest_object.reset();
    if (object && *object != 0) {
      auto freed = call.memory.free_guest(*object);
      if (!freed) return fail(freed.error());
    }
  } else if (!owned_by_live_device(call.ctx, call.handle, *s)) {
    // The count has just reached 0 and there is no container, which are the conditions this call
    // needs to destroy the record.
    auto gone = destroy_unreferenced_surface(call.ctx, call.memory, call.handle);
    if (!gone) return fail(gone.error());
  }
  return now;
}

MethodResult GetDevice(D3dCall& call, uint32_t device_out) {
  SurfaceRecord* s = find_surface(call.ctx, call.handle);
  return s == nullptr ? kD3dErrInvalidCall : get_device_object(call.ctx, call.memory, s->device, device_out);
}

MethodResult SetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t) { return kD3dOk; }
MethodResult GetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t) { return kEFail; }
MethodResult FreePrivateData(D3dCall&, uint32_t) { return kD3dOk; }

MethodResult GetContainer(D3dCall& call, uint32_t, uint32_t container_out) {
  if (container_out == 0) return kD3dErrInvalidCall;
  SurfaceRecord* s = find_surface(call.ctx, call.handle);
  // A standalone surface has no container to return; a texture level answers with the object of
  // its texture.
  if (s == nullptr || !s->container) return kENoInterface;
  return texture_container_object(call.ctx, call.memory, s->container->texture, container_out);
}

MethodResult GetDesc(D3dCall& call, uint32_t desc) { return write_surface_desc(call.ctx, call.memory, call.handle, desc); }

MethodResult LockRect(D3dCall& call, uint32_t locked_rect, uint32_t rect, uint32_t flags) {
  return lock_surface_rect(call.ctx, call.memory, call.handle, locked_rect, rect, flags);
}

// Completes the lock taken by LockRect; without one in force the call is refused as invalid.
MethodResult UnlockRect(D3dCall& call) { return unlock_surface(call.ctx, call.memory, call.handle); }

}  // namespace com_surface

}  // namespace kavrin
