// kernel32 guest threads, suspension, priorities and thread-local storage.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/win32/handler.h"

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

// The thread life the runtime core reports to the Windows layer, by the guest thread's handle.
void thread_started(Win32State& state, uint32_t handle, std::optional<uint64_t> slot, uint32_t host_tid);
std::optional<int32_t> start_priority(Win32State& state, uint32_t handle);
void thread_finished(Win32State& state, uint32_t handle, uint32_t exit_code);

}  // namespace kavrin::kernel32
