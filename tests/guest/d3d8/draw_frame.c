/* Quads through every draw path of a 640 x 480 device, each in its own screen region, presented
   until --max-frames ends the run; the dumped frame is checked pixel by pixel. Each frame starts
   with draws that pass the end of their buffers (they must end without a crash; the clear that
   follows hides whatever they drew). The dynamic buffer's colours follow the frame number. */
#include "frame.h"

#define JUNK 0xFFFE01FE

static ColourVertex scratch[64];

/* Triangle-list order of a strip quad: two triangles, six vertices. */
static void list_quad(ColourVertex *out, int x0, int y0, int x1, int y1, float z, DWORD colour) {
  static const int order[6] = {0, 1, 2, 2, 1, 3};
  ColourVertex q[4];
  colour_quad(q, x0, y0, x1, y1, z, colour);
  for (int i = 0; i < 6; ++i) out[i] = q[order[i]];
}

static IDirect3DVertexBuffer8 *vertex_buffer(IDirect3DDevice8 *dev, const ColourVertex *v, UINT n) {
  IDirect3DVertexBuffer8 *vb = NULL;
  BYTE *p = NULL;
  if (IDirect3DDevice8_CreateVertexBuffer(dev, n * sizeof *v, D3DUSAGE_WRITEONLY, COLOUR_FVF, D3DPOOL_MANAGED, &vb) !=
          D3D_OK ||
      IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0) != D3D_OK)
    ExitProcess(4);
  for (UINT i = 0; i < n * sizeof *v; ++i) p[i] = ((const BYTE *)v)[i];
  IDirect3DVertexBuffer8_Unlock(vb);
  return vb;
}

static IDirect3DIndexBuffer8 *index_buffer(IDirect3DDevice8 *dev, const void *indices, UINT bytes, D3DFORMAT format) {
  IDirect3DIndexBuffer8 *ib = NULL;
  BYTE *p = NULL;
  if (IDirect3DDevice8_CreateIndexBuffer(dev, bytes, D3DUSAGE_WRITEONLY, format, D3DPOOL_MANAGED, &ib) != D3D_OK ||
      IDirect3DIndexBuffer8_Lock(ib, 0, 0, &p, 0) != D3D_OK)
    ExitProcess(5);
  for (UINT i = 0; i < bytes; ++i) p[i] = ((const BYTE *)indices)[i];
  IDirect3DIndexBuffer8_Unlock(ib);
  return ib;
}

/* Writes one six-vertex quad into the dynamic buffer at a slot, with the lock flags given. */
static void write_slot(IDirect3DVertexBuffer8 *vb, int slot, DWORD flags, DWORD colour) {
  BYTE *p = NULL;
  if (IDirect3DVertexBuffer8_Lock(vb, slot * 6 * sizeof(ColourVertex), 6 * sizeof(ColourVertex), &p, flags) != D3D_OK)
    ExitProcess(6);
  list_quad((ColourVertex *)p, 320 + 80 * slot, 130, 380 + 80 * slot, 190, 0.0f, colour);
  IDirect3DVertexBuffer8_Unlock(vb);
}

static void up_quad(IDirect3DDevice8 *dev, int x0, int y0, int x1, int y1, float z, DWORD colour) {
  ColourVertex q[4];
  colour_quad(q, x0, y0, x1, y1, z, colour);
  IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, q, sizeof *q);
}

