// IDirect3DTexture8: textures and their levels, the uploads of level bytes to the backend, and
// CreateTexture and UpdateTexture of the device.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "d3d8/device.h"
#include "d3d8/texture.h"

namespace kavrin {

namespace {

using device_methods::fail;
using device_methods::written;

// An unknown device counts as generation 0. The value is stored with each upload so that
// set_surface_data can tell whether a P8 level was converted with the palettes now in force.
uint64_t palette_generation_of(const D3d8Context& ctx, uint32_t device) {
  auto it = ctx.devices.find(device);
  return it == ctx.devices.end() ? 0 : it->second.state.palette_generation;
}

// The texture handle of a guest object that must be a texture; none for a wrong interface.
Result<std::optional<uint32_t>, std::string> texture_argument(GuestMemory& memory, uint32_t address) {
  // A failed read of guest memory is an error, while a readable object of another interface gives
  // an empty optional, which update_texture answers with an invalid-call code.
  auto object = read_com_object(memory, address);
  if (!object) return err(object.error());
  if (object->interface_id != kIidTexture8) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{object->handle};
}

// How many times level 0 of the texture must be halved to fit the backend.
uint32_t level0_halvings(const TextureRecord& t, uint32_t max_side) {
  uint32_t s = 0;
  // Odd sides round up here: 2049 with a limit of 1024 goes to 1025 and then 513, so it counts 2.
  // max_side must be at least 1, because a side of 1 stays 1 and the loop would not end at 0.
  for (uint64_t side = std::max(t.width, t.height); side > max_side; side = (side + 1) / 2) ++s;
  return s;
}

MethodResult release_texture(D3d8Context& ctx, GuestMemory& memory, uint32_t handle) {
  auto it = ctx.textures.find(handle);
  if (it == ctx.textures.end()) return 0u;
  const uint32_t now = device_methods::drop_reference(it->second);
  if (now > 0) return now;
  // The record is moved out before it is erased, because its guest object and level list are still
  // needed below.
  TextureRecord t = std::move(it->second);
  ctx.textures.erase(it);
  ctx.backend->delete_texture(handle);
  if (t.guest_object != 0) {
    auto freed = memory.free_guest(t.guest_object);
    if (!freed) return fail(freed.error());
  }
  for (uint32_t level : t.levels) {
    auto s = ctx.surfaces.find(level);
    if (s == ctx.surfaces.end()) continue;
    // The link is cut before the surface is offered for destruction. If the surface lives on,
    // upload_surface and update_level_region see no container and leave the deleted texture alone.
    s->second.container.reset();
    auto gone = destroy_unreferenced_surface(ctx, memory, level);
    if (!gone) return fail(gone.error());
  }
  return now;
}

}  // namespace

std::optional<Palette> current_texture_palette(const D3d8Context& ctx, uint32_t device, uint32_t format) {
  if (format != kFmtP8) return std::nullopt;
  auto it = ctx.devices.find(device);
  if (it == ctx.devices.end()) return std::nullopt;
  const auto& state = it->second.state;
  // When the selected palette was not set, no palette is returned and the conversion falls back to
  // grey levels.
  auto pal = state.palettes.find(state.current_texture_palette);
  if (pal == state.palettes.end()) return std::nullopt;
  Palette bytes{};
  // At most 256 entries of 4 bytes are taken. A shorter palette leaves the remaining entries zero.
  const size_t n = std::min<size_t>(pal->second.size(), 256);
  std::memcpy(bytes.data(), pal->second.data(), n * 4);
  return bytes;
}

void upload_surface(D3d8Context& ctx, uint32_t handle) {
  auto it = ctx.surfaces.find(handle);
  // Only a surface that belongs to a texture has a backend level to fill.
  if (it == ctx.surfaces.end() || !it->second.container) return;
  SurfaceRecord& s = it->second;
  const auto palette = current_texture_palette(ctx, s.device, s.format);
  const uint64_t gen = palette_generation_of(ctx, s.device);
  const uint32_t pitch = row_pitch(s.format, s.width);
  // The lower bound of 1 is also what lets level0_halvings finish.
  uint32_t max_side = std::max<uint32_t>(ctx.backend->max_texture_size(), 1);
  bool dxt = ctx.backend->supports_dxt();
  // Every level is halved at least as often as level 0 had to be, so the chain stays consistent.
  auto tex = ctx.textures.find(s.container->texture);
  if (tex != ctx.textures.end()) {
    const uint32_t halvings = level0_halvings(tex->second, max_side);
    if (halvings > 0) {
      // Compression is given up for the whole chain, even for small levels that would fit, so that
      // they match a level 0 that had to be decoded to be halved.
      dxt = false;
      const uint32_t side = std::max(s.width, s.height);
      // With a 4096 texture and a limit of 1024, level 0 needs 2 halvings, so the 2048 level is
      // brought down to 512 although 1024 would fit. The shift is capped at 31 because shifting a
      // 32-bit value by 32 is undefined.
      max_side = std::min<uint32_t>(max_side, std::max<uint32_t>(1, side >> std::min<uint32_t>(halvings, 31)));
    }
  }
  // The scratch buffer is moved through the conversion and taken back from the result after the
  // upload, which saves an allocation per level.
  std::vector<uint8_t> buffer = std::move(ctx.convert_bytes);
  PreparedUpload upload = prepare_texture_upload(s.format, s.width, s.height, pitch, s.host_bytes,
                                                 palette ? &*palette : nullptr, max_side, dxt, std::move(buffer));
  // A level that cannot be converted is skipped without a report, and its uploaded flag and
  // palette generation stay as they were.
  if (std::holds_alternative<UploadError>(upload)) return;
  ctx.backend->upload_texture_level(s.container->texture, s.container->level, upload);
  if (auto* image = std::get_if<Rgba8Image>(&upload)) {
    ctx.convert_bytes = std::move(image->bytes);
  } else if (auto* blocks = std::get_if<CompressedUpload>(&upload)) {
    ctx.convert_bytes = std::move(blocks->bytes);
  }
  s.uploaded = true;
  s.palette_generation = gen;
}

// Converts just the locked rectangle and offers it to the backend. False means that the upload
// state was not touched, either because the conversion failed, as it does for a non-empty
// rectangle of a DXT level, or because the backend declined.
bool update_level_region(D3d8Context& ctx, uint32_t handle) {
  auto it = ctx.surfaces.find(handle);
  if (it == ctx.surfaces.end() || !it->second.container) return false;
  SurfaceRecord& s = it->second;
  const auto palette = current_texture_palette(ctx, s.device, s.format);
  const LockRect& r = s.lock_rect;
  auto image = convert_surface_to_rgba8(s.format, row_pitch(s.format, s.width), s.host_bytes, r.left, r.top, r.width,
                                        r.height, palette ? &*palette : nullptr, std::move(ctx.convert_bytes));
  if (!image) return false;
  const bool updated = ctx.backend->update_texture_region(s.container->texture, s.container->level, r.left, r.top,
                                                          *image);
  // The buffer goes back to the context whether or not the backend took the region.
  ctx.convert_bytes = std::move(image->bytes);
  if (updated) {
    s.uploaded = true;
    s.palette_generation = palette_generation_of(ctx, s.device);
  }
  return updated;
}

void set_surface_data(D3d8Context& ctx, std::span<const uint8_t> bytes, uint32_t handle) {
  auto it = ctx.surfaces.find(handle);
  if (it == ctx.surfaces.end()) return;
  SurfaceRecord& s = it->second;
  const uint64_t gen = palette_generation_of(ctx, s.device);
  const size_t n = s.host_bytes.size();
  // An upload is skipped only if the level was uploaded before and its bytes are unchanged. A P8
  // level must also have the same palette generation, since equal indices give other colours under
  // a new palette. The length test comes first because std::equal reads n bytes from the input.
  if (bytes.size() >= n && (s.format != kFmtP8 || gen == s.palette_generation) && s.uploaded &&
      std::equal(s.host_bytes.begin(), s.host_bytes.end(), bytes.begin())) {
    ctx.backend->note_skipped_upload();
    return;
  }
  // Short input replaces only the front of the level, and surplus input is ignored. The copy must
  // precede upload_surface, which reads host_bytes.
  std::copy_n(bytes.begin(), std::min(n, bytes.size()), s.host_bytes.begin());
  s.staging_in_sync = false;
  upload_surface(ctx, handle);
}

MethodResult texture_container_object(D3d8Context& ctx, GuestMemory& memory, uint32_t texture, uint32_t out) {
  auto it = ctx.textures.find(texture);
  if (it == ctx.textures.end()) return kENoInterface;
  // The pointer handed to the guest counts as a new reference, to be given back through Release.
  it->second.ref_count += 1;
  return written(memory.write_u32(out, it->second.guest_object), kD3dOk);
}

MethodResult create_texture(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t width, uint32_t height,
                            uint32_t levels, uint32_t usage, uint32_t format, uint32_t pool, uint32_t out) {
  if (width == 0 || height == 0 || out == 0) return kD3dErrInvalidCall;
  // The bit width of the longer side is the length of a full chain: 256 gives 9 levels, and 5
  // gives 3 (5, 2, 1). A request for 0 levels means the full chain, and a longer request is cut to
  // it.
  const uint32_t full = uint32_t(std::bit_width(std::max(width, height)));
  const uint32_t n = levels == 0 ? full : std::min(full, levels);
  uint64_t total = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // The sizes of all levels are added up before anything is created, so a refusal here has
    // nothing to undo.
    total += surface_byte_size(format, std::max(1u, width >> k), std::max(1u, height >> k));
  }
  if (total > kVideoMemory) return kD3dErrOutOfVideoMemory;
  // The handle is needed first, because both the guest object and the container link of each level
  // refer to it.
  const uint32_t handle = take_handle(ctx);
  auto object = create_com_object(ctx.guest_vtables, memory, kIidTexture8, handle);
  if (!object) return kEOutOfMemory;
  TextureRecord t;
  try {
    for (uint32_t k = 0; k < n; ++k) {
      t.levels.push_back(create_surface(ctx, device, std::max(1u, width >> k), std::max(1u, height >> k), format,
                                        usage, pool, 0, SurfaceContainer{handle, k}));
    }
  } catch (const std::bad_alloc&) {
    // The texture is not yet in ctx.textures, so undoing means erasing the levels made so far and
    // freeing the guest object.
    for (uint32_t level : t.levels) ctx.surfaces.erase(level);
    auto freed = memory.free_guest(*object);
    if (!freed) return fail(freed.error());
    return kEOutOfMemory;
  }
  t.guest_object = *object;
  t.device = device;
  t.width = width;
  t.height = height;
  t.usage = usage;
  t.format = format;
  t.pool = pool;
  ctx.textures[handle] = std::move(t);
  return written(memory.write_u32(out, *object), kD3dOk);
}

