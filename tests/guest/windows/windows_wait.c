#include "put.h"

/* The main thread waits in GetMessageA while a worker thread and a periodic timer procedure call
   imports; the worker then posts the message the main thread waits for. */

static volatile LONG ticks;
static HWND window;

static void CALLBACK tick(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR a, DWORD_PTR b) {
  GetTickCount();
  InterlockedIncrement((LONG *)&ticks);
}

static DWORD WINAPI worker(void *arg) {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < 200 || ticks < 5) Sleep(1);
  PostMessageA(NULL, WM_USER + 7, 77, 0);
  return 0;
}

static LRESULT CALLBACK proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(hwnd, m, w, l); }

void __stdcall entry(void) {
  WNDCLASSA wc = {0};
  MSG msg;
  UINT timer;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "wait";
  RegisterClassA(&wc);
  window = CreateWindowExA(0, "wait", "Wait", 0, 0, 0, 320, 240, NULL, NULL, NULL, NULL);
  timer = timeSetEvent(5, 1, tick, 0, TIME_PERIODIC);
  CreateThread(NULL, 0, worker, NULL, 0, NULL);
  for (;;) {
    if (!GetMessageA(&msg, NULL, 0, 0)) {
      put("quit\n");
      ExitProcess(1);
    }
    if (msg.message == WM_USER + 7) break;
  }
  timeKillEvent(timer);
  line("posted", (long)msg.wParam);
  line("to the window", msg.hwnd == window);
  line("timer ran", ticks >= 5);
  ExitProcess(0);
}
