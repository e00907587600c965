#include <windows.h>

// A sound library's lock and unlock routines in the exact machine code the runtime recognises,
// reached only through function pointers as the library calls them. The routines' own code
// enters a critical section on the first lock, saves the thread priority in a cell and counts
// the depth in a variable; the runtime replaces them by a host recursive lock.
//
// The entry returns, one nibble each from the top: the three nested lock results, the depth
// variable while nested, the three unlock results; then the flags: depth variable non-zero
// afterwards (8), the routines' own code never ran (4), the threaded count came out right (2),
// the depth variable read 2 inside every nested section (1).

volatile unsigned adx_depth;
volatile unsigned adx_boost = 2;
volatile unsigned adx_saved_priority = 0xDEADBEEF;
CRITICAL_SECTION adx_section;
CRITICAL_SECTION *volatile adx_section_ptr = &adx_section;

HANDLE __stdcall adx_current_thread(void) { return (HANDLE)(LONG_PTR)-2; }
int __stdcall adx_get_priority(HANDLE h) { return h == (HANDLE)(LONG_PTR)-2 ? 0 : -1; }
BOOL __stdcall adx_set_priority(HANDLE h, int priority) { return h != 0 && priority >= 0; }
// Answers a value the replacement never gives, so that the first lock shows whose code ran.
unsigned __stdcall adx_enter(CRITICAL_SECTION *cs) {
  EnterCriticalSection(cs);
  return 0xE;
}
void __stdcall adx_leave(CRITICAL_SECTION *cs) { LeaveCriticalSection(cs); }

void *volatile adx_current_thread_fn = adx_current_thread;
void *volatile adx_get_priority_fn = adx_get_priority;
void *volatile adx_set_priority_fn = adx_set_priority;
void *volatile adx_enter_fn = adx_enter;
void *volatile adx_leave_fn = adx_leave;

unsigned adx_lock(void);
unsigned adx_unlock(void);

__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl _adx_lock\n"
    "_adx_lock:\n"
    ".byte 0xA1\n .long _adx_depth\n"                  // mov eax, [depth]
    ".byte 0x85, 0xC0, 0x75, 0x35, 0x56, 0x57\n"      // test; jnz .held; push esi; push edi
    ".byte 0xFF, 0x15\n .long _adx_current_thread_fn\n"
    ".byte 0x8B, 0xF0, 0x56\n"
    ".byte 0xFF, 0x15\n .long _adx_get_priority_fn\n"
    ".byte 0x8B, 0xF8\n"
    ".byte 0xA1\n .long _adx_boost\n"
    ".byte 0x50, 0x56\n"
    ".byte 0xFF, 0x15\n .long _adx_set_priority_fn\n"
    ".byte 0x8B, 0x0D\n .long _adx_section_ptr\n"
    ".byte 0x89, 0x3D\n .long _adx_saved_priority\n"
    ".byte 0x51\n"
    ".byte 0xFF, 0x15\n .long _adx_enter_fn\n"
    ".byte 0x5F, 0x5E\n"
    ".byte 0xFF, 0x05\n .long _adx_depth\n"            // .held: inc dword [depth]
    ".byte 0xC3\n"
    ".p2align 4\n"
    ".globl _adx_unlock\n"
    "_adx_unlock:\n"
    ".byte 0xA1\n .long _adx_depth\n"
    ".byte 0x48\n"
    ".byte 0xA3\n .long _adx_depth\n"
    ".byte 0x75, 0x24, 0x56\n"
    ".byte 0xFF, 0x15\n .long _adx_current_thread_fn\n"
    ".byte 0x8B, 0xF0\n"
    ".byte 0xA1\n .long _adx_section_ptr\n"
    ".byte 0x50\n"
    ".byte 0xFF, 0x15\n .long _adx_leave_fn\n"
    ".byte 0x8B, 0x0D\n .long _adx_saved_priority\n"
    ".byte 0x51, 0x56\n"
    ".byte 0xFF, 0x15\n .long _adx_set_priority_fn\n"
    ".byte 0x5E\n"
    ".byte 0xC3\n");

unsigned (*volatile lock_fn)(void) = adx_lock;
unsigned (*volatile unlock_fn)(void) = adx_unlock;

enum { kWorkers = 4, kRounds = 40 };
volatile unsigned counter;
volatile unsigned bad_depth;

DWORD WINAPI worker(void *arg) {
  (void)arg;
  for (int i = 0; i < kRounds; ++i) {
    lock_fn();
    lock_fn();
    unsigned v = counter;
    if (adx_depth != 2) bad_depth++;
    Sleep(0);  // another worker would run here if the lock let it in
    counter = v + 1;
    unlock_fn();
    unlock_fn();
  }
  return 0;
}

unsigned __stdcall entry(void) {
  InitializeCriticalSection(&adx_section);
  unsigned locks[3], unlocks[3], nested;
  for (int i = 0; i < 3; ++i) locks[i] = lock_fn();
  nested = adx_depth;
  for (int i = 0; i < 3; ++i) unlocks[i] = unlock_fn();
  unsigned result = (locks[0] & 0xF) << 28 | (locks[1] & 0xF) << 24 | (locks[2] & 0xF) << 20 |
                    (nested & 0xF) << 16 | (unlocks[0] & 0xF) << 12 | (unlocks[1] & 0xF) << 8 |
                    (unlocks[2] & 0xF) << 4;
  if (adx_depth != 0) result |= 8;
  if (adx_saved_priority != 0xDEADBEEF) return result;
  result |= 4;

  // The routines' own depth test races between threads; only the replacement is a real lock.
  HANDLE threads[kWorkers];
  for (int i = 0; i < kWorkers; ++i) threads[i] = CreateThread(0, 0, worker, 0, 0, 0);
  for (int i = 0; i < kWorkers; ++i) WaitForSingleObject(threads[i], INFINITE);
  if (counter == kWorkers * kRounds) result |= 2;
  if (bad_depth == 0) result |= 1;
  return result;
}
