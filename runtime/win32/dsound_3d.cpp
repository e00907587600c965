// IDirectSound3DBuffer and IDirectSound3DListener: values copied in and out under the mixer lock,
// guest memory touched only outside it. Floats travel as their 32-bit patterns.
#include <bit>

#include "runtime/win32/dsound.h"

namespace kavrin::dsound {

namespace {

// The listener setters compare their apply argument with this value for equality, so 0 and every
// other value take effect at once.
constexpr uint32_t kDeferred = 1;
// Byte size of both guest parameter blocks: the last dword sits at offset 60, and 60 + 4 = 64. The
// Get handlers store it in the first dword, so the settings themselves start at offset 4.
constexpr uint32_t kParamsSize = 64;

// Reinterprets the bits and does no numeric conversion: 0x3F800000 becomes 1.0f, not
// 1065353216.0f.
float f32(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
Vec3 vec(uint32_t x, uint32_t y, uint32_t z) { return {f32(x), f32(y), f32(z)}; }

// The three reads go into locals because the evaluation order of function arguments is
// unspecified; this way guest memory is read in ascending address order.
Vec3 read_vec3(Call& call, uint32_t address) {
  const uint32_t x = call.read_u32(address);
  const uint32_t y = call.read_u32(address + 4);
  const uint32_t z = call.read_u32(address + 8);
  return vec(x, y, z);
}

void write_3d_params(Call& call, uint32_t address, const Vec3& v) {
  call.write_u32(address, bits_of(v.x));
  call.write_u32(address + 4, bits_of(v.y));
  call.write_u32(address + 8, bits_of(v.z));
}

// The 3D settings of the object's buffer, or a new buffer's when it names none.
Buffer3dParams read_params(Call& call, uint32_t self) {
  // Two lookups lead to the settings: guest object address to mixer id, then mixer id to buffer.
  // The result is a copy, so the lock is already released when a caller writes it to guest memory.
  // If either lookup fails, the caller gets the defaults, such as a minimum distance of 1 and cone
  // angles of 360.
  SoundState& sound = sound_of(call);
  auto it = sound.buffer3d_objects.find(self);
  if (it == sound.buffer3d_objects.end()) return {};
  MixerGuard m(*sound.mixer);
  auto b = m->buffers.find(it->second.mixer_id);
  return b == m->buffers.end() ? Buffer3dParams{} : b->second.params;
}

// Changes the object's buffer in one hold of the mixer lock; nothing without a buffer.
template <typename F>
void change_params(Call& call, uint32_t self, F&& f) {
  SoundState& sound = sound_of(call);
  auto it = sound.buffer3d_objects.find(self);
  if (it == sound.buffer3d_objects.end()) return;
  // The callback runs while this guard is held, so it must not touch guest memory; the setters
  // read their input beforehand and pass it in by capture.
  MixerGuard m(*sound.mixer);
  auto b = m->buffers.find(it->second.mixer_id);
  if (b != m->buffers.end()) f(b->second);
}

// Shared body of the one-dword getters. A null out pointer counts as success and writes nothing.
// The selector works on the copy from read_params and returns the raw dword, so float fields must
// go through bits_of first.
template <typename Get>
uint32_t get_word(Call& call, uint32_t self, uint32_t out, Get&& get) {
  if (out == 0) return kSOk;
  call.write_u32(out, get(read_params(call, self)));
  return kSOk;
}

// The same contract as get_word, for a vector of three dwords (12 bytes).
template <typename Get>
uint32_t get_vec(Call& call, uint32_t self, uint32_t out, Get&& get) {
  if (out == 0) return kSOk;
  write_3d_params(call, out, get(read_params(call, self)));
  return kSOk;
}

// Returns a copy so that guest writes can follow without the lock, and so that fields read
// together come from one moment.
Listener3D applied_listener(Call& call) {
  MixerGuard m(*sound_of(call).mixer);
  return m->listener;
}

// Every setting goes to the deferred copy; all but deferred ones to the applied one as well.
template <typename F>
uint32_t set_listener(Call& call, uint32_t apply, F&& f) {
  // The callback can run twice, so it must assign and not accumulate. Example: a deferred position
  // changes only the deferred copy; an immediate velocity that follows changes both copies, and
  // the position still waits for the commit.
  MixerGuard m(*sound_of(call).mixer);
  f(m->listener_deferred);
  if (apply != kDeferred) f(m->listener);
  return kSOk;
}

// Reads the applied listener, so a deferred value does not show up here until it is committed.
template <typename Get>
uint32_t get_listener_word(Call& call, uint32_t out, Get&& get) {
  if (out == 0) return kSOk;
  call.write_u32(out, bits_of(get(applied_listener(call))));
  return kSOk;
}

}  // namespace

// ---- IDirectSound3DBuffer ---------------------------------------------------------------------

uint32_t DS3DB_AddRef(Call& call, uint32_t self) {
  auto& objects = sound_of(call).buffer3d_objects;
  auto it = objects.find(self);
  // An unknown object reports a count of 1, and no entry is created for it.
  if (it == objects.end()) return 1;
  // The count sticks at its maximum; wrapping to 0 would make the next Release drop an object that
  // is still referenced.
  if (it->second.ref_count != 0xFFFFFFFF) ++it->second.ref_count;
  return it->second.ref_count;
}

uint32_t DS3DB_Release(Call& call, uint32_t self) {
  auto& objects = sound_of(call).buffer3d_objects;
  auto it = objects.find(self);
  if (it == objects.end()) return 0;
  if (it->second.ref_count > 0) --it->second.ref_count;
  // The count is copied out first because erasing the entry invalidates the iterator.
  const uint32_t count = it->second.ref_count;
  // Only the 3D object's entry goes; the mixer buffer it names stays where it is.
  if (count == 0) objects.erase(it);
  return count;
}

// Unlike the single getters, a null out pointer is an error here. SetAllParameters uses the same
// offsets, so a change to the layout must be made in both.
uint32_t DS3DB_GetAllParameters(Call& call, uint32_t self, uint32_t out) {
  if (out == 0) return kEInvalidArg;
  // One snapshot serves all fields, so the block cannot mix values from before and after another
  // change.
  const Buffer3dParams p = read_params(call, self);
  call.write_u32(out, kParamsSize);
  write_3d_params(call, out + 4, p.position);
  write_3d_params(call, out + 16, p.velocity);
  call.write_u32(out + 28, p.cone_inside);
  call.write_u32(out + 32, p.cone_outside);
  write_3d_params(call, out + 36, p.cone_orientation);
  // The sign survives as two's complement: -600 is written as 0xFFFFFDA8, and the setter's cast
  // turns it back.
  call.write_u32(out + 48, static_cast<uint32_t>(p.cone_outside_volume));
  call.write_u32(out + 52, bits_of(p.min_distance));
  call.write_u32(out + 56, bits_of(p.max_distance));
  call.write_u32(out + 60, p.mode);
  return kSOk;
}

// Each pointer is optional by itself, so a caller may ask for just one of the angles.
uint32_t DS3DB_GetConeAngles(Call& call, uint32_t self, uint32_t pInside, uint32_t pOutside) {
  const Buffer3dParams p = read_params(call, self);
  if (pInside != 0) call.write_u32(pInside, p.cone_inside);
  if (pOutside != 0) call.write_u32(pOutside, p.cone_outside);
  return kSOk;
}

uint32_t DS3DB_GetConeOrientation(Call& call, uint32_t self, uint32_t out) {
  return get_vec(call, self, out, [](const Buffer3dParams& p) { return p.cone_orientation; });
}
uint32_t DS3DB_GetConeOutsideVolume(Call& call, uint32_t self, uint32_t out) {
  return get_word(call, self, out, [](const Buffer3dParams& p) { return static_cast<uint32_t>(p.cone_outside_volume); });
}
uint32_t DS3DB_GetMaxDistance(Call& call, uint32_t self, uint32_t out) {
  return get_word(call, self, out, [](const Buffer3dParams& p) { return bits_of(p.max_distance); });
}
uint32_t DS3DB_GetMinDistance(Call& call, uint32_t self, uint32_t out) {
  return get_word(call, self, out, [](const Buffer3dParams& p) { return bits_of(p.min_distance); });
}
uint32_t DS3DB_GetMode(Call& call, uint32_t self, uint32_t out) {
  return get_word(call, self, out, [](const Buffer3dParams& p) { return p.mode; });
}
uint32_t DS3DB_GetPosition(Call& call, uint32_t self, uint32_t out) {
  return get_vec(call, self, out, [](const Buffer3dParams& p) { return p.position; });
}
uint32_t DS3DB_GetVelocity(Call& call, uint32_t self, uint32_t out) {
  return get_vec(call, self, out, [](const Buffer3dParams& p) { return p.velocity; });
}

// The unnamed last argument, here and in the other buffer setters, is not used: buffer settings
// take effect at once, whereas the listener setters look at theirs.
uint32_t DS3DB_SetAllParameters(Call& call, uint32_t self, uint32_t in, uint32_t) {
  if (in == 0) return kEInvalidArg;
  // The whole block is gathered in a local before the lock is taken, then stored in one
  // assignment, so the mixer cannot see a half-updated set.
  Buffer3dParams p;
  p.position = read_vec3(call, in + 4);
  p.velocity = read_vec3(call, in + 16);
  p.cone_inside = call.read_u32(in + 28);
  p.cone_outside = call.read_u32(in + 32);
  p.cone_orientation = read_vec3(call, in + 36);
  p.cone_outside_volume = static_cast<int32_t>(call.read_u32(in + 48));
  p.min_distance = f32(call.read_u32(in + 52));
  p.max_distance = f32(call.read_u32(in + 56));
  p.mode = call.read_u32(in + 60);
  change_params(call, self, [&](MixBuffer& b) {
    b.params = p;
    // Writing the whole block turns 3D on as SetPosition does; a mode of kDs3dModeDisable in the
    // block still keeps the mix flat.
    b.has_3d = true;
  });
  return kSOk;
}

// Both angles change in one hold of the lock, so a reader cannot pair a new inside angle with an
// old outside one.
uint32_t DS3DB_SetConeAngles(Call& call, uint32_t self, uint32_t inside, uint32_t outside, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) {
    b.params.cone_inside = inside;
    b.params.cone_outside = outside;
  });
  return kSOk;
}
uint32_t DS3DB_SetConeOrientation(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) { b.params.cone_orientation = vec(x, y, z); });
  return kSOk;
}
uint32_t DS3DB_SetConeOutsideVolume(Call& call, uint32_t self, uint32_t volume, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) { b.params.cone_outside_volume = static_cast<int32_t>(volume); });
  return kSOk;
}
// The value arrives as a float's bit pattern and is stored unchecked; buffer_gains raises a
// maximum below the minimum up to the minimum when it mixes.
uint32_t DS3DB_SetMaxDistance(Call& call, uint32_t self, uint32_t value, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) { b.params.max_distance = f32(value); });
  return kSOk;
}
// Stored as given, so the getter returns it unchanged; the floor of 0.001 is applied in
// buffer_gains.
uint32_t DS3DB_SetMinDistance(Call& call, uint32_t self, uint32_t value, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) { b.params.min_distance = f32(value); });
  return kSOk;
}
// Does not set has_3d: a buffer that has not been turned 3D yet stays flat whatever mode is chosen
// here.
uint32_t DS3DB_SetMode(Call& call, uint32_t self, uint32_t mode, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) { b.params.mode = mode; });
  return kSOk;
}
uint32_t DS3DB_SetPosition(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t) {
  // Placing a sound turns 3D on for it, also for a buffer made without DSBCAPS_CTRL3D.
  change_params(call, self, [&](MixBuffer& b) {
    b.params.position = vec(x, y, z);
    b.has_3d = true;
  });
  return kSOk;
}
uint32_t DS3DB_SetVelocity(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t) {
  change_params(call, self, [&](MixBuffer& b) { b.params.velocity = vec(x, y, z); });
  return kSOk;
}

