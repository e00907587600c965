/* Line output of the programs whose written lines a test compares with an expected file: the
   program opens `out`, fills `line` through LINE and each call writes one line. */
#include <windows.h>
#include <stdio.h>

static HANDLE out;
static char line[1200];

static inline void put(void) {
  DWORD n = 0, written = 0;
  while (line[n]) ++n;
  line[n++] = '\n';
  WriteFile(out, line, n, &written, NULL);
}

static inline unsigned long hr_of(HRESULT hr) { return (unsigned long)hr; }

#define LINE(...) (sprintf(line, __VA_ARGS__), put())
