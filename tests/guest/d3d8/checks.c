/* IDirect3D8 through mingw's d3d8.h: every answer of slots 0 to 14 is compared here with the
   values the system documents, and ExitProcess gets one bit per group that held (kAll when all
   did). Two Direct3DCreate8 calls, 220 and 120, end in the exit report. */
#define COBJMACROS
#include <windows.h>
#include <d3d8.h>

/* One bit per group, set only when every comparison in that group held. kAll is (1 << 11) - 1 =
   0x7FF, so a group added at bit 11 also needs kAll widened. */
enum {
  kCounts = 1 << 0,        /* GetAdapterCount, GetAdapterModeCount */
  kIdentifier = 1 << 1,    /* GetAdapterIdentifier byte for byte */
  kModes = 1 << 2,         /* the twelve modes, EnumAdapterModes (0, 12) and its errors */
  kDisplayMode = 1 << 3,   /* GetAdapterDisplayMode, GetAdapterMonitor */
  kDeviceType = 1 << 4,    /* CheckDeviceType grid */
  kDeviceFormat = 1 << 5,  /* CheckDeviceFormat grid */
  kDepthMatch = 1 << 6,    /* CheckDepthStencilMatch grid */
  kMultiSample = 1 << 7,   /* CheckDeviceMultiSampleType */
  kCaps = 1 << 8,          /* GetDeviceCaps, every field, and its errors */
  kRefCounts = 1 << 9,     /* QueryInterface, AddRef, Release down to 0 */
  kSecondCreate = 1 << 10, /* a second object, RegisterSoftwareDevice */
  kAll = (1 << 11) - 1
};

#define INVALIDCALL ((HRESULT)0x8876086C)
#define NOTAVAILABLE ((HRESULT)0x8876086A)
/* The first character goes into the lowest byte and the last into the highest. Adding n << 24
   therefore steps the last character: FOURCC('D', 'X', 'T', '1') + (1 << 24) is DXT2. */
#define FOURCC(a, b, c, d) ((DWORD)(a) | (DWORD)(b) << 8 | (DWORD)(c) << 16 | (DWORD)(d) << 24)

/* Four bytes longer than the 1068-byte structure, so that a write past its end can be seen. */
static unsigned char identifier[1072];
static D3DCAPS8 caps;

static int in_list(DWORD v, const DWORD *list, int n) {
  for (int i = 0; i < n; ++i)
    if (list[i] == v) return 1;
  return 0;
}

static const DWORD display_formats[] = {21, 22, 23, 24};
static const DWORD target_formats[] = {21, 22, 23, 24, 25};
static const DWORD depth_formats[] = {70, 71, 73, 75, 77, 80};
/* The last five entries start as 0 and entry() fills them with DXT1 to DXT5, which has to happen
   before check_device_format reads the list. */
static DWORD texture_formats[17] = {20, 21, 22, 23, 24, 25, 26, 28, 41, 50, 51, 60};

/* Compares the raw bytes in order: two 512-byte strings, 44 bytes of numbers, then the 4 guard
   bytes, 512 + 512 + 44 + 4 = 1072. */
static int check_identifier(IDirect3D8 *d3d) {
  int ok = 1;
  /* The fill differs from the zeros expected after each string, so padding that the call fails to
     clear is noticed as well. */
  for (int i = 0; i < (int)sizeof identifier; ++i) identifier[i] = 0xCC;
  ok &= IDirect3D8_GetAdapterIdentifier(d3d, 0, 0, (D3DADAPTER_IDENTIFIER8 *)identifier) == D3D_OK;
  static const char driver[] = "kavrin_gles3.dll";
  static const char description[] = "kavrin-quaymond OpenGL ES 3.0 Adapter";
  static const unsigned char tail[44] = {
      0x01, 0x00, 0x0A, 0x00, 0x0E, 0x00, 0x06, 0x00, /* DriverVersion 6.14.10.1 */
      0xDE, 0x10, 0, 0, 0x50, 0x02, 0, 0, 0, 0, 0, 0, 0xA1, 0, 0, 0, /* Vendor, Device, SubSys, Revision */
      0xD7, 0xB7, 0x1E, 0x3E, 0x41, 0x02, 0x11, 0xCF, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      1, 0, 0, 0}; /* WHQLLevel */
  for (int i = 0; i < 512; ++i) {
    /* sizeof counts the terminating zero, so the terminator is compared from the literal and the
       rest of the 512 bytes against 0. */
    ok &= identifier[i] == (i < (int)sizeof driver ? (unsigned char)driver[i] : 0);
    ok &= identifier[512 + i] == (i < (int)sizeof description ? (unsigned char)description[i] : 0);
  }
  for (int i = 0; i < 44; ++i) ok &= identifier[1024 + i] == tail[i];
  for (int i = 1068; i < 1072; ++i) ok &= identifier[i] == 0xCC; /* 1068 bytes, no more */
  ok &= IDirect3D8_GetAdapterIdentifier(d3d, 1, 0, (D3DADAPTER_IDENTIFIER8 *)identifier) == INVALIDCALL;
  ok &= IDirect3D8_GetAdapterIdentifier(d3d, 0, 0, NULL) == INVALIDCALL;
  return ok;
}

