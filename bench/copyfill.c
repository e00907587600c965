/* Memory: block fill and copy between two 1 MiB buffers, with plain loops and, on x86, with the
   string instructions a C runtime's memcpy and memset use. */
#include "bench.h"

#define WORDS (1 << 18)
#define ROUNDS BENCH_SCALE(3000, 4)

static uint32_t src[WORDS], dst[WORDS];

static void fill_words(uint32_t* p, uint32_t v, uint32_t n) {
#if defined(__i386__) || defined(__x86_64__)
  __asm__ volatile("rep stosl" : "+D"(p), "+c"(n) : "a"(v) : "memory");
#else
  for (uint32_t i = 0; i < n; ++i) p[i] = v;
#endif
}

static void copy_words(uint32_t* d, const uint32_t* s, uint32_t n) {
#if defined(__i386__) || defined(__x86_64__)
  __asm__ volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
#else
  for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
#endif
}

static uint32_t bench_run(void) {
  uint32_t h = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    fill_words(src, 0x01010101u * (uint32_t)r, WORDS);
    for (uint32_t i = (uint32_t)r; i < WORDS; i += 4099) src[i] = i ^ (uint32_t)r;
    copy_words(dst, src, WORDS);
    /* A plain word loop each way, which the compiler keeps as a loop. */
    for (uint32_t i = 0; i < WORDS; i += 2) dst[i] += src[WORDS - 1 - i];
    h = bench_mix(h, dst[(uint32_t)r * 31 % WORDS] ^ dst[WORDS - 1 - (uint32_t)r]);
  }
  return h;
}
