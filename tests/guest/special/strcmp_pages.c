#include <windows.h>

/* strcmp on a table of string pairs, through its address-table slot and through the import
   library's stub, each result checked against the exact value expected; then strings that end in
   a page's last byte with the next page reserved, strings that reach a page's end with the
   next page committed, and calls whose argument words lie at a page's end. ExitProcess gets one
   bit per check that held. Built with FAULT=1 the program compares a string that runs from a
   page's end into a reserved page, after an early difference; with FAULT=2 a string on a
   reserved page; with FAULT=3 a string in the null guard; with FAULT=4 it makes a call whose
   second argument word lies on a reserved page; with FAULT=5 it compares a short string with
   one whose first 32 bytes end a page and whose rest runs into a reserved page. */

enum {
  kTable = 1 << 0,    /* the pairs through the slot */
  kStub = 1 << 1,     /* the pairs through the stub */
  kPageEdge = 1 << 2, /* strings running on into the next, committed page */
  kPageEnd = 1 << 3,  /* strings ending in a page's last byte, the next page reserved */
  kStackEdge = 1 << 4, /* argument words at a page's end, running on into the next page */
  kAllChecks = (1 << 5) - 1
};

__declspec(dllimport) int __cdecl strcmp(const char *, const char *);
/* The import library's stub, a JMP through the same slot. Built without sibling calls: the
   wrappers CALL strcmp rather than jump to it. */
int __cdecl stub_strcmp(const char *, const char *) __asm__("_strcmp");

static __attribute__((noinline)) int at_strcmp(const char *a, const char *b) { return strcmp(a, b); }
static __attribute__((noinline)) int at_stub_strcmp(const char *a, const char *b) { return stub_strcmp(a, b); }

/* strcmp through its slot with the return address at `slot`, the argument words above it as
   they are. */
int __cdecl strcmp_return_at(char *slot);
__asm__(".text\n"
        "_strcmp_return_at:\n"
        "  push %ebp\n"
        "  mov %esp, %ebp\n"
        "  mov 8(%ebp), %eax\n"
        "  lea 4(%eax), %esp\n"
        "  call *__imp__strcmp\n"
        "  mov %ebp, %esp\n"
        "  pop %ebp\n"
        "  ret\n");

struct Pair {
  const char *a, *b;
  int expected;
};

