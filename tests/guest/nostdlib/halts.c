// The entry point executes HLT.
void __stdcall entry(void) { __asm__ volatile("hlt"); }