/* Modes are expected grouped by size, with the three formats cycling inside each size. Mode 7 is
   size 7 / 3 = 2, 1024 x 768, with format index 7 % 3 = 1, which is 21. */
static int check_modes(IDirect3D8 *d3d) {
  static const UINT sizes[4][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 720}};
  static const DWORD formats[3] = {22, 21, 23};
  int ok = 1;
  for (UINT m = 0; m < 12; ++m) {
    D3DDISPLAYMODE mode = {1, 1, 1, 1};
    ok &= IDirect3D8_EnumAdapterModes(d3d, 0, m, &mode) == D3D_OK;
    ok &= mode.Width == sizes[m / 3][0] && mode.Height == sizes[m / 3][1] && mode.RefreshRate == 60 &&
          (DWORD)mode.Format == formats[m % 3];
  }
  /* Index 12 is the first one past the end. The sevens must survive both failing calls that
     receive this structure. */
  D3DDISPLAYMODE untouched = {7, 7, 7, 7};
  ok &= IDirect3D8_EnumAdapterModes(d3d, 0, 12, &untouched) == INVALIDCALL;
  ok &= IDirect3D8_EnumAdapterModes(d3d, 1, 0, &untouched) == INVALIDCALL;
  ok &= IDirect3D8_EnumAdapterModes(d3d, 0, 0, NULL) == INVALIDCALL;
  ok &= untouched.Width == 7 && untouched.Format == 7;
  return ok;
}

static int check_display_mode(IDirect3D8 *d3d) {
  D3DDISPLAYMODE mode = {0, 0, 0, 0};
  int ok = IDirect3D8_GetAdapterDisplayMode(d3d, 0, &mode) == D3D_OK;
  /* The same values that check_modes expects of mode 0. */
  ok &= mode.Width == 640 && mode.Height == 480 && mode.RefreshRate == 60 && mode.Format == 22;
  ok &= IDirect3D8_GetAdapterDisplayMode(d3d, 1, &mode) == INVALIDCALL;
  ok &= IDirect3D8_GetAdapterDisplayMode(d3d, 0, NULL) == INVALIDCALL;
  ok &= (DWORD)(UINT_PTR)IDirect3D8_GetAdapterMonitor(d3d, 0) == 0x10001;
  ok &= IDirect3D8_GetAdapterMonitor(d3d, 1) == NULL;
  return ok;
}

/* The grid runs from 19 to 27 so that it also covers formats just outside both lists. Format 25 is
   good as a back buffer but not as a display format: display 22 with back 25 passes, display 25
   with back 22 does not. */
static int check_device_type(IDirect3D8 *d3d) {
  int ok = 1;
  for (UINT adapter = 0; adapter < 2; ++adapter)
    for (DWORD type = 0; type < 4; ++type)
      for (DWORD display = 19; display <= 27; ++display)
        for (DWORD back = 19; back <= 27; ++back) {
          int want = adapter == 0 && (type == 1 || type == 2) && in_list(display, display_formats, 4) &&
                     in_list(back, target_formats, 5);
          /* The windowed flag alternates with the back buffer format, while the expected answer
             does not depend on it. */
          HRESULT hr = IDirect3D8_CheckDeviceType(d3d, adapter, (D3DDEVTYPE)type, (D3DFORMAT)display,
                                                  (D3DFORMAT)back, (BOOL)(back & 1));
          ok &= hr == (want ? D3D_OK : NOTAVAILABLE);
        }
  return ok;
}

/* Works out the expected answer by precedence: depth-stencil usage first, then render target, and
   the resource type only when neither bit is set. With both bits set, the format must therefore be
   a depth format. */