MethodResult update_texture(D3d8Context& ctx, GuestMemory& memory, uint32_t source, uint32_t destination) {
  if (source == 0 || destination == 0) return kD3dErrInvalidCall;
  auto src = texture_argument(memory, source);
  if (!src) return fail(src.error());
  auto dst = texture_argument(memory, destination);
  if (!dst) return fail(dst.error());
  if (!*src || !*dst) return kD3dErrInvalidCall;
  auto s = ctx.textures.find(**src);
  if (s == ctx.textures.end()) return kD3dErrInvalidCall;
  // The level lists are copied so that the loop holds no reference into ctx.textures while
  // set_surface_data works on the context.
  const std::vector<uint32_t> from = s->second.levels;
  auto d = ctx.textures.find(**dst);
  if (d == ctx.textures.end()) return kD3dErrInvalidCall;
  const std::vector<uint32_t> to = d->second.levels;
  // Levels are paired by index from level 0, and those beyond the shorter chain are left alone.
  for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) {
    auto level = ctx.surfaces.find(from[i]);
    if (level == ctx.surfaces.end()) continue;
    ScratchLoan loan(ctx.readback_bytes);
    // The source bytes go through a scratch copy, so set_surface_data does not read from the
    // record it writes, even if both arguments name the same texture.
    loan.bytes.assign(level->second.host_bytes.begin(), level->second.host_bytes.end());
    set_surface_data(ctx, loan.bytes, to[i]);
  }
  return kD3dOk;
}

