// Whole runs with guest threads, events, mutexes, critical sections, suspension, priorities,
// pinning and multimedia timers. Guest functions are host-code bodies (see guest_program.h), so
// the same runs happen natively and under qemu on AArch64.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "runtime/threads.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/guest_program.h"

namespace kavrin {
namespace {

using namespace test;

// Import slots, in the order of the program's import list.
enum Slot : uint32_t {
  kCreateThread,
  kWait,
  kGetExitCodeThread,
  kCreateEventA,
  kSetEvent,
  kCreateMutexA,
  kReleaseMutex,
  kEnterCs,
  kLeaveCs,
  kSleep,
  kSuspendThread,
  kResumeThread,
  kSetThreadPriority,
  kExitThread,
  kPulseEvent,
  kCloseHandle,
  kGetTickCount,
  kTimeSetEvent,
  kTimeKillEvent,
  kBeginThread,
};

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWorker = 0x401100, kWorker2 = 0x401200, kCallback = 0x401300, kCallback2 = 0x401400;
// Variables in .data.
constexpr uint32_t kV = kDataVa;
uint32_t var(uint32_t n) { return kV + 4 * n; }

std::vector<PeBuilder::Import> all_imports() {
  return {import_of("KERNEL32.dll", {"CreateThread", "WaitForSingleObject", "GetExitCodeThread", "CreateEventA",
                                     "SetEvent", "CreateMutexA", "ReleaseMutex", "EnterCriticalSection",
                                     "LeaveCriticalSection", "Sleep", "SuspendThread", "ResumeThread",
                                     "SetThreadPriority", "ExitThread", "PulseEvent", "CloseHandle",
                                     "GetTickCount"}),
          import_of("WINMM.dll", {"timeSetEvent", "timeKillEvent"}), import_of("msvcrt.dll", {"_beginthread"})};
}



uint32_t param(GuestContext* c) { return load32(c, c->gpr[kEsp] + 4); }

struct TimedRun : RunOutput {
  double seconds = 0;
};


class ThreadsRun : public ScratchDirTest {
 protected:

  // Runs the program headless in a child; `cpus` (when given) restricts it as taskset does.
  TimedRun run(const GuestProgram& program, std::vector<int> cpus = {}, bool multicore = false) {
    auto [exe, aot] = write_program(dir_, program);
    auto begin = std::chrono::steady_clock::now();
    TimedRun r;
    static_cast<RunOutput&>(r) = output_of_child(dir_, [&] {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      if (multicore) setenv("KAVRIN_MULTICORE", "1", 1);
      return runtime_main({"kavrin-runtime", exe, aot, "--headless"});
    });
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return r;
  }

};

// ---- Events, a mutex and a critical section; joins and exit codes ---------------------------

enum ExchangeVar { kCounter, kSum, kMutex, kGo, kDone1, kDone2, kH1, kH2, kTid1, kCode1, kCode2, kEarly, kCs = 32 };

void exchange_worker(GuestContext* c) {
  const uint32_t me = param(c);
  for (int i = 0; i < 50; ++i) {
    API(kEnterCs, {var(kCs)});
    uint32_t v = vload(c, var(kCounter));
    API(kSleep, {0});  // the other worker may run here; the section keeps it out
    vstore(c, var(kCounter), v + 1);
    API(kLeaveCs, {var(kCs)});
  }
  API(kWait, {vload(c, var(kMutex)), kInfinite});
  uint32_t sum = vload(c, var(kSum));
  API(kSleep, {1});
  vstore(c, var(kSum), sum + me);
  API(kReleaseMutex, {vload(c, var(kMutex))});
  API(kSetEvent, {vload(c, var(me == 1 ? kDone1 : kDone2))});
  API(kWait, {vload(c, var(kGo)), kInfinite});
  c->gpr[kEax] = 40 + me;
  ret(c, 4);
}

void exchange_main(GuestContext* c) {
  API(kCreateMutexA, {0, 0, 0});
  vstore(c, var(kMutex), eax(c));
  API(kCreateEventA, {0, 1, 0, 0});  // manual reset: releases both workers
  vstore(c, var(kGo), eax(c));
  API(kCreateEventA, {0, 0, 0, 0});
  vstore(c, var(kDone1), eax(c));
  API(kCreateEventA, {0, 0, 0, 0});
  vstore(c, var(kDone2), eax(c));
  API(kCreateThread, {0, 0, kWorker, 1, 0, var(kTid1)});
  vstore(c, var(kH1), eax(c));
  push(c, 2);  // _beginthread(worker, 0, 2), cdecl
  push(c, 0);
  push(c, kWorker);
  if (!call_import_slot(c, kBeginThread, 0x401F00)) return;
  c->gpr[kEsp] += 12;
  vstore(c, var(kH2), eax(c));
  API(kWait, {vload(c, var(kDone1)), kInfinite});
  uint32_t waits = eax(c);
  API(kWait, {vload(c, var(kDone2)), kInfinite});
  waits |= eax(c);
  API(kGetExitCodeThread, {vload(c, var(kH1)), var(kEarly)});
  API(kSetEvent, {vload(c, var(kGo))});
  API(kWait, {vload(c, var(kH1)), kInfinite});
  waits |= eax(c);
  API(kWait, {vload(c, var(kH2)), kInfinite});
  waits |= eax(c);
  API(kGetExitCodeThread, {vload(c, var(kH1)), var(kCode1)});
  API(kGetExitCodeThread, {vload(c, var(kH2)), var(kCode2)});
  c->gpr[kEax] = vload(c, var(kCounter)) | vload(c, var(kSum)) << 8 | (vload(c, var(kCode1)) - 40) << 12 |
                 (vload(c, var(kCode2)) - 40) << 16 | uint32_t(vload(c, var(kEarly)) == 259) << 20 |
                 uint32_t(vload(c, var(kTid1)) == vload(c, var(kH1))) << 21 | uint32_t(waits == 0) << 22;
  ret(c);
}

TEST_F(ThreadsRun, WorkersExchangeWorkThroughEventsAMutexAndACriticalSectionAndJoin) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, exchange_main}, {kWorker, exchange_worker}};
  TimedRun r = run(p);
  // 100 increments, sum 1 + 2, exit codes 41 and 42, 259 while running, the thread id, all waits 0.
  EXPECT_EQ(r.out, returned_with(100 | 3 << 8 | 1 << 12 | 2 << 16 | 1 << 20 | 1 << 21 | 1 << 22));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---- Sleep(0) spinning on one CPU -----------------------------------------------------------

