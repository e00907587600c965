// DirectSound objects: creation, the sound buffer methods, QueryInterface, the capability
// queries and the reference counts of sound buffers.
#include "runtime/win32/dsound.h"

#include <cstring>

#include <algorithm>
#include <cmath>
#include <optional>

#include "runtime/win32/dsound_state.h"
#include "runtime/win32/user32_state.h"

namespace kavrin::dsound {

namespace {

// Serves guest calls on DirectSound objects by changing the state of a software mixer. A sound
// buffer lives in two places: a BufferObject found by its guest address, with a reference count
// and a guest memory region, and a MixBuffer found by mixer id, with the samples and play state.
// Lock hands out pointers into the guest region and Unlock copies what was written there into the
// mixer. Most other buffer methods go through with_buffer, which finds both halves and holds the
// mixer lock while one small change or read is made. The last Release removes both halves and the
// region.
constexpr uint32_t kCapsPrimaryBuffer = 0x1;
constexpr uint32_t kCaps3d = 0x10;
constexpr uint32_t kPlayLooping = 0x1;
constexpr uint32_t kLockFromWriteCursor = 0x1;
constexpr uint32_t kLockEntireBuffer = 0x2;
constexpr uint32_t kStatusPlaying = 0x1;
constexpr uint32_t kStatusLooping = 0x4;

// The structures as far as they are written; a larger dwSize is not followed past them.
constexpr uint32_t kDsCapsSize = 96;
// Limits for clear_caps: 20 bytes are five 32-bit fields, dwSize included.
constexpr uint32_t kDsbCapsSize = 20;

// Stays at the maximum, since wrapping to 0 would make the next DSB_Release destroy an object
// still in use.
uint32_t saturating_inc(uint32_t n) { return n == 0xFFFFFFFF ? n : n + 1; }

// The pointer refers into the object map, so it ends with the entry; DSB_Release copies the object
// before erasing it.
BufferObject* buffer_object(Call& call, uint32_t self) {
  auto& objects = sound_of(call).buffer_objects;
  auto it = objects.find(self);
  return it == objects.end() ? nullptr : &it->second;
}

// Takes the Mixer itself, so the caller must already hold a MixerGuard, and the result may be used
// only while that guard lives.
MixBuffer* mix_buffer(Mixer& m, uint64_t id) {
  auto it = m.buffers.find(id);
  return it == m.buffers.end() ? nullptr : &it->second;
}

// Runs `f` on the object's MixBuffer under the mixer lock; false when there is none. The
// advance without a device comes first where the method asks for it.
template <typename F>
bool with_buffer(Call& call, uint32_t self, bool advance, F&& f) {
  BufferObject* object = buffer_object(call, self);
  // On false, `f` has not run, so callers set their defaults before the call and still answer the
  // guest with them.
  if (object == nullptr) return false;
  MixerGuard m(*sound_of(call).mixer);
  if (advance) advance_without_device(*m);
  MixBuffer* b = mix_buffer(*m, object->mixer_id);
  if (b == nullptr) return false;
  // `f` runs with the lock held. The callers only copy values in or out here and write guest
  // memory afterwards, so a guest fault cannot happen under the lock.
  f(*b);
  return true;
}

void write_if(Call& call, uint32_t address, uint32_t value) {
  if (address != 0) call.write_u32(address, value);
}

// Zeroes the structure after dwSize, up to the size the method fills.
uint32_t clear_caps(Call& call, uint32_t address, uint32_t limit) {
  const uint32_t size = call.read_u32(address);
  const uint32_t end = std::min(size, limit);
  // With dwSize 100 and a limit of 96, the 92 bytes from address + 4 are zeroed. Below 5 there is
  // nothing after dwSize to clear, and end - 4 could wrap around. The returned size is the guest's
  // own, not the limited one.
  if (size >= 5) call.zero(address + 4, end - 4);
  return size;
}

}  // namespace

SoundState& sound_of(Call& call) { return sound_of(call.state()); }

uint32_t create_sound_buffer_object(Call& call, MixBuffer buffer) {
  const uint32_t size = static_cast<uint32_t>(buffer.data.size());
  // A primary or empty buffer gets no guest memory; region 0 is what DSB_Lock later refuses. The
  // size has to be read before the buffer is moved into the mixer.
  const uint32_t region = size == 0 || buffer.primary ? 0 : heap_block(call, size);
  uint64_t id = 0;
  {
    // The inner scope releases the mixer lock before the COM object is created.
    MixerGuard m(*sound_of(call).mixer);
    id = mixer_add_buffer(*m, std::move(buffer));
  }
  const uint32_t object = create_com_object(call, kSoundBuffer8);
  // The size is recorded as 0 when there is no region, so the two fields agree. The new object
  // starts with one reference, which belongs to the guest.
  sound_of(call).buffer_objects.insert_or_assign(object, BufferObject{id, region, region == 0 ? 0 : size, 1});
  return object;
}

uint32_t create_buffer_interface(Call& call, uint64_t mixer_id) {
  const uint32_t object = create_com_object(call, kSoundBuffer3d);
  // The 3D interface refers to its buffer by mixer id and has a reference count of its own,
  // starting at 1.
  sound_of(call).buffer3d_objects.insert_or_assign(object, Buffer3dObject{mixer_id, 1});
  return object;
}

std::pair<WaveFormat, uint32_t> read_waveformat(Call& call, uint32_t address) {
  // Yields nothing for an address outside the arena, so a bad pointer becomes an error code and
  // not a guest fault. A 2-byte field lands in the low half of the zeroed word, which relies on a
  // little-endian host.
  auto word = [&](uint32_t offset, uint32_t width) -> std::optional<uint32_t> {
    auto bytes = arena_slice(call.arena(), address + offset, width);
    if (!bytes) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, bytes->data(), width);
    return v;
  };
  // Bytes 8 to 13 hold the byte rate and block alignment. They are not read, because both follow
  // from the fields that are.
  auto tag = word(0, 2);
  auto channels = word(2, 2);
  auto rate = word(4, 4);
  auto bits = word(14, 2);
  if (!tag || !channels || !rate || !bits) return {{}, kEInvalidArg};
  // Tag 1 is plain PCM. An unreadable structure gives kEInvalidArg above, a readable but
  // unsupported one kDsErrBadFormat.
  if (*tag != 1 || *channels < 1 || *channels > 2 || *rate == 0 || (*bits != 8 && *bits != 16)) {
    return {{}, kDsErrBadFormat};
  }
  return {WaveFormat{*rate, static_cast<uint16_t>(*channels), static_cast<uint16_t>(*bits)}, kSOk};
}

