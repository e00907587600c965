// Guest threads and multimedia timers in real programs: C compiled by mingw, recompiled for this
// host's architecture and run whole. Each program ends with ExitProcess and one bit per check
// that held (tests/guest/special/threads_*.c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtime/recompiled_program.h"

namespace kavrin {
namespace {

using test::failed_checks;
using test::g_start_cpus;
using test::ProgramRun;
using RecompiledThreads = test::RecompiledProgramTest;

const std::vector<std::string> kSyncChecks = {
    "section-count", "mutex-sum",     "still-active",  "exit-codes",  "joins",
    "not-run-yet",   "resumed-runs",  "yield-sees-flag", "suspend-answers", "stays-still",
    "moves-again",   "wait-times-out", "spinner-code", "spin-sees-store"};

const std::vector<std::string> kTimerChecks = {"five-ticks",   "killed-inside", "one-shot-once", "callback-args",
                                               "distinct-ids", "clock-moves",   "workers-running"};

TEST_F(RecompiledThreads, WorkersShareWorkAreSuspendedResumedAndJoinedWithTheirExitCodes) {
  ASSERT_FALSE(g_start_cpus.empty());
  // The runtime's own pinning (the main thread and the workers on one CPU), then one CPU only.
  const std::vector<std::vector<int>> cpu_sets = {{}, {g_start_cpus[0]}};
  for (const auto& cpus : cpu_sets) {
    ProgramRun r;
    if (!run("threads_sync", r, {cpus})) GTEST_SKIP() << "threads_sync not built";
    const uint32_t all = (1u << kSyncChecks.size()) - 1;
    ASSERT_TRUE(r.halted) << r.out << r.err;
    EXPECT_EQ(r.checks, all) << "failed: " << failed_checks(r.checks, kSyncChecks) << "(cpus " << cpus.size() << ")";
    EXPECT_NE(r.out.find("Guest ExitProcess code: " + std::to_string(all) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, int(all & 0xFF));
  }
}

TEST_F(RecompiledThreads, TimersTickAndAreKilledAndARunWithEndlessWorkersStillExits) {
  ProgramRun r;
  if (!run("threads_timers", r)) GTEST_SKIP() << "threads_timers not built";
  const uint32_t all = (1u << kTimerChecks.size()) - 1;
  ASSERT_TRUE(r.halted) << r.out << r.err;
  EXPECT_EQ(r.checks, all) << "failed: " << failed_checks(r.checks, kTimerChecks);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, int(all));
  // A waiter, a spinner and an armed timer are left behind; this only catches a hang.
  EXPECT_LT(r.seconds, 60.0);
}

}  // namespace
}  // namespace kavrin
