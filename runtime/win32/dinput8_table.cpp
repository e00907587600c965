// "dinput8.dll" and the three DirectInput interfaces the guest gets: their IIDs and their methods
// in vtable order.
#include "runtime/win32/program.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/table.h"

namespace kavrin::dinput8 {

namespace {

// Describes DirectInput to the import layer as data: one row table for each COM interface, plus
// one row for the DLL's single export. A method row ties a guest-visible name to a handler, while
// an answers row gives just the name and the signature and has no handler here. Each row table is
// then bound to an interface name, an IID and a table id, and register_dinput8_handlers enters the
// export table under the DLL name. The guest calls interface methods by vtable slot, so a row's
// position matters as much as its content.
constexpr ComRow kDirectInput8Rows[] = {
    method<DI8_QueryInterface>("QueryInterface"),
    method<DI8_AddRef>("AddRef"),
    method<DI8_Release>("Release"),
    method<DI8_CreateDevice>("CreateDevice"),
    method<DI8_EnumDevices>("EnumDevices"),
    method<DI8_GetDeviceStatus>("GetDeviceStatus"),
    answers<uint32_t(Call&, uint32_t self, uint32_t owner, uint32_t flags)>("RunControlPanel"),
    answers<uint32_t(Call&, uint32_t self, uint32_t instance, uint32_t version)>("Initialize"),
    method<DI8_FindDevice>("FindDevice"),
    answers<uint32_t(Call&, uint32_t self, uint32_t user, uint32_t format, uint32_t callback, uint32_t ref,
                     uint32_t flags)>("EnumDevicesBySemantics"),
    answers<uint32_t(Call&, uint32_t self, uint32_t callback, uint32_t params, uint32_t flags, uint32_t ref)>(
        "ConfigureDevices"),
};

// A row added, dropped or moved here shifts every later slot. GetDeviceState is row 9 counting
// from 0, so a 32-bit guest calls it through byte offset 36 of the vtable. A method without a
// handler therefore still needs its row.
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
    answers<uint32_t(Call&, uint32_t self, uint32_t event)>("SetEventNotification"),
    answers<uint32_t(Call&, uint32_t self, uint32_t hwnd, uint32_t flags)>("SetCooperativeLevel"),
    method<DIDev8_GetObjectInfo>("GetObjectInfo"),
    method<DIDev8_GetDeviceInfo>("GetDeviceInfo"),
    answers<uint32_t(Call&, uint32_t self, uint32_t owner, uint32_t flags)>("RunControlPanel"),
    answers<uint32_t(Call&, uint32_t self, uint32_t instance, uint32_t version, uint32_t guid)>("Initialize"),
    method<DIDev8_CreateEffect>("CreateEffect"),
    method<DIDev8_EnumEffects>("EnumEffects"),
    method<DIDev8_GetEffectInfo>("GetEffectInfo"),
    method<DIDev8_GetForceFeedbackState>("GetForceFeedbackState"),
    method<DIDev8_SendForceFeedbackCommand>("SendForceFeedbackCommand"),
    answers<uint32_t(Call&, uint32_t self, uint32_t callback, uint32_t ref, uint32_t flags)>(
        "EnumCreatedEffectObjects"),
    answers<uint32_t(Call&, uint32_t self, uint32_t escape)>("Escape"),
    method<DIDev8_Poll>("Poll"),
    answers<uint32_t(Call&, uint32_t self, uint32_t size, uint32_t data, uint32_t in_out, uint32_t flags)>(
        "SendDeviceData"),
    answers<uint32_t(Call&, uint32_t self, uint32_t file, uint32_t callback, uint32_t ref, uint32_t flags)>(
        "EnumEffectsInFile"),
    answers<uint32_t(Call&, uint32_t self, uint32_t file, uint32_t entries, uint32_t effects, uint32_t flags)>(
        "WriteEffectToFile"),
    answers<uint32_t(Call&, uint32_t self, uint32_t format, uint32_t user, uint32_t flags)>("BuildActionMap"),
    answers<uint32_t(Call&, uint32_t self, uint32_t format, uint32_t user, uint32_t flags)>("SetActionMap"),
    answers<uint32_t(Call&, uint32_t self, uint32_t header)>("GetImageInfo"),
};

// The first three rows are the IUnknown methods, as in the other two tables, because a COM client
// may call those slots through any interface pointer. The signatures count self as an argument, so
// Download has one argument and not zero.
constexpr ComRow kEffectRows[] = {
    method<DIEff_QueryInterface>("QueryInterface"),
    method<DIEff_AddRef>("AddRef"),
    method<DIEff_Release>("Release"),
    answers<uint32_t(Call&, uint32_t self, uint32_t instance, uint32_t version, uint32_t guid)>("Initialize"),
    method<DIEff_GetEffectGuid>("GetEffectGuid"),
    method<DIEff_GetParameters>("GetParameters"),
    method<DIEff_SetParameters>("SetParameters"),
    method<DIEff_Start>("Start"),
    method<DIEff_Stop>("Stop"),
    method<DIEff_GetEffectStatus>("GetEffectStatus"),
    answers<uint32_t(Call&, uint32_t self)>("Download"),
    answers<uint32_t(Call&, uint32_t self)>("Unload"),
    answers<uint32_t(Call&, uint32_t self, uint32_t escape)>("Escape"),
};

}  // namespace

// The three interfaces take consecutive ids from kComIdsDirectInput, so a fourth would need + 2 to
// be followed by an unused + 3.
const ComInterface kDirectInput8{"IDirectInput8A",
                                 make_guid(0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}),
                                 kComIdsDirectInput, kDirectInput8Rows};
const ComInterface kInputDevice8{"IDirectInputDevice8A",
                                 make_guid(0x54D41080, 0xDC15, 0x4833, {0xA4, 0x1B, 0x74, 0x8F, 0x73, 0xA3, 0x81, 0x79}),
                                 kComIdsDirectInput + 1, kDevice8Rows};
const ComInterface kInputEffect{"IDirectInputEffect",
                                make_guid(0xE7E1F7C0, 0x88D2, 0x11D0, {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}),
                                kComIdsDirectInput + 2, kEffectRows};
// Same order as the ids above. The array stores addresses, so it relies on the three objects
// living for the whole program, which namespace scope gives them.
const ComInterface* const kInputInterfaces[3] = {&kDirectInput8, &kInputDevice8, &kInputEffect};

}  // namespace kavrin::dinput8

namespace kavrin::win32 {

namespace {

// Only the creation function is imported by name; the guest reaches everything else through the
// objects it hands out.
constexpr Row kDinput8[] = {
    stdcall<dinput8::DirectInput8Create>("DirectInput8Create"),
};

}  // namespace

// The span points at a constexpr array with static storage, so it stays valid after the return.
std::span<const Row> dinput8_table() { return kDinput8; }

}  // namespace kavrin::win32

namespace kavrin {

void register_dinput8_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "dinput8.dll", win32::dinput8_table());
}

}  // namespace kavrin
