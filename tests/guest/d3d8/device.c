/* IDirect3DDevice8 and its objects on the null backend, one line per case, written to
   d3d8_device.txt in the game directory (--headless silences standard output). Addresses are
   never printed, only whether two of them are the same, so every host gives the same lines.
   Built three ways: the cases (default), PRESENT_LOOP (Present until --max-frames stops the run)
   and UP_STOP (a DrawPrimitiveUP whose vertex range is far beyond guest memory). */
#define COBJMACROS
#include <windows.h>
#include <d3d8.h>
#include <stdio.h>

/* Packs four characters with the first in the lowest byte, the order in which they lie in memory
   on a little-endian machine: 'D', 'X', 'T', '1' gives 0x31545844. The DWORD casts keep the shift
   by 24 out of signed arithmetic. */
#define FOURCC(a, b, c, d) ((DWORD)(a) | (DWORD)(b) << 8 | (DWORD)(c) << 16 | (DWORD)(d) << 24)

/* Shared by every CreateDevice and Reset call here. Those calls can write fields back into it, so
   clear it before setting up an unrelated device, or values from the last one carry over. */
static D3DPRESENT_PARAMETERS params;
static IDirect3D8 *d3d;

#if !defined(PRESENT_LOOP) && !defined(UP_STOP)
#include "../lines.h"

/* Creates a device from whatever the caller has put in params, then prints params after the call,
   so the line shows the fields as CreateDevice left them. Only dev is returned; it stays NULL if
   the call stores nothing. */
static IDirect3DDevice8 *make_device(const char *name) {
  IDirect3DDevice8 *dev = NULL;
  HRESULT hr = IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, NULL, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params,
                                       &dev);
  LINE("%s CreateDevice %08lx written back %u %u %lu %u auto %lu %lu", name, hr_of(hr), params.BackBufferWidth,
       params.BackBufferHeight, (unsigned long)params.BackBufferFormat, params.BackBufferCount,
       (unsigned long)params.EnableAutoDepthStencil, (unsigned long)params.AutoDepthStencilFormat);
  return dev;
}

/* Prints the result code, then format, type, usage, pool, size, multisample type, width and
   height, in that order. The enums are cast to unsigned long to match %lu. */
static void describe(const char *name, IDirect3DSurface8 *s) {
  D3DSURFACE_DESC d;
  HRESULT hr = IDirect3DSurface8_GetDesc(s, &d);
  LINE("%s GetDesc %08lx %lu %lu %lu %lu %u %lu %u %u", name, hr_of(hr), (unsigned long)d.Format,
       (unsigned long)d.Type, d.Usage, (unsigned long)d.Pool, d.Size, (unsigned long)d.MultiSampleType, d.Width,
       d.Height);
}

/* A polynomial hash modulo 2^32, so the order of bytes counts: {1, 2} gives 33 and {2, 1} gives
   63. It reads n consecutive bytes and knows nothing of pitch, so callers must pass rows without
   padding between them. */
static DWORD checksum(const BYTE *p, DWORD n) {
  DWORD sum = 0;
  for (DWORD i = 0; i < n; ++i) sum = sum * 31 + p[i];
  return sum;
}

/* Test byte for offset i. The term i * 7 alone repeats every 256 bytes, so i >> 9 adds one for
   each further 512 bytes: offset 0 gives 0 and offset 512 gives 1. A row of 512 bytes read from
   the wrong place therefore changes the checksum. */
static BYTE pattern(DWORD i) { return (BYTE)(i * 7 + (i >> 9)); }

/* Runs on two devices of its own, one from the params that entry has cleared and one with an
   automatic depth-stencil, and releases each before going on. The interface pointers are kept
   after Release just to compare addresses, or while another variable still holds the same surface. */
