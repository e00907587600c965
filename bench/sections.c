/* Uncontended EnterCriticalSection/LeaveCriticalSection pairs on the main thread. The exit code
   is the rate in pairs per second, timed with QueryPerformanceCounter. Built only as a PE32:
   there is nothing native to compare with. */
#include <windows.h>

#ifndef PAIRS
#define PAIRS 2000000
#endif

void __stdcall entry(void) {
  CRITICAL_SECTION section;
  LARGE_INTEGER frequency, begin, end;
  InitializeCriticalSection(&section);
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  for (int i = 0; i < PAIRS; ++i) {
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
  }
  QueryPerformanceCounter(&end);
  DeleteCriticalSection(&section);
  double seconds = (double)(end.QuadPart - begin.QuadPart) / (double)frequency.QuadPart;
  ExitProcess((UINT)(PAIRS / seconds));
}
