// DirectSound handlers: DirectSoundCreate and the methods of the DirectSound, sound buffer and 3D
// objects over the mixer of dsound_state.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/win32/com.h"
#include "runtime/win32/dsound_state.h"
#include "runtime/win32/handler.h"

namespace kavrin::dsound {

using namespace kavrin::win32;

// The interfaces a DirectSound object offers (dsound_table.cpp), and the older IIDs that name
// the same objects.
extern const ComInterface kDirectSound8;
// Used for primary and secondary buffers alike; both come from create_sound_buffer_object.
extern const ComInterface kSoundBuffer8;
// QueryInterface creates a new listener object at each request and enters it in neither
// reference-count map.
extern const ComInterface kListener3d;
// A 3D buffer asked for this IID returns itself with one more reference; other objects get a new
// interface object.
extern const ComInterface kSoundBuffer3d;
extern const ComInterface* const kSoundInterfaces[4];
// QueryInterface treats this IID and the next like IUnknown: the guest gets back the pointer it
// asked through.
extern const Guid kIidDirectSound;
extern const Guid kIidSoundBuffer;

// Takes the MixBuffer by value and moves it into the mixer, so callers finish filling it in first.
// Returns the guest address of the new object. Must be called without the mixer lock, which it
// takes itself.
uint32_t create_sound_buffer_object(Call& call, MixBuffer buffer);
// Each call makes a separate object with one reference, even for the same mixer id.
uint32_t create_buffer_interface(Call& call, uint64_t mixer_id);
// The defaults serve two cases: a buffer description without a format, and DSB_GetFormat on a
// buffer the mixer does not have. read_waveformat lets through one or two channels of 8 or 16
// bits.
struct WaveFormat {
  uint32_t frequency = 48000;
  uint16_t channels = 2;
  uint16_t bits = 16;
};
// The format, or the HRESULT that refuses it.
std::pair<WaveFormat, uint32_t> read_waveformat(Call& call, uint32_t address);
// The data size of a new secondary buffer for the size the guest asked.
uint32_t secondary_buffer_size(uint32_t requested);
// Play and write cursors in bytes.
std::pair<uint32_t, uint32_t> buffer_cursors(const MixBuffer& buffer);

// Shorthand for handlers, which receive a Call; it forwards to the overload that takes the whole
// state.
SoundState& sound_of(Call& call);

// dsound.dll
uint32_t DirectSoundCreate(Call& call, uint32_t lpGuid, uint32_t ppDS, uint32_t pUnkOuter);

// IUnknown and the object methods
uint32_t QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppv);
// The guest must set dwSize beforehand. A structure under 32 bytes is only cleared, yet the call
// succeeds.
uint32_t DS_GetCaps(Call& call, uint32_t self, uint32_t caps);
uint32_t DS_GetSpeakerConfig(Call& call, uint32_t self, uint32_t out);
// Returns the new count, or 1 for an address that is not a known sound buffer.
uint32_t DSB_AddRef(Call& call, uint32_t self);
// Returns the remaining count. At 0 the object, its mixer buffer and its guest memory are gone, so
// pointers from an earlier Lock are dead too.
uint32_t DSB_Release(Call& call, uint32_t self);
uint32_t DSB_GetCaps(Call& call, uint32_t self, uint32_t caps);

// IDirectSound8
uint32_t DS_CreateSoundBuffer(Call& call, uint32_t self, uint32_t desc, uint32_t ppBuffer, uint32_t outer);
// The duplicate has its own guest memory and mixer buffer, so later writes to one do not show in
// the other.
uint32_t DS_DuplicateSoundBuffer(Call& call, uint32_t self, uint32_t original, uint32_t ppDuplicate);

// IDirectSoundBuffer8
uint32_t DSB_GetCurrentPosition(Call& call, uint32_t self, uint32_t pPlay, uint32_t pWrite);
// `allocated` is the room at pwfx; under 16 bytes nothing is written there.
uint32_t DSB_GetFormat(Call& call, uint32_t self, uint32_t pwfx, uint32_t allocated, uint32_t pWritten);
uint32_t DSB_GetVolume(Call& call, uint32_t self, uint32_t out);
uint32_t DSB_GetPan(Call& call, uint32_t self, uint32_t out);
uint32_t DSB_GetFrequency(Call& call, uint32_t self, uint32_t out);
// Like DSB_GetCurrentPosition and DSB_Play, this advances a mixer without a device before it looks
// at the buffer.
uint32_t DSB_GetStatus(Call& call, uint32_t self, uint32_t out);
// What the guest writes through the returned pointers reaches the mixer only when DSB_Unlock is
// called with them and their lengths.
uint32_t DSB_Lock(Call& call, uint32_t self, uint32_t offset, uint32_t bytes, uint32_t ppv1, uint32_t pBytes1,
                  uint32_t ppv2, uint32_t pBytes2, uint32_t flags);
