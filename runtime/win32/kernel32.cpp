// kernel32 and winmm handlers: modules, threads, synchronisation objects, waits and time.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/registry.h"
#include "runtime/threads.h"
#include "runtime/win32/mod.h"

namespace kavrin {

namespace {

// Serves guest API calls by reading stdcall arguments from the guest stack, changing objects in
// the shared Win32State and returning through stdcall_return. No handler blocks: a wait that
// cannot be met at once is left in pending_wait, and new threads, timers and resumes are queued in
// lists on the same state. Handlers that may let a waiter go on set wake. Guest mistakes such as a
// bad handle become return values or last-error codes, while guest memory that cannot be read or
// written goes to result.fail.
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint64_t kNameLimit = 512;

}  // namespace

// Procedure addresses are import thunks: no DLL code exists, only handlers.
void GetProcAddress(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto module = stack_arg(ctx, env.arena, 0);
  if (!module) return result.fail(module.error());
  auto proc = stack_arg(ctx, env.arena, 1);
  if (!proc) return result.fail(proc.error());
  uint32_t eax = 0;
  std::optional<std::string> module_name = module_by_handle(env.win32, *module, env.image_base);
  // An unknown module is an ordinary guest failure: eax stays 0, and both arguments are still
  // popped below.
  if (!module_name) {
    env.last_error = kErrorInvalidHandle;
  } else {
    // A value up to 0xFFFF is an ordinal, anything larger the address of a name. So 0x00000011
    // looks up ordinal 17, while 0x00403010 is read as text and replaces the ordinal built here.
    ImportName name{uint16_t(*proc & 0xFFFF)};
    if (*proc > 0xFFFF) {
      auto text = arena_read_cstr(env.arena, *proc, kNameLimit);
      if (!text) return result.fail(text.error());
      name = ImportName{std::move(*text)};
    }
    auto thunk = import_thunk_for(env.imports, env.import_keys, env.registry, *module_name, name);
    eax = thunk.value_or(0);
    env.last_error = thunk ? 0 : kErrorProcNotFound;
  }
  auto r = stdcall_return(ctx, env.arena, 2, eax);
  if (!r) result.fail(r.error());
}

}  // namespace kavrin

// ---- Threads, synchronisation objects, waits and time ---------------------------------------

namespace kavrin {

namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kWaitTimeout = 258;
// Windows' pseudo handle -2 for the calling thread. Handlers test for it before they look in the
// handle table.
constexpr uint32_t kCurrentThreadPseudo = 0xFFFFFFFE;
constexpr uint32_t kCreateSuspended = 4;

// Expands to several statements with a return inside, so it needs result, env and ctx in scope and
// cannot be the body of an unbraced if. Arguments a handler has no use for need not be read, but
// they still count in the pops given to finish.
#define KAVRIN_ARG(name, i)                       \
  auto name##_arg = stack_arg(ctx, env.arena, i); \
  if (!name##_arg) return result.fail(name##_arg.error()); \
  const uint32_t name = *name##_arg

// pops counts arguments, not bytes, and must match the guest's declaration, because the callee
// cleans the stack in stdcall.
void finish(HandlerResult& result, HandlerEnv& env, GuestContext& ctx, uint32_t pops, uint32_t eax) {
  auto r = stdcall_return(ctx, env.arena, pops, eax);
  if (!r) result.fail(r.error());
}

// Null both for an unknown handle and for a handle of another kind, so callers treat the two
// alike.
ThreadObject* thread_entry(Win32State& w, uint32_t handle) {
  HandleEntry* e = object_handle_get(w, handle);
  return e ? std::get_if<ThreadObject>(e) : nullptr;
}

EventObject* event_entry(Win32State& w, uint32_t handle) {
  HandleEntry* e = object_handle_get(w, handle);
  return e ? std::get_if<EventObject>(e) : nullptr;
}

}  // namespace

// Builds the stack and thread block, then queues the start; nothing runs yet. Lack of stack space
// is a guest-visible failure, answered with an empty optional and last error 8, while a heap or
// arena failure is a RuntimeError.
Result<std::optional<uint32_t>, RuntimeError> create_guest_thread(HandlerEnv& env, uint32_t start,
                                                                 uint32_t parameter, bool suspended) {
  auto base = find_free_range(env.vmem, kGuestThreadStackSize);
  if (!base || !arena_protect(env.arena, *base, kGuestThreadStackSize, true)) {
    env.last_error = kErrorNotEnoughMemory;
    return std::optional<uint32_t>{};
  }
  // Recorded after the protection succeeded, so the failure path above leaves no reservation
  // behind.
  env.vmem.reservations[*base] = kGuestThreadStackSize;
  auto block = heap_alloc(env.heap, env.arena, 4096, true);
  if (!block) return err(RuntimeError::heap(block.error().message()));
  ThreadObject thread;
  thread.suspended = suspended;
  // The handle must exist before the block is filled, because it is stored there as the thread ID.
  const uint32_t handle = alloc_object_handle(env.win32, HandleEntry{thread});
  // One past the highest stack byte, since an x86 stack grows down.
  const uint32_t stack_top = *base + kGuestThreadStackSize;
  // Offsets of the 32-bit Windows thread information block: end of the exception chain, stack top,
  // stack bottom, the block's own address and the thread ID.
  const std::pair<uint32_t, uint32_t> fields[] = {
      {0x00, 0xFFFFFFFF}, {0x04, stack_top}, {0x08, *base}, {0x18, *block}, {0x24, handle}};
  for (auto [offset, value] : fields) {
    auto w = arena_check_writable(env.arena, *block + offset, 4);
    if (!w) return err(RuntimeError::from_arena(w.error()));
    std::memcpy(env.arena.host(*block + offset), &value, 4);
  }
  // Queued last, so a failure while filling the block leaves no start request.
  env.win32.thread_starts.push_back(ThreadStartRequest{handle, start, parameter, stack_top, *block});
  env.last_error = 0;
  return std::optional<uint32_t>{handle};
}

// Security attributes and stack size (arguments 0 and 1) are not read, as guest stacks have one
// fixed size, but they are among the six popped.
void CreateThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(start, 2);
  KAVRIN_ARG(parameter, 3);
  KAVRIN_ARG(flags, 4);
  KAVRIN_ARG(id_out, 5);
  auto handle = create_guest_thread(env, start, parameter, (flags & kCreateSuspended) != 0);
  if (!handle) return result.fail(handle.error());
  // The ID given to the guest is the handle value itself, the same number as in the thread block.
  // Nothing is stored when no thread was made.
  if (*handle && id_out != 0) {
    auto w = arena_check_writable(env.arena, id_out, 4);
    if (!w) return result.fail(w.error());
    std::memcpy(env.arena.host(id_out), &**handle, 4);
  }
  finish(result, env, ctx, 6, handle->value_or(0));
}

