#include <windows.h>

// Static initialisers through _initterm, with a null entry; the exit code shows their order.
typedef void(__cdecl *init_fn)(void);
__declspec(dllimport) void __cdecl _initterm(init_fn *, init_fn *);

static volatile int order;
static void __cdecl first(void) { order = order * 10 + 1; }
static void __cdecl second(void) { order = order * 10 + 2; }
static void __cdecl third(void) { order = order * 10 + 3; }
static init_fn table[] = {first, 0, second, third};

void __stdcall entry(void) {
  _initterm(table, table + 4);
  ExitProcess(order);
}
