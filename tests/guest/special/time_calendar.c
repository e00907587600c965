#include <windows.h>

/* The performance counter, the FILETIME/SYSTEMTIME calendar from 1601 to 30827, the local time
   zone (the test runs it under TZ="<+0530>-5:30") and multimedia timers that set or pulse an
   event. ExitProcess gets one bit per check that held. */

__declspec(dllimport) long __cdecl clock(void);

enum {
  kFrequency = 1 << 0,      /* QueryPerformanceFrequency: 10,000,000 */
  kCounter = 1 << 1,        /* the counter runs with GetTickCount across a Sleep */
  kClock = 1 << 2,          /* clock() is the tick count */
  kRoundTrips = 1 << 3,     /* the date table converts both ways, day of week included */
  kInvalidDates = 1 << 4,   /* fields out of range: FALSE, error 87, nothing written */
  kFiletimeLimit = 1 << 5,  /* a FILETIME of 2^63: FALSE, error 87 */
  kLocalOffset = 1 << 6,    /* local time is UTC + 5 h 30 min, both ways of asking */
  kEventTimer = 1 << 7,     /* a periodic event-set timer wakes a waiter five times */
  kPulseTimer = 1 << 8,     /* a periodic pulse timer wakes a waiter */
  kKillTwice = 1 << 9,      /* timeKillEvent: 0, then 11 */
  kAllChecks = (1 << 10) - 1
};

static ULONGLONG value_of(FILETIME ft) { return (ULONGLONG)ft.dwHighDateTime << 32 | ft.dwLowDateTime; }

static FILETIME filetime_of(ULONGLONG v) {
  FILETIME ft = {(DWORD)v, (DWORD)(v >> 32)};
  return ft;
}

static int same_time(const SYSTEMTIME *a, const SYSTEMTIME *b) {
  return a->wYear == b->wYear && a->wMonth == b->wMonth && a->wDayOfWeek == b->wDayOfWeek && a->wDay == b->wDay &&
         a->wHour == b->wHour && a->wMinute == b->wMinute && a->wSecond == b->wSecond &&
         a->wMilliseconds == b->wMilliseconds;
}

static DWORD counter_checks(void) {
  DWORD ok = 0;
  LARGE_INTEGER f, q0, q1;
  if (QueryPerformanceFrequency(&f) && f.QuadPart == 10000000) ok |= kFrequency;
  DWORD t0 = GetTickCount();
  QueryPerformanceCounter(&q0);
  Sleep(200);
  QueryPerformanceCounter(&q1);
  DWORD t1 = GetTickCount();
  LONGLONG counted = q1.QuadPart - q0.QuadPart;  /* 10,000 per millisecond */
  if (counted >= 200 * 10000ll && counted <= ((LONGLONG)(t1 - t0) + 1) * 10000) ok |= kCounter;
  long c0 = clock();
  DWORD t = GetTickCount();
  long c1 = clock();
  if ((DWORD)c0 <= t && t <= (DWORD)c1) ok |= kClock;
  return ok;
}

static DWORD calendar_checks(void) {
  static const struct {
    SYSTEMTIME st;
    ULONGLONG ft;
  } dates[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1969, 12, 3, 31, 23, 59, 59, 999}, 116444735999990000ull},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000ull},
  };
  static const SYSTEMTIME invalid[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0},
      {2000, 13, 0, 1, 0, 0, 0, 0},  {2000, 0, 0, 1, 0, 0, 0, 0},  {2000, 4, 0, 31, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0},   {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 60, 0, 0},
      {2000, 1, 0, 1, 0, 0, 60, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  DWORD ok = 0;
  int trips = 0;
  for (int i = 0; i < 4; ++i) {
    FILETIME ft;
    SYSTEMTIME back;
    if (SystemTimeToFileTime(&dates[i].st, &ft) && value_of(ft) == dates[i].ft && FileTimeToSystemTime(&ft, &back) &&
        same_time(&back, &dates[i].st))
      ++trips;
  }
  if (trips == 4) ok |= kRoundTrips;
  int refused = 0;
  for (int i = 0; i < (int)(sizeof invalid / sizeof invalid[0]); ++i) {
    FILETIME ft = {0x1111, 0x2222};
    SetLastError(0);
    if (!SystemTimeToFileTime(&invalid[i], &ft) && GetLastError() == ERROR_INVALID_PARAMETER && ft.dwLowDateTime == 0x1111 &&
        ft.dwHighDateTime == 0x2222)
      ++refused;
  }
  if (refused == (int)(sizeof invalid / sizeof invalid[0])) ok |= kInvalidDates;
  FILETIME top = filetime_of(1ull << 63);
  SYSTEMTIME untouched = {7, 7, 7, 7, 7, 7, 7, 7}, copy = untouched;
  SetLastError(0);
  if (!FileTimeToSystemTime(&top, &copy) && GetLastError() == ERROR_INVALID_PARAMETER && same_time(&copy, &untouched))
    ok |= kFiletimeLimit;
  return ok;
}

static DWORD zone_checks(void) {
  const LONGLONG offset = (5 * 3600 + 30 * 60) * 10000000ll;
  SYSTEMTIME utc, local;
  FILETIME utc_ft, local_ft, converted;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  SystemTimeToFileTime(&utc, &utc_ft);
  SystemTimeToFileTime(&local, &local_ft);
  /* The two reads are apart by however long the second one took. */
  LONGLONG apart = (LONGLONG)(value_of(local_ft) - value_of(utc_ft)) - offset;
  FileTimeToLocalFileTime(&utc_ft, &converted);
  if (apart >= 0 && apart < 60 * 10000000ll && value_of(converted) - value_of(utc_ft) == (ULONGLONG)offset)
    return kLocalOffset;
  return 0;
}

static DWORD timer_checks(void) {
  DWORD ok = 0;
  HANDLE set = CreateEventA(NULL, FALSE, FALSE, NULL);
  UINT id = timeSetEvent(10, 1, (LPTIMECALLBACK)set, 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  int wakes = 0;
  for (int i = 0; i < 5; ++i) wakes += WaitForSingleObject(set, 30000) == WAIT_OBJECT_0;
  if (id != 0 && wakes == 5) ok |= kEventTimer;
  MMRESULT first = timeKillEvent(id);
  MMRESULT second = timeKillEvent(id);
  if (first == 0 && second == MMSYSERR_INVALPARAM) ok |= kKillTwice;

  /* A pulse reaches a wait that has begun; with a 10 ms period the next one comes soon. */
  HANDLE pulse = CreateEventA(NULL, TRUE, FALSE, NULL);
  UINT pid = timeSetEvent(10, 1, (LPTIMECALLBACK)pulse, 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
  if (WaitForSingleObject(pulse, 30000) == WAIT_OBJECT_0 && WaitForSingleObject(pulse, 0) == WAIT_TIMEOUT)
    ok |= kPulseTimer;
  timeKillEvent(pid);
  CloseHandle(set);
  CloseHandle(pulse);
  return ok;
}

void __stdcall entry(void) {
  DWORD ok = counter_checks();
  ok |= calendar_checks();
  ok |= zone_checks();
  ok |= timer_checks();
  ExitProcess(ok);
}
