// Guest threads on host threads: suspension, priorities, pinning, deferred waits and the timer thread.
#include "runtime/threads.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/services.h"
#include "runtime/settings.h"

namespace kavrin {

namespace {

// A fixed table, so the signal handler can search it without locks or allocation. A tid of 0 marks
// a free slot, -1 one being set up, and a positive number the owning thread.
ThreadSlot g_slots[kThreadSlotCount];

constexpr int64_t kNsPerMs = 1'000'000;
// Bounds each wait in park_while_suspended, so a parked thread notices the exit flag within about
// 20 ms even if nobody wakes it.
constexpr int64_t kWaitSliceNs = 20 * kNsPerMs;
constexpr int64_t kSuspendedStartSliceNs = 250 * kNsPerMs;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t to_ns(const timespec& ts) { return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }
timespec from_ns(int64_t ns) { return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)}; }

// Futex wait on `word` while it holds `expected`; a negative timeout waits without one.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeout_ns) {
  timespec rel{};
  timespec* timeout = nullptr;
  if (timeout_ns >= 0) {
    rel = from_ns(timeout_ns);
    timeout = &rel;
  }
  // The result is ignored: a wake, a timeout, a signal and a word that no longer holds the
  // expected value all look alike. Callers must therefore test their condition again after each
  // return.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void sleep_ns(int64_t ns) {
  timespec rest = from_ns(ns);
  // An interrupted nanosleep writes the remaining time back into rest, so the loop sleeps only
  // what is left.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Only atomics, the thread-id query and futex waits: safe in a signal handler.
void suspend_signal_handler(int) {
  // The handler can interrupt code between a failed call and its reading of errno, and the system
  // calls here may overwrite it.
  int saved = errno;
  int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  if (tid > 0) {
    for (auto& slot : g_slots) {
      if (slot.tid.load() != tid) continue;
      // A thread inside host code is not stopped here, since it may hold a host lock that others
      // need. It has to park itself through park_while_suspended once it has cleared in_host.
      if (slot.in_host.load() == 0) {
        while (slot.suspend_word.load() != 0) futex_wait(slot.suspend_word, 1, -1);
      }
      break;
    }
  }
  errno = saved;
}

