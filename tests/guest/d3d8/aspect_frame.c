/* A 1000 x 1000 window and an 800 x 600 device whose frame is red above and blue below its
   middle row, presented for a long while so that a screenshot can catch the window. */
#include "frame.h"

void __stdcall entry(void) {
  IDirect3DDevice8 *dev = frame_device(1000, 1000, 800, 600, TRUE);
  D3DRECT top = {0, 0, 800, 300};
  for (int frame = 0; frame < 100000; ++frame) {
    IDirect3DDevice8_Clear(dev, 0, NULL, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
    IDirect3DDevice8_Clear(dev, 1, &top, D3DCLEAR_TARGET, 0xFFFF0000, 1.0f, 0);
    IDirect3DDevice8_Present(dev, NULL, NULL, NULL, NULL);
    Sleep(10);
  }
  ExitProcess(7);
}
