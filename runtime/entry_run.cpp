// Running the entry point on the main thread, and asking the other threads to stop after it.
#include "runtime/runtime.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/settings.h"
#include "runtime/threads.h"

namespace kavrin {

namespace {

// Runs the guest's entry point on the calling thread: it builds a context, pushes the arguments
// and a return sentinel on the guest stack, calls the compiled function and turns the final
// context into an ExitRecord. The fault report is in place only around that call. Afterwards
// shutdown sets the exiting flag, wakes the threads sleeping on the two futex words and waits a
// bounded time for the others to finish.
void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void shutdown(RuntimeState& rs) {
  rs.exiting = true;
  // Other threads halt at their next call_va: calls through pointers must go there again.
  forget_call_entries(rs.aot);
  if (rs.adxm.active) adxm_notify_all(rs.adxm);
  resume_all_threads();
  // The word changes before the wake, so a thread about to sleep on the old value returns at once
  // instead of missing the wake.
  rs.signal_word.fetch_add(1);
  futex_wake_all(rs.signal_word);
  rs.timer_word.fetch_add(1);
  futex_wake_all(rs.timer_word);
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  {
    std::lock_guard<std::mutex> guard(rs.threads_mutex);
    // Taking the list out under the lock lets the polling below run without holding threads_mutex.
    flags.swap(rs.threads);
  }
  // Ten scans with 5 ms between them, so about 50 ms at most; threads still running then are not
  // waited for.
  for (int scan = 0; scan < 10; ++scan) {
    bool all = true;
    for (const auto& f : flags) {
      if (!f->load()) {
        all = false;
        break;
      }
    }
    if (all) break;
    timespec rest{0, 5'000'000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace


Result<ExitRecord, RuntimeError> run_entry(const std::shared_ptr<RuntimeState>& state, uint32_t entry,
                                           const std::vector<uint32_t>& args) {
  RuntimeState& rs = *state;
  CompiledFn fn = reinterpret_cast<CompiledFn>(const_cast<uint8_t*>(find_function(rs.aot, entry)));
  if (fn == nullptr) return err(RuntimeError::EntryVa{entry});
  rs.exiting = false;

  GuestContext ctx = make_main_context(rs, entry);
  {
    auto lock = state_lock(rs);
    // Pushed in reverse, so for arguments A, B the entry finds the sentinel at ESP, A at ESP+4 and
    // B at ESP+8.
    std::vector<uint32_t> words(args.rbegin(), args.rend());
    words.push_back(kReturnSentinel);
    for (uint32_t word : words) {
      uint32_t esp = ctx.gpr[kEsp];
      if (esp < 4) return err(RuntimeError::Arena{ArenaError::NullGuard{0}});
      esp -= 4;
      auto ok = arena_check_writable(rs.arena, esp, 4);
      if (!ok) return err(RuntimeError::Arena{ok.error()});
      std::memcpy(rs.arena.host(esp), &word, 4);
      ctx.gpr[kEsp] = esp;
    }
  }

  GuestThreadState thread;
  thread.runtime = state;
  thread.identity = kMainThreadId;
  if (perf_enabled()) thread.perf = new_thread_perf(std::nullopt);
  ServiceTable table;
  fill_service_table(table, thread);
  ctx.services = &table;

  struct sigaction previous {};
  const bool installed = install_fault_report(rs, &ctx, &previous);

  pin_main_thread();
  fn(&ctx);

  // The report holds a pointer to ctx, a local of this function, so it has to be cleared before
  // returning.
  remove_fault_report(installed, previous);
  shutdown(rs);

  if (thread.first_error) return err(std::move(*thread.first_error));
  uint32_t reason = ctx.exit_reason;
  if (reason > 7) {
    reason = static_cast<uint32_t>(ExitReason::HostTrap);
  } else if (reason == 0) {
    reason = ctx.eip == kReturnSentinel ? static_cast<uint32_t>(ExitReason::Returned) : 0;
  }
  ExitRecord record{thread.trap, reason, ctx.exit_detail, ctx.gpr[kEax], ctx.eip, ctx.gpr[kEsp]};
  thread.runtime.reset();
  return record;
}

}  // namespace kavrin