static void device_cases(void) {
  IDirect3DDevice8 *dev = make_device("device");
  IDirect3DSurface8 *back = NULL, *again = NULL;
  HRESULT hr = IDirect3DDevice8_GetBackBuffer(dev, 0, D3DBACKBUFFER_TYPE_MONO, &back);
  LINE("GetBackBuffer %08lx", hr_of(hr));
  describe("back buffer", back);
  /* Gives up the reference before asking again, so the next line shows whether the device hands
     out the same surface after the caller has let go of it. */
  LINE("back buffer Release %lu", IDirect3DSurface8_Release(back));
  hr = IDirect3DDevice8_GetBackBuffer(dev, 0, D3DBACKBUFFER_TYPE_MONO, &again);
  LINE("GetBackBuffer again %08lx same %d", hr_of(hr), again == back);
  describe("back buffer again", again);
  IDirect3DSurface8 *target = NULL;
  hr = IDirect3DDevice8_GetRenderTarget(dev, &target);
  LINE("GetRenderTarget %08lx same %d", hr_of(hr), target == back);
  /* Starts at 1, not NULL, so that the final 1 on the line proves the call stored NULL and did not
     merely leave the variable alone. */
  IDirect3DSurface8 *depth = (IDirect3DSurface8 *)1;
  hr = IDirect3DDevice8_GetDepthStencilSurface(dev, &depth);
  LINE("GetDepthStencilSurface without one %08lx %d", hr_of(hr), depth == NULL);
  IDirect3DSurface8 *container = (IDirect3DSurface8 *)1;
  /* The reference taken through back is already released; the surface is reached here on the
     strength of the one again holds. A back buffer belongs to no texture, so this asks for a
     container of the wrong kind. */
  hr = IDirect3DSurface8_GetContainer(back, &IID_IDirect3DTexture8, (void **)&container);
  LINE("back buffer GetContainer %08lx", hr_of(hr));

  D3DDISPLAYMODE mode;
  hr = IDirect3DDevice8_GetDisplayMode(dev, &mode);
  LINE("GetDisplayMode %08lx %ux%u %u Hz format %lu", hr_of(hr), mode.Width, mode.Height, mode.RefreshRate,
       (unsigned long)mode.Format);
  static D3DCAPS8 caps;
  hr = IDirect3DDevice8_GetDeviceCaps(dev, &caps);
  LINE("GetDeviceCaps %08lx type %lu adapter %u max %lu x %lu volume %lu", hr_of(hr),
       (unsigned long)caps.DeviceType, caps.AdapterOrdinal, caps.MaxTextureWidth, caps.MaxTextureHeight,
       caps.MaxVolumeExtent);
  D3DDEVICE_CREATION_PARAMETERS created;
  hr = IDirect3DDevice8_GetCreationParameters(dev, &created);
  LINE("GetCreationParameters %08lx %u %lu %lx", hr_of(hr), created.AdapterOrdinal,
       (unsigned long)created.DeviceType, created.BehaviorFlags);
  LINE("GetAvailableTextureMem %08x TestCooperativeLevel %08lx", IDirect3DDevice8_GetAvailableTextureMem(dev),
       hr_of(IDirect3DDevice8_TestCooperativeLevel(dev)));
  /* Arguments are evaluated in no fixed order: calls whose order matters go one by one. */
  int shown = IDirect3DDevice8_ShowCursor(dev, FALSE);
  LINE("ShowCursor %d %d", shown, IDirect3DDevice8_ShowCursor(dev, FALSE));
  HRESULT r[4];
  /* Two nested BeginScene calls, then two EndScene calls: the second of each pair is out of turn,
     and its result code is what the line is for. */
  r[0] = IDirect3DDevice8_BeginScene(dev);
  r[1] = IDirect3DDevice8_BeginScene(dev);
  r[2] = IDirect3DDevice8_EndScene(dev);
  r[3] = IDirect3DDevice8_EndScene(dev);
  LINE("BeginScene %08lx %08lx EndScene %08lx %08lx", hr_of(r[0]), hr_of(r[1]), hr_of(r[2]), hr_of(r[3]));
  r[0] = IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0, 1.0f, 0);
  LINE("Clear %08lx Present %08lx", hr_of(r[0]), hr_of(IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL)));

  /* Reset is made while again and target still hold their references. The describe call after it
     uses the old pointer on purpose, to show what a surface held across Reset reports. */
  ZeroMemory(&params, sizeof params);
  params.BackBufferWidth = 800;
  params.BackBufferHeight = 600;
  params.Windowed = TRUE;
  hr = IDirect3DDevice8_Reset(dev, &params);
  LINE("Reset %08lx written back %u %u %lu %u", hr_of(hr), params.BackBufferWidth, params.BackBufferHeight,
       (unsigned long)params.BackBufferFormat, params.BackBufferCount);
  describe("back buffer after Reset", again);
  hr = IDirect3DDevice8_GetDisplayMode(dev, &mode);
  LINE("GetDisplayMode after Reset %08lx %ux%u", hr_of(hr), mode.Width, mode.Height);
  /* again and target may be one and the same surface, in which case the second count depends on
     the first Release having run. Storing the first count fixes the order. */
  ULONG count = IDirect3DSurface8_Release(again);
  LINE("back buffer Release %lu %lu", count, IDirect3DSurface8_Release(target));
  LINE("device Release %lu", IDirect3DDevice8_Release(dev));

  /* Width, height and both formats stay zero here, so the line from make_device shows what a
     windowed device with an automatic depth-stencil fills in for them. */
  ZeroMemory(&params, sizeof params);
  params.Windowed = TRUE;
  params.EnableAutoDepthStencil = TRUE;
  dev = make_device("depth device");
  hr = IDirect3DDevice8_GetDepthStencilSurface(dev, &depth);
  LINE("GetDepthStencilSurface %08lx", hr_of(hr));
  describe("depth-stencil", depth);
  LINE("depth-stencil Release %lu", IDirect3DSurface8_Release(depth));
  /* depth was released just above and serves only as an address to compare with; depth_again holds
     the reference from here until the end of the function. */
  IDirect3DSurface8 *depth_again = NULL;
  hr = IDirect3DDevice8_GetDepthStencilSurface(dev, &depth_again);
  LINE("GetDepthStencilSurface again %08lx same %d", hr_of(hr), depth_again == depth);
  /* An image surface bound as the depth-stencil, then released: the binding reads as unbound. */
  IDirect3DSurface8 *image = NULL;
  IDirect3DDevice8_CreateImageSurface(dev, 8, 8, D3DFMT_D24S8, &image);
  hr = IDirect3DDevice8_SetRenderTarget(dev, NULL, image);
  LINE("SetRenderTarget (NULL, image) %08lx Release %lu", hr_of(hr), IDirect3DSurface8_Release(image));
  /* Seeded with 1 again, so the 1 at the end of the line means that NULL was really written once
     the image had gone. */
  depth = (IDirect3DSurface8 *)1;
  hr = IDirect3DDevice8_GetDepthStencilSurface(dev, &depth);
  LINE("GetDepthStencilSurface of a gone surface %08lx %d", hr_of(hr), depth == NULL);
  /* The surface is released before its device, and in a statement of its own, because two Release
     calls in one argument list could run in either order. */
  count = IDirect3DSurface8_Release(depth_again);
  LINE("depth-stencil Release %lu device Release %lu", count, IDirect3DDevice8_Release(dev));
}

/* Needs a working device and leaves it without any of the textures or surfaces made here. tex is
   used as far as the container cases and is gone after them; odd stays alive until the last line,
   because CopyRects is given it as a wrong kind of object. */
