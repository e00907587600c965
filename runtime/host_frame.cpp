// The host call frame around every import and COM call: the state lock, the handler, then the
// queued thread starts, timer changes, resumes and the deferred wait, unlocked. A call from guest
// code that a handler runs does the same after its own handler, letting the held lock go for it.
// Also the service table of a guest thread and the main thread's first context.
#include "runtime/runtime.h"

#include <chrono>
#include <cstring>

#include "runtime/host_math.h"
#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

namespace kavrin {

HandlerEnv make_handler_env(RuntimeState& rs, GuestThreadState& thread) {
  Win32State& win32 = thread.held_state != nullptr ? *thread.held_state : rs.win32->state();
  return HandlerEnv{rs.start,   rs.arena,        rs.heap,     rs.vmem,         win32,
                    rs.last_error, rs.aot,       rs.imports,  rs.import_keys,  rs.registry,
                    thread.trap, thread.first_error, thread.identity, rs.image_base,
                    rs.win32->traces_imports()};
}

namespace {

uint64_t ns_between(PerfClock::time_point a, PerfClock::time_point b) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

PerfImportLookup perf_lookup(const ImportTable& imports) {
  return [&imports](uint32_t index) -> std::optional<PerfImportLabel> {
    if (index >= imports.size()) return std::nullopt;
    return PerfImportLabel{imports[index].dll, &imports[index].name};
  };
}

PerfComLookup perf_interfaces(const SystemLayer& layer) {
  return [&layer](uint32_t interface_id) { return layer.com_interface_name(interface_id); };
}

}  // namespace

namespace {

// What one host call frame runs: an import by index, or a COM method.
struct HostCall {
  bool com = false;
  uint32_t index = 0;
  uint32_t interface_id = 0;
  uint32_t method = 0;
};

void run_body(RuntimeState& rs, HandlerEnv& env, GuestContext& ctx, const HostCall& call) {
  if (call.com) {
    rs.win32->call_com(env, ctx, call.interface_id, call.method);
  } else {
    invoke_import(env, ctx, call.index);
  }
}

// Without the state lock: wake, resumes, thread starts, timer changes, then the wait.
void run_after_call(GuestThreadState& thread, GuestContext& ctx, AfterCall& after) {
  RuntimeState& rs = *thread.runtime;
  if (after.wake) broadcast_wakeup(rs);
  for (uint64_t index : after.resumes) resume_thread_slot(index);
  for (const auto& request : after.starts) spawn_guest_thread(thread.runtime, request);
  if (!after.timer_starts.empty() || !after.timer_kills.empty()) {
    apply_timer_requests(thread.runtime, std::move(after.timer_starts), std::move(after.timer_kills));
  }
  if (!after.has_wait()) return;
  PerfClock::time_point before_wait{};
  if (thread.perf) before_wait = PerfClock::now();
  run_deferred_wait(rs, thread, ctx, *after.wait);
  if (thread.perf) {
    try {
      ThreadPerf& perf = *thread.perf;
      const PerfClock::time_point after_wait = PerfClock::now();
      perf.wait_ns += ns_between(before_wait, after_wait);
      // A thread that mostly waits makes few calls: it reports by time, under the lock only
      // when a report is due.
      if (after_wait - perf.period_start >= std::chrono::seconds(1)) {
        auto lock = state_lock(rs);
        perf_report(perf, *rs.perf_threads, perf_lookup(rs.imports), perf_interfaces(*rs.win32), true,
                    clock_ticks_per_second());
      }
    } catch (...) {
    }
  }
}

void host_call_frame(GuestThreadState& thread, GuestContext& ctx, const HostCall& call) noexcept {
  RuntimeState& rs = *thread.runtime;
  if (thread.slot) thread_slot(*thread.slot).in_host.exchange(1);
  AfterCall after;
  {
    PerfClock::time_point before_lock{};
    if (thread.perf) before_lock = PerfClock::now();
    auto lock = state_lock(rs);
    PerfClock::time_point locked{};
    if (thread.perf) locked = PerfClock::now();
    thread.lock_held = 1;
    thread.held_state = &rs.win32->state();
    thread.held_lock = &lock;
    HandlerEnv env = make_handler_env(rs, thread);
    run_body(rs, env, ctx, call);
    after = rs.win32->take_after_call();
    thread.lock_held = 0;
    thread.held_state = nullptr;
    thread.held_lock = nullptr;
    if (thread.perf) {
      try {
        ThreadPerf& perf = *thread.perf;
        perf.lock_ns += ns_between(before_lock, locked);
        uint64_t ns = ns_between(locked, PerfClock::now());
        if (call.com) {
          perf_count_com(perf, call.interface_id, call.method, ns);
        } else {
          perf_count_import(perf, call.index, ns);
        }
        if (!after.has_wait()) {
          perf_report(perf, *rs.perf_threads, perf_lookup(rs.imports), perf_interfaces(*rs.win32), false,
                      clock_ticks_per_second());
        }
      } catch (...) {
        // A report that cannot be built is dropped; the guest goes on.
      }
    }
  }
  run_after_call(thread, ctx, after);
  if (thread.slot) {
    thread_slot(*thread.slot).in_host.exchange(0);
    park_while_suspended(*thread.slot, rs.exiting);
  }
}

// A call made by guest code that a handler runs (a window procedure, a comparator): the thread
// already holds the lock. What the call left is carried out now, as after a call from the top
// level, with the lock let go meanwhile; the handler further up finds it held again and must
// re-read whatever other threads may have changed.
void nested_host_call(GuestThreadState& thread, GuestContext& ctx, const HostCall& call) noexcept {
  RuntimeState& rs = *thread.runtime;
  HandlerEnv env = make_handler_env(rs, thread);
  run_body(rs, env, ctx, call);
  if (thread.held_lock == nullptr) return;
  AfterCall after = rs.win32->take_after_call();
  if (after.empty()) return;
  std::unique_lock<std::mutex>& lock = *thread.held_lock;
  lock.unlock();
  run_after_call(thread, ctx, after);
  // The frame further up keeps the slot in host code; a suspension that arrived meanwhile
  // takes effect here, where no lock is held.
  if (thread.slot) park_while_suspended(*thread.slot, rs.exiting);
  lock.lock();
}

void host_call(GuestThreadState& thread, GuestContext& ctx, const HostCall& call) noexcept {
  if (thread.lock_held == 1) return nested_host_call(thread, ctx, call);
  host_call_frame(thread, ctx, call);
}

}  // namespace

void host_call_import(GuestThreadState& thread, GuestContext& ctx, uint32_t index) noexcept {
  host_call(thread, ctx, HostCall{false, index, 0, 0});
}

void host_call_com(GuestThreadState& thread, GuestContext& ctx, uint32_t interface_id,
                   uint32_t method) noexcept {
  host_call(thread, ctx, HostCall{true, 0, interface_id, method});
}

namespace {

// A handler that needs neither the lock nor the work after it runs bare (timed calls keep the
// frame, where they are counted).
bool runs_unlocked(const RuntimeState& rs, const GuestThreadState& thread, uint32_t index) {
  return index < rs.unlocked_imports.size() && rs.unlocked_imports[index].handler != nullptr && !thread.perf;
}

[[gnu::noinline]] void call_import_framed(GuestContext* ctx, uint32_t index) noexcept {
  if (ctx == nullptr || ctx->services == nullptr || ctx->services->thread_state == nullptr) return;
  if (ctx->exit_reason != static_cast<uint32_t>(ExitReason::Running)) return;
  GuestThreadState& thread = *ctx->services->thread_state;
  RuntimeState& rs = *thread.runtime;
  if (rs.exiting.load() && thread.identity != kMainThreadId) {
    ctx->exit_reason = static_cast<uint32_t>(ExitReason::Halt);
    return;
  }
  if (runs_unlocked(rs, thread, index)) {
    // Nothing in it changes between such calls: what could is refused to them.
    if (!thread.unlocked_env) thread.unlocked_env.emplace(make_handler_env(rs, thread));
    invoke_unlocked(*thread.unlocked_env, *ctx, index, rs.unlocked_imports[index]);
    return;
  }
  host_call_import(thread, *ctx, index);
}

}  // namespace

KAVRIN_SERVICE_ABI void call_import(GuestContext* ctx, uint32_t index) noexcept {
  // The unlocked import of a running thread whose environment is made, in line; anything else,
  // decided again from the start, out of line.
  if (ctx != nullptr && ctx->services != nullptr && ctx->services->thread_state != nullptr &&
      ctx->exit_reason == static_cast<uint32_t>(ExitReason::Running)) {
    GuestThreadState& thread = *ctx->services->thread_state;
    const RuntimeState& rs = *thread.runtime;
    if (runs_unlocked(rs, thread, index) && thread.unlocked_env &&
        !(rs.exiting.load() && thread.identity != kMainThreadId)) {
      invoke_unlocked(*thread.unlocked_env, *ctx, index, rs.unlocked_imports[index]);
      return;
    }
  }
  call_import_framed(ctx, index);
}

void fill_service_table(ServiceTable& table, GuestThreadState& thread) {
  table.thread_state = &thread;
  table.call_va = call_va;
  table.call_import = call_import;
  table.call_com = call_com;
  table.materialize_flags = materialize_flags;
  table.x87_op = x87_op;
  table.cpuid = cpuid;
  table.rdtsc = rdtsc;
  table.unsupported_instruction = unsupported_instruction;
  table.service_nop = service_nop;
  table.rep_movs = rep_movs;
  table.rep_stos = rep_stos;
  // A timed thread counts every import in the frame.
  const RuntimeState& rs = *thread.runtime;
  table.import_rows = thread.perf ? rs.framed_import_rows.data() : rs.import_rows.data();
  // Generated code finishes some imports in line where their typed row entry would run: the same
  // pages, the same last-import label, and the row call whenever that entry would not run bare
  // (a guest thread once the process ends; framed rows carry no label).
  static constexpr uint8_t kNever = 0;
  thread.inline_imports.committed = rs.arena.committed.get();
  thread.inline_imports.committed_pages = rs.arena.committed_pages.get();
  thread.inline_imports.last_import = reinterpret_cast<const void* volatile*>(&g_last_import.current);
  static_assert(sizeof(rs.exiting) == 1 && std::atomic<bool>::is_always_lock_free);
  thread.inline_imports.stopping =
      thread.identity == kMainThreadId ? &kNever : reinterpret_cast<const uint8_t*>(&rs.exiting);
  fill_inline_math(thread.inline_imports);
  thread.inline_imports.memmove = std::memmove;
  thread.inline_imports.memset = std::memset;
  table.inline_imports = &thread.inline_imports;
}

GuestContext make_main_context(const RuntimeState& state, uint32_t eip) {
  GuestContext ctx{};
  ctx.memory_base = reinterpret_cast<uint64_t>(state.arena_base);
  ctx.gpr[kEsp] = kMainStackPointer;
  ctx.eip = eip;
  ctx.fs_base = kTebAddress;
  ctx.gs_base = 0;
  ctx.eflags = 0x2;
  ctx.mxcsr = 0x1F80;
  ctx.x87_fcw = 0x027F;
  ctx.x87_ftw = 0xFFFF;
  if (state.aot.call_entries != nullptr) {
    ctx.call_first = state.aot.call_first;
    ctx.call_count = state.aot.call_count;
    ctx.call_entries = state.aot.call_entries;
  }
  return ctx;
}

}  // namespace kavrin
