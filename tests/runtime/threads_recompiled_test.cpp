// Guest threads and multimedia timers in real programs: C compiled by mingw, recompiled for this
// host's architecture and run whole. Each program ends with ExitProcess and one bit per check
// that held (tests/guest/special/threads_*.c).
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::RunOutput;
using test::ScratchDirTest;
using test::g_start_cpus;
using test::allowed_cpus;


struct ProgramRun : RunOutput {
  uint32_t checks = 0;  // the ExitProcess code
  bool halted = false;
  double seconds = 0;
};

class RecompiledThreads : public ScratchDirTest {
 protected:

  // Runs <name>.exe with its image for this host, headless; `cpus` (when given) restricts it as
  // taskset does. False when the program or its image was not built.
  bool run(const std::string& name, ProgramRun& r, std::vector<int> cpus = {}) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    auto begin = std::chrono::steady_clock::now();
    static_cast<RunOutput&>(r) = test::output_of_child(dir_, [&] {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      return runtime_main({"kavrin-runtime", exe, aot, "--headless"});
    });
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string halt = "Exit reason: Halt (detail=0x";
    r.halted = r.out.rfind(halt, 0) == 0;
    if (r.halted) r.checks = uint32_t(std::stoul(r.out.substr(halt.size(), 8), nullptr, 16));
    return true;
  }

};

// The names of the checks that did not hold.
std::string failed(uint32_t checks, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!(checks & (1u << i))) out += names[i] + " ";
  }
  return out;
}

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
    if (!run("threads_sync", r, cpus)) GTEST_SKIP() << "threads_sync not built";
    const uint32_t all = (1u << kSyncChecks.size()) - 1;
    ASSERT_TRUE(r.halted) << r.out << r.err;
    EXPECT_EQ(r.checks, all) << "failed: " << failed(r.checks, kSyncChecks) << "(cpus " << cpus.size() << ")";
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
  EXPECT_EQ(r.checks, all) << "failed: " << failed(r.checks, kTimerChecks);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, int(all));
  // A waiter, a spinner and an armed timer are left behind; this only catches a hang.
  EXPECT_LT(r.seconds, 60.0);
}

}  // namespace
}  // namespace kavrin
