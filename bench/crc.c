/* Integer: table-driven CRC-32 and a bitwise CRC-32C over a generated buffer. */
#include "bench.h"

/* A generated buffer is checksummed whole by table lookup in every round, then partly by bit
   shifts, and both results are mixed into one. */
#define LEN BENCH_SCALE(1 << 20, 1 << 12)
#define ROUNDS BENCH_SCALE(120, 1)

static uint8_t data[1 << 20];
static uint32_t table[256];

static uint32_t bench_run(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t seed = 7;
  for (int i = 0; i < LEN; ++i) { seed = seed * 1664525u + 1013904223u; data[i] = (uint8_t)(seed >> 24); }
  uint32_t h = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    /* The round number alters the starting value, so rounds over the same data differ. */
    uint32_t c = 0xffffffffu ^ (uint32_t)r;
    for (int i = 0; i < LEN; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    h = bench_mix(h, ~c);
  }
  uint32_t c = 0xffffffffu;
  /* Covers just the first quarter of LEN. */
  for (int i = 0; i < LEN / 4; ++i) {
    c ^= data[i];
    /* The mask is all ones when the low bit is set, otherwise zero, which avoids a branch. */
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
  }
  return bench_mix(h, ~c);
}