namespace com_texture {

namespace {

// Null for an unknown handle. The pointer refers into ctx.textures and must not be used after the
// record is erased.
TextureRecord* find_texture(D3dCall& call) {
  auto found = call.ctx.textures.find(call.handle);
  return found == call.ctx.textures.end() ? nullptr : &found->second;
}

// The surface handle of a level of the texture; none past its levels.
std::optional<uint32_t> level_surface(D3dCall& call, uint32_t level) {
  TextureRecord* t = find_texture(call);
  if (t == nullptr || level >= t->levels.size()) return std::nullopt;
  return t->levels[level];
}

}  // namespace

MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out) {
  return device_methods::query_self(call, find_texture(call), object_out);
}

MethodResult AddRef(D3dCall& call) { return device_methods::add_ref(find_texture(call)); }

// Works from the handle rather than a record pointer, because the last release erases the record.
MethodResult Release(D3dCall& call) { return release_texture(call.ctx, call.memory, call.handle); }

MethodResult GetDevice(D3dCall& call, uint32_t device_out) {
  TextureRecord* t = find_texture(call);
  return t == nullptr ? kD3dErrInvalidCall : get_device_object(call.ctx, call.memory, t->device, device_out);
}

// Private data is accepted and dropped, which is why GetPrivateData reports failure for every
// request.
MethodResult SetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t) { return kD3dOk; }
MethodResult GetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t) { return kEFail; }
MethodResult FreePrivateData(D3dCall&, uint32_t) { return kD3dOk; }

