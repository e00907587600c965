#include <setjmp.h>
#include <windows.h>

/* A longjmp into a function that has already returned: no compiled function on the chain owns
   the saved return address, so the run ends with the reason Longjmp. */

static jmp_buf buf;

__attribute__((noinline)) static int remember(void) { return setjmp(buf); }

static void(__cdecl *volatile jump_to)(jmp_buf, int) = longjmp;
static volatile int after;

/* Through a pointer, so that code follows the call (see nonlocal_jumps.c). */
__attribute__((noinline)) static void jump(int value) {
  jump_to(buf, value);
  after = 1;
}

void __stdcall entry(void) {
  if (remember() == 0) jump(3);
  ExitProcess(99);
}
