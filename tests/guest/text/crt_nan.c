#include <stdio.h>

/* The bits of NaN results, which must be x86's on every host: NaNs the C runtime's math makes
   (pow, fmod, sqrt, log, acos and the x87 helpers _CIpow and _CIfmod) and ones it passes through,
   NaNs made by x87 and SSE arithmetic and by the x87 operations the runtime carries out (FSIN,
   FPREM, FYL2X), and NaNs through conversions. x86's default NaN has the sign bit set. Built with
   -fno-builtin (every math call goes to its import) and -msse2 for the SSE shims; the compiler's
   own arithmetic stays x87. */

__declspec(dllimport) double __cdecl pow(double, double);
__declspec(dllimport) double __cdecl fmod(double, double);
__declspec(dllimport) double __cdecl sqrt(double);
__declspec(dllimport) double __cdecl log(double);
__declspec(dllimport) double __cdecl acos(double);
__declspec(dllimport) double __cdecl atan2(double, double);

typedef union {
  double d;
  unsigned w[2];
} bits64;

typedef union {
  float f;
  unsigned w;
} bits32;

static double from_bits(unsigned hi, unsigned lo) {
  bits64 b;
  b.w[1] = hi;
  b.w[0] = lo;
  return b.d;
}

static float from_bits32(unsigned w) {
  bits32 b;
  b.w = w;
  return b.f;
}

static void show(const char *what, double d) {
  bits64 b;
  b.d = d;
  printf("%s = %08x%08x\n", what, b.w[1], b.w[0]);
}

static void show32(const char *what, float f) {
  bits32 b;
  b.f = f;
  printf("%s = %08x\n", what, b.w);
}

/* x in ST1, y in ST0, the helper's ST0 stored. */
#define CI2(helper)                                        \
  static double helper##_of(double x, double y) {          \
    double r;                                              \
    __asm__ volatile("fldl %1\n\t"                         \
                     "fldl %2\n\t"                         \
                     "call *__imp__" #helper "\n\t"        \
                     "fstpl %0"                            \
                     : "=m"(r)                             \
                     : "m"(x), "m"(y)                      \
                     : "eax", "ecx", "edx", "memory", "cc"); \
    return r;                                              \
  }
CI2(_CIpow)
CI2(_CIfmod)

/* One x87 instruction on ST0 (and ST1 = y), the new ST0 stored and the stack emptied. */
#define X87_2(name, insn)                                   \
  static double name(double st1, double st0) {              \
    double r;                                               \
    __asm__ volatile("fldl %1\n\t"                          \
                     "fldl %2\n\t" insn "\n\t"              \
                     "fstpl %0\n\t"                         \
                     "fstp %%st(0)"                         \
                     : "=m"(r)                              \
                     : "m"(st1), "m"(st0));                 \
    return r;                                               \
  }
X87_2(x87_fsqrt, "fsqrt")
X87_2(x87_fsin, "fsin")
X87_2(x87_fprem, "fprem")
X87_2(x87_fdivr_mem, "fdivrl %1")

/* FYL2X pops: ST1 * log2(ST0) is left alone on the stack. */
static double x87_fyl2x(double y, double x) {
  double r;
  __asm__ volatile("fldl %1\n\t"
                   "fldl %2\n\t"
                   "fyl2x\n\t"
                   "fstpl %0"
                   : "=m"(r)
                   : "m"(y), "m"(x));
  return r;
}

#define SSE_SS(name, insn)                                            \
  static float name(float a, float b) {                               \
    __asm__(insn " %1, %0" : "+x"(a) : "x"(b));                       \
    return a;                                                         \
  }
#define SSE_SD(name, insn)                                            \
  static double name(double a, double b) {                            \
    __asm__(insn " %1, %0" : "+x"(a) : "x"(b));                       \
    return a;                                                         \
  }
