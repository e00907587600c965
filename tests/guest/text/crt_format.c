/*
 * Prints the result of each text call next to its output, so that counts, cut-offs and error codes
 * all show in the program's output. main runs formatting, scanning and conversions in turn, and
 * none of them needs a result from another. Inside a function the order matters, because buffers
 * and variables are reused: in conversions, the narrow text left by the first calls is the input
 * of the later ones.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The printf family, wsprintfA, sscanf, number parsing and the code-page conversions as a game
   calls them; every result is printed and the test compares the output byte for byte. Built
   with -fno-builtin, so that gcc turns no printf into puts. */

static WCHAR wide[6000], wide2[6000];
/* Statics start zeroed, so the 5000 letters put in wide stay terminated, and their 5001 narrow
   bytes fit here. */
static char narrow[6000];
static char big[2048];

/* The brackets make leading and trailing blanks visible. */
static void show(int n, const char *buf) { printf("%d [%s]\n", n, buf); }

static void formatting(void) {
  char buf[256];
  int count = 0;
  show(sprintf(buf, "%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 5, 5), buf);
  show(sprintf(buf, "%.3d|%08.3d|%.0d|%#x|%X|%x|%u", 7, 7, 0, 255, 255, -1, -1), buf);
  show(sprintf(buf, "%p|%10p|%o|%I64d|%I64x|%d", (void *)0x1234, (void *)0x1234, 8, -5LL, 0x123456789LL, 9), buf);
  show(sprintf(buf, "%f|%g|%.2f|%.0f|%8.3f|%+f|%.2f", 1.5, 0.5, 0.125, 2.5, -1.0, 1.0, 2.345), buf);
  show(sprintf(buf, "%e|%E|%.0e|%d", 1.5, -1234.5, 2.5, 3), buf);
  show(sprintf(buf, "%s|%.2s|%5s|%-4s|%c|%3c|%s", (char *)0, "abc", "ab", "ab", 'x', 'y', "caf\xE9"), buf);
  /* Each star takes an int before its value: 4, 1 prints 1 in width 4, and 3, 5 prints 005. */
  show(sprintf(buf, "%*d|%-*d|%.*d|%5%|%ld %lld %hd", 4, 1, 4, 1, 3, 5, 1L, 2, 70000), buf);
  show(sprintf(buf, "%S|%ls|%C", L"wide", L"\u00e9", (wint_t)0x20AC), buf);
  /* %n stores the characters written so far, which is 2 after "ab". */
  show(sprintf(buf, "ab%ncd|100%", &count), buf);
  printf("count %d\n", count);

  /* _snprintf adds no terminator when the text reaches the limit, so the fill marks the first
     untouched byte and %.9s bounds the print. */
  memset(buf, '#', 16);
  int n = _snprintf(buf, 8, "%999999999d", 1);
  printf("_snprintf %d [%.9s]\n", n, buf);
  memset(buf, '#', 16);
  n = _snprintf(buf, 3, "abc");
  printf("_snprintf %d [%.4s]\n", n, buf);
  printf("_snprintf %d %d\n", _snprintf(buf, 3, "abcd"), _snprintf(buf, 0, "abcd"));
  n = _snprintf(buf, 9, "%s", "abcd");
  printf("_snprintf %d [%s]\n", n, buf);

  /* This asks for 1501 characters, beyond wsprintfA's documented limit of 1024 bytes; the count
     and strlen show where the text was cut. */
  n = wsprintfA(big, "%1500d|", 7);
  printf("wsprintfA %d %d\n", n, (int)strlen(big));
  show(wsprintfA(buf, "%d %s %x", 5, "ok", 255), buf);
}

static void scanning(void) {
  int a = 0, b = 0, c = 0;
  char s[64], s2[64];
  float f = 0, f2 = 0;
  double d = 0;
  short h = 0;
  long long ll = 0;
  int n = sscanf("12 abc", "%d %s", &a, s);
  printf("sscanf %d %d %s\n", n, a, s);
  /* %3d stops after three digits, so a is 123 and b is 45. */
  n = sscanf("12345", "%3d%d", &a, &b);
  printf("sscanf %d %d %d\n", n, a, b);
  n = sscanf("key=value", "%[^=]=%63s", s, s2);
  printf("sscanf %d %s %s\n", n, s, s2);
  n = sscanf("1.5 2.25", "%f %lf", &f, &d);
  printf("sscanf %d %f %f\n", n, (double)f, d);
  n = sscanf("3-4", "%f-%f", &f, &f2);
  printf("sscanf %d %f %f\n", n, (double)f, (double)f2);
  n = sscanf("1.2.3", "%f", &f);
  printf("sscanf %d %.1f\n", n, (double)f);
  printf("sscanf %d %d %d\n", sscanf("1e", "%f", &f), sscanf("x", "%d", &a), sscanf("", "%d", &a));
  /* %*d skips the 1, a takes 2, %n puts the 4 characters consumed in b, and c takes 3. Neither %*d
     nor %n counts in the result, which is 2. */
  n = sscanf("1 2 3", "%*d %d %n%d", &a, &b, &c);
  printf("sscanf %d %d %d %d\n", n, a, b, c);
  n = sscanf("70000 -1", "%hd %I64d", &h, &ll);
  printf("sscanf %d %d %I64d\n", n, h, ll);
  /* %i takes its base from the prefix: 0x10 is 16 and 010 is 8. */
  n = sscanf("ff 0x10 010 -5", "%x %i %i %u", &a, &b, &c, (unsigned *)&f);
  printf("sscanf %d %d %d %d %u\n", n, a, b, c, *(unsigned *)&f);

  char *end;
  /* Base 0 accepts the blanks, sign and 0x prefix: the value is -26 and end stops 7 characters in,
     at the exclamation mark. */
  const char *t = "  -0x1A!";
  long v = strtol(t, &end, 0);
  printf("strtol %ld %d\n", v, (int)(end - t));
  /* This is 2^32, one more than a 32-bit unsigned long holds, so both conversions overflow. */
  t = "4294967296";
  v = strtol(t, &end, 10);
  printf("strtol %ld %d %lu\n", v, (int)(end - t), strtoul(t, NULL, 10));
  printf("strtol %ld %lu\n", strtol("-2147483649", NULL, 10), strtoul("-1", NULL, 10));
  t = "0x";
  v = strtol(t, &end, 0);
  printf("strtol %ld %d %ld %ld\n", v, (int)(end - t), strtol("z", NULL, 36), strtol("012", NULL, 0));
  /* 4294967338 is 2^32 + 42, so the output tells wrapping from clamping. */
  printf("atoi %d %d %ld\n", atoi("4294967338"), atoi(" \t42abc"), atol("- 1"));
}

static void conversions(void) {
  for (int i = 0; i < 5000; ++i) wide[i] = L'w';
  /* The marker 99 shows whether a successful call leaves the last error alone. */
  SetLastError(99);
  int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
  printf("W2M %d %lu\n", n, GetLastError());
  n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, NULL, NULL);
  printf("W2M %d %lu %d\n", n, GetLastError(), (int)strlen(narrow));
  /* 100 bytes cannot hold the 5001 needed, so this call takes the failure path. */
  n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 100, NULL, NULL);
  printf("W2M %d %lu\n", n, GetLastError());
  n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide2, 6000);
  printf("M2W %d %lu %d\n", n, GetLastError(), (int)wcslen(wide2));
  n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide2, 10);
  printf("M2W %d %lu\n", n, GetLastError());
  n = MultiByteToWideChar(CP_ACP, 0, NULL, 3, wide2, 10);
  printf("M2W %d %lu\n", n, GetLastError());
  /* With an explicit length of 3, no terminator is converted. */
  n = MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9\xE9", 3, wide2, 10);
  printf("M2W %d %x %x\n", n, wide2[0], wide2[1]);
  /* Four bytes hold at most three digits and the terminator. */
  char info[4];
  n = GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, info, sizeof info);
  printf("locale %d %s %u %lu\n", n, info, GetACP(), (unsigned long)GetThreadLocale());
}

int main(void) {
  formatting();
  scanning();
  conversions();
  return 0;
}
