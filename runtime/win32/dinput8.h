// DirectInput 8 handlers: the IDirectInput8, device and effect objects, device state and buffered
// data over the SDL2 input snapshot, and the scripted keys pressed after each presented frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/win32/com.h"
#include "runtime/win32/dinput8_state.h"
#include "runtime/win32/handler.h"

namespace kavrin::dinput8 {

using namespace kavrin::win32;

// The interfaces DirectInput objects offer (dinput8_table.cpp).
extern const ComInterface kDirectInput8;
extern const ComInterface kInputDevice8;
extern const ComInterface kInputEffect;
extern const ComInterface* const kInputInterfaces[3];

// Looks up the device behind a guest object address. The result may be null: the property,
// capability and object handlers answer kEFail then, while the rumble code falls back to full
// device gain.
DInputDevice* device_of(Call& call, uint32_t self);
// Calls the guest's callback with (block, pvRef); its answer.
uint32_t call_back(Call& call, uint32_t callback, uint32_t block, uint32_t pvRef);
// Gives back a block taken with heap_block, as enumerate does after its last callback.
void free_block(Call& call, uint32_t block);

// Stays at the top value instead of wrapping, so 0xFFFFFFFF plus one is still 0xFFFFFFFF and a
// live object's count cannot turn into 0.
inline uint32_t saturating_inc(uint32_t n) { return n == 0xFFFFFFFF ? n : n + 1; }
// AddRef of a count that may be missing (an unknown object answers 1).
uint32_t add_ref(uint32_t* count);

// QueryInterface over a reference count found by `count_of`.
template <typename CountOf>
uint32_t query_interface(Call& call, uint32_t self, uint32_t riid, uint32_t ppv, const Guid& own, CountOf count_of) {
  // Without an output address there is nowhere to put an answer, so neither the count nor guest
  // memory is touched.
  if (ppv == 0) return kEInvalidArg;
  if (riid != 0) {
    const Guid g = read_guid(call, riid);
    // The object's own interface and IUnknown share one address, so both answers hand back self.
    if (g == own || g == kIidUnknown) {
      // A successful query counts as a new reference, which the guest must release. An object
      // without a count still gets its address back.
      if (uint32_t* count = count_of()) *count = saturating_inc(*count);
      call.write_u32(ppv, self);
      return kSOk;
    }
  }
  // A null riid and a foreign interface end here alike, with the output cleared so that the guest
  // holds no stale pointer.
  call.write_u32(ppv, 0);
  return kENoInterface;
}

// Hands `count` items to the guest's callback, each written by `fill` (block, index) into one
// zero-filled block of `size` bytes, until the callback answers 0 (DIENUM_STOP).
template <typename Fill>
void enumerate(Call& call, uint32_t size, uint32_t callback, uint32_t pvRef, size_t count, Fill fill) {
  // All items share this block, so the guest must copy what it wants to keep before its callback
  // returns. The block is not cleared between items: fill has to overwrite whatever the previous
  // item or the callback left there.
  const uint32_t block = heap_block(call, size);
  // The count is fixed before the first callback, so fill must index data that a callback cannot
  // change. A count of 0 calls nothing.
  for (size_t i = 0; i < count; ++i) {
    fill(block, i);
    if (call_back(call, callback, block, pvRef) == 0) break;
  }
  // Reached after the last item as well as after an early stop, so the block is released on both
  // ways out.
  free_block(call, block);
}

// Empty when there is no name to report; DIDev8_GetDeviceInfo then uses a fixed one.
std::optional<std::string> gamepad_name(Win32State& state);
// DIDev8_GetDeviceInfo passes only 580 or 560 as size, having checked the guest's own size field
// first.
void write_device_instance(Call& call, uint32_t address, uint32_t size, DeviceKind kind, std::string_view name);
// Callers in the object and effect handlers pass the name field at offset 32 of a structure with
// at least 292 bytes, which leaves 260 bytes for the text.
void write_fixed_name(Call& call, uint32_t address, std::string_view text);
// The refreshed view, or the HRESULT that refused it.
std::variant<DeviceStateView, uint32_t> update_device_state(Call& call, uint32_t self);

uint32_t DirectInput8Create(Call& call, uint32_t hinst, uint32_t dwVersion, uint32_t riidltf, uint32_t ppvOut,
                            uint32_t punkOuter);
uint32_t DI8_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj);
uint32_t DI8_AddRef(Call& call, uint32_t self);
uint32_t DI8_Release(Call& call, uint32_t self);
uint32_t DI8_CreateDevice(Call& call, uint32_t self, uint32_t rguid, uint32_t lplpDevice, uint32_t pUnkOuter);
uint32_t DI8_EnumDevices(Call& call, uint32_t self, uint32_t dwDevType, uint32_t lpCallback, uint32_t pvRef,
                         uint32_t dwFlags);
