#include "put.h"

/* A window procedure that ends the process from WM_CREATE: the run ends there with its code. */

static LRESULT CALLBACK proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_CREATE) {
    put("create\n");
    ExitProcess(9);
  }
  return 0;
}

void __stdcall entry(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "exit";
  RegisterClassA(&wc);
  CreateWindowExA(0, "exit", "Exit", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
  put("went on\n");
  ExitProcess(1);
}
