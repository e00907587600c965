#include <windows.h>

/* Worker threads that share work through events, a mutex and a critical section; a thread
   created suspended; a spinning worker stopped and restarted with SuspendThread and
   ResumeThread; Sleep(0) spinning while a worker sets a flag; a loop that does nothing but read
   a flag another thread stores; exit codes. ExitProcess gets one
   bit per check that held (all of kAllChecks when everything did). */

__declspec(dllimport) unsigned long __cdecl _beginthread(void(__cdecl *)(void *), unsigned, void *);

enum {
  kSectionCount = 1 << 0,    /* 2 x 50 increments inside the section, none lost */
  kMutexSum = 1 << 1,        /* both workers added under the mutex */
  kStillActive = 1 << 2,     /* GetExitCodeThread of a running thread: 259 */
  kExitCodes = 1 << 3,       /* 41 from a return, 42 from ExitThread */
  kJoins = 1 << 4,           /* every wait answered WAIT_OBJECT_0 */
  kNotRunYet = 1 << 5,       /* a thread created suspended has not run */
  kResumedRuns = 1 << 6,     /* ResumeThread answered 1, then it ran and ended with 9 */
  kYieldSeesFlag = 1 << 7,   /* Sleep(0) spinning let the worker set the flag */
  kSuspendAnswers = 1 << 8,  /* SuspendThread answered 0, ResumeThread 1 */
  kStaysStill = 1 << 9,      /* the counter stood still while suspended */
  kMovesAgain = 1 << 10,     /* and moved again after ResumeThread */
  kWaitTimesOut = 1 << 11,   /* a zero-timeout wait on a running thread: WAIT_TIMEOUT */
  kSpinnerCode = 1 << 12,    /* the spinner's exit code through GetExitCodeThread */
  kSpinSeesStore = 1 << 13,  /* a loop of loads only saw the flag another thread stored */
  kAllChecks = (1 << 14) - 1
};

static CRITICAL_SECTION section;
static HANDLE mutex, go, done[2];
static volatile LONG counter, sum, flag, spins, stop, posted;

static void exchange(int me) {
  for (int i = 0; i < 50; ++i) {
    EnterCriticalSection(&section);
    LONG v = counter;
    Sleep(0); /* the other worker may run here; the section keeps it out */
    counter = v + 1;
    LeaveCriticalSection(&section);
  }
  WaitForSingleObject(mutex, INFINITE);
  LONG s = sum;
  Sleep(1);
  sum = s + me;
  ReleaseMutex(mutex);
  SetEvent(done[me - 1]);
  WaitForSingleObject(go, INFINITE);
}

static DWORD WINAPI exchange_worker(LPVOID param) {
  exchange((int)(INT_PTR)param);
  return 41;
}

static void __cdecl exchange_worker_crt(void *param) {
  exchange((int)(INT_PTR)param);
  ExitThread(42);
}

static DWORD WINAPI flag_worker(LPVOID param) {
  (void)param;
  flag = 1;
  return 9;
}

static DWORD WINAPI spinning_worker(LPVOID param) {
  (void)param;
  while (!stop) spins = spins + 1;
  ExitThread(77);
}

static DWORD WINAPI posting_worker(LPVOID param) {
  (void)param;
  Sleep(20);
  posted = 1;
  return 5;
}

/* No call and no store in the loop: only its load of `posted` can end it. The bound turns a load
   that is never repeated into a failed check instead of a hang. */
static DWORD spin_checks(void) {
  unsigned n = 0;
  posted = 0;
  HANDLE h = CreateThread(NULL, 0, posting_worker, NULL, 0, NULL);
  while (!posted && ++n < 0x7FFFFFFFu) {
  }
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return n < 0x7FFFFFFFu ? kSpinSeesStore : 0;
}

