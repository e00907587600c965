/* Shared by every kernel. One source builds two ways: as a PE32 without a C runtime, whose
   result is the ExitProcess code (the runtime prints it in full), and for the host, where main
   prints it. BENCH_SMOKE selects a small input for a quick correctness run. */
#ifndef BENCH_H
#define BENCH_H
#include <stdint.h>

#ifdef BENCH_SMOKE
#define BENCH_SCALE(big, small) (small)
#else
#define BENCH_SCALE(big, small) (big)
#endif

static uint32_t bench_run(void);

/* Floating-point results fold to a fixed-point value so that the x87's wider intermediates and
   the host's doubles give the same checksum. */
static inline uint32_t bench_fold_double(double v, double scale) {
  return (uint32_t)(int64_t)(v * scale + (v >= 0 ? 0.5 : -0.5));
}

static inline uint32_t bench_mix(uint32_t h, uint32_t v) {
  h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
  return h;
}

#ifdef _WIN32
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
void __stdcall entry(void) { ExitProcess(bench_run()); }
#else
int printf(const char*, ...);
int main(void) {
  printf("%u\n", (unsigned)bench_run());
  return 0;
}
#endif
#endif
