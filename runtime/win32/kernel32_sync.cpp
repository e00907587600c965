#include "runtime/win32/kernel32_sync.h"

#include <cstdint>

#include "runtime/win32/mod.h"

namespace kavrin::kernel32 {

namespace {

constexpr uint32_t kWaitTimeout = 258;

EventObject* event_entry(Win32State& w, uint32_t handle) {
  HandleEntry* e = object_handle_get(w, handle);
  return e ? std::get_if<EventObject>(e) : nullptr;
}

}  // namespace

// EAX stays as the caller left it.
void Sleep(Call& call, uint32_t dwMilliseconds) { call.state().sync.pending_wait = SleepFor{dwMilliseconds}; }

uint32_t WaitForSingleObject(Call& call, uint32_t hHandle, uint32_t dwMilliseconds) {
  Win32State& w = call.state();
  HandleEntry* entry = object_handle_get(w, hHandle);
  if (auto* t = entry ? std::get_if<ThreadObject>(entry) : nullptr) {
    if (t->finished) return 0;
    if (dwMilliseconds != 0) w.sync.pending_wait = WaitObject{hHandle, dwMilliseconds};
    return kWaitTimeout;
  }
  if (auto* m = entry ? std::get_if<MutexObject>(entry) : nullptr) {
    if (m->owner == 0 || m->owner == call.thread_id()) {
      m->owner = call.thread_id();
      if (m->count != UINT32_MAX) ++m->count;
      return 0;
    }
    if (dwMilliseconds != 0) w.sync.pending_wait = WaitObject{hHandle, dwMilliseconds};
    return kWaitTimeout;
  }
  if (auto* e = entry ? std::get_if<EventObject>(entry) : nullptr) {
    if (e->signalled) {
      if (!e->manual_reset) e->signalled = false;
      return 0;
    }
    if (dwMilliseconds != 0) w.sync.pending_wait = WaitEvent{e->pulse_count, hHandle, dwMilliseconds};
    return kWaitTimeout;
  }
  return 0;
}

uint32_t CreateEventA(Call& call, uint32_t, uint32_t bManualReset, uint32_t bInitialState, uint32_t) {
  const uint32_t handle =
      alloc_object_handle(call.state(), HandleEntry{EventObject{bManualReset != 0, bInitialState != 0, 0}});
  call.set_last_error(0);
  return handle;
}

uint32_t SetEvent(Call& call, uint32_t hEvent) {
  EventObject* e = event_entry(call.state(), hEvent);
  if (!e) return 0;
  e->signalled = true;
  call.state().sync.wake = true;
  return 1;
}

uint32_t ResetEvent(Call& call, uint32_t hEvent) {
  EventObject* e = event_entry(call.state(), hEvent);
  if (!e) return 0;
  e->signalled = false;
  return 1;
}

uint32_t PulseEvent(Call& call, uint32_t hEvent) {
  EventObject* e = event_entry(call.state(), hEvent);
  if (!e) return 0;
  e->signalled = false;
  ++e->pulse_count;
  call.state().sync.wake = true;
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

uint32_t ReleaseMutex(Call& call, uint32_t hMutex) {
  HandleEntry* entry = object_handle_get(call.state(), hMutex);
  auto* m = entry ? std::get_if<MutexObject>(entry) : nullptr;
  if (!m || m->owner != call.thread_id() || m->count == 0) return 0;
  if (--m->count == 0) {
    m->owner = 0;
    call.state().sync.wake = true;
  }
  return 1;
}

uint32_t EnterCriticalSection(Call& call, uint32_t lpCriticalSection) {
  CriticalSectionRecord& record = call.state().sync.critical_sections[lpCriticalSection];
  if (record.owner == 0 || record.owner == call.thread_id()) {
    record.owner = call.thread_id();
    if (record.count != UINT32_MAX) ++record.count;
  } else {
    call.state().sync.pending_wait = EnterSection{lpCriticalSection};
  }
  return 0;
}

uint32_t LeaveCriticalSection(Call& call, uint32_t lpCriticalSection) {
  auto& sections = call.state().sync.critical_sections;
  auto it = sections.find(lpCriticalSection);
  if (it != sections.end() && it->second.owner == call.thread_id() && it->second.count > 0) {
    if (--it->second.count == 0) {
      it->second.owner = 0;
      call.state().sync.wake = true;
    }
  }
  return 0;
}

uint32_t DeleteCriticalSection(Call& call, uint32_t lpCriticalSection) {
  call.state().sync.critical_sections.erase(lpCriticalSection);
  call.state().sync.wake = true;
  return 0;
}

}  // namespace kavrin::kernel32
