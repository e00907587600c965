#include <windows.h>

/* The C runtime's math through its address-table slots, which generated code answers in line,
   against the same calls through a pointer, which always take the row: every result bit for bit
   (NaN payloads and signed zeros included) on a table of arguments, every pair of them for the
   two-argument functions, _ftol and the x87 stack forms (_CIacos, _CIasin, _CIpow, _CIfmod)
   likewise; then sin and fmod with their argument words
   split by a page edge, which the row answers. ExitProcess gets one bit per check that held. */

enum {
  kUnary = 1 << 0,     /* sin ... ceil, sqrt, fabs on the table */
  kBinary = 1 << 1,    /* atan2, pow, fmod on every pair */
  kFtol = 1 << 2,      /* _ftol on the table */
  kStackEdge = 1 << 3, /* argument words across a page edge */
  kStackForms = 1 << 4, /* _CIacos, _CIasin, _CIpow, _CIfmod */
  kAllChecks = (1 << 5) - 1
};

#define UNARY(X) X(sin) X(cos) X(tan) X(asin) X(acos) X(atan) X(exp) X(log) X(log10) X(sqrt) X(floor) X(ceil) X(fabs)
#define BINARY(X) X(atan2) X(pow) X(fmod)

#define DECLARE1(f) __declspec(dllimport) double __cdecl f(double);
#define DECLARE2(f) __declspec(dllimport) double __cdecl f(double, double);
UNARY(DECLARE1)
BINARY(DECLARE2)

typedef double(__cdecl *unary_fn)(double);
typedef double(__cdecl *binary_fn)(double, double);

static const unsigned long long arguments[] = {
    0x7FF8000000001234ull, /* quiet NaN with a payload */
    0x7FF0000000005678ull, /* signalling NaN */
    0xFFF4000000000009ull, /* negative signalling NaN */
    0x0000000000000000ull, 0x8000000000000000ull, /* +-0 */
    0x7FF0000000000000ull, 0xFFF0000000000000ull, /* +-inf */
    0x43E0000000000000ull, /* 2^63 */
    0x43DFFFFFFFFFFFFFull, /* the largest below it */
    0xC3E0000000000000ull, /* -2^63 */
    0xC3E0000000000001ull, /* the next below it */
    0x41E0000000000000ull, /* 2^31 */
    0xC1E0000000100000ull, /* -2^31 - 0.5 */
    0x4330000000000000ull, /* 2^52 */
    0x4330000000000001ull, /* 2^52 + 1 */
    0x432FFFFFFFFFFFFFull, /* 2^52 - 0.5 */
    0xC32FFFFFFFFFFFFFull,
    0x3FDFFFFFFFFFFFFFull, /* the largest below 0.5 */
    0xBFDFFFFFFFFFFFFFull,
    0x3FE0000000000000ull, 0xBFE0000000000000ull, /* +-0.5 */
    0x3FF0000000000000ull, 0xBFF0000000000000ull, /* +-1 */
    0x3FF8000000000000ull, 0xBFF8000000000000ull, /* +-1.5 */
    0x4004000000000000ull, 0xC004000000000000ull, /* +-2.5 */
    0x3FEFFFFFFFFFFFFFull, 0x3FF0000000000001ull, /* either side of 1 */
    0x0000000000000001ull, 0x8010000000000000ull, /* a denormal, -the smallest normal */
    0x3FB999999999999Aull, /* 0.1 */
    0x7FEFFFFFFFFFFFFFull, /* the largest finite */
    0x400921FB54442D18ull, /* pi */
};
enum { kCount = sizeof arguments / sizeof arguments[0] };
/* Out of the compiler's sight. */
static const unsigned long long *volatile table = arguments;

static unsigned long long bits(double d) {
  union {
    double d;
    unsigned long long u;
  } v;
  v.d = d;
  return v.u;
}

static double from_bits(unsigned long long u) {
  union {
    double d;
    unsigned long long u;
  } v;
  v.u = u;
  return v.d;
}

/* Each function through its slot (in line; a call of its own, so that the slot's load stays in
   the CALL) and through a pointer (the row). */
