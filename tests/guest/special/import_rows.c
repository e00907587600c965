#include <windows.h>

/* C runtime functions that run without the state lock, called every way a program reaches an
   import: through its address-table slot (a CALL through the slot and the import library's JMP
   stub), through a pointer from GetProcAddress, and through the slot after the program wrote its
   own function there. ExitProcess gets one bit per check that held. Built with FAULT=1 the program
   ends in strlen of an address in the null guard instead, with FAULT=2 in a store there right
   after strcmp. */

enum {
  kCompares = 1 << 0,    /* strcmp, strncmp, _stricmp through the slot */
  kLengths = 1 << 1,     /* strlen through the slot and through the stub */
  kBlocks = 1 << 2,      /* memcpy, memset, memcmp */
  kDoubles = 1 << 3,     /* floor and sqrt leave their result on the x87 stack */
  kHeap = 1 << 4,        /* malloc and free */
  kProcAddress = 1 << 5, /* GetProcAddress's pointer answers as the slot does */
  kRebound = 1 << 6,     /* a slot the program rewrote: the pointer read from it reaches the
                            program's function */
  kAllChecks = (1 << 7) - 1
};

typedef unsigned int size_t;
__declspec(dllimport) int __cdecl strcmp(const char *, const char *);
__declspec(dllimport) int __cdecl strncmp(const char *, const char *, size_t);
__declspec(dllimport) int __cdecl _stricmp(const char *, const char *);
__declspec(dllimport) size_t __cdecl strlen(const char *);
__declspec(dllimport) void *__cdecl memcpy(void *, const void *, size_t);
__declspec(dllimport) void *__cdecl memset(void *, int, size_t);
__declspec(dllimport) int __cdecl memcmp(const void *, const void *, size_t);
__declspec(dllimport) double __cdecl floor(double);
__declspec(dllimport) double __cdecl sqrt(double);
__declspec(dllimport) void *__cdecl malloc(size_t);
__declspec(dllimport) void __cdecl free(void *);
/* The import library's stub, a JMP through the same slot. */
size_t __cdecl stub_strlen(const char *) __asm__("_strlen");
/* The slot itself. */
extern size_t(__cdecl *strlen_slot)(const char *) __asm__("__imp__strlen");

typedef size_t(__cdecl *length_fn)(const char *);

/* One call site each, so that the compiler calls through the slot there rather than through a
   register it loaded from the slot once. */
#define ONE_SITE(ret, name, params, args) \
  static __attribute__((noinline)) ret at_##name params { return name args; }
ONE_SITE(int, strcmp, (const char *a, const char *b), (a, b))
ONE_SITE(int, strncmp, (const char *a, const char *b, size_t n), (a, b, n))
ONE_SITE(int, _stricmp, (const char *a, const char *b), (a, b))
ONE_SITE(size_t, strlen, (const char *s), (s))
ONE_SITE(size_t, stub_strlen, (const char *s), (s))
ONE_SITE(void *, memcpy, (void *d, const void *s, size_t n), (d, s, n))
ONE_SITE(void *, memset, (void *d, int c, size_t n), (d, c, n))
ONE_SITE(int, memcmp, (const void *a, const void *b, size_t n), (a, b, n))
ONE_SITE(double, floor, (double x), (x))
ONE_SITE(double, sqrt, (double x), (x))

/* Out of the compiler's sight, so that every call happens. */
static const char *volatile texts[] = {"apple", "apples", "APPLE", "", "four"};
static volatile double inputs[] = {2.75, 16.0};

static size_t __cdecl own_length(const char *s) {
  (void)s;
  return 99;
}

static DWORD calls_through_slots(void) {
  DWORD ok = 0;
  if (at_strcmp(texts[0], texts[1]) < 0 && at_strcmp(texts[1], texts[0]) > 0 && at_strcmp(texts[0], texts[0]) == 0 &&
      at_strncmp(texts[0], texts[1], 5) == 0 && at__stricmp(texts[0], texts[2]) == 0 && at_strcmp(texts[3], texts[0]) < 0) {
    ok |= kCompares;
  }
  if (at_strlen(texts[1]) == 6 && at_stub_strlen(texts[4]) == 4 && at_strlen(texts[3]) == 0) ok |= kLengths;
  char a[32], b[32];
  at_memset(a, 'x', sizeof a);
  at_memcpy(b, a, sizeof b);
  if (at_memcmp(a, b, sizeof a) == 0 && b[31] == 'x' && at_memset(b, 0, 4) == b && b[3] == 0 && at_memcmp(a, b, 4) > 0) {
    ok |= kBlocks;
  }
  if (at_floor(inputs[0]) == 2.0 && at_sqrt(inputs[1]) == 4.0 && at_floor(-inputs[0]) == -3.0) ok |= kDoubles;
  char *block = malloc(64);
  if (block != 0) {
    at_memset(block, 7, 64);
    if (block[63] == 7) ok |= kHeap;
    free(block);
  }
  return ok;
}

static DWORD calls_through_pointers(void) {
  DWORD ok = 0;
  length_fn by_name = (length_fn)GetProcAddress(GetModuleHandleA("msvcrt.dll"), "strlen");
  if (by_name != 0 && by_name(texts[4]) == 4 && by_name(texts[3]) == 0) ok |= kProcAddress;
  DWORD old = 0;
  if (!VirtualProtect((void *)&strlen_slot, 4, PAGE_READWRITE, &old)) return ok;
  length_fn saved = strlen_slot;
  strlen_slot = own_length;
  length_fn volatile read_back = strlen_slot;
  /* A CALL through the slot itself reaches the import; code that loads the slot into a register
     first (as -O0 does) reaches the program's function. */
  size_t through_slot = at_strlen(texts[4]), through_stub = at_stub_strlen(texts[4]);
  if ((through_slot == 4 || through_slot == 99) && (through_stub == 4 || through_stub == 99) &&
      read_back(texts[4]) == 99) {
    ok |= kRebound;
  }
  strlen_slot = saved;
  return ok;
}

void __stdcall entry(void) {
#if FAULT == 1
  if (at_strcmp(texts[0], texts[1]) < 0) at_stub_strlen((const char *)0x10);
  ExitProcess(1);
#elif FAULT == 2
  if (at_strcmp(texts[0], texts[1]) < 0) *(volatile unsigned *)0x100 = 1;
  ExitProcess(1);
#else
  ExitProcess(calls_through_slots() | calls_through_pointers());
#endif
}
