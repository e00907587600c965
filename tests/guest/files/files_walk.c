/*
 * Runs a fixed series of Win32 file calls and prints what each returned together with the last
 * error, so that a whole run can be compared as text. The output handle must be fetched before the
 * first group, because all printing goes through it. The groups depend on their order: the
 * directory steps end at C:\, from where the later relative names are resolved, and the file steps
 * create Save, which the searches then find.
 */
#include <windows.h>

/* Paths, the current directory, file handles, directory search and file mappings, printed
   through WriteFile to the standard output with our own number formatting. The game directory
   holds Data/Sub, README, big.bin (5 GiB, sparse), b.txt, A.txt, C.txt, ab.txt, a 255-byte name and map.bin
   ("0123456789"). */

static HANDLE out;

static DWORD length(const char *s) {
  DWORD n = 0;
  while (s[n]) ++n;
  return n;
}
static void put(const char *s) {
  DWORD n;
  WriteFile(out, s, length(s), &n, NULL);
}
/* Fills the buffer from its end, so the digits need no reversing; 10 digits and the zero fit in
   the 12 bytes. */
static void putu(unsigned long v) {
  char b[12];
  int i = 11;
  b[i] = 0;
  do {
    b[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  put(b + i);
}
/* "label eax le" */
static void result(const char *label, unsigned long eax) {
  /* Read before any printing, since WriteFile may change it. Nothing clears it beforehand, so
     after a successful call the value can be left over from an earlier one. */
  DWORD error = GetLastError();
  put(label);
  put(" ");
  putu(eax);
  put(" le=");
  putu(error);
  put("\n");
}
static void cwd(void) {
  char b[MAX_PATH];
  DWORD n = GetCurrentDirectoryA(sizeof b, b);
  put("  cwd ");
  put(b);
  put(" (");
  putu(n);
  put(")\n");
}
/* Prints the directory after each attempt, so a failed change also shows where it left the
   process. */
static void cd(const char *to) {
  result(to, SetCurrentDirectoryA(to));
  cwd();
}
static void full(const char *name) {
  char b[MAX_PATH];
  char *part = (char *)1;
  DWORD n = GetFullPathNameA(name, sizeof b, b, &part);
  put("full ");
  put(name);
  put(" -> ");
  put(b);
  put(" (");
  putu(n);
  put(") part ");
  put(part ? part : "<none>");
  put("\n");
}
/* Compares exactly n bytes, because mapped views have no terminating zero. */
static void same(const char *label, const char *a, const char *b, DWORD n) {
  DWORD i = 0;
  while (i < n && a[i] == b[i]) ++i;
  put(label);
  put(i == n ? " same\n" : " differ\n");
}

static void walk(void) {
  put("== current directory\n");
  cwd();
  cd("data");
  cd("SUB");
  cd("..");
  /* The step before is back in Data, so this one reaches the root. The next line tries to climb
     above it. */
  cd("..");
  cd("..\\..\\..");
  cd("Data\\Sub");
  cd("\\");
  cd("README");
  cd("nowhere");
  cd("d:\\DATA");
  full("..\\save\\a.sav");
  full("sub\\x.txt");
  cd("C:\\");
  full("foo.txt");
  full("C:\\");
  full("\\\\?\\c:\\data\\..\\readme");
}

static void files(void) {
  char buf[64];
  DWORD n;
  put("== files\n");
  result("mkdir Save", CreateDirectoryA("Save", NULL));
  /* Differs from the first name only in case, so a case-insensitive file system answers that it
     already exists. */
  result("mkdir save", CreateDirectoryA("save", NULL));
  HANDLE h = CreateFileA("SAVE\\Game.SAV", GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  result("create new", h != INVALID_HANDLE_VALUE);
  result("create new again",
         CreateFileA("save\\game.sav", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL) != INVALID_HANDLE_VALUE);
  result("write", WriteFile(h, "hello world", 11, &n, NULL));
  putu(n);
  put(" written\n");
  /* Skips "hello ", so the read below asks for 64 bytes and gets the 5 of "world", which leaves
     room for the zero at buf[n]. */
  result("seek 6", SetFilePointer(h, 6, NULL, FILE_BEGIN));
  result("read", ReadFile(h, buf, sizeof buf, &n, NULL));
  buf[n] = 0;
  put("  read ");
  put(buf);
  put("\n");
  result("size", GetFileSize(h, NULL));
  /* A position before the start is refused; the failure value 0xFFFFFFFF prints as 4294967295. */
  result("seek -1", SetFilePointer(h, -1, NULL, FILE_BEGIN));
  result("type", GetFileType(h));
  result("close", CloseHandle(h));
  result("read closed", ReadFile(h, buf, 1, &n, NULL));
  /* OPEN_ALWAYS on an existing file succeeds and still sets the last error to
     ERROR_ALREADY_EXISTS, so here `le` matters on success. */
  h = CreateFileA("save\\GAME.sav", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
  result("open always", h != INVALID_HANDLE_VALUE);
  CloseHandle(h);
  /* TRUE refuses an existing target: the first copy creates it, the second meets it under another
     case, and the third may overwrite it. */
  result("copy", CopyFileA("save\\game.sav", "Save\\Copy.sav", TRUE));
  result("copy again", CopyFileA("save\\game.sav", "save\\copy.sav", TRUE));
  result("copy over", CopyFileA("save\\game.sav", "save\\COPY.SAV", FALSE));
  result("attributes copy", GetFileAttributesA("save\\copy.SAV"));
  result("delete copy", DeleteFileA("SAVE\\copy.sav"));
  result("delete copy again", DeleteFileA("save\\copy.sav"));
  result("open missing",
         CreateFileA("save\\none.sav", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL) != INVALID_HANDLE_VALUE);
  result("std handle", (DWORD)(ULONG_PTR)GetStdHandle(STD_OUTPUT_HANDLE));
  result("bad std handle", (DWORD)(ULONG_PTR)GetStdHandle((DWORD)-13));

  put("== overlapped\n");
  h = CreateFileA("save\\game.sav", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  HANDLE ev = CreateEventA(NULL, TRUE, FALSE, NULL);
  OVERLAPPED ov;
  /* 77 is a marker that shows whether the read updates these fields. */
  ov.Internal = 77;
  ov.InternalHigh = 77;
  ov.Offset = 6;
  ov.OffsetHigh = 0;
  ov.hEvent = ev;
  result("wait before", WaitForSingleObject(ev, 0));
  /* The handle lacks FILE_FLAG_OVERLAPPED, so the read finishes before the call returns. It starts
     at ov.Offset, giving "wor", and signals the event, so the wait turns from 258 (timeout) to 0. */
  result("read at 6", ReadFile(h, buf, 3, NULL, &ov));
  result("wait after", WaitForSingleObject(ev, 0));
  result("internal", ov.Internal);
  result("internal high", ov.InternalHigh);
  n = 0;
  result("overlapped result", GetOverlappedResult(h, &ov, &n, TRUE));
  putu(n);
  put(" transferred\n");
  result("pointer", SetFilePointer(h, 0, NULL, FILE_CURRENT));
  CloseHandle(h);
  CloseHandle(ev);
}

static void list(const char *pattern) {
  WIN32_FIND_DATAA d;
  put("find ");
  put(pattern);
  put(":");
  HANDLE f = FindFirstFileA(pattern, &d);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    put(" none le=");
    putu(error);
    put("\n");
    return;
  }
  do {
    put(" ");
    /* Prints only the length of very long names, such as the 255-byte one. */
    if (length(d.cFileName) > 40) {
      put("<");
      putu(length(d.cFileName));
      put(" bytes>");
    } else {
      put(d.cFileName);
    }
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) put("/");
  } while (FindNextFileA(f, &d));
  /* Tells a search that ran out of entries from one that broke off, and must be read before put. */
  DWORD error = GetLastError();
  put(" end le=");
  putu(error);
  put("\n");
  result("  close", FindClose(f));
  result("  close again", FindClose(f));
}

static void big(void) {
  WIN32_FIND_DATAA d;
  DWORD high = 0;
  put("== 5 GiB\n");
  HANDLE h = CreateFileA("BIG.bin", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  /* 5 GiB is 1 * 4294967296 + 1073741824, so the high half is 1 and the low half 1073741824. */
  result("size", GetFileSize(h, &high));
  result("  high", high);
  high = 1;
  result("seek 4 GiB + 16", SetFilePointer(h, 16, (LONG *)&high, FILE_BEGIN));
  result("  high", high);
  /* The high half is both input and output; left at 1 it would add 4 GiB to the distance from the
     end. */
  high = 0;
  result("seek end", SetFilePointer(h, 0, (LONG *)&high, FILE_END));
  result("  high", high);
  CloseHandle(h);
  HANDLE f = FindFirstFileA("big.BIN", &d);
  result("find high", d.nFileSizeHigh);
  result("find low", d.nFileSizeLow);
  FindClose(f);
}

static void search(void) {
  put("== search\n");
  list("*");
  list("*.*");
  list("a?.txt");
  list("C:\\DATA\\*");
  list("\\*.txt");
  /* An existing directory without a match and, on the next line, a missing directory give
     different errors. */
  list("*.none");
  list("nodir\\*");
}

static void mappings(void) {
  put("== mappings\n");
  HANDLE f = CreateFileA("map.bin", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  /* Moves the pointer off zero to show that creating a mapping neither uses nor changes it. */
  SetFilePointer(f, 3, NULL, FILE_BEGIN);
  HANDLE m = CreateFileMappingA(f, NULL, PAGE_READWRITE, 0, 0, NULL);
  result("mapping", m != NULL);
  result("pointer kept", SetFilePointer(f, 0, NULL, FILE_CURRENT));
  char *v1 = (char *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  /* Three bytes from offset 4 are "456". The address check below wants both views on a 64 KiB
     boundary. */
  char *v2 = (char *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 4, 3);
  put("  aligned ");
  putu(((DWORD)(ULONG_PTR)v1 & 0xFFFF) == 0 && ((DWORD)(ULONG_PTR)v2 & 0xFFFF) == 0);
  put("\n");
  same("  v1 is file", v1, "0123456789", 10);
  same("  v2 is 456", v2, "456", 3);
  v1[4] = 'X';
  /* v1[4] is the same file byte as v2[0], so "differ" here means that the views share memory. */
  same("  v2 after v1 write", v2, "456", 3);
  DWORD n;
  /* Lands at the pointer, over bytes 3 and 4; the compares with v3 and v1 show whether it reaches
     the views. */
  WriteFile(f, "ZZ", 2, &n, NULL);
  char *v3 = (char *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  same("  v3 is the snapshot", v3, "0123456789", 10);
  CloseHandle(m);
  CloseHandle(f);
  /* Views stay valid after the mapping and file handles are closed, until they are unmapped. */
  same("  v1 after close", v1, "0123X56789", 10);
  result("unmap", UnmapViewOfFile(v1));
  result("unmap other", UnmapViewOfFile((void *)0x12345));
  /* Without a file the mapping is backed by the paging file and starts out zeroed. */
  HANDLE z = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 100, NULL);
  char *zv = (char *)MapViewOfFile(z, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  same("  zero view", zv, "\0\0\0\0\0\0\0\0", 8);
  /* One byte short of 4 GiB: a view of it cannot fit into a 32-bit address space, even if the
     mapping itself is granted. */
  HANDLE huge = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 0xFFFFFFFF, NULL);
  result("huge mapping", huge != NULL);
  result("huge view", (DWORD)(ULONG_PTR)MapViewOfFile(huge, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  result("view of a file", (DWORD)(ULONG_PTR)MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
}

void __stdcall entry(void) {
  out = GetStdHandle(STD_OUTPUT_HANDLE);
  walk();
  files();
  big();
  search();
  mappings();
  put("done\n");
  ExitProcess(0);
}
