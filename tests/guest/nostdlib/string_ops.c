/* memcpy, memmove, memset, strlen, memcmp, memchr and a strcpy-with-toupper written with the
   string instructions, run over a 1 KiB arena filled from a fixed generator. The arena and the
   scalar results are copied to 0x00700000 for the test, which does the same work with the host's
   C library; then the program halts. */

#define RESULTS ((unsigned char*)0x00700000)
#define ARENA 1024

static unsigned seed = 0x1234567u;
static unsigned char arena[ARENA];

static unsigned next_value(void) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

__attribute__((noinline)) static void copy_forward(void* d, const void* s, unsigned n) {
  unsigned dwords = n >> 2, rest = n & 3;
  __asm__ volatile("cld\n\trep movsl\n\tmovl %3, %%ecx\n\trep movsb"
                   : "+D"(d), "+S"(s), "+c"(dwords)
                   : "r"(rest)
                   : "memory");
}

/* memmove for a destination above the source: from the last byte down. */
__attribute__((noinline)) static void copy_backward(void* d, const void* s, unsigned n) {
  if (!n) return;
  unsigned char* dl = (unsigned char*)d + n - 1;
  const unsigned char* sl = (const unsigned char*)s + n - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(dl), "+S"(sl), "+c"(n) : : "memory");
}

__attribute__((noinline)) static void set_bytes(void* d, int c, unsigned n) {
  __asm__ volatile("cld\n\trep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
}

__attribute__((noinline)) static void set_dwords(void* d, unsigned v, unsigned n) {
  __asm__ volatile("cld\n\trep stosl" : "+D"(d), "+c"(n) : "a"(v) : "memory");
}

__attribute__((noinline)) static unsigned string_length(const char* s) {
  unsigned count = 0xFFFFFFFFu;
  __asm__ volatile("cld\n\trepne scasb" : "+D"(s), "+c"(count) : "a"(0) : "memory");
  return ~count - 1;
}

/* memcmp's sign: -1, 0 or 1. A zero length leaves the flags of the CMP before it (equal). */
__attribute__((noinline)) static int compare(const void* a, const void* b, unsigned n) {
  unsigned char above, below;
  __asm__ volatile("cmpl %%ecx, %%ecx\n\tcld\n\trepe cmpsb\n\tseta %0\n\tsetb %1"
                   : "=q"(above), "=q"(below), "+S"(a), "+D"(b), "+c"(n)
                   :
                   : "memory", "cc");
  return (int)above - (int)below;
}

/* memchr as an index, or -1. */
__attribute__((noinline)) static int find(const void* p, int c, unsigned n) {
  const void* start = p;
  unsigned char found;
  if (!n) return -1;
  __asm__ volatile("cld\n\trepne scasb\n\tsete %0" : "=q"(found), "+D"(p), "+c"(n) : "a"(c) : "memory", "cc");
  return found ? (int)((const char*)p - (const char*)start) - 1 : -1;
}

/* strcpy that upper-cases ASCII letters: a LODSB/STOSB loop. */
__attribute__((noinline)) static void upper_copy(char* d, const char* s) {
  __asm__ volatile(
      "cld\n"
      "1:\n\t"
      "lodsb\n\t"
      "cmpb $'a', %%al\n\t"
      "jb 2f\n\t"
      "cmpb $'z', %%al\n\t"
      "ja 2f\n\t"
      "subb $32, %%al\n"
      "2:\n\t"
      "stosb\n\t"
      "testb %%al, %%al\n\t"
      "jnz 1b"
      : "+D"(d), "+S"(s)
      :
      : "eax", "memory", "cc");
}

void __stdcall entry(void) {
  unsigned results[8];
  for (unsigned i = 0; i < ARENA; ++i) {
    const unsigned v = next_value();
    arena[i] = (v % 7 == 0) ? 0 : (unsigned char)v;
  }
  results[0] = string_length((const char*)arena + 5);
  results[1] = string_length((const char*)arena + 100);
  copy_forward(arena + 600, arena + 10, 123);
  copy_backward(arena + 20, arena, 200);
  copy_forward(arena + 300, arena + 305, 77);
  set_bytes(arena + 800, 0x5A, 37);
  set_dwords(arena + 840, 0x11223344u, 9);
  results[2] = (unsigned)compare(arena + 600, arena + 30, 123);
  results[3] = (unsigned)compare(arena, arena + 1, 50);
  results[4] = (unsigned)compare(arena + 7, arena + 8, 0);
  results[5] = (unsigned)find(arena, arena[77], 200);
  results[6] = (unsigned)find(arena + 800, 0x33, 37);
  upper_copy((char*)arena + 900, "Hello, World! abc-xyz {}");
  results[7] = string_length((const char*)arena + 900);
  copy_forward(RESULTS, arena, ARENA);
  copy_forward(RESULTS + ARENA, results, sizeof results);
  __asm__ volatile("hlt");
  for (;;) {
  }
}
