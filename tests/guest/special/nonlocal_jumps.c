#include <setjmp.h>
#include <windows.h>

/* setjmp and longjmp on the main thread and on a worker, through three calls; a throw that
   ends only the worker that throws. ExitProcess gets one bit per check that held. */

__declspec(dllimport) __attribute__((noreturn)) void __stdcall _CxxThrowException(void *object, void *info);

enum {
  kSetjmpZero = 1 << 0,    /* setjmp answers 0 first */
  kValueBack = 1 << 1,     /* longjmp(buf, 5) three calls deep comes back with 5 */
  kZeroIsOne = 1 << 2,     /* longjmp(buf, 0) comes back with 1 */
  kLocalsKept = 1 << 3,    /* the volatile local set before the jump is still there */
  kWorkerJumps = 1 << 4,   /* the same on a worker */
  kThrowEndsWorker = 1 << 5, /* a throw on a worker: its wait returns, exit code 0 */
  kMainGoesOn = 1 << 6,    /* and the main thread still runs */
  kAllChecks = (1 << 7) - 1
};

static volatile int depth_reached;

/* Called through a pointer, longjmp is no noreturn call to the compiler, so code follows each
   call: gcc would otherwise end the function at the call, and the next function's code would
   read as its continuation. */
static void(__cdecl *volatile jump_to)(jmp_buf, int) = longjmp;

__attribute__((noinline)) static void level3(jmp_buf *buf, int value) {
  depth_reached = 3;
  jump_to(*buf, value);
  depth_reached = -1;
}
__attribute__((noinline)) static int level2(jmp_buf *buf, int value) {
  level3(buf, value);
  return 2;
}
__attribute__((noinline)) static int level1(jmp_buf *buf, int value) {
  return level2(buf, value) + 1;
}

/* Bits kSetjmpZero to kLocalsKept. */
__attribute__((noinline)) static DWORD jump_checks(void) {
  jmp_buf buf;
  volatile DWORD ok = 0;
  volatile int round = 0;
  int r = setjmp(buf);
  if (round == 0) {
    if (r == 0) ok |= kSetjmpZero;
    round = 1;
    level1(&buf, 5);
    return 0; /* not reached */
  }
  if (round == 1) {
    if (r == 5 && depth_reached == 3) ok |= kValueBack;
    round = 2;
    level1(&buf, 0);
    return 0;
  }
  if (r == 1) ok |= kZeroIsOne;
  if (round == 2) ok |= kLocalsKept;
  return ok;
}

static DWORD WINAPI jumping_worker(LPVOID param) {
  (void)param;
  return jump_checks();
}

static DWORD WINAPI throwing_worker(LPVOID param) {
  _CxxThrowException(param, NULL);
}

void __stdcall entry(void) {
  DWORD ok = jump_checks();
  DWORD code = 0;
  HANDLE t = CreateThread(NULL, 0, jumping_worker, NULL, 0, NULL);
  WaitForSingleObject(t, INFINITE);
  GetExitCodeThread(t, &code);
  if (code == (kSetjmpZero | kValueBack | kZeroIsOne | kLocalsKept)) ok |= kWorkerJumps;
  CloseHandle(t);
  code = 77;
  t = CreateThread(NULL, 0, throwing_worker, (LPVOID)0x12345678, 0, NULL);
  if (WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0 && GetExitCodeThread(t, &code) && code == 0)
    ok |= kThrowEndsWorker;
  CloseHandle(t);
  ok |= kMainGoesOn;
  ExitProcess(ok);
}
