/* Fills a texture once, then locks and unlocks it without writing (a skipped upload); draws it
   in 5 DrawPrimitiveUP quads in each of the first 3 frames (15 draws, one program built), then
   presents cleared frames until 4 seconds have passed since the last draw (so perf lines follow
   it however slow the first frames are) and the shader cache file "progs.bin" of the game
   directory exists: exit code 0, or 5 when 60 seconds pass first. */
#include "frame.h"

struct Vertex {
  float x, y, z, rhw, u, v;
};

void __stdcall entry(void) {
  IDirect3DDevice8 *dev = frame_device(640, 480, 640, 480, FALSE);
  IDirect3DTexture8 *tex = NULL;
  if (IDirect3DDevice8_CreateTexture(dev, 16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex) != D3D_OK)
    ExitProcess(4);
  D3DLOCKED_RECT lr;
  IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ((DWORD *)((BYTE *)lr.pBits + y * lr.Pitch))[x] = (x ^ y) & 1 ? 0xFFFFFFFF : 0xFF000000;
  IDirect3DTexture8_UnlockRect(tex, 0);
  IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0);
  IDirect3DTexture8_UnlockRect(tex, 0);

  const DWORD start = GetTickCount();
  DWORD last_draw = start;
  for (int frame = 0;; ++frame) {
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF203040, 1.0f, 0);
    if (frame < 3) {
      IDirect3DDevice8_BeginScene(dev);
      IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8 *)tex);
      IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_TEX1);
      for (int i = 0; i < 5; ++i) {
        float x = 20.0f + 100.0f * i;
        struct Vertex quad[4] = {{x, 20, 0.5f, 1, 0, 0}, {x + 80, 20, 0.5f, 1, 1, 0},
                                 {x, 100, 0.5f, 1, 0, 1}, {x + 80, 100, 0.5f, 1, 1, 1}};
        IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]);
      }
      IDirect3DDevice8_EndScene(dev);
    }
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
    const DWORD now = GetTickCount();
    if (frame == 2) last_draw = now;
    if (now - start >= 60000) ExitProcess(5);
    if (frame >= 2 && now - last_draw >= 4000 && GetFileAttributesA("progs.bin") != INVALID_FILE_ATTRIBUTES) break;
    Sleep(10);
  }
  ExitProcess(0);
}
