/* Compresses generated data with libzstd and decompresses it again, several rounds. The first line
   of "workload" in the working directory names the data ("text", "binary" or "runs"), its size in
   KiB, the compression level and the number of rounds; the sizes and a checksum of the compressed
   stream go to the file "output". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zstd.h"
#include "generate.h"

int main(void) {
  char kind[64] = {0};
  unsigned kib = 0;
  int level = 0, rounds = 0;
  char line[160];
  FILE *f = fopen("workload", "r");
  if (!f || !fgets(line, sizeof line, f)) return 2;
  fclose(f);
  if (sscanf(line, "%63s %u %d %d", kind, &kib, &level, &rounds) != 4) return 2;
  unsigned n = kib * 1024;
  size_t cap = ZSTD_compressBound(n), packed = 0, unpacked = 0;
  unsigned char *data = malloc(n), *pack = malloc(cap), *back = malloc(n);
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  if (!data || !pack || !back || !cctx || !dctx) return 2;
  generate(kind, data, n);
  unsigned sum = 0, same = 1;
  for (int r = 0; r < rounds; ++r) {
    /* Each round packs a slightly different input, so no round repeats another's work. */
    data[(unsigned)r * 7919u % n] ^= (unsigned char)r;
    packed = ZSTD_compressCCtx(cctx, pack, cap, data, n, level);
    if (ZSTD_isError(packed)) return 3;
    unpacked = ZSTD_decompressDCtx(dctx, back, n, pack, packed);
    if (ZSTD_isError(unpacked)) return 4;
    same = same && unpacked == n && memcmp(data, back, n) == 0;
    for (size_t i = 0; i < packed; ++i) sum = sum * 31 + pack[i];
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  FILE *out = fopen("output", "wb");
  if (!out) return 2;
  int len = sprintf(line, "%s %u level %d x%d -> %u, checksum %08x, round trip %s\n", kind, n, level, rounds,
                    (unsigned)packed, sum, same ? "ok" : "differs");
  fwrite(line, 1, (size_t)len, out);
  fclose(out);
  return 0;
}