// The code leaves through exit_detail with exit reason Halt. The thread's table entry is not
// changed here.
void ExitThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(code, 0);
  finish(result, env, ctx, 1, code);
  ctx.exit_reason = static_cast<uint32_t>(ExitReason::Halt);
  ctx.exit_detail = code;
}

void GetExitCodeThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  KAVRIN_ARG(out, 1);
  uint32_t code = 0;
  // A thread that has not finished reports kStillActive; a handle that names no thread leaves 0.
  if (ThreadObject* t = thread_entry(env.win32, handle)) code = t->finished ? t->exit_code : kStillActive;
  if (out != 0) {
    auto w = arena_check_writable(env.arena, out, 4);
    if (!w) return result.fail(w.error());
    std::memcpy(env.arena.host(out), &code, 4);
  }
  finish(result, env, ctx, 2, 1);
}

// Suspension is a flag and not a count, so the previous value is 0 or 1 and one ResumeThread
// undoes several suspends.
void SuspendThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle_arg, 0);
  uint32_t handle = handle_arg;
  // The range test keeps the cast from cutting a wide thread_id down to some other handle.
  if (handle == kCurrentThreadPseudo && env.thread_id <= 0xFFFFFFFF) handle = uint32_t(env.thread_id);
  uint32_t previous = 0;
  if (ThreadObject* t = thread_entry(env.win32, handle)) {
    previous = t->suspended ? 1 : 0;
    t->suspended = true;
    // A thread suspending itself must first return from this call, so it leaves a pending wait
    // instead of signalling itself.
    if (handle == env.thread_id) {
      env.win32.pending_wait = SuspendSelf{handle};
    } else if (t->host_tid) {
      // A finished thread has no slot or host thread any more (both went to others).
      if (t->slot && *t->slot < kThreadSlotCount) thread_slot(*t->slot).suspend_word.exchange(1);
      // The suspend word was set before this signal, so it already reads 1 when the thread is
      // interrupted. tgkill reaches that one host thread, and it takes no ID of zero or below.
      if (int32_t(*t->host_tid) > 0) syscall(SYS_tgkill, getpid(), int32_t(*t->host_tid), SIGUSR2);
    }
  }
  finish(result, env, ctx, 1, previous);
}

void ResumeThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  uint32_t previous = 0;
  if (ThreadObject* t = thread_entry(env.win32, handle)) {
    previous = t->suspended ? 1 : 0;
    t->suspended = false;
    // A thread with a slot is also listed in resumes; one without a slot gets just the cleared
    // flag and this wake.
    env.win32.wake = true;
    if (t->slot) env.win32.resumes.push_back(*t->slot);
  }
  finish(result, env, ctx, 1, previous);
}