uint32_t DI8_GetDeviceStatus(Call& call, uint32_t self, uint32_t rguidInstance);
uint32_t DI8_FindDevice(Call& call, uint32_t self, uint32_t rguidClass, uint32_t ptszName, uint32_t pguidInstance);
uint32_t DIDev8_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj);
uint32_t DIDev8_AddRef(Call& call, uint32_t self);
uint32_t DIDev8_Release(Call& call, uint32_t self);
uint32_t DIDev8_Acquire(Call& call, uint32_t self);
uint32_t DIDev8_Unacquire(Call& call, uint32_t self);
uint32_t DIDev8_SetDataFormat(Call& call, uint32_t self, uint32_t lpdf);
uint32_t DIDev8_GetDeviceState(Call& call, uint32_t self, uint32_t cbData, uint32_t lpvData);
uint32_t DIDev8_GetDeviceData(Call& call, uint32_t self, uint32_t cbObjectData, uint32_t rgdod, uint32_t pdwInOut,
                              uint32_t dwFlags);
uint32_t DIDev8_Poll(Call& call, uint32_t self);

// In the handlers from here on, self is the guest address of the COM object and pointer parameters
// are guest addresses too, read and written through call. Structures carry their own size in the
// first dword, which the guest must set before the call.
uint32_t DIDev8_GetCapabilities(Call& call, uint32_t self, uint32_t lpDIDevCaps);
uint32_t DIDev8_EnumObjects(Call& call, uint32_t self, uint32_t lpCallback, uint32_t pvRef, uint32_t dwFlags);
uint32_t DIDev8_GetProperty(Call& call, uint32_t self, uint32_t rguidProp, uint32_t pdiph);
// A property that is known but cannot be changed, or is not supported, answers a success code that
// says nothing happened, not an error.
uint32_t DIDev8_SetProperty(Call& call, uint32_t self, uint32_t rguidProp, uint32_t pdiph);
uint32_t DIDev8_GetObjectInfo(Call& call, uint32_t self, uint32_t pdidoi, uint32_t dwObj, uint32_t dwHow);
uint32_t DIDev8_GetDeviceInfo(Call& call, uint32_t self, uint32_t pdidi);
// The new effect remembers self as its device; the force-feedback state and stop commands find a
// device's effects through that link.
uint32_t DIDev8_CreateEffect(Call& call, uint32_t self, uint32_t rguid, uint32_t lpeff, uint32_t ppdeff,
                             uint32_t punkOuter);
uint32_t DIDev8_EnumEffects(Call& call, uint32_t self, uint32_t lpCallback, uint32_t pvRef, uint32_t dwEffType);
uint32_t DIDev8_GetEffectInfo(Call& call, uint32_t self, uint32_t pdei, uint32_t rguid);
uint32_t DIDev8_GetForceFeedbackState(Call& call, uint32_t self, uint32_t pdwOut);
uint32_t DIDev8_SendForceFeedbackCommand(Call& call, uint32_t self, uint32_t dwFlags);
// The effect handlers find their data by self in one map shared by all devices.
uint32_t DIEff_QueryInterface(Call& call, uint32_t self, uint32_t riid, uint32_t ppvObj);
uint32_t DIEff_AddRef(Call& call, uint32_t self);
uint32_t DIEff_Release(Call& call, uint32_t self);
uint32_t DIEff_GetEffectGuid(Call& call, uint32_t self, uint32_t pguid);
uint32_t DIEff_GetParameters(Call& call, uint32_t self, uint32_t peff, uint32_t dwFlags);
uint32_t DIEff_SetParameters(Call& call, uint32_t self, uint32_t peff, uint32_t dwFlags);
uint32_t DIEff_Start(Call& call, uint32_t self, uint32_t dwIterations, uint32_t dwFlags);
uint32_t DIEff_Stop(Call& call, uint32_t self);
uint32_t DIEff_GetEffectStatus(Call& call, uint32_t self, uint32_t pdwFlags);

}  // namespace kavrin::dinput8
