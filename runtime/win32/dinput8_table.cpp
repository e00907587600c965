// "dinput8.dll" and the three DirectInput interfaces the guest gets: their IIDs and their methods
// in vtable order.
#include "runtime/win32/program.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/table.h"

namespace kavrin::dinput8 {

namespace {

constexpr ComRow kDirectInput8Rows[] = {
    method<DI8_QueryInterface>("QueryInterface"),
    method<DI8_AddRef>("AddRef"),
    method<DI8_Release>("Release"),
    method<DI8_CreateDevice>("CreateDevice"),
    method<DI8_EnumDevices>("EnumDevices"),
    method<DI8_GetDeviceStatus>("GetDeviceStatus"),
    answers<3>("RunControlPanel"),
    answers<3>("Initialize"),
    method<DI8_FindDevice>("FindDevice"),
    answers<6>("EnumDevicesBySemantics"),
    answers<5>("ConfigureDevices"),
};

constexpr ComRow kDevice8Rows[] = {
    method<DIDev8_QueryInterface>("QueryInterface"),
    method<DIDev8_AddRef>("AddRef"),
    method<DIDev8_Release>("Release"),
    method<DIDev8_GetCapabilities>("GetCapabilities"),
    method<DIDev8_EnumObjects>("EnumObjects"),
    method<DIDev8_GetProperty>("GetProperty"),
    method<DIDev8_SetProperty>("SetProperty"),
    method<DIDev8_Acquire>("Acquire"),
    method<DIDev8_Unacquire>("Unacquire"),
    method<DIDev8_GetDeviceState>("GetDeviceState"),
    method<DIDev8_GetDeviceData>("GetDeviceData"),
    method<DIDev8_SetDataFormat>("SetDataFormat"),
    answers<2>("SetEventNotification"),
    answers<3>("SetCooperativeLevel"),
    method<DIDev8_GetObjectInfo>("GetObjectInfo"),
    method<DIDev8_GetDeviceInfo>("GetDeviceInfo"),
    answers<3>("RunControlPanel"),
    answers<4>("Initialize"),
    method<DIDev8_CreateEffect>("CreateEffect"),
    method<DIDev8_EnumEffects>("EnumEffects"),
    method<DIDev8_GetEffectInfo>("GetEffectInfo"),
    method<DIDev8_GetForceFeedbackState>("GetForceFeedbackState"),
    method<DIDev8_SendForceFeedbackCommand>("SendForceFeedbackCommand"),
    answers<4>("EnumCreatedEffectObjects"),
    answers<2>("Escape"),
    method<DIDev8_Poll>("Poll"),
    answers<5>("SendDeviceData"),
    answers<5>("EnumEffectsInFile"),
    answers<5>("WriteEffectToFile"),
    answers<4>("BuildActionMap"),
    answers<4>("SetActionMap"),
    answers<2>("GetImageInfo"),
};

constexpr ComRow kEffectRows[] = {
    method<DIEff_QueryInterface>("QueryInterface"),
    method<DIEff_AddRef>("AddRef"),
    method<DIEff_Release>("Release"),
    answers<4>("Initialize"),
    method<DIEff_GetEffectGuid>("GetEffectGuid"),
    method<DIEff_GetParameters>("GetParameters"),
    method<DIEff_SetParameters>("SetParameters"),
    method<DIEff_Start>("Start"),
    method<DIEff_Stop>("Stop"),
    method<DIEff_GetEffectStatus>("GetEffectStatus"),
    answers<1>("Download"),
    answers<1>("Unload"),
    answers<2>("Escape"),
};

}  // namespace

const ComInterface kDirectInput8{"IDirectInput8A",
                                 make_guid(0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}),
                                 kComIdsDirectInput, kDirectInput8Rows};
const ComInterface kInputDevice8{"IDirectInputDevice8A",
                                 make_guid(0x54D41080, 0xDC15, 0x4833, {0xA4, 0x1B, 0x74, 0x8F, 0x73, 0xA3, 0x81, 0x79}),
                                 kComIdsDirectInput + 1, kDevice8Rows};
const ComInterface kInputEffect{"IDirectInputEffect",
                                make_guid(0xE7E1F7C0, 0x88D2, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}),
                                kComIdsDirectInput + 2, kEffectRows};
const ComInterface* const kInputInterfaces[3] = {&kDirectInput8, &kInputDevice8, &kInputEffect};

}  // namespace kavrin::dinput8

namespace kavrin::win32 {

namespace {

constexpr Row kDinput8[] = {
    stdcall<dinput8::DirectInput8Create>("DirectInput8Create"),
};

}  // namespace

std::span<const Row> dinput8_table() { return kDinput8; }

}  // namespace kavrin::win32

namespace kavrin {

void register_dinput8_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "dinput8.dll", win32::dinput8_table());
}

}  // namespace kavrin
