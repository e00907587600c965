/*
 * Calls math imports and prints the raw bits that come back, so that even a difference in the last
 * bit shows. main first runs math_table from the included header, then one shim per x87 case. A
 * shim stores the x87 status word, loads its arguments, calls through the import pointer and
 * stores the status word again; depth turns the two words into a count of values left on the
 * stack. Shims with a floating-point result then pop it into memory, so the next case does not
 * start with a leftover value.
 */
#include <stdio.h>

/* The C runtime's math functions over a table of arguments (crt_math_table.h; the test builds
   the same lines with the host's C library), then the compiler's x87 helpers (_ftol, _CIpow,
   _CIfmod, _CIacos, _CIasin) and one pushing function through inline-assembly shims that show
   EDX:EAX, ST0 and how far the x87 stack moved. Built with -fno-builtin; math.h is not included,
   as its fabs is inline: every function is called through its import. */

__declspec(dllimport) double __cdecl sin(double);
__declspec(dllimport) double __cdecl cos(double);
__declspec(dllimport) double __cdecl tan(double);
__declspec(dllimport) double __cdecl asin(double);
__declspec(dllimport) double __cdecl acos(double);
__declspec(dllimport) double __cdecl atan(double);
__declspec(dllimport) double __cdecl atan2(double, double);
__declspec(dllimport) double __cdecl exp(double);
__declspec(dllimport) double __cdecl log(double);
__declspec(dllimport) double __cdecl log10(double);
__declspec(dllimport) double __cdecl sqrt(double);
__declspec(dllimport) double __cdecl floor(double);
__declspec(dllimport) double __cdecl ceil(double);
__declspec(dllimport) double __cdecl fabs(double);
__declspec(dllimport) double __cdecl pow(double, double);
__declspec(dllimport) double __cdecl fmod(double, double);
__declspec(dllimport) int __cdecl _finite(double);

/* The header's functions expand these three names, so the definitions must stand before the
   include. Text is passed through %s so that a percent sign in it is printed as it is. */
#define MATH_OUT(text) printf("%s", text)
#define MATH_FABS fabs
#define MATH_FINITE _finite
#include "crt_math_table.h"

/* Bits 11 to 13 of the status word hold the number of the register that is ST0. A push lowers it,
   modulo 8, which is why depth subtracts after from before and masks the result: going from 0 to 7
   gives (0 - 7) & 7 = 1. */
static unsigned top_of(unsigned short sw) { return (sw >> 11) & 7; }

/* How many more values the x87 stack holds after the call than before it. */
static int depth(unsigned short before, unsigned short after) { return (int)((top_of(before) - top_of(after)) & 7); }

static void ftol_case(const char *what, double x) {
  unsigned eax, edx;
  unsigned short before, after;
  /* The first status word is taken before the load, so depth 0 means that the helper popped its
     argument. The result comes back in EDX:EAX, not in ST0, so there is nothing left to store. */
  __asm__ volatile("fnstsw %2\n\t"
                   "fldl %4\n\t"
                   "call *__imp___ftol\n\t"
                   "fnstsw %3"
                   : "=a"(eax), "=d"(edx), "=m"(before), "=m"(after)
                   : "m"(x)
                   : "ecx", "memory", "cc");
  /* EDX is printed first, so the two words read as one 64-bit number: -2 is ffffffff fffffffe. */
  printf("_ftol(%s) = %08x %08x depth %d\n", what, edx, eax, depth(before, after));
}

/* x in ST1, y in ST0; EAX and EDX are loaded with markers that must come back. */
#define CI2(helper)                                                                   \
  static void helper##_case(double x, double y) {                                     \
    unsigned eax, edx;                                                                \
    unsigned short before, after;                                                     \
    double r;                                                                         \
    char hr[24];                                                                      \
    __asm__ volatile("fnstsw %3\n\t"                                                  \
                     "fldl %5\n\t"                                                    \
                     "fldl %6\n\t"                                                    \
                     "movl $0x12345678, %%eax\n\t"                                    \
                     "movl $0x9abcdef0, %%edx\n\t"                                    \
                     "call *__imp__" #helper "\n\t"                                   \
                     "fnstsw %4\n\t"                                                  \
                     "fstpl %2"                                                       \
                     : "=a"(eax), "=d"(edx), "=m"(r), "=m"(before), "=m"(after)        \
                     : "m"(x), "m"(y)                                                 \
                     : "ecx", "memory", "cc");                                        \
    math_hex(hr, r);                                                                  \
    printf(#helper " = %s depth %d eax %08x edx %08x\n", hr, depth(before, after), eax, edx); \
  }
