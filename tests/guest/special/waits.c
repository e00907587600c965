#include <windows.h>

/* Interlocked edges, waits on handles that name nothing, an event closed under a waiter,
   pulses, auto- and manual-reset events and a recursive mutex. ExitProcess gets one bit per
   check that held. */

enum {
  kIncrementWraps = 1 << 0,   /* 0xFFFFFFFF + 1 stores and answers 0 */
  kDecrementWraps = 1 << 1,   /* 0 - 1 stores and answers 0xFFFFFFFF */
  kExchange = 1 << 2,         /* the old value back, the new one stored, also unaligned */
  kClosedFails = 1 << 3,      /* a closed handle: WAIT_FAILED and error 6, also with INFINITE */
  kUnknownFails = 1 << 4,     /* never issued, 0x10000: WAIT_FAILED and error 6 */
  kPseudoSignalled = 1 << 5,  /* -1 and -2 answer WAIT_OBJECT_0 */
  kCloseEndsWait = 1 << 6,    /* CloseHandle during another thread's INFINITE wait: WAIT_FAILED, 6 */
  kPulseWakes = 1 << 7,       /* pulses release both waiters of an auto-reset event */
  kPulseLeavesReset = 1 << 8, /* a pulse with nobody waiting leaves the event unsignalled */
  kAutoReset = 1 << 9,        /* one wait consumes the signal */
  kManualReset = 1 << 10,     /* stays signalled until ResetEvent */
  kSetWakesWaiter = 1 << 11,  /* SetEvent on a worker ends the main thread's INFINITE wait */
  kMutexRecursive = 1 << 12,  /* two holds need two releases before another thread gets it */
  kMutexOwnerOnly = 1 << 13,  /* ReleaseMutex by a non-owner and a third release answer 0 */
  kAllChecks = (1 << 14) - 1
};

/* windows.h makes the Interlocked functions compiler intrinsics; these reach kernel32's. */
__declspec(dllimport) LONG WINAPI imported_increment(LONG volatile *) __asm__("InterlockedIncrement@4");
__declspec(dllimport) LONG WINAPI imported_decrement(LONG volatile *) __asm__("InterlockedDecrement@4");
__declspec(dllimport) LONG WINAPI imported_exchange(LONG volatile *, LONG) __asm__("InterlockedExchange@8");

static volatile LONG cells[3];
static HANDLE event, mutex;
static volatile LONG waiting, woken;
static volatile DWORD results[2], errors[2];

static DWORD interlocked_checks(void) {
  DWORD ok = 0;
  cells[0] = (LONG)0xFFFFFFFF;
  if (imported_increment(&cells[0]) == 0 && cells[0] == 0) ok |= kIncrementWraps;
  if ((DWORD)imported_decrement(&cells[0]) == 0xFFFFFFFF && (DWORD)cells[0] == 0xFFFFFFFF) ok |= kDecrementWraps;
  volatile LONG *odd = (volatile LONG *)((char *)&cells[1] + 1);
  *odd = 7;
  if (imported_exchange(&cells[0], 5) == -1 && cells[0] == 5 && imported_exchange(odd, 9) == 7 && *odd == 9)
    ok |= kExchange;
  return ok;
}

static int failed_with_6(DWORD answer) { return answer == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE; }

static DWORD WINAPI close_waiter(LPVOID param) {
  (void)param;
  waiting = 1;
  results[0] = WaitForSingleObject(event, INFINITE);
  errors[0] = GetLastError();
  return 0;
}

static DWORD invalid_handle_checks(void) {
  DWORD ok = 0;
  HANDLE h = CreateEventA(NULL, TRUE, TRUE, NULL);
  CloseHandle(h);
  if (failed_with_6(WaitForSingleObject(h, 0)) && failed_with_6(WaitForSingleObject(h, INFINITE)))
    ok |= kClosedFails;
  if (failed_with_6(WaitForSingleObject((HANDLE)0x7654321, 100)) && failed_with_6(WaitForSingleObject((HANDLE)0x10000, 0)))
    ok |= kUnknownFails;
  if (WaitForSingleObject((HANDLE)-1, INFINITE) == WAIT_OBJECT_0 && WaitForSingleObject((HANDLE)-2, INFINITE) == WAIT_OBJECT_0)
    ok |= kPseudoSignalled;

  /* Whether the waiter is already asleep or only about to wait, the closed handle fails it. */
  event = CreateEventA(NULL, FALSE, FALSE, NULL);
  waiting = 0;
  HANDLE t = CreateThread(NULL, 0, close_waiter, NULL, 0, NULL);
  while (!waiting) Sleep(1);
  Sleep(50);
  CloseHandle(event);
  if (WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0 && results[0] == WAIT_FAILED && errors[0] == ERROR_INVALID_HANDLE)
    ok |= kCloseEndsWait;
  CloseHandle(t);
  return ok;
}

