/* Floating point: dense double matrix multiply (i-k-j order). Built for the x87 and for SSE. */
#include "bench.h"

/* Two patterned matrices are multiplied once per round, and a sample of each product is summed
   into the checksum. */
#define N BENCH_SCALE(240, 24)
#define ROUNDS BENCH_SCALE(24, 1)

static double a[N][N], b[N][N], c[N][N];

static uint32_t bench_run(void) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      a[i][j] = (double)((i * 7 + j * 3) % 17) / 16.0 - 0.5;
      b[i][j] = (double)((i * 5 + j * 11) % 13) / 12.0 - 0.25;
    }
  double total = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) c[i][j] = 0;
    /* With k outside j, the inner loop walks rows of c and b contiguously. */
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < N; ++k) {
        /* The offset makes each round's product different. */
        double s = a[i][k] + r * 0.125;
        for (int j = 0; j < N; ++j) c[i][j] += s * b[k][j];
      }
    /* Takes one element per row, from a shifting column. */
    for (int i = 0; i < N; ++i) total += c[i][(i * 13) % N];
  }
  return bench_fold_double(total, 1e4);
}
