#include <windows.h>

/* TLS slots shared by every thread, thread ids, priorities through the pseudo-handle, exit
   codes of handles that are no thread, and 2,500 short threads one after another whose stacks
   go back to the VirtualAlloc region. ExitProcess gets one bit per check that held. */

enum {
  kTlsShared = 1 << 0,        /* a value set on one thread is read on another, both ways */
  kTlsReuse = 1 << 1,         /* TlsFree then TlsAlloc gives the same slot, its value 0 */
  kTlsErrors = 1 << 2,        /* an unallocated slot: 0 and error 87; success sets error 0 */
  kThreadId = 1 << 3,         /* GetCurrentThreadId == the handle == *lpThreadId */
  kMainPriority = 1 << 4,     /* SetThreadPriority(GetCurrentThread(), 2) reads back 2 */
  kWorkerPriority = 1 << 5,   /* a worker's -1 through its pseudo-handle, seen through its handle */
  kPriorityError = 1 << 6,    /* a handle that is no thread: 0x7FFFFFFF and error 6 */
  kExitCodeClosed = 1 << 7,   /* GetExitCodeThread on a closed handle: FALSE, 6, nothing written */
  kExitCodeSelf = 1 << 8,     /* on -2: TRUE and 259 */
  kManyThreads = 1 << 9,      /* 2,500 threads started and joined one after another */
  kBigAllocation = 1 << 10,   /* then 256 MiB of VirtualAlloc still fits */
  kAllChecks = (1 << 11) - 1
};

static DWORD slot;
static volatile DWORD seen_value, seen_id, seen_priority;
static volatile LONG count;

static DWORD WINAPI tls_worker(LPVOID param) {
  (void)param;
  seen_value = (DWORD)(UINT_PTR)TlsGetValue(slot);
  TlsSetValue(slot, (LPVOID)0x5678);
  seen_id = GetCurrentThreadId();
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  seen_priority = (DWORD)GetThreadPriority(GetCurrentThread());
  return 0;
}

static DWORD WINAPI counting_worker(LPVOID param) {
  (void)param;
  ++count;
  return 3;
}

static DWORD tls_and_id_checks(void) {
  DWORD ok = 0, id = 0;
  slot = TlsAlloc();
  SetLastError(5);
  TlsSetValue(slot, (LPVOID)0x1234);
  DWORD set_error = GetLastError();
  HANDLE t = CreateThread(NULL, 0, tls_worker, NULL, 0, &id);
  WaitForSingleObject(t, INFINITE);
  if (seen_value == 0x1234 && (DWORD)(UINT_PTR)TlsGetValue(slot) == 0x5678 && set_error == 0) ok |= kTlsShared;
  if (seen_id == (DWORD)(UINT_PTR)t && id == seen_id) ok |= kThreadId;
  if (seen_priority == (DWORD)THREAD_PRIORITY_BELOW_NORMAL && GetThreadPriority(t) == THREAD_PRIORITY_BELOW_NORMAL)
    ok |= kWorkerPriority;

  DWORD freed = TlsFree(slot);
  DWORD after_free = (DWORD)(UINT_PTR)TlsGetValue(slot);
  DWORD free_error = GetLastError();
  DWORD again = TlsAlloc();
  SetLastError(5);
  DWORD fresh = (DWORD)(UINT_PTR)TlsGetValue(again);
  DWORD get_error = GetLastError();
  if (freed && again == slot && fresh == 0) ok |= kTlsReuse;
  if (after_free == 0 && free_error == ERROR_INVALID_PARAMETER && get_error == 0 && !TlsFree(slot + 500) &&
      GetLastError() == ERROR_INVALID_PARAMETER && !TlsSetValue(slot + 500, 0) && GetLastError() == ERROR_INVALID_PARAMETER)
    ok |= kTlsErrors;

  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  if (GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_HIGHEST) ok |= kMainPriority;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  SetLastError(0);
  if (GetThreadPriority((HANDLE)0x7654321) == THREAD_PRIORITY_ERROR_RETURN && GetLastError() == ERROR_INVALID_HANDLE)
    ok |= kPriorityError;

  CloseHandle(t);
  DWORD code = 0xDEAD;
  SetLastError(0);
  if (!GetExitCodeThread(t, &code) && GetLastError() == ERROR_INVALID_HANDLE && code == 0xDEAD) ok |= kExitCodeClosed;
  if (GetExitCodeThread(GetCurrentThread(), &code) && code == STILL_ACTIVE) ok |= kExitCodeSelf;
  return ok;
}

static DWORD many_thread_checks(void) {
  DWORD ok = 0, joined = 0;
  count = 0;
  for (int i = 0; i < 2500; ++i) {
    HANDLE t = CreateThread(NULL, 0, counting_worker, NULL, 0, NULL);
    if (!t) break;
    DWORD code = 0;
    if (WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0 && GetExitCodeThread(t, &code) && code == 3) ++joined;
    CloseHandle(t);
  }
  if (joined == 2500 && count == 2500) ok |= kManyThreads;
  const DWORD size = 256u << 20;
  char *big = VirtualAlloc(NULL, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (big) {
    big[0] = 1;
    big[size - 1] = 2;
    if (big[0] + big[size - 1] == 3) ok |= kBigAllocation;
  }
  return ok;
}

void __stdcall entry(void) {
  DWORD ok = tls_and_id_checks();
  ok |= many_thread_checks();
  ExitProcess(ok);
}
