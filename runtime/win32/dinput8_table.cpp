// "dinput8.dll" and the methods behind the DirectInput guest vtables ("__dinput8_com__").
#include "runtime/win32/program.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

using namespace kavrin::dinput8;

constexpr Row kDinput8Methods[] = {
    stdcall<DI8_QueryInterface>("DI8_QueryInterface"),
    stdcall<DI8_AddRef>("DI8_AddRef"),
    stdcall<DI8_Release>("DI8_Release"),
    stdcall<DI8_CreateDevice>("DI8_CreateDevice"),
    stdcall<DI8_EnumDevices>("DI8_EnumDevices"),
    stdcall<DI8_GetDeviceStatus>("DI8_GetDeviceStatus"),
    stdcall<DI8_FindDevice>("DI8_FindDevice"),
    stdcall<DIDev8_QueryInterface>("DIDev8_QueryInterface"),
    stdcall<DIDev8_AddRef>("DIDev8_AddRef"),
    stdcall<DIDev8_Release>("DIDev8_Release"),
    stdcall<DIDev8_GetCapabilities>("DIDev8_GetCapabilities"),
    stdcall<DIDev8_EnumObjects>("DIDev8_EnumObjects"),
    stdcall<DIDev8_GetProperty>("DIDev8_GetProperty"),
    stdcall<DIDev8_SetProperty>("DIDev8_SetProperty"),
    stdcall<DIDev8_Acquire>("DIDev8_Acquire"),
    stdcall<DIDev8_Unacquire>("DIDev8_Unacquire"),
    stdcall<DIDev8_GetDeviceState>("DIDev8_GetDeviceState"),
    stdcall<DIDev8_GetDeviceData>("DIDev8_GetDeviceData"),
    stdcall<DIDev8_SetDataFormat>("DIDev8_SetDataFormat"),
    stdcall<DIDev8_GetObjectInfo>("DIDev8_GetObjectInfo"),
    stdcall<DIDev8_GetDeviceInfo>("DIDev8_GetDeviceInfo"),
    stdcall<DIDev8_CreateEffect>("DIDev8_CreateEffect"),
    stdcall<DIDev8_EnumEffects>("DIDev8_EnumEffects"),
    stdcall<DIDev8_GetEffectInfo>("DIDev8_GetEffectInfo"),
    stdcall<DIDev8_GetForceFeedbackState>("DIDev8_GetForceFeedbackState"),
    stdcall<DIDev8_SendForceFeedbackCommand>("DIDev8_SendForceFeedbackCommand"),
    stdcall<DIDev8_Poll>("DIDev8_Poll"),
    stdcall<DIEff_QueryInterface>("DIEff_QueryInterface"),
    stdcall<DIEff_AddRef>("DIEff_AddRef"),
    stdcall<DIEff_Release>("DIEff_Release"),
    stdcall<DIEff_GetEffectGuid>("DIEff_GetEffectGuid"),
    stdcall<DIEff_GetParameters>("DIEff_GetParameters"),
    stdcall<DIEff_SetParameters>("DIEff_SetParameters"),
    stdcall<DIEff_Start>("DIEff_Start"),
    stdcall<DIEff_Stop>("DIEff_Stop"),
    stdcall<DIEff_GetEffectStatus>("DIEff_GetEffectStatus"),
};
constexpr auto kDinput8Com = com_methods<6>(kDinput8Methods);
static_assert(kDinput8Com.size() == 42);

constexpr Row kDinput8[] = {
    stdcall<DirectInput8Create>("DirectInput8Create"),
};

}  // namespace

std::span<const Row> dinput8_com_table() { return kDinput8Com; }
std::span<const Row> dinput8_table() { return kDinput8; }

}  // namespace kavrin::win32

namespace kavrin {

void register_dinput8_com_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "dinput8.dll", win32::dinput8_table());
  win32::register_table(registry, dinput8::kComDll, win32::dinput8_com_table());
}

}  // namespace kavrin
