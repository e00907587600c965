#include <windows.h>

/* A throw on the main thread ends the run with the thrown object's address. */

__declspec(dllimport) __attribute__((noreturn)) void __stdcall _CxxThrowException(void *object, void *info);

void __stdcall entry(void) {
  _CxxThrowException((void *)0x12345678, NULL);
}
