/*
 * Checks how a thread's running time is measured and turned into report lines, using fixed clock
 * values so that the printed figures can be compared exactly. The first tests read CPU ticks and
 * the nice value, from sample text and from a live thread. The later ones build a ThreadPerf, feed
 * it import and COM call times and close its period, which yields a line and resets the counters.
 * A thread list names the background threads and a map supplies their ticks. The last test covers
 * how threads enter and leave that list.
 */
#include "runtime/perf.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/guest_map.h"
#include "runtime/win32/com.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;

TEST(ThreadStat, ParsesCpuTicksAndNiceWhateverTheName) {
  // Counted from the state letter S, 120 and 30 are the 12th and 13th fields and -5 is the 17th.
  // Rows with this tail therefore expect 120 + 30 = 150 ticks and nice -5.
  const std::string tail = " S 1 2 3 0 -1 4194560 100 0 0 0 120 30 0 0 20 -5 1 0 99";
  struct Case {
    // Fields have to be counted from the last ')' in the text, because a thread name may itself
    // hold parentheses, blanks and numbers that look like fields.
    std::string text;
    // Empty means the text must be refused. The sum of the two tick fields saturates, so
    // 18446744073709551615 + 9 gives UINT64_MAX, whereas a single field one above that maximum is
    // refused.
    std::optional<uint64_t> ticks;
    int64_t nice;
  } cases[] = {
      {"42 (guest_4010a0)" + tail, 150, -5},
      {"42 (a b (c) d)" + tail, 150, -5},                       /* blanks and parentheses */
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12)" + tail, 150, -5}, /* fake fields in the name */
      {"42 ()" + tail, 150, -5},
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 +7 +8 0 0 20 +3 1\n", 15, 3},
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 18446744073709551615 9 0 0 20 0", UINT64_MAX, 0},
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 12a 8 0 0 20 0", std::nullopt, 0},  /* bad utime */
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 -1 8 0 0 20 0", std::nullopt, 0},   /* negative utime */
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 18446744073709551616 8 0 0 20 0", std::nullopt, 0},
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 1 8 0 0 20 x", std::nullopt, 0},    /* bad nice */
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 1 8 0 0 20 +-1", std::nullopt, 0},
      {"42 (t) R 1 2 3 0 -1 0 0 0 0 0 1 8 0 0 20", std::nullopt, 0},      /* nice missing */
      {"42 t R 1 2 3 0 -1 0 0 0 0 0 1 8 0 0 20 0", std::nullopt, 0},      /* no ')' */
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::optional<ThreadCpuTime> got = parse_thread_stat(c.text);
    ASSERT_EQ(got.has_value(), c.ticks.has_value()) << c.text;
    // A refused row has no figures, so its nice of 0 is a filler that is not compared.
    if (!got) continue;
    EXPECT_EQ(got->ticks, *c.ticks) << c.text;
    EXPECT_EQ(got->nice, c.nice) << c.text;
  }
}

TEST(ThreadStat, ReadsALiveThreadWithAnOddName) {
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // This name has 12 characters. Linux allows 15 and refuses a longer one, which would leave the
    // thread with an ordinary name and the test without its point.
    pthread_setname_np(pthread_self(), "a) R 1 (b c)");
    ::setpriority(PRIO_PROCESS, host_thread_id(), 3);
    // Stored last, so that a non-zero id tells the waiting thread that the name and nice value are
    // already set.
    tid = host_thread_id();
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  // The worker loops until done is set, so the id still belongs to a live thread during this read.
  std::optional<ThreadCpuTime> got = read_thread_cpu_time(tid);
  done = true;
  // The join comes before the first ASSERT, which returns on failure; destroying a std::thread
  // that is still joinable would end the whole process.
  worker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->nice, 3);

  EXPECT_TRUE(read_thread_cpu_time(host_thread_id()).has_value());
  // Linux thread ids stay far below this value, so it cannot name a live thread.
  EXPECT_FALSE(read_thread_cpu_time(0x7FFFFFF0u).has_value());
}

TEST(PerfPeriod, ReportsEvery256thCallOrWhenForcedAfterAWholeSecond) {
  const auto t0 = PerfClock::time_point{} + 100s;
  ThreadPerf r = new_thread_perf_at(std::nullopt, t0, 0, 1);
  for (int i = 1; i < 256; ++i) ASSERT_FALSE(perf_report_due(r, false, t0 + 5s)) << i;
  EXPECT_TRUE(perf_report_due(r, false, t0 + 5s));  // the 256th

  // These calls pass an earlier time than the report above. The period still starts at t0, since
  // asking whether a report is due does not restart it.
  for (int i = 1; i < 256; ++i) ASSERT_FALSE(perf_report_due(r, false, t0 + 999ms));
  EXPECT_FALSE(perf_report_due(r, false, t0 + 999ms));  // 512th, but under a second
  EXPECT_EQ(r.calls, 512u);

  EXPECT_FALSE(perf_report_due(r, true, t0 + 999ms));
  // The limit is inclusive: exactly one second is enough.
  EXPECT_TRUE(perf_report_due(r, true, t0 + 1s));
  EXPECT_EQ(r.calls, 512u);  // forced checks do not count
}

