/* qsort of COUNT random ints with a guest comparator (about COUNT^2 / 4 calls, each one a call
   from the runtime back into compiled guest code). The exit code is the rate in comparator calls
   per second, timed with QueryPerformanceCounter, or 0 when the array did not come out sorted.
   Built only as a PE32: there is nothing native to compare with. */
#include <windows.h>

#ifndef COUNT
#define COUNT 2000
#endif

__declspec(dllimport) void __cdecl qsort(void *, unsigned, unsigned, int(__cdecl *)(const void *, const void *));

static int values[COUNT];
static unsigned calls;

static int __cdecl ascending(const void *a, const void *b) {
  ++calls;
  int x = *(const int *)a, y = *(const int *)b;
  return (x > y) - (x < y);
}

void __stdcall entry(void) {
  LARGE_INTEGER frequency, begin, end;
  unsigned x = 12345;
  for (int i = 0; i < COUNT; ++i) {
    x = x * 1103515245u + 12345u;
    values[i] = (int)(x >> 8);
  }
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  qsort(values, COUNT, sizeof(int), ascending);
  QueryPerformanceCounter(&end);
  for (int i = 1; i < COUNT; ++i) {
    if (values[i - 1] > values[i]) ExitProcess(0);
  }
  double seconds = (double)(end.QuadPart - begin.QuadPart) / (double)frequency.QuadPart;
  ExitProcess((UINT)(calls / seconds));
}
