/* Integer-only routines for the lifter tests: sorting, CRC-32, a hash table, recursion and a
 * switch. Built for the guest (exported, no C runtime) and compiled into the host tests, which
 * compare the two. Written so that gcc -O2 needs no shift, rotate or string instruction: those
 * belong to other lifter families. */
#ifdef _WIN32
#define INTCORE_EXPORT __declspec(dllexport)
#else
#define INTCORE_EXPORT
#endif

/* Zero that the compiler cannot see: a compare with it stays a compare (a sign test against a
 * known 0 would become a shift). */
INTCORE_EXPORT int intcore_zero = 0;

/* Lomuto quicksort: recursion on both halves, no midpoint division. */
INTCORE_EXPORT void sort_ints(int* a, int lo, int hi) {
  while (lo < hi) {
    int pivot = a[hi];
    int i = lo;
    for (int j = lo; j < hi; ++j) {
      if (a[j] < pivot) {
        int t = a[i];
        a[i] = a[j];
        a[j] = t;
        ++i;
      }
    }
    int t = a[i];
    a[i] = a[hi];
    a[hi] = t;
    sort_ints(a, lo, i - 1);
    lo = i + 1;
  }
}

/* CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first), bit by bit. */
INTCORE_EXPORT unsigned crc32_mpeg2(const unsigned char* p, unsigned n) {
  unsigned crc = 0xFFFFFFFFu;
  for (unsigned k = 0; k < n; ++k) {
    unsigned char b = p[k];
    for (int bit = 0; bit < 8; ++bit) {
      int top = (int)crc < intcore_zero;
      int in = (signed char)b < intcore_zero;
      b = (unsigned char)(b + b);
      crc = crc + crc;
      if (top != in) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

/* Open addressing with linear probing in a table the caller provides (keys, values; key 0 is
 * free). Inserts `count` keys from a linear congruential sequence, then looks each up again
 * and some that are absent; returns a checksum of what it found. */
static unsigned slot_of(unsigned key, unsigned size) { return (key * 2654435761u) % size; }

static void table_put(unsigned* keys, unsigned* values, unsigned size, unsigned key, unsigned value) {
  unsigned i = slot_of(key, size);
  while (keys[i] != 0 && keys[i] != key) {
    ++i;
    if (i == size) i = 0;
  }
  keys[i] = key;
  values[i] += value;
}

static int table_get(const unsigned* keys, const unsigned* values, unsigned size, unsigned key, unsigned* out) {
  unsigned i = slot_of(key, size);
  for (unsigned probes = 0; probes < size; ++probes) {
    if (keys[i] == 0) return 0;
    if (keys[i] == key) {
      *out = values[i];
      return 1;
    }
    ++i;
    if (i == size) i = 0;
  }
  return 0;
}

INTCORE_EXPORT unsigned hash_table_run(unsigned* keys, unsigned* values, unsigned size, unsigned seed,
                                       unsigned count, unsigned key_range) {
  for (unsigned i = 0; i < size; ++i) {
    keys[i] = 0;
    values[i] = 0;
  }
  unsigned x = seed;
  for (unsigned i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    table_put(keys, values, size, (x % key_range) + 1u, i + 1u);
  }
  unsigned sum = 0, found = 0;
  x = seed;
  for (unsigned i = 0; i < count + 16u; ++i) {
    x = x * 1103515245u + 12345u;
    unsigned v;
    if (table_get(keys, values, size, (x % (key_range + 100u)) + 1u, &v)) {
      sum = sum * 1000003u + v;
      ++found;
    }
  }
  return sum + found * 0x9E3779B1u;
}

INTCORE_EXPORT int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

INTCORE_EXPORT int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }

INTCORE_EXPORT int ackermann(int m, int n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

/* A dense switch: gcc makes it a jump table. */
INTCORE_EXPORT int classify(int x, int y, int z) {
  switch (x) {
    case 0: return y + 11;
    case 1: return y * 1234567;
    case 2: return y - 5;
    case 3: return y ^ 0x5A5A;
    case 4: return y % z;
    case 5: return -y;
    case 6: return y * y;
    case 7: return y & 0xFF;
    case 8: return y | 0x100;
    case 9: return y < z ? 1 : 2;
    default: return 1000 + x;
  }
}

/* Signed and unsigned division and remainder by a divisor known only at run time, with
 * multiplications and compares mixed in. */
INTCORE_EXPORT int mixed_arith(int a, int b, unsigned c, unsigned d) {
  int q = b != 0 ? a / b : 0;
  int r = b != 0 ? a % b : 0;
  unsigned uq = d != 0 ? c / d : 0;
  unsigned ur = d != 0 ? c % d : 0;
  int m = a * b - q;
  if ((unsigned)m > uq) m ^= (int)ur;
  return m + r * 3 + (int)(uq * 5u) + (a < b) - (c > d);
}

#ifdef _WIN32
#include <windows.h>
void __stdcall entry(void) { ExitProcess(0); }
#endif
