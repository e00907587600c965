/* DirectInput 8 devices describing themselves, one line per case, written to dinput8_describe.txt
   in the game directory (--headless silences standard output): the device list, capabilities at
   every size, object enumeration per filter, object and device information, properties set and
   read back, and the force-feedback effect methods. No addresses are printed, so every host gives
   the same lines. */
#define COBJMACROS
/* Must come before dinput.h, which picks its declarations by this value. `entry` passes the same
   value to DirectInput8Create. */
#define DIRECTINPUT_VERSION 0x0800
#include <windows.h>
#include <dinput.h>
#include <stdio.h>

#include "../lines.h"

/* Writes 36 characters and a terminator, so `text` needs at least 37 bytes; the callers give 40. */
static void guid_text(const GUID *g, char *text) {
  sprintf(text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned long)g->Data1, g->Data2, g->Data3,
          g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
}

/* `ref` is the text that starts the line. Besides serving the enumerations, it is called directly
   by `description` to print a record from GetDeviceInfo. */
static BOOL CALLBACK on_device(LPCDIDEVICEINSTANCEA d, LPVOID ref) {
  char g[40];
  guid_text(&d->guidInstance, g);
  LINE("%s device \"%s\" product \"%s\" type %08lx usage %u/%u instance %s size %lu", (const char *)ref,
       d->tszInstanceName, d->tszProductName, d->dwDevType, d->wUsagePage, d->wUsage, g, d->dwSize);
  return DIENUM_CONTINUE;
}

/* Totals gathered by `on_object` during one enumeration. The two force-feedback fields are sums
   over the objects seen, so one object with a value is enough to show in the line. */
struct objects {
  int count, stop_after;
  char first[64], last[64];
  DWORD ff_max, ff_resolution;
};

static BOOL CALLBACK on_object(LPCDIDEVICEOBJECTINSTANCEA o, LPVOID ref) {
  struct objects *s = ref;
  if (s->count++ == 0) sprintf(s->first, "%s@%lu/%08lx", o->tszName, o->dwOfs, o->dwType);
  sprintf(s->last, "%s@%lu/%08lx", o->tszName, o->dwOfs, o->dwType);
  s->ff_max += o->dwFFMaxForce;
  s->ff_resolution += o->dwFFForceResolution;
  /* `count` has already been raised and is at least 1 here, so a `stop_after` of 0 never matches
     and the enumeration runs to its end. With 3, the third object is still recorded as `last` and
     then the enumeration stops. */
  return s->count == s->stop_after ? DIENUM_STOP : DIENUM_CONTINUE;
}

static void enum_objects(const char *name, IDirectInputDevice8A *dev, DWORD filter, int stop_after) {
  /* The dashes stay in the line when no object passes the filter. */
  struct objects s = {0, stop_after, "-", "-", 0, 0};
  HRESULT hr = IDirectInputDevice8_EnumObjects(dev, on_object, &s, filter);
  LINE("%s EnumObjects %08lx %08lx: %d first %s last %s ff %lu %lu", name, (unsigned long)filter, hr_of(hr), s.count,
       s.first, s.last, s.ff_max, s.ff_resolution);
}

/* Treats the structure as plain words, prefilled so that a word the call leaves alone prints as
   eeeeeeee. DIDEVCAPS is 44 bytes, words 0 to 10, so word 11 shows whether a call of that size
   wrote past its end. The array holds 48 bytes, the largest size asked for. */
static void caps(const char *name, IDirectInputDevice8A *dev, DWORD size) {
  DWORD words[12];
  for (int i = 0; i < 12; ++i) words[i] = 0xEEEEEEEE;
  words[0] = size;
  HRESULT hr = IDirectInputDevice8_GetCapabilities(dev, (LPDIDEVCAPS)words);
  LINE("%s GetCapabilities %lu %08lx: %lx %lx %lu %lu %lx | %lx %lx %lx %lx %lx | %08lx", name, size, hr_of(hr),
       words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8], words[9], words[10],
       words[11]);
}

/* `size` is the size claimed to DirectInput, while the buffer stays at 320 bytes so that
   `buffer[size]` can be read even for 316. That byte prints as ee if the call kept within the
   claimed size. */
