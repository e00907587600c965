/* Direct3D calls that must stop the thread, one per build (TRAP_CASE):
   1 a forged vtable entry to slot 16 of IDirect3D8, 2 a device slot called with the IDirect3D8
   object, 3 a null `this`, 4 a `this` in unmapped memory. Reaching ExitProcess is a failure. */
#define COBJMACROS
#include <windows.h>
#include <d3d8.h>

typedef UINT(WINAPI *OneWord)(void *self);

static void *forged_vtable[17];

void __stdcall entry(void) {
  IDirect3D8 *d3d = Direct3DCreate8(220);
  if (d3d == NULL) ExitProcess(3);
  void **vtable = *(void ***)d3d;
#if TRAP_CASE == 1
  for (int i = 0; i < 16; ++i) forged_vtable[i] = vtable[i];
  forged_vtable[16] = (void *)((char *)vtable[15] + 4); /* the thunk after CreateDevice's */
  ((OneWord)forged_vtable[16])(d3d);
#elif TRAP_CASE == 2
  (void)vtable;
  ((OneWord)(UINT_PTR)(0x70800400u + 4 * 34))(d3d); /* IDirect3DDevice8::BeginScene */
#elif TRAP_CASE == 3
  ((OneWord)vtable[4])(NULL); /* GetAdapterCount */
#elif TRAP_CASE == 4
  ((OneWord)vtable[4])((void *)(UINT_PTR)0x00300000u);
#endif
  ExitProcess(2);
}
