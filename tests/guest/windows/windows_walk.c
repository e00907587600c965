#include "put.h"

/* A window's life through user32: class, creation with WM_CREATE, sent, posted and dispatched
   messages, sizes, metrics, GDI answers, the cursor, a message box, and the end through
   DestroyWindow, PostQuitMessage(5) and GetMessageA. Focus messages are not printed: an X server
   sends them when the window maps, the offscreen driver does not. */

static int cookie = 1234;

static LRESULT CALLBACK proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
  if (is_focus(m)) return 0;
  put("proc ");
  putx((unsigned long)hwnd);
  put(" ");
  putx(m);
  put(" ");
  putx(w);
  put("\n");
  if (m == WM_CREATE) {
    CREATESTRUCTA *cs = (CREATESTRUCTA *)l;
    line("  create params", *(int *)cs->lpCreateParams);
    line("  create cx", cs->cx);
    line("  create cy", cs->cy);
    put("  create class ");
    put(cs->lpszClass);
    put("\n");
    return 0;
  }
  if (m == WM_DESTROY) {
    PostQuitMessage(5);
    return 0;
  }
  if (m == WM_USER + 1) return 42;
  return DefWindowProcA(hwnd, m, w, l);
}

void __stdcall entry(void) {
  WNDCLASSA wc = {0};
  MSG msg;
  RECT r;
  HWND hwnd;
  ATOM atom, again;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "KavWin";
  atom = RegisterClassA(&wc);
  again = RegisterClassA(&wc);
  line("atom", atom);
  line("same atom", atom == again);

  hwnd = CreateWindowExA(0, "KAVWIN", "Walk", WS_OVERLAPPEDWINDOW, 10, 20, 0, -5, NULL, NULL, NULL, &cookie);
  put("hwnd ");
  putx((unsigned long)hwnd);
  put("\n");
  line("foreground is it", GetForegroundWindow() == hwnd);
  line("show", ShowWindow(hwnd, SW_SHOW));
  line("send", SendMessageA(hwnd, WM_USER + 1, 7, 0));

  PostMessageA(NULL, WM_USER + 2, 3, 0);
  line("get", GetMessageA(&msg, NULL, 0, 0));
  line("  to the window", msg.hwnd == hwnd);
  line("dispatch", DispatchMessageA(&msg));

  GetClientRect(hwnd, &r);
  line("client right", r.right);
  line("client bottom", r.bottom);
  line("metrics cx", GetSystemMetrics(SM_CXSCREEN));
  line("metrics cy", GetSystemMetrics(SM_CYSCREEN));
  line("bitspixel", GetDeviceCaps(NULL, BITSPIXEL));
  line("logpixelsx", GetDeviceCaps(NULL, LOGPIXELSX));
  putx((unsigned long)GetStockObject(BLACK_BRUSH));
  put(" stock\n");
  line("hide cursor", ShowCursor(FALSE));
  line("show cursor", ShowCursor(TRUE));
  line("hide cursor", ShowCursor(FALSE));
  line("message box", MessageBoxA(NULL, "hello", NULL, MB_OK));
  line("key A", GetKeyState('A'));

  line("destroy", DestroyWindow(hwnd));
  line("foreground", (long)GetForegroundWindow());
  for (;;) {
    BOOL got = GetMessageA(&msg, NULL, 0, 0);
    if (!got) break;
    if (!is_focus(msg.message)) {
      put("message ");
      putx(msg.message);
      put("\n");
    }
    DispatchMessageA(&msg);
  }
  line("quit wParam", (long)msg.wParam);
  ExitProcess((UINT)msg.wParam);
}