// Serves thread figures from a map; an id without an entry acts like a thread whose figures cannot
// be read.
struct FakeProc {
  std::map<uint32_t, ThreadCpuTime> figures;
  std::optional<ThreadCpuTime> operator()(uint32_t tid) const {
    auto it = figures.find(tid);
    if (it == figures.end()) return std::nullopt;
    return it->second;
  }
};

TEST(PerfLines, MainLineCarriesEveryFigureAndStartsANewPeriod) {
  const auto t0 = PerfClock::time_point{} + 100s;
  ThreadPerf r = new_thread_perf_at(std::nullopt, t0, 100'000'000, 100);
  const std::vector<PeImport> table = {
      {"KERNEL32.dll", ImportName{std::string("Sleep")}, 0},
      {"WINMM.dll", ImportName{std::string("timeGetTime")}, 0},
  };
  // Both calls go to slot 1, so timeGetTime totals 42.5 ms in 2 calls and beats Sleep's 10 ms as
  // top_imp.
  perf_count_import(r, 1, 40'000'000);
  perf_count_import(r, 1, 2'500'000);
  perf_count_import(r, 0, 10'000'000);
  perf_count_com(r, 2, 15, 30'000'000);
  perf_count_com(r, 3, 19, 5'000'000);
  r.wait_ns = 250'000'000;
  r.lock_ns = 3'400'000;
  r.indirect_count = 1234;
  r.indirect_ns = 5'560'000;
  r.adxm_count = 7;
  // Ticks at the end of the previous period. Thread 999 is not in the list below, so its entry
  // must be gone after the close.
  r.bg_ticks = {{200, 1000}, {201, 50}, {202, 10}, {999, 5}};

  PerfThreadList threads;
  threads.append(200, "4010a0");
  threads.append(201, "timer");
  threads.append(202, "idle");
  threads.append(203, "new");
  threads.append(204, "gone");  // figures unreadable
  FakeProc proc;
  // At 100 ticks a second, timer used 95 - 50 = 45 ticks, or 450 ms, and is listed first. Thread
  // 203 has no earlier figure to subtract, so it gets no entry in this line but is remembered for
  // the next.
  proc.figures = {{100, {0, -2}}, {200, {1030, 0}}, {201, {95, 5}}, {202, {11, 0}}, {203, {70, 0}}};

  const auto t1 = t0 + 1500ms + 700us;
  PerfHost host{t1, 1'300'000'000, 100, proc};
  // Preempt is 1500 - 1200 - 250 = 50 ms. Host is imports plus COM, 52.5 + 35 = 87.5 ms, printed
  // as 87; the lock time is shown but not added. Guest is 1200 - 87 = 1113 ms.
  EXPECT_EQ(perf_close_period(r, threads, perf_imports_of(table), win32::com_interface_name, host),
            "[kavrin-rt] wall=1500ms cpu=1200ms preempt=50ms wait=250ms host=87ms(lock=3ms "
            "imp=52ms/3 com=35ms/2) guest=1113ms ind=1234(5.6ms) adxm=7 "
            "top_com=IDirect3DDevice8:15(30.0ms/1) top_imp=timeGetTime(42.5ms/2) mn=-2 "
            "bg=[timer:450ms/n5 4010a0:300ms/n0 idle:10ms/n0]\n");
  EXPECT_EQ(r.bg_ticks, (std::unordered_map<uint32_t, uint64_t>{
                            {200, 1030}, {201, 95}, {202, 11}, {203, 70}}));
  EXPECT_EQ(r.period_start, t1);
  EXPECT_EQ(r.cpu_start, 1'300'000'000u);
  EXPECT_EQ(r.import_count + r.com_count + r.import_ns + r.com_ns + r.lock_ns + r.wait_ns +
                r.indirect_count + r.indirect_ns + r.adxm_count,
            0u);
  EXPECT_TRUE(r.import_stats.empty());
  EXPECT_TRUE(r.com_stats.empty());

  // An idle period; "timer" has ended, own figures unreadable, a clock-tick rate of 0.
  threads.remove(201);
  proc.figures = {{200, {1031, 0}}, {202, {11, 0}}, {203, {70, 0}}};
  PerfHost idle{t1 + 1s, 1'300'000'000, 0, proc};
  // With a rate of 0, the single tick of 4010a0 counts as a whole second. Threads without new
  // ticks are left out, and so is a zero adxm on this line.
  EXPECT_EQ(perf_close_period(r, threads, perf_imports_of(table), win32::com_interface_name, idle),
            "[kavrin-rt] wall=1000ms cpu=0ms preempt=1000ms wait=0ms host=0ms(lock=0ms "
            "imp=0ms/0 com=0ms/0) guest=0ms ind=0(0.0ms) top_com=none:0(0.0ms/0) "
            "top_imp=none(0.0ms/0) mn=0 bg=[4010a0:1000ms/n0]\n");
  EXPECT_FALSE(r.bg_ticks.count(201));
}

TEST(PerfLines, GuestLineOnlyFromFiftyMillisecondsOfCpu) {
  const auto t0 = PerfClock::time_point{} + 100s;
  const std::vector<PeImport> table = {
      {"KERNEL32.dll", ImportName{std::string("Sleep")}, 0},
      {"WINMM.dll", ImportName{uint16_t{17}}, 0},
  };
  PerfThreadList threads;

  ThreadPerf busy = new_thread_perf_at("4010a0", t0, 0, 300);
  perf_count_import(busy, 1, 1'000'000);
  PerfHost at50{t0 + 2s, 50'000'000, 100, {}};
  // A named thread gets the bg form of the line, without the preempt, mn and bg figures. The CPU
  // time of exactly 50 ms is enough.
  EXPECT_EQ(perf_close_period(busy, threads, perf_imports_of(table), win32::com_interface_name, at50),
            "[kavrin-bg-rt] thread=4010a0 wall=2000ms cpu=50ms host=1ms(lock=0ms imp=1ms/1 "
            "com=0ms/0) guest=49ms ind=0(0.0ms) adxm=0 top_com=none:0(0.0ms/0) "
            "top_imp=WINMM.dll#17(1.0ms/1)\n");

  ThreadPerf quiet = new_thread_perf_at("timer", t0, 0, 301);
  // Slot 9 lies outside the two-entry table, and one nanosecond too little CPU time means no line.
  perf_count_import(quiet, 9, 1'000'000);
  PerfHost at49{t0 + 2s, 49'999'999, 100, {}};
  EXPECT_EQ(perf_close_period(quiet, threads, perf_imports_of(table), win32::com_interface_name, at49),
            std::nullopt);
  EXPECT_EQ(quiet.import_count, 0u);  // the period restarts all the same
  EXPECT_EQ(quiet.period_start, t0 + 2s);

  struct Case {
    uint32_t index;
    std::string text;
  } cases[] = {{0, "Sleep"}, {1, "WINMM.dll#17"}, {5, "slot#5"}};
  // A slot imported by name prints that name, one imported by ordinal prints library and number,
  // and one beyond the table prints its index.
  for (const Case& c : cases) {
    ThreadPerf g = new_thread_perf_at("g", t0, 0, 302);
    perf_count_import(g, c.index, 1'000'000);
    PerfHost h{t0 + 1s, 60'000'000, 100, {}};
    std::optional<std::string> line =
        perf_close_period(g, threads, perf_imports_of(table), win32::com_interface_name, h);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" top_imp=" + c.text + "(1.0ms/1)\n"), std::string::npos) << *line;
  }

  // Interface names come from the interfaces the Windows layer serves, whichever API.
  struct ComCase {
    uint32_t interface_id, method;
    std::string text;
  } com_cases[] = {{9, 4, "unknown:4"},
                   {kComIdsDirectSound + 1, 11, "IDirectSoundBuffer8:11"},
                   {kComIdsDirectInput + 1, 9, "IDirectInputDevice8A:9"}};
  for (const ComCase& c : com_cases) {
    ThreadPerf com = new_thread_perf_at("c", t0, 0, 303);
    perf_count_com(com, c.interface_id, c.method, 2'000'000);
    PerfHost h{t0 + 1s, 60'000'000, 100, {}};
    std::optional<std::string> line =
        perf_close_period(com, threads, perf_imports_of(table), win32::com_interface_name, h);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" top_com=" + c.text + "(2.0ms/1) "), std::string::npos) << *line;
  }
}