static int check_device_format(IDirect3D8 *d3d) {
  static const DWORD usages[] = {0, D3DUSAGE_RENDERTARGET, D3DUSAGE_DEPTHSTENCIL,
                                 D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL, D3DUSAGE_DYNAMIC, 8};
  int ok = 1;
  /* The second pass cycles through DXT0 to DXT6: format 18 adds 0 and format 24 adds 6 to the last
     character. DXT1 to DXT5 are in texture_formats, so the two ends test refusal. */
  for (int u = 0; u < 6; ++u)
    for (DWORD rtype = 0; rtype <= 8; ++rtype)
      for (DWORD format = 18; format <= 104; ++format)
        for (DWORD pass = 0; pass < 2; ++pass) {
          /* The second pass checks the FourCC codes around the DXT range. */
          DWORD check = pass == 0 ? format : FOURCC('D', 'X', 'T', '0') + ((format - 18) % 7 << 24);
          DWORD usage = usages[u];
          int want;
          if (usage & D3DUSAGE_DEPTHSTENCIL) {
            want = in_list(check, depth_formats, 6);
          } else if (usage & D3DUSAGE_RENDERTARGET) {
            want = in_list(check, target_formats, 5);
          } else if (rtype == 1 || rtype == 3) {
            want = in_list(check, texture_formats, 17);
          } else if (rtype == 6) {
            want = check == 100;
          } else if (rtype == 7) {
            want = check == 101 || check == 102;
          } else {
            /* Cube textures end up here, so even formats that are good for a plain texture are
               expected to be refused. */
            want = 0;
          }
          HRESULT hr = IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, usage,
                                                    (D3DRESOURCETYPE)rtype, (D3DFORMAT)check);
          ok &= hr == (want ? D3D_OK : NOTAVAILABLE);
        }
  /* Single calls for what the grid holds fixed: a display format of 0, the reference device, an
     unsupported device type and a second adapter. */
  ok &= IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_REF, 0, 0, D3DRTYPE_TEXTURE,
                                     (D3DFORMAT)FOURCC('D', 'X', 'T', '5')) == D3D_OK;
  ok &= IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_HAL, 0, 0, D3DRTYPE_CUBETEXTURE,
                                     (D3DFORMAT)FOURCC('D', 'X', 'T', '5')) == NOTAVAILABLE;
  ok &= IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_HAL, 0, D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_RENDERTARGET,
                                     D3DRTYPE_SURFACE, D3DFMT_D24S8) == D3D_OK;
  ok &= IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_HAL, 0, D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_RENDERTARGET,
                                     D3DRTYPE_SURFACE, D3DFMT_X8R8G8B8) == NOTAVAILABLE;
  ok &= IDirect3D8_CheckDeviceFormat(d3d, 1, D3DDEVTYPE_HAL, 0, 0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8) ==
        NOTAVAILABLE;
  ok &= IDirect3D8_CheckDeviceFormat(d3d, 0, (D3DDEVTYPE)3, 0, 0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8) ==
        NOTAVAILABLE;
  return ok;
}

/* Device type 7 and display format 99 are expected to have no influence. Each listed target goes
   with each listed depth format, and adapter 1 refuses them all. */
static int check_depth_match(IDirect3D8 *d3d) {
  int ok = 1;
  for (UINT adapter = 0; adapter < 2; ++adapter)
    for (DWORD target = 19; target <= 27; ++target)
      for (DWORD depth = 69; depth <= 81; ++depth) {
        int want = adapter == 0 && in_list(target, target_formats, 5) && in_list(depth, depth_formats, 6);
        HRESULT hr = IDirect3D8_CheckDepthStencilMatch(d3d, adapter, (D3DDEVTYPE)7, (D3DFORMAT)99,
                                                       (D3DFORMAT)target, (D3DFORMAT)depth);
        ok &= hr == (want ? D3D_OK : NOTAVAILABLE);
      }
  return ok;
}

static int check_multisample(IDirect3D8 *d3d) {
  int ok = 1;
  for (UINT adapter = 0; adapter < 2; ++adapter)
    for (DWORD type = 0; type < 5; ++type) {
      /* Types 0 and 1 are accepted on adapter 0 and 2 to 4 refused, whatever the odd device type
         and format passed below. */
      int want = adapter == 0 && type <= 1;
      HRESULT hr = IDirect3D8_CheckDeviceMultiSampleType(d3d, adapter, (D3DDEVTYPE)9, (D3DFORMAT)5, TRUE,
                                                         (D3DMULTISAMPLE_TYPE)type);
      ok &= hr == (want ? D3D_OK : NOTAVAILABLE);
    }
  return ok;
}

/* Reads the structure as 53 words of 4 bytes, 212 in all. Entry 0 of the table is a placeholder:
   word 0 holds the device type, which differs between the two passes and is compared with `type`
   instead. */
