#include <windows.h>

// An initialiser that calls exit(3): the run ends there, with status 3.
typedef void(__cdecl *init_fn)(void);
__declspec(dllimport) void __cdecl _initterm(init_fn *, init_fn *);
__declspec(dllimport) void __cdecl exit(int);

static void __cdecl exits3(void) { exit(3); }
static void __cdecl exits4(void) { exit(4); }
static init_fn table[] = {exits3, exits4};

void __stdcall entry(void) {
  _initterm(table, table + 2);
  ExitProcess(5);
}