static void texture_cases(IDirect3DDevice8 *dev) {
  IDirect3DTexture8 *tex = NULL;
  /* A level count of 0 asks for the whole mip chain. From 256x64 both sides halve down to a
     minimum of 1, which makes nine levels, 0 to 8, ending in 4x1, 2x1 and 1x1. */
  HRESULT hr = IDirect3DDevice8_CreateTexture(dev, 256, 64, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex);
  LINE("CreateTexture 256x64 %08lx levels %lu", hr_of(hr), IDirect3DTexture8_GetLevelCount(tex));
  /* Runs to 9 on purpose: level 9 is one past the end of the chain, so the error branch is
     exercised as well. */
  for (DWORD i = 0; i <= 9; ++i) {
    D3DSURFACE_DESC d;
    hr = IDirect3DTexture8_GetLevelDesc(tex, i, &d);
    if (hr == D3D_OK)
      LINE("level %lu %ux%u size %u format %lu type %lu pool %lu", i, d.Width, d.Height, d.Size,
           (unsigned long)d.Format, (unsigned long)d.Type, (unsigned long)d.Pool);
    else
      LINE("level %lu %08lx", i, hr_of(hr));
  }
  IDirect3DTexture8 *odd = NULL;
  /* Neither side is a multiple of the DXT1 block. DXT1 takes 8 bytes per 4x4 block and partial
     blocks count whole, so 5x3 needs 2x1 blocks, 16 bytes, while the levels 2x1 and 1x1 need 8
     bytes each. */
  IDirect3DDevice8_CreateTexture(dev, 5, 3, 0, 0, FOURCC('D', 'X', 'T', '1'), D3DPOOL_MANAGED, &odd);
  for (DWORD i = 0; i < IDirect3DTexture8_GetLevelCount(odd); ++i) {
    D3DSURFACE_DESC d;
    IDirect3DTexture8_GetLevelDesc(odd, i, &d);
    LINE("DXT1 5x3 level %lu %ux%u size %u", i, d.Width, d.Height, d.Size);
  }
  DWORD lod[3];
  /* SetLOD returns the previous value, so the second call reveals what became of the 5 and GetLOD
     what became of the 7. Both are beyond the last level of this texture, which is 2. */
  lod[0] = IDirect3DTexture8_SetLOD(odd, 5);
  lod[1] = IDirect3DTexture8_SetLOD(odd, 7);
  lod[2] = IDirect3DTexture8_GetLOD(odd);
  LINE("SetLOD %lu %lu GetLOD %lu GetType %d", lod[0], lod[1], lod[2], (int)IDirect3DTexture8_GetType(odd));

  /* pBits of the rectangles, relative to a whole lock. */
  struct {
    UINT w, h;
    D3DFORMAT format;
    RECT rect;
  } locks[] = {
      {16, 16, D3DFMT_A8R8G8B8, {4, 2, 8, 8}},
      {16, 16, (D3DFORMAT)FOURCC('D', 'X', 'T', '1'), {5, 9, 12, 16}},
      {8, 8, D3DFMT_R5G6B5, {-5, -5, 10, 10}},
      {64, 64, D3DFMT_A8R8G8B8, {16, 16, 32, 32}},
  };
  for (int i = 0; i < 4; ++i) {
    IDirect3DTexture8 *t = NULL;
    IDirect3DDevice8_CreateTexture(dev, locks[i].w, locks[i].h, 1, 0, locks[i].format, D3DPOOL_MANAGED, &t);
    D3DLOCKED_RECT whole, part;
    IDirect3DTexture8_LockRect(t, 0, &whole, NULL, 0);
    /* A second lock while the first is still open; only its result code is wanted. The single
       UnlockRect below then ends the first lock, so that the rectangle is locked from a clean
       start. */
    HRESULT twice = IDirect3DTexture8_LockRect(t, 0, &part, NULL, 0);
    IDirect3DTexture8_UnlockRect(t, 0);
    hr = IDirect3DTexture8_LockRect(t, 0, &part, &locks[i].rect, 0);
    /* The offset subtracts the address from the earlier whole lock, which is compared but not
       read. For {4, 2, 8, 8} at 4 bytes a texel and a pitch of 64 it is 2 * 64 + 4 * 4 = 144. For
       DXT1 the corner (5, 9) lies in block column 1, row 2, so with a pitch of 32 it is 2 * 32 + 8
       = 72. */
    LINE("LockRect %ux%u format %08lx rect {%ld, %ld, %ld, %ld} %08lx pitch %d offset %d; locked twice %08lx",
         locks[i].w, locks[i].h, (unsigned long)locks[i].format, locks[i].rect.left, locks[i].rect.top,
         locks[i].rect.right, locks[i].rect.bottom, hr_of(hr), part.Pitch,
         (int)((BYTE *)part.pBits - (BYTE *)whole.pBits), hr_of(twice));
    hr = IDirect3DTexture8_UnlockRect(t, 0);
    /* One unlock too many, kept in a variable so that it surely runs before the Release in the
       same LINE. */
    HRESULT again = IDirect3DTexture8_UnlockRect(t, 0);
    LINE("UnlockRect %08lx again %08lx Release %lu", hr_of(hr), hr_of(again), IDirect3DTexture8_Release(t));
  }

  /* Write, unlock, and read it back through a READONLY lock. */
  D3DLOCKED_RECT lr;
  /* Level 1 of the 256x64 texture is 128x32, so a row is 128 * 4 = 512 bytes. The loop writes by
     lr.Pitch, but the checksum below reads 128 * 4 * 32 bytes in one run, so the two agree only
     when the pitch is 512. That is why the pitch is printed too. */
  IDirect3DTexture8_LockRect(tex, 1, &lr, NULL, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 128 * 4; ++x) ((BYTE *)lr.pBits)[y * lr.Pitch + x] = pattern(y * 512 + x);
  hr = IDirect3DTexture8_UnlockRect(tex, 1);
  /* Clears the first lock's pitch and pointer, so the values printed and read next can only come
     from the READONLY lock. */
  ZeroMemory(&lr, sizeof lr);
  HRESULT ro = IDirect3DTexture8_LockRect(tex, 1, &lr, NULL, D3DLOCK_READONLY);
  LINE("level 1 written %08lx READONLY LockRect %08lx pitch %d checksum %08lx", hr_of(hr), hr_of(ro), lr.Pitch,
       checksum(lr.pBits, 128 * 4 * 32));
  LINE("READONLY UnlockRect %08lx", hr_of(IDirect3DTexture8_UnlockRect(tex, 1)));

  /* Containers, and a level that outlives its texture. */
  IDirect3DSurface8 *level0 = NULL, *level0b = NULL;
  IDirect3DTexture8_GetSurfaceLevel(tex, 0, &level0);
  IDirect3DTexture8 *owner = NULL;
  /* GetContainer adds a reference to the texture, and the AddRef in the next line adds another.
     With the one from creation that makes three, which the loop of three Release calls further
     down gives back. */
  hr = IDirect3DSurface8_GetContainer(level0, &IID_IDirect3DTexture8, (void **)&owner);
  LINE("GetContainer %08lx same %d AddRef %lu", hr_of(hr), owner == tex, IDirect3DTexture8_AddRef(tex));
  IDirect3DTexture8_GetSurfaceLevel(tex, 0, &level0b);
  /* level0b goes first and alone: both variables may name the same surface, so the two counts make
     sense only in a known order. */
  ULONG count = IDirect3DSurface8_Release(level0b);
  LINE("GetSurfaceLevel again same %d; level Release %lu %lu", level0b == level0, count,
       IDirect3DSurface8_Release(level0));
  /* Taken anew, since both earlier references to the level are gone. This one is held on purpose
     while the texture is released, and is the only one left for the calls after that. */
  IDirect3DTexture8_GetSurfaceLevel(tex, 0, &level0);
  IDirect3DDevice8 *owner_device = NULL;
  hr = IDirect3DSurface8_GetDevice(level0, &owner_device);
  LINE("level GetDevice %08lx same %d Release %lu", hr_of(hr), owner_device == dev,
       IDirect3DDevice8_Release(owner_device));
  ULONG counts[3];
  for (int i = 0; i < 3; ++i) counts[i] = IDirect3DTexture8_Release(tex);
  LINE("texture Release %lu %lu %lu", counts[0], counts[1], counts[2]);
  owner = (IDirect3DTexture8 *)1;
  hr = IDirect3DSurface8_GetContainer(level0, &IID_IDirect3DTexture8, (void **)&owner);
  describe("level 0 after its texture", level0);
  LINE("GetContainer after the texture %08lx Release %lu", hr_of(hr), IDirect3DSurface8_Release(level0));

  /* CopyRects: a 64 x 64 image into a 32 x 32 one takes the first bytes. */
  IDirect3DSurface8 *big = NULL, *small = NULL;
  IDirect3DDevice8_CreateImageSurface(dev, 64, 64, D3DFMT_A8R8G8B8, &big);
  IDirect3DDevice8_CreateImageSurface(dev, 32, 32, D3DFMT_A8R8G8B8, &small);
  IDirect3DSurface8_LockRect(big, &lr, NULL, 0);
  /* Fills the block as one run of 64 * 64 * 4 bytes without looking at lr.Pitch, so it relies on
     rows of exactly 256 bytes. */
  for (DWORD i = 0; i < 64 * 64 * 4; ++i) ((BYTE *)lr.pBits)[i] = pattern(i);
  IDirect3DSurface8_UnlockRect(big);
  hr = IDirect3DDevice8_CopyRects(dev, big, NULL, 0, small, NULL);
  IDirect3DSurface8_LockRect(small, &lr, NULL, D3DLOCK_READONLY);
  DWORD expected = 0;
  /* The same recurrence as checksum, fed straight from pattern. The 4096 bytes are the first 16
     rows of the big image, 256 bytes each, and not its top left 32x32 corner, which would give
     another sum. */
  for (DWORD i = 0; i < 32 * 32 * 4; ++i) expected = expected * 31 + pattern(i);
  LINE("CopyRects %08lx checksum %08lx expected %08lx", hr_of(hr), checksum(lr.pBits, 32 * 32 * 4), expected);
  IDirect3DSurface8_UnlockRect(small);
  LINE("CopyRects (texture, surface) %08lx (NULL) %08lx",
       hr_of(IDirect3DDevice8_CopyRects(dev, (IDirect3DSurface8 *)odd, NULL, 0, small, NULL)),
       hr_of(IDirect3DDevice8_CopyRects(dev, NULL, NULL, 0, small, NULL)));

  /* ReadFile straight into a locked, watched 256 x 256 level, then out through CopyRects. */
  IDirect3DTexture8 *watched = NULL;
  IDirect3DDevice8_CreateTexture(dev, 256, 256, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &watched);
  /* Static because 256 KB is a lot to put on the stack. It also stays as the reference that the
     final checksum is compared with. */
  static BYTE file_bytes[256 * 256 * 4];
  for (DWORD i = 0; i < sizeof file_bytes; ++i) file_bytes[i] = pattern(i);
  HANDLE f = CreateFileA("level.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD n = 0;
  WriteFile(f, file_bytes, sizeof file_bytes, &n, NULL);
  CloseHandle(f);
  IDirect3DTexture8_LockRect(watched, 0, &lr, NULL, 0);
  IDirect3DTexture8_UnlockRect(watched, 0); /* uploaded: the staging block is watched from here */
  /* Locked a second time so that ReadFile, and not a store in this program, puts the bytes into
     the level. The checksum at the end tells whether the unlock picked them up. */
  IDirect3DTexture8_LockRect(watched, 0, &lr, NULL, 0);
  f = CreateFileA("level.bin", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  /* Cleared so that the count printed below comes from ReadFile and not from the WriteFile above. */
  n = 0;
  BOOL ok = ReadFile(f, lr.pBits, sizeof file_bytes, &n, NULL);
  CloseHandle(f);
  hr = IDirect3DTexture8_UnlockRect(watched, 0);
  LINE("ReadFile into the watched level %d count %lu UnlockRect %08lx", ok, n, hr_of(hr));
  IDirect3DSurface8 *level = NULL, *copy = NULL;
  IDirect3DTexture8_GetSurfaceLevel(watched, 0, &level);
  IDirect3DDevice8_CreateImageSurface(dev, 256, 256, D3DFMT_A8R8G8B8, &copy);
  hr = IDirect3DDevice8_CopyRects(dev, level, NULL, 0, copy, NULL);
  IDirect3DSurface8_LockRect(copy, &lr, NULL, D3DLOCK_READONLY);
  LINE("level through CopyRects %08lx checksum %08lx file %08lx", hr_of(hr), checksum(lr.pBits, sizeof file_bytes),
       checksum(file_bytes, sizeof file_bytes));
  IDirect3DSurface8_UnlockRect(copy);

  /* UpdateTexture copies level by level. */
  IDirect3DTexture8 *dest = NULL;
  /* Two levels here against one in watched, and a different pool, so source and destination do not
     match in shape. Only level 0 is compared afterwards. */
  IDirect3DDevice8_CreateTexture(dev, 256, 256, 2, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &dest);
  hr = IDirect3DDevice8_UpdateTexture(dev, (IDirect3DBaseTexture8 *)watched, (IDirect3DBaseTexture8 *)dest);
  IDirect3DTexture8_LockRect(dest, 0, &lr, NULL, D3DLOCK_READONLY);
  LINE("UpdateTexture %08lx checksum %08lx; with a surface %08lx", hr_of(hr), checksum(lr.pBits, sizeof file_bytes),
       hr_of(IDirect3DDevice8_UpdateTexture(dev, (IDirect3DBaseTexture8 *)copy, (IDirect3DBaseTexture8 *)dest)));
  IDirect3DTexture8_UnlockRect(dest, 0);
  LINE("Release %lu %lu %lu %lu %lu %lu %lu", IDirect3DSurface8_Release(level), IDirect3DSurface8_Release(copy),
       IDirect3DTexture8_Release(watched), IDirect3DTexture8_Release(dest), IDirect3DSurface8_Release(big),
       IDirect3DSurface8_Release(small), IDirect3DTexture8_Release(odd));
}

/* Works on the shared device and does not put the states back, so the groups after it inherit its
   viewport, transform, lights and texture stage. value, token2 and r are reused from case to case,
   which makes the order of the lines matter. */
static void state_cases(IDirect3DDevice8 *dev) {
  DWORD value = 0, token = 0, token2 = 0;
  HRESULT hr = IDirect3DDevice8_BeginStateBlock(dev);
  LINE("BeginStateBlock %08lx again %08lx", hr_of(hr), hr_of(IDirect3DDevice8_BeginStateBlock(dev)));
  /* Between Begin and EndStateBlock the Set calls go into the block and not to the device, while
     GetRenderState still reads the live value. The colour should therefore show up only after
     ApplyStateBlock. */
  IDirect3DDevice8_SetRenderState(dev, D3DRS_LIGHTING, FALSE);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_FOGCOLOR, 0x00FF8000);
  IDirect3DDevice8_GetRenderState(dev, D3DRS_FOGCOLOR, &value);
  hr = IDirect3DDevice8_EndStateBlock(dev, &token);
  LINE("recorded FOGCOLOR not live %08lx; EndStateBlock %08lx token %lu", value, hr_of(hr), token);
  hr = IDirect3DDevice8_ApplyStateBlock(dev, token);
  IDirect3DDevice8_GetRenderState(dev, D3DRS_FOGCOLOR, &value);
  LINE("ApplyStateBlock %08lx FOGCOLOR %08lx", hr_of(hr), value);
  /* Capture refreshes the recorded states from the live ones, here 7. The live value then becomes
     9, and Apply brings back 7. A 9 would mean that Apply did nothing, and 16744448, the old
     0x00FF8000, that Capture did nothing. */
  IDirect3DDevice8_SetRenderState(dev, D3DRS_FOGCOLOR, 7);
  hr = IDirect3DDevice8_CaptureStateBlock(dev, token);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_FOGCOLOR, 9);
  IDirect3DDevice8_ApplyStateBlock(dev, token);
  IDirect3DDevice8_GetRenderState(dev, D3DRS_FOGCOLOR, &value);
  LINE("CaptureStateBlock %08lx then Apply FOGCOLOR %lu", hr_of(hr), value);
  /* The block types run from 1 to 3, so 4 is the first number past them; the loop below goes
     through the valid ones. */
  LINE("CreateStateBlock(4) %08lx", hr_of(IDirect3DDevice8_CreateStateBlock(dev, (D3DSTATEBLOCKTYPE)4, &token2)));
  for (DWORD type = 1; type <= 3; ++type) {
    hr = IDirect3DDevice8_CreateStateBlock(dev, (D3DSTATEBLOCKTYPE)type, &token2);
    LINE("CreateStateBlock(%lu) %08lx token %lu", type, hr_of(hr), token2);
  }
  HRESULT r[4];
  /* Each result depends on the calls before it: no recording is open, the token is deleted,
     deleted again, and then applied although it is gone. Hence one statement per call. */
  r[0] = IDirect3DDevice8_EndStateBlock(dev, &token2);
  r[1] = IDirect3DDevice8_DeleteStateBlock(dev, token);
  r[2] = IDirect3DDevice8_DeleteStateBlock(dev, token);
  r[3] = IDirect3DDevice8_ApplyStateBlock(dev, token);
  LINE("EndStateBlock without Begin %08lx DeleteStateBlock %08lx %08lx Apply deleted %08lx", hr_of(r[0]),
       hr_of(r[1]), hr_of(r[2]), hr_of(r[3]));
  /* 300 is above every D3DRS value. value still holds the 7 from the capture case, so a 7 on the
     line means the call left it alone. */
  IDirect3DDevice8_GetRenderState(dev, 300, &value);
  LINE("GetRenderState(300) %lu ValidateDevice %08lx GetInfo %08lx", value,
       hr_of(IDirect3DDevice8_ValidateDevice(dev, &token2)), hr_of(IDirect3DDevice8_GetInfo(dev, 0, NULL, 0)));

  D3DMATRIX m, got;
  ZeroMemory(&m, sizeof m);
  /* A scale by (2, 3, 4) with a shift of 5 along x. Multiplied by itself it gives 2 * 2 = 4 and 3
     * 3 = 9 on the diagonal, and 5 * 2 + 1 * 5 = 15 in _41. Small whole numbers are exact in a
     float and can be printed as integers. */
  m._11 = 2.0f, m._22 = 3.0f, m._33 = 4.0f, m._44 = 1.0f, m._41 = 5.0f;
  IDirect3DDevice8_GetTransform(dev, D3DTS_VIEW, &got);
  LINE("identity view %d %d", got._11 == 1.0f && got._22 == 1.0f && got._44 == 1.0f, got._41 == 0.0f);
  IDirect3DDevice8_SetTransform(dev, D3DTS_VIEW, &m);
  IDirect3DDevice8_MultiplyTransform(dev, D3DTS_VIEW, &m);
  IDirect3DDevice8_GetTransform(dev, D3DTS_VIEW, &got);
  LINE("MultiplyTransform %d %d %d", (int)got._11, (int)got._22, (int)got._41);

  D3DVIEWPORT8 vp = {10, 20, 100, 50, 0.0f, 1.0f}, vp_got;
  IDirect3DDevice8_SetViewport(dev, &vp);
  IDirect3DDevice8_GetViewport(dev, &vp_got);
  LINE("viewport %lu %lu %lu %lu", vp_got.X, vp_got.Y, vp_got.Width, vp_got.Height);
  /* The viewport covers x 10 to 110 and y 20 to 70. The first rectangle overlaps it from (10, 20)
     to (50, 50); the second lies wholly outside and is also passed alone, through rects + 1. */
  D3DRECT rects[2] = {{0, 0, 50, 50}, {200, 200, 300, 300}};
  LINE("Clear rectangles %08lx outside %08lx",
       hr_of(IDirect3DDevice8_Clear(dev, 2, rects, D3DCLEAR_TARGET, 0, 1.0f, 0)),
       hr_of(IDirect3DDevice8_Clear(dev, 1, rects + 1, D3DCLEAR_TARGET, 0, 1.0f, 0)));

  /* Lights. */
  D3DLIGHT8 light, light_got;
  ZeroMemory(&light, sizeof light);
  light.Type = D3DLIGHT_POINT;
  light.Diffuse.r = 0.5f;
  light.Range = 100.0f;
  hr = IDirect3DDevice8_SetLight(dev, 2, &light);
  HRESULT get = IDirect3DDevice8_GetLight(dev, 2, &light_got);
  LINE("SetLight(2) %08lx GetLight %08lx type %d range %d", hr_of(hr), hr_of(get), (int)light_got.Type,
       (int)light_got.Range);
  /* Neither TRUE nor FALSE, so a 7 on the line would show that nothing was written. Light 2 has
     been set but not enabled, and light 3 has not been set at all. */
  BOOL enabled = 7;
  r[0] = IDirect3DDevice8_GetLightEnable(dev, 2, &enabled);
  LINE("GetLightEnable(2) %08lx %d GetLight(3) %08lx", hr_of(r[0]), enabled,
       hr_of(IDirect3DDevice8_GetLight(dev, 3, &light_got)));
  /* Light 5 has no SetLight before it. Asking, enabling and asking again shows whether LightEnable
     alone brings a light into being; light 6 below is the neighbour that nothing has touched. */
  r[0] = IDirect3DDevice8_GetLightEnable(dev, 5, &enabled);
  r[1] = IDirect3DDevice8_LightEnable(dev, 5, TRUE);
  r[2] = IDirect3DDevice8_GetLightEnable(dev, 5, &enabled);
  LINE("GetLightEnable(5) %08lx LightEnable(5) %08lx GetLightEnable(5) %08lx enabled %d", hr_of(r[0]), hr_of(r[1]),
       hr_of(r[2]), enabled);
  LINE("GetLight(6) %08lx", hr_of(IDirect3DDevice8_GetLight(dev, 6, &light_got)));
  float plane[4] = {1, 2, 3, 4}, plane_got[4];
  /* Clip planes are numbered 0 to 5, so 6 is the first index out of range and 5 the last within
     it. */
  LINE("SetClipPlane(6) %08lx (5) %08lx", hr_of(IDirect3DDevice8_SetClipPlane(dev, 6, plane)),
       hr_of(IDirect3DDevice8_SetClipPlane(dev, 5, plane)));
  IDirect3DDevice8_GetClipPlane(dev, 5, plane_got);
  LINE("GetClipPlane(5) %d %d", (int)plane_got[0], (int)plane_got[3]);

  /* Palettes and texture stages. */
  static PALETTEENTRY palette[256], palette_got[256];
  /* Entry 200 should read back as red 200 and flags 255; both are above 127, so a signed byte on
     the way would show. */
  for (int i = 0; i < 256; ++i) palette[i].peRed = (BYTE)i, palette[i].peFlags = 0xFF;
  IDirect3DDevice8_SetPaletteEntries(dev, 3, palette);
  IDirect3DDevice8_GetPaletteEntries(dev, 3, palette_got);
  UINT current = 9;
  IDirect3DDevice8_SetCurrentTexturePalette(dev, 3);
  IDirect3DDevice8_GetCurrentTexturePalette(dev, &current);
  LINE("palette %d %d current %u", palette_got[200].peRed, palette_got[200].peFlags, current);
  LINE("never set %08lx", hr_of(IDirect3DDevice8_GetPaletteEntries(dev, 4, palette_got)));
  /* palette_got still holds palette 3 unless the failed lookup wrote to it. Its first entry has
     red 0 and flags 255, so 255 here means it was left alone and 0 that it was cleared. */
  LINE("palette 4 first entry %d", palette_got[0].peRed | palette_got[0].peFlags);
  LINE("SetTextureStageState(8) %08lx", hr_of(IDirect3DDevice8_SetTextureStageState(dev, 8, D3DTSS_COLOROP, 1)));
  IDirect3DDevice8_SetTextureStageState(dev, 1, D3DTSS_COLOROP, D3DTOP_MODULATE);
  IDirect3DDevice8_GetTextureStageState(dev, 1, D3DTSS_COLOROP, &value);
  LINE("stage 1 COLOROP %lu", value);
}

