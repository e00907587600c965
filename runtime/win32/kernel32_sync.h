// kernel32 events, mutexes, critical sections, interlocked operations and waits. A handler that
// must block leaves one PendingWait; the host call frame performs it after the state lock is
// released.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <variant>

#include "runtime/win32/handler.h"

namespace kavrin {

// What WaitForSingleObject answers.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

struct SleepFor {
  uint32_t ms = 0;
};
struct WaitObject {
  uint32_t handle = 0;
  uint32_t timeout = 0;  // 0xFFFFFFFF = infinite
};
struct WaitEvent {
  uint64_t generation = 0;
  uint32_t handle = 0;
  uint32_t timeout = 0;
};
struct EnterSection {
  uint32_t address = 0;
};
struct SuspendSelf {
  uint32_t handle = 0;
};
using PendingWait = std::variant<std::monostate, SleepFor, WaitObject, WaitEvent, EnterSection, SuspendSelf>;

struct CriticalSectionRecord {
  uint64_t owner = 0;
  uint32_t count = 0;
};

// The synchronisation area's part of the Win32 state.
struct SyncPart {
  PendingWait pending_wait;
  std::unordered_map<uint32_t, CriticalSectionRecord> critical_sections;  // by guest address
  bool wake = false;  // raise the wake signal after the call
};

}  // namespace kavrin

namespace kavrin::kernel32 {

uint32_t EnterCriticalSection(Call& call, uint32_t lpCriticalSection);
uint32_t LeaveCriticalSection(Call& call, uint32_t lpCriticalSection);
uint32_t DeleteCriticalSection(Call& call, uint32_t lpCriticalSection);
uint32_t CreateEventA(Call& call, uint32_t lpEventAttributes, uint32_t bManualReset, uint32_t bInitialState,
                      uint32_t lpName);
uint32_t SetEvent(Call& call, uint32_t hEvent);
uint32_t ResetEvent(Call& call, uint32_t hEvent);
uint32_t PulseEvent(Call& call, uint32_t hEvent);
uint32_t WaitForSingleObject(Call& call, uint32_t hHandle, uint32_t dwMilliseconds);
void Sleep(Call& call, uint32_t dwMilliseconds);
uint32_t CreateMutexA(Call& call, uint32_t lpMutexAttributes, uint32_t bInitialOwner, uint32_t lpName);
uint32_t ReleaseMutex(Call& call, uint32_t hMutex);
uint32_t InterlockedIncrement(Call& call, uint32_t lpAddend);
uint32_t InterlockedDecrement(Call& call, uint32_t lpAddend);
uint32_t InterlockedExchange(Call& call, uint32_t Target, uint32_t Value);

}  // namespace kavrin::kernel32
