// kernel32 events, mutexes, critical sections, interlocked operations and waits. A handler that
// must block leaves one PendingWait; the host call frame sleeps after the state lock is released
// and the wait, checked under the lock again, completes itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include "runtime/system_layer.h"
#include "runtime/win32/handler.h"

namespace kavrin {

// What WaitForSingleObject answers.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// The kinds of wait a handler may leave; each completes itself under the state lock.
struct SleepFor final : DeferredWait {
  explicit SleepFor(uint32_t milliseconds) : ms(milliseconds) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  std::optional<uint32_t> timeout_ms() const override { return ms; }
  bool yields() const override { return ms == 0; }
  uint32_t ms = 0;
};
// A Thread or Mutex that was not ready.
struct WaitObject final : DeferredWait {
  WaitObject(uint32_t h, uint32_t t) : handle(h), timeout(t) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  std::optional<uint32_t> timeout_ms() const override;
  uint32_t handle = 0;
  uint32_t timeout = 0;  // 0xFFFFFFFF = infinite
};
// An Event that was not signalled: a pulse after `generation` ends it too.
struct WaitEvent final : DeferredWait {
  WaitEvent(uint64_t g, uint32_t h, uint32_t t) : generation(g), handle(h), timeout(t) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  std::optional<uint32_t> timeout_ms() const override;
  uint64_t generation = 0;
  uint32_t handle = 0;
  uint32_t timeout = 0;
};
struct EnterSection final : DeferredWait {
  explicit EnterSection(uint32_t a) : address(a) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  uint32_t address = 0;
};
// SuspendThread of the calling thread: until another thread resumes it.
struct SuspendSelf final : DeferredWait {
  explicit SuspendSelf(uint32_t h) : handle(h) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  uint32_t handle = 0;
};
// GetMessageA with nothing to take: it waits for a matching message with the lock released.
struct MessageWait final : DeferredWait {
  MessageWait(uint32_t m, uint32_t h, uint32_t lo, uint32_t hi) : msg(m), hwnd(h), min(lo), max(hi) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  uint32_t msg = 0;  // where the MSG goes
  uint32_t hwnd = 0;
  uint32_t min = 0;
  uint32_t max = 0;
};
using PendingWait =
    std::variant<std::monostate, SleepFor, WaitObject, WaitEvent, EnterSection, SuspendSelf, MessageWait>;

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

// The wait the last handler left, taken out of the slot; none when it left none.
std::unique_ptr<DeferredWait> take_pending_wait(SyncPart& sync);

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
