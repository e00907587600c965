#include <windows.h>

/* memcpy, memmove and memset through their address-table slots, which generated code answers in
   line for up to a page, against byte loops: every count from 0 to 40 and some around a page, at
   every alignment of both ends, overlapping both ways, with the returned pointer; ranges that end
   in a page's last byte with the next page reserved, ranges across two committed pages, a
   read-only source, and a count of 0 with pointers nothing may read. ExitProcess gets one bit
   per check that held. Built with FAULT=1 the program copies into a range that runs into a
   reserved page; FAULT=2 copies from one; FAULT=3 fills a read-only page; FAULT=4 copies into
   one; FAULT=5 copies a whole page from the null guard. */

enum {
  kCounts = 1 << 0,    /* counts and alignments, against byte loops */
  kOverlap = 1 << 1,   /* overlapping ranges both ways, through both names */
  kPageEnd = 1 << 2,   /* ranges ending in a page's last byte, the next page reserved */
  kPageEdge = 1 << 3,  /* ranges across two committed pages */
  kReadOnly = 1 << 4,  /* a read-only source; a count of 0 anywhere */
  kAllChecks = (1 << 5) - 1
};

__declspec(dllimport) void *__cdecl memcpy(void *, const void *, unsigned);
__declspec(dllimport) void *__cdecl memmove(void *, const void *, unsigned);
__declspec(dllimport) void *__cdecl memset(void *, int, unsigned);

static unsigned char source[9000], target[9000], expected[9000];

static void fill_pattern(unsigned char *p, unsigned n, unsigned seed) {
  for (unsigned i = 0; i < n; ++i) p[i] = (unsigned char)(i * 7 + seed);
}

static int same(const unsigned char *a, const unsigned char *b, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

static const unsigned counts[] = {4095, 4096, 4097, 8192, 100, 255, 256, 257};

/* One copy and one fill of `n` bytes at offsets `d` and `s`, the bytes around them untouched. */
static int copy_and_fill(unsigned n, unsigned d, unsigned s) {
  fill_pattern(source, sizeof source, 3);
  fill_pattern(target, sizeof target, 101);
  fill_pattern(expected, sizeof expected, 101);
  for (unsigned i = 0; i < n; ++i) expected[d + i] = source[s + i];
  if (memcpy(target + d, source + s, n) != target + d || !same(target, expected, sizeof target)) return 0;
  for (unsigned i = 0; i < n; ++i) expected[d + i] = 0xA5;
  if (memset(target + d, 0x1A5, n) != target + d || !same(target, expected, sizeof target)) return 0;
  return 1;
}

static DWORD all_counts(void) {
  for (unsigned n = 0; n <= 40; ++n) {
    for (unsigned d = 0; d < 8; ++d) {
      for (unsigned s = 0; s < 8; ++s) {
        if (!copy_and_fill(n, 16 + d, 16 + s)) return 0;
      }
    }
  }
  for (unsigned i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
    if (!copy_and_fill(counts[i], 1, 3) || !copy_and_fill(counts[i], 800, 0)) return 0;
  }
  return 1;
}

/* The handlers move overlapping bytes as if copied out first, under both names. */
static DWORD overlapping(void) {
  static const unsigned sizes[] = {1, 2, 3, 7, 8, 9, 16, 17, 31, 33, 64, 100, 4000, 4096, 5000};
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const unsigned n = sizes[i];
    for (int shift = -9; shift <= 9; shift += 3) {
      for (int way = 0; way < 2; ++way) {
        fill_pattern(target, sizeof target, 9);
        fill_pattern(expected, sizeof expected, 9);
        unsigned char *from = target + 2000, *to = target + 2000 + shift;
        for (unsigned k = 0; k < n; ++k) source[k] = from[k];
        for (unsigned k = 0; k < n; ++k) expected[2000 + shift + k] = source[k];
        void *r = way ? memmove(to, from, n) : memcpy(to, from, n);
        if (r != to || !same(target, expected, sizeof target)) return 0;
      }
    }
  }
  return 1;
}