void SetThreadPriority(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  KAVRIN_ARG(priority_word, 1);
  // Priorities are signed: the argument 0xFFFFFFFE means -2.
  const int32_t priority = int32_t(priority_word);
  uint32_t eax = 1;
  if (handle == kCurrentThreadPseudo) {
    // A caller with no thread entry is taken as the main thread, whose priority has its own field.
    ThreadObject* t = env.thread_id <= 0xFFFFFFFF ? thread_entry(env.win32, uint32_t(env.thread_id)) : nullptr;
    if (t) {
      t->priority = priority;
    } else {
      env.win32.main_thread_priority = priority;
    }
    apply_thread_priority(current_tid(), priority);
    env.last_error = 0;
  } else if (ThreadObject* t = thread_entry(env.win32, handle)) {
    t->priority = priority;
    // Without a host thread the value is just kept in the object.
    if (t->host_tid) apply_thread_priority(int32_t(*t->host_tid), priority);
    env.last_error = 0;
  } else {
    env.last_error = kErrorInvalidHandle;
    eax = 0;
  }
  finish(result, env, ctx, 2, eax);
}

void Sleep(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(ms, 0);
  env.win32.pending_wait = SleepFor{ms};
  // Sleep has no return value, so eax is handed back as it was. A sleep of 0 ms is queued like any
  // other.
  auto r = stdcall_return(ctx, env.arena, 1, ctx.gpr[kEax]);
  if (!r) result.fail(r.error());
}

// Tries to take the object at once, which gives 0. Otherwise eax is 258, and a nonzero timeout
// also leaves a pending wait, so a timeout of 0 is a plain poll. A handle that is no thread, mutex
// or event gives 0.
void WaitForSingleObject(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  KAVRIN_ARG(timeout, 1);
  uint32_t eax = 0;
  HandleEntry* entry = object_handle_get(env.win32, handle);
  if (auto* t = entry ? std::get_if<ThreadObject>(entry) : nullptr) {
    if (!t->finished) {
      eax = kWaitTimeout;
      if (timeout != 0) env.win32.pending_wait = WaitObject{handle, timeout};
    }
  } else if (auto* m = entry ? std::get_if<MutexObject>(entry) : nullptr) {
    // Owner 0 means free, and the owner may take the mutex again. The count stops at UINT32_MAX,
    // because wrapping to 0 would make a held mutex look released.
    if (m->owner == 0 || m->owner == env.thread_id) {
      m->owner = env.thread_id;
      if (m->count != UINT32_MAX) ++m->count;
    } else {
      eax = kWaitTimeout;
      if (timeout != 0) env.win32.pending_wait = WaitObject{handle, timeout};
    }
  } else if (auto* e = entry ? std::get_if<EventObject>(entry) : nullptr) {
    if (e->signalled) {
      // An auto-reset event is used up by the wait it satisfies; a manual one stays set.
      if (!e->manual_reset) e->signalled = false;
    } else {
      eax = kWaitTimeout;
      // The current pulse_count goes along so that a later pulse can be told from none, as
      // PulseEvent leaves signalled false.
      if (timeout != 0) env.win32.pending_wait = WaitEvent{e->pulse_count, handle, timeout};
    }
  }
  finish(result, env, ctx, 2, eax);
}

void CreateEventA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(manual, 1);
  KAVRIN_ARG(initial, 2);
  // Attributes and name (arguments 0 and 3) are not read, so two calls with one name make two
  // separate events.
  const uint32_t handle = alloc_object_handle(env.win32, HandleEntry{EventObject{manual != 0, initial != 0, 0}});
  env.last_error = 0;
  finish(result, env, ctx, 4, handle);
}

void SetEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  EventObject* e = event_entry(env.win32, handle);
  if (e) {
    // The event stays set until a wait uses it up or ResetEvent or PulseEvent clears it, so
    // setting it twice in a row counts once.
    e->signalled = true;
    env.win32.wake = true;
  }
  finish(result, env, ctx, 1, e ? 1 : 0);
}

void ResetEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  EventObject* e = event_entry(env.win32, handle);
  // No wake here, since clearing an event cannot satisfy a wait.
  if (e) e->signalled = false;
  finish(result, env, ctx, 1, e ? 1 : 0);
}

void PulseEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  EventObject* e = event_entry(env.win32, handle);
  if (e) {
    e->signalled = false;
    // The count is the one lasting trace of a pulse. A wait queued at count 4 sees 5 afterwards,
    // while a wait that begins later records 5 and is not released by this pulse.
    ++e->pulse_count;
    env.win32.wake = true;
  }
  finish(result, env, ctx, 1, e ? 1 : 0);
}

