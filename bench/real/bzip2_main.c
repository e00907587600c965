/* Compresses generated data with libbzip2 and decompresses it again. The first line of
   "workload" in the working directory names the data ("text", "binary" or "runs") and its size in
   KiB; the sizes and a checksum of the compressed stream go to the file "output". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bzlib.h"

static unsigned seed = 12345;
static unsigned next(void) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 8;
}

static void generate(const char *kind, unsigned char *p, unsigned n) {
  static const char *words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                "compress", "block", "sort", "huffman", "table", "of", "and", "a"};
  unsigned i = 0;
  if (strcmp(kind, "text") == 0) {
    while (i < n) {
      const char *w = words[next() % 16];
      while (*w && i < n) p[i++] = (unsigned char)*w++;
      if (i < n) p[i++] = next() % 11 == 0 ? '\n' : ' ';
    }
  } else if (strcmp(kind, "binary") == 0) {
    /* Skewed bytes: small values far more often than large ones. */
    for (; i < n; ++i) {
      unsigned r = next();
      p[i] = (unsigned char)((r & 0xFF) * ((r >> 8) & 0xFF) >> 8);
    }
  } else {
    /* Long runs and repeated stretches, hard on the block sort. */
    while (i < n) {
      unsigned len = 1 + next() % 400, c = next() % 4;
      for (unsigned k = 0; k < len && i < n; ++k, ++i) p[i] = (unsigned char)(k % 3 == 0 ? 'a' + c : 'x');
    }
  }
}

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