static DWORD exchange_checks(void) {
  DWORD ok = 0, waits = 0, early = 0, code1 = 0, code2 = 0;
  InitializeCriticalSection(&section);
  mutex = CreateMutexA(NULL, FALSE, NULL);
  go = CreateEventA(NULL, TRUE, FALSE, NULL); /* manual reset: releases both workers */
  done[0] = CreateEventA(NULL, FALSE, FALSE, NULL);
  done[1] = CreateEventA(NULL, FALSE, FALSE, NULL);
  HANDLE h1 = CreateThread(NULL, 0, exchange_worker, (LPVOID)1, 0, NULL);
  HANDLE h2 = (HANDLE)_beginthread(exchange_worker_crt, 0, (void *)2);
  waits |= WaitForSingleObject(done[0], INFINITE);
  waits |= WaitForSingleObject(done[1], INFINITE);
  GetExitCodeThread(h1, &early);
  SetEvent(go);
  waits |= WaitForSingleObject(h1, INFINITE);
  waits |= WaitForSingleObject(h2, INFINITE);
  GetExitCodeThread(h1, &code1);
  GetExitCodeThread(h2, &code2);
  DeleteCriticalSection(&section);
  if (counter == 100) ok |= kSectionCount;
  if (sum == 3) ok |= kMutexSum;
  if (early == STILL_ACTIVE) ok |= kStillActive;
  if (code1 == 41 && code2 == 42) ok |= kExitCodes;
  if (waits == WAIT_OBJECT_0) ok |= kJoins;
  CloseHandle(h1);
  CloseHandle(mutex);
  return ok;
}

static DWORD suspended_start_checks(void) {
  DWORD ok = 0, code = 0;
  flag = 0;
  HANDLE h = CreateThread(NULL, 0, flag_worker, NULL, CREATE_SUSPENDED, NULL);
  Sleep(30);
  if (flag == 0) ok |= kNotRunYet;
  DWORD was = ResumeThread(h);
  DWORD waited = WaitForSingleObject(h, INFINITE);
  GetExitCodeThread(h, &code);
  if (was == 1 && waited == WAIT_OBJECT_0 && flag == 1 && code == 9) ok |= kResumedRuns;
  CloseHandle(h);
  return ok;
}

static DWORD yield_checks(void) {
  flag = 0;
  HANDLE h = CreateThread(NULL, 0, flag_worker, NULL, 0, NULL);
  for (int i = 0; i < 400000 && !flag; ++i) Sleep(0);
  DWORD ok = flag ? kYieldSeesFlag : 0;
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return ok;
}

static DWORD suspension_checks(void) {
  DWORD ok = 0, code = 0;
  HANDLE h = CreateThread(NULL, 0, spinning_worker, NULL, 0, NULL);
  for (int i = 0; i < 2000 && spins == 0; ++i) Sleep(5);
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) ok |= kWaitTimesOut;
  DWORD first = SuspendThread(h);
  /* The signal lands when the worker next gets a CPU, which on a loaded machine can take a
     while: look for one quiet window, and give up only if the counter never stops. */
  LONG parked = 0;
  int still = 0;
  for (int i = 0; i < 50 && !still; ++i) {
    Sleep(20);
    parked = spins;
    Sleep(40);
    still = spins == parked;
  }
  if (still) ok |= kStaysStill;
  DWORD resumed = ResumeThread(h);
  if (first == 0 && resumed == 1) ok |= kSuspendAnswers;
  for (int i = 0; i < 2000 && spins == parked; ++i) Sleep(5);
  if (spins != parked) ok |= kMovesAgain;
  stop = 1;
  WaitForSingleObject(h, INFINITE);
  GetExitCodeThread(h, &code);
  if (code == 77) ok |= kSpinnerCode;
  CloseHandle(h);
  return ok;
}

void __stdcall entry(void) {
  DWORD ok = exchange_checks();
  ok |= suspended_start_checks();
  ok |= yield_checks();
  ok |= suspension_checks();
  ok |= spin_checks();
  ExitProcess(ok);
}
