// The entry point writes to a guest address nothing maps.
void __stdcall entry(void) { *(volatile unsigned*)0x100 = 1; }
