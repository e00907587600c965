// kernel32 process, modules and environment.
#include "runtime/win32/kernel32_process.h"

#include <algorithm>
#include <string>

#include "core/ascii.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"

namespace kavrin::kernel32 {

namespace {

constexpr uint32_t kPseudoProcess = 0xFFFFFFFF;
constexpr uint32_t kProcessId = 1000;
// Windows XP: 5.1, build 2600, platform NT.
constexpr uint32_t kVersionWord = 0x0A280105;
constexpr uint32_t kMajorVersion = 5;
constexpr uint32_t kMinorVersion = 1;
constexpr uint32_t kBuildNumber = 2600;
constexpr uint32_t kPlatformNt = 2;
constexpr uint8_t kProductWorkstation = 1;
constexpr char kGuestDrive[] = "C:\\";
// PATH=C:\ and the two zero bytes that end the block.
constexpr char kEnvironmentBlock[10] = {'P', 'A', 'T', 'H', '=', 'C', ':', '\\', 0, 0};

// The guest copy of `bytes`, made on the first call and kept; 0 (and no cache) when the heap
// is exhausted, so that the next call tries again.
uint32_t cached_block(Call& call, std::optional<uint32_t>& cache, std::string_view bytes) {
  if (cache) return *cache;
  auto block = heap_alloc(call.heap(), call.arena(), bytes.size(), true);
  if (!block || *block == 0) return 0;
  call.write_bytes(*block, bytes.data(), bytes.size());
  cache = *block;
  return *block;
}

}  // namespace

uint32_t process_exit(Call& call, uint32_t code) {
  process_of(call.state()).exit_code = code;
  call.halt(code);
  return code;
}

uint32_t ExitProcess(Call& call, uint32_t uExitCode) { return process_exit(call, uExitCode); }

uint32_t GetModuleHandleA(Call& call, PathA lpModuleName) {
  call.set_last_error(kErrorSuccess);
  if (lpModuleName.null()) return call.env.image_base;
  const std::string name = lpModuleName.read(call);
  if (ascii_iequals(name, options_of(call.state()).module_name)) return call.env.image_base;
  std::optional<uint32_t> handle = module_handle_for_name(call.state(), name);
  if (!handle) call.set_last_error(kErrorTooManyModules);
  return handle.value_or(0);
}

// No DLL is loaded, GetProcAddress decides what exists; fails only once every module handle is
// given out.
uint32_t LoadLibraryA(Call& call, PathA lpLibFileName) {
  std::optional<uint32_t> handle = module_handle_for_name(call.state(), lpLibFileName.read(call));
  call.set_last_error(handle ? kErrorSuccess : kErrorTooManyModules);
  return handle.value_or(0);
}

// Procedure addresses are import thunks: no DLL code exists, only handlers.
uint32_t GetProcAddress(Call& call, uint32_t hModule, uint32_t lpProcName) {
  std::optional<std::string> module_name = module_by_handle(call.state(), hModule, call.env.image_base);
  if (!module_name) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  ImportName name{uint16_t(lpProcName & 0xFFFF)};
  if (lpProcName > 0xFFFF) name = ImportName{call.read_cstr(lpProcName, PathA::limit)};
  auto thunk = import_thunk_for(call.env.imports, call.env.import_keys, call.env.registry, *module_name, name);
  call.set_last_error(thunk ? kErrorSuccess : kErrorProcNotFound);
  return thunk.value_or(0);
}

// Writes only the bytes it answers for (nSize may be 0xFFFFFFFF).
uint32_t GetModuleFileNameA(Call& call, uint32_t hModule, uint32_t lpFilename, uint32_t nSize) {
  std::optional<std::string> module_name = module_by_handle(call.state(), hModule, call.env.image_base);
  if (!module_name) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  if (lpFilename == 0 || nSize == 0) {
    call.set_last_error(kErrorInsufficientBuffer);
    return 0;
  }
  const std::string path = kGuestDrive + *module_name;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{nSize} - 1, path.size()));
  call.write_cstr(lpFilename, std::string_view(path).substr(0, n));
  call.set_last_error(n < path.size() ? kErrorInsufficientBuffer : kErrorSuccess);
  return n;
}