static void object_info(const char *name, IDirectInputDevice8A *dev, DWORD size, DWORD obj, DWORD how) {
  static BYTE buffer[320];
  DIDEVICEOBJECTINSTANCEA *o = (DIDEVICEOBJECTINSTANCEA *)buffer;
  memset(buffer, 0xEE, sizeof buffer);
  o->dwSize = size;
  HRESULT hr = IDirectInputDevice8_GetObjectInfo(dev, o, obj, how);
  if (hr != DI_OK) {
    LINE("%s GetObjectInfo %lu %lx %lu %08lx", name, size, (unsigned long)obj, (unsigned long)how, hr_of(hr));
    return;
  }
  /* The force fields begin at offset 292, where the older, shorter structure ends, so they are
     printed as 0 unless the full 316 bytes were asked for. */
  LINE("%s GetObjectInfo %lu %lx %lu %08lx: \"%s\" ofs %lu type %08lx flags %lx ff %lu %lu end %02x", name, size,
       (unsigned long)obj, (unsigned long)how, hr_of(hr), o->tszName, o->dwOfs, o->dwType, o->dwFlags,
       size == 316 ? o->dwFFMaxForce : 0, size == 316 ? o->dwFFForceResolution : 0, buffer[size]);
}

/* `size` applies to the set call only. The read that follows uses the proper size, so it reports
   what the device holds even after a refused set. */
static void prop_dword(const char *name, IDirectInputDevice8A *dev, REFGUID prop, DWORD size, DWORD value) {
  DIPROPDWORD p;
  p.diph.dwSize = size;
  p.diph.dwHeaderSize = sizeof(DIPROPHEADER);
  p.diph.dwObj = 0;
  p.diph.dwHow = DIPH_DEVICE;
  p.dwData = value;
  HRESULT set = IDirectInputDevice8_SetProperty(dev, prop, &p.diph);
  p.diph.dwSize = sizeof p;
  /* If the read fails without storing a value, the line shows 4008636142, which is this filler. */
  p.dwData = 0xEEEEEEEE;
  HRESULT got = IDirectInputDevice8_GetProperty(dev, prop, &p.diph);
  /* The DIPROP_ names are small integers cast to GUID pointers, so this prints the property's
     number and not an address. */
  LINE("%s property %lu size %lu set %lu: %08lx, get %08lx %lu", name, (unsigned long)(ULONG_PTR)prop, size, value,
       hr_of(set), hr_of(got), p.dwData);
}

/* Sets a range through one way of naming an object and reads it through another, which shows
   whether both reach the same axis and whether a refused set left the old range alone. */
static void prop_range(const char *name, IDirectInputDevice8A *dev, DWORD how, DWORD obj, LONG lo, LONG hi,
                       DWORD read_how, DWORD read_obj) {
  DIPROPRANGE p;
  p.diph.dwSize = sizeof p;
  p.diph.dwHeaderSize = sizeof(DIPROPHEADER);
  p.diph.dwObj = obj;
  p.diph.dwHow = how;
  p.lMin = lo;
  p.lMax = hi;
  HRESULT set = IDirectInputDevice8_SetProperty(dev, DIPROP_RANGE, &p.diph);
  p.diph.dwObj = read_obj;
  p.diph.dwHow = read_how;
  /* A filler that is positive as a LONG; an untouched read prints 2129587950 for both ends. */
  p.lMin = p.lMax = 0x7EEEEEEE;
  HRESULT got = IDirectInputDevice8_GetProperty(dev, DIPROP_RANGE, &p.diph);
  LINE("%s range set %lu/%lu %ld..%ld: %08lx, get %lu/%lu %08lx %ld..%ld", name, how, obj, lo, hi, hr_of(set),
       read_how, read_obj, hr_of(got), p.lMin, p.lMax);
}

