/* C runtime pieces the recompiled programs of this benchmark call that the runtime does not
   supply. Test code: just enough for the workloads, never called in a timed loop. */
#include <stddef.h>

char *strchr(const char *, int);

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void *__stdcall GetModuleHandleA(const char *name);

/* stdin, stdout and stderr: blocks no runtime stream stands behind, so writes to them vanish
   (the runtime writes nothing to the console with --headless anyway). */
static char iob_blocks[3 * 32];
void *iob_pointer __asm__("__imp___iob") = iob_blocks;

/* The headers declare some of these as imports: such calls go through an import slot, which
   points here instead. */
#define SUPPLY(name, fn) void *slot_##name __asm__("__imp__" #name) = (void *)fn

static int errno_value;
int *_errno(void) { return &errno_value; }
SUPPLY(_errno, _errno);

void abort(void) {
  ExitProcess(3);
  for (;;) {}
}
void _assert(const char *message, const char *file, unsigned line) { abort(); }
SUPPLY(_assert, _assert);

size_t fwrite(const void *, size_t, size_t, void *);
int fputc(int c, void *stream) {
  unsigned char b = (unsigned char)c;
  return fwrite(&b, 1, 1, stream) == 1 ? b : -1;
}
int putchar(int c) { return fputc(c, iob_blocks + 32); }

size_t strcspn(const char *s, const char *reject) {
  size_t n = 0;
  while (s[n] && !strchr(reject, s[n])) ++n;
  return n;
}

char *strerror(int code) { return "error"; }

static void *__stdcall module_handle(const unsigned short *name) {
  return name ? NULL : GetModuleHandleA(NULL);
}
void *slot_module_handle __asm__("__imp__GetModuleHandleW@4") = (void *)module_handle;

/* Time: a fixed clock in UTC, so that dates in a workload give the same output on every run. */
struct bench_timeb { long time; unsigned short millitm; short timezone, dstflag; };
static void fixed_time(struct bench_timeb *t) {
  t->time = 1000000000;
  t->millitm = 0;
  t->timezone = 0;
  t->dstflag = 0;
}
SUPPLY(_ftime32, fixed_time);

/* Local time is UTC: only the difference of the two matters to the programs here. */
static int tm_fields[9];
static void *broken_down(const long *t) { return tm_fields; }
static long seconds(void *tm) { return 0; }
SUPPLY(_gmtime32, broken_down);
SUPPLY(_localtime32, broken_down);
SUPPLY(_mktime32, seconds);