uint32_t secondary_buffer_size(uint32_t requested) {
  // Windows takes 4 to 0x0FFFFFFF bytes as asked; the others get a usable size instead.
  if (requested == 0) return 0x10000;
  // So a request for 2 bytes becomes 4096, and 0x10000000 becomes 0x400000. This keeps the
  // allocation in DS_CreateSoundBuffer under 256 MiB.
  if (requested < 4) return 4096;
  if (requested > 0x0FFFFFFF) return 0x400000;
  return requested;
}

std::pair<uint32_t, uint32_t> buffer_cursors(const MixBuffer& b) {
  const uint64_t frames = b.frames();
  // Without frames the remainders below would divide by zero.
  if (frames == 0) return {0, 0};
  const double pos = std::floor(b.play_pos);
  // The negated test also sends NaN to 0. Converting a double of 2^64 or more to uint64_t is
  // undefined, so such positions are capped first.
  const uint64_t p = !(pos > 0) ? 0 : pos >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(pos);
  // The write cursor runs 1024 frames ahead, or a quarter of a buffer shorter than 4096 frames;
  // both rules give 1024 at 4096.
  const uint64_t lead = frames < 4096 ? frames / 4 : 1024;
  const uint64_t align = b.block_align();
  const uint64_t play = (p % frames) * align;
  // With 16384 frames of 4 bytes and a play position of 16000.5, play is 16000 * 4 = 64000. Write
  // is (16000 + 1024) % 16384 = 640 frames, which is byte 2560.
  const uint64_t write = ((p % frames + lead) % frames) * align;
  return {static_cast<uint32_t>(play), static_cast<uint32_t>(write)};
}

// ---- dsound.dll and IDirectSound8 ---------------------------------------------------------

uint32_t DirectSoundCreate(Call& call, uint32_t, uint32_t ppDS, uint32_t) {
  if (ppDS == 0) return kEInvalidArg;
  // The audio is opened on each creation call, before the guest has any object it could play
  // through.
  open_audio(sound_of(call), ui_of(call.state()).platform.get());
  call.write_u32(ppDS, create_com_object(call, kDirectSound8));
  return kSOk;
}