uint32_t FindResourceA(Call& call, uint32_t, uint32_t, uint32_t) {
  call.set_last_error(kErrorFileNotFound);
  return 0;
}

uint32_t GetCommandLineA(Call& call) {
  const std::string& text = options_of(call.state()).command_line;
  return cached_block(call, process_of(call.state()).command_line_cache,
                      std::string_view(text.c_str(), text.size() + 1));
}

uint32_t GetEnvironmentStrings(Call& call) {
  return cached_block(call, process_of(call.state()).environment_cache,
                      std::string_view(kEnvironmentBlock, sizeof kEnvironmentBlock));
}

uint32_t GetStartupInfoA(Call& call, Ptr<win32::STARTUPINFOA> lpStartupInfo) {
  win32::STARTUPINFOA info{};
  info.cb = sizeof info;
  lpStartupInfo.write(call, info);
  return 0;
}

uint32_t GetVersion(Call&) { return kVersionWord; }

// The caller's size field says which structure it passed; it is kept as given. An
// OSVERSIONINFOEXA is cleared whole (service pack 0, a workstation).
uint32_t GetVersionExA(Call& call, uint32_t lpVersionInformation) {
  const uint32_t size = call.read_u32(lpVersionInformation);
  win32::OSVERSIONINFOEXA info{};
  info.base.dwOSVersionInfoSize = size;
  info.base.dwMajorVersion = kMajorVersion;
  info.base.dwMinorVersion = kMinorVersion;
  info.base.dwBuildNumber = kBuildNumber;
  info.base.dwPlatformId = kPlatformNt;
  uint32_t written = std::clamp<uint32_t>(size, 20, sizeof(win32::OSVERSIONINFOA));
  if (size >= sizeof(win32::OSVERSIONINFOEXA)) {
    info.wProductType = kProductWorkstation;
    written = sizeof(win32::OSVERSIONINFOEXA);
  }
  call.write_bytes(lpVersionInformation, &info, written);
  return 1;
}

uint32_t GetSystemInfo(Call& call, Ptr<win32::SYSTEM_INFO> lpSystemInfo) {
  win32::SYSTEM_INFO info{};
  info.wProcessorArchitecture = 0;  // x86
  info.dwPageSize = 4096;
  info.lpMinimumApplicationAddress = 0x10000;
  info.lpMaximumApplicationAddress = 0x7FFFFFFF;
  info.dwActiveProcessorMask = 1;
  info.dwNumberOfProcessors = 1;
  info.dwProcessorType = 586;
  info.dwAllocationGranularity = 0x10000;
  info.wProcessorLevel = 6;
  lpSystemInfo.write(call, info);
  return 0;
}

// Floating point, CMPXCHG8B, MMX, SSE, RDTSC and SSE2 (and feature 0) are present.
uint32_t IsProcessorFeaturePresent(Call&, uint32_t ProcessorFeature) {
  switch (ProcessorFeature) {
    case 0:
    case 2:
    case 3:
    case 6:
    case 8:
    case 10:
      return 1;
  }
  return 0;
}

uint32_t GetCurrentProcess(Call&) { return kPseudoProcess; }
uint32_t GetCurrentProcessId(Call&) { return kProcessId; }

uint32_t GetLastError(Call& call) { return call.last_error(); }

uint32_t SetLastError(Call& call, uint32_t dwErrCode) {
  call.set_last_error(dwErrCode);
  return 0;
}

// The filter is kept, never called.
uint32_t SetUnhandledExceptionFilter(Call& call, uint32_t lpTopLevelExceptionFilter) {
  return std::exchange(process_of(call.state()).unhandled_exception_filter, lpTopLevelExceptionFilter);
}

// Read and dropped; a string that cannot be read is ignored too.
uint32_t OutputDebugStringA(Call& call, uint32_t lpOutputString) {
  if (lpOutputString != 0) (void)arena_read_cstr(call.arena(), lpOutputString, LstrA::limit);
  return 0;
}

}  // namespace kavrin::kernel32
