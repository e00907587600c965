// kernel32 guest threads, suspension, priorities and thread-local storage.
#include "runtime/win32/kernel32_thread.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/threads.h"
#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/structs.h"

namespace kavrin::kernel32 {

namespace {

// Handles the guest's kernel32 thread and TLS calls by changing entries of the shared handle table
// and the thread state in Win32State. A new thread is only prepared and queued here; its host slot
// and thread id arrive later through thread_started, and thread_finished takes them away again. A
// thread's handle also serves as its thread id, which is how a caller finds its own entry.
// Suspension is a flag on the entry: a thread suspending itself waits on SuspendSelf, while
// another running thread is interrupted by a signal.
constexpr uint32_t kCurrentThreadPseudo = 0xFFFFFFFE;
constexpr uint32_t kCreateSuspended = 4;
constexpr uint32_t kThreadBlockSize = 4096;

constexpr int32_t kThreadPriorityErrorReturn = 0x7FFFFFFF;
constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFF;

// Gives null both for an unknown handle and for one that names another kind of object, so callers
// need a single check.
ThreadObject* thread_entry(Win32State& w, uint32_t handle) {
  HandleEntry* e = object_handle_get(w, handle);
  return e ? std::get_if<ThreadObject>(e) : nullptr;
}

// The caller's own Thread entry; none on the main thread and in timer callbacks.
ThreadObject* own_thread_entry(Call& call) {
  // The range check comes before the narrowing cast; a wider id cut to 32 bits could otherwise
  // match some other thread's handle.
  return call.thread_id() <= 0xFFFFFFFF ? thread_entry(call.state(), uint32_t(call.thread_id())) : nullptr;
}

// The bounds test must come first, because tls_in_use only grows as tls_alloc adds slots and the
// guest may pass any index.
bool tls_allocated(const ThreadPart& threads, uint32_t index) {
  return index < threads.tls_in_use.size() && threads.tls_in_use[index];
}

// Every TLS call reports through the last error: 0 on success, 87 for an index not allocated.
bool check_tls_index(Call& call, uint32_t index) {
  const bool ok = tls_allocated(threads_of(call.state()), index);
  call.set_last_error(ok ? kErrorSuccess : kErrorInvalidParameter);
  return ok;
}

}  // namespace

// Builds all the thread needs in guest memory before queueing the request, so the start can run as
// soon as take_after_call hands it out. A suspended thread is queued too; start_priority holds it
// back while the flag is set.
std::optional<uint32_t> create_guest_thread(Call& call, uint32_t start, uint32_t parameter, bool suspended) {
  HandlerEnv& env = call.env;
  auto base = find_free_range(env.vmem, kGuestThreadStackSize);
  if (!base || !arena_protect(env.arena, *base, kGuestThreadStackSize, true)) {
    call.set_last_error(kErrorNotEnoughMemory);
    return std::nullopt;
  }
  // Recorded only once arena_protect has succeeded, so the failure return above leaves no
  // reservation behind.
  env.vmem.reservations[*base] = kGuestThreadStackSize;
  auto block = heap_alloc(env.heap, env.arena, kThreadBlockSize, true);
  if (!block) fail(RuntimeError::Heap{block.error()});
  ThreadObject thread;
  thread.suspended = suspended;
  const uint32_t handle = alloc_object_handle(call.state(), HandleEntry{thread});
  // The stack grows downwards, so the thread starts at the end of the range, one past its last
  // byte.
  const uint32_t stack_top = *base + kGuestThreadStackSize;
  win32::THREAD_BLOCK tb{};
  // 0xFFFFFFFF marks the end of the exception handler chain: the new thread has no handler yet.
  tb.ExceptionList = 0xFFFFFFFF;
  tb.StackBase = stack_top;
  tb.StackLimit = *base;
  tb.Self = *block;
  // The id in the thread block is the handle itself, the same number CreateThread writes to
  // lpThreadId.
  tb.UniqueThread = handle;
  call.write_bytes(*block, &tb, sizeof tb);
  threads_of(call.state()).thread_starts.push_back(ThreadStartRequest{handle, start, parameter, stack_top, *block});
  call.set_last_error(0);
  return handle;
}

uint32_t CreateThread(Call& call, uint32_t, uint32_t, uint32_t lpStartAddress, uint32_t lpParameter,
                      uint32_t dwCreationFlags, Ptr<uint32_t> lpThreadId) {
  // Bit 4 is the one creation flag looked at. The requested stack size is not used; each stack has
  // kGuestThreadStackSize bytes.
  auto handle = create_guest_thread(call, lpStartAddress, lpParameter, (dwCreationFlags & kCreateSuspended) != 0);
  if (handle && !lpThreadId.null()) lpThreadId.write(call, *handle);
  return handle.value_or(0);
}

uint32_t ExitThread(Call& call, uint32_t dwExitCode) {
  // The code that GetExitCodeThread reports is stored in the entry by thread_finished, not here.
  call.halt(dwExitCode);
  return dwExitCode;
}

// Windows fails for a handle that is no thread; the current-thread pseudo-handle is the caller,
// which is running.
uint32_t GetExitCodeThread(Call& call, uint32_t hThread, Ptr<uint32_t> lpExitCode) {
  // Stays the answer for a thread that has not finished, including one that is suspended or not
  // yet started.
  uint32_t code = kStillActive;
  if (hThread != kCurrentThreadPseudo) {
    ThreadObject* t = thread_entry(call.state(), hThread);
    if (!t) {
      call.set_last_error(kErrorInvalidHandle);
      return 0;
    }
    if (t->finished) code = t->exit_code;
  }
  if (!lpExitCode.null()) lpExitCode.write(call, code);
  return 1;
}

// Returns the earlier state as 0 or 1. Suspension is a flag and not a count: two calls in a row
// return 0 and then 1, and a single ResumeThread clears it.
uint32_t SuspendThread(Call& call, uint32_t hThread) {
  uint32_t handle = hThread;
  if (handle == kCurrentThreadPseudo && call.thread_id() <= 0xFFFFFFFF) handle = uint32_t(call.thread_id());
  ThreadObject* t = thread_entry(call.state(), handle);
  if (!t) return 0;
  const uint32_t previous = t->suspended ? 1 : 0;
  t->suspended = true;
  if (handle == call.thread_id()) {
    // The caller is still inside this call, so it leaves a wait behind instead of a signal; the
    // wait ends when SuspendSelf::try_complete sees the flag cleared.
    sync_of(call.state()).pending_wait = SuspendSelf(handle);
  } else if (t->host_tid) {
    // A finished thread has no slot or host thread any more (both went to others).
    if (t->slot && *t->slot < kThreadSlotCount) thread_slot(*t->slot).suspend_word.exchange(1);
    // tgkill reaches exactly one thread of this process. The suspend word is set before the signal
    // goes out, so it already holds 1 when the signal arrives.
    if (int32_t(*t->host_tid) > 0) syscall(SYS_tgkill, getpid(), int32_t(*t->host_tid), SIGUSR2);
  }
  return previous;
}

uint32_t ResumeThread(Call& call, uint32_t hThread) {
  ThreadObject* t = thread_entry(call.state(), hThread);
  if (!t) return 0;
  const uint32_t previous = t->suspended ? 1 : 0;
  t->suspended = false;
  // Asks for waits to be checked again, which a thread parked in SuspendSelf needs to notice the
  // cleared flag.
  sync_of(call.state()).wake = true;
  // A thread that has not started has no slot to resume; the cleared flag alone lets
  // start_priority release it.
  if (t->slot) threads_of(call.state()).resumes.push_back(*t->slot);
  return previous;
}

uint32_t SetThreadPriority(Call& call, uint32_t hThread, int32_t nPriority) {
  Win32State& w = call.state();
  if (hThread == kCurrentThreadPseudo) {
    if (ThreadObject* t = own_thread_entry(call)) {
      t->priority = nPriority;
    } else {
      // With no entry of its own, the caller's priority is kept in the shared main-thread field,
      // where GetThreadPriority looks for it.
      threads_of(w).main_thread_priority = nPriority;
    }
    apply_thread_priority(current_tid(), nPriority);
    call.set_last_error(0);
    return 1;
  }
  ThreadObject* t = thread_entry(w, hThread);
  if (!t) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  t->priority = nPriority;
  // Before the start there is no host thread to adjust; the stored value is handed over later by
  // start_priority.
  if (t->host_tid) apply_thread_priority(int32_t(*t->host_tid), nPriority);
  call.set_last_error(0);
  return 1;
}

int32_t GetThreadPriority(Call& call, uint32_t hThread) {
  if (hThread == kCurrentThreadPseudo) {
    ThreadObject* t = own_thread_entry(call);
    return t ? t->priority : threads_of(call.state()).main_thread_priority;
  }
  ThreadObject* t = thread_entry(call.state(), hThread);
  if (!t) {
    call.set_last_error(kErrorInvalidHandle);
    // A separate error value is needed because 0 is a valid priority.
    return kThreadPriorityErrorReturn;
  }
  return t->priority;
}

uint32_t GetCurrentThread(Call&) { return kCurrentThreadPseudo; }

uint32_t GetCurrentThreadId(Call& call) {
  // An id too wide for 32 bits belongs to no guest handle and is reported as the main thread's.
  return call.thread_id() <= 0xFFFFFFFF ? uint32_t(call.thread_id()) : uint32_t(kMainThreadId);
}

// TLS values are one per slot for the whole process, not per thread.
uint32_t TlsAlloc(Call& call) {
  const uint32_t index = tls_alloc(call.state());
  call.set_last_error(index == kTlsOutOfIndexes ? kErrorNotEnoughMemory : kErrorSuccess);
  return index;
}

uint32_t TlsFree(Call& call, uint32_t dwTlsIndex) {
  if (!check_tls_index(call, dwTlsIndex)) return 0;
  threads_of(call.state()).tls_in_use[dwTlsIndex] = false;
  // Clears the value so that nothing stale stays in the freed slot; tls_alloc clears it again on
  // reuse.
  threads_of(call.state()).tls_values[dwTlsIndex] = 0;
  return 1;
}

// A result of 0 is ambiguous by itself: the last error is 0 when the slot really holds 0, and 87
// when the index is not allocated.
uint32_t TlsGetValue(Call& call, uint32_t dwTlsIndex) {
  if (!check_tls_index(call, dwTlsIndex)) return 0;
  return threads_of(call.state()).tls_values[dwTlsIndex];
}

uint32_t TlsSetValue(Call& call, uint32_t dwTlsIndex, uint32_t lpTlsValue) {
  if (!check_tls_index(call, dwTlsIndex)) return 0;
  threads_of(call.state()).tls_values[dwTlsIndex] = lpTlsValue;
  return 1;
}

}  // namespace kavrin::kernel32