static void buffer_cases(IDirect3DDevice8 *dev) {
  IDirect3DVertexBuffer8 *vb = NULL, *vb_got = NULL;
  IDirect3DIndexBuffer8 *ib = NULL, *ib_got = NULL;
  HRESULT hr = IDirect3DDevice8_CreateVertexBuffer(dev, 64, D3DUSAGE_WRITEONLY, D3DFVF_XYZ, D3DPOOL_MANAGED, &vb);
  LINE("CreateVertexBuffer %08lx", hr_of(hr));
  LINE("CreateIndexBuffer(format 100) %08lx (0 bytes) %08lx",
       hr_of(IDirect3DDevice8_CreateIndexBuffer(dev, 64, 0, (D3DFORMAT)100, D3DPOOL_MANAGED, &ib)),
       hr_of(IDirect3DDevice8_CreateIndexBuffer(dev, 0, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib)));
  /* ib gets its valid buffer only here, after the two odd requests above; the rest of the function
     uses this one. */
  hr = IDirect3DDevice8_CreateIndexBuffer(dev, 64, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib);
  LINE("CreateIndexBuffer %08lx", hr_of(hr));
  BYTE *p = NULL, *q = NULL;
  hr = IDirect3DVertexBuffer8_Lock(vb, 0, 0, &p, 0);
  /* Byte n holds n + 1, so each value read later tells its own position. The lock with offset 0
     and size 0 spans the whole buffer, which is why 64 bytes may be written. */
  for (int i = 0; i < 64; ++i) p[i] = (BYTE)(i + 1);
  HRESULT twice = IDirect3DVertexBuffer8_Lock(vb, 0, 0, &q, 0);
  HRESULT unlocked = IDirect3DVertexBuffer8_Unlock(vb);
  LINE("Lock %08lx twice %08lx Unlock %08lx again %08lx", hr_of(hr), hr_of(twice), hr_of(unlocked),
       hr_of(IDirect3DVertexBuffer8_Unlock(vb)));
  /* p is used only as the base address for the offset. From byte 16 on the values are 17 to 24, so
     q[0] and q[7] should print as 17 and 24. */
  hr = IDirect3DVertexBuffer8_Lock(vb, 16, 8, &q, D3DLOCK_READONLY);
  LINE("Lock(16, 8) READONLY %08lx offset %d bytes %d %d", hr_of(hr), (int)(q - p), q[0], q[7]);
  IDirect3DVertexBuffer8_Unlock(vb);
  /* 60 + 8 is 68, four bytes past the end of the 64-byte buffer, though the offset itself is
     inside. */
  LINE("Lock(60, 8) %08lx", hr_of(IDirect3DVertexBuffer8_Lock(vb, 60, 8, &q, 0)));
  /* Only byte 8 is rewritten, to 238. Reading bytes 7 to 9 back as 8, 238 and 10 shows that
     DISCARD kept the old contents both outside the locked range and in the rest of it. */
  hr = IDirect3DVertexBuffer8_Lock(vb, 8, 8, &q, D3DLOCK_DISCARD);
  q[0] = 0xEE;
  IDirect3DVertexBuffer8_Unlock(vb);
  IDirect3DVertexBuffer8_Lock(vb, 0, 0, &q, D3DLOCK_READONLY);
  LINE("DISCARD lock %08lx bytes %d %d %d", hr_of(hr), q[7], q[8], q[9]);
  IDirect3DVertexBuffer8_Unlock(vb);
  D3DVERTEXBUFFER_DESC vd;
  IDirect3DVertexBuffer8_GetDesc(vb, &vd);
  LINE("vertex buffer desc format %lu type %lu usage %lx pool %lu size %u fvf %lx", (unsigned long)vd.Format,
       (unsigned long)vd.Type, vd.Usage, (unsigned long)vd.Pool, vd.Size, vd.FVF);
  D3DINDEXBUFFER_DESC id;
  IDirect3DIndexBuffer8_GetDesc(ib, &id);
  LINE("index buffer desc format %lu type %lu size %u", (unsigned long)id.Format, (unsigned long)id.Type, id.Size);

  /* Bindings hold handles; the Get methods add a reference. */
  LINE("SetStreamSource(16) %08lx (texture) %08lx", hr_of(IDirect3DDevice8_SetStreamSource(dev, 16, vb, 32)),
       hr_of(IDirect3DDevice8_SetStreamSource(dev, 0, (IDirect3DVertexBuffer8 *)ib, 32)));
  IDirect3DDevice8_SetStreamSource(dev, 0, vb, 12);
  UINT stride = 0;
  hr = IDirect3DDevice8_GetStreamSource(dev, 0, &vb_got, &stride);
  LINE("GetStreamSource %08lx same %d stride %u Release %lu", hr_of(hr), vb_got == vb, stride,
       IDirect3DVertexBuffer8_Release(vb_got));
  IDirect3DDevice8_SetIndices(dev, ib, 4);
  UINT base = 0;
  hr = IDirect3DDevice8_GetIndices(dev, &ib_got, &base);
  LINE("GetIndices %08lx same %d base %u Release %lu", hr_of(hr), ib_got == ib, base,
       IDirect3DIndexBuffer8_Release(ib_got));
  LINE("DrawPrimitive %08lx DrawIndexedPrimitive %08lx", hr_of(IDirect3DDevice8_DrawPrimitive(dev, 4, 0, 1)),
       hr_of(IDirect3DDevice8_DrawIndexedPrimitive(dev, 4, 0, 3, 0, 1)));
  /* Three vertices of five floats each, which is where the stride of 20 comes from. The other two
     draws spoil one argument at a time: the stride, then the pointer. */
  static float vertices[3 * 5];
  static WORD indices[3] = {0, 1, 2};
  LINE("DrawPrimitiveUP %08lx stride 0 %08lx NULL %08lx", hr_of(IDirect3DDevice8_DrawPrimitiveUP(dev, 4, 1, vertices, 20)),
       hr_of(IDirect3DDevice8_DrawPrimitiveUP(dev, 4, 1, vertices, 0)),
       hr_of(IDirect3DDevice8_DrawPrimitiveUP(dev, 4, 1, NULL, 20)));
  /* Stream 0 was bound to vb with a stride of 12 before the draws from user memory. The seeds 1
     and 9 make it plain whether the call wrote NULL and a stride, or nothing. */
  vb_got = (IDirect3DVertexBuffer8 *)1;
  stride = 9;
  IDirect3DDevice8_GetStreamSource(dev, 0, &vb_got, &stride);
  LINE("stream 0 after DrawPrimitiveUP %d %u", vb_got == NULL, stride);
  hr = IDirect3DDevice8_DrawIndexedPrimitiveUP(dev, 4, 0, 3, 1, indices, D3DFMT_INDEX16, vertices, 20);
  ib_got = (IDirect3DIndexBuffer8 *)1;
  base = 9;
  IDirect3DDevice8_GetIndices(dev, &ib_got, &base);
  LINE("DrawIndexedPrimitiveUP %08lx indices after %d %u", hr_of(hr), ib_got == NULL, base);
  /* Bound again because the draws from user memory may have cleared the stream. The references
     from the Get calls are already returned, so the Release below drops the one from creation
     while the buffer is still bound. */
  IDirect3DDevice8_SetStreamSource(dev, 0, vb, 12);
  LINE("vertex buffer Release %lu", IDirect3DVertexBuffer8_Release(vb));
  vb_got = (IDirect3DVertexBuffer8 *)1;
  IDirect3DDevice8_GetStreamSource(dev, 0, &vb_got, &stride);
  LINE("stream 0 after the buffer's last Release %d", vb_got == NULL);
  LINE("index buffer Release %lu", IDirect3DIndexBuffer8_Release(ib));
}

