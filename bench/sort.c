/* Integer: quicksort with an insertion-sort tail, then a heap sort of the same data. */
#include "bench.h"

/* Fills two arrays with the same pseudo-random numbers, sorts one by each method, and returns a
   hash of sampled elements, or 0xdead when the closing check finds them unsorted or different. */
#define N BENCH_SCALE(200000, 4000)
#define ROUNDS BENCH_SCALE(12, 1)

static int32_t a[N];
static int32_t b[N];

static void insertion(int32_t* v, int lo, int hi) {
  for (int i = lo + 1; i <= hi; ++i) {
    int32_t x = v[i];
    int j = i - 1;
    while (j >= lo && v[j] > x) { v[j + 1] = v[j]; --j; }
    v[j + 1] = x;
  }
}

static void quick(int32_t* v, int lo, int hi) {
  while (hi - lo > 16) {
    int32_t p = v[lo + (hi - lo) / 2];
    int i = lo, j = hi;
    while (i <= j) {
      while (v[i] < p) ++i;
      while (v[j] > p) --j;
      if (i <= j) { int32_t t = v[i]; v[i] = v[j]; v[j] = t; ++i; --j; }
    }
    /* Recursing into the smaller part and looping on the larger keeps the stack depth logarithmic
       in the length. */
    if (j - lo < hi - i) { quick(v, lo, j); lo = i; } else { quick(v, i, hi); hi = j; }
  }
  insertion(v, lo, hi);
}

static void sift(int32_t* v, int root, int n) {
  for (;;) {
    int c = 2 * root + 1;
    if (c >= n) return;
    if (c + 1 < n && v[c + 1] > v[c]) ++c;
    if (v[root] >= v[c]) return;
    int32_t t = v[root]; v[root] = v[c]; v[c] = t;
    root = c;
  }
}

static void heap(int32_t* v, int n) {
  for (int i = n / 2 - 1; i >= 0; --i) sift(v, i, n);
  /* Passing i as the size keeps the maxima already moved to the end out of the heap. */
  for (int i = n - 1; i > 0; --i) { int32_t t = v[0]; v[0] = v[i]; v[i] = t; sift(v, 0, i); }
}

static uint32_t bench_run(void) {
  uint32_t seed = 12345, h = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    for (int i = 0; i < N; ++i) {
      seed = seed * 1103515245u + 12345u;
      /* The values run from -0x20000000 to 0x5fffffff, so signed comparison matters. */
      a[i] = b[i] = (int32_t)(seed >> 1) - 0x20000000;
    }
    quick(a, 0, N - 1);
    heap(b, N);
    for (int i = 0; i < N; i += 97) h = bench_mix(h, (uint32_t)a[i] ^ (uint32_t)b[N - 1 - i]);
    for (int i = 1; i < N; ++i) if (a[i - 1] > a[i] || a[i] != b[i]) return 0xdeadu;
  }
  return h;
}
