/* IDirect3D8 slots 0 to 14, one line per case, written to d3d8_lines.txt in the game directory
   (--headless silences standard output). Needs sprintf from msvcrt and the kernel32 file
   functions. The same lines on every host. */
#define COBJMACROS
#include <windows.h>
#include <d3d8.h>
#include <stdio.h>

/* Packs four characters with the first in the lowest byte, so memory order on a little-endian
   machine spells the code: 'D', 'X', 'T', '1' (44, 58, 54, 31 hex) gives 0x31545844. Each
   character is widened to DWORD before its shift, so the top one cannot run into a sign bit. */
#define FOURCC(a, b, c, d) ((DWORD)(a) | (DWORD)(b) << 8 | (DWORD)(c) << 16 | (DWORD)(d) << 24)

#include "../lines.h"
/* Raw bytes rather than a D3DADAPTER_IDENTIFIER8, so that single bytes, the padding behind the
   last field included, can be filled beforehand and printed afterwards. */
static unsigned char identifier[1072];
static D3DCAPS8 caps;

/* Two buffers in turn: one line may show two byte strings. */
static const char *hex_bytes(const unsigned char *p, int n) {
  /* 64 characters hold at most 31 input bytes as two digits each plus the terminator; the longest
     request here is 16 bytes. A third call overwrites the text of the first, so a result must be
     used before then. */
  static char texts[2][64];
  static int turn;
  char *text = texts[turn ^= 1];
  for (int i = 0; i < n; ++i) sprintf(text + 2 * i, "%02x", p[i]);
  return text;
}

/* Each case formats its text into line and calls put() before the next one reuses line. Failures
   of the interface calls are recorded as hexadecimal results and do not stop the run; only a
   missing output file (exit code 2) or a null first object (exit code 3) ends it early. */