SSE_SS(divss, "divss")
SSE_SS(mulss, "mulss")
SSE_SS(sqrtss, "sqrtss")
SSE_SS(addss, "addss")
SSE_SD(subsd, "subsd")
SSE_SD(sqrtsd, "sqrtsd")
SSE_SD(divsd, "divsd")

/* Lane 2 of a 0 * inf in MULPS: the packed form. */
static float mulps_lane2(float a, float b) {
  float in_a[4] __attribute__((aligned(16))) = {1.0f, 2.0f, a, 3.0f};
  float in_b[4] __attribute__((aligned(16))) = {1.0f, 2.0f, b, 3.0f};
  float out[4] __attribute__((aligned(16)));
  __asm__ volatile("movaps %1, %%xmm0\n\t"
                   "mulps %2, %%xmm0\n\t"
                   "movaps %%xmm0, %0"
                   : "=m"(out)
                   : "m"(in_a), "m"(in_b)
                   : "xmm0");
  return out[2];
}

static float cvtsd2ss(double d) {
  float r;
  __asm__("cvtsd2ss %1, %0" : "=x"(r) : "x"(d));
  return r;
}

int main(void) {
  volatile double zero = 0.0, one = 1.0, two = 2.0, minus8 = -8.0, third = 1.0 / 3.0;
  volatile double inf = from_bits(0x7FF00000u, 0);
  volatile double quiet = from_bits(0x7FF80000u, 0xDEADBEEFu);     /* a quiet NaN with a payload */
  volatile double signalling = from_bits(0xFFF40000u, 0x00001234u); /* negative, signalling */
  volatile double larger = from_bits(0xFFF80001u, 0);              /* a larger significand */
  volatile float zero_f = 0.0f, one_f = 1.0f, inf_f = from_bits32(0x7F800000u);
  volatile float quiet_f = from_bits32(0x7FC0BEEFu);

  printf("== made by the C runtime\n");
  show("pow(-8, 1/3)", pow(minus8, third));
  show("fmod(1, 0)", fmod(one, zero));
  show("fmod(inf, 2)", fmod(inf, two));
  show("sqrt(-1)", sqrt(-one));
  show("log(-1)", log(-one));
  show("acos(2)", acos(two));
  show("_CIpow(-8, 1/3)", _CIpow_of(minus8, third));
  show("_CIfmod(1, 0)", _CIfmod_of(one, zero));
  printf("== passed through, quieted\n");
  show("pow(quiet, 2)", pow(quiet, two));
  show("atan2(1, signalling)", atan2(one, signalling));
  show("fmod(quiet, larger)", fmod(quiet, larger));
  show("_CIfmod(quiet, 0)", _CIfmod_of(quiet, zero));
  printf("== x87\n");
  show("0 / 0", zero / zero);
  show("inf - inf", inf - inf);
  show("0 * inf", zero * inf);
  show("-inf + inf", -inf + inf);
  show("quiet + 1", quiet + one);
  show("fsqrt(-2)", x87_fsqrt(0.0, -two));
  show("fdivr m64 (0 / 0)", x87_fdivr_mem(zero, zero));
  show("fsin(inf)", x87_fsin(0.0, inf));
  show("fprem(1, 0)", x87_fprem(zero, one));
  show("fyl2x(1, -1)", x87_fyl2x(one, -one));
  show32("fst m32 of quiet", (float)quiet);
  printf("== SSE\n");
  show32("divss 0 / 0", divss(zero_f, zero_f));
  show32("mulss inf * 0", mulss(inf_f, zero_f));
  show32("mulps 0 * inf", mulps_lane2(zero_f, inf_f));
  show32("sqrtss -1", sqrtss(0.0f, -one_f));
  show32("addss quiet + 1", addss(quiet_f, one_f));
  show("subsd inf - inf", subsd(inf, inf));
  show("sqrtsd -1", sqrtsd(0.0, -one));
  show("divsd 0 / 0", divsd(zero, zero));
  show32("cvtsd2ss quiet", cvtsd2ss(quiet));
  return 0;
}
