/* A worker thread creates a 2 x 2 texture and fills it (red, green / blue, yellow) while the main
   thread waits; then the main thread draws it point-sampled over (100, 50)-(300, 250) of a
   0x336699 target every frame until --max-frames ends the run. Each texel covers a 100 x 100
   cell of the dumped frame. */
#include "frame.h"

static IDirect3DDevice8 *dev;
static IDirect3DTexture8 *tex;


static DWORD WINAPI fill(void *unused) {
  (void)unused;
  if (IDirect3DDevice8_CreateTexture(dev, 2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex) != D3D_OK) return 1;
  D3DLOCKED_RECT lr;
  if (IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0) != D3D_OK) return 2;
  DWORD *row0 = (DWORD *)lr.pBits, *row1 = (DWORD *)((BYTE *)lr.pBits + lr.Pitch);
  row0[0] = 0xFFFF0000;
  row0[1] = 0xFF00FF00;
  row1[0] = 0xFF0000FF;
  row1[1] = 0xFFFFFF00;
  IDirect3DTexture8_UnlockRect(tex, 0);
  return 0;
}

struct Vertex {
  float x, y, z, rhw, u, v;
};

void __stdcall entry(void) {
  dev = frame_device(640, 480, 640, 480, FALSE);
  HANDLE worker = CreateThread(NULL, 0, fill, NULL, 0, NULL);
  WaitForSingleObject(worker, INFINITE);
  DWORD code = 9;
  GetExitCodeThread(worker, &code);
  if (code != 0) ExitProcess(10 + code);
  struct Vertex quad[4] = {{99.75f, 49.75f, 0.5f, 1.0f, 0.0f, 0.0f},
                           {299.75f, 49.75f, 0.5f, 1.0f, 1.0f, 0.0f},
                           {99.75f, 249.75f, 0.5f, 1.0f, 0.0f, 1.0f},
                           {299.75f, 249.75f, 0.5f, 1.0f, 1.0f, 1.0f}};
  for (;;) {
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF336699, 1.0f, 0);
    IDirect3DDevice8_BeginScene(dev);
    IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8 *)tex);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MAGFILTER, D3DTEXF_POINT);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MINFILTER, D3DTEXF_POINT);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_TEX1);
    IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]);
    IDirect3DDevice8_EndScene(dev);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
  }
}