void CreateMutexA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(initial_owner, 1);
  MutexObject m;
  // Owner and count are set together, since ReleaseMutex needs both to match.
  if (initial_owner != 0) {
    m.owner = env.thread_id;
    m.count = 1;
  }
  const uint32_t handle = alloc_object_handle(env.win32, HandleEntry{m});
  env.last_error = 0;
  finish(result, env, ctx, 3, handle);
}

void ReleaseMutex(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  HandleEntry* entry = object_handle_get(env.win32, handle);
  auto* m = entry ? std::get_if<MutexObject>(entry) : nullptr;
  uint32_t eax = 0;
  if (m && m->owner == env.thread_id && m->count > 0) {
    // Each release undoes one acquisition: after three, the count goes 2, 1, 0, and just the last
    // step frees the mutex and wakes waiters. A thread that is not the owner gets 0.
    if (--m->count == 0) {
      m->owner = 0;
      env.win32.wake = true;
    }
    eax = 1;
  }
  finish(result, env, ctx, 1, eax);
}

void EnterCriticalSection(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(address, 0);
  // Ownership is kept on the host under the section's guest address, and the guest's structure is
  // not touched. The lookup creates a record on first use, so it relies on a new record having
  // owner 0.
  CriticalSectionRecord& record = env.win32.critical_sections[address];
  if (record.owner == 0 || record.owner == env.thread_id) {
    record.owner = env.thread_id;
    if (record.count != UINT32_MAX) ++record.count;
  } else {
    env.win32.pending_wait = EnterSection{address};
  }
  finish(result, env, ctx, 1, 0);
}

void LeaveCriticalSection(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(address, 0);
  // Uses find and not the index operator, so leaving an unknown section creates no record. A leave
  // by a thread that is not the owner changes nothing.
  auto it = env.win32.critical_sections.find(address);
  if (it != env.win32.critical_sections.end() && it->second.owner == env.thread_id && it->second.count > 0) {
    if (--it->second.count == 0) {
      it->second.owner = 0;
      env.win32.wake = true;
    }
  }
  finish(result, env, ctx, 1, 0);
}

void DeleteCriticalSection(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(address, 0);
  env.win32.critical_sections.erase(address);
  // Threads waiting on the erased record are woken to look again.
  env.win32.wake = true;
  finish(result, env, ctx, 1, 0);
}

void CloseHandle(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(handle, 0);
  const bool closed = close_object_handle(env.win32, handle);
  env.last_error = closed ? 0 : kErrorInvalidHandle;
  finish(result, env, ctx, 1, closed ? 1 : 0);
}

// Whole milliseconds since start, which must come from the same monotonic clock. From 10.9 s to
// 12.1 s the sum is 2,000,000,000 - 800,000,000 ns, giving 1200. The result wraps to 0 after about
// 49.7 days.
uint32_t tick_count(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (int64_t(now.tv_sec) - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
  // A negative difference would become a huge tick count in the unsigned conversion below.
  if (ns < 0) ns = 0;
  return uint32_t(uint64_t(ns) / 1'000'000);
}

void GetTickCount(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  finish(result, env, ctx, 0, tick_count(env.start));
}

void timeSetEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(delay, 0);
  KAVRIN_ARG(callback, 2);
  KAVRIN_ARG(user, 3);
  KAVRIN_ARG(flags, 4);
  uint32_t id = 0;
  // Without a callback no timer is made and the answer is 0, which winmm callers read as failure.
  if (callback != 0) {
    id = env.win32.next_timer_id;
    // Skips 0 on wrap, so 0xFFFFFFFF is followed by 1 and no timer gets the failure value as its
    // ID.
    env.win32.next_timer_id = id + 1 == 0 ? 1 : id + 1;
    // The table and the start request share this flag, so timeKillEvent can cancel a timer whose
    // request is still queued.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    env.win32.timers.insert_or_assign(id, cancel);
    env.win32.timer_starts.push_back(
        TimerStartRequest{cancel, id, std::max<uint32_t>(delay, 1), callback, user, (flags & 1) != 0});
  }
  finish(result, env, ctx, 5, id);
}

void timeKillEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  KAVRIN_ARG(id, 0);
  auto it = env.win32.timers.find(id);
  if (it != env.win32.timers.end()) {
    // Set before the erase, which drops the table's reference; the copy in the start request still
    // sees the change.
    it->second->store(true);
    env.win32.timers.erase(it);
    env.win32.timer_kills.push_back(id);
    env.win32.wake = true;
  }
  finish(result, env, ctx, 1, 0);
}

#undef KAVRIN_ARG

}  // namespace kavrin
