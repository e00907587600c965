// The entry point returns at once: the smallest complete run.
void __stdcall entry(void) {}