/* Out of the compiler's sight, so that every call happens. */
static const struct Pair pairs[] = {
    {"", "", 0},
    {"name", "name", 0},
    {"name", "game", 'n' - 'g'},                 /* at byte 0 */
    {"prototype", "protocol", 't' - 'c'},        /* in the middle */
    {"length", "lengtH", 'h' - 'H'},             /* at the last byte */
    {"proto", "prototype", -1},                  /* a prefix */
    {"prototype", "proto", 1},
    {"abcdefg", "abcdefg", 0},                   /* both end in the last byte of a word */
    {"abcdefg", "abcdefgh", -1},                 /* one end in the next word */
    {"abcdefgh", "abcdefg", 1},
    {"abcdefX", "abcdefgh", 'X' - 'g'},          /* decided in the first word, a rest after it */
    {"abcdefghijklmno", "abcdefghijklmno", 0},   /* both end in the 16th byte */
    {"abcdefghijklmnop", "abcdefghijklmnop", 0}, /* both end just past 16 bytes */
    {"abcdefghijklmno", "abcdefghijklmnop", -1}, /* one end in the 16 bytes, one past them */
    {"abcdefghijklmnop", "abcdefghijklmno", 1},
    {"abcdefghijklmnoX", "abcdefghijklmnop", 'X' - 'p'}, /* a difference in the 16th byte */
    {"abcdefghijklmnX", "abcdefghijklmno", 'X' - 'o'},
    {"dx", "decodeURIComponent", 'x' - 'e'},     /* a short name against a longer one */
    {"abcdefghijklmnopqrstuvwX", "abcdefghijklmnopqrstuvwx", 'X' - 'x'}, /* past 16 bytes */
    {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234", 0}, /* both end in 32 */
    {"", "x", -1},
    {"x", "", 1},
    {"caf\xe9", "cafe", 0xe9 - 'e'},             /* bytes from 0x80 compare unsigned */
    {"\x80", "\x7f", 0x80 - 0x7f},
    {"\x01", "\xff", 0x01 - 0xff},
    {"\xff", "", 1},                             /* an end against a byte from 0x80 */
    {"", "\x80", -1},
    {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", 0},
    {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIj", 'J' - 'j'},
    {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", "abcdefghijklmnopqrstuvwxyz0123456789", 1},
    {"a", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", -1},     /* a difference, then a long rest */
    {"b", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ", 'b' - 'a'},
};
static const struct Pair *volatile table = pairs;

typedef int(__cdecl *compare_fn)(const char *, const char *);

static DWORD all_pairs(compare_fn compare) {
  for (unsigned i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
    if (compare(table[i].a, table[i].b) != table[i].expected) return 0;
  }
  return 1;
}

static char *copy_to(char *to, const char *from) {
  char *start = to;
  while ((*to++ = *from++) != 0) {
  }
  return start;
}

/* Strings whose terminators are the last byte of a page, the next page reserved. */
static DWORD page_ends(char *pages) {
  /* With their terminators 16 and 32 bytes fill one or two 16-byte blocks up to the edge; 15
     and 31 bytes leave no room for the blocks, which read a byte past the edge. */
  static const char *const strings[] = {"",
                                        "abcdefg",
                                        "abcdefghijklmn",
                                        "abcdefghijklmno",
                                        "abcdefghijklmnopqrstuvwxyz0123",
                                        "abcdefghijklmnopqrstuvwxyz01234"};
  char *edge = pages + 4096;
  for (unsigned i = 0; i < sizeof strings / sizeof strings[0]; ++i) {
    unsigned n = 0;
    while (strings[i][n] != 0) ++n;
    char *s = copy_to(edge - n - 1, strings[i]);
    char other[32];
    copy_to(other, strings[i]);
    if (at_strcmp(s, other) != 0 || at_stub_strcmp(other, s) != 0) return 0;
    if (at_strcmp(s, "zz") != (n == 0 ? -1 : 'a' - 'z') || at_strcmp("b", s) != 1) return 0;
  }
  return 1;
}

/* Strings whose first bytes are the last of a page, the rest on the next page. */
static DWORD page_edges(char *pages) {
  char *edge = pages + 4096;
  const char *near_end[] = {edge - 1, edge - 3, edge - 15, edge - 16, edge - 20};
  for (unsigned i = 0; i < sizeof near_end / sizeof near_end[0]; ++i) {
    char *s = copy_to((char *)near_end[i], "crossing into the next page");
    char other[64];
    copy_to(other, "crossing into the next page");
    if (at_strcmp(s, other) != 0 || at_stub_strcmp(other, s) != 0) return 0;
    other[25] = 'f';
    if (at_strcmp(s, other) != 'g' - 'f' || at_strcmp(other, s) != 'f' - 'g') return 0;
    if (at_strcmp(s, "crossing") != 1 || at_strcmp("c", s) != -1) return 0;
  }
  return 1;
}

static void put_word(char *at, const char *value) {
  unsigned v = (unsigned)value;
  for (int i = 0; i < 4; ++i) at[i] = (char)(v >> 8 * i);
}

/* The return address and the argument words from within a page to wholly on the next one (both
   committed), a word split by the edge on the way. */
static DWORD stack_edges(char *pages) {
  char *edge = pages + 4096;
  for (int back = 12; back >= 0; back -= 2) {
    char *slot = edge - back;
    put_word(slot + 4, "name");
    put_word(slot + 8, "game");
    if (strcmp_return_at(slot) != 'n' - 'g') return 0;
    put_word(slot + 4, "proto");
    put_word(slot + 8, "prototype");
    if (strcmp_return_at(slot) != -1) return 0;
  }
  return 1;
}

void __stdcall entry(void) {
  char *pages = VirtualAlloc(0, 3 * 4096, MEM_RESERVE, PAGE_READWRITE);
  if (pages == 0 || VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE) == 0) ExitProcess(0);
#if FAULT == 1
  /* Different at byte 0; the rest of the first string runs into the reserved page. */
  for (int i = 0; i < 16; ++i) pages[4096 - 16 + i] = 'z';
  at_strcmp(pages + 4096 - 16, "a");
  ExitProcess(1);
#elif FAULT == 2
  at_stub_strcmp("a", pages + 4096);
  ExitProcess(1);
#elif FAULT == 3
  at_strcmp("a", (const char *)0x20);
  ExitProcess(1);
#elif FAULT == 4
  /* The return address and the first word in the page, the second on the reserved page. */
  put_word(pages + 4096 - 4, "a");
  strcmp_return_at(pages + 4096 - 8);
  ExitProcess(1);
#elif FAULT == 5
  for (int i = 0; i < 32; ++i) pages[4096 - 32 + i] = 'z';
  at_strcmp("a", pages + 4096 - 32);
  ExitProcess(1);
#else
  DWORD ok = 0;
  if (all_pairs(at_strcmp)) ok |= kTable;
  if (all_pairs(at_stub_strcmp)) ok |= kStub;
  if (page_ends(pages)) ok |= kPageEnd;
  if (VirtualAlloc(pages + 4096, 4096, MEM_COMMIT, PAGE_READWRITE) != 0) {
    if (page_edges(pages)) ok |= kPageEdge;
    if (stack_edges(pages)) ok |= kStackEdge;
  }
  ExitProcess(ok);
#endif
}
