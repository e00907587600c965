/* DirectInput 8 through mingw's dinput.h, no C runtime start-up. The first byte of case.txt in
   the current directory picks the run; lines go to dinput_lines.txt:
   's' presents frames 1 to 6 on a Direct3D 8 device and prints, per frame, the key messages the
       scripted keys posted and the keyboard bytes DirectInput reads;
   'x' reads the host keyboard and mouse while a driver outside presses keys and moves the
       pointer: for each step the program writes <step>.ready and waits for <step>.go. Every step
       of the driver ends by toggling the Z key, so that seeing Z change proves every earlier
       event of that step has reached the host library;
   'g' the gamepad: its enumeration, DIJOYSTATE under ranges and dead zones, and the L key;
   'r' the rumble of a constant force. */
#define COBJMACROS
#define DIRECTINPUT_VERSION 0x0800
#include <windows.h>
#include <d3d8.h>
#include <dinput.h>
#include <stdio.h>

#include "../lines.h"
static IDirectInput8A *di;
static HWND hwnd;

static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

static void make_window(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "KavInput";
  RegisterClassA(&wc);
  hwnd = CreateWindowExA(0, "KavInput", "KavInput", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, NULL, NULL, NULL, NULL);
  ShowWindow(hwnd, SW_SHOW);
}

static IDirectInputDevice8A *device(REFGUID guid, LPCDIDATAFORMAT format, DWORD buffer) {
  IDirectInputDevice8A *dev = NULL;
  if (IDirectInput8_CreateDevice(di, guid, &dev, NULL) != DI_OK) ExitProcess(3);
  IDirectInputDevice8_SetDataFormat(dev, format);
  if (buffer) {
    DIPROPDWORD p;
    p.diph.dwSize = sizeof p;
    p.diph.dwHeaderSize = sizeof p.diph;
    p.diph.dwObj = 0;
    p.diph.dwHow = DIPH_DEVICE;
    p.dwData = buffer;
    IDirectInputDevice8_SetProperty(dev, DIPROP_BUFFERSIZE, &p.diph);
  }
  IDirectInputDevice8_Acquire(dev);
  return dev;
}

static void pump(void) {
  MSG m;
  while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
  }
}

/* ---- scripted keys ---------------------------------------------------------------------- */

static void scripted(void) {
  make_window();
  IDirect3D8 *d3d = Direct3DCreate8(D3D_SDK_VERSION);
  D3DPRESENT_PARAMETERS params;
  ZeroMemory(&params, sizeof params);
  params.Windowed = TRUE;
  params.SwapEffect = D3DSWAPEFFECT_DISCARD;
  params.BackBufferWidth = 64;
  params.BackBufferHeight = 64;
  params.BackBufferFormat = D3DFMT_X8R8G8B8;
  IDirect3DDevice8 *dev = NULL;
  if (IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, &dev) != D3D_OK)
    ExitProcess(3);
  IDirectInputDevice8A *kb = device(&GUID_SysKeyboard, &c_dfDIKeyboard, 0);
  for (int frame = 0; frame <= 6; ++frame) {
    if (frame > 0) IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
    MSG m;
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
      if (m.message != WM_KEYDOWN && m.message != WM_KEYUP) continue;
      LINE("frame %d %s 0x%02x 0x%08lx %s", frame, m.message == WM_KEYDOWN ? "WM_KEYDOWN" : "WM_KEYUP",
           (unsigned)m.wParam, (unsigned long)m.lParam, m.hwnd == hwnd ? "main" : "other");
    }
    BYTE keys[256];
    HRESULT hr = IDirectInputDevice8_GetDeviceState(kb, sizeof keys, keys);
    int n = sprintf(line, "frame %d keys %08lx", frame, (unsigned long)hr);
    for (int i = 0; i < 256; ++i) {
      if (keys[i]) n += sprintf(line + n, " %02x=%02x", i, keys[i]);
    }
    put();
  }
  ExitProcess(0);
}

/* ---- host keyboard and mouse ------------------------------------------------------------ */

static IDirectInputDevice8A *kb, *mouse;
static int barrier_down;

