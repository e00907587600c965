#include <windows.h>

// Calls through pointers: two compiled functions, then ExitProcess through its import thunk.
typedef int (*binop)(int, int);
static int add(int a, int b) { return a + b; }
static int mul(int a, int b) { return a * b; }
static binop volatile ops[2] = {add, mul};

void __stdcall entry(void) {
  void(WINAPI *volatile exit_fn)(UINT) = ExitProcess;
  int v = ops[0](3, 4);
  v = ops[1](v, 6);
  exit_fn(v);
}
