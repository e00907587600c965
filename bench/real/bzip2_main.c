/* Compresses generated data with libbzip2 and decompresses it again. The first line of
   "workload" in the working directory names the data ("text", "binary" or "runs") and its size in
   KiB; the sizes and a checksum of the compressed stream go to the file "output". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bzlib.h"
#include "generate.h"

int main(void) {
  char kind[64] = {0};
  unsigned kib = 0;
  FILE *f = fopen("workload", "r");
  if (!f || !fgets(kind, sizeof kind, f)) return 2;
  fclose(f);
  char *space = strchr(kind, ' ');
  if (!space) return 2;
  *space = 0;
  kib = (unsigned)atoi(space + 1);
  unsigned n = kib * 1024, packed_cap = n + n / 100 + 600, packed = packed_cap, unpacked = n;
  unsigned char *data = malloc(n), *pack = malloc(packed_cap), *back = malloc(n);
  if (!data || !pack || !back) return 2;
  generate(kind, data, n);
  if (BZ2_bzBuffToBuffCompress((char *)pack, &packed, (char *)data, n, 9, 0, 0) != BZ_OK) return 3;
  if (BZ2_bzBuffToBuffDecompress((char *)back, &unpacked, (char *)pack, packed, 0, 0) != BZ_OK) return 4;
  unsigned sum = 0;
  for (unsigned i = 0; i < packed; ++i) sum = sum * 31 + pack[i];
  FILE *out = fopen("output", "wb");
  if (!out) return 2;
  char line[128];
  int len = sprintf(line, "%s %u -> %u, checksum %08x, round trip %s\n", kind, n, packed, sum,
                    unpacked == n && memcmp(data, back, n) == 0 ? "ok" : "differs");
  fwrite(line, 1, (size_t)len, out);
  fclose(out);
  return 0;
}