void pin(PinRole role) {
  if (!pinning_enabled()) return;
  std::vector<int> cpus = pin_cpus(role, allowed_cpus(), g_split_workers.load());
  // An empty list means no restriction is wanted, and the affinity stays as it is. The call below
  // with thread id 0 applies to the calling thread, so pinning has to run on the thread concerned.
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::string hex_address(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

// "Halt when exiting": true when the wait is to end.
bool halt_when_exiting(RuntimeState& rs, GuestThreadState& thread, GuestContext& ctx) {
  if (!rs.exiting.load()) return false;
  // Other threads get an exit reason to unwind by; for the main thread the wait just ends.
  if (thread.identity != kMainThreadId) ctx.exit_reason = static_cast<uint32_t>(ExitReason::Halt);
  return true;
}

// Starts from the main thread's initial registers and replaces what must differ per thread: the
// stack pointer and the fs base. Two threads sharing either would overwrite each other's data.
GuestContext fresh_context(const RuntimeState& rs, uint32_t eip, uint32_t esp, uint32_t fs_base) {
  GuestContext ctx = make_main_context(rs, eip);
  ctx.gpr[kEsp] = esp;
  ctx.fs_base = fs_base;
  return ctx;
}

// Called once the thread runs no more guest code: its stack and thread block go back (a game
// that starts thousands of short threads would otherwise fill the VirtualAlloc region), and
// its entry records the end.
void finish_thread_entry(RuntimeState& rs, const ThreadStartRequest& req, uint32_t exit_code) {
  const uint32_t handle = req.handle;
  {
    // The memory goes back and the handle is marked finished under one hold of the lock, so no
    // other holder sees a half-ended thread. The broadcast comes after the release, which keeps
    // woken waiters from running straight into the lock.
    auto lock = state_lock(rs);
    (void)virtual_free(rs.vmem, rs.arena, req.stack_top - kGuestThreadStackSize, 0, kMemRelease);
    (void)heap_free(rs.heap, rs.arena, req.thread_block);
    rs.win32->thread_finished(handle, exit_code);
  }
  broadcast_wakeup(rs);
}

// Allocated by the spawning thread and owned by the new one once that has started. The shared
// state pointer keeps the runtime alive for as long as the thread needs it.
struct ThreadStart {
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<std::atomic<bool>> flag;
  ThreadStartRequest request;
  std::string name;
};

// Registers the thread, waits until it may start, runs the compiled function with a context of its
// own and then hands back what it held. Even when no function is found or the argument cannot be
// pushed, the entry is finished, so threads waiting on the handle are released.
void guest_thread_main(ThreadStart& start) {
  RuntimeState& rs = *start.state;
  const ThreadStartRequest& req = start.request;
  const int32_t tid = current_tid();
  const std::string perf_name = hex_address(req.start_address);
  auto perf_registration = register_perf_thread(rs.perf_threads, perf_enabled(), uint32_t(tid), perf_name);
  // Empty when the table is full. The thread then still runs, but without a slot it has nothing to
  // be suspended through.
  std::optional<uint64_t> slot = register_thread_slot(tid);
  pin_guest_thread();

  bool run = true;
  int32_t priority = 0;
  {
    auto lock = state_lock(rs);
    // Reports slot and tid before the start loop, so other threads can already find them while
    // this one is still waiting to begin.
    rs.win32->thread_started(req.handle, slot, uint32_t(tid));
    for (;;) {
      if (rs.exiting.load()) {
        run = false;
        break;
      }
      // No value means the thread may not start yet. The loop waits for a broadcast and looks
      // again after at most 250 ms, at the exit flag too.
      if (std::optional<int32_t> p = rs.win32->start_priority(req.handle)) {
        priority = *p;
        break;
      }
      wait_wakeup(rs, lock, kSuspendedStartSliceNs);
    }
  }

  if (run) {
    apply_thread_priority(tid, priority);
    uint32_t exit_code = 0;
    CompiledFn fn = reinterpret_cast<CompiledFn>(const_cast<uint8_t*>(find_function(rs.aot, req.start_address)));
    if (fn != nullptr) {
      GuestContext ctx = fresh_context(rs, req.start_address, req.stack_top, req.thread_block);
      bool pushed = false;
      {
        auto lock = state_lock(rs);
        const uint32_t args[] = {req.parameter};
        pushed = push_guest_args(ctx, rs.arena, args).ok();
      }
      if (pushed) {
        GuestThreadState thread;
        thread.runtime = start.state;
        thread.identity = req.handle;
        thread.slot = slot;
        if (perf_enabled()) thread.perf = new_thread_perf(perf_name);
        ServiceTable table;
        fill_service_table(table, thread);
        ctx.services = &table;
        if (slot) {
          // The flag must be cleared before the suspend word is checked. In the reverse order a
          // suspension arriving between the two would be lost: the check would have passed already
          // and the signal handler would still see host code.
          thread_slot(*slot).in_host.exchange(0);
          park_while_suspended(*slot, rs.exiting);
        }
        fn(&ctx);
        // Set again before the clean-up below takes locks, so that a suspend signal cannot park
        // the thread while it holds one.
        if (slot) thread_slot(*slot).in_host.exchange(1);
        exit_code = ctx.gpr[kEax];
        thread.runtime.reset();
      }
    }
    finish_thread_entry(rs, req, exit_code);
    // A thread that ends holding the game's ADX lock frees it for the others.
    if (rs.adxm.active) adxm_force_release(rs.adxm, req.handle, rs.arena_base);
  }

  if (slot) release_thread_slot(*slot);
  // Reports completion through the flag in rs.threads; the host thread is detached and cannot be
  // joined.
  start.flag->store(true);
  if (perf_registration) unregister_perf_thread(*perf_registration);
}

void* guest_thread_entry(void* arg) {
  // Takes over the allocation made by the spawner, so it is freed when this function returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  guest_thread_main(*start);
  return nullptr;
}

// A detached host thread; 0 on success, else the error number.
int start_host_thread(void* (*entry)(void*), void* arg, size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Each step runs only if the previous ones succeeded, so rc keeps the first failure. On a
  // non-zero result the entry never ran and the argument still belongs to the caller.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

// ---- Timer thread ---------------------------------------------------------------------------

struct TimerStart {
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<std::atomic<bool>> flag;
};

// Call with the timer lock held, since it changes the shared list. The cancel flags themselves are
// atomic and can be set without that lock.
void erase_cancelled(std::vector<TimerEntry>& timers) {
  timers.erase(std::remove_if(timers.begin(), timers.end(), [](const TimerEntry& e) { return e.cancel->load(); }),
               timers.end());
}

// Waits on timer_word with the timer lock released; negative: no timeout.
void wait_timer(RuntimeState& rs, std::unique_lock<std::mutex>& lock, int64_t timeout_ns) {
  // The word is read before the lock is released. A change announced in the gap alters the word,
  // and the futex wait then returns at once instead of missing it.
  uint32_t seen = rs.timer_word.load();
  lock.unlock();
  futex_wait(rs.timer_word, seen, timeout_ns);
  lock.lock();
}

// An event timer sets or pulses its event; no guest code runs.
void signal_timer_event(RuntimeState& rs, const TimerEntry& entry) {
  {
    auto lock = state_lock(rs);
    // Without a change to the event nobody has to be woken, so the broadcast is skipped. Otherwise
    // it happens after the state lock is released.
    if (!rs.win32->signal_timer_event(entry.callback, entry.action)) return;
  }
  broadcast_wakeup(rs);
}

void run_timer_callback(const std::shared_ptr<RuntimeState>& state, const TimerEntry& entry, uint32_t stack_top,
                        uint32_t block) {
  RuntimeState& rs = *state;
  if (entry.action != TimerAction::Call) {
    signal_timer_event(rs, entry);
    return;
  }
  CompiledFn fn = reinterpret_cast<CompiledFn>(const_cast<uint8_t*>(find_function(rs.aot, entry.callback)));
  if (fn == nullptr) return;
  // Each callback starts afresh at the top of the same stack and with the same block. That works
  // because the one timer thread runs callbacks one after another.
  GuestContext ctx = fresh_context(rs, entry.callback, stack_top, block);
  {
    auto lock = state_lock(rs);
    const uint32_t args[] = {entry.id, 0, entry.user, 0, 0};
    if (!push_guest_args(ctx, rs.arena, args)) return;
  }
  GuestThreadState thread;
  thread.runtime = state;
  // The id is widened before the addition, so the sum cannot wrap: id 3 gives 0x10003.
  thread.identity = 0x10000 + uint64_t(entry.id);
  ServiceTable table;
  fill_service_table(table, thread);
  ctx.services = &table;
  fn(&ctx);
}

// Sets up one guest stack and block, then repeatedly takes the timer with the earliest deadline,
// runs it without the timer lock and puts it back if it is periodic. The loop head is always
// reached with the lock held.
void timer_thread_main(TimerStart& start) {
  RuntimeState& rs = *start.state;
  auto perf_registration = register_perf_thread(rs.perf_threads, perf_enabled(), uint32_t(current_tid()), "timer");
  pin_guest_thread();
  uint32_t stack_top = 0, block = 0;
  bool ready = false;
  {
    auto lock = state_lock(rs);
    if (auto base = find_free_range(rs.vmem, kTimerStackSize)) {
      // Entered by hand so that later searches for a free range do not hand out this stack. Only
      // when protection and block allocation succeed as well does ready become true; otherwise the
      // loop is skipped.
      rs.vmem.reservations[*base] = kTimerStackSize;
      if (arena_protect(rs.arena, *base, kTimerStackSize, true)) {
        if (auto b = heap_alloc(rs.heap, rs.arena, 4096, true)) {
          stack_top = *base + kTimerStackSize;
          block = *b;
          ready = true;
        }
      }
    }
  }
  if (ready) {
    std::unique_lock<std::mutex> lock(rs.timer_mutex);
    while (!rs.exiting.load()) {
      erase_cancelled(rs.timers);
      if (rs.timers.empty()) {
        // With no timer there is no deadline to wait for, so new work shows up through a change of
        // timer_word and a wake.
        wait_timer(rs, lock, -1);
        continue;
      }
      size_t chosen = 0;
      for (size_t i = 1; i < rs.timers.size(); ++i) {
        // Comparing strictly keeps the entry with the lower index when two deadlines are equal.
        if (to_ns(rs.timers[i].deadline) < to_ns(rs.timers[chosen].deadline)) chosen = i;
      }
      const int64_t now = now_ns();
      const int64_t due = to_ns(rs.timers[chosen].deadline);
      if (now < due) {
        // Goes back to the top afterwards and chooses again, because an earlier timer may have
        // been added or this one killed during the wait.
        wait_timer(rs, lock, due - now);
        continue;
      }
      TimerEntry entry = std::move(rs.timers[chosen]);
      // Fills the gap with the last entry, which avoids shifting the rest; the order of the list
      // carries no meaning.
      rs.timers[chosen] = std::move(rs.timers.back());
      rs.timers.pop_back();
      // The callback runs unlocked, so it can start or kill timers itself without deadlock. Its
      // entry is out of the list meanwhile, which is why the cancel flag is read before and after
      // the call.
      lock.unlock();
      if (!rs.exiting.load() && !entry.cancel->load()) {
        run_timer_callback(start.state, entry, stack_top, block);
        if (entry.periodic && !entry.cancel->load() && !rs.exiting.load()) {
          // Keeps to the original rhythm unless the callback overran. With a period of 10 ms and a
          // deadline of 100, finishing at 105 gives 110, while finishing at 135 gives 135, so
          // missed ticks do not pile up.
          entry.deadline = from_ns(std::max(to_ns(entry.deadline) + to_ns(entry.period), now_ns()));
          lock.lock();
          rs.timers.push_back(std::move(entry));
          // Skips the lock call at the end of the loop, since the lock is already held on this
          // path.
          continue;
        }
      }
      lock.lock();
    }
  }
  start.flag->store(true);
  if (perf_registration) unregister_perf_thread(*perf_registration);
}

void* timer_thread_entry(void* arg) {
  std::unique_ptr<TimerStart> start(static_cast<TimerStart*>(arg));
  pthread_setname_np(pthread_self(), "guest_timer");
  timer_thread_main(*start);
  return nullptr;
}

// The flag is listed before the host thread exists, so a reader of rs.threads finds a thread that
// is still starting. The list and the thread share ownership of it.
std::shared_ptr<std::atomic<bool>> new_completion_flag(RuntimeState& rs) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> guard(rs.threads_mutex);
  rs.threads.push_back(flag);
  return flag;
}

}  // namespace

// Does not check the index, which must be below kThreadSlotCount.
ThreadSlot& thread_slot(size_t index) { return g_slots[index]; }

int32_t current_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

std::optional<uint64_t> register_thread_slot(int32_t tid) {
  if (tid <= 0) return std::nullopt;
  install_suspend_handler(suspend_signal_handler);
  for (size_t i = 0; i < kThreadSlotCount; ++i) {
    int32_t expected = 0;
    // Claims a free slot atomically, so two threads cannot take the same one. The interim -1
    // matches no real thread id, which keeps the signal handler and resume_all_threads away until
    // the slot is ready.
    if (g_slots[i].tid.compare_exchange_strong(expected, -1)) {
      g_slots[i].suspend_word.exchange(0);
      g_slots[i].in_host.exchange(1);
      // Published last: once the handler can find the slot by its tid, the suspend word is already
      // clear and the thread counts as being in host code.
      g_slots[i].tid.store(tid, std::memory_order_release);
      return i;
    }
  }
  return std::nullopt;
}

void release_thread_slot(uint64_t index) {
  if (index >= kThreadSlotCount) return;
  ThreadSlot& slot = g_slots[index];
  slot.suspend_word.exchange(0);
  futex_wake(slot.suspend_word);
  slot.in_host.exchange(0);
  // Freed last, because from this store on another thread may claim the slot, and later writes
  // would damage its state.
  slot.tid.store(0, std::memory_order_release);
}

void resume_thread_slot(uint64_t index) {
  if (index >= kThreadSlotCount) return;
  // The word is cleared before the wake; a thread woken first could find it still set and go back
  // to sleep.
  g_slots[index].suspend_word.exchange(0);
  futex_wake(g_slots[index].suspend_word);
}

void resume_all_threads() {
  for (size_t i = 0; i < kThreadSlotCount; ++i) {
    // Passes over free slots and those still being set up.
    if (g_slots[i].tid.load() > 0) resume_thread_slot(i);
  }
}

void park_while_suspended(uint64_t index, const std::atomic<bool>& exiting) {
  if (index >= kThreadSlotCount) return;
  ThreadSlot& slot = g_slots[index];
  while (slot.suspend_word.load() != 0 && !exiting.load()) futex_wait(slot.suspend_word, 1, kWaitSliceNs);
}

// A lower nice value means more processor time. Priorities from 2 to 14 share one step, as do all
// from -2 down; 15 and above get the strongest.
int nice_for_priority(int32_t p) {
  if (p <= -2) return 15;
  if (p == -1) return 5;
  if (p == 0) return 0;
  if (p == 1) return -2;
  if (p <= 14) return -14;
  return -19;
}

void apply_thread_priority(int32_t tid, int32_t priority) {
  if (tid <= 0) return;
  sched_param param{};
  param.sched_priority = 0;
  if (priority <= -15) {
    // If the idle policy is refused, the weakest nice value stands in for it.
    if (sched_setscheduler(tid, SCHED_IDLE, &param) != 0) setpriority(PRIO_PROCESS, id_t(tid), 19);
    return;
  }
  // Set before the nice value so that a thread raised from the idle policy returns to normal
  // scheduling. Raising priority can need a privilege; a refusal is ignored and the thread keeps
  // running at its old value.
  sched_setscheduler(tid, SCHED_OTHER, &param);
  setpriority(PRIO_PROCESS, id_t(tid), nice_for_priority(priority));
}

// With CPUs 0 to 3 allowed and split workers, main gets 0, guest threads 1 and helpers 2 and 3.
// Without the split, main and guest threads share 0 and helpers get 1 to 3. Below two CPUs the
// list is empty and pin changes nothing.
std::vector<int> pin_cpus(PinRole role, const std::vector<int>& allowed, bool split_workers) {
  if (allowed.size() < 2) return {};
  switch (role) {
    case PinRole::Main:
      return {allowed[0]};
    case PinRole::Guest:
      return {split_workers ? allowed[1] : allowed[0]};
    case PinRole::Helper:
      if (split_workers) {
        // With just two CPUs the range from the third on would be empty, so helpers share the
        // second with the guest threads.
        if (allowed.size() == 2) return {allowed[1]};
        return std::vector<int>(allowed.begin() + 2, allowed.end());
      }
      return std::vector<int>(allowed.begin() + 1, allowed.end());
  }
  return {};
}

void pin_main_thread() { pin(PinRole::Main); }
void pin_guest_thread() { pin(PinRole::Guest); }
void pin_helper_thread() { pin(PinRole::Helper); }

// The prefix and at most eight hex digits make 14 characters, within the 15 that Linux allows for
// a thread name.
std::string guest_thread_name(uint32_t start) { return "guest_" + hex_address(start); }

void spawn_guest_thread(std::shared_ptr<RuntimeState> state, ThreadStartRequest request) {
  spawn_guest_thread_with_stack(std::move(state), request, kHostThreadStackSize);
}

void spawn_guest_thread_with_stack(std::shared_ptr<RuntimeState> state, ThreadStartRequest request,
                                   size_t host_stack_bytes) {
  RuntimeState& rs = *state;
  auto flag = new_completion_flag(rs);
  auto* start = new ThreadStart{state, flag, request, guest_thread_name(request.start_address)};
  int rc = start_host_thread(guest_thread_entry, start, host_stack_bytes);
  // From a successful start on, the new thread owns the start block and may already have freed it,
  // so it must not be touched here.
  if (rc == 0) return;
  delete start;
  // Nothing will run: finish the handle so that its waiters are released.
  std::fprintf(stderr, "kavrin: cannot start the host thread of guest thread 0x%x: %s\n", request.handle,
               std::strerror(rc));
  finish_thread_entry(rs, request, kThreadStartFailedCode);
  flag->store(true);
}

// A sleeper counts itself before it lets the lock go, and a waker changes what the sleeper
// waits for under that lock, so a waker that sees no sleeper has nobody to wake: it skips the
// system call (every uncontended LeaveCriticalSection raises the signal).
void wait_wakeup(RuntimeState& rs, std::unique_lock<std::mutex>& lock, int64_t timeout_ns) {
  // Read while the lock is still held: a broadcast between the unlock and the futex wait changes
  // the word, and the wait returns at once. Callers must test their condition again, as the return
  // does not say why it ended.
  uint32_t seen = rs.signal_word.load();
  rs.signal_sleepers.fetch_add(1);
  lock.unlock();
  futex_wait(rs.signal_word, seen, timeout_ns);
  rs.signal_sleepers.fetch_sub(1);
  lock.lock();
}

void broadcast_wakeup(RuntimeState& rs) {
  // The word changes before the sleepers are counted, so a thread about to sleep on the old value
  // is turned back by the futex even if it is not woken.
  rs.signal_word.fetch_add(1);
  if (rs.signal_sleepers.load() != 0) futex_wake(rs.signal_word);
}

// Handles two kinds of wait. A yield is a short sleep without the state lock; the others hold the
// lock, try to complete, and sleep between attempts until they succeed, time out or the runtime
// exits.
void run_deferred_wait(RuntimeState& rs, GuestThreadState& thread, GuestContext& ctx, const DeferredWait& wait) {
  if (wait.yields()) {
    const int64_t now = now_ns();
    // A yield within 200 microseconds of the previous one's end counts as part of a spinning loop;
    // a longer gap starts the count anew.
    if (thread.yield_last && now - to_ns(*thread.yield_last) < 200'000) {
      if (thread.yield_count != UINT32_MAX) ++thread.yield_count;
    } else {
      thread.yield_count = 0;
    }
    int64_t ns = 250'000;
    // Repeated yields back off: 250, 500, 1000 and then 2000 microseconds at most. The main thread
    // stays at 250.
    if (thread.identity != kMainThreadId) ns <<= std::min<uint32_t>(thread.yield_count, 3);
    sleep_ns(ns);
    thread.yield_last = from_ns(now_ns());
    return;
  }
  // A real wait breaks the series, so the next yield starts again with the shortest sleep.
  thread.yield_last.reset();
  thread.yield_count = 0;

  auto lock = state_lock(rs);
  if (halt_when_exiting(rs, thread, ctx)) return;
  std::optional<int64_t> deadline;
  // Fixed once before the loop, so wake-ups meant for others do not prolong the timeout. Without a
  // timeout value the wait has no deadline.
  if (std::optional<uint32_t> ms = wait.timeout_ms()) deadline = now_ns() + int64_t(*ms) * kNsPerMs;
  for (;;) {
    HandlerEnv env = make_handler_env(rs, thread);
    // Tried before the deadline is looked at, so a timeout of 0 still gets one attempt, and a wait
    // satisfied at the last moment succeeds.
    if (wait.try_complete(env, ctx)) return;
    int64_t slice = wait.slice_ns();
    if (deadline) {
      const int64_t now = now_ns();
      if (now >= *deadline) return;
      // Never sleeps past the deadline, nor longer than the slice the wait asks for.
      slice = std::min(*deadline - now, slice);
    }
    wait_wakeup(rs, lock, slice);
    if (halt_when_exiting(rs, thread, ctx)) return;
  }
}

void apply_timer_requests(const std::shared_ptr<RuntimeState>& state, std::vector<TimerStartRequest> starts,
                          std::vector<uint32_t> kills) {
  RuntimeState& rs = *state;
  std::unique_lock<std::mutex> lock(rs.timer_mutex);
  // Kills are applied before the starts are added, so a new timer in the same batch is kept even
  // if it has the id of a killed one.
  if (!kills.empty() && !rs.timers.empty()) {
    rs.timers.erase(std::remove_if(rs.timers.begin(), rs.timers.end(),
                                   [&](const TimerEntry& e) {
                                     return e.cancel->load() ||
                                            std::find(kills.begin(), kills.end(), e.id) != kills.end();
                                   }),
                    rs.timers.end());
  }
  const int64_t now = now_ns();
  for (auto& request : starts) {
    // The timer was cancelled between its request and now, so it is never queued.
    if (request.cancel->load()) continue;
    // A delay of 0 counts as 1 ms; a periodic timer without a period would be due again at once,
    // forever.
    const int64_t period = int64_t(std::max<uint32_t>(request.delay, 1)) * kNsPerMs;
    rs.timers.push_back(TimerEntry{from_ns(period), from_ns(now + period), std::move(request.cancel), request.id,
                                   request.callback, request.user_value, request.periodic, request.action});
  }
  if (!rs.timers.empty() && !rs.timer_started) {
    // Set under the lock, so two callers cannot both start a timer thread. The lock is released
    // before new_completion_flag takes threads_mutex, so the two are not held together.
    rs.timer_started = true;
    lock.unlock();
    auto* start = new TimerStart{state, new_completion_flag(rs)};
    if (start_host_thread(timer_thread_entry, start, kHostThreadStackSize) != 0) {
      start->flag->store(true);
      delete start;
    }
  } else {
    lock.unlock();
  }
  // Comes after the list has changed, so a timer thread woken by it sees the new entries and works
  // out its next deadline again.
  rs.timer_word.fetch_add(1);
  futex_wake(rs.timer_word);
}

}  // namespace kavrin