// ---- IDirectSound3DListener -------------------------------------------------------------------

uint32_t DS3DL_GetAllParameters(Call& call, uint32_t, uint32_t out) {
  // The block has the size of the buffer's but another layout from offset 28 on: front, top at 40,
  // then distance, rolloff and doppler factors at 52, 56 and 60.
  if (out == 0) return kEInvalidArg;
  const Listener3D l = applied_listener(call);
  call.write_u32(out, kParamsSize);
  write_3d_params(call, out + 4, l.position);
  write_3d_params(call, out + 16, l.velocity);
  write_3d_params(call, out + 28, l.front);
  write_3d_params(call, out + 40, l.top);
  call.write_u32(out + 52, bits_of(l.distance_factor));
  call.write_u32(out + 56, bits_of(l.rolloff_factor));
  call.write_u32(out + 60, bits_of(l.doppler_factor));
  return kSOk;
}

uint32_t DS3DL_GetDistanceFactor(Call& call, uint32_t, uint32_t out) {
  return get_listener_word(call, out, [](const Listener3D& l) { return l.distance_factor; });
}
uint32_t DS3DL_GetDopplerFactor(Call& call, uint32_t, uint32_t out) {
  return get_listener_word(call, out, [](const Listener3D& l) { return l.doppler_factor; });
}
uint32_t DS3DL_GetRolloffFactor(Call& call, uint32_t, uint32_t out) {
  return get_listener_word(call, out, [](const Listener3D& l) { return l.rolloff_factor; });
}