/* Ranges whose last byte is a page's last, the next page reserved: copies in, out and within,
   and fills. */
static DWORD page_ends(unsigned char *pages) {
  unsigned char *edge = pages + 4096;
  static const unsigned sizes[] = {1, 2, 15, 16, 17, 64, 4095, 4096};
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const unsigned n = sizes[i];
    fill_pattern(source, n, n);
    if (memcpy(edge - n, source, n) != edge - n || !same(edge - n, source, n)) return 0;
    fill_pattern(target, n, 1);
    if (memcpy(target, edge - n, n) != target || !same(target, source, n)) return 0;
    memset(edge - n, n, n);
    for (unsigned k = 0; k < n; ++k) {
      if (edge[-1 - (int)k] != (unsigned char)n) return 0;
    }
  }
  return 1;
}

/* Ranges across the edge between two committed pages. */
static DWORD page_edges(unsigned char *pages) {
  unsigned char *edge = pages + 4096;
  static const unsigned before[] = {1, 3, 16, 100, 4095};
  for (unsigned i = 0; i < sizeof before / sizeof before[0]; ++i) {
    const unsigned n = before[i] + 50;
    fill_pattern(source, n, i);
    if (memcpy(edge - before[i], source, n) != edge - before[i] || !same(edge - before[i], source, n)) return 0;
    if (memcpy(target, edge - before[i], n) != target || !same(target, source, n)) return 0;
    memset(edge - before[i], 0x33, n);
    for (unsigned k = 0; k < n; ++k) {
      if (edge[k - before[i]] != 0x33) return 0;
    }
  }
  return 1;
}

static DWORD read_only_and_empty(unsigned char *page) {
  DWORD old;
  fill_pattern(page, 4096, 77);
  if (!VirtualProtect(page, 4096, PAGE_READONLY, &old)) return 0;
  if (memcpy(target, page + 4000, 96) != target || !same(target, page + 4000, 96)) return 0;
  /* Nothing is read or written for a count of 0, wherever the pointers are. */
  if (memcpy(page, (void *)0x20, 0) != page || memset(page, 0, 0) != page) return 0;
  if (memmove((void *)0x10, page + 4096 + 4096, 0) != (void *)0x10) return 0;
  return page[0] == 77;
}

void __stdcall entry(void) {
  unsigned char *pages = VirtualAlloc(0, 4 * 4096, MEM_RESERVE, PAGE_READWRITE);
  if (pages == 0 || VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE) == 0) ExitProcess(0);
#if FAULT == 1
  memcpy(pages + 4096 - 8, source, 9);
  ExitProcess(1);
#elif FAULT == 2
  memcpy(target, pages + 4096 - 4, 5);
  ExitProcess(1);
#elif FAULT == 3
  DWORD old;
  VirtualProtect(pages, 4096, PAGE_READONLY, &old);
  memset(pages + 10, 0, 4);
  ExitProcess(1);
#elif FAULT == 4
  DWORD old;
  VirtualProtect(pages, 4096, PAGE_READONLY, &old);
  memcpy(pages + 4090, source, 6);
  ExitProcess(1);
#elif FAULT == 5
  memcpy(target, (void *)0x1000, 4096);
  ExitProcess(1);
#else
  DWORD ok = 0;
  if (all_counts()) ok |= kCounts;
  if (overlapping()) ok |= kOverlap;
  if (page_ends(pages)) ok |= kPageEnd;
  if (VirtualAlloc(pages + 4096, 4096, MEM_COMMIT, PAGE_READWRITE) != 0) {
    if (page_edges(pages)) ok |= kPageEdge;
  }
  if (VirtualAlloc(pages + 3 * 4096, 4096, MEM_COMMIT, PAGE_READWRITE) != 0) {
    if (read_only_and_empty(pages + 3 * 4096)) ok |= kReadOnly;
  }
  ExitProcess(ok);
#endif
}
