/* Heaps and virtual memory: one heap behind every allocator family, zeroing flags, sizes, the
   aligned allocator, Virtual* flows, the memory status and the mended corner cases. main
   answers one bit per check that held. */
#include <windows.h>

__declspec(dllimport) void *__cdecl malloc(size_t);
__declspec(dllimport) void *__cdecl calloc(size_t, size_t);
__declspec(dllimport) void *__cdecl realloc(void *, size_t);
__declspec(dllimport) void __cdecl free(void *);
__declspec(dllimport) void *__cdecl _aligned_malloc(size_t, size_t);
__declspec(dllimport) void __cdecl _aligned_free(void *);

enum {
  kCrossFamily = 1 << 0,     /* malloc freed by HeapFree returns from the next malloc, and the reverse */
  kZeroFlags = 1 << 1,       /* HEAP_ZERO_MEMORY, GMEM_ZEROINIT and calloc zero a dirty block */
  kCallocOverflow = 1 << 2,  /* calloc(0x10000, 0x10000) is NULL */
  kHeapSize = 1 << 3,        /* sizes round to 16, 0 counts as 16 */
  kAligned = 1 << 4,         /* _aligned_malloc(100, 64) and _aligned_free */
  kVirtualFlow = 1 << 5,     /* reserve, commit, decommit, recommit reads zero, release */
  kMemoryStatus = 1 << 6,    /* fixed values, even with dwLength 0 */
  kHeapDestroy = 1 << 7,     /* closes created heaps only */
  kReAllocZero = 1 << 8,     /* HeapReAlloc to 0 keeps a 16-byte block; realloc(p, 0) frees */
  kCommitAlone = 1 << 9,     /* MEM_COMMIT without an address reserves too */
  kUnalignedReserve = 1 << 10, /* a reservation from an unaligned address covers the asked range */
  kOldProtect = 1 << 11,     /* VirtualProtect reports the first page's state */
  kFreeFlags = 1 << 12,      /* VirtualFree refusals: 87 */
};

static int all_zero(const unsigned char *p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}

static void fill(unsigned char *p, int n) {
  for (int i = 0; i < n; ++i) ((volatile unsigned char *)p)[i] = 0xFF;
}

