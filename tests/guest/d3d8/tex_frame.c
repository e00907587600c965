/* Point-sampled textures of every format the game uses, one texel to an 8 x 8 pixel cell, drawn
   over a 0x336699 clear with alpha blending where the format has alpha; a 256 x 256 level changed
   by a sub-rectangle lock after the first frame; a 32768 x 2 texture with its whole mipmap chain
   drawn minified with linear filtering. The dumped frame's cell centres are checked. */
#include "frame.h"

#define FOURCC(a, b, c, d) ((DWORD)(a) | (DWORD)(b) << 8 | (DWORD)(c) << 16 | (DWORD)(d) << 24)

static IDirect3DDevice8 *dev;

/* Passing 0 for `levels` asks for the whole mipmap chain. A failure ends the process with code 4,
   so callers need no NULL check. */
static IDirect3DTexture8 *texture(UINT w, UINT h, UINT levels, D3DFORMAT format) {
  IDirect3DTexture8 *t = NULL;
  if (IDirect3DDevice8_CreateTexture(dev, w, h, levels, 0, format, D3DPOOL_MANAGED, &t) != D3D_OK) ExitProcess(4);
  return t;
}

/* Copies rows of `row_bytes` into a level (block rows for the DXT formats). */
static IDirect3DTexture8 *filled(UINT w, UINT h, D3DFORMAT format, const void *data, UINT row_bytes, UINT rows) {
  IDirect3DTexture8 *t = texture(w, h, 1, format);
  D3DLOCKED_RECT lr;
  if (IDirect3DTexture8_LockRect(t, 0, &lr, NULL, 0) != D3D_OK) ExitProcess(5);
  /* `Pitch` can be larger than `row_bytes`, so target rows start at y * Pitch while the source
     rows are packed tightly. */
  for (UINT y = 0; y < rows; ++y)
    for (UINT i = 0; i < row_bytes; ++i) ((BYTE *)lr.pBits)[y * lr.Pitch + i] = ((const BYTE *)data)[y * row_bytes + i];
  IDirect3DTexture8_UnlockRect(t, 0);
  return t;
}

/* A lock with `r` points at the rectangle's own top left texel, so `w` and `h` are the size of the
   rectangle, or of the whole level when `r` is NULL. It stores DWORDs, so the format must have 32
   bits per texel. */
static void fill_rect(IDirect3DTexture8 *t, UINT level, const RECT *r, DWORD colour, UINT w, UINT h) {
  D3DLOCKED_RECT lr;
  if (IDirect3DTexture8_LockRect(t, level, &lr, r, 0) != D3D_OK) ExitProcess(6);
  for (UINT y = 0; y < h; ++y)
    for (UINT x = 0; x < w; ++x) ((DWORD *)((BYTE *)lr.pBits + y * lr.Pitch))[x] = colour;
  IDirect3DTexture8_UnlockRect(t, level);
}

static void draw(IDirect3DTexture8 *t, int x, int y, int w, int h) {
  TexVertex q[4];
  tex_quad(q, x, y, x + w, y + h);
  IDirect3DDevice8_SetTexture(dev, 0, (IDirect3DBaseTexture8 *)t);
  IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLESTRIP, 2, q, sizeof *q);
}

