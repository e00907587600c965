#include "put.h"

/* Host input as messages: every message GetMessageA gives, with the key state of A after each,
   until WM_QUIT; then one more GetMessageA, which answers WM_QUIT at once. */

static LRESULT CALLBACK proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(hwnd, m, w, l); }

void __stdcall entry(void) {
  WNDCLASSA wc = {0};
  MSG msg;
  HWND hwnd;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "input";
  RegisterClassA(&wc);
  hwnd = CreateWindowExA(0, "input", "Input", 0, 0, 0, 320, 240, NULL, NULL, NULL, NULL);
  while (GetMessageA(&msg, NULL, 0, 0)) {
    put("message ");
    putx(msg.message);
    put(" ");
    putx(msg.wParam);
    put(" ");
    putx(msg.lParam);
    put(msg.hwnd == hwnd ? " main" : " other");
    put(" keyA ");
    putx((unsigned short)GetKeyState('A'));
    put("\n");
    DispatchMessageA(&msg);
  }
  line("quit", (long)msg.wParam);
  line("again", GetMessageA(&msg, NULL, 0, 0));
  ExitProcess(3);
}
