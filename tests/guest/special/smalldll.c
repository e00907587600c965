// A DLL for the tests that refuse DLLs; its entry is never run.
__declspec(dllexport) int small_add(int a, int b) { return a + b; }

void __stdcall entry(void) {}