void __stdcall entry(void) {
  dev = frame_device(640, 480, 640, 480, TRUE);

  /* DXT1: a four-colour block red/blue (rows 0,1,2,3 / 3,2,1,0 / 0,0,1,1 / 1,1,0,0) and a
     three-colour block blue/red whose index 3 is transparent (rows 0,1,3,3 / 3,3,1,0 / 0,3,0,3 /
     1,0,1,0), side by side. */
  static const BYTE dxt1[16] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0x1B, 0x50, 0x05,
                                0x1F, 0x00, 0x00, 0xF8, 0xF4, 0x1F, 0xCC, 0x11};
  /* DXT4: alpha 128 everywhere over colour 0x4204, premultiplied. */
  static const BYTE dxt4[16] = {128, 128, 0, 0, 0, 0, 0, 0, 0x04, 0x42, 0x04, 0x42, 0, 0, 0, 0};
  static const DWORD argb[4] = {0xFF112233, 0xFF8040C0, 0x00FFFFFF, 0xFFFF0000};
  static const WORD rgb565[4] = {0xF800, 0x07E0, 0x001F, 0x8410};
  /* Bit 15 is alpha, followed by five bits per colour: 0xC210 is 1 10000 10000 10000, an opaque
     mid grey, while 0x001F has alpha 0 and lets the clear colour through. */
  static const WORD argb1555[4] = {0xFC00, 0x83E0, 0x001F, 0xC210};
  static const WORD argb4444[4] = {0xFF00, 0xF0F0, 0x0FFF, 0xF123};
  static const BYTE l8[4] = {0x00, 0x80, 0xFF, 0x33};
  static const WORD a8l8[4] = {0xFF40, 0x00FF, 0xFFC0, 0xFF00};
  /* Each byte indexes `palette`, so the cells show entries 3, 0, 1, 2: 0x123456, red, green, blue. */
  static const BYTE p8[4] = {3, 0, 1, 2};
  static const PALETTEENTRY palette[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0x12, 0x34, 0x56, 255}};

  /* A DXT1 block holds 4 x 4 texels in 8 bytes, so 8 x 4 texels are 16 bytes in one block row. A
     DXT4 block alone takes 16 bytes. */
  IDirect3DTexture8 *t_dxt1 = filled(8, 4, D3DFMT_DXT1, dxt1, 16, 1);
  IDirect3DTexture8 *t_dxt4 = filled(4, 4, D3DFMT_DXT4, dxt4, 16, 1);
  IDirect3DTexture8 *t_argb = filled(4, 1, D3DFMT_A8R8G8B8, argb, 16, 1);
  IDirect3DTexture8 *t_565 = filled(4, 1, D3DFMT_R5G6B5, rgb565, 8, 1);
  IDirect3DTexture8 *t_1555 = filled(4, 1, D3DFMT_A1R5G5B5, argb1555, 8, 1);
  IDirect3DTexture8 *t_4444 = filled(4, 1, D3DFMT_A4R4G4B4, argb4444, 8, 1);
  IDirect3DTexture8 *t_l8 = filled(4, 1, D3DFMT_L8, l8, 4, 1);
  IDirect3DTexture8 *t_a8l8 = filled(4, 1, D3DFMT_A8L8, a8l8, 8, 1);
  IDirect3DDevice8_SetPaletteEntries(dev, 0, palette);
  IDirect3DDevice8_SetCurrentTexturePalette(dev, 0);
  IDirect3DTexture8 *t_p8 = filled(4, 1, D3DFMT_P8, p8, 4, 1);

  IDirect3DTexture8 *t_big = texture(256, 256, 1, D3DFMT_A8R8G8B8);
  fill_rect(t_big, 0, NULL, 0xFF204060, 256, 256);
  /* Right and bottom are exclusive, giving the 128 x 128 texels passed to `fill_rect` in the loop.
     Drawn at a quarter of its size from (200, 16), this area lands on (216, 32)-(248, 64). */
  RECT inner = {64, 64, 192, 192};

  IDirect3DTexture8 *t_wide = texture(32768, 2, 0, D3DFMT_A8R8G8B8);
  /* Every level needs its colour because the draw reads far down the chain: 32768 texels over 32
     pixels is 1024 per pixel, which selects level 10, 32 texels wide. */
  for (UINT level = 0, n = IDirect3DTexture8_GetLevelCount(t_wide); level < n; ++level) {
    D3DSURFACE_DESC d;
    IDirect3DTexture8_GetLevelDesc(t_wide, level, &d);
    fill_rect(t_wide, level, NULL, 0xFFFF00FF, d.Width, d.Height);
  }

  IDirect3DDevice8_SetVertexShader(dev, TEX_FVF);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_ZENABLE, D3DZB_FALSE);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  for (int frame = 0; frame < 1000; ++frame) {
    /* Frame 0 draws the texture unchanged, frame 1 turns the inner area yellow and later frames
       turn it cyan. The lock comes after the texture has been drawn, so the change must reach a
       texture already in use. */
    if (frame > 0) fill_rect(t_big, 0, &inner, frame == 1 ? 0xFFFFFF00 : 0xFF00FFFF, 128, 128);
    IDirect3DDevice8_BeginScene(dev);
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF336699, 1.0f, 0);
    IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHABLENDENABLE, TRUE);
    draw(t_dxt1, 16, 16, 64, 32);
    draw(t_argb, 16, 96, 32, 8);
    draw(t_1555, 16, 128, 32, 8);
    draw(t_4444, 16, 144, 32, 8);
    draw(t_a8l8, 16, 176, 32, 8);
    /* With blending off, the DXT4 quad shows its stored colour, not scaled by its alpha of 128. */
    IDirect3DDevice8_SetRenderState(dev, D3DRS_ALPHABLENDENABLE, FALSE);
    draw(t_dxt4, 16, 56, 32, 32);
    draw(t_565, 16, 112, 32, 8);
    draw(t_l8, 16, 160, 32, 8);
    draw(t_p8, 16, 192, 32, 8);
    draw(t_big, 200, 16, 64, 64);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MINFILTER, D3DTEXF_LINEAR);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MIPFILTER, D3DTEXF_LINEAR);
    draw(t_wide, 300, 16, 32, 16);
    /* Point sampling without mipmaps is put back for the next frame's quads. */
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MINFILTER, D3DTEXF_POINT);
    IDirect3DDevice8_SetTextureStageState(dev, 0, D3DTSS_MIPFILTER, D3DTEXF_NONE);
    IDirect3DDevice8_EndScene(dev);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
  }
  /* Reached only if nothing has ended the process within 1000 frames. */
  ExitProcess(7);
}
