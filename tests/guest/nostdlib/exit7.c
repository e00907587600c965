/*
 * Ends the process with exit code 7 through ExitProcess, which never returns.
 */
#include <windows.h>

void __stdcall entry(void) { ExitProcess(7); }