static DWORD WINAPI pulse_waiter(LPVOID param) {
  int me = (int)(INT_PTR)param;
  InterlockedIncrement(&waiting);
  results[me] = WaitForSingleObject(event, 60000);
  InterlockedIncrement(&woken);
  return 0;
}

static DWORD pulse_checks(void) {
  DWORD ok = 0;
  event = CreateEventA(NULL, FALSE, FALSE, NULL);
  waiting = woken = 0;
  HANDLE t[2];
  for (int i = 0; i < 2; ++i) t[i] = CreateThread(NULL, 0, pulse_waiter, (LPVOID)(INT_PTR)i, 0, NULL);
  while (waiting < 2) Sleep(1);
  /* A pulse reaches only the waits already begun; pulse until both have seen one. */
  for (int i = 0; i < 3000 && woken < 2; ++i) {
    PulseEvent(event);
    Sleep(10);
  }
  WaitForSingleObject(t[0], INFINITE);
  WaitForSingleObject(t[1], INFINITE);
  if (results[0] == WAIT_OBJECT_0 && results[1] == WAIT_OBJECT_0 && WaitForSingleObject(event, 0) == WAIT_TIMEOUT)
    ok |= kPulseWakes;
  SetEvent(event);
  PulseEvent(event);
  if (WaitForSingleObject(event, 0) == WAIT_TIMEOUT) ok |= kPulseLeavesReset;
  CloseHandle(t[0]);
  CloseHandle(t[1]);
  CloseHandle(event);
  return ok;
}

static DWORD WINAPI setter(LPVOID param) {
  Sleep(20);
  SetEvent((HANDLE)param);
  return 0;
}

static DWORD event_checks(void) {
  DWORD ok = 0;
  HANDLE a = CreateEventA(NULL, FALSE, TRUE, NULL);
  if (WaitForSingleObject(a, 0) == WAIT_OBJECT_0 && WaitForSingleObject(a, 0) == WAIT_TIMEOUT &&
      WaitForSingleObject(a, 30) == WAIT_TIMEOUT)
    ok |= kAutoReset;
  HANDLE m = CreateEventA(NULL, TRUE, TRUE, NULL);
  DWORD any = 0;
  for (int i = 0; i < 3; ++i) any |= WaitForSingleObject(m, INFINITE);
  ResetEvent(m);
  if (any == WAIT_OBJECT_0 && WaitForSingleObject(m, 0) == WAIT_TIMEOUT) ok |= kManualReset;
  HANDLE t = CreateThread(NULL, 0, setter, a, 0, NULL);
  if (WaitForSingleObject(a, INFINITE) == WAIT_OBJECT_0 && WaitForSingleObject(a, 0) == WAIT_TIMEOUT)
    ok |= kSetWakesWaiter;
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  CloseHandle(a);
  CloseHandle(m);
  return ok;
}

static DWORD WINAPI mutex_taker(LPVOID param) {
  (void)param;
  results[0] = WaitForSingleObject(mutex, 0);
  results[1] = ReleaseMutex(mutex);
  InterlockedIncrement(&waiting);
  DWORD got = WaitForSingleObject(mutex, INFINITE);
  ReleaseMutex(mutex);
  return got == WAIT_OBJECT_0 ? 1 : 2;
}

static DWORD mutex_checks(void) {
  DWORD ok = 0, code = 0;
  mutex = CreateMutexA(NULL, TRUE, NULL);
  DWORD again = WaitForSingleObject(mutex, 0);
  waiting = 0;
  HANDLE t = CreateThread(NULL, 0, mutex_taker, NULL, 0, NULL);
  while (!waiting) Sleep(1);
  DWORD first = ReleaseMutex(mutex);
  Sleep(30);
  DWORD still_held = WaitForSingleObject(t, 0);
  DWORD second = ReleaseMutex(mutex);
  WaitForSingleObject(t, INFINITE);
  GetExitCodeThread(t, &code);
  if (again == WAIT_OBJECT_0 && results[0] == WAIT_TIMEOUT && first && still_held == WAIT_TIMEOUT && second &&
      code == 1)
    ok |= kMutexRecursive;
  if (results[1] == 0 && ReleaseMutex(mutex) == 0) ok |= kMutexOwnerOnly;
  CloseHandle(t);
  CloseHandle(mutex);
  return ok;
}

void __stdcall entry(void) {
  DWORD ok = interlocked_checks();
  ok |= invalid_handle_checks();
  ok |= pulse_checks();
  ok |= event_checks();
  ok |= mutex_checks();
  ExitProcess(ok);
}