void __stdcall entry(void) {
  out = CreateFileA("d3d8_lines.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) ExitProcess(2);
  IDirect3D8 *d3d = Direct3DCreate8(220);
  /* The pointer itself is part of the output, and it is put before the null test so that a failed
     creation still leaves its line. */
  sprintf(line, "Direct3DCreate8(220) 0x%08lx", (unsigned long)(UINT_PTR)d3d);
  put();
  if (d3d == NULL) ExitProcess(3);

  sprintf(line, "GetAdapterCount %u", IDirect3D8_GetAdapterCount(d3d));
  put();
  /* Prefilled so that bytes the call leaves alone show up as cc in the lines below. */
  for (int i = 0; i < (int)sizeof identifier; ++i) identifier[i] = 0xCC;
  HRESULT hr = IDirect3D8_GetAdapterIdentifier(d3d, 0, 0, (D3DADAPTER_IDENTIFIER8 *)identifier);
  D3DADAPTER_IDENTIFIER8 *id = (D3DADAPTER_IDENTIFIER8 *)identifier;
  sprintf(line, "GetAdapterIdentifier %08lx Driver \"%s\" Description \"%s\"", (unsigned long)hr, id->Driver,
          id->Description);
  put();
  /* Offset 1024 follows the two 512-byte strings; the version is shown as its eight bytes in
     memory order, not as a number. */
  sprintf(line, "DriverVersion %s VendorId %04lx DeviceId %04lx SubSysId %lx Revision %02lx", hex_bytes(identifier + 1024, 8),
          id->VendorId, id->DeviceId, id->SubSysId, id->Revision);
  put();
  /* WHQLLevel ends at 1068, so the tail is the four padding bytes that round the structure up to
     1072. */
  sprintf(line, "DeviceIdentifier %s WHQLLevel %lu tail %s", hex_bytes(identifier + 1048, 16), id->WHQLLevel,
          hex_bytes(identifier + 1068, 4));
  put();
  /* Reusing the buffer is harmless here because the fields of the first answer have already been
     printed. */
  sprintf(line, "GetAdapterIdentifier(1) %08lx (NULL) %08lx",
          (unsigned long)IDirect3D8_GetAdapterIdentifier(d3d, 1, 0, (D3DADAPTER_IDENTIFIER8 *)identifier),
          (unsigned long)IDirect3D8_GetAdapterIdentifier(d3d, 0, 0, NULL));
  put();

  sprintf(line, "GetAdapterModeCount(0) %u (1) %u", IDirect3D8_GetAdapterModeCount(d3d, 0),
          IDirect3D8_GetAdapterModeCount(d3d, 1));
  put();
  for (UINT m = 0; m <= 12; ++m) {
    /* Cleared for every index, so a call that fails without writing prints zeros and not the
       previous mode. */
    D3DDISPLAYMODE mode = {0, 0, 0, 0};
    hr = IDirect3D8_EnumAdapterModes(d3d, 0, m, &mode);
    sprintf(line, "EnumAdapterModes(0, %u) %08lx %ux%u %u Hz format %lu", m, (unsigned long)hr, mode.Width,
            mode.Height, mode.RefreshRate, (unsigned long)mode.Format);
    put();
  }
  D3DDISPLAYMODE current = {0, 0, 0, 0};
  hr = IDirect3D8_GetAdapterDisplayMode(d3d, 0, &current);
  sprintf(line, "GetAdapterDisplayMode %08lx %ux%u %u Hz format %lu; adapter 1 %08lx", (unsigned long)hr,
          current.Width, current.Height, current.RefreshRate, (unsigned long)current.Format,
          (unsigned long)IDirect3D8_GetAdapterDisplayMode(d3d, 1, &current));
  put();
  sprintf(line, "GetAdapterMonitor(0) %08lx (1) %08lx", (unsigned long)(UINT_PTR)IDirect3D8_GetAdapterMonitor(d3d, 0),
          (unsigned long)(UINT_PTR)IDirect3D8_GetAdapterMonitor(d3d, 1));
  put();

  static const DWORD formats[] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 41, 50, 51, 52, 60, 70, 71, 72, 73, 75,
                                  77, 79, 80, 100, 101, 102, FOURCC('D', 'X', 'T', '1'), FOURCC('D', 'X', 'T', '2'),
                                  FOURCC('D', 'X', 'T', '3'), FOURCC('D', 'X', 'T', '4'), FOURCC('D', 'X', 'T', '5'),
                                  FOURCC('D', 'X', 'T', '6')};
  /* 31 entries: 25 plain numbers and six four-character codes. */
  const int nformats = sizeof formats / sizeof formats[0];
  /* 4 types by 7 display by 7 back buffer formats give 196 lines; the raw loop numbers are cast to
     the enums so that values without a name are asked about too. */
  for (DWORD type = 0; type <= 3; ++type)
    for (DWORD display = 20; display <= 26; ++display)
      for (DWORD back = 20; back <= 26; ++back) {
        sprintf(line, "CheckDeviceType(0, %lu, %lu, %lu) %08lx", type, display, back,
                (unsigned long)IDirect3D8_CheckDeviceType(d3d, 0, (D3DDEVTYPE)type, (D3DFORMAT)display,
                                                          (D3DFORMAT)back, TRUE));
        put();
      }
  sprintf(line, "CheckDeviceType(1, 1, 22, 22) %08lx",
          (unsigned long)IDirect3D8_CheckDeviceType(d3d, 1, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, TRUE));
  put();
  static const DWORD usages[] = {0, 1, 2, 3, 0x200};
  /* The bound 5 must follow the length of usages; 5 usages by 8 resource types by 31 formats give
     1240 lines. */
  for (int u = 0; u < 5; ++u)
    for (DWORD rtype = 1; rtype <= 8; ++rtype)
      for (int f = 0; f < nformats; ++f) {
        sprintf(line, "CheckDeviceFormat(usage %lx, rtype %lu, format %08lx) %08lx", usages[u], rtype, formats[f],
                (unsigned long)IDirect3D8_CheckDeviceFormat(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, usages[u],
                                                            (D3DRESOURCETYPE)rtype, (D3DFORMAT)formats[f]));
        put();
      }
  sprintf(line, "CheckDeviceFormat(adapter 1) %08lx (type 3) %08lx",
          (unsigned long)IDirect3D8_CheckDeviceFormat(d3d, 1, D3DDEVTYPE_HAL, 0, 0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8),
          (unsigned long)IDirect3D8_CheckDeviceFormat(d3d, 0, (D3DDEVTYPE)3, 0, 0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8));
  put();
  for (DWORD target = 20; target <= 26; ++target)
    for (DWORD depth = 69; depth <= 81; ++depth) {
      sprintf(line, "CheckDepthStencilMatch(%lu, %lu) %08lx", target, depth,
              (unsigned long)IDirect3D8_CheckDepthStencilMatch(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8,
                                                               (D3DFORMAT)target, (D3DFORMAT)depth));
      put();
    }
  for (DWORD adapter = 0; adapter <= 1; ++adapter)
    for (DWORD type = 0; type <= 4; ++type) {
      sprintf(line, "CheckDeviceMultiSampleType(%lu, %lu) %08lx", adapter, type,
              (unsigned long)IDirect3D8_CheckDeviceMultiSampleType(d3d, adapter, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8,
                                                                   TRUE, (D3DMULTISAMPLE_TYPE)type));
      put();
    }

  hr = IDirect3D8_GetDeviceCaps(d3d, 0, D3DDEVTYPE_HAL, &caps);
  sprintf(line, "GetDeviceCaps %08lx", (unsigned long)hr);
  put();
  const DWORD *words = (const DWORD *)&caps;
  /* 53 words of 4 bytes cover the 212 bytes of D3DCAPS8, with labels from +000 to +208.
     Floating-point members appear as their bit patterns, so 1.0 would read 3f800000. */
  for (int i = 0; i < 53; ++i) {
    sprintf(line, "Caps +%03d %08lx", 4 * i, words[i]);
    put();
  }
  /* These calls are handed the same caps, so they have to come after the dump. */
  sprintf(line, "GetDeviceCaps(type 3) %08lx (adapter 1) %08lx",
          (unsigned long)IDirect3D8_GetDeviceCaps(d3d, 0, (D3DDEVTYPE)3, &caps),
          (unsigned long)IDirect3D8_GetDeviceCaps(d3d, 1, D3DDEVTYPE_HAL, &caps));
  put();

  sprintf(line, "RegisterSoftwareDevice %08lx", (unsigned long)IDirect3D8_RegisterSoftwareDevice(d3d, NULL));
  put();
  void *same = NULL;
  /* An arbitrary identifier, which shows how QueryInterface answers for an interface it is not
     named for. */
  static const GUID any = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  hr = IDirect3D8_QueryInterface(d3d, &any, &same);
  sprintf(line, "QueryInterface %08lx same %d", (unsigned long)hr, same == (void *)d3d);
  put();
  sprintf(line, "AddRef %lu", IDirect3D8_AddRef(d3d));
  put();
  /* Three releases pair with the references from creation, from a successful QueryInterface and
     from AddRef. The printed counts depend on that order, and d3d must not be used after the loop. */
  for (int i = 0; i < 3; ++i) {
    sprintf(line, "Release %lu", IDirect3D8_Release(d3d));
    put();
  }
  /* Only null or not null is recorded for this version number, and either answer leads to exit
     code 0. */
  IDirect3D8 *second = Direct3DCreate8(120);
  sprintf(line, "Direct3DCreate8(120) %s", second ? "object" : "null");
  put();
  CloseHandle(out);
  ExitProcess(0);
}
