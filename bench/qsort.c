/* qsort of COUNT random ints with a guest comparator (each call a call from the runtime back into
   compiled guest code). Writes "<comparator calls> <microseconds>" to qsort.txt in the current
   directory, timed with QueryPerformanceCounter, and exits with 0, or with 1 when the array did
   not come out sorted. Built only as a PE32: there is nothing native to compare with. */
#include <windows.h>

#ifndef COUNT
#define COUNT 4000
#endif

__declspec(dllimport) void __cdecl qsort(void *, unsigned, unsigned, int(__cdecl *)(const void *, const void *));
__declspec(dllimport) int __cdecl sprintf(char *, const char *, ...);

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
    if (values[i - 1] > values[i]) ExitProcess(1);
  }
  unsigned long long us = (unsigned long long)(end.QuadPart - begin.QuadPart) * 1000000u / frequency.QuadPart;
  char text[64];
  DWORD written = 0;
  int n = sprintf(text, "%u %u\n", calls, (unsigned)us);
  HANDLE out = CreateFileA("qsort.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE || !WriteFile(out, text, (DWORD)n, &written, NULL)) ExitProcess(2);
  CloseHandle(out);
  ExitProcess(0);
}
