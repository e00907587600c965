/* 1000 textured DrawPrimitiveUP quads per frame into a 640 x 480 device, presented until
   --max-frames ends the run; bench/d3d8_quads.sh reads the frame rate from the perf lines. */
#include "../tests/guest/d3d8/frame.h"


/* A checkerboard texture is built once, then an endless loop clears, draws and presents. Vertices
   are passed straight from the stack, so the field order here must match the vertex format set in
   the loop. */
struct Vertex {
  float x, y, z, rhw;
  DWORD color;
  float u, v;
};

void __stdcall entry(void) {
  IDirect3DDevice8 *dev = frame_device(640, 480, 640, 480, FALSE);
  IDirect3DTexture8 *tex = NULL;
  if (IDirect3DDevice8_CreateTexture(dev, 64, 64, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex) != D3D_OK)
    ExitProcess(4);
  D3DLOCKED_RECT lr;
  IDirect3DTexture8_LockRect(tex, 0, &lr, NULL, 0);
  /* Rows are stepped by Pitch, which may exceed 64 * 4 bytes. Cells are 4 texels wide: x = 4, y =
     0 gives 1, white. */
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ((DWORD *)((BYTE *)lr.pBits + y * lr.Pitch))[x] = ((x >> 2) ^ (y >> 2)) & 1 ? 0xFFFFFFFF : 0xFF4080C0;
  IDirect3DTexture8_UnlockRect(tex, 0);
  for (DWORD frame = 0;; ++frame) {
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
    IDirect3DDevice8_BeginScene(dev);
    IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8 *)tex);
    IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    for (int i = 0; i < 1000; ++i) {
      /* 608 is 640 - 32 and 448 is 480 - 32, so a 32-pixel quad stays inside the target. */
      float x = (float)((i * 37 + frame * 3) % 608), y = (float)((i * 53) % 448);
      DWORD c = 0xFF000000 | (DWORD)(i * 2654435761u >> 8);
      /* Strip order: the two triangles share the edge between the second and third corners. */
      struct Vertex q[4] = {{x, y, 0.5f, 1, c, 0, 0},
                            {x + 32, y, 0.5f, 1, c, 1, 0},
                            {x, y + 32, 0.5f, 1, c, 0, 1},
                            {x + 32, y + 32, 0.5f, 1, c, 1, 1}};
      IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, q, sizeof q[0]);
    }
    IDirect3DDevice8_EndScene(dev);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
  }
}
