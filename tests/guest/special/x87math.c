/* Double arithmetic as the compiler emits it for the x87 by default (loads, stores, integer
   conversions with a changed control word, compares with FCOMI and FCMOV, float and 64-bit
   integer formats). The lifter tests run it and compare every result bit for bit with the same
   code compiled for the host, so it keeps to defined conversions and to expressions whose
   result does not depend on excess precision. */
#include <stdint.h>

#define X87MATH_DOUBLES 48
#define X87MATH_INTS 40

struct x87math_results {
  double d[X87MATH_DOUBLES];
  int32_t i[X87MATH_INTS];
  int64_t q[8];
  float f[8];
};

static volatile double seed_values[8] = {1.5, -2.25, 3.141592653589793, 0.1, 12345.678, -7.75, 2.5, 1e-5};

static double poly(double x) {
  /* Horner evaluation of a degree-6 polynomial. */
  static const double c[7] = {1.0, -0.5, 0.041666666666666664, -0.001388888888888889, 2.48015873015873e-05,
                              -2.755731922398589e-07, 2.08767569878681e-09};
  double r = c[6];
  for (int k = 5; k >= 0; --k) r = r * x + c[k];
  return r;
}

static double newton_sqrt(double x) {
  double g = x > 1.0 ? x / 2.0 : 1.0;
  for (int k = 0; k < 40; ++k) g = 0.5 * (g + x / g);
  return g;
}

static void mat4_mul(const double* a, const double* b, double* out) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = s;
    }
  }
}

static int mandel(double cr, double ci) {
  double zr = 0.0, zi = 0.0;
  int n = 0;
  while (n < 200 && zr * zr + zi * zi <= 4.0) {
    const double t = zr * zr - zi * zi + cr;
    zi = 2.0 * zr * zi + ci;
    zr = t;
    ++n;
  }
  return n;
}

static double dmin(double a, double b) { return a < b ? a : b; }
static double dmax(double a, double b) { return a > b ? a : b; }

static void sort_doubles(double* v, int n) {
  for (int a = 1; a < n; ++a) {
    const double x = v[a];
    int b = a - 1;
    while (b >= 0 && v[b] > x) {
      v[b + 1] = v[b];
      --b;
    }
    v[b + 1] = x;
  }
}

void x87math_run(struct x87math_results* out) {
  int di = 0, ii = 0;
  double s[8];
  for (int k = 0; k < 8; ++k) s[k] = seed_values[k];

  for (int k = 0; k < 8; ++k) out->d[di++] = poly(s[k] / 4.0);
  for (int k = 0; k < 4; ++k) out->d[di++] = newton_sqrt(s[k] * s[k] + 2.0);
  out->d[di++] = __builtin_sqrt(s[4]);

  double a[16], b[16], m[16];
  for (int k = 0; k < 16; ++k) {
    a[k] = s[k & 7] + k;
    b[k] = s[(k * 3) & 7] - k * 0.25;
  }
  mat4_mul(a, b, m);
  for (int k = 0; k < 16; k += 3) out->d[di++] = m[k];

  double sum = 0.0, harmonic = 0.0;
  for (int k = 1; k <= 1000; ++k) {
    sum += 1.0 / ((double)k * (double)k);
    harmonic += (k & 1 ? 1.0 : -1.0) / k;
  }
  out->d[di++] = sum;
  out->d[di++] = harmonic;
  out->d[di++] = dmin(s[1], s[5]) + dmax(s[0], s[6]);
  out->d[di++] = -s[2] * s[3] / s[7];
  out->d[di++] = s[0] > s[6] ? s[0] - s[6] : s[6] - s[0];

  double sorted[8];
  for (int k = 0; k < 8; ++k) sorted[k] = s[(k * 5) & 7] * (k - 3.5);
  sort_doubles(sorted, 8);
  for (int k = 0; k < 8; ++k) out->d[di++] = sorted[k];

  /* Conversions to integers truncate (the compiler changes the rounding control around them). */
  for (int k = 0; k < 8; ++k) out->i[ii++] = (int)(s[k] * 3.7);
  for (int k = 0; k < 8; ++k) out->i[ii++] = (int)(short)(int)(s[k] * 100.0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) out->i[ii++] = mandel(-2.0 + x * 0.7, -1.2 + y * 0.8);
  }
  int fl = 0;
  for (int k = 0; k < 8; ++k) fl = fl * 3 + (s[k] < 1.0) + 2 * (s[k] == 2.5) + 4 * (s[k] >= s[(k + 1) & 7]);
  out->i[ii++] = fl;
  unsigned u = (unsigned)(s[4] * 0.3);
  out->i[ii++] = (int32_t)u;

  for (int k = 0; k < 8; ++k) out->q[k] = (int64_t)(s[k] * 123456789.0 * (k + 1));
  for (int k = 0; k < 8; ++k) out->f[k] = (float)(s[k] * 1.1 + k * 0.3);
  out->d[di++] = (double)(out->q[4] + out->q[6]) * 0.5;
  out->d[di++] = (double)out->q[1] * 0.001;
}

#ifdef _WIN32
__attribute__((section(".results"))) struct x87math_results x87math_results;

void __stdcall entry(void) { x87math_run(&x87math_results); }
#endif
