// The kernel32 handler table, and the gdi32 and winmm names served by kernel32 handlers.
//
// Adding a handler:
//   1. Write it in its area file (kernel32_file.cpp, kernel32_memory.cpp, ...) as a function named
//      after the Windows function, with typed parameters and result (see handler.h), and declare
//      it in the area header:
//        uint32_t CloseHandle(Call& call, uint32_t hObject);
//   2. Add its row below: K(Name) is stdcall, so the callee pops its argument words, counted from
//      the parameter types. Rows stay in this order. An alias binds another name to the same
//      handler: stdcall<kernel32::GlobalAlloc>("LocalAlloc").
#include <array>

#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/kernel32_file.h"
#include "runtime/win32/kernel32_find.h"
#include "runtime/win32/kernel32_handle.h"
#include "runtime/win32/kernel32_locale.h"
#include "runtime/win32/kernel32_mapping.h"
#include "runtime/win32/kernel32_memory.h"
#include "runtime/win32/kernel32_process.h"
#include "runtime/win32/kernel32_string.h"
#include "runtime/win32/kernel32_sync.h"
#include "runtime/win32/kernel32_thread.h"
#include "runtime/win32/kernel32_time.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

namespace {

// One token gives both the handler and the import name, so the two cannot drift apart. The handler
// must be declared in kavrin::kernel32, even when another DLL exports the name.
#define K(fn) stdcall<kernel32::fn>(#fn)

// Besides K rows there are aliases, which bind a second name to a handler, and stubs, which answer
// a fixed value. A stub's argument count matters as much as its answer: under stdcall the callee
// pops the arguments, so two words mean 8 bytes, and a wrong count would leave the guest's stack
// pointer off. InitializeCriticalSection can be a stub because EnterCriticalSection makes the
// record on first use. The four lstr* rows use unlocked_stdcall; their handlers work on guest
// memory and do not touch the Win32 state.
constexpr Row kKernel32[] = {
    K(CreateFileA),
    K(ReadFile),
    K(WriteFile),
    K(SetFilePointer),
    K(GetFileSize),
    K(CloseHandle),
    K(DeleteFileA),
    K(CreateDirectoryA),
    K(GetFileAttributesA),
    K(FindFirstFileA),
    K(FindNextFileA),
    K(FindClose),
    K(GetCurrentDirectoryA),
    K(SetCurrentDirectoryA),
    K(GetModuleFileNameA),
    K(GetFullPathNameA),
    K(VirtualAlloc),
    K(VirtualFree),
    K(VirtualProtect),
    K(GetProcessHeap),
    K(HeapCreate),
    K(HeapDestroy),
    K(HeapAlloc),
    K(HeapReAlloc),
    K(HeapFree),
    K(HeapSize),
    K(GlobalAlloc),
    K(GlobalFree),
    K(GlobalLock),
    stub("GlobalUnlock", stub_ret1_1arg),
    stdcall<kernel32::GlobalAlloc>("LocalAlloc"),
    stdcall<kernel32::GlobalFree>("LocalFree"),
    stub("InitializeCriticalSection", stub_ret0_1arg),
    K(EnterCriticalSection),
    K(LeaveCriticalSection),
    K(DeleteCriticalSection),
    K(CreateEventA),
    K(SetEvent),
    K(ResetEvent),
    K(WaitForSingleObject),
    K(TlsAlloc),
    K(TlsGetValue),
    K(TlsSetValue),
    K(TlsFree),
    K(GetCurrentThreadId),
    K(GetCurrentProcessId),
    K(GetCurrentProcess),
    K(GetCurrentThread),
    K(InterlockedIncrement),
    K(InterlockedDecrement),
    K(InterlockedExchange),
    K(QueryPerformanceFrequency),
    K(QueryPerformanceCounter),
    K(GetTickCount),
    K(Sleep),
    K(GetLocalTime),
    K(GetSystemTime),
    K(GetModuleHandleA),
    K(LoadLibraryA),
    stub("FreeLibrary", stub_ret1_1arg),
    K(GetProcAddress),
    K(GetStartupInfoA),
    K(GetCommandLineA),
    K(GetVersion),
    K(GetVersionExA),
    K(GetSystemInfo),
    K(GetACP),
    K(GetStdHandle),
    K(GetFileType),
    K(GetEnvironmentStrings),
    stdcall<kernel32::GetEnvironmentStrings>("GetEnvironmentStringsA"),
    stub("FreeEnvironmentStringsA", stub_ret1_1arg),
    K(MultiByteToWideChar),
    K(WideCharToMultiByte),
    K(GetLastError),
    K(SetLastError),
    K(SetUnhandledExceptionFilter),
    K(IsProcessorFeaturePresent),
    K(OutputDebugStringA),
    K(ExitProcess),
    unlocked_stdcall<kernel32::lstrlenA>("lstrlenA"),
    unlocked_stdcall<kernel32::lstrcpyA>("lstrcpyA"),
    unlocked_stdcall<kernel32::lstrcatA>("lstrcatA"),
    unlocked_stdcall<kernel32::lstrcmpiA>("lstrcmpiA"),
    K(CreateFileW),
    K(GlobalMemoryStatus),
    K(CreateMutexA),
    K(ReleaseMutex),
    K(GetSystemTimeAsFileTime),
    K(FileTimeToLocalFileTime),
    K(FileTimeToSystemTime),
    K(SystemTimeToFileTime),
    K(GetThreadLocale),
    K(GetLocaleInfoA),
    K(GetDriveTypeA),
    K(GetDiskFreeSpaceExA),
    K(CreateFileMappingA),
    K(MapViewOfFile),
    K(UnmapViewOfFile),
    K(FindResourceA),
    stdcall<kernel32::FindResourceA>("FindResourceW"),
    stub("LoadResource", stub_ret0_2args),
    stub("LockResource", stub_ret0_1arg),
    stub("SizeofResource", stub_ret0_2args),
    stub("SetFileAttributesA", stub_ret1_2args),
    K(CopyFileA),
    K(RemoveDirectoryA),
    K(GetOverlappedResult),
    K(CreateThread),
    K(ExitThread),
    K(GetExitCodeThread),
    K(SetThreadPriority),
    K(GetThreadPriority),
    stub("SetThreadPriorityBoost", stub_ret1_2args),
    K(ResumeThread),
    K(SuspendThread),
    K(PulseEvent),
};
// Adding or removing a row must change this number too; a row lost by accident then stops the
// build instead of leaving an import without its handler.
static_assert(std::size(kKernel32) == 117);

// DeleteObject answers 1, success to the caller, and takes one argument word.
constexpr Row kGdi32Extras[] = {
    stub("DeleteObject", stub_ret1_1arg),
};

// timeGetTime shares GetTickCount's handler, so times read through either name can be compared
// directly. The two period calls answer 0, which is TIMERR_NOERROR in winmm, and change no timer
// resolution.
constexpr Row kWinmmExtras[] = {
    stdcall<kernel32::GetTickCount>("timeGetTime"),
    stub("timeBeginPeriod", stub_ret0_1arg),
    stub("timeEndPeriod", stub_ret0_1arg),
    K(timeSetEvent),
    K(timeKillEvent),
};

#undef K

}  // namespace

// The spans view constexpr arrays with static storage, so they stay valid for the whole run and
// own nothing.
std::span<const Row> kernel32_table() { return kKernel32; }
std::span<const Row> kernel32_gdi32_extras() { return kGdi32Extras; }
std::span<const Row> kernel32_winmm_extras() { return kWinmmExtras; }

}  // namespace kavrin::win32

namespace kavrin {

// Each table goes in under the DLL that the guest imports its names from, not under the area that
// implements them. A new row therefore belongs in the table of its exporting DLL: timeSetEvent is
// written as a kernel32 handler but is registered for winmm.dll.
void register_kernel32_handlers(ImportRegistry& registry) {
  win32::register_table(registry, "kernel32.dll", win32::kernel32_table());
  win32::register_table(registry, "gdi32.dll", win32::kernel32_gdi32_extras());
  win32::register_table(registry, "winmm.dll", win32::kernel32_winmm_extras());
}

}  // namespace kavrin