uint32_t DS_CreateSoundBuffer(Call& call, uint32_t, uint32_t desc, uint32_t ppBuffer, uint32_t) {
  if (desc == 0 || ppBuffer == 0) return kEInvalidArg;
  const uint32_t flags = call.read_u32(desc + 4);
  const uint32_t requested = call.read_u32(desc + 8);
  const uint32_t format_address = call.read_u32(desc + 16);
  WaveFormat format;
  // Without a format pointer the WaveFormat defaults stay: 48000 Hz, stereo, 16 bits.
  if (format_address != 0) {
    auto [read, hr] = read_waveformat(call, format_address);
    if (hr != kSOk) {
      // The guest's pointer is cleared on a refused format, so it never keeps a stale object
      // address.
      call.write_u32(ppBuffer, 0);
      return hr;
    }
    format = read;
  }
  MixBuffer b;
  b.primary = (flags & kCapsPrimaryBuffer) != 0;
  const uint32_t size = b.primary ? 0 : secondary_buffer_size(requested);
  // Fills with silence: 8-bit PCM is unsigned with its middle at 0x80, while 16-bit samples are
  // signed and rest at 0.
  b.data.assign(size, format.bits < 9 ? 0x80 : 0);
  b.has_3d = (flags & kCaps3d) != 0;
  b.frequency = format.frequency;
  b.channels = format.channels;
  b.bits = format.bits;
  b.flags = flags;
  call.write_u32(ppBuffer, create_sound_buffer_object(call, std::move(b)));
  return kSOk;
}

uint32_t DS_DuplicateSoundBuffer(Call& call, uint32_t, uint32_t original, uint32_t ppDuplicate) {
  if (original == 0 || ppDuplicate == 0) return kEInvalidArg;
  BufferObject* source = buffer_object(call, original);
  if (source == nullptr) return kEFail;
  // A copy, so nothing below depends on the source's map entry while a new entry is added to the
  // same map.
  const BufferObject src = *source;
  // Gets the mixer without a guard, unlike mix_buffer, so no MixerGuard is held at this point.
  std::optional<MixBuffer> copy = duplicate_mix_buffer(*sound_of(call).mixer, src.mixer_id);
  if (!copy) return kEFail;
  const uint32_t object = create_sound_buffer_object(call, std::move(*copy));
  const uint32_t region = sound_of(call).buffer_objects.at(object).data_region;
  // The mixer copy does not cover the guest region, which can hold bytes written but not yet
  // unlocked. They are copied over separately, so a later Lock of the duplicate shows the same
  // content.
  if (region != 0 && src.data_region != 0 && src.size != 0) {
    auto bytes = call.read_bytes(src.data_region, src.size);
    // Taken out of guest memory first, so the write does not read from a view of the arena it is
    // changing.
    const std::vector<uint8_t> saved(bytes.begin(), bytes.end());
    call.write_bytes(region, saved.data(), saved.size());
  }
  call.write_u32(ppDuplicate, object);
  return kSOk;
}

namespace {

// The interface an IID asks for, compared whole; none for an unreadable or unknown IID.
enum class Asked { Same, Listener, Buffer3d, None };

// The IID is read through arena_slice, so an address outside the arena leads to kENoInterface and
// not to a fault.
Asked asked_interface(Call& call, uint32_t riid) {
  if (riid == 0) return Asked::None;
  auto bytes = arena_slice(call.arena(), riid, 16);
  if (!bytes) return Asked::None;
  Guid g;
  std::memcpy(g.data(), bytes->data(), g.size());
  if (g == kIidUnknown || g == kIidDirectSound || g == kIidSoundBuffer || g == kDirectSound8.iid ||
      g == kSoundBuffer8.iid) {
    return Asked::Same;
  }
  if (g == kListener3d.iid) return Asked::Listener;
  if (g == kSoundBuffer3d.iid) return Asked::Buffer3d;
  return Asked::None;
}

}  // namespace