TEST(PerfThreads, RegistrationOnlyWhenOnAndUntilTheThreadEnds) {
  auto list = std::make_shared<PerfThreadList>();
  EXPECT_FALSE(register_perf_thread(list, false, 77, "off"));
  EXPECT_FALSE(register_perf_thread(list, true, 0, "no id"));
  EXPECT_TRUE(list->snapshot().empty());
  {
    std::optional<PerfThreadRegistration> reg = register_perf_thread(list, true, 77, "timer");
    ASSERT_TRUE(reg);
    // Added directly under the same id, to show that ending the registration removes entries by
    // thread id and not just its own.
    list->append(77, "duplicate");
    list->append(78, "other");
    EXPECT_EQ(list.use_count(), 2);  // the registration keeps the list alive
    EXPECT_EQ(list->snapshot().size(), 3u);
  }
  std::vector<PerfThread> left = list->snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "other");
  EXPECT_EQ(list.use_count(), 1);

  std::optional<PerfThreadRegistration> reg = register_perf_thread(list, true, 78, "again");
  // Removes "other" as well as "again", since both carry id 78. The registration object itself
  // lives on until the test returns.
  unregister_perf_thread(*reg);
  EXPECT_TRUE(list->snapshot().empty());
}

}  // namespace
}  // namespace kavrin
