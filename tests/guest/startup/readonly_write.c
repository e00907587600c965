/* A write to a page that VirtualProtect made read-only: the run dies with the fault line. */
#include <windows.h>

int main(void) {
  char *v = VirtualAlloc(NULL, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  DWORD old;
  VirtualProtect(v, 0x1000, PAGE_READONLY, &old);
  ((volatile char *)v)[0x10] = 1;
  return 0;
}
