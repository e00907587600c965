#include <stdlib.h>

#include "put.h"

/* Waits inside guest code that a handler runs: a window procedure (through SendMessageA, also one
   SendMessageA deeper) and a qsort comparator enter a critical section another thread holds,
   wait for an event another thread sets, and sleep. Each wait lasts as long as it should, the
   section stays exclusive, and nothing is left over for after the handler. Every wait of the main
   thread has a timeout, so a broken runtime prints wrong lines instead of hanging. */

enum { kSection = WM_USER + 1, kEvent, kSleep, kNested };

static CRITICAL_SECTION window_section, sort_section;
static volatile LONG holder;  /* who is inside a section: 1 main, 2 worker, 0 nobody */
static volatile LONG shared;  /* an entry found the section taken */
static HANDLE held, inside, event;
static volatile DWORD event_answer, event_ms, section_ms, sleep_ms;

static void enter(CRITICAL_SECTION *s, LONG me) {
  EnterCriticalSection(s);
  if (holder != 0) shared = 1;
  holder = me;
}

static void leave(CRITICAL_SECTION *s) {
  holder = 0;
  LeaveCriticalSection(s);
}

/* Holds the section for `param` ms; then, once the main thread is inside, enters once more. */
static DWORD WINAPI holding_worker(LPVOID param) {
  CRITICAL_SECTION *s = param == (LPVOID)1 ? &sort_section : &window_section;
  enter(s, 2);
  SetEvent(held);
  Sleep(s == &sort_section ? 200 : 300);
  leave(s);
  if (s == &window_section) {
    WaitForSingleObject(inside, 5000);
    enter(s, 2);
    leave(s);
  }
  return 0;
}

static DWORD WINAPI setter(LPVOID param) {
  Sleep(200);
  SetEvent(event);
  return 0;
}

static LRESULT CALLBACK proc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
  DWORD t0 = GetTickCount();
  switch (m) {
    case kSection:
      enter(&window_section, 1);
      section_ms = GetTickCount() - t0;
      SetEvent(inside);
      Sleep(100); /* the worker's second entry waits for this procedure */
      leave(&window_section);
      return 11;
    case kEvent:
      event_answer = WaitForSingleObject(event, 5000);
      event_ms = GetTickCount() - t0;
      return 1234;
    case kSleep:
      Sleep(100);
      sleep_ms = GetTickCount() - t0;
      return 33;
    case kNested:
      return SendMessageA(hwnd, kSleep, 0, 0) + 1;
  }
  return DefWindowProcA(hwnd, m, w, l);
}

static int compare(const void *a, const void *b) {
  int order;
  enter(&sort_section, 1);
  order = *(const int *)a - *(const int *)b;
  leave(&sort_section);
  return order;
}

static HANDLE start_holder(LPVOID which) {
  HANDLE t = CreateThread(NULL, 0, holding_worker, which, 0, NULL);
  WaitForSingleObject(held, 5000);
  return t;
}

void __stdcall entry(void) {
  WNDCLASSA wc = {0};
  HWND window;
  HANDLE t;
  LRESULT r;
  DWORD t0, i;
  int values[8] = {5, 3, 8, 1, 7, 2, 6, 4};

  InitializeCriticalSection(&window_section);
  InitializeCriticalSection(&sort_section);
  held = CreateEventA(NULL, FALSE, FALSE, NULL);
  inside = CreateEventA(NULL, FALSE, FALSE, NULL);
  event = CreateEventA(NULL, FALSE, FALSE, NULL);
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "waits";
  RegisterClassA(&wc);
  window = CreateWindowExA(0, "waits", "Waits", 0, 0, 0, 320, 240, NULL, NULL, NULL, NULL);

  t = start_holder((LPVOID)0);
  r = SendMessageA(window, kSection, 0, 0);
  line("section result", (long)r);
  line("section waited", section_ms >= 200);
  line("worker ended", WaitForSingleObject(t, 5000) == WAIT_OBJECT_0);
  line("section shared", shared);
  CloseHandle(t);

  t = CreateThread(NULL, 0, setter, NULL, 0, NULL);
  r = SendMessageA(window, kEvent, 0, 0);
  line("event result", (long)r);
  line("event answer", (long)event_answer);
  line("event waited", event_ms >= 150);
  WaitForSingleObject(t, 5000);
  CloseHandle(t);

  r = SendMessageA(window, kSleep, 0, 0);
  line("sleep result", (long)r);
  line("sleep waited", sleep_ms >= 90);
  sleep_ms = 0;
  r = SendMessageA(window, kNested, 0, 0);
  line("nested result", (long)r);
  line("nested sleep waited", sleep_ms >= 90);

  shared = 0;
  t = start_holder((LPVOID)1);
  t0 = GetTickCount();
  qsort(values, 8, sizeof values[0], compare);
  line("sort waited", GetTickCount() - t0 >= 150);
  line("sort shared", shared);
  put("sorted");
  for (i = 0; i < 8; ++i) {
    put(" ");
    putd(values[i]);
  }
  put("\n");
  line("sort worker ended", WaitForSingleObject(t, 5000) == WAIT_OBJECT_0);
  ExitProcess(0);
}