void flag_worker(GuestContext* c) {
  vstore(c, var(0), 1);
  c->gpr[kEax] = 9;
  ret(c, 4);
}

void spin_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  const uint32_t h = eax(c);
  uint32_t spins = 0;
  while (vload(c, var(0)) == 0 && spins < 400000) {
    API(kSleep, {0});
    ++spins;
  }
  API(kWait, {h, kInfinite});
  c->gpr[kEax] = vload(c, var(0)) | eax(c) << 4;
  ret(c);
}

TEST_F(ThreadsRun, SleepZeroSpinningLetsAWorkerRunOnOneCpu) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, spin_main}, {kWorker, flag_worker}};
  const std::vector<int>& cpus = g_start_cpus;
  ASSERT_FALSE(cpus.empty());
  TimedRun one = run(p, {cpus[0]});
  EXPECT_EQ(one.out, returned_with(1));
  if (cpus.size() >= 2) {  // two CPUs allowed: pinning puts the main thread and the worker together
    TimedRun two = run(p, {cpus[0], cpus[1]});
    EXPECT_EQ(two.out, returned_with(1));
  }
}

// ---- Created suspended, resumed later -------------------------------------------------------

void suspended_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 4 /* CREATE_SUSPENDED */, 0});
  const uint32_t h = eax(c);
  API(kSleep, {30});
  const uint32_t before = vload(c, var(0));
  API(kResumeThread, {h});
  const uint32_t first = eax(c);
  API(kResumeThread, {h});
  const uint32_t second = eax(c);
  API(kWait, {h, 5000});
  const uint32_t waited = eax(c);
  API(kGetExitCodeThread, {h, var(1)});
  c->gpr[kEax] = before | first << 4 | second << 8 | waited << 12 | vload(c, var(0)) << 16 | vload(c, var(1)) << 20;
  ret(c);
}

TEST_F(ThreadsRun, AThreadCreatedSuspendedRunsOnlyAfterResumeThread) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, suspended_main}, {kWorker, flag_worker}};
  TimedRun r = run(p);
  // Not run before; ResumeThread answers 1 then 0; the wait succeeds; ran; exit code 9.
  EXPECT_EQ(r.out, returned_with(0 | 1 << 4 | 0 << 8 | 0 << 12 | 1 << 16 | 9 << 20));
}