namespace kavrin {

namespace {

ThreadObject* thread_object(Win32State& w, uint32_t handle) {
  HandleEntry* entry = object_handle_get(w, handle);
  return entry ? std::get_if<ThreadObject>(entry) : nullptr;
}

}  // namespace

// Over once another thread resumed this one, or its handle went.
bool SuspendSelf::try_complete(HandlerEnv& env, GuestContext&) const {
  ThreadObject* t = thread_object(env.win32, handle);
  // A missing entry counts as done; otherwise closing the handle would leave the thread waiting
  // with nobody able to resume it.
  return t == nullptr || !t->suspended;
}

}  // namespace kavrin

namespace kavrin::kernel32 {

// Fills in what SuspendThread, ResumeThread and SetThreadPriority need to reach the running
// thread. Nothing happens if the handle was closed before the start.
void thread_started(Win32State& state, uint32_t handle, std::optional<uint64_t> slot, uint32_t host_tid) {
  if (ThreadObject* t = thread_object(state, handle)) {
    t->slot = slot;
    t->host_tid = host_tid;
  }
}

// None means the thread is still suspended and must not start yet. A closed handle gives priority
// 0 instead, so it is not mistaken for a suspended thread.
std::optional<int32_t> start_priority(Win32State& state, uint32_t handle) {
  ThreadObject* t = thread_object(state, handle);
  if (t == nullptr) return 0;
  if (t->suspended) return std::nullopt;
  return t->priority;
}

// Keeps the entry in the handle table, so the exit code can still be read after the end until the
// guest closes the handle.
void thread_finished(Win32State& state, uint32_t handle, uint32_t exit_code) {
  ThreadObject* t = thread_object(state, handle);
  if (t == nullptr) return;
  t->exit_code = exit_code;
  t->finished = true;
  // The slot and host thread go to others now; an ended thread must not reach them.
  t->slot.reset();
  t->host_tid.reset();
}

}  // namespace kavrin::kernel32
