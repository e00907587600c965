#include <windows.h>

// Sibling calls: -O2 makes `return f(...)` a jump, through a pointer or straight to f. even and
// odd jump to each other through pointers; either jumps straight to mix or through a pointer;
// via jumps straight to either. Plain calls of each follow.
typedef unsigned (*step)(unsigned n, unsigned acc);
static unsigned even(unsigned n, unsigned acc);
static unsigned odd(unsigned n, unsigned acc);
static step volatile steps[2] = {even, odd};

__attribute__((noinline)) static unsigned even(unsigned n, unsigned acc) {
  if (n == 0) return acc;
  return steps[1](n - 1, acc * 3 + 1);
}

__attribute__((noinline)) static unsigned odd(unsigned n, unsigned acc) {
  if (n == 0) return acc;
  return steps[0](n - 1, acc ^ (acc >> 7));
}

// Not static: GCC would pass their arguments in registers, and no longer jump through a pointer.
__attribute__((noinline)) unsigned mix(unsigned n, unsigned acc) { return acc * 2654435761u + n; }

__attribute__((noinline)) unsigned either(unsigned n, unsigned acc) {
  if (n % 3 == 0) return steps[1](n & 7, acc);
  return mix(n, acc);
}

__attribute__((noinline)) unsigned via(unsigned n, unsigned acc) { return either(n + 1, acc + 5); }

void __stdcall entry(void) {
  unsigned acc = even(20000, 1);
  for (unsigned i = 0; i < 1000; ++i) acc = via(i, acc) + mix(i, acc) + either(i, acc);
  ExitProcess(acc % 251);
}