// ---- SuspendThread stops a spinning worker; ResumeThread restarts it ------------------------

enum SpinVar { kSpins, kStop, kSpins2, kStop2 };

void spinning_worker(GuestContext* c) {
  while (vload(c, var(kStop)) == 0) vadd(c, var(kSpins), 1);
  c->gpr[kEax] = 5;
  ret(c, 4);
}

void spinning_worker2(GuestContext* c) {
  while (vload(c, var(kStop2)) == 0) vadd(c, var(kSpins2), 1);
  c->gpr[kEax] = 6;
  ret(c, 4);
}

void suspend_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  const uint32_t h = eax(c);
  API(kSleep, {20});
  API(kSuspendThread, {h});
  uint32_t result = eax(c);  // 0: was running
  API(kSuspendThread, {h});
  result |= eax(c) << 1;  // 1: already suspended
  // The signal lands when the worker next gets a CPU, which on a loaded machine can take a
  // while: look for one quiet window, and give up only if the counter never stops.
  uint32_t parked = 0;
  bool still = false;
  for (int i = 0; i < 50 && !still; ++i) {
    API(kSleep, {20});
    parked = vload(c, var(kSpins));
    API(kSleep, {40});
    still = vload(c, var(kSpins)) == parked;
  }
  result |= uint32_t(still) << 2;
  API(kResumeThread, {h});
  result |= eax(c) << 3;
  uint32_t resumed = 0;
  for (int i = 0; i < 200 && vload(c, var(kSpins)) == parked; ++i) API(kSleep, {5});
  resumed = vload(c, var(kSpins)) != parked;
  result |= resumed << 4;
  vstore(c, var(kStop), 1);
  API(kWait, {h, 5000});
  result |= eax(c) << 8;

  // The ended thread's slot now belongs to a new worker: suspending the old handle leaves it be.
  API(kCreateThread, {0, 0, kWorker2, 0, 0, 0});
  const uint32_t h2 = eax(c);
  API(kSleep, {20});
  API(kSuspendThread, {h});
  API(kResumeThread, {h});
  API(kSleep, {20});
  const uint32_t seen = vload(c, var(kSpins2));
  for (int i = 0; i < 200 && vload(c, var(kSpins2)) == seen; ++i) API(kSleep, {5});
  result |= uint32_t(vload(c, var(kSpins2)) != seen) << 12;
  vstore(c, var(kStop2), 1);
  API(kWait, {h2, 5000});
  result |= eax(c) << 16;
  c->gpr[kEax] = result;
  ret(c);
}

TEST_F(ThreadsRun, SuspendThreadStopsASpinningWorkerAndResumeThreadRestartsIt) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, suspend_main}, {kWorker, spinning_worker}, {kWorker2, spinning_worker2}};
  TimedRun r = run(p);
  EXPECT_EQ(r.out, returned_with(0 | 1 << 1 | 1 << 2 | 1 << 3 | 1 << 4 | 0 << 8 | 1 << 12 | 0 << 16));
  EXPECT_EQ(r.err, "");
}

// ---- ExitThread and SuspendThread on the calling thread -------------------------------------

void self_suspending_worker(GuestContext* c) {
  API(kSuspendThread, {0xFFFFFFFE});
  vstore(c, var(1), eax(c) + 1);  // 1: it answered 0, after the resume
  API(kExitThread, {77});
  vstore(c, var(2), 1);  // never reached
  ret(c, 4);
}

void self_suspend_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  const uint32_t h = eax(c);
  API(kSleep, {40});
  const uint32_t before = vload(c, var(1));
  // On a loaded machine (or under qemu) the worker may not have suspended itself yet; a resume
  // of a running thread answers 0 and does nothing, so try again until one lands.
  uint32_t was = 0;
  for (int i = 0; i < 400 && was == 0; ++i) {
    API(kResumeThread, {h});
    was = eax(c);
    if (was == 0) API(kSleep, {5});
  }
  API(kWait, {h, 5000});
  API(kGetExitCodeThread, {h, var(3)});
  c->gpr[kEax] = before | was << 4 | vload(c, var(1)) << 8 | vload(c, var(2)) << 12 | vload(c, var(3)) << 16;
  ret(c);
}

TEST_F(ThreadsRun, ASelfSuspendedThreadWaitsForResumeAndExitThreadSetsItsExitCode) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, self_suspend_main}, {kWorker, self_suspending_worker}};
  TimedRun r = run(p);
  EXPECT_EQ(r.out, returned_with(0 | 1 << 4 | 1 << 8 | 0 << 12 | 77 << 16));
}

