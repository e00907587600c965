/* Shared by the Direct3D programs that draw (the frame tests, the demo, the quads benchmark): a
   window and a windowed device, with a depth buffer when asked, and quads given by their pixel
   edges. */
#define COBJMACROS
#include <windows.h>
#include <d3d8.h>

typedef struct {
  float x, y, z, rhw;
  DWORD colour;
} ColourVertex;
#define COLOUR_FVF (D3DFVF_XYZRHW | D3DFVF_DIFFUSE)

typedef struct {
  float x, y, z, rhw;
  DWORD colour;
  float u, v;
} TexVertex;
#define TEX_FVF (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1)

static LRESULT CALLBACK frame_proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(hwnd, m, w, l); }

static IDirect3DDevice8 *frame_device(int window_w, int window_h, UINT target_w, UINT target_h, BOOL depth) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = frame_proc;
  wc.lpszClassName = "KavFrame";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "KavFrame", "Frame", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, window_w, window_h,
                              NULL, NULL, NULL, NULL);
  IDirect3D8 *d3d = Direct3DCreate8(D3D_SDK_VERSION);
  D3DPRESENT_PARAMETERS params;
  ZeroMemory(&params, sizeof params);
  params.Windowed = TRUE;
  params.SwapEffect = D3DSWAPEFFECT_DISCARD;
  params.BackBufferWidth = target_w;
  params.BackBufferHeight = target_h;
  params.BackBufferFormat = D3DFMT_X8R8G8B8;
  if (depth) {
    params.EnableAutoDepthStencil = TRUE;
    params.AutoDepthStencilFormat = D3DFMT_D24S8;
  }
  IDirect3DDevice8 *dev = NULL;
  if (!d3d || IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params,
                                      &dev) != D3D_OK)
    ExitProcess(3);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_CULLMODE, D3DCULL_NONE);
  IDirect3DDevice8_SetRenderState(dev, D3DRS_LIGHTING, FALSE);
  return dev;
}

/* Four vertices in strip order covering pixels x0..x1-1 and y0..y1-1: the edges sit a quarter
   pixel before the first and after the last pixel centre, so no centre lies on an edge. */
static void colour_quad(ColourVertex *v, int x0, int y0, int x1, int y1, float z, DWORD colour) {
  for (int i = 0; i < 4; ++i) {
    v[i].x = (float)((i & 1) ? x1 : x0) - 0.25f;
    v[i].y = (float)((i & 2) ? y1 : y0) - 0.25f;
    v[i].z = z;
    v[i].rhw = 1.0f;
    v[i].colour = colour;
  }
}

static void tex_quad(TexVertex *v, int x0, int y0, int x1, int y1) {
  for (int i = 0; i < 4; ++i) {
    v[i].x = (float)((i & 1) ? x1 : x0) - 0.25f;
    v[i].y = (float)((i & 2) ? y1 : y0) - 0.25f;
    v[i].z = 0.0f;
    v[i].rhw = 1.0f;
    v[i].colour = 0xFFFFFFFF;
    v[i].u = (i & 1) ? 1.0f : 0.0f;
    v[i].v = (i & 2) ? 1.0f : 0.0f;
  }
}