static void shader_cases(IDirect3DDevice8 *dev) {
  static const DWORD declaration[] = {0x20000000, 0x40020000, 0xFFFFFFFF}; /* stream 0, v0 float3 */
  static const DWORD bad_declaration[] = {0x20000000, 0xE0000000, 0xFFFFFFFF}; /* token type 7 */
  static const DWORD vs[] = {0xFFFE0101, 0x00000001, 0x800F0000, 0x90E40000, 0x0000FFFF}; /* mov oPos, v0 */
  static const DWORD ps[] = {0xFFFF0101, 0x00000001, 0x800F0000, 0x90E40000, 0x0000FFFF}; /* mov r0, v0 */
  DWORD first = 0, second = 0, pixel = 0;
  LINE("bad declaration %08lx", hr_of(IDirect3DDevice8_CreateVertexShader(dev, bad_declaration, vs, &first, 0)));
  HRESULT hr = IDirect3DDevice8_CreateVertexShader(dev, declaration, vs, &first, 0);
  /* A NULL function makes a vertex shader that is only a declaration, for the fixed pipeline. The
     handle is used below to ask for a function that does not exist. */
  HRESULT hr2 = IDirect3DDevice8_CreateVertexShader(dev, declaration, NULL, &second, 0);
  LINE("CreateVertexShader %08lx %08lx handles %08lx %08lx", hr_of(hr), hr_of(hr2), first, second);
  hr = IDirect3DDevice8_CreatePixelShader(dev, ps, &pixel);
  LINE("CreatePixelShader %08lx handle %08lx", hr_of(hr), pixel);
  DWORD size = 0, tokens[8];
  hr = IDirect3DDevice8_GetVertexShaderFunction(dev, second, NULL, &size);
  LINE("function of a shader without one %08lx size %lu", hr_of(hr), size);
  /* The declaration is three tokens, 12 bytes, so 8 is too small. size is not set again before the
     second attempt, which therefore works only if the short call has written the needed size back. */
  size = 8;
  hr = IDirect3DDevice8_GetVertexShaderDeclaration(dev, first, tokens, &size);
  LINE("declaration into 8 bytes %08lx size %lu", hr_of(hr), size);
  hr = IDirect3DDevice8_GetVertexShaderDeclaration(dev, first, tokens, &size);
  LINE("declaration %08lx %08lx %08lx %08lx", hr_of(hr), tokens[0], tokens[1], tokens[2]);
  size = sizeof tokens;
  hr = IDirect3DDevice8_GetPixelShaderFunction(dev, pixel, tokens, &size);
  LINE("pixel function %08lx size %lu first %08lx", hr_of(hr), size, tokens[0]);
  DWORD current = 0;
  /* SetVertexShader takes either a vertex format code or a shader handle. This one is a format,
     0x002 | 0x040, so the line should show 42. */
  IDirect3DDevice8_SetVertexShader(dev, D3DFVF_XYZ | D3DFVF_DIFFUSE);
  IDirect3DDevice8_GetVertexShader(dev, &current);
  LINE("FVF vertex shader %lx", current);
  IDirect3DDevice8_SetVertexShader(dev, first);
  IDirect3DDevice8_SetPixelShader(dev, pixel);
  /* Both shaders are deleted while they are still the current ones, to see what the device then
     reports as current. The first result is stored because the same handle is deleted again in the
     LINE. */
  hr = IDirect3DDevice8_DeleteVertexShader(dev, first);
  LINE("DeleteVertexShader %08lx again %08lx", hr_of(hr), hr_of(IDirect3DDevice8_DeleteVertexShader(dev, first)));
  IDirect3DDevice8_GetVertexShader(dev, &current);
  LINE("current after delete %lu", current);
  LINE("DeletePixelShader %08lx", hr_of(IDirect3DDevice8_DeletePixelShader(dev, pixel)));
  IDirect3DDevice8_GetPixelShader(dev, &current);
  LINE("pixel current after delete %lu", current);

  static float constants[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static float got[16];
  /* Writes registers 6 to 9, though pixel shaders 1.x have only 0 to 7, so the range runs over the
     end. got is filled with -1 first: the entries printed for registers 6 and 7 should be 1 and 5,
     and a -1 marks one that was not written. */
  IDirect3DDevice8_SetPixelShaderConstant(dev, 6, constants, 4);
  for (int i = 0; i < 16; ++i) got[i] = -1;
  IDirect3DDevice8_GetPixelShaderConstant(dev, 6, got, 4);
  LINE("pixel constants %d %d %d %d", (int)got[0], (int)got[4], (int)got[8], (int)got[15]);
  /* The write covers registers 95 and 96 and the read 94 to 96, straddling the end of a file of 96
     registers. got is not refilled, so a read that stored nothing would show the pixel constants
     again. */
  IDirect3DDevice8_SetVertexShaderConstant(dev, 95, constants, 2);
  IDirect3DDevice8_GetVertexShaderConstant(dev, 94, got, 3);
  LINE("vertex constants %d %d %d", (int)got[0], (int)got[4], (int)got[8]);
  LINE("DrawRectPatch %08lx DeletePatch %08lx", hr_of(IDirect3DDevice8_DrawRectPatch(dev, 1, NULL, NULL)),
       hr_of(IDirect3DDevice8_DeletePatch(dev, 1)));
}

/* The mends: oversize creations, out-of-range lights and constant counts. */
static void mend_cases(IDirect3DDevice8 *dev) {
  IDirect3DTexture8 *tex = NULL;
  IDirect3DVertexBuffer8 *vb = NULL;
  IDirect3DIndexBuffer8 *ib = NULL;
  IDirect3DSurface8 *s = NULL;
  /* Level 0 of the first texture would take 16384 * 16384 * 4 bytes, 1 GiB. The second takes 256
     MiB for level 0, and its full chain adds about a third. */
  LINE("CreateTexture 16384x16384 %08lx 8192x8192 chain %08lx",
       hr_of(IDirect3DDevice8_CreateTexture(dev, 16384, 16384, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex)),
       hr_of(IDirect3DDevice8_CreateTexture(dev, 8192, 8192, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex)));
  /* One byte over 256 MiB, and the largest 32-bit length, which would wrap to zero if rounded up
     in 32 bits. */
  LINE("CreateVertexBuffer 0x10000001 %08lx CreateIndexBuffer 0xFFFFFFFF %08lx",
       hr_of(IDirect3DDevice8_CreateVertexBuffer(dev, 0x10000001, 0, 0, D3DPOOL_MANAGED, &vb)),
       hr_of(IDirect3DDevice8_CreateIndexBuffer(dev, 0xFFFFFFFF, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib)));
  /* The sizes are picked so that 32-bit products wrap to something small: 65536 * 65536 becomes 0,
     0xFFFFFFFF squared becomes 1, and 0x80000000 * 4 bytes becomes a pitch of 0. */
  LINE("CreateRenderTarget %08lx CreateDepthStencilSurface %08lx CreateImageSurface %08lx",
       hr_of(IDirect3DDevice8_CreateRenderTarget(dev, 0xFFFFFFFF, 0xFFFFFFFF, D3DFMT_A8R8G8B8, 0, FALSE, &s)),
       hr_of(IDirect3DDevice8_CreateDepthStencilSurface(dev, 65536, 65536, D3DFMT_D24S8, 0, &s)),
       hr_of(IDirect3DDevice8_CreateImageSurface(dev, 0x80000000, 2, D3DFMT_A8R8G8B8, &s)));
  ZeroMemory(&params, sizeof params);
  params.BackBufferWidth = 100000;
  params.BackBufferHeight = 100000;
  params.Windowed = TRUE;
  IDirect3DDevice8 *huge = NULL;
  HRESULT hr = IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, NULL, 0, &params, &huge);
  LINE("CreateDevice 100000x100000 %08lx format written back %lu", hr_of(hr), (unsigned long)params.BackBufferFormat);
  /* Put back to unknown in case CreateDevice has filled it in, so that the next line reports what
     Reset alone writes. The huge width and height stay as they are. */
  params.BackBufferFormat = D3DFMT_UNKNOWN;
  hr = IDirect3DDevice8_Reset(dev, &params);
  D3DDISPLAYMODE mode;
  IDirect3DDevice8_GetDisplayMode(dev, &mode);
  LINE("Reset 100000x100000 %08lx format written back %lu mode still %ux%u", hr_of(hr),
       (unsigned long)params.BackBufferFormat, mode.Width, mode.Height);
  /* An ordinary creation after all the refused ones, to show that the device still works after the
     failed Reset. */
  IDirect3DDevice8_CreateTexture(dev, 64, 64, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &tex);
  LINE("the run goes on: CreateTexture 64x64 levels %lu", IDirect3DTexture8_GetLevelCount(tex));
  IDirect3DTexture8_Release(tex);

  D3DLIGHT8 light;
  ZeroMemory(&light, sizeof light);
  light.Type = D3DLIGHT_DIRECTIONAL;
  LINE("SetLight(0x7FFFFFFF) %08lx LightEnable(4096) %08lx SetLight(4095) %08lx",
       hr_of(IDirect3DDevice8_SetLight(dev, 0x7FFFFFFF, &light)), hr_of(IDirect3DDevice8_LightEnable(dev, 4096, TRUE)),
       hr_of(IDirect3DDevice8_SetLight(dev, 4095, &light)));
  /* The same index check made while a state block is recording, where SetLight goes into the block
     instead of the live state. EndStateBlock must follow, or the recording would still be open for
     the cases after it. */
  IDirect3DDevice8_BeginStateBlock(dev);
  LINE("recording SetLight(4096) %08lx", hr_of(IDirect3DDevice8_SetLight(dev, 4096, &light)));
  DWORD token = 0;
  IDirect3DDevice8_EndStateBlock(dev, &token);
  /* Room for 97 registers of four values, one register more than the 96 of a vertex shader 1.1, so
     the buffer is large enough even if the call does write everything it is asked for. */
  static DWORD sentinel[97 * 4];
  for (int i = 0; i < 97 * 4; ++i) sentinel[i] = 0xA5A5A5A5;
  hr = IDirect3DDevice8_GetVertexShaderConstant(dev, 0, sentinel, 97);
  int untouched = 1;
  for (int i = 0; i < 97 * 4; ++i) untouched &= sentinel[i] == 0xA5A5A5A5;
  LINE("GetVertexShaderConstant(0, p, 97) %08lx sentinel unchanged %d", hr_of(hr), untouched);
  /* The buffer is not refilled, so this check has meaning only if the vertex read above left it
     untouched. Nine registers is one more than pixel shaders 1.x have. */
  hr = IDirect3DDevice8_GetPixelShaderConstant(dev, 0, sentinel, 9);
  untouched = 1;
  for (int i = 0; i < 9 * 4; ++i) untouched &= sentinel[i] == 0xA5A5A5A5;
  LINE("GetPixelShaderConstant(0, p, 9) %08lx sentinel unchanged %d", hr_of(hr), untouched);
}