/* The macro pastes the name into both the function and the import symbol, making _CIpow_case call
   through __imp___CIpow. The helper takes two values and leaves one, and the second status word is
   read before fstpl pops it, so the expected depth is 1. */
CI2(_CIpow)
CI2(_CIfmod)

#define CI1(helper)                                                                   \
  static void helper##_case(double x) {                                               \
    unsigned eax, edx;                                                                \
    unsigned short before, after;                                                     \
    double r;                                                                         \
    char hr[24];                                                                      \
    __asm__ volatile("fnstsw %3\n\t"                                                  \
                     "fldl %5\n\t"                                                    \
                     "movl $0x12345678, %%eax\n\t"                                    \
                     "movl $0x9abcdef0, %%edx\n\t"                                    \
                     "call *__imp__" #helper "\n\t"                                   \
                     "fnstsw %4\n\t"                                                  \
                     "fstpl %2"                                                       \
                     : "=a"(eax), "=d"(edx), "=m"(r), "=m"(before), "=m"(after)        \
                     : "m"(x)                                                         \
                     : "ecx", "memory", "cc");                                        \
    math_hex(hr, r);                                                                  \
    printf(#helper " = %s depth %d eax %08x edx %08x\n", hr, depth(before, after), eax, edx); \
  }
CI1(_CIacos)
CI1(_CIasin)

/* cos(0) as the compiler calls it: the argument on the stack, the result pushed. */
static void cos_case(void) {
  unsigned eax, edx;
  unsigned short before, after;
  double r;
  char hr[24];
  /* The caller makes room for the 8-byte argument and removes it again, as cdecl requires. No
     memory operand is used while ESP is lowered: %3 is written before the subl, and %4 and %2
     after the addl, so operands addressed from ESP stay correct. Keep that order when adding a
     step. */
  __asm__ volatile("fnstsw %3\n\t"
                   "subl $8, %%esp\n\t"
                   "fldz\n\t"
                   "fstpl (%%esp)\n\t"
                   "movl $0x12345678, %%eax\n\t"
                   "movl $0x9abcdef0, %%edx\n\t"
                   "call *__imp__cos\n\t"
                   "addl $8, %%esp\n\t"
                   "fnstsw %4\n\t"
                   "fstpl %2"
                   : "=a"(eax), "=d"(edx), "=m"(r), "=m"(before), "=m"(after)
                   :
                   : "ecx", "memory", "cc");
  /* cos(0) is 1, whose words print as 3ff0000000000000. */
  math_hex(hr, r);
  printf("cos = %s depth %d eax %08x edx %08x\n", hr, depth(before, after), eax, edx);
}

int main(void) {
  math_table();
  /* The heading parts the table's lines, which the host can also produce, from the x87 lines that
     exist only here. */
  printf("== x87\n");
  ftol_case("2.5", 2.5);
  /* Truncation goes towards zero, so -2.5 gives -2, where rounding down would give -3. */
  ftol_case("-2.5", -2.5);
  ftol_case("nan", MATH_NAN);
  ftol_case("2^10", 1024.0);
  /* -2^63 is the lowest 64-bit integer and still fits; 2^63 on the next line is one past the
     highest. */
  ftol_case("-2^63", -9223372036854775808.0);
  ftol_case("2^63", 9223372036854775808.0);
  ftol_case("1e300", 1e300);
  ftol_case("-0.9", -0.9);
  /* The operands are chosen so that a swap shows: 2 to the 10th is 1024, but 10 squared is 100. */
  _CIpow_case(2.0, 10.0);
  /* The remainder keeps the sign of the dividend, so this gives -1, printed as bff0000000000000. */
  _CIfmod_case(-7.0, 3.0);
  _CIacos_case(1.0);
  _CIasin_case(1.0);
  /* 2 lies outside the domain of acos; the NaN result is printed by math_hex as "nan", without its
     bits. */
  _CIacos_case(2.0);
  cos_case();
  return 0;
}
