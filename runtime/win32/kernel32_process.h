// kernel32 process, modules and environment: module handles and names, procedure addresses,
// command line and environment, version and processor, last error, process exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/win32/handler.h"

namespace kavrin {

inline constexpr uint32_t kFirstModuleHandle = 0x76000000;
inline constexpr uint32_t kModuleHandleStep = 0x10000;

// The process area's part of the Win32 state.
struct ProcessPart {
  std::unordered_map<std::string, uint32_t> modules;  // normalised name -> module handle
  uint32_t next_module_handle = kFirstModuleHandle;
  std::optional<uint32_t> exit_code;
  std::optional<uint32_t> command_line_cache;
  std::optional<uint32_t> environment_cache;
  uint32_t unhandled_exception_filter = 0;
};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Records the exit code and halts the calling thread (ExitProcess and the C runtime's exit);
// answers the code, the caller's EAX.
uint32_t process_exit(Call& call, uint32_t code);

uint32_t GetProcAddress(Call& call, uint32_t hModule, uint32_t lpProcName);
uint32_t ExitProcess(Call& call, uint32_t uExitCode);

// Not built yet.
inline constexpr NotBuilt GetModuleFileNameA{};
inline constexpr NotBuilt GetCurrentProcessId{};
inline constexpr NotBuilt GetCurrentProcess{};
inline constexpr NotBuilt GetModuleHandleA{};
inline constexpr NotBuilt LoadLibraryA{};
inline constexpr NotBuilt GetStartupInfoA{};
inline constexpr NotBuilt GetCommandLineA{};
inline constexpr NotBuilt GetVersion{};
inline constexpr NotBuilt GetVersionExA{};
inline constexpr NotBuilt GetSystemInfo{};
inline constexpr NotBuilt GetEnvironmentStrings{};
inline constexpr NotBuilt GetLastError{};
inline constexpr NotBuilt SetLastError{};
inline constexpr NotBuilt SetUnhandledExceptionFilter{};
inline constexpr NotBuilt IsProcessorFeaturePresent{};
inline constexpr NotBuilt OutputDebugStringA{};
inline constexpr NotBuilt FindResourceA{};

}  // namespace kavrin::kernel32
