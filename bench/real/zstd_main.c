/* Compresses generated data with libzstd and decompresses it again, several rounds. The first line
   of "workload" in the working directory names the data ("text", "binary" or "runs"), its size in
   KiB, the compression level and the number of rounds. "dict" instead trains a dictionary on text
   cut into small samples, then packs and unpacks every sample with it. The sizes and a checksum of
   the compressed data go to the file "output". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zdict.h"
#include "zstd.h"
#include "generate.h"

static unsigned sum = 0;
static int same = 1;

static size_t round_trip(ZSTD_CCtx *cctx, ZSTD_DCtx *dctx, const ZSTD_CDict *cdict, const ZSTD_DDict *ddict,
                         const unsigned char *data, size_t n, unsigned char *pack, size_t cap, unsigned char *back,
                         int level) {
  size_t packed = cdict ? ZSTD_compress_usingCDict(cctx, pack, cap, data, n, cdict)
                        : ZSTD_compressCCtx(cctx, pack, cap, data, n, level);
  if (ZSTD_isError(packed)) exit(3);
  size_t unpacked = ddict ? ZSTD_decompress_usingDDict(dctx, back, n, pack, packed, ddict)
                          : ZSTD_decompressDCtx(dctx, back, n, pack, packed);
  if (ZSTD_isError(unpacked)) exit(4);
  same = same && unpacked == n && memcmp(data, back, n) == 0;
  for (size_t i = 0; i < packed; ++i) sum = sum * 31 + pack[i];
  return packed;
}

int main(void) {
  char kind[64] = {0}, line[160];
  unsigned kib = 0;
  int level = 0, rounds = 0;
  FILE *f = fopen("workload", "r");
  if (!f || !fgets(line, sizeof line, f)) return 2;
  fclose(f);
  if (sscanf(line, "%63s %u %d %d", kind, &kib, &level, &rounds) != 4) return 2;
  const int dict = strcmp(kind, "dict") == 0;
  unsigned n = kib * 1024;
  size_t cap = ZSTD_compressBound(n), packed = 0, dict_size = 0;
  unsigned char *data = malloc(n), *pack = malloc(cap), *back = malloc(n);
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  if (!data || !pack || !back || !cctx || !dctx) return 2;
  generate(dict ? "text" : kind, data, n);
  if (dict) {
    /* Samples of 256 to 1279 bytes. */
    size_t sizes[8192];
    unsigned count = 0, at = 0;
    while (count < 8192 && at + 1280 <= n) {
      sizes[count] = 256 + next() % 1024;
      at += (unsigned)sizes[count++];
    }
    unsigned char dictionary[16384];
    dict_size = ZDICT_trainFromBuffer(dictionary, sizeof dictionary, data, sizes, count);
    if (ZDICT_isError(dict_size)) return 5;
    ZSTD_CDict *cdict = ZSTD_createCDict(dictionary, dict_size, level);
    ZSTD_DDict *ddict = ZSTD_createDDict(dictionary, dict_size);
    if (!cdict || !ddict) return 2;
    for (int r = 0; r < rounds; ++r) {
      at = 0;
      for (unsigned s = 0; s < count; ++s) {
        packed += round_trip(cctx, dctx, cdict, ddict, data + at, sizes[s], pack, cap, back, level);
        at += (unsigned)sizes[s];
      }
    }
    ZSTD_freeCDict(cdict);
    ZSTD_freeDDict(ddict);
  } else {
    for (int r = 0; r < rounds; ++r) {
      /* Each round packs a slightly different input, so no round repeats another's work. */
      data[(unsigned)r * 7919u % n] ^= (unsigned char)r;
      packed = round_trip(cctx, dctx, NULL, NULL, data, n, pack, cap, back, level);
    }
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  FILE *out = fopen("output", "wb");
  if (!out) return 2;
  int len = sprintf(line, "%s %u level %d x%d -> %u (dictionary %u), checksum %08x, round trip %s\n", kind, n, level,
                    rounds, (unsigned)packed, (unsigned)dict_size, sum, same ? "ok" : "differs");
  fwrite(line, 1, (size_t)len, out);
  fclose(out);
  return 0;
}
