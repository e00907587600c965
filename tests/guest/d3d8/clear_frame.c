/* A window, Direct3DCreate8 and a 640 x 480 device; every frame clears the target to 0x336699,
   then red inside the viewport (160, 120, 320, 240), and presents until --max-frames ends the run.
   The dumped frame is checked pixel by pixel. */
#include <windows.h>
#include <d3d8.h>

static LRESULT CALLBACK proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(hwnd, m, w, l); }

void __stdcall entry(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "KavFrame";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "KavFrame", "Frame", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, NULL, NULL, NULL, NULL);
  IDirect3D8 *d3d = Direct3DCreate8(D3D_SDK_VERSION);
  D3DPRESENT_PARAMETERS params;
  ZeroMemory(&params, sizeof params);
  params.Windowed = TRUE;
  params.SwapEffect = D3DSWAPEFFECT_DISCARD;
  params.BackBufferWidth = 640;
  params.BackBufferHeight = 480;
  params.BackBufferFormat = D3DFMT_X8R8G8B8;
  IDirect3DDevice8 *dev = NULL;
  if (IDirect3D8_CreateDevice(d3d, 0, D3DDEVTYPE_HAL, hwnd, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, &dev) != D3D_OK)
    ExitProcess(3);
  D3DVIEWPORT8 full = {0, 0, 640, 480, 0.0f, 1.0f};
  D3DVIEWPORT8 box = {160, 120, 320, 240, 0.0f, 1.0f};
  for (int frame = 0; frame < 1000; ++frame) {
    IDirect3DDevice8_SetViewport(dev, &full);
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF336699, 1.0f, 0);
    IDirect3DDevice8_SetViewport(dev, &box);
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFFFF0000, 1.0f, 0);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
  }
  ExitProcess(7);
}