#endif

/* Used by all three builds, so it stands outside the conditional block and prints nothing: LINE
   comes from lines.h, which only the default build includes. A creation that stores nothing yields
   NULL. */
static IDirect3DDevice8 *plain_device(void) {
  ZeroMemory(&params, sizeof params);
  params.Windowed = TRUE;
  params.SwapEffect = D3DSWAPEFFECT_DISCARD;
  IDirect3DDevice8 *dev = NULL;
  IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, NULL, 0, &params, &dev);
  return dev;
}

/* Every build leaves through ExitProcess: 0 when the cases are done, 2 when the output file cannot
   be opened, and 7 when a run that should have been stopped earlier gets past its last call. */
void __stdcall entry(void) {
  d3d = Direct3DCreate8(D3D_SDK_VERSION);
#if defined(PRESENT_LOOP)
  IDirect3DDevice8 *dev = plain_device();
  for (int frame = 0; frame < 100; ++frame) {
    IDirect3DDevice8_BeginScene(dev);
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0, 1.0f, 0);
    IDirect3DDevice8_EndScene(dev);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
  }
  ExitProcess(7); /* --max-frames should have ended the run long before */
#elif defined(UP_STOP)
  IDirect3DDevice8 *dev = plain_device();
  static float vertices[3 * 8];
  /* 0x7FFFFFFF triangles are 3 * 0x7FFFFFFF vertices, and at 32 bytes each that is nearly 192 GiB,
     while the array holds just three vertices. The count also exceeds 32 bits, so the range has to
     be worked out in a wider type to be seen as too large. */
  IDirect3DDevice8_DrawPrimitiveUP(dev, D3DPT_TRIANGLELIST, 0x7FFFFFFF, vertices, 32);
  ExitProcess(7);
#else
  out = CreateFileA("d3d8_device.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) ExitProcess(2);
  ZeroMemory(&params, sizeof params);
  device_cases();
  /* device_cases has released its own devices by now. This one is shared by the five groups below,
     and state left by one is seen by the next, so changing their order can change the output. */
  IDirect3DDevice8 *dev = plain_device();
  texture_cases(dev);
  state_cases(dev);
  buffer_cases(dev);
  shader_cases(dev);
  mend_cases(dev);
  /* The device goes before the IDirect3D8 that made it, in separate statements, so that the two
     counts are always taken in the same order. */
  LINE("device Release %lu", IDirect3DDevice8_Release(dev));
  LINE("IDirect3D8 Release %lu", IDirect3D8_Release(d3d));
  CloseHandle(out);
  ExitProcess(0);
#endif
}