static void description(IDirectInput8A *di) {
  IDirectInputDevice8A *keyboard = NULL, *mouse = NULL, *pad = NULL;
  /* The calls are made inside the arguments of LINE, here and below, so the macro must evaluate
     each argument exactly once. */
  LINE("CreateDevice keyboard %08lx", hr_of(IDirectInput8_CreateDevice(di, &GUID_SysKeyboard, &keyboard, NULL)));
  LINE("CreateDevice mouse %08lx", hr_of(IDirectInput8_CreateDevice(di, &GUID_SysMouse, &mouse, NULL)));
  LINE("CreateDevice gamepad %08lx", hr_of(IDirectInput8_CreateDevice(di, &GUID_Joystick, &pad, NULL)));

  /* The first two are the full and the DirectX 3 structure, 44 and 24 bytes; the other four match
     neither. The mouse and gamepad stop after 20. */
  static const DWORD sizes[] = {sizeof(DIDEVCAPS), sizeof(DIDEVCAPS_DX3), 20, 0, 40, 48};
  for (int i = 0; i < 6; ++i) caps("keyboard", keyboard, sizes[i]);
  for (int i = 0; i < 3; ++i) caps("mouse", mouse, sizes[i]);
  for (int i = 0; i < 3; ++i) caps("gamepad", pad, sizes[i]);

  /* The actuator flag is tried both with an axis type and alone, to show how it combines with the
     type bits. */
  static const DWORD filters[] = {DIDFT_ALL, DIDFT_AXIS, DIDFT_BUTTON, DIDFT_POV, DIDFT_AXIS | DIDFT_FFACTUATOR,
                                  DIDFT_FFACTUATOR, DIDFT_RELAXIS, DIDFT_ABSAXIS};
  for (int i = 0; i < 8; ++i) enum_objects("keyboard", keyboard, filters[i], 0);
  for (int i = 0; i < 8; ++i) enum_objects("mouse", mouse, filters[i], 0);
  for (int i = 0; i < 8; ++i) enum_objects("gamepad", pad, filters[i], 0);
  enum_objects("gamepad stop at 3", pad, DIDFT_ALL, 3);

  /* Offsets follow DIJOYSTATE: eight LONGs and four POV DWORDs put the first button at 32 + 16 =
     48. The second slider is at 28 and the X axis at 0. */
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), 48, DIPH_BYOFFSET);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), 28, DIPH_BYOFFSET);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), 0, DIPH_BYOFFSET);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCE_DX3A), 0, DIPH_BYOFFSET);
  /* An object ID has type bits in the low byte and the instance number above them: any button,
     instance 1, is 0x10C, and the same with only the push button bit is 0x104. */
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_BUTTON | DIDFT_MAKEINSTANCE(1), DIPH_BYID);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_PSHBUTTON | DIDFT_MAKEINSTANCE(1), DIPH_BYID);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_POV | DIDFT_MAKEINSTANCE(0), DIPH_BYID);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_ABSAXIS | DIDFT_MAKEINSTANCE(1), DIPH_BYID);
  /* An instance number with no type bits at all. */
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_MAKEINSTANCE(3), DIPH_BYID);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_BUTTON | DIDFT_MAKEINSTANCE(16), DIPH_BYID);
  object_info("gamepad", pad, sizeof(DIDEVICEOBJECTINSTANCEA), 0, DIPH_DEVICE);
  /* 300 bytes lies between the two structure sizes, 292 and 316. */
  object_info("gamepad", pad, 300, 0, DIPH_BYOFFSET);
  object_info("mouse", mouse, sizeof(DIDEVICEOBJECTINSTANCEA), DIDFT_BUTTON | DIDFT_MAKEINSTANCE(0), DIPH_BYID);
  /* Keyboard offsets are DIK_ codes. */
  object_info("keyboard", keyboard, sizeof(DIDEVICEOBJECTINSTANCEA), DIK_A, DIPH_BYOFFSET);

  /* Larger than the 580 bytes of the full structure, so the byte after each claimed size can be
     read as a guard. */
  static BYTE info[600];
  DIDEVICEINSTANCEA *d = (DIDEVICEINSTANCEA *)info;
  static const DWORD info_sizes[] = {sizeof(DIDEVICEINSTANCEA), sizeof(DIDEVICEINSTANCE_DX3A), 500};
  for (int i = 0; i < 3; ++i) {
    memset(info, 0xEE, sizeof info);
    d->dwSize = info_sizes[i];
    HRESULT hr = IDirectInputDevice8_GetDeviceInfo(pad, d);
    LINE("gamepad GetDeviceInfo %lu %08lx", info_sizes[i], hr_of(hr));
    /* With the 560-byte older structure, the usage fields lie past the claimed size and print as
       61166, the 0xEE filler, if left alone. */
    if (hr == DI_OK) on_device(d, "  info");
    if (hr == DI_OK) LINE("  end %02x", info[info_sizes[i]]);
  }

  /* The device keeps its properties between these calls, so their order shapes the output: each
     read reports what the earlier sets left behind. */
  prop_dword("gamepad", pad, DIPROP_BUFFERSIZE, sizeof(DIPROPDWORD), 100000);
  prop_dword("gamepad", pad, DIPROP_BUFFERSIZE, sizeof(DIPROPDWORD), 32);
  prop_dword("gamepad", pad, DIPROP_AXISMODE, sizeof(DIPROPDWORD), DIPROPAXISMODE_REL);
  /* Dead zones run from 0 to 10000, so 20000 is out of range and 2500 is a quarter. */
  prop_dword("gamepad", pad, DIPROP_DEADZONE, sizeof(DIPROPDWORD), 20000);
  prop_dword("gamepad", pad, DIPROP_DEADZONE, sizeof(DIPROPDWORD), 2500);
  prop_dword("gamepad", pad, DIPROP_SATURATION, sizeof(DIPROPDWORD), 9000);
  prop_dword("gamepad", pad, DIPROP_FFGAIN, sizeof(DIPROPDWORD), 5000);
  prop_dword("gamepad", pad, DIPROP_GRANULARITY, sizeof(DIPROPDWORD), 7);
  prop_dword("gamepad", pad, DIPROP_CALIBRATION, sizeof(DIPROPDWORD), 7);
  prop_dword("gamepad", pad, DIPROP_AUTOCENTER, sizeof(DIPROPDWORD), DIPROPAUTOCENTER_OFF);
  /* 16 bytes is the header alone, without room for `dwData`; the read then shows whether the
     earlier dead zone survived. */
  prop_dword("gamepad", pad, DIPROP_DEADZONE, 16, 10);
  prop_dword("mouse", mouse, DIPROP_BUFFERSIZE, sizeof(DIPROPDWORD), 64);
  prop_range("gamepad", pad, DIPH_BYOFFSET, DIJOFS_RX, 0, 255, DIPH_BYOFFSET, DIJOFS_RX);
  prop_range("gamepad", pad, DIPH_BYOFFSET, DIJOFS_RX, 0, 255, DIPH_BYID, DIDFT_ABSAXIS | DIDFT_MAKEINSTANCE(3));
  prop_range("gamepad", pad, DIPH_BYOFFSET, DIJOFS_RX, 0, 255, DIPH_DEVICE, 0);
  /* Offset 13 falls inside the RX value, which starts at 12, so it is not the start of any member. */
  prop_range("gamepad", pad, DIPH_BYOFFSET, 13, -5, 5, DIPH_BYOFFSET, DIJOFS_RX);
  prop_range("gamepad", pad, DIPH_BYOFFSET, 13, -5, 5, DIPH_DEVICE, 0);
  prop_range("gamepad", pad, DIPH_DEVICE, 0, -100, 100, DIPH_BYOFFSET, DIJOFS_RX);
  prop_range("gamepad", pad, DIPH_BYID, DIDFT_ABSAXIS | DIDFT_MAKEINSTANCE(5), 1, 2, DIPH_BYOFFSET, DIJOFS_RZ);
  /* Minimum and maximum are the wrong way round on purpose. */
  prop_range("gamepad", pad, DIPH_DEVICE, 0, 10, 5, DIPH_DEVICE, 0);

  /* The interface IDs a game is compiled against, from dinput.h through libdxguid. */
  IDirectInputDevice8A *same = NULL;
  HRESULT hr = IDirectInputDevice8_QueryInterface(keyboard, &IID_IDirectInputDevice8A, (void **)&same);
  LINE("keyboard QueryInterface IDirectInputDevice8A %08lx same %d", hr_of(hr), same == keyboard);
  /* A successful QueryInterface adds a reference, which is given back here so that the final
     Release lines below show only the device's own count. */
  if (same) LINE("  Release %lu", IDirectInputDevice8_Release(same));
  IDirectInput8A *again = NULL;
  hr = IDirectInput8_QueryInterface(di, &IID_IDirectInput8A, (void **)&again);
  LINE("IDirectInput8 QueryInterface IDirectInput8A %08lx same %d", hr_of(hr), again == di);
  if (again) LINE("  Release %lu", IDirectInput8_Release(again));

  LINE("keyboard Release %lu", IDirectInputDevice8_Release(keyboard));
  LINE("mouse Release %lu", IDirectInputDevice8_Release(mouse));
  LINE("gamepad Release %lu", IDirectInputDevice8_Release(pad));
}

