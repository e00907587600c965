// kernel32 events, mutexes, critical sections, interlocked operations and waits. A handler that
// must block leaves one PendingWait; the host call frame sleeps after the state lock is released
// and the wait, checked under the lock again, completes itself.
#pragma once

#include <cstdint>

#include "runtime/system_layer.h"
#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

// An event timer's tick: sets or pulses its event; false when the handle names no event.
bool signal_timer_event(Win32State& state, uint32_t handle, TimerAction action);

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
