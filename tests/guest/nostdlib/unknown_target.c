// Calls an address where no function starts.
void __stdcall entry(void) {
  void (*volatile target)(void) = (void (*)(void))0x12345678;
  target();
}
