/* Included ahead of every guest source: mingw's classification macros, and GCC's x87 signbit,
   test with FXAM, an instruction the recompiler does not take; these compare and mask instead. */
#include <math.h>
static inline int guest_signbit(double x) {
  union { double d; unsigned long long u; } v = {x};
  return (int)(v.u >> 63);
}
#undef signbit
#define signbit(x) guest_signbit(x)
#undef isnan
#define isnan(x) __builtin_isnan(x)
#undef isinf
#define isinf(x) (__builtin_isinf(x) ? (guest_signbit(x) ? -1 : 1) : 0)
#undef isfinite
#define isfinite(x) __builtin_isfinite(x)
#undef fpclassify
#define fpclassify(x) __builtin_fpclassify(FP_NAN, FP_INFINITE, FP_NORMAL, FP_SUBNORMAL, FP_ZERO, x)

/* mingw's own x87 versions of these (statically linked) use instructions the recompiler does not
   take either; calls go through the msvcrt import instead. */
#define GUEST_MATH_IMPORT(name, params) extern double(__cdecl *guest_imp_##name) params __asm__("__imp__" #name)
GUEST_MATH_IMPORT(sin, (double));
GUEST_MATH_IMPORT(cos, (double));
GUEST_MATH_IMPORT(tan, (double));
GUEST_MATH_IMPORT(asin, (double));
GUEST_MATH_IMPORT(acos, (double));
GUEST_MATH_IMPORT(atan, (double));
GUEST_MATH_IMPORT(atan2, (double, double));
GUEST_MATH_IMPORT(exp, (double));
GUEST_MATH_IMPORT(log, (double));
GUEST_MATH_IMPORT(pow, (double, double));
GUEST_MATH_IMPORT(fmod, (double, double));
GUEST_MATH_IMPORT(floor, (double));
GUEST_MATH_IMPORT(ceil, (double));
#define sin(x) guest_imp_sin(x)
#define cos(x) guest_imp_cos(x)
#define tan(x) guest_imp_tan(x)
#define asin(x) guest_imp_asin(x)
#define acos(x) guest_imp_acos(x)
#define atan(x) guest_imp_atan(x)
#define atan2(y, x) guest_imp_atan2(y, x)
#define exp(x) guest_imp_exp(x)
#define log(x) guest_imp_log(x)
#define pow(x, y) guest_imp_pow(x, y)
#define fmod(x, y) guest_imp_fmod(x, y)
#define floor(x) guest_imp_floor(x)
#define ceil(x) guest_imp_ceil(x)