uint32_t DS3DL_GetOrientation(Call& call, uint32_t, uint32_t pFront, uint32_t pTop) {
  // Both vectors come from one copy, so front and top belong to the same orientation even if it
  // changes between the two guest writes.
  const Listener3D l = applied_listener(call);
  if (pFront != 0) write_3d_params(call, pFront, l.front);
  if (pTop != 0) write_3d_params(call, pTop, l.top);
  return kSOk;
}

uint32_t DS3DL_GetPosition(Call& call, uint32_t, uint32_t out) {
  // The mixer lock is taken and released inside applied_listener, before the guest write starts.
  if (out != 0) write_3d_params(call, out, applied_listener(call).position);
  return kSOk;
}
uint32_t DS3DL_GetVelocity(Call& call, uint32_t, uint32_t out) {
  if (out != 0) write_3d_params(call, out, applied_listener(call).velocity);
  return kSOk;
}

uint32_t DS3DL_SetAllParameters(Call& call, uint32_t, uint32_t in, uint32_t apply) {
  if (in == 0) return kEInvalidArg;
  Listener3D l;
  l.position = read_vec3(call, in + 4);
  l.velocity = read_vec3(call, in + 16);
  l.front = read_vec3(call, in + 28);
  l.top = read_vec3(call, in + 40);
  l.distance_factor = f32(call.read_u32(in + 52));
  l.rolloff_factor = f32(call.read_u32(in + 56));
  l.doppler_factor = f32(call.read_u32(in + 60));
  // Replaces the whole deferred copy, so single settings that were still waiting for a commit are
  // overwritten, even when this call is itself deferred.
  return set_listener(call, apply, [&](Listener3D& to) { to = l; });
}

