#include <stdio.h>

/* Reads big.bin (1 MiB, made by the test) once with fread of 64 KiB on a fresh stream and once
   byte by byte with fgetc; the test counts the host reads the runtime made. */

static unsigned char block[65536];

int main(void) {
  FILE *f = fopen("big.bin", "rb");
  unsigned sum = 0, count = 0;
  int c;
  unsigned got = (unsigned)fread(block, 1, sizeof block, f);
  printf("fread %u first %u last %u\n", got, block[0], block[sizeof block - 1]);
  rewind(f);
  while ((c = fgetc(f)) != EOF) {
    sum += (unsigned)c;
    ++count;
  }
  printf("fgetc %u bytes sum %u feof %d\n", count, sum, feof(f));
  fclose(f);
  return 0;
}
