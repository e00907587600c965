// kernel32 events, mutexes, critical sections, interlocked operations and waits.
#include "runtime/win32/kernel32_sync.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"

namespace kavrin {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
// 20 * 1,000,000 = 20,000,000 ns, which is 20 ms; critical sections use half of that.
constexpr int64_t kWaitSliceNs = 20 * kNsPerMs;
constexpr int64_t kSectionSliceNs = 10 * kNsPerMs;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// An infinite timeout becomes no value, meaning no deadline; other numbers pass through as
// milliseconds, so 0 stays 0 and 500 stays 500.
std::optional<uint32_t> finite(uint32_t timeout) {
  if (timeout == kInfinite) return std::nullopt;
  return timeout;
}

// One check of a wait on a Thread, Mutex or Event; `generation`: the pulse count an event wait
// began with, none for a wait on a Thread or Mutex.
bool object_wait_step(HandlerEnv& env, GuestContext& ctx, uint32_t handle, std::optional<uint64_t> generation) {
  // The handle is looked up afresh at each check, since the object may have been closed between
  // checks. A null entry makes every get_if below answer null, so it reaches the failure branch.
  HandleEntry* entry = object_handle_get(env.win32, handle);
  if (auto* t = entry ? std::get_if<ThreadObject>(entry) : nullptr) {
    if (!t->finished) return false;
  } else if (auto* m = std::get_if<MutexObject>(entry)) {
    // Free or already ours: take it and count one more level. The count stops at UINT32_MAX rather
    // than wrapping to 0, which would read as not held.
    if (m->owner != 0 && m->owner != env.thread_id) return false;
    m->owner = env.thread_id;
    if (m->count != UINT32_MAX) ++m->count;
  } else if (auto* e = std::get_if<EventObject>(entry)) {
    // A pulse leaves signalled false, so only the changed count shows it: a wait begun at count 4
    // completes once PulseEvent has made it 5.
    if (!e->signalled && !(generation && e->pulse_count != *generation)) return false;
    // An auto-reset event is used up by the wait it ends; a manual-reset one stays signalled for
    // other waiters.
    if (!e->manual_reset) e->signalled = false;
  } else {
    // Closed meanwhile: the wait fails as it would have on a closed handle.
    ctx.gpr[kEax] = kWaitFailed;
    env.last_error = win32::kErrorInvalidHandle;
    return true;
  }
  // Replaces the kWaitTimeout that WaitForSingleObject answered when it left the wait.
  ctx.gpr[kEax] = kWaitObject0;
  return true;
}

}  // namespace

// A sleep only ends at its deadline.
bool SleepFor::try_complete(HandlerEnv&, GuestContext&) const { return false; }
int64_t SleepFor::slice_ns() const { return kWaitSliceNs; }

bool WaitObject::try_complete(HandlerEnv& env, GuestContext& ctx) const {
  return object_wait_step(env, ctx, handle, std::nullopt);
}
int64_t WaitObject::slice_ns() const { return kWaitSliceNs; }
std::optional<uint32_t> WaitObject::timeout_ms() const { return finite(timeout); }

bool WaitEvent::try_complete(HandlerEnv& env, GuestContext& ctx) const {
  // Hands over the pulse count from the start of the wait, so a pulse between two checks is still
  // noticed.
  return object_wait_step(env, ctx, handle, generation);
}
int64_t WaitEvent::slice_ns() const { return kWaitSliceNs; }
std::optional<uint32_t> WaitEvent::timeout_ms() const { return finite(timeout); }

// A section deleted meanwhile is made again, free.
bool EnterSection::try_complete(HandlerEnv& env, GuestContext&) const {
  CriticalSectionRecord& record = sync_of(env.win32).critical_sections[address];
  if (record.owner != 0 && record.owner != env.thread_id) return false;
  record.owner = env.thread_id;
  if (record.count != UINT32_MAX) ++record.count;
  // EAX is left alone: EnterCriticalSection has already answered 0.
  return true;
}
int64_t EnterSection::slice_ns() const { return kSectionSliceNs; }

int64_t SuspendSelf::slice_ns() const { return kWaitSliceNs; }

std::unique_ptr<DeferredWait> take_pending_wait(SyncPart& sync) {
  // Emptying the slot in the same step keeps a wait from being taken twice, by this call or a
  // later one.
  PendingWait wait = std::exchange(sync.pending_wait, PendingWait{});
  return std::visit(
      [](auto& kind) -> std::unique_ptr<DeferredWait> {
        using Kind = std::decay_t<decltype(kind)>;
        // monostate is no DeferredWait, so this must be decided at compile time for the other
        // branch to build.
        if constexpr (std::is_same_v<Kind, std::monostate>) {
          return nullptr;
        } else {
          return std::make_unique<Kind>(std::move(kind));
        }
      },
      wait);
}

}  // namespace kavrin

