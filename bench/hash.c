/* Integer: FNV-1a and a multiplicative mix over generated keys into an open-addressing table. */
#include "bench.h"

/* Each round empties the table, inserts hashed keys with linear probing, then looks up a second
   set of keys and mixes what it finds into the checksum. KEYS must stay below TABLE, since probing
   ends only at a match or an empty slot. */
#define KEYS BENCH_SCALE(300000, 3000)
#define ROUNDS BENCH_SCALE(15, 1)
#define TABLE (1u << 20)

static uint32_t keys[TABLE];
static uint32_t vals[TABLE];

static uint32_t fnv(const uint8_t* p, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static uint32_t mix(uint32_t x) {
  x ^= x >> 16; x *= 0x7feb352du; x ^= x >> 15; x *= 0x846ca68bu; x ^= x >> 16;
  return x;
}

static uint32_t bench_run(void) {
  uint32_t h = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    /* Zero marks an empty slot; vals can stay stale because it is read only after a key match. */
    for (uint32_t i = 0; i < TABLE; ++i) keys[i] = 0;
    uint8_t buf[12];
    for (int i = 0; i < KEYS; ++i) {
      uint32_t k = mix((uint32_t)i * 2654435761u + (uint32_t)r);
      for (int j = 0; j < 12; ++j) buf[j] = (uint8_t)(k >> (j & 3) * 8) ^ (uint8_t)j;
      /* Setting the low bit keeps a key from being zero. */
      uint32_t f = fnv(buf, 12) | 1u;
      /* The mask needs TABLE to be a power of two. */
      uint32_t slot = mix(f) & (TABLE - 1);
      while (keys[slot] != 0 && keys[slot] != f) slot = (slot + 1) & (TABLE - 1);
      if (keys[slot] == f) vals[slot] += 1; else { keys[slot] = f; vals[slot] = (uint32_t)i; }
    }
    for (int i = 0; i < KEYS; i += 3) {
      uint32_t f = mix((uint32_t)i) | 1u;
      uint32_t slot = mix(f) & (TABLE - 1);
      while (keys[slot] != 0 && keys[slot] != f) slot = (slot + 1) & (TABLE - 1);
      /* A miss contributes the slot where probing stopped. */
      h = bench_mix(h, keys[slot] == f ? vals[slot] : slot);
    }
  }
  return h;
}
