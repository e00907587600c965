// Imports from the four DLLs the game needs, exports and two TLS callbacks; never run.
#include <windows.h>
#include <d3d8.h>
#include <dsound.h>
// Must stand before dinput.h, which chooses the interfaces it declares by this value.
#define DIRECTINPUT_VERSION 0x0800
#include <dinput.h>

void *__stdcall BinkOpen(const char *name, unsigned flags);
void __stdcall BinkClose(void *bink);

static void NTAPI tls_first(PVOID h, DWORD reason, PVOID reserved) { (void)h; (void)reason; (void)reserved; }
static void NTAPI tls_second(PVOID h, DWORD reason, PVOID reserved) { (void)h; (void)reason; (void)reserved; }
ULONG _tls_index = 0;
// The loader calls these in order until it meets the null, so a new callback goes before it.
PIMAGE_TLS_CALLBACK tls_callbacks[] = {tls_first, tls_second, 0};
const IMAGE_TLS_DIRECTORY _tls_used = {0, 0, (DWORD)&_tls_index, (DWORD)tls_callbacks, 0, 0};

__declspec(dllexport) int rich_add(int a, int b) { return a + b; }
__declspec(dllexport) int rich_twice(int a) { return 2 * a; }

void __stdcall entry(void) {
  // Volatile keeps the compiler from proving the branch dead, so the calls below stay in the code
  // and their DLLs stay imported.
  volatile int run = 0;
  if (run) {
    Direct3DCreate8(D3D_SDK_VERSION);
    DirectSoundCreate8(0, 0, 0);
    DirectInput8Create(GetModuleHandleA(0), DIRECTINPUT_VERSION, &IID_IDirectInput8A, 0, 0);
    BinkClose(BinkOpen("intro.bik", 0));
  }
  ExitProcess(0);
}
