#include <windows.h>

// GetTickCount has no handler yet; its first call traps.
void __stdcall entry(void) { ExitProcess(GetTickCount()); }
