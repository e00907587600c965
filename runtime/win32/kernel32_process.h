// kernel32 process, modules and environment: module handles and names, procedure addresses,
// command line and environment, version and processor, last error, process exit.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"
#include "runtime/win32/structs.h"

namespace kavrin::kernel32 {

// Records the exit code and halts the calling thread (ExitProcess and the C runtime's exit);
// answers the code, the caller's EAX.
uint32_t process_exit(Call& call, uint32_t code);

uint32_t GetProcAddress(Call& call, uint32_t hModule, uint32_t lpProcName);
uint32_t ExitProcess(Call& call, uint32_t uExitCode);

uint32_t GetModuleHandleA(Call& call, PathA lpModuleName);
uint32_t LoadLibraryA(Call& call, PathA lpLibFileName);
uint32_t GetModuleFileNameA(Call& call, uint32_t hModule, uint32_t lpFilename, uint32_t nSize);
// FindResourceA and FindResourceW: no resources exist.
uint32_t FindResourceA(Call& call, uint32_t hModule, uint32_t lpName, uint32_t lpType);
uint32_t GetCommandLineA(Call& call);
// GetEnvironmentStrings and GetEnvironmentStringsA.
uint32_t GetEnvironmentStrings(Call& call);
uint32_t GetStartupInfoA(Call& call, Ptr<win32::STARTUPINFOA> lpStartupInfo);
uint32_t GetVersion(Call& call);
uint32_t GetVersionExA(Call& call, uint32_t lpVersionInformation);
uint32_t GetSystemInfo(Call& call, Ptr<win32::SYSTEM_INFO> lpSystemInfo);
uint32_t IsProcessorFeaturePresent(Call& call, uint32_t ProcessorFeature);
uint32_t GetCurrentProcess(Call& call);
uint32_t GetCurrentProcessId(Call& call);
uint32_t GetLastError(Call& call);
uint32_t SetLastError(Call& call, uint32_t dwErrCode);
uint32_t SetUnhandledExceptionFilter(Call& call, uint32_t lpTopLevelExceptionFilter);
uint32_t OutputDebugStringA(Call& call, uint32_t lpOutputString);

}  // namespace kavrin::kernel32
