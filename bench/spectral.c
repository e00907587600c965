/* Floating point: spectral norm of the infinite matrix A(i,j) = 1/((i+j)(i+j+1)/2+i+1). Built
   for the x87 and for SSE. */
#include "bench.h"

/* Runs ten rounds of power iteration on A-transpose times A from a vector of ones and folds the
   square root of the final quotient into an integer result. */
#define N BENCH_SCALE(1700, 40)

static double u[N], v[N], t[N];

/* One of two consecutive integers is even, so the halving is exact: entry_a(1, 2) is 1 / (12 / 2 +
   2) = 1/8. */
static double entry_a(int i, int j) { return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1); }

static void mul_av(const double* x, double* y) {
  for (int i = 0; i < N; ++i) {
    double s = 0;
    for (int j = 0; j < N; ++j) s += entry_a(i, j) * x[j];
    y[i] = s;
  }
}

static void mul_atv(const double* x, double* y) {
  for (int i = 0; i < N; ++i) {
    double s = 0;
    for (int j = 0; j < N; ++j) s += entry_a(j, i) * x[j];
    y[i] = s;
  }
}

static void mul_atav(const double* x, double* y) { mul_av(x, t); mul_atv(t, y); }

static uint32_t bench_run(void) {
  for (int i = 0; i < N; ++i) u[i] = 1;
  for (int k = 0; k < 10; ++k) { mul_atav(u, v); mul_atav(v, u); }
  /* u is A-transpose A applied to v, so vbv / vv estimates the largest eigenvalue, the square of
     the norm. */
  double vbv = 0, vv = 0;
  for (int i = 0; i < N; ++i) { vbv += u[i] * v[i]; vv += v[i] * v[i]; }
  return bench_fold_double(__builtin_sqrt(vbv / vv), 1e9);
}
