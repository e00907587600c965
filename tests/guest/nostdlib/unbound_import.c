#include <windows.h>

// Beep has no handler; its first call traps.
void __stdcall entry(void) { ExitProcess(Beep(440, 10)); }