uint32_t DS3DL_SetDistanceFactor(Call& call, uint32_t, uint32_t value, uint32_t apply) {
  return set_listener(call, apply, [&](Listener3D& l) { l.distance_factor = f32(value); });
}
uint32_t DS3DL_SetDopplerFactor(Call& call, uint32_t, uint32_t value, uint32_t apply) {
  return set_listener(call, apply, [&](Listener3D& l) { l.doppler_factor = f32(value); });
}
uint32_t DS3DL_SetRolloffFactor(Call& call, uint32_t, uint32_t value, uint32_t apply) {
  return set_listener(call, apply, [&](Listener3D& l) { l.rolloff_factor = f32(value); });
}
uint32_t DS3DL_SetOrientation(Call& call, uint32_t, uint32_t xf, uint32_t yf, uint32_t zf, uint32_t xt,
                              uint32_t yt, uint32_t zt, uint32_t apply) {
  // Front and top change in one hold because mix_into derives the right axis from their cross
  // product; a new front with an old top would swing the stereo image.
  return set_listener(call, apply, [&](Listener3D& l) {
    l.front = vec(xf, yf, zf);
    l.top = vec(xt, yt, zt);
  });
}
uint32_t DS3DL_SetPosition(Call& call, uint32_t, uint32_t x, uint32_t y, uint32_t z, uint32_t apply) {
  return set_listener(call, apply, [&](Listener3D& l) { l.position = vec(x, y, z); });
}
uint32_t DS3DL_SetVelocity(Call& call, uint32_t, uint32_t x, uint32_t y, uint32_t z, uint32_t apply) {
  return set_listener(call, apply, [&](Listener3D& l) { l.velocity = vec(x, y, z); });
}

uint32_t DS3DL_CommitDeferredSettings(Call& call, uint32_t) {
  MixerGuard m(*sound_of(call).mixer);
  // The deferred copy is kept, not cleared. As set_listener writes immediate settings to it too, a
  // commit with nothing pending copies equal values and does not undo them.
  m->listener = m->listener_deferred;
  return kSOk;
}

}  // namespace kavrin::dsound