uint32_t QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppv) {
  if (ppv == 0) return kEInvalidArg;
  SoundState& sound = sound_of(call);
  uint32_t answer = 0;
  switch (asked_interface(call, riid)) {
    case Asked::Same:
      // Sound buffers and 3D buffers are the two kinds counted here; any other object is handed
      // back without a count change.
      if (auto it = sound.buffer_objects.find(self); it != sound.buffer_objects.end()) {
        it->second.ref_count = saturating_inc(it->second.ref_count);
      } else if (auto it3 = sound.buffer3d_objects.find(self); it3 != sound.buffer3d_objects.end()) {
        it3->second.ref_count = saturating_inc(it3->second.ref_count);
      }
      answer = self;
      break;
    case Asked::Listener:
      answer = create_com_object(call, kListener3d);
      break;
    case Asked::Buffer3d:
      if (auto it3 = sound.buffer3d_objects.find(self); it3 != sound.buffer3d_objects.end()) {
        it3->second.ref_count = saturating_inc(it3->second.ref_count);
        answer = self;
      } else {
        auto it = sound.buffer_objects.find(self);
        // A sound buffer gets a new 3D interface tied to its mixer id. Any other object gets one
        // with id 0.
        answer = create_buffer_interface(call, it == sound.buffer_objects.end() ? 0 : it->second.mixer_id);
      }
      break;
    case Asked::None:
      // COM expects the output pointer to be null when the interface is refused.
      call.write_u32(ppv, 0);
      return kENoInterface;
  }
  call.write_u32(ppv, answer);
  return kSOk;
}

uint32_t DS_GetCaps(Call& call, uint32_t, uint32_t caps) {
  if (caps == 0) return kEInvalidArg;
  const uint32_t size = clear_caps(call, caps, kDsCapsSize);
  // The seven values fill offsets 4 to 31, so they are written only if the guest's structure holds
  // all of them.
  if (size < 32) return kSOk;
  static constexpr uint32_t kValues[] = {0x00000CF0, 100, 100000, 1, 32, 32, 32};
  for (uint32_t i = 0; i < 7; ++i) call.write_u32(caps + 4 + 4 * i, kValues[i]);
  return kSOk;
}

uint32_t DS_GetSpeakerConfig(Call& call, uint32_t, uint32_t out) {
  write_if(call, out, 0);
  return kSOk;
}

// ---- Reference counts and capabilities of sound buffers -------------------------------------

uint32_t DSB_AddRef(Call& call, uint32_t self) {
  BufferObject* object = buffer_object(call, self);
  if (object == nullptr) return 1;
  object->ref_count = saturating_inc(object->ref_count);
  return object->ref_count;
}

uint32_t DSB_Release(Call& call, uint32_t self) {
  BufferObject* object = buffer_object(call, self);
  if (object == nullptr) return 0;
  // The test keeps a count of 0 from wrapping to the maximum.
  if (object->ref_count > 0) --object->ref_count;
  if (object->ref_count > 0) return object->ref_count;
  // Erasing the entry ends `object`, and the mixer id and region are still needed afterwards.
  const BufferObject gone = *object;
  sound_of(call).buffer_objects.erase(self);
  {
    MixerGuard m(*sound_of(call).mixer);
    // A broken mixer is left alone, but the guest memory below is still freed.
    if (!m.broken()) m->buffers.erase(gone.mixer_id);
  }
  if (gone.data_region != 0) (void)heap_free(call.heap(), call.arena(), gone.data_region);
  return 0;
}

uint32_t DSB_GetCaps(Call& call, uint32_t self, uint32_t caps) {
  if (caps == 0) return kEInvalidArg;
  const uint32_t size = clear_caps(call, caps, kDsbCapsSize);
  BufferObject* object = buffer_object(call, self);
  if (object == nullptr) return kSOk;
  // This is the size of the guest region, so a primary buffer reports 0.
  const uint32_t bytes = object->size;
  std::optional<uint32_t> flags;
  with_buffer(call, self, false, [&](MixBuffer& b) { flags = b.flags; });
  // Offsets 4 and 8 need 12 bytes; the remaining fields stay at the zeros from clear_caps.
  if (size >= 12) {
    call.write_u32(caps + 4, flags.value_or(0));
    call.write_u32(caps + 8, bytes);
  }
  return kSOk;
}

// ---- IDirectSoundBuffer8 --------------------------------------------------------------------

uint32_t DSB_GetCurrentPosition(Call& call, uint32_t self, uint32_t pPlay, uint32_t pWrite) {
  std::pair<uint32_t, uint32_t> cursors{0, 0};
  // Asks for the advance, so a guest polling the cursors sees them move even when no audio device
  // drives the mixer.
  with_buffer(call, self, true, [&](MixBuffer& b) { cursors = buffer_cursors(b); });
  write_if(call, pPlay, cursors.first);
  write_if(call, pWrite, cursors.second);
  return kSOk;
}

