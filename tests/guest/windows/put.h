/* Output through WriteFile with our own number formatting (no C runtime). */
#include <windows.h>

static DWORD length(const char *s) {
  DWORD n = 0;
  while (s[n]) ++n;
  return n;
}
static void put(const char *s) {
  DWORD n;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, length(s), &n, NULL);
}
static void putx(unsigned long v) {
  char b[11];
  int i;
  b[0] = '0';
  b[1] = 'x';
  /* The highest four bits come first: the shift runs from 28 down to 0, so there are always eight
     digits. */
  for (i = 0; i < 8; ++i) b[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
  b[10] = 0;
  put(b);
}
static void putd(long v) {
  char b[12];
  int i = 11;
  /* Negating as unsigned also covers the lowest long, whose magnitude 2147483648 does not fit in a
     long. */
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  b[i] = 0;
  /* The body runs once even for 0, which prints one digit. */
  do {
    b[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) b[--i] = '-';
  put(b + i);
}
/* "label value\n" */
static void line(const char *label, long v) {
  put(label);
  put(" ");
  putd(v);
  put("\n");
}
static int is_focus(UINT m) { return m == WM_ACTIVATE || m == WM_SETFOCUS || m == WM_KILLFOCUS; }