uint32_t DSB_Play(Call& call, uint32_t self, uint32_t reserved, uint32_t priority, uint32_t flags);
// The position is in bytes, as in DSB_GetCurrentPosition, although the mixer keeps frames.
uint32_t DSB_SetCurrentPosition(Call& call, uint32_t self, uint32_t position);
uint32_t DSB_SetFormat(Call& call, uint32_t self, uint32_t pwfx);
uint32_t DSB_SetVolume(Call& call, uint32_t self, int32_t volume);
uint32_t DSB_SetPan(Call& call, uint32_t self, int32_t pan);
// Nonzero values are limited to 100 to 200000 Hz.
uint32_t DSB_SetFrequency(Call& call, uint32_t self, uint32_t frequency);
// Clears the looping flag too, so the next DSB_Play has to ask for looping again.
uint32_t DSB_Stop(Call& call, uint32_t self);
uint32_t DSB_Unlock(Call& call, uint32_t self, uint32_t p1, uint32_t bytes1, uint32_t p2, uint32_t bytes2);

// IDirectSound3DBuffer
uint32_t DS3DB_AddRef(Call& call, uint32_t self);
// 3D buffers are counted in their own Buffer3dObject, apart from the sound buffer they belong to.
uint32_t DS3DB_Release(Call& call, uint32_t self);
uint32_t DS3DB_GetAllParameters(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetConeAngles(Call& call, uint32_t self, uint32_t pInside, uint32_t pOutside);
uint32_t DS3DB_GetConeOrientation(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetConeOutsideVolume(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetMaxDistance(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetMinDistance(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetMode(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetPosition(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_GetVelocity(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DB_SetAllParameters(Call& call, uint32_t self, uint32_t in, uint32_t apply);
// In DirectSound's 3D setters the last argument, `apply`, selects between taking effect at once
// and waiting for CommitDeferredSettings.
uint32_t DS3DB_SetConeAngles(Call& call, uint32_t self, uint32_t inside, uint32_t outside, uint32_t apply);
uint32_t DS3DB_SetConeOrientation(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t apply);
uint32_t DS3DB_SetConeOutsideVolume(Call& call, uint32_t self, uint32_t volume, uint32_t apply);
uint32_t DS3DB_SetMaxDistance(Call& call, uint32_t self, uint32_t value, uint32_t apply);
uint32_t DS3DB_SetMinDistance(Call& call, uint32_t self, uint32_t value, uint32_t apply);
uint32_t DS3DB_SetMode(Call& call, uint32_t self, uint32_t mode, uint32_t apply);
// DirectSound passes coordinates as 32-bit floats. They arrive here as raw argument words, so a
// handler must reinterpret the bits and not convert the integer value.
uint32_t DS3DB_SetPosition(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t apply);
uint32_t DS3DB_SetVelocity(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t apply);

// IDirectSound3DListener
uint32_t DS3DL_GetAllParameters(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DL_GetDistanceFactor(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DL_GetDopplerFactor(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DL_GetOrientation(Call& call, uint32_t self, uint32_t pFront, uint32_t pTop);
uint32_t DS3DL_GetPosition(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DL_GetRolloffFactor(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DL_GetVelocity(Call& call, uint32_t self, uint32_t out);
uint32_t DS3DL_SetAllParameters(Call& call, uint32_t self, uint32_t in, uint32_t apply);
uint32_t DS3DL_SetDistanceFactor(Call& call, uint32_t self, uint32_t value, uint32_t apply);
uint32_t DS3DL_SetDopplerFactor(Call& call, uint32_t self, uint32_t value, uint32_t apply);
// Two vectors in one call: the front direction first, then the top direction.
uint32_t DS3DL_SetOrientation(Call& call, uint32_t self, uint32_t xf, uint32_t yf, uint32_t zf, uint32_t xt,
                              uint32_t yt, uint32_t zt, uint32_t apply);
uint32_t DS3DL_SetPosition(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t apply);
uint32_t DS3DL_SetRolloffFactor(Call& call, uint32_t self, uint32_t value, uint32_t apply);
uint32_t DS3DL_SetVelocity(Call& call, uint32_t self, uint32_t x, uint32_t y, uint32_t z, uint32_t apply);
// In DirectSound the listener commits the deferred settings of the 3D buffers as well as its own.
uint32_t DS3DL_CommitDeferredSettings(Call& call, uint32_t self);

}  // namespace kavrin::dsound