#define CHECK1(f)                                                                   \
  static __attribute__((noinline)) double slot_##f(double x) { return f(x); }      \
  static __attribute__((noinline)) int check_##f(void) {                            \
    unary_fn volatile via = f;                                                      \
    for (unsigned i = 0; i < kCount; ++i) {                                         \
      double x = from_bits(table[i]);                                               \
      if (bits(slot_##f(x)) != bits(via(x))) return 0;                                     \
    }                                                                               \
    return 1;                                                                       \
  }
#define CHECK2(f)                                                                   \
  static __attribute__((noinline)) double slot_##f(double x, double y) { return f(x, y); } \
  static __attribute__((noinline)) int check_##f(void) {                            \
    binary_fn volatile via = f;                                                     \
    for (unsigned i = 0; i < kCount; ++i) {                                         \
      for (unsigned j = 0; j < kCount; ++j) {                                       \
        double x = from_bits(table[i]), y = from_bits(table[j]);                    \
        if (bits(slot_##f(x, y)) != bits(via(x, y))) return 0;                             \
      }                                                                             \
    }                                                                               \
    return 1;                                                                       \
  }
UNARY(CHECK1)
BINARY(CHECK2)

/* _ftol of x through its slot, and through a pointer to it. */
long long __cdecl ftol_in_line(double x);
long long __cdecl ftol_via(double x, void *fn);
__asm__(".text\n"
        "_ftol_in_line:\n"
        "  fldl 4(%esp)\n"
        "  call *__imp___ftol\n"
        "  ret\n"
        "_ftol_via:\n"
        "  fldl 4(%esp)\n"
        "  call *12(%esp)\n"
        "  ret\n");
extern void *_imp___ftol __asm__("__imp___ftol");

/* The x87 stack forms through their slots and through a pointer: x then y loaded (ST1, ST0);
   the one-operand forms get y alone. */
#define STACK_FORM(f, load_x)                             \
  double __cdecl f##_in_line(double x, double y);         \
  double __cdecl f##_via(double x, double y, void *fn);   \
  extern void *_imp_##f __asm__("__imp__" #f);            \
  __asm__(".text\n"                                       \
          "_" #f "_in_line:\n"                            \
          load_x                                          \
          "  fldl 12(%esp)\n"                             \
          "  call *__imp__" #f "\n"                       \
          "  ret\n"                                       \
          "_" #f "_via:\n"                                \
          load_x                                          \
          "  fldl 12(%esp)\n"                             \
          "  call *20(%esp)\n"                            \
          "  ret\n");
STACK_FORM(_CIacos, "")
STACK_FORM(_CIasin, "")
STACK_FORM(_CIpow, "  fldl 4(%esp)\n")
STACK_FORM(_CIfmod, "  fldl 4(%esp)\n")

/* sin and fmod through their slots with the return address at `slot`, the argument words above
   it as they are. */
double __cdecl sin_return_at(char *slot);
double __cdecl fmod_return_at(char *slot);
__asm__(".text\n"
        "_sin_return_at:\n"
        "  push %ebp\n"
        "  mov %esp, %ebp\n"
        "  mov 8(%ebp), %eax\n"
        "  lea 4(%eax), %esp\n"
        "  call *__imp__sin\n"
        "  mov %ebp, %esp\n"
        "  pop %ebp\n"
        "  ret\n"
        "_fmod_return_at:\n"
        "  push %ebp\n"
        "  mov %esp, %ebp\n"
        "  mov 8(%ebp), %eax\n"
        "  lea 4(%eax), %esp\n"
        "  call *__imp__fmod\n"
        "  mov %ebp, %esp\n"
        "  pop %ebp\n"
        "  ret\n");

static void put_double(char *at, double d) {
  unsigned long long u = bits(d);
  for (int i = 0; i < 8; ++i) at[i] = (char)(u >> 8 * i);
}

static DWORD unary(void) {
#define RUN1(f) ok = ok && check_##f();
  int ok = 1;
  UNARY(RUN1)
  return ok;
}

static DWORD binary(void) {
#define RUN2(f) ok = ok && check_##f();
  int ok = 1;
  BINARY(RUN2)
  return ok;
}

static DWORD ftol(void) {
  void *via = _imp___ftol;
  for (unsigned i = 0; i < kCount; ++i) {
    double x = from_bits(table[i]);
    if (ftol_in_line(x) != ftol_via(x, via)) return 0;
  }
  return 1;
}

/* Each form on every pair. */
static DWORD stack_forms(void) {
  void *const forms[] = {_imp__CIacos, _imp__CIasin, _imp__CIpow, _imp__CIfmod};
  for (unsigned i = 0; i < kCount; ++i) {
    for (unsigned j = 0; j < kCount; ++j) {
      double x = from_bits(table[i]), y = from_bits(table[j]);
      if (bits(_CIacos_in_line(x, y)) != bits(_CIacos_via(x, y, forms[0]))) return 0;
      if (bits(_CIasin_in_line(x, y)) != bits(_CIasin_via(x, y, forms[1]))) return 0;
      if (bits(_CIpow_in_line(x, y)) != bits(_CIpow_via(x, y, forms[2]))) return 0;
      if (bits(_CIfmod_in_line(x, y)) != bits(_CIfmod_via(x, y, forms[3]))) return 0;
    }
  }
  return 1;
}

/* The return address and the argument words from within a page to wholly on the next one (both
   committed), a word split by the edge on the way. */
static DWORD stack_edges(char *pages) {
  unary_fn volatile via_sin = sin;
  binary_fn volatile via_fmod = fmod;
  char *edge = pages + 4096;
  for (int back = 20; back >= 0; back -= 2) {
    char *slot = edge - back;
    put_double(slot + 4, 0.75);
    put_double(slot + 12, 0.5);
    if (bits(sin_return_at(slot)) != bits(via_sin(0.75))) return 0;
    if (bits(fmod_return_at(slot)) != bits(via_fmod(0.75, 0.5))) return 0;
  }
  return 1;
}

void __stdcall entry(void) {
  char *pages = VirtualAlloc(0, 2 * 4096, MEM_COMMIT, PAGE_READWRITE);
  DWORD ok = 0;
  if (unary()) ok |= kUnary;
  if (binary()) ok |= kBinary;
  if (ftol()) ok |= kFtol;
  if (pages != 0 && stack_edges(pages)) ok |= kStackEdge;
  if (stack_forms()) ok |= kStackForms;
  ExitProcess(ok);
}