MethodResult SetPriority(D3dCall& call, uint32_t priority) {
  TextureRecord* t = find_texture(call);
  if (t == nullptr) return 0u;
  // The guest gets the previous value back, as it does from SetLOD.
  return std::exchange(t->priority, priority);
}

MethodResult GetPriority(D3dCall& call) {
  TextureRecord* t = find_texture(call);
  return t == nullptr ? 0u : t->priority;
}

MethodResult PreLoad(D3dCall&) { return kD3dOk; }
MethodResult GetType(D3dCall&) { return 3u; }

MethodResult SetLOD(D3dCall& call, uint32_t lod) {
  TextureRecord* t = find_texture(call);
  if (t == nullptr) return 0u;
  // The value is only recorded here; no level is uploaded again.
  return std::exchange(t->lod, lod);
}

MethodResult GetLOD(D3dCall& call) {
  TextureRecord* t = find_texture(call);
  return t == nullptr ? 0u : t->lod;
}

MethodResult GetLevelCount(D3dCall& call) {
  TextureRecord* t = find_texture(call);
  return t == nullptr ? 0u : uint32_t(t->levels.size());
}

MethodResult GetLevelDesc(D3dCall& call, uint32_t level, uint32_t desc) {
  auto l = level_surface(call, level);
  // A null output address and a level past the chain are both refused before guest memory is
  // written.
  if (desc == 0 || !l) return kD3dErrInvalidCall;
  return write_surface_desc(call.ctx, call.memory, *l, desc);
}

MethodResult GetSurfaceLevel(D3dCall& call, uint32_t level, uint32_t surface_out) {
  auto l = level_surface(call, level);
  if (surface_out == 0 || !l) return kD3dErrInvalidCall;
  auto object = surface_com_object(call.ctx, call.memory, *l);
  if (!object) return fail(object.error());
  return written(call.memory.write_u32(surface_out, *object), kD3dOk);
}

MethodResult LockRect(D3dCall& call, uint32_t level, uint32_t locked_rect, uint32_t rect, uint32_t flags) {
  auto l = level_surface(call, level);
  if (!l) return kD3dErrInvalidCall;
  // Levels are ordinary surfaces, so locking and unlocking go to the shared surface code once the
  // index has been resolved.
  return lock_surface_rect(call.ctx, call.memory, *l, locked_rect, rect, flags);
}

MethodResult UnlockRect(D3dCall& call, uint32_t level) {
  auto l = level_surface(call, level);
  if (!l) return kD3dErrInvalidCall;
  return unlock_surface(call.ctx, call.memory, *l);
}

// The rectangle is ignored: set_surface_data compares whole levels, and partial updates take their
// area from the surface's lock_rect.
MethodResult AddDirtyRect(D3dCall&, uint32_t) { return kD3dOk; }

}  // namespace com_texture

}  // namespace kavrin