static int check_caps(IDirect3D8 *d3d) {
  static const DWORD expected[53] = {
      0,          0,          0x00020000, 0x20120000, 0x00000020, 0x80000001, 0x00000001, 0x001BEFF0,
      0x00000CF2, 0x00322191, 0x000000FF, 0x00001FFF, 0x00001FFF, 0x000000FF, 0x00084208, 0x00034C8D,
      0x07030700, 0x07030700, 0x03030300, 0x0000003F, 0x0000003F, 0x0000001F, 4096,       4096,
      2048,       8192,       0,          16,         0x501502F9, 0xC7000000, 0xC7000000, 0x47000000,
      0x47000000, 0,          0x000000FF, 0x00180008, 0x03FFFFFF, 8,          8,          0x0000007B,
      8,          6,          4,          0,          0x42800000, 0x00FFFFFF, 0x00FFFFFF, 16,
      256,        0xFFFE0101, 96,         0xFFFF0101, 0x3F800000};
  int ok = sizeof caps == 212;
  for (DWORD type = 1; type <= 2; ++type) {
    DWORD *words = (DWORD *)&caps;
    /* Refilled on each pass, so that values left by the first device type cannot satisfy the
       comparison for the second. */
    for (int i = 0; i < 53; ++i) words[i] = 0xCCCCCCCC;
    ok &= IDirect3D8_GetDeviceCaps(d3d, 0, (D3DDEVTYPE)type, &caps) == D3D_OK;
    ok &= words[0] == type;
    for (int i = 1; i < 53; ++i) ok &= words[i] == expected[i];
  }
  /* Reads some of the same words through their field names, which ties the table's positions to
     the header's layout; 0x42800000 in word 44 is MaxPointSize 64.0f. */
  ok &= caps.MaxTextureWidth == 4096 && caps.MaxVolumeExtent == 2048 && caps.MaxPointSize == 64.0f &&
        caps.GuardBandLeft == -32768.0f && caps.MaxPixelShaderValue == 1.0f;
  /* A marker that neither successful call writes, since those store 1 or 2 here. Only this field
     is looked at after the failing calls. */
  caps.DeviceType = (D3DDEVTYPE)5;
  ok &= IDirect3D8_GetDeviceCaps(d3d, 0, (D3DDEVTYPE)3, &caps) == NOTAVAILABLE;
  ok &= IDirect3D8_GetDeviceCaps(d3d, 1, D3DDEVTYPE_HAL, &caps) == INVALIDCALL;
  ok &= IDirect3D8_GetDeviceCaps(d3d, 0, D3DDEVTYPE_HAL, NULL) == INVALIDCALL;
  ok &= caps.DeviceType == 5; /* the failed calls wrote nothing */
  return ok;
}

/* Counts from the single reference of Direct3DCreate8: QueryInterface makes it 2 and AddRef 3,
   then three releases go down to 0. An answer of 3 also shows that the E_POINTER call took no
   reference. The caller must not use d3d afterwards. */
static int check_ref_counts(IDirect3D8 *d3d) {
  static const GUID any = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  void *same = NULL;
  int ok = IDirect3D8_QueryInterface(d3d, &any, &same) == D3D_OK && same == (void *)d3d;
  ok &= IDirect3D8_QueryInterface(d3d, &any, NULL) == E_POINTER;
  ok &= IDirect3D8_AddRef(d3d) == 3;
  ok &= IDirect3D8_Release(d3d) == 2;
  ok &= IDirect3D8_Release(d3d) == 1;
  ok &= IDirect3D8_Release(d3d) == 0;
  return ok;
}

void __stdcall entry(void) {
  DWORD held = 0;
  IDirect3D8 *d3d = Direct3DCreate8(220);
  /* This bit lies outside kAll, so a failed creation cannot be mistaken for a set of groups that
     held. */
  if (d3d == NULL) ExitProcess(0x80000000u);
  for (int i = 12; i < 17; ++i) texture_formats[i] = FOURCC('D', 'X', 'T', '1') + ((DWORD)(i - 12) << 24);
  if (IDirect3D8_GetAdapterCount(d3d) == 1 && IDirect3D8_GetAdapterModeCount(d3d, 0) == 12 &&
      IDirect3D8_GetAdapterModeCount(d3d, 1) == 0)
    held |= kCounts;
  if (check_identifier(d3d)) held |= kIdentifier;
  if (check_modes(d3d)) held |= kModes;
  if (check_display_mode(d3d)) held |= kDisplayMode;
  if (check_device_type(d3d)) held |= kDeviceType;
  if (check_device_format(d3d)) held |= kDeviceFormat;
  if (check_depth_match(d3d)) held |= kDepthMatch;
  if (check_multisample(d3d)) held |= kMultiSample;
  if (check_caps(d3d)) held |= kCaps;
  /* Has to be the last check on d3d, because it releases the final reference. */
  if (check_ref_counts(d3d)) held |= kRefCounts;
  /* Created after the first object is gone. Release must come last in the condition, and its 0
     shows that the new object started with a count of its own. */
  IDirect3D8 *second = Direct3DCreate8(120);
  if (second != NULL && IDirect3D8_RegisterSoftwareDevice(second, NULL) == D3D_OK &&
      IDirect3D8_GetAdapterCount(second) == 1 && IDirect3D8_Release(second) == 0)
    held |= kSecondCreate;
  ExitProcess(held);
}
