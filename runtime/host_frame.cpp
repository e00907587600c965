// The host call frame around every import and COM call: the state lock, the handler, then the
// queued thread starts, timer changes, resumes and the deferred wait, unlocked. Also the
// service table of a guest thread and the main thread's first context.
#include "runtime/runtime.h"

#include <chrono>

#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "runtime/win32/d3d8.h"

namespace kavrin {

HandlerEnv make_handler_env(RuntimeState& rs, GuestThreadState& thread) {
  Win32State& win32 = thread.held_state != nullptr ? *thread.held_state : *rs.win32;
  return HandlerEnv{rs.start,   rs.arena,        rs.heap,     rs.vmem,         win32,
                    rs.last_error, rs.aot,       rs.imports,  rs.import_keys,  rs.registry,
                    thread.trap, thread.first_error, thread.identity, rs.image_base};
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

}  // namespace

namespace {

// What one host call frame runs: an import by index, or a Direct3D COM method.
struct HostCall {
  bool com = false;
  uint32_t index = 0;
  uint32_t interface_id = 0;
  uint32_t method = 0;
};

void host_call_frame(GuestThreadState& thread, GuestContext& ctx, const HostCall& call) noexcept {
  RuntimeState& rs = *thread.runtime;
  if (thread.slot) thread_slot(*thread.slot).in_host.exchange(1);
  bool wake = false;
  PendingWait wait;
  std::vector<ThreadStartRequest> starts;
  std::vector<TimerStartRequest> timer_starts;
  std::vector<uint32_t> timer_kills;
  std::vector<uint64_t> resumes;
  bool had_wait = false;
  {
    PerfClock::time_point before_lock{};
    if (thread.perf) before_lock = PerfClock::now();
    auto lock = state_lock(rs);
    PerfClock::time_point locked{};
    if (thread.perf) locked = PerfClock::now();
    thread.lock_held = 1;
    thread.held_state = rs.win32.get();
    HandlerEnv env = make_handler_env(rs, thread);
    if (call.com) {
      d3d8_com_call(env, ctx, call.interface_id, call.method);
    } else {
      invoke_import(env, ctx, call.index);
    }
    Win32State& w = *rs.win32;
    wait = std::exchange(w.sync.pending_wait, PendingWait{});
    had_wait = !std::holds_alternative<std::monostate>(wait);
    starts.swap(w.threads.thread_starts);
    timer_starts.swap(w.time.timer_starts);
    timer_kills.swap(w.time.timer_kills);
    resumes.swap(w.threads.resumes);
    wake = std::exchange(w.sync.wake, false);
    thread.lock_held = 0;
    thread.held_state = nullptr;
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
        if (!had_wait) perf_report(perf, *rs.perf_threads, perf_lookup(rs.imports), false, clock_ticks_per_second());
      } catch (...) {
        // A report that cannot be built is dropped; the guest goes on.
      }
    }
  }
  if (wake) broadcast_wakeup(rs);
  for (uint64_t index : resumes) resume_thread_slot(index);
  for (const auto& request : starts) spawn_guest_thread(thread.runtime, request);
  if (!timer_starts.empty() || !timer_kills.empty()) {
    apply_timer_requests(thread.runtime, std::move(timer_starts), std::move(timer_kills));
  }
  if (had_wait) {
    PerfClock::time_point before_wait{};
    if (thread.perf) before_wait = PerfClock::now();
    run_deferred_wait(rs, thread, ctx, wait);
    if (thread.perf) {
      try {
        ThreadPerf& perf = *thread.perf;
        const PerfClock::time_point after_wait = PerfClock::now();
        perf.wait_ns += ns_between(before_wait, after_wait);
        // A thread that mostly waits makes few calls: it reports by time, under the lock only
        // when a report is due.
        if (after_wait - perf.period_start >= std::chrono::seconds(1)) {
          auto lock = state_lock(rs);
          perf_report(perf, *rs.perf_threads, perf_lookup(rs.imports), true, clock_ticks_per_second());
        }
      } catch (...) {
      }
    }
  }
  if (thread.slot) {
    thread_slot(*thread.slot).in_host.exchange(0);
    park_while_suspended(*thread.slot, rs.exiting);
  }
}

}  // namespace

void host_call_frame_import(GuestThreadState& thread, GuestContext& ctx, uint32_t index) noexcept {
  host_call_frame(thread, ctx, HostCall{false, index, 0, 0});
}

void host_call_frame_com(GuestThreadState& thread, GuestContext& ctx, uint32_t interface_id,
                         uint32_t method) noexcept {
  host_call_frame(thread, ctx, HostCall{true, 0, interface_id, method});
}

void call_import(GuestContext* ctx, uint32_t index) noexcept {
  if (ctx == nullptr || ctx->services == nullptr || ctx->services->thread_state == nullptr) return;
  if (ctx->exit_reason != static_cast<uint32_t>(ExitReason::Running)) return;
  GuestThreadState& thread = *ctx->services->thread_state;
  RuntimeState& rs = *thread.runtime;
  if (rs.exiting.load() && thread.identity != kMainThreadId) {
    ctx->exit_reason = static_cast<uint32_t>(ExitReason::Halt);
    return;
  }
  if (thread.lock_held == 1) {
    HandlerEnv env = make_handler_env(rs, thread);
    invoke_import(env, *ctx, index);
    return;
  }
  host_call_frame_import(thread, *ctx, index);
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
  return ctx;
}

}  // namespace kavrin