// ---- Multimedia timers ----------------------------------------------------------------------

enum TimerVar { kTicks, kOneShot, kPeriodicId, kOneShotId, kKilledFromInside };

// Periodic: counts, and kills itself from inside on the fifth tick.
void periodic_callback(GuestContext* c) {
  const uint32_t id = load32(c, c->gpr[kEsp] + 4);
  const uint32_t user = load32(c, c->gpr[kEsp] + 12);
  if (user != 0xC0FFEE) return ret(c, 20);
  vadd(c, var(kTicks), 1);
  if (vload(c, var(kTicks)) == 5) {
    API(kTimeKillEvent, {id});
    vstore(c, var(kKilledFromInside), 1);
  }
  ret(c, 20);
}

void one_shot_callback(GuestContext* c) {
  vadd(c, var(kOneShot), 1);
  ret(c, 20);
}

void timers_main(GuestContext* c) {
  API(kTimeSetEvent, {5, 1, kCallback, 0xC0FFEE, 1 /* TIME_PERIODIC */});
  vstore(c, var(kPeriodicId), eax(c));
  API(kTimeSetEvent, {10, 1, kCallback2, 0, 0});
  vstore(c, var(kOneShotId), eax(c));
  for (int i = 0; i < 400 && (vload(c, var(kKilledFromInside)) == 0 || vload(c, var(kOneShot)) == 0); ++i) {
    API(kSleep, {5});
  }
  API(kSleep, {50});  // a timer that was not stopped would tick again meanwhile
  c->gpr[kEax] = vload(c, var(kTicks)) | vload(c, var(kOneShot)) << 8 | vload(c, var(kPeriodicId)) << 16 |
                 vload(c, var(kOneShotId)) << 24;
  ret(c);
}

TEST_F(ThreadsRun, APeriodicTimerTicksUntilKilledFromItsCallbackAndAOneShotTimerFiresOnce) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, timers_main}, {kCallback, periodic_callback}, {kCallback2, one_shot_callback}};
  TimedRun r = run(p);
  EXPECT_EQ(r.out, returned_with(5 | 1 << 8 | 1 << 16 | 2 << 24));
  EXPECT_EQ(r.err, "");
}

// ---- Shutdown with threads that never end ---------------------------------------------------

void endless_waiter(GuestContext* c) {
  API(kCreateEventA, {0, 0, 0, 0});
  API(kWait, {eax(c), kInfinite});
  ret(c, 4);
}

void endless_spinner(GuestContext* c) {
  for (;;) vadd(c, var(0), 1);
}

void endless_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  API(kCreateThread, {0, 0, kWorker2, 0, 0, 0});
  API(kTimeSetEvent, {1000, 1, kCallback, 0, 1});
  API(kSleep, {30});
  c->gpr[kEax] = 7;
  ret(c);
}

TEST_F(ThreadsRun, ARunWhoseWorkersNeverEndStillExits) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, endless_main},
                 {kWorker, endless_waiter},
                 {kWorker2, endless_spinner},
                 {kCallback, one_shot_callback}};
  TimedRun r = run(p);
  EXPECT_EQ(r.out, returned_with(7));
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.seconds, 10.0);  // the shutdown bound is 50 ms; this only catches a hang
}

// ---- More live threads than suspend slots ---------------------------------------------------

enum SlotVar { kStarted, kWithSlot, kLastSlot, kSpin33, kStop33, kAfterSelf, kCode33, kGo33, kHandles = 64 };

bool has_slot(GuestContext* c) { return c->services->thread_state->slot.has_value(); }

// One of the first 32: takes a slot and stays alive until released.
void slot_holder(GuestContext* c) {
  vadd(c, var(kWithSlot), has_slot(c) ? 1 : 0);
  vadd(c, var(kStarted), 1);
  API(kWait, {vload(c, var(kGo33)), kInfinite});
  ret(c, 4);
}

// The 33rd: spins until told to stop, then suspends itself.
void slotless_spinner(GuestContext* c) {
  vstore(c, var(kLastSlot), has_slot(c) ? 2 : 1);
  while (vload(c, var(kStop33)) == 0) vadd(c, var(kSpin33), 1);
  API(kSuspendThread, {0xFFFFFFFE});
  vstore(c, var(kAfterSelf), eax(c) + 1);
  c->gpr[kEax] = 33;
  ret(c, 4);
}