namespace kavrin::kernel32 {

namespace {

// Handles that name no entry but answer a wait at once: the current process and thread and the
// standard handles.
bool is_waitable_pseudo_handle(uint32_t handle) {
  return handle == 0xFFFFFFFF || handle == 0xFFFFFFFE || (handle >= 1 && handle <= 3);
}

// Read-modify-write of a guest u32; both checks come first, so a fault writes nothing. Atomic
// against the guest's own locked instructions too when the cell is aligned.
template <typename Op>
uint32_t interlocked(Call& call, uint32_t address, Op op) {
  call.check_writable(address, 4);
  uint8_t* cell = call.arena().host(address);
  if (address % 4 == 0) {
    auto* word = reinterpret_cast<uint32_t*>(cell);
    uint32_t old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    // A failed exchange reloads old with the cell's current value, so op runs again on fresh data;
    // op may run several times and must have no side effects.
    while (!__atomic_compare_exchange_n(word, &old, op(old), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
  }
  uint32_t old;
  // memcpy, because a misaligned cell may not be accessed through a uint32_t pointer.
  std::memcpy(&old, cell, 4);
  const uint32_t next = op(old);
  std::memcpy(cell, &next, 4);
  return old;
}

// Null both for an unknown handle and for an object of another kind, so callers need one test.
EventObject* event_entry(Win32State& w, uint32_t handle) {
  HandleEntry* e = object_handle_get(w, handle);
  return e ? std::get_if<EventObject>(e) : nullptr;
}

}  // namespace

// EAX stays as the caller left it.
void Sleep(Call& call, uint32_t dwMilliseconds) { sync_of(call.state()).pending_wait = SleepFor(dwMilliseconds); }

// A number that names nothing waitable fails at once (Windows: WAIT_FAILED, invalid handle)
// rather than reading as signalled; files and the pseudo-handles still answer at once.
uint32_t WaitForSingleObject(Call& call, uint32_t hHandle, uint32_t dwMilliseconds) {
  Win32State& w = call.state();
  HandleEntry* entry = object_handle_get(w, hHandle);
  if (entry == nullptr && is_waitable_pseudo_handle(hHandle)) return kWaitObject0;
  if (auto* t = entry ? std::get_if<ThreadObject>(entry) : nullptr) {
    if (t->finished) return kWaitObject0;
    // With a timeout of 0 this is a plain poll and no wait is left. Otherwise the kWaitTimeout
    // below is provisional: WaitObject overwrites EAX if the thread finishes in time.
    if (dwMilliseconds != 0) sync_of(w).pending_wait = WaitObject(hHandle, dwMilliseconds);
    return kWaitTimeout;
  }
  if (auto* m = entry ? std::get_if<MutexObject>(entry) : nullptr) {
    // The owner may take its mutex again without blocking: two waits make the count 2, and two
    // ReleaseMutex calls are then needed to free it.
    if (m->owner == 0 || m->owner == call.thread_id()) {
      m->owner = call.thread_id();
      if (m->count != UINT32_MAX) ++m->count;
      return 0;
    }
    if (dwMilliseconds != 0) sync_of(w).pending_wait = WaitObject(hHandle, dwMilliseconds);
    return kWaitTimeout;
  }
  if (auto* e = entry ? std::get_if<EventObject>(entry) : nullptr) {
    if (e->signalled) {
      if (!e->manual_reset) e->signalled = false;
      return 0;
    }
    // The pulse count is recorded now, while the event is known to be unsignalled; only a later
    // pulse can differ from it.
    if (dwMilliseconds != 0) sync_of(w).pending_wait = WaitEvent(e->pulse_count, hHandle, dwMilliseconds);
    return kWaitTimeout;
  }
  if (entry != nullptr && std::holds_alternative<FileObject>(*entry)) return kWaitObject0;
  call.set_last_error(kErrorInvalidHandle);
  return kWaitFailed;
}

uint32_t CreateEventA(Call& call, uint32_t, uint32_t bManualReset, uint32_t bInitialState, uint32_t) {
  const uint32_t handle =
      alloc_object_handle(call.state(), HandleEntry{EventObject{bManualReset != 0, bInitialState != 0, 0}});
  // Clears any stale error, so a caller testing for ERROR_ALREADY_EXISTS sees a new object; the
  // name argument is ignored.
  call.set_last_error(0);
  return handle;
}

uint32_t SetEvent(Call& call, uint32_t hEvent) {
  EventObject* e = event_entry(call.state(), hEvent);
  if (!e) return 0;
  e->signalled = true;
  // Asks for the wake signal after the call, so blocked waits are checked again.
  sync_of(call.state()).wake = true;
  return 1;
}

// No wake is raised, as clearing the signal cannot end a wait.
uint32_t ResetEvent(Call& call, uint32_t hEvent) {
  EventObject* e = event_entry(call.state(), hEvent);
  if (!e) return 0;
  e->signalled = false;
  return 1;
}

// Leaves the event unsignalled, so a wait started afterwards still blocks; waits already begun see
// the changed pulse count.
uint32_t PulseEvent(Call& call, uint32_t hEvent) {
  EventObject* e = event_entry(call.state(), hEvent);
  if (!e) return 0;
  e->signalled = false;
  ++e->pulse_count;
  sync_of(call.state()).wake = true;
  return 1;
}

uint32_t CreateMutexA(Call& call, uint32_t, uint32_t bInitialOwner, uint32_t) {
  MutexObject m;
  if (bInitialOwner != 0) {
    m.owner = call.thread_id();
    m.count = 1;
  }
  const uint32_t handle = alloc_object_handle(call.state(), HandleEntry{m});
  call.set_last_error(0);
  return handle;
}

// Answers 0 and changes nothing unless the caller owns the mutex. Ownership ends, and waiters are
// woken, only when the count falls to 0.
uint32_t ReleaseMutex(Call& call, uint32_t hMutex) {
  HandleEntry* entry = object_handle_get(call.state(), hMutex);
  auto* m = entry ? std::get_if<MutexObject>(entry) : nullptr;
  if (!m || m->owner != call.thread_id() || m->count == 0) return 0;
  if (--m->count == 0) {
    m->owner = 0;
    sync_of(call.state()).wake = true;
  }
  return 1;
}

// The record is made on first use, keyed by guest address, and starts free. If another thread owns
// the section, the 0 is answered anyway and the EnterSection left behind takes ownership later.
uint32_t EnterCriticalSection(Call& call, uint32_t lpCriticalSection) {
  CriticalSectionRecord& record = sync_of(call.state()).critical_sections[lpCriticalSection];
  if (record.owner == 0 || record.owner == call.thread_id()) {
    record.owner = call.thread_id();
    if (record.count != UINT32_MAX) ++record.count;
  } else {
    sync_of(call.state()).pending_wait = EnterSection(lpCriticalSection);
  }
  return 0;
}

uint32_t LeaveCriticalSection(Call& call, uint32_t lpCriticalSection) {
  auto& sections = sync_of(call.state()).critical_sections;
  // find rather than [], so leaving an unknown section creates no record. A call by a thread that
  // is not the owner is ignored.
  auto it = sections.find(lpCriticalSection);
  if (it != sections.end() && it->second.owner == call.thread_id() && it->second.count > 0) {
    if (--it->second.count == 0) {
      it->second.owner = 0;
      sync_of(call.state()).wake = true;
    }
  }
  return 0;
}

uint32_t DeleteCriticalSection(Call& call, uint32_t lpCriticalSection) {
  sync_of(call.state()).critical_sections.erase(lpCriticalSection);
  // Threads blocked on the section find a fresh free record at their next check, and the first one
  // takes it.
  sync_of(call.state()).wake = true;
  return 0;
}

// interlocked answers the old value, so 1 is added again for the result; 0xFFFFFFFF wraps to 0 in
// both the cell and the answer.
uint32_t InterlockedIncrement(Call& call, uint32_t lpAddend) {
  return interlocked(call, lpAddend, [](uint32_t v) { return v + 1; }) + 1;
}

// The new value again: a cell holding 1 gives 0, and one holding 0 wraps to 0xFFFFFFFF.
uint32_t InterlockedDecrement(Call& call, uint32_t lpAddend) {
  return interlocked(call, lpAddend, [](uint32_t v) { return v - 1; }) - 1;
}

uint32_t InterlockedExchange(Call& call, uint32_t Target, uint32_t Value) {
  return interlocked(call, Target, [Value](uint32_t) { return Value; });
}

// As SetEvent and PulseEvent do; no guest code runs.
bool signal_timer_event(Win32State& state, uint32_t handle, TimerAction action) {
  HandleEntry* entry = object_handle_get(state, handle);
  auto* event = entry ? std::get_if<EventObject>(entry) : nullptr;
  if (event == nullptr) return false;
  if (action == TimerAction::SetEvent) {
    event->signalled = true;
  } else {
    event->signalled = false;
    ++event->pulse_count;
  }
  return true;
}

}  // namespace kavrin::kernel32
