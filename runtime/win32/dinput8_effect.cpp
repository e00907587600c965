// DirectInput force feedback: one constant-force effect type, played as a rumble of the open game
// controller with one strength for both motors.
#include <algorithm>
#include <cstdlib>

#include "runtime/win32/dinput8.h"
#include "runtime/win32/user32_state.h"

namespace kavrin {

// Multiplies three strengths, each 0 to 10000, and scales the product to SDL's 0 to 65535.
// Magnitude 5000 at full gains gives 5000 after the division and 32767 as the result.
uint16_t rumble_strength(uint32_t magnitude, uint32_t gain, uint32_t device_gain) {
  // The product can reach 10^12, so the first factor is widened to 64 bits before multiplying.
  const uint64_t p = uint64_t{std::min(magnitude, 10000u)} * std::min(gain, 10000u) * std::min(device_gain, 10000u);
  const uint64_t q = p / 100000000;
  return static_cast<uint16_t>(q * 65535 / 10000);
}

}  // namespace kavrin

namespace kavrin::dinput8 {

namespace {

constexpr Guid kConstantForce = make_guid(0x13541C20, 0x8E33, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35});
constexpr uint32_t kInfoSize = 292;  // DIEFFECTINFOA
// The longest rumble sent in one request; it also stands in for an infinite duration.
constexpr uint32_t kMaxRumbleMs = 60000;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Keyed by the guest address of the effect object. It holds the effects of all devices, so
// per-device work must compare the device field.
std::unordered_map<uint32_t, DInputEffect>& effects_of(Call& call) { return dinput_of(call.state()).effects; }

// The pointer leads into the map and must not be used after the effect is erased.
DInputEffect* effect_of(Call& call, uint32_t self) {
  auto& effects = effects_of(call);
  auto it = effects.find(self);
  return it == effects.end() ? nullptr : &it->second;
}

uint32_t* effect_count(Call& call, uint32_t self) {
  DInputEffect* e = effect_of(call, self);
  return e ? &e->ref_count : nullptr;
}

// The last rumble sent wins, whichever effect sent it; without a controller nothing vibrates.
void reissue_rumble(Win32State& state, uint16_t low, uint16_t high, uint32_t ms) {
  // The controller and the rumble function are both optional; without either the call does
  // nothing, and the effect handlers still succeed.
  SdlPlatform* platform = ui_of(state).platform.get();
  if (platform == nullptr || platform->controller == nullptr || platform->SDL_GameControllerRumble == nullptr) return;
  platform->SDL_GameControllerRumble(platform->controller, low, high, ms);
}

// Zero strength ends the current rumble, even one that another effect started.
void stop_rumble(Call& call) { reissue_rumble(call.state(), 0, 0, 0); }

// The gain is read from the device at each start or update, so a later change of the device gain
// reaches a running rumble only with the next one.
uint16_t strength_of(Call& call, const DInputEffect& e) {
  const DInputDevice* d = device_of(call, e.device);
  // An effect whose device is no longer found plays at full device gain.
  return rumble_strength(e.magnitude, e.gain, d ? d->ff_gain : 10000);
}

// A committed-memory read that answers nothing instead of stopping the thread.
std::optional<uint32_t> try_read_u32(Call& call, uint32_t address) {
  auto r = arena_read_u32(call.arena(), address);
  return r ? std::optional<uint32_t>(*r) : std::nullopt;
}

// Turns a signed force into a strength from 0 to 10000, dropping the direction: -3000 becomes
// 3000. The 64-bit step lets the most negative 32-bit value be negated without overflow.
uint32_t abs_i32(uint32_t v) {
  const int64_t s = static_cast<int32_t>(v);
  return static_cast<uint32_t>(std::min<int64_t>(s < 0 ? -s : s, 10000));
}

// Takes duration, gain and magnitude from a DIEFFECT whatever its flags say.
bool read_dieffect(Call& call, uint32_t peff, DInputEffect& e) {
  // 52 bytes reach through the pointer to the type-specific data, the last field needed here.
  if (call.read_u32(peff) < 52) return false;
  auto duration = try_read_u32(call, peff + 8);
  auto gain = try_read_u32(call, peff + 16);
  auto cb = try_read_u32(call, peff + 44);
  auto lpv = try_read_u32(call, peff + 48);
  // Nothing has been stored in the effect yet, so an unreadable field leaves it as it was.
  if (!duration || !gain || !cb || !lpv) return false;
  e.duration = *duration;
  e.gain = std::min(*gain, 10000u);
  // Without type-specific data the effect keeps the magnitude it had, while duration and gain are
  // already taken.
  if (*cb < 4 || *lpv == 0) return true;
  const auto first = try_read_u32(call, *lpv);
  // The size of the type-specific data chooses how it is read: 4 bytes are one signed force.
  if (*cb == 4) {
    e.magnitude = first ? abs_i32(*first) : 0;
  } else if (*cb == 8) {
    // Two signed values, as in a ramp: the stronger end is played throughout, so -3000 and 7000
    // give 7000.
    const uint32_t a = first ? abs_i32(*first) : 0;
    const auto second = try_read_u32(call, *lpv + 4);
    e.magnitude = second ? std::max(a, abs_i32(*second)) : a;
  } else {
    // Any other size is read as an unsigned magnitude in the first dword; if that cannot be read,
    // full strength is assumed.
    e.magnitude = first ? std::min(*first, 10000u) : 10000;
  }
  return true;
}

uint32_t one_iteration_ms(uint32_t duration) {
  // Durations are in microseconds and SDL wants milliseconds: 250000 becomes 250. Less than 1000
  // is raised to 1 ms, so that a short effect does not turn into a request for no time.
  return duration == kInfinite ? kMaxRumbleMs : std::min(std::max(duration / 1000, 1u), kMaxRumbleMs);
}

}  // namespace

