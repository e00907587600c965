/* The bundled demo: a window and a 640 x 480 Direct3D 8 device showing, for about three seconds,
   a cleared background, a textured quad in the middle and a triangle moving across it, then it
   exits by itself with code 0. */
#include "frame.h"

void __stdcall entry(void) {
  IDirect3DDevice8 *dev = frame_device(640, 480, 640, 480, FALSE);

  /* A 64 x 64 checkerboard of 8 x 8 squares, orange on a red-to-blue gradient. */
  IDirect3DTexture8 *tex = NULL;
  if (IDirect3DDevice8_CreateTexture(dev, 64, 64, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex) != D3D_OK)
    ExitProcess(4);
  D3DLOCKED_RECT lr;
  if (IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0) != D3D_OK) ExitProcess(5);
  for (int y = 0; y < 64; ++y) {
    DWORD *row = (DWORD *)((BYTE *)lr.pBits + y * lr.Pitch);
    for (int x = 0; x < 64; ++x)
      row[x] = ((x >> 3) ^ (y >> 3)) & 1 ? 0xFFFFA020 : 0xFF000000 | (DWORD)(255 - 4 * y) << 16 | (DWORD)(4 * y);
  }
  IDirect3DTexture8_UnlockRect(tex, 0);

  const DWORD start = GetTickCount();
  for (DWORD frame = 0;; ++frame) {
    DWORD ms = GetTickCount() - start;
    if (ms >= 3000) break;
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF183050, 1.0f, 0);
    IDirect3DDevice8_BeginScene(dev);

    TexVertex quad[4] = {{192, 112, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                         {448, 112, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                         {192, 368, 0.5f, 1, 0xFFFFFFFF, 0, 1},
                         {448, 368, 0.5f, 1, 0xFFFFFFFF, 1, 1}};
    IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8 *)tex);
    IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]);

    /* Back and forth across the window once every two seconds. */
    DWORD phase = ms % 2000;
    float x = 70.0f + 500.0f * (float)(phase < 1000 ? phase : 2000 - phase) / 1000.0f;
    ColourVertex tri[3] = {{x, 300, 0.4f, 1, 0xFFFF3030},
                           {x + 60, 440, 0.4f, 1, 0xFF30FF30},
                           {x - 60, 440, 0.4f, 1, 0xFF3030FF}};
    IDirect3DDevice8_SetTexture(dev, 0, NULL);
    IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLELIST, 1, tri, sizeof tri[0]);

    IDirect3DDevice8_EndScene(dev);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);

    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) ExitProcess(0);
      DispatchMessageA(&msg);
    }
    Sleep(10);
  }
  IDirect3DTexture8_Release(tex);
  IDirect3DDevice8_Release(dev);
  ExitProcess(0);
}