void slots_main(GuestContext* c) {
  API(kCreateEventA, {0, 1, 0, 0});
  vstore(c, var(kGo33), eax(c));
  for (uint32_t i = 0; i < kThreadSlotCount; ++i) {
    API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
    vstore(c, var(kHandles + i), eax(c));
  }
  for (int i = 0; i < 4000 && vload(c, var(kStarted)) < kThreadSlotCount; ++i) API(kSleep, {5});
  API(kCreateThread, {0, 0, kWorker2, 0, 0, 0});
  const uint32_t h = eax(c);
  for (int i = 0; i < 4000 && vload(c, var(kSpin33)) == 0; ++i) API(kSleep, {5});
  API(kSuspendThread, {h});
  uint32_t result = eax(c);  // 0: was running
  // No slot, so no signal stops it: the counter goes on.
  API(kSleep, {20});
  const uint32_t seen = vload(c, var(kSpin33));
  for (int i = 0; i < 4000 && vload(c, var(kSpin33)) == seen; ++i) API(kSleep, {5});
  result |= uint32_t(vload(c, var(kSpin33)) != seen) << 1;
  API(kResumeThread, {h});
  result |= eax(c) << 2;  // 1: its suspended flag was set all the same
  // A self-suspension works without a slot: resume until it lands.
  vstore(c, var(kStop33), 1);
  uint32_t was = 0;
  for (int i = 0; i < 4000 && was == 0; ++i) {
    API(kResumeThread, {h});
    was = eax(c);
    if (was == 0) API(kSleep, {5});
  }
  result |= was << 3;
  API(kWait, {h, kInfinite});
  API(kGetExitCodeThread, {h, var(kCode33)});
  result |= vload(c, var(kAfterSelf)) << 4 | vload(c, var(kCode33)) << 8;
  API(kSetEvent, {vload(c, var(kGo33))});
  uint32_t waits = 0;
  for (uint32_t i = 0; i < kThreadSlotCount; ++i) {
    API(kWait, {vload(c, var(kHandles + i)), kInfinite});
    waits |= eax(c);
  }
  c->gpr[kEax] = result | uint32_t(waits == 0) << 16 | vload(c, var(kWithSlot)) << 20 | vload(c, var(kLastSlot)) << 28;
  ret(c);
}

TEST_F(ThreadsRun, TheThirtyThirdLiveThreadRunsWithoutASlotAndSuspendThreadCannotStopIt) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, slots_main}, {kWorker, slot_holder}, {kWorker2, slotless_spinner}};
  TimedRun r = run(p);
  // Suspend answered 0 and the counter moved on; Resume answered 1; the self-suspension was
  // resumed (1), answered 0 after it, exit code 33; all 32 joined, each with a slot; the 33rd had none.
  EXPECT_EQ(r.out, returned_with(0 | 1 << 1 | 1 << 2 | 1 << 3 | 1 << 4 | 33 << 8 | 1 << 16 | 32 << 20 | 1 << 28));
  EXPECT_EQ(r.err, "");
}

// ---- A timer whose callback has no compiled code --------------------------------------------

constexpr uint32_t kNoCode = 0x401800;  // no function of the image starts here

enum NoCodeVar { kCounted, kRearmed, kOneShotGone, kRearmedId, kOneShotNoCodeId };