uint32_t DIDev8_CreateEffect(Call& call, uint32_t self, uint32_t rguid, uint32_t lpeff, uint32_t ppdeff, uint32_t) {
  if (ppdeff == 0) return kEInvalidArg;
  DInputEffect e;
  e.device = self;
  // The requested type is kept for GetEffectGuid but not checked, and it has no influence on how
  // the effect plays.
  e.guid = rguid != 0 ? read_guid(call, rguid) : kConstantForce;
  const uint32_t object = create_com_object(call, kInputEffect);
  if (lpeff != 0 && !read_dieffect(call, lpeff, e)) {
    call.write_u32(ppdeff, 0);
    return kEInvalidArg;
  }
  // The effect is stored before the guest learns its address, so the first call on the object
  // finds it.
  effects_of(call).insert_or_assign(object, e);
  call.write_u32(ppdeff, object);
  return kSOk;
}

uint32_t DIDev8_EnumEffects(Call& call, uint32_t, uint32_t lpCallback, uint32_t pvRef, uint32_t) {
  if (lpCallback == 0) return kEInvalidArg;
  // One effect type: the callback's answer changes nothing.
  enumerate(call, kInfoSize, lpCallback, pvRef, 1, [&](uint32_t block, size_t) {
    call.write_u32(block, kInfoSize);
    write_guid(call, block + 4, kConstantForce);
    call.write_u32(block + 20, 1);
    write_fixed_name(call, block + 32, "Constant Force");
  });
  return kSOk;
}

uint32_t DIDev8_GetEffectInfo(Call& call, uint32_t, uint32_t pdei, uint32_t rguid) {
  if (pdei == 0) return kEInvalidArg;
  const uint32_t size = call.read_u32(pdei);
  if (size < 32) return kEInvalidArg;
  // A larger dwSize than the structure's own must not clear the caller's memory beyond it.
  call.zero(pdei + 4, std::min(size, kInfoSize) - 4);
  write_guid(call, pdei + 4, rguid != 0 ? read_guid(call, rguid) : kConstantForce);
  call.write_u32(pdei + 20, 1);
  // The name ends at byte 292, so it is left out when the guest's structure is shorter.
  if (size >= kInfoSize) write_fixed_name(call, pdei + 32, "Constant Force");
  return kSOk;
}

uint32_t DIDev8_GetForceFeedbackState(Call& call, uint32_t self, uint32_t pdwOut) {
  if (pdwOut == 0) return kEInvalidArg;
  bool playing = false;
  for (const auto& [address, e] : effects_of(call)) playing |= e.device == self && e.playing;
  // Bit 0x2, DIGFFS_STOPPED, is cleared while at least one effect of this device is marked as
  // playing.
  call.write_u32(pdwOut, playing ? 1 : 3);
  return kSOk;
}