static BOOL CALLBACK on_effect(LPCDIEFFECTINFOA e, LPVOID ref) {
  char g[40];
  guid_text(&e->guid, g);
  LINE("%s effect \"%s\" %s type %lu static %lu dynamic %lu size %lu", (const char *)ref, e->tszName, g, e->dwEffType,
       e->dwStaticParams, e->dwDynamicParams, e->dwSize);
  /* Stops after the first effect, so the enumeration prints at most one line. */
  return DIENUM_STOP;
}

static void force_feedback(IDirectInput8A *di) {
  IDirectInputDevice8A *pad = NULL;
  IDirectInput8_CreateDevice(di, &GUID_Joystick, &pad, NULL);
  LINE("EnumEffects %08lx", hr_of(IDirectInputDevice8_EnumEffects(pad, on_effect, "  listed", DIEFT_ALL)));

  /* DIEFFECTINFOA is 292 bytes: byte 291 is its last, 292 the first beyond it, and 399 the end of
     the buffer for the claimed size of 400. */
  static BYTE info[400];
  DIEFFECTINFOA *e = (DIEFFECTINFOA *)info;
  static const DWORD sizes[] = {sizeof(DIEFFECTINFOA), 400, 100, 31};
  for (int i = 0; i < 4; ++i) {
    memset(info, 0xEE, sizeof info);
    e->dwSize = sizes[i];
    HRESULT hr = IDirectInputDevice8_GetEffectInfo(pad, e, &GUID_ConstantForce);
    /* The name starts at byte 32. If that still holds the filler, the name has no terminator of
       its own and a fixed text is printed instead. */
    LINE("GetEffectInfo %lu %08lx: type %08lx name \"%.20s\" byte 291 %02x byte 292 %02x byte 399 %02x", sizes[i],
         hr_of(hr), e->dwEffType, info[32] == 0xEE ? "(untouched)" : e->tszName, info[291], info[292], info[399]);
  }
  /* Zeroed this time, so `on_effect` finds a terminated name even if the call stores nothing. */
  memset(info, 0, sizeof info);
  e->dwSize = sizeof(DIEFFECTINFOA);
  IDirectInputDevice8_GetEffectInfo(pad, e, &GUID_Sine);
  on_effect(e, "  sine");

  /* Half of the full strength of 10000, negative for the opposite direction. `eff` only points at
     it, so it must outlive both CreateEffect calls. */
  DICONSTANTFORCE force = {-5000};
  DIEFFECT eff;
  memset(&eff, 0, sizeof eff);
  eff.dwSize = sizeof eff;
  eff.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS;
  /* Durations are in microseconds: 1.5 seconds, or 3 seconds for the two iterations started below,
     so the status read right after Start falls within the playing time. */
  eff.dwDuration = 1500000;
  eff.dwGain = 10000;
  eff.cbTypeSpecificParams = sizeof force;
  eff.lpvTypeSpecificParams = &force;
  IDirectInputEffect *effect = NULL;
  HRESULT hr = IDirectInputDevice8_CreateEffect(pad, &GUID_ConstantForce, &eff, &effect, NULL);
  /* A value the calls do not store prints as 238. */
  DWORD status = 0xEE, state = 0xEE;
  IDirectInputEffect_GetEffectStatus(effect, &status);
  IDirectInputDevice8_GetForceFeedbackState(pad, &state);
  LINE("CreateEffect %08lx status %lu state %lu", hr_of(hr), status, state);
  hr = IDirectInputEffect_Start(effect, 2, 0);
  IDirectInputEffect_GetEffectStatus(effect, &status);
  IDirectInputDevice8_GetForceFeedbackState(pad, &state);
  LINE("Start %08lx status %lu state %lu", hr_of(hr), status, state);
  DIEFFECT back;
  memset(&back, 0xEE, sizeof back);
  back.dwSize = sizeof back;
  hr = IDirectInputEffect_GetParameters(effect, &back, DIEP_ALLPARAMS);
  LINE("GetParameters %08lx duration %lu gain %lu delay %lu flags %08lx", hr_of(hr), back.dwDuration, back.dwGain,
       back.dwStartDelay, back.dwFlags);
  GUID g;
  IDirectInputEffect_GetEffectGuid(effect, &g);
  LINE("GetEffectGuid constant %d", IsEqualGUID(&g, &GUID_ConstantForce));
  LINE("SendForceFeedbackCommand %08lx",
       hr_of(IDirectInputDevice8_SendForceFeedbackCommand(pad, DISFFC_STOPALL)));
  IDirectInputEffect_GetEffectStatus(effect, &status);
  LINE("  status %lu", status);
  eff.dwSize = 48;
  /* Starts as a non-null marker, so the line prints 1 only if the failed call itself cleared the
     pointer. It must never be released. */
  IDirectInputEffect *refused = (IDirectInputEffect *)1;
  hr = IDirectInputDevice8_CreateEffect(pad, &GUID_ConstantForce, &eff, &refused, NULL);
  LINE("CreateEffect size 48 %08lx null %d", hr_of(hr), refused == NULL);
  IUnknown *unknown = NULL;
  hr = IDirectInputEffect_QueryInterface(effect, &IID_IUnknown, (void **)&unknown);
  LINE("QueryInterface IUnknown %08lx same %d", hr_of(hr), (void *)unknown == (void *)effect);
  IDirectInputEffect *same = NULL;
  hr = IDirectInputEffect_QueryInterface(effect, &IID_IDirectInputEffect, (void **)&same);
  LINE("QueryInterface IDirectInputEffect %08lx same %d", hr_of(hr), same == effect);
  if (same) LINE("  Release %lu", IDirectInputEffect_Release(same));
  /* The reference from the IUnknown query is still held, so two releases are needed: one for it
     and one for the reference from CreateEffect. */
  LINE("effect Release %lu", IDirectInputEffect_Release(effect));
  LINE("effect Release %lu", IDirectInputEffect_Release(effect));
  LINE("gamepad Release %lu", IDirectInputDevice8_Release(pad));
}