void __stdcall entry(void) {
  IDirect3DDevice8 *dev = frame_device(640, 480, 640, 480, TRUE);
  const UINT sz = sizeof(ColourVertex);

  /* One static buffer: 0-5 a full-screen junk quad, 6-11 the DrawPrimitive quad, 12-15 and 16-19
     the strip-ordered quads of the 16- and 32-bit index buffers (reached through BaseVertexIndex). */
  list_quad(scratch, 0, 0, 640, 480, 0.0f, JUNK);
  list_quad(scratch + 6, 320, 50, 380, 110, 0.0f, 0xFF0000FF);
  colour_quad(scratch + 12, 400, 50, 460, 110, 0.0f, 0xFF00FFFF);
  colour_quad(scratch + 16, 480, 50, 540, 110, 0.0f, 0xFF804000);
  IDirect3DVertexBuffer8 *vb = vertex_buffer(dev, scratch, 20);
  static const WORD idx16[9] = {9, 9, 9, 0, 1, 2, 2, 1, 3};
  static const DWORD idx32[9] = {7, 7, 7, 0, 1, 2, 2, 1, 3};
  static const WORD far16[6] = {0, 60000, 1, 65535, 2, 3};
  IDirect3DIndexBuffer8 *ib16 = index_buffer(dev, idx16, sizeof idx16, D3DFMT_INDEX16);
  IDirect3DIndexBuffer8 *ib32 = index_buffer(dev, idx32, sizeof idx32, D3DFMT_INDEX32);
  IDirect3DIndexBuffer8 *ibfar = index_buffer(dev, far16, sizeof far16, D3DFMT_INDEX16);
  IDirect3DVertexBuffer8 *dyn = NULL;
  if (IDirect3DDevice8_CreateVertexBuffer(dev, 18 * sz, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, COLOUR_FVF,
                                          D3DPOOL_DEFAULT, &dyn) != D3D_OK)
    ExitProcess(4);
  static const DWORD slot_colours[4] = {0xFFC00000, 0xFF00C000, 0xFF0000C0, 0xFFC0C0C0};
  D3DRECT corner = {-10, -10, 20, 30};
  D3DRECT pair[2] = {{30, 0, 50, 10}, {620, 470, 700, 520}};

  IDirect3DDevice8_SetVertexShader(dev, COLOUR_FVF);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_ZENABLE, D3DZB_TRUE);
  for (int frame = 0; frame < 1000; ++frame) {
    IDirect3DDevice8_BeginScene(dev);
    /* Past the end of the bound buffers: start, counts, indices and BaseVertexIndex. */
    IDirect3DDevice8_SetStreamSource(dev, 0, vb, sz);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 1000, 2);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 1000);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLESTRIP, 18, 100);
    IDirect3DDevice8_SetIndices(dev, ib16, 0);
    IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 100, 2);
    IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 20, 0, 1000);
    IDirect3DDevice8_SetIndices(dev, ib16, 100000);
    IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 3, 2);
    IDirect3DDevice8_SetIndices(dev, ibfar, 0);
    IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 0, 2);
    IDirect3DDevice8_DrawIndexedPrimitiveUP(dev, D3DPT_TRIANGLELIST, 0, 4, 2, far16, D3DFMT_INDEX16, scratch + 12, sz);

    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF336699, 1.0f, 0);
    IDirect3DDevice8_Clear(dev, 1, &corner, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0);
    IDirect3DDevice8_Clear(dev, 2, pair, D3DCLEAR_TARGET, 0xFFFFFF00, 1.0f, 0);

    up_quad(dev, 100, 50, 300, 250, 0.0f, 0xFFFF0000);
    IDirect3DDevice8_SetStreamSource(dev, 0, vb, sz);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 6, 2);
    IDirect3DDevice8_SetIndices(dev, ib16, 12);
    IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 3, 2);
    IDirect3DDevice8_SetIndices(dev, ib32, 16);
    IDirect3DDevice8_DrawIndexedPrimitive(dev, D3DPT_TRIANGLELIST, 0, 4, 3, 2);
    {
      static const WORD up_idx[6] = {0, 1, 2, 2, 1, 3};
      ColourVertex q[4];
      colour_quad(q, 560, 50, 620, 110, 0.0f, 0xFF408040);
      IDirect3DDevice8_DrawIndexedPrimitiveUP(dev, D3DPT_TRIANGLELIST, 0, 4, 2, up_idx, D3DFMT_INDEX16, q, sz);
    }

    /* The dynamic buffer: a DISCARD write drawn at once, then two NOOVERWRITE writes behind it,
       and all three slots drawn together. */
    IDirect3DDevice8_SetStreamSource(dev, 0, dyn, sz);
    write_slot(dyn, 0, D3DLOCK_DISCARD, slot_colours[frame % 4]);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 2);
    write_slot(dyn, 1, D3DLOCK_NOOVERWRITE, slot_colours[(frame + 1) % 4]);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 6, 2);
    write_slot(dyn, 2, D3DLOCK_NOOVERWRITE, slot_colours[(frame + 2) % 4]);
    IDirect3DDevice8_DrawPrimitive(dev, D3DPT_TRIANGLELIST, 0, 6);

    /* Depth: the quad at 0.6 is hidden behind the one at 0.3 whichever comes first. */
    up_quad(dev, 100, 300, 200, 400, 0.3f, 0xFF123456);
    up_quad(dev, 150, 350, 250, 450, 0.6f, 0xFF654321);
    up_quad(dev, 300, 300, 400, 400, 0.6f, 0xFFABCDEF);
    up_quad(dev, 350, 350, 450, 450, 0.3f, 0xFFFEDCBA);
    IDirect3DDevice8_EndScene(dev);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
  }
  ExitProcess(7);
}