uint32_t DIDev8_SendForceFeedbackCommand(Call& call, uint32_t self, uint32_t dwFlags) {
  if ((dwFlags & 0x3) == 0) return kSOk;  // pause, continue and the actuator switches do nothing
  // Both reset and stop-all lead here. The effects stay in the map with their parameters and can
  // be started again.
  for (auto& [address, e] : effects_of(call)) {
    if (e.device == self) e.playing = false;
  }
  stop_rumble(call);
  return kSOk;
}

uint32_t DIEff_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj) {
  return query_interface(call, self, riid, ppvObj, kInputEffect.iid, [&] { return effect_count(call, self); });
}

uint32_t DIEff_AddRef(Call& call, uint32_t self) { return add_ref(effect_count(call, self)); }

uint32_t DIEff_Release(Call& call, uint32_t self) {
  DInputEffect* e = effect_of(call, self);
  if (e == nullptr) return 0;
  if (e->ref_count > 1) return --e->ref_count;
  // Kept aside because erasing the effect makes e invalid.
  const bool playing = e->playing;
  effects_of(call).erase(self);
  // Releasing an idle effect must not cut off a rumble that another one started.
  if (playing) stop_rumble(call);
  return 0;
}

uint32_t DIEff_GetEffectGuid(Call& call, uint32_t self, uint32_t pguid) {
  if (pguid == 0) return kEInvalidArg;
  const DInputEffect* e = effect_of(call, self);
  write_guid(call, pguid, e ? e->guid : kConstantForce);
  return kSOk;
}

uint32_t DIEff_GetParameters(Call& call, uint32_t self, uint32_t peff, uint32_t) {
  if (peff == 0) return kEInvalidArg;
  const uint32_t size = call.read_u32(peff);
  if (size < 52) return kEInvalidArg;
  const DInputEffect* e = effect_of(call, self);
  if (e == nullptr) return kEFail;
  call.write_u32(peff + 8, e->duration);
  call.write_u32(peff + 16, e->gain);
  // The start delay exists only in the 56-byte form; writing it into the 52-byte form would go
  // past its end.
  if (size >= 56) call.write_u32(peff + 52, 0);
  return kSOk;
}

uint32_t DIEff_SetParameters(Call& call, uint32_t self, uint32_t peff, uint32_t dwFlags) {
  if (peff == 0) return kEInvalidArg;
  DInputEffect* e = effect_of(call, self);
  if (e == nullptr) return kEFail;
  // Works on a copy, so the stored effect changes only once the whole block has been accepted.
  DInputEffect changed = *e;
  if (!read_dieffect(call, peff, changed)) return kEInvalidArg;
  if (dwFlags & 0x20000000) changed.playing = true;  // DIEP_START
  *e = changed;
  // An earlier Start's iteration count is not kept: the rumble covers one iteration.
  if (e->playing) {
    const uint16_t s = strength_of(call, *e);
    reissue_rumble(call.state(), s, s, one_iteration_ms(e->duration));
  }
  return kSOk;
}

uint32_t DIEff_Start(Call& call, uint32_t self, uint32_t dwIterations, uint32_t) {
  DInputEffect* e = effect_of(call, self);
  if (e == nullptr) return kEFail;
  e->playing = dwIterations != 0;
  // Zero iterations act as a stop.
  if (dwIterations == 0) {
    stop_rumble(call);
    return kSOk;
  }
  uint32_t ms = kMaxRumbleMs;
  if (dwIterations != kInfinite && e->duration != kInfinite) {
    // The total is formed in 64 bits before it is capped, since a large iteration count would
    // overflow 32. 250000 microseconds three times give 750 ms.
    const uint64_t total = uint64_t{std::max(e->duration / 1000, 1u)} * dwIterations;
    ms = static_cast<uint32_t>(std::min<uint64_t>(total, kMaxRumbleMs));
  }
  const uint16_t s = strength_of(call, *e);
  reissue_rumble(call.state(), s, s, ms);
  return kSOk;
}

uint32_t DIEff_Stop(Call& call, uint32_t self) {
  // An unknown effect is not an error here; the rumble is stopped either way.
  if (DInputEffect* e = effect_of(call, self)) e->playing = false;
  stop_rumble(call);
  return kSOk;
}

uint32_t DIEff_GetEffectStatus(Call& call, uint32_t self, uint32_t pdwFlags) {
  if (pdwFlags == 0) return kEInvalidArg;
  const DInputEffect* e = effect_of(call, self);
  // An unknown effect reads as not playing.
  call.write_u32(pdwFlags, e && e->playing ? 1 : 0);
  return kSOk;
}

}  // namespace kavrin::dinput8