uint32_t DSB_GetFormat(Call& call, uint32_t self, uint32_t pwfx, uint32_t allocated, uint32_t pWritten) {
  WaveFormat f;
  with_buffer(call, self, false, [&](MixBuffer& b) { f = {b.frequency, b.channels, b.bits}; });
  // Written even when pwfx is null, so the guest can ask for the size first and fetch the
  // structure in a second call.
  write_if(call, pWritten, 18);
  if (pwfx == 0 || allocated < 16) return kSOk;
  const uint16_t block_align = static_cast<uint16_t>(f.channels * (f.bits / 8));
  auto u16 = [&](uint32_t offset, uint16_t v) { call.write_bytes(pwfx + offset, &v, 2); };
  u16(0, 1);
  u16(2, f.channels);
  call.write_u32(pwfx + 4, f.frequency);
  // For 48000 Hz, stereo, 16 bits: block alignment 2 * 2 = 4, so 192000 bytes per second.
  call.write_u32(pwfx + 8, f.frequency * block_align);
  u16(12, block_align);
  u16(14, f.bits);
  // The extra-size field lies past the 16-byte form of the structure, so it is written only when
  // the guest made room for it.
  if (allocated >= 18) u16(16, 0);
  return kSOk;
}

uint32_t DSB_GetVolume(Call& call, uint32_t self, uint32_t out) {
  if (out == 0) return kSOk;
  int32_t v = 0;
  with_buffer(call, self, false, [&](MixBuffer& b) { v = b.volume; });
  call.write_u32(out, static_cast<uint32_t>(v));
  return kSOk;
}

uint32_t DSB_GetPan(Call& call, uint32_t self, uint32_t out) {
  if (out == 0) return kSOk;
  int32_t v = 0;
  with_buffer(call, self, false, [&](MixBuffer& b) { v = b.pan; });
  call.write_u32(out, static_cast<uint32_t>(v));
  return kSOk;
}

uint32_t DSB_GetFrequency(Call& call, uint32_t self, uint32_t out) {
  if (out == 0) return kSOk;
  uint32_t v = 48000;
  with_buffer(call, self, false, [&](MixBuffer& b) { v = b.frequency; });
  call.write_u32(out, v);
  return kSOk;
}

uint32_t DSB_GetStatus(Call& call, uint32_t self, uint32_t out) {
  if (out == 0) return kSOk;
  uint32_t status = 0;
  with_buffer(call, self, true, [&](MixBuffer& b) {
    // Looping is reported only together with playing, so the result is 0, 1 or 5.
    if (b.playing) status = kStatusPlaying | (b.looping ? kStatusLooping : 0);
  });
  call.write_u32(out, status);
  return kSOk;
}

uint32_t DSB_Lock(Call& call, uint32_t self, uint32_t offset, uint32_t bytes, uint32_t ppv1, uint32_t pBytes1,
                  uint32_t ppv2, uint32_t pBytes2, uint32_t flags) {
  BufferObject* object = buffer_object(call, self);
  if (object == nullptr) return kEFail;
  if (object->data_region == 0 || object->size == 0) return kEInvalidArg;
  const uint32_t region = object->data_region;
  const uint32_t size = object->size;
  uint32_t length = 0;
  if (flags & kLockEntireBuffer) {
    offset = 0;
    length = size;
  } else {
    if (flags & kLockFromWriteCursor) {
      offset = 0;
      // The offset was set to 0 just before, so it stays defined if the mixer has no such buffer.
      with_buffer(call, self, false, [&](MixBuffer& b) { offset = buffer_cursors(b).second; });
    }
    // Wrapping here keeps offset below size, without which size - offset in the split could wrap
    // around.
    offset %= size;
    length = std::min(bytes, size);
  }
  // The range is split at the end of the buffer. With size 1000, offset 900 and 300 bytes, the
  // first part is 100 bytes at region + 900 and the second 200 bytes at region. Without a wrap the
  // second pointer is null and its length 0.
  const uint32_t first = std::min(size - offset, length);
  const uint32_t second = length - first;
  write_if(call, ppv1, region + offset);
  write_if(call, pBytes1, first);
  if (ppv2 != 0) call.write_u32(ppv2, size - offset < length ? region : 0);
  write_if(call, pBytes2, second);
  return kSOk;
}