void counting_callback(GuestContext* c) {
  vadd(c, var(kCounted), 1);
  ret(c, 20);
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void no_code_main(GuestContext* c) {
  constexpr uint32_t kPeriodMs = 5;
  const int64_t before = monotonic_ns();
  API(kTimeSetEvent, {kPeriodMs, 1, kNoCode, 0, 1});
  const uint32_t periodic_id = eax(c);
  API(kTimeSetEvent, {kPeriodMs, 1, kNoCode, 0, 0});
  const uint32_t one_shot_id = eax(c);
  API(kTimeSetEvent, {kPeriodMs, 1, kCallback, 0, 1});
  for (int i = 0; i < 4000 && vload(c, var(kCounted)) < 5; ++i) API(kSleep, {5});
  // The timer list as the timer thread left it: the periodic entry is re-armed past the five
  // periods the counting timer has run, the one-shot entry is gone. The periodic entry is out of
  // the list only for the moment of its (skipped) call, so look again until it is seen.
  RuntimeState& rs = *c->services->thread_state->runtime;
  bool rearmed = false, one_shot_gone = false;
  for (int i = 0; i < 4000 && !rearmed; ++i) {
    {
      std::lock_guard<std::mutex> lock(rs.timer_mutex);
      one_shot_gone = true;
      for (const TimerEntry& e : rs.timers) {
        const int64_t deadline = int64_t(e.deadline.tv_sec) * 1000000000 + e.deadline.tv_nsec;
        if (e.id == periodic_id) rearmed = deadline >= before + 3 * int64_t(kPeriodMs) * 1000000;
        if (e.id == one_shot_id) one_shot_gone = false;
      }
    }
    if (!rearmed) API(kSleep, {1});
  }
  API(kTimeKillEvent, {periodic_id});
  c->gpr[kEax] = uint32_t(vload(c, var(kCounted)) >= 5) | uint32_t(rearmed) << 1 | uint32_t(one_shot_gone) << 2;
  ret(c);
}

TEST_F(ThreadsRun, ATimerWithoutCompiledCodeIsNeverCalledButStaysArmedWhenPeriodic) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, no_code_main}, {kCallback, counting_callback}};
  TimedRun r = run(p);
  EXPECT_EQ(r.out, returned_with(0x7));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---- Names, pinning and priorities as the host sees them ------------------------------------

std::string own_comm() {
  std::ifstream in("/proc/thread-self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<int> own_cpus() { return allowed_cpus(); }

// Worker: its name, its CPUs and the nice values and policy its priorities give.
void host_view_worker(GuestContext* c) {
  uint32_t result = own_comm() == "guest_401100" ? 1 : 0;
  std::vector<int> cpus = own_cpus();
  vstore(c, var(1), cpus.size() == 1 ? uint32_t(cpus[0]) : 0xFFFF0000u | uint32_t(cpus.size()));
  const int tid = int(syscall(SYS_gettid));
  API(kSetThreadPriority, {0xFFFFFFFE, uint32_t(-1)});
  result |= uint32_t(getpriority(PRIO_PROCESS, id_t(tid)) == 5) << 1;
  API(kSetThreadPriority, {0xFFFFFFFE, uint32_t(-2)});
  result |= uint32_t(getpriority(PRIO_PROCESS, id_t(tid)) == 15) << 2;
  API(kSetThreadPriority, {0xFFFFFFFE, uint32_t(-15)});
  result |= uint32_t(sched_getscheduler(0) == SCHED_IDLE) << 3;
  vstore(c, var(0), result);
  ret(c, 4);
}

void timer_name_callback(GuestContext* c) {
  vstore(c, var(2), own_comm() == "guest_timer" ? 1 : 2);
  ret(c, 20);
}

void host_view_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  API(kWait, {eax(c), 5000});
  API(kTimeSetEvent, {1, 1, kCallback, 0, 0});
  for (int i = 0; i < 400 && vload(c, var(2)) == 0; ++i) API(kSleep, {5});
  std::vector<int> cpus = own_cpus();
  const uint32_t mine = cpus.size() == 1 ? uint32_t(cpus[0]) : 0xFFFF0000u | uint32_t(cpus.size());
  c->gpr[kEax] = vload(c, var(0)) | vload(c, var(2)) << 4 | (cpus.size() == 1 ? uint32_t(cpus[0]) : 0xFFF) << 8 |
                 uint32_t(vload(c, var(1)) == mine) << 20;
  ret(c);
}

TEST_F(ThreadsRun, HostThreadsCarryTheirNamesPinningAndNiceValues) {
  GuestProgram p;
  p.imports = all_imports();
  p.functions = {{0x401000, host_view_main}, {kWorker, host_view_worker}, {kCallback, timer_name_callback}};
  const std::vector<int>& cpus = g_start_cpus;
  if (cpus.size() < 2) GTEST_SKIP() << "pinning needs two CPUs";
  // As under `taskset`: two CPUs allowed; the main thread and the worker go to the first.
  TimedRun r = run(p, {cpus[0], cpus[1]});
  EXPECT_EQ(r.out, returned_with(0xF | 1 << 4 | uint32_t(cpus[0]) << 8 | 1 << 20));
  EXPECT_EQ(r.err, "");
  // KAVRIN_MULTICORE=1: nobody's affinity changes.
  TimedRun free_run = run(p, {cpus[0], cpus[1]}, true);
  EXPECT_EQ(free_run.out, returned_with(0xF | 1 << 4 | 0xFFF << 8 | 1 << 20));
}

}  // namespace
}  // namespace kavrin
