// Waits, guest threads and TLS, time and timers, exceptions and non-local jumps in real programs
// (tests/guest/special/{waits,threads_tls,time_calendar,nonlocal_jumps,throw_main,
// longjmp_returned}.c), recompiled for this host and run whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtime/recompiled_program.h"

namespace kavrin {
namespace {

using test::failed_checks;
using test::ProgramRun;
using test::ProgramSetting;
using RecompiledWin32 = test::RecompiledProgramTest;

// One row drives one run of a guest program. The position of a name in `checks` is the bit it
// labels in the program's result, so names must follow the order of the guest's bits, or a failure
// is reported under the wrong name.
struct ChecksCase {
  const char* program;
  std::vector<std::string> checks;  // one name per bit, lowest first
  // Empty for programs that run with the defaults. The zone string of time_calendar is in POSIX TZ
  // form, where the sign is reversed: -5:30 puts local time 5:30 ahead of UTC.
  ProgramSetting setting;
};

const ChecksCase kCases[] = {
    {"waits",
     {"increment-wraps", "decrement-wraps", "exchange", "closed-fails", "unknown-fails", "pseudo-signalled",
      "close-ends-wait", "pulse-wakes", "pulse-leaves-reset", "auto-reset", "manual-reset", "set-wakes-waiter",
      "mutex-recursive", "mutex-owner-only"},
     {}},
    {"threads_tls",
     {"tls-shared", "tls-reuse", "tls-errors", "thread-id", "main-priority", "worker-priority", "priority-error",
      "exit-code-closed", "exit-code-self", "many-threads", "big-allocation"},
     {}},
    {"time_calendar",
     {"frequency", "counter", "clock", "round-trips", "invalid-dates", "filetime-limit", "local-offset",
      "event-timer", "pulse-timer", "kill-twice"},
     {{}, "<+0530>-5:30"}},
    {"nonlocal_jumps",
     {"setjmp-zero", "value-back", "zero-is-one", "locals-kept", "worker-jumps", "throw-ends-worker",
      "main-goes-on"},
     {}},
};

TEST_F(RecompiledWin32, EveryCheckOfTheProgramsHolds) {
  for (const ChecksCase& c : kCases) {
    SCOPED_TRACE(c.program);
    ProgramRun r;
    // The skip returns from the whole test, so programs later in the table are not run either.
    if (!run(c.program, r, c.setting)) GTEST_SKIP() << c.program << " not built";
    // The 14 names of waits give 0x3FFF. The shift needs fewer than 32 names.
    const uint32_t all = (1u << c.checks.size()) - 1;
    ASSERT_TRUE(r.halted) << r.out << r.err;
    EXPECT_EQ(r.checks, all) << "failed: " << failed_checks(r.checks, c.checks);
    EXPECT_NE(r.out.find("Guest ExitProcess code: " + std::to_string(all) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // A host exit status keeps only the low 8 bits: 0x3FFF arrives as 255, while the 127 of
    // nonlocal_jumps arrives whole.
    EXPECT_EQ(r.status, int(all & 0xFF));
  }
}

TEST_F(RecompiledWin32, AThrowOnTheMainThreadAndALongjmpIntoAReturnedFunctionEndTheRun) {
  const struct {
    const char* program;
    const char* reason;
  } cases[] = {
      {"throw_main", "Exit reason: GuestException (detail=0x12345678,"},
      {"longjmp_returned", "Exit reason: Longjmp (detail=0x00000000, EAX=0x00000003,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramRun r;
    if (!run(c.program, r)) GTEST_SKIP() << c.program << " not built";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind(c.reason, 0), 0u) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace kavrin
