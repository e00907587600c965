// kernel32 guest threads, suspension, priorities and thread-local storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/system_layer.h"
#include "runtime/win32/handler.h"

namespace kavrin {

inline constexpr size_t kTlsInitialSlots = 64;
inline constexpr size_t kTlsMaxSlots = 1088;

// The threads area's part of the Win32 state.
struct ThreadPart {
  std::vector<ThreadStartRequest> thread_starts;  // started by the host call frame
  std::vector<uint64_t> resumes;                  // suspend slots to wake after the call
  std::vector<bool> tls_in_use = std::vector<bool>(kTlsInitialSlots, false);
  std::vector<uint32_t> tls_values = std::vector<uint32_t>(kTlsInitialSlots, 0);
  int32_t main_thread_priority = 0;
};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Prepares a guest thread (stack, thread block, handle) and queues its start; none when no stack
// range is free (last error 8).
std::optional<uint32_t> create_guest_thread(Call& call, uint32_t start, uint32_t parameter, bool suspended);

uint32_t CreateThread(Call& call, uint32_t lpThreadAttributes, uint32_t dwStackSize, uint32_t lpStartAddress,
                      uint32_t lpParameter, uint32_t dwCreationFlags, Ptr<uint32_t> lpThreadId);
uint32_t ExitThread(Call& call, uint32_t dwExitCode);
uint32_t GetExitCodeThread(Call& call, uint32_t hThread, Ptr<uint32_t> lpExitCode);
uint32_t SuspendThread(Call& call, uint32_t hThread);
uint32_t ResumeThread(Call& call, uint32_t hThread);
uint32_t SetThreadPriority(Call& call, uint32_t hThread, int32_t nPriority);
int32_t GetThreadPriority(Call& call, uint32_t hThread);
uint32_t GetCurrentThread(Call& call);
uint32_t GetCurrentThreadId(Call& call);
uint32_t TlsAlloc(Call& call);
uint32_t TlsFree(Call& call, uint32_t dwTlsIndex);
uint32_t TlsGetValue(Call& call, uint32_t dwTlsIndex);
uint32_t TlsSetValue(Call& call, uint32_t dwTlsIndex, uint32_t lpTlsValue);

}  // namespace kavrin::kernel32