int main(void) {
  unsigned bits = 0;
  HANDLE heap = GetProcessHeap();

  void *p = malloc(100);
  int freed = HeapFree(heap, 0, p);
  void *q = malloc(100);
  void *r = HeapAlloc(heap, 0, 200);
  free(r);
  void *s = HeapAlloc(heap, 0, 200);
  if (p && freed == 1 && q == p && r && s == r && HeapFree(heap, 0, NULL) == 1) bits |= kCrossFamily;
  free(q);
  free(s);

  int zeroed = 1;
  unsigned char *d = malloc(64);
  fill(d, 64);
  free(d);
  unsigned char *z = HeapAlloc(heap, HEAP_ZERO_MEMORY, 64);
  zeroed &= z == d && all_zero(z, 64);
  fill(z, 64);
  HeapFree(heap, 0, z);
  z = GlobalAlloc(GMEM_ZEROINIT, 64);
  zeroed &= z == d && all_zero(z, 64);
  fill(z, 64);
  GlobalFree(z);
  z = calloc(4, 16);
  zeroed &= z == d && all_zero(z, 64);
  free(z);
  if (zeroed) bits |= kZeroFlags;

  if (calloc(0x10000, 0x10000) == NULL) bits |= kCallocOverflow;

  void *b0 = malloc(0), *b10 = malloc(10), *b17 = malloc(17);
  if (HeapSize(heap, 0, b0) == 16 && HeapSize(heap, 0, b10) == 16 && HeapSize(heap, 0, b17) == 32 &&
      HeapSize(heap, 0, (char *)b17 + 1) == (SIZE_T)-1)
    bits |= kHeapSize;

  char *a = _aligned_malloc(100, 64);
  if (a && ((DWORD)a & 63) == 0) {
    void *block = *(void **)(a - 4);
    SIZE_T size = HeapSize(heap, 0, block);
    free(a); /* not a block start: nothing happens */
    SIZE_T still = HeapSize(heap, 0, block);
    _aligned_free(a);
    if (size >= 168 && still == size && HeapSize(heap, 0, block) == (SIZE_T)-1) bits |= kAligned;
  }

  char *v = VirtualAlloc(NULL, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (v && ((DWORD)v & 0xFFFF) == 0 && (DWORD)v >= 0x40000000 && (DWORD)v < 0x60000000) {
    v[0x1000] = 5; /* the whole first 64 KiB is committed */
    v[0] = 7;
    int ok = VirtualFree(v, 0x1000, MEM_DECOMMIT) == 1;
    ok &= VirtualAlloc(v, 0x1000, MEM_COMMIT, PAGE_READWRITE) == v;
    ok &= v[0] == 0 && v[0x1000] == 5;
    SetLastError(0);
    ok &= VirtualFree(v, 0x1000, MEM_RELEASE) == 0 && GetLastError() == 87;
    ok &= VirtualFree(v, 0, MEM_RELEASE) == 1;
    if (ok) bits |= kVirtualFlow;
  }

  MEMORYSTATUS ms;
  ms.dwLength = 0;
  GlobalMemoryStatus(&ms);
  if (ms.dwLength == 32 && ms.dwMemoryLoad == 25 && ms.dwTotalPhys == 0x20000000 && ms.dwAvailPhys == 0x18000000 &&
      ms.dwTotalVirtual == 0x7FFF0000)
    bits |= kMemoryStatus;

  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE created = HeapCreate(0, 0, 0);
  if (HeapDestroy(event) && CloseHandle(event) && HeapDestroy(created) && !CloseHandle(created) &&
      HeapDestroy(heap))
    bits |= kHeapDestroy;

  void *grown = HeapAlloc(heap, 0, 300);
  void *kept = HeapReAlloc(heap, 0, grown, 0);
  void *gone = malloc(40);
  if (kept == grown && HeapSize(heap, 0, kept) == 16 && realloc(gone, 0) == NULL &&
      HeapSize(heap, 0, gone) == (SIZE_T)-1)
    bits |= kReAllocZero;
  HeapFree(heap, 0, kept);

  char *c = VirtualAlloc(NULL, 0x2000, MEM_COMMIT, PAGE_READWRITE);
  if (c) {
    c[0x1FFF] = 1;
    if (c[0x1FFF] == 1 && VirtualFree(c, 0, MEM_RELEASE)) bits |= kCommitAlone;
  }

  char *w = VirtualAlloc(NULL, 0x20000, MEM_RESERVE, PAGE_NOACCESS);
  if (w && VirtualFree(w, 0, MEM_RELEASE)) {
    char *u = VirtualAlloc(w + 0xF000, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (u == w) {
      w[0xF000] = 1;
      w[0x10FFF] = 2; /* the asked range ends here, past the first 64 KiB */
      if (w[0x10FFF] == 2 && VirtualFree(w, 0, MEM_RELEASE)) bits |= kUnalignedReserve;
    }
  }

  char *o = VirtualAlloc(NULL, 0x10000, MEM_RESERVE, PAGE_READWRITE);
  if (o && VirtualAlloc(o, 0x1000, MEM_COMMIT, PAGE_READWRITE) == o) {
    DWORD old1 = 0, old2 = 0, old3 = 0;
    int ok = VirtualProtect(o, 0x1000, PAGE_READONLY, &old1) && old1 == PAGE_READWRITE;
    ok &= VirtualProtect(o, 0x1000, PAGE_READWRITE, &old2) && old2 == PAGE_READONLY;
    ok &= VirtualProtect(o + 0x1000, 0x1000, PAGE_READONLY, &old3) && old3 == PAGE_NOACCESS;
    o[0] = 1; /* writable again */
    SetLastError(0);
    ok &= !VirtualProtect(o, 0x1000, 0x80, &old1) && GetLastError() == 87;
    if (ok) bits |= kOldProtect;
  }

  SetLastError(0);
  if (!VirtualFree(o, 0, 0xC000) && GetLastError() == 87) bits |= kFreeFlags;
  return (int)bits;
}
