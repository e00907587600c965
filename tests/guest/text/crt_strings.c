/*
 * Prints what C runtime and lstr string calls return for chosen inputs, among them overlapping
 * copies, high bytes, zero counts and operands that end exactly where an allocation ends. The
 * region checks run first, then calls on literals and on one local buffer whose contents carry
 * over from step to step. Last, the main thread and a second one take turns calling strtok,
 * handing over through two auto-reset events, so each thread's tokeniser position must survive the
 * other's calls.
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* The C runtime's string functions as a game calls them; every result is printed, and the test
   compares the output byte for byte. Built with -fno-builtin, so that every call reaches the
   runtime. */

static char line_a[] = "red,green,,blue";
static char line_b[] = "  one two  three ";
static char log_a[128], log_b[128];
static HANDLE turn_a, turn_b;

/* Two threads tokenising in turn, each its own string. */
static DWORD WINAPI tokenise_b(LPVOID unused) {
  (void)unused;
  for (int i = 0; i < 4; ++i) {
    WaitForSingleObject(turn_b, INFINITE);
    /* The first call passes the string and later ones pass NULL to go on from the saved position;
       the fourth finds nothing left and logs (end). */
    char *t = strtok(i == 0 ? line_b : NULL, " ");
    strcat(log_b, t ? t : "(end)");
    strcat(log_b, "|");
    SetEvent(turn_a);
  }
  return 0;
}

static void tag_at_the_end_of_a_region(void) {
  char *region = VirtualAlloc(NULL, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  /* The tag fills the last four bytes of the region and has no terminator, so a function that
     reads a fifth byte leaves the allocation. */
  char *tag = region + 65536 - 4;
  char buf[16];
  memcpy(tag, "QELM", 4);
  strncpy(buf, tag, 4);
  buf[4] = 0;
  printf("strncpy tag: %s\n", buf);
  printf("strncmp tag: %d\n", strncmp(tag, "QELMO", 4));
  printf("_strnicmp tag: %d\n", _strnicmp(tag, "qelmx", 4));
  printf("memcmp tag: %d\n", memcmp(tag, "QELN", 4));
  printf("precision tag: [%.4s]\n", tag);
  strcpy(buf, "ab");
  strncat(buf, tag, 4);
  printf("strncat tag: %s\n", buf);
}

int main(void) {
  char buf[64];
  tag_at_the_end_of_a_region();

  printf("strlen: %d %d\n", (int)strlen("caf\xE9"), (int)strlen(""));
  printf("strcmp: %d %d %d %d\n", strcmp("a", "c"), strcmp("ab", "abc"), strcmp("\xE9", "e"), strcmp("x", "x"));
  printf("_stricmp: %d %d\n", _stricmp("ABC", "abd"), _stricmp("Hello", "hELLO"));
  printf("strncmp: %d %d\n", strncmp("abcX", "abcY", 3), strncmp("a", "b", 0));
  printf("memcmp: %d %d\n", memcmp("a", "b", 1), memcmp("b", "a", 1));
  const char *s = "hello world";
  printf("strchr: %d %d %d\n", (int)(strchr(s, 'o') - s), (int)(strchr(s, 0) - s), strchr(s, 'z') == NULL);
  printf("strrchr: %d\n", (int)(strrchr(s, 'o') - s));
  printf("strstr: %d %d %d\n", (int)(strstr(s, "wor") - s), (int)(strstr(s, "") - s), strstr("ab", "abc") == NULL);
  strcpy(buf, "0123456789");
  memmove(buf + 2, buf, 6);
  printf("memmove up: %s\n", buf);
  memmove(buf, buf + 2, 6);
  printf("memmove down: %s\n", buf);
  /* Only the low byte 0x7A of the value is stored, so the buffer now starts with zzz3. */
  memset(buf, 0x17A, 3);
  printf("memset: %.4s\n", buf);
  /* The padding must overwrite the z, 3 and 4 left at indices 2 to 4. */
  strncpy(buf, "ab", 5);
  printf("strncpy pad: %d %d %d\n", buf[2], buf[3], buf[4]);
  strcpy(buf, "ab");
  strncat(buf, "xyz", 2);
  strcat(buf, buf);
  printf("strcat self: %s\n", buf);
  printf("wcslen: %d\n", (int)wcslen(L"abc"));
  printf("classes: %d %d %d %d\n", isspace(0x0B), isspace(' '), isdigit(0x130), iswascii(0x180));
  printf("isspace:");
  for (int c = 0; c < 256; ++c) {
    if (isspace(c)) printf(" %02x", c);
  }
  printf("\n");
  printf("lstr: %d %d ", lstrlenA("abc\xE9"), lstrlenA(NULL));
  lstrcpyA(buf, "Ab");
  lstrcatA(buf, "cd");
  printf("%s %d %d\n", buf, lstrcmpiA("abc", "ABD"), lstrcmpiA("abc", "ABC"));

  turn_a = CreateEventA(NULL, FALSE, FALSE, NULL);
  turn_b = CreateEventA(NULL, FALSE, FALSE, NULL);
  HANDLE other = CreateThread(NULL, 0, tokenise_b, NULL, 0, NULL);
  for (int i = 0; i < 4; ++i) {
    /* Adjacent commas act as one separator, so the tokens are red, green, blue and then the end. */
    char *t = strtok(i == 0 ? line_a : NULL, ",");
    strcat(log_a, t ? t : "(end)");
    strcat(log_a, "|");
    SetEvent(turn_b);
    WaitForSingleObject(turn_a, INFINITE);
  }
  WaitForSingleObject(other, INFINITE);
  printf("strtok A: %s\n", log_a);
  printf("strtok B: %s\n", log_b);
  return 0;
}