uint32_t DSB_Play(Call& call, uint32_t self, uint32_t, uint32_t, uint32_t flags) {
  // The advance runs before the flags change. play_pos is not touched, so playback goes on from
  // where Stop or SetCurrentPosition left it.
  with_buffer(call, self, true, [&](MixBuffer& b) {
    b.playing = true;
    b.looping = (flags & kPlayLooping) != 0;
  });
  return kSOk;
}

uint32_t DSB_SetCurrentPosition(Call& call, uint32_t self, uint32_t position) {
  with_buffer(call, self, false, [&](MixBuffer& b) {
    const uint64_t frames = b.frames();
    if (frames == 0) {
      b.play_pos = 0;
      return;
    }
    // Byte positions are rounded down to a whole frame: with 4-byte frames, 1030 becomes frame
    // 257. Positions past the end wrap around.
    uint64_t frame = position / b.block_align();
    if (frame >= frames) frame %= frames;
    b.play_pos = static_cast<double>(frame);
  });
  return kSOk;
}

uint32_t DSB_SetFormat(Call& call, uint32_t self, uint32_t pwfx) {
  if (pwfx == 0) return kEInvalidArg;
  auto [format, hr] = read_waveformat(call, pwfx);
  if (hr != kSOk) return hr;
  // Only the description changes: the samples are not converted and play_pos is kept. A refused
  // format returns earlier and leaves the buffer as it was.
  with_buffer(call, self, false, [&](MixBuffer& b) {
    b.frequency = format.frequency;
    b.channels = format.channels;
    b.bits = format.bits;
  });
  return kSOk;
}

uint32_t DSB_SetVolume(Call& call, uint32_t self, int32_t volume) {
  // DirectSound counts in hundredths of a decibel, so the range is -100 dB to full volume; louder
  // requests are cut to 0.
  with_buffer(call, self, false, [&](MixBuffer& b) { b.volume = std::clamp(volume, -10000, 0); });
  return kSOk;
}

uint32_t DSB_SetPan(Call& call, uint32_t self, int32_t pan) {
  with_buffer(call, self, false, [&](MixBuffer& b) { b.pan = std::clamp(pan, -10000, 10000); });
  return kSOk;
}

uint32_t DSB_SetFrequency(Call& call, uint32_t self, uint32_t frequency) {
  // Zero is accepted but changes nothing; without this test the clamp would turn it into 100 Hz.
  if (frequency == 0) return kSOk;
  with_buffer(call, self, false, [&](MixBuffer& b) { b.frequency = std::clamp<uint32_t>(frequency, 100, 200000); });
  return kSOk;
}

uint32_t DSB_Stop(Call& call, uint32_t self) {
  with_buffer(call, self, false, [&](MixBuffer& b) {
    b.playing = false;
    b.looping = false;
  });
  return kSOk;
}

uint32_t DSB_Unlock(Call& call, uint32_t self, uint32_t p1, uint32_t bytes1, uint32_t p2, uint32_t bytes2) {
  BufferObject* object = buffer_object(call, self);
  if (object == nullptr || object->data_region == 0 || object->size == 0) return kSOk;
  const uint32_t region = object->data_region;
  // A guest fault is raised after the mixer lock is released, so it does not mark the lock.
  std::optional<ArenaError> failure;
  {
    MixerGuard m(*sound_of(call).mixer);
    MixBuffer* b = mix_buffer(*m, object->mixer_id);
    if (b == nullptr) return kSOk;
    for (auto [p, n] : {std::pair{p1, bytes1}, std::pair{p2, bytes2}}) {
      // Either part may be absent, as the second is when Lock did not wrap. A pointer below the
      // region is skipped because the subtraction below would wrap.
      if (p == 0 || n == 0 || p < region) continue;
      const uint64_t d = p - region;
      if (d >= b->data.size()) continue;
      // The copy ends at the end of the mixer's data however long the guest says the part is. With
      // 1000 bytes of data, d = 900 and n = 300, 100 bytes are copied.
      const uint64_t len = std::min<uint64_t>(b->data.size() - d, n);
      auto bytes = arena_slice(call.arena(), p, len);
      if (!bytes) {
        failure = bytes.error();
        // A part already copied stays in the mixer; the fault concerns just the part that could
        // not be read.
        break;
      }
      std::memcpy(b->data.data() + d, bytes->data(), len);
    }
  }
  if (failure) fault(*failure);
  return kSOk;
}

}  // namespace kavrin::dsound
