/* A window, Direct3DCreate8 and a 640 x 480 device; every frame clears the target to 0x336699,
   then red inside the viewport (160, 120, 320, 240), and presents until --max-frames ends the run.
   The dumped frame is checked pixel by pixel. */
#include "frame.h"


void __stdcall entry(void) {
  IDirect3DDevice8 *dev = frame_device(640, 480, 640, 480, FALSE);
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
