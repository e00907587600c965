#include <windows.h>

/* Multimedia timers: a periodic one that counts ticks and kills itself from its fifth call, a
   one-shot one. Then the program ends while two workers never do (one waits forever, one
   spins) and a periodic timer is still armed. ExitProcess gets one bit per check that held. */

enum {
  kFiveTicks = 1 << 0,      /* the periodic timer ran five times, then never again */
  kKilledInside = 1 << 1,   /* timeKillEvent from its own callback */
  kOneShotOnce = 1 << 2,    /* the one-shot timer ran exactly once */
  kCallbackArgs = 1 << 3,   /* each callback saw its own id and dwUser */
  kDistinctIds = 1 << 4,    /* both ids non-zero and different */
  kClockMoves = 1 << 5,     /* timeGetTime and GetTickCount advanced meanwhile */
  kWorkersRunning = 1 << 6, /* the endless workers are running at exit */
  kAllChecks = (1 << 7) - 1
};

static volatile LONG ticks, one_shot, killed_inside, bad_args, spins, waiting;
static volatile UINT periodic_seen, one_shot_seen;

static void CALLBACK periodic(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  (void)msg, (void)dw1, (void)dw2;
  if (user != 0xC0FFEE) bad_args = 1;
  periodic_seen = id;
  if (++ticks == 5) {
    timeKillEvent(id);
    killed_inside = 1;
  }
}

static void CALLBACK once(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  (void)msg, (void)dw1, (void)dw2;
  if (user != 7) bad_args = 1;
  one_shot_seen = id;
  ++one_shot;
}

static void CALLBACK idle(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  (void)id, (void)msg, (void)user, (void)dw1, (void)dw2;
}

static DWORD WINAPI endless_waiter(LPVOID event) {
  waiting = 1;
  WaitForSingleObject((HANDLE)event, INFINITE);
  return 0;
}

static DWORD WINAPI endless_spinner(LPVOID param) {
  (void)param;
  for (;;) spins = spins + 1;
  return 0;
}

void __stdcall entry(void) {
  DWORD ok = 0;
  const DWORD start_ms = timeGetTime(), start_ticks = GetTickCount();
  UINT periodic_id = timeSetEvent(5, 1, periodic, 0xC0FFEE, TIME_PERIODIC);
  UINT once_id = timeSetEvent(10, 1, once, 7, TIME_ONESHOT);
  for (int i = 0; i < 2000 && (!killed_inside || !one_shot); ++i) Sleep(5);
  Sleep(50); /* a timer that was not stopped would run again meanwhile */
  if (ticks == 5) ok |= kFiveTicks;
  if (killed_inside) ok |= kKilledInside;
  if (one_shot == 1) ok |= kOneShotOnce;
  if (!bad_args && periodic_seen == periodic_id && one_shot_seen == once_id) ok |= kCallbackArgs;
  if (periodic_id != 0 && once_id != 0 && periodic_id != once_id) ok |= kDistinctIds;
  if (timeGetTime() - start_ms >= 50 && GetTickCount() - start_ticks >= 50) ok |= kClockMoves;

  HANDLE never = CreateEventA(NULL, FALSE, FALSE, NULL);
  CreateThread(NULL, 0, endless_waiter, never, 0, NULL);
  CreateThread(NULL, 0, endless_spinner, NULL, 0, NULL);
  timeSetEvent(1000, 1, idle, 0, TIME_PERIODIC);
  for (int i = 0; i < 2000 && (!waiting || spins == 0); ++i) Sleep(5);
  if (waiting && spins != 0) ok |= kWorkersRunning;
  ExitProcess(ok);
}