void __stdcall entry(void) {
  /* `out` must be open before the first LINE. */
  out = CreateFileA("dinput8_describe.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) ExitProcess(2);
  IDirectInput8A *di = NULL;
  HRESULT hr = DirectInput8Create(GetModuleHandleA(NULL), DIRECTINPUT_VERSION, &IID_IDirectInput8A, (void **)&di, NULL);
  LINE("DirectInput8Create %08lx", hr_of(hr));
  LINE("EnumDevices all %08lx", hr_of(IDirectInput8_EnumDevices(di, DI8DEVCLASS_ALL, on_device, "all", 0)));
  LINE("EnumDevices game controllers %08lx",
       hr_of(IDirectInput8_EnumDevices(di, DI8DEVCLASS_GAMECTRL, on_device, "controllers", DIEDFL_ATTACHEDONLY)));
  LINE("EnumDevices pointers %08lx", hr_of(IDirectInput8_EnumDevices(di, DI8DEVCLASS_POINTER, on_device, "pointers", 0)));
  description(di);
  force_feedback(di);
  /* Both functions above release the devices they created, so this count shows whether any
     reference to the interface is left. */
  LINE("IDirectInput8 Release %lu", IDirectInput8_Release(di));
  CloseHandle(out);
  ExitProcess(0);
}
