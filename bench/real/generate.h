/* The data the compressor workloads pack: "text" (words and spaces), "binary" (skewed bytes) or
   "runs" (long runs and repeated stretches), the same bytes on every host. */
#include <string.h>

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
