/* Guest heap throughput: with LIVE blocks alive, each pair frees a random live block and
   allocates a new one of 16 B to 4 KiB in its place, alternating malloc/free and
   HeapAlloc/HeapFree. Built as a PE32 only (it measures the runtime's allocator); the exit code
   is the rate in pairs per second, timed with GetTickCount around the pairs. */
#include <stdint.h>

#ifndef LIVE
#define LIVE 1000
#endif
#ifndef PAIRS
#define PAIRS 2000000
#endif

__declspec(dllimport) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) uint32_t __stdcall GetTickCount(void);
__declspec(dllimport) void *__stdcall GetProcessHeap(void);
__declspec(dllimport) void *__stdcall HeapAlloc(void *, uint32_t, uint32_t);
__declspec(dllimport) int __stdcall HeapFree(void *, uint32_t, void *);
__declspec(dllimport) void *__cdecl malloc(uint32_t);
__declspec(dllimport) void __cdecl free(void *);

static void *live[LIVE];

static uint32_t next_random(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

static uint32_t block_size(uint32_t r) { return 16 + r % (4096 - 16 + 1); }

void __stdcall entry(void) {
  void *heap = GetProcessHeap();
  uint32_t state = 12345;
  for (int i = 0; i < LIVE; ++i) live[i] = malloc(block_size(next_random(&state)));
  uint32_t start = GetTickCount();
  for (uint32_t n = 0; n < PAIRS; ++n) {
    uint32_t slot = next_random(&state) % LIVE;
    uint32_t size = block_size(next_random(&state));
    if (n & 1) {
      HeapFree(heap, 0, live[slot]);
      live[slot] = HeapAlloc(heap, 0, size);
    } else {
      free(live[slot]);
      live[slot] = malloc(size);
    }
  }
  uint32_t ms = GetTickCount() - start;
  if (ms == 0) ms = 1;
  ExitProcess((uint32_t)((uint64_t)PAIRS * 1000 / ms));
}
