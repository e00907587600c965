/* Direct3D device costs seen by a recompiled game, timed with QueryPerformanceCounter. The exit
   code is the cost of one operation in picoseconds (MODE 1: a SetRenderState call; MODE 2: a
   LockRect/UnlockRect pair of a watched 256 x 256 level the game did not write; MODE 3: the
   same pair with one word written each time). */
#define COBJMACROS
#include <windows.h>
#include <d3d8.h>

#ifndef MODE
#define MODE 1
#endif
#ifndef COUNT
#define COUNT 1000000
#endif

void __stdcall entry(void) {
  IDirect3D8 *d3d = Direct3DCreate8(D3D_SDK_VERSION);
  D3DPRESENT_PARAMETERS params = {0};
  params.Windowed = TRUE;
  IDirect3DDevice8 *dev = NULL;
  if (d3d == NULL || IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, NULL, 0, &params, &dev) != D3D_OK) ExitProcess(1);
  IDirect3DTexture8 *tex = NULL;
  IDirect3DDevice8_CreateTexture(dev, 256, 256, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex);
  D3DLOCKED_RECT lr;
  /* The first cycle uploads and starts watching the level. */
  IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0);
  ((volatile DWORD *)lr.pBits)[0] = 1;
  IDirect3DTexture8_UnlockRect(tex, 0);
  LARGE_INTEGER frequency, begin, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  for (DWORD i = 0; i < COUNT; ++i) {
#if MODE == 1
    IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHAREF, i & 0xFF);
#else
    IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0);
#if MODE == 3
    ((volatile DWORD *)lr.pBits)[i & 0xFFFF] = i + 2;
#endif
    IDirect3DTexture8_UnlockRect(tex, 0);
#endif
  }
  QueryPerformanceCounter(&end);
  double seconds = (double)(end.QuadPart - begin.QuadPart) / (double)frequency.QuadPart;
  ExitProcess((UINT)(seconds * 1e12 / COUNT));
}