static int file_exists(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

/* Announces the step and waits for the driver, then until Z shows its new state. */
static void step(const char *name, int watch_mouse, int *sum_x, int *sum_y) {
  char path[64];
  sprintf(path, "%s.ready", name);
  CloseHandle(CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
  sprintf(path, "%s.go", name);
  DWORD start = GetTickCount();
  while (!file_exists(path)) {
    if (GetTickCount() - start > 120000) {
      LINE("%s: no go", name);
      ExitProcess(4);
    }
    Sleep(5);
  }
  barrier_down = !barrier_down;
  start = GetTickCount();
  for (;;) {
    if (watch_mouse) {
      DIMOUSESTATE2 s;
      IDirectInputDevice8_GetDeviceState(mouse, sizeof s, &s);
      *sum_x += s.lX;
      *sum_y += s.lY;
    }
    BYTE keys[256];
    IDirectInputDevice8_GetDeviceState(kb, sizeof keys, keys);
    if ((keys[DIK_Z] != 0) == barrier_down) break;
    if (GetTickCount() - start > 120000) {
      LINE("%s: Z never changed", name);
      ExitProcess(4);
    }
    Sleep(1);
  }
}

/* The queued events with their sequence numbers counted from the first. */
static void print_buffer(const char *what, IDirectInputDevice8A *dev) {
  DIDEVICEOBJECTDATA data[32];
  DWORD n = 32;
  HRESULT hr = IDirectInputDevice8_GetDeviceData(dev, sizeof data[0], data, &n, 0);
  int len = sprintf(line, "%s buffer %08lx", what, (unsigned long)hr);
  for (DWORD i = 0; i < n; ++i) {
    len += sprintf(line + len, " {%lu,%ld,+%lu}", (unsigned long)data[i].dwOfs, (long)data[i].dwData,
                   (unsigned long)(data[i].dwSequence - data[0].dwSequence));
    if (i && data[i].dwTimeStamp < data[i - 1].dwTimeStamp) len += sprintf(line + len, " time-went-back");
  }
  put();
}

/* Buffered sums of one step's mouse motion by offset. */
static void print_mouse_sums(const char *what) {
  DIDEVICEOBJECTDATA data[64];
  DWORD n = 64;
  IDirectInputDevice8_GetDeviceData(mouse, sizeof data[0], data, &n, 0);
  long x = 0, y = 0, z = 0;
  DWORD last_seq = 0;
  int rising = 1;
  for (DWORD i = 0; i < n; ++i) {
    if (data[i].dwOfs == DIMOFS_X) x += (long)data[i].dwData;
    if (data[i].dwOfs == DIMOFS_Y) y += (long)data[i].dwData;
    if (data[i].dwOfs == DIMOFS_Z) z += (long)data[i].dwData;
    if (last_seq && data[i].dwSequence <= last_seq) rising = 0;
    last_seq = data[i].dwSequence;
  }
  LINE("%s buffered x %ld y %ld z %ld %s", what, x, y, z, rising ? "rising" : "not rising");
}

static void drain(IDirectInputDevice8A *dev) {
  DWORD n = INFINITE;
  IDirectInputDevice8_GetDeviceData(dev, sizeof(DIDEVICEOBJECTDATA), NULL, &n, 0);
}

static void host_input(void) {
  make_window();
  kb = device(&GUID_SysKeyboard, &c_dfDIKeyboard, 32);
  mouse = device(&GUID_SysMouse, &c_dfDIMouse2, 64);
  int x = 0, y = 0;
  DIMOUSESTATE2 s;

  /* The pointer enters the window; whatever that moved is dropped. */
  step("start", 1, &x, &y);
  IDirectInputDevice8_GetDeviceState(mouse, sizeof s, &s);
  drain(kb);
  drain(mouse);

  BYTE keys[256];
  step("keydown", 0, &x, &y);
  IDirectInputDevice8_GetDeviceState(kb, sizeof keys, keys);
  LINE("held A 0x%02x", keys[DIK_A]);
  step("keyup", 0, &x, &y);
  IDirectInputDevice8_GetDeviceState(kb, sizeof keys, keys);
  LINE("released A 0x%02x", keys[DIK_A]);
  print_buffer("keyboard", kb);

  x = y = 0;
  drain(mouse);
  step("move", 1, &x, &y);
  IDirectInputDevice8_GetDeviceState(mouse, sizeof s, &s);
  LINE("moved %d %d", x + (int)s.lX, y + (int)s.lY);
  print_mouse_sums("moved");

  /* Only the keyboard is read until Z changes: the motion must wait for the mouse. */
  step("mend", 0, &x, &y);
  IDirectInputDevice8_GetDeviceState(mouse, sizeof s, &s);
  LINE("after keyboard reads %ld %ld", (long)s.lX, (long)s.lY);
  print_mouse_sums("after keyboard reads");

  /* Motion made while the mouse is not acquired is dropped, whoever reads in between. */
  IDirectInputDevice8_Unacquire(mouse);
  step("unacquired", 0, &x, &y);
  IDirectInputDevice8_Acquire(mouse);
  IDirectInputDevice8_GetDeviceState(mouse, sizeof s, &s);
  LINE("after unacquired motion %ld %ld", (long)s.lX, (long)s.lY);
  print_mouse_sums("after unacquired motion");

  step("wheel", 0, &x, &y);
  pump(); /* the wheel reaches DirectInput through the message pump */
  IDirectInputDevice8_GetDeviceState(mouse, sizeof s, &s);
  LINE("wheel lZ %ld", (long)s.lZ);
  print_buffer("wheel", mouse);
  ExitProcess(0);
}

/* ---- gamepad ---------------------------------------------------------------------------- */

static BOOL CALLBACK enum_cb(LPCDIDEVICEINSTANCEA d, LPVOID ref) {
  LINE("%s device '%s' type 0x%lx page %u usage %u", (const char *)ref, d->tszInstanceName,
       (unsigned long)d->dwDevType, d->wUsagePage, d->wUsage);
  return DIENUM_CONTINUE;
}

static void set_dword(IDirectInputDevice8A *dev, REFGUID prop, DWORD value) {
  DIPROPDWORD p;
  p.diph.dwSize = sizeof p;
  p.diph.dwHeaderSize = sizeof p.diph;
  p.diph.dwObj = 0;
  p.diph.dwHow = DIPH_DEVICE;
  p.dwData = value;
  IDirectInputDevice8_SetProperty(dev, prop, &p.diph);
}

static void set_range(IDirectInputDevice8A *dev, DWORD how, DWORD obj, LONG lo, LONG hi) {
  DIPROPRANGE p;
  p.diph.dwSize = sizeof p;
  p.diph.dwHeaderSize = sizeof p.diph;
  p.diph.dwObj = obj;
  p.diph.dwHow = how;
  p.lMin = lo;
  p.lMax = hi;
  IDirectInputDevice8_SetProperty(dev, DIPROP_RANGE, &p.diph);
}

static void joystate(const char *what, IDirectInputDevice8A *pad) {
  DIJOYSTATE j;
  HRESULT hr = IDirectInputDevice8_GetDeviceState(pad, sizeof j, &j);
  int n = sprintf(line, "%s %08lx axes %ld %ld %ld %ld %ld %ld sliders %ld %ld pov %ld %ld %ld %ld buttons", what,
                  (unsigned long)hr, j.lX, j.lY, j.lZ, j.lRx, j.lRy, j.lRz, j.rglSlider[0], j.rglSlider[1],
                  (long)j.rgdwPOV[0], (long)j.rgdwPOV[1], (long)j.rgdwPOV[2], (long)j.rgdwPOV[3]);
  for (int b = 0; b < 32; ++b) {
    if (j.rgbButtons[b]) n += sprintf(line + n, " %d", b);
  }
  put();
}

static void gamepad(void) {
  IDirectInput8_EnumDevices(di, DI8DEVCLASS_GAMECTRL, enum_cb, (void *)"gamectrl", DIEDFL_ATTACHEDONLY);
  IDirectInputDevice8A *pad = device(&GUID_Joystick, &c_dfDIJoystick, 0);
  joystate("default", pad);
  set_dword(pad, DIPROP_DEADZONE, 5000);
  joystate("deadzone 5000", pad);
  set_dword(pad, DIPROP_DEADZONE, 0);
  set_range(pad, DIPH_DEVICE, 0, 0, 65535);
  joystate("range 0..65535", pad);
  set_range(pad, DIPH_BYOFFSET, DIJOFS_RX, 0, 255);
  joystate("Rx 0..255", pad);
  IDirectInputDevice8A *keyboard = device(&GUID_SysKeyboard, &c_dfDIKeyboard, 0);
  BYTE keys[256];
  IDirectInputDevice8_GetDeviceState(keyboard, sizeof keys, keys);
  LINE("key L 0x%02x", keys[DIK_L]);
  ExitProcess(0);
}

static void rumble(void) {
  IDirectInputDevice8A *pad = device(&GUID_Joystick, &c_dfDIJoystick, 0);
  DICONSTANTFORCE force = {-5000};
  DWORD axes[2] = {DIJOFS_X, DIJOFS_Y};
  LONG dirs[2] = {0, 0};
  DIEFFECT e;
  ZeroMemory(&e, sizeof e);
  e.dwSize = sizeof e;
  e.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS;
  e.dwDuration = INFINITE;
  e.dwGain = 10000;
  e.cAxes = 2;
  e.rgdwAxes = axes;
  e.rglDirection = dirs;
  e.cbTypeSpecificParams = sizeof force;
  e.lpvTypeSpecificParams = &force;
  IDirectInputEffect *effect = NULL;
  HRESULT hr = IDirectInputDevice8_CreateEffect(pad, &GUID_ConstantForce, &e, &effect, NULL);
  LINE("CreateEffect %08lx", (unsigned long)hr);
  LINE("Start %08lx", (unsigned long)IDirectInputEffect_Start(effect, 1, 0));
  force.lMagnitude = 10000;
  LINE("SetParameters %08lx", (unsigned long)IDirectInputEffect_SetParameters(effect, &e, DIEP_TYPESPECIFICPARAMS));
  LINE("Stop %08lx", (unsigned long)IDirectInputEffect_Stop(effect));
  ExitProcess(0);
}

void __stdcall entry(void) {
  HANDLE c = CreateFileA("case.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  char which = 0;
  DWORD got = 0;
  if (c == INVALID_HANDLE_VALUE || !ReadFile(c, &which, 1, &got, NULL) || got != 1) ExitProcess(2);
  CloseHandle(c);
  out = CreateFileA("dinput_lines.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) ExitProcess(2);
  if (DirectInput8Create(GetModuleHandleA(NULL), DIRECTINPUT_VERSION, &IID_IDirectInput8A, (void **)&di, NULL) != DI_OK)
    ExitProcess(3);
  if (which == 's') scripted();
  if (which == 'x') host_input();
  if (which == 'g') gamepad();
  if (which == 'r') rumble();
  ExitProcess(5);
}
