// The FILETIME/SYSTEMTIME calendar, the counters and the multimedia timer requests.
#include <gtest/gtest.h>

#include <random>

#include "runtime/win32/kernel32_time.h"
#include "runtime/win32/structs.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace win32;
using Kernel32Time = test::HandlerFixture;

// SYSTEMTIME is eight 16-bit fields with no padding, so comparing raw bytes compares every field,
// the day of the week included.
bool operator==(const SYSTEMTIME& a, const SYSTEMTIME& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// FILETIME counts 100 ns units from 1601. The Unix epoch lies 134774 days later, and 134774 *
// 864000000000 = 116444736000000000. The row before it in time is one millisecond, 10000 units,
// less.
TEST(Calendar, KnownDatesBothWays) {
  const struct {
    SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
    uint64_t ft;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},                                  // a Monday
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000},                 // the Unix epoch
      {{1969, 12, 3, 31, 23, 59, 59, 999}, 116444735999990000},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000},
      {{2100, 3, 1, 1, 0, 0, 0, 0}, 157520160000000000},                // 2100 is no leap year
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 9223149887999990000u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel32::filetime_from_system_time(c.st), c.ft) << c.st.wYear;
    auto st = kernel32::system_time_from_filetime(c.ft);
    ASSERT_TRUE(st) << c.st.wYear;
    EXPECT_TRUE(*st == c.st) << c.st.wYear << "-" << st->wMonth << "-" << st->wDay << " dow " << st->wDayOfWeek;
  }
  // The last FILETIME Windows converts, and the first it refuses.
  auto last = kernel32::system_time_from_filetime((uint64_t{1} << 63) - 1);
  ASSERT_TRUE(last);
  // This direction reaches into year 30828, although filetime_from_system_time refuses that year
  // as input.
  EXPECT_EQ(last->wYear, 30828);
  EXPECT_FALSE(kernel32::system_time_from_filetime(uint64_t{1} << 63));
}

TEST(Calendar, EveryMillisecondValueRoundTrips) {
  std::mt19937_64 rng(21);
  for (int i = 0; i < 20000; ++i) {
    // SYSTEMTIME stops at milliseconds, so the value is cut to a multiple of 10000 units; anything
    // finer would be lost and could not come back. The modulus is the last millisecond of year
    // 30827, which keeps the year within what the reverse conversion accepts. The fixed seed
    // repeats the same values on each run.
    const uint64_t ft = rng() % 9223149887999990000u / 10000 * 10000;
    auto st = kernel32::system_time_from_filetime(ft);
    ASSERT_TRUE(st);
    ASSERT_EQ(kernel32::filetime_from_system_time(*st), ft) << ft;
  }
}

TEST(Calendar, FieldsOutOfRangeAreRefused) {
  // The fields run year, month, day of week, day, then the time. Each row breaks one rule: a year
  // on either side of the range, 29 February in 1900, which is no leap year, 31 June, or a field
  // one step past its limit.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0},
      {2000, 13, 0, 1, 0, 0, 0, 0},  {2000, 0, 0, 1, 0, 0, 0, 0},  {2000, 6, 0, 31, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0},   {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 60, 0, 0},
      {2000, 1, 0, 1, 0, 0, 60, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& st : bad) EXPECT_FALSE(kernel32::filetime_from_system_time(st)) << st.wYear << "-" << st.wMonth;
  // The day of the week is not checked.
  EXPECT_TRUE(kernel32::filetime_from_system_time(SYSTEMTIME{2000, 1, 9, 1, 0, 0, 0, 0}));
}

TEST_F(Kernel32Time, ConversionsWriteNothingWhenTheyFail) {
  const uint32_t in = alloc(32), out = alloc(32);
  // 29 February 2001 does not exist, so the conversion has to fail on the calendar and not on a
  // plain field limit.
  SYSTEMTIME st{2001, 2, 0, 29, 0, 0, 0, 0};
  std::memcpy(arena_.host(in), &st, sizeof st);
  put(out, 0x1111);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::SystemTimeToFileTime>, {in, out}), 0u);
  EXPECT_EQ(last_error_, 87u);
  EXPECT_EQ(get(out), 0x1111u);
  put(in, 0);
  // With a low half of 0, this high half makes exactly 2^63, the first FILETIME that is refused.
  put(in + 4, 0x80000000);
  // The same error is expected again, so the old one must go first or a handler that sets nothing
  // would pass.
  last_error_ = 0;
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::FileTimeToSystemTime>, {in, out}), 0u);
  EXPECT_EQ(last_error_, 87u);
  EXPECT_EQ(get(out), 0x1111u);
}

TEST_F(Kernel32Time, CounterFrequencyAndTicksShareOneClock) {
  // Moving the start back makes the tick count at least 3000 without any waiting.
  clock_gettime(CLOCK_MONOTONIC, &start_);
  start_.tv_sec -= 3;  // the runtime started three seconds ago
  const uint32_t out = alloc(16);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::QueryPerformanceFrequency>, {out}), 1u);
  EXPECT_EQ(get(out), 10'000'000u);
  EXPECT_EQ(get(out + 4), 0u);
  // The counter is read between two tick counts. At 10 MHz a millisecond is 10000 counts, so
  // counter / 10000 must fall between them, which holds only if both handlers measure from the
  // same start.
  const uint32_t before = eax_of(stdcall_handler<kernel32::GetTickCount>, {});
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::QueryPerformanceCounter>, {out}), 1u);
  const uint32_t after = eax_of(stdcall_handler<kernel32::GetTickCount>, {});
  const uint64_t counter = uint64_t(get(out + 4)) << 32 | get(out);
  EXPECT_GE(before, 3000u);
  EXPECT_GE(counter / 10'000, before);
  EXPECT_LE(counter / 10'000, after);
}

TEST_F(Kernel32Time, EventTimersAndKillsOfIdsThatAreNotLive) {
  const uint32_t event = 0x123;
  // Flags 0x11 are periodic plus set-event, 0x20 is pulse-event and 0x00 a one-shot function call.
  // The delay of 0 is raised to 1, as checked below.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::timeSetEvent>, {0, 1, event, 9, 0x11}), 1u);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::timeSetEvent>, {5, 1, event, 9, 0x20}), 2u);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::timeSetEvent>, {5, 1, event, 9, 0x00}), 3u);
  // The handlers only queue requests here, in call order, so entry 1 belongs to timer id 2.
  const auto& starts = win32_->time.timer_starts;
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].action, TimerAction::SetEvent);
  EXPECT_TRUE(starts[0].periodic);
  EXPECT_EQ(starts[0].delay, 1u);
  EXPECT_EQ(starts[1].action, TimerAction::PulseEvent);
  EXPECT_FALSE(starts[1].periodic);
  EXPECT_EQ(starts[2].action, TimerAction::Call);

  EXPECT_EQ(eax_of(stdcall_handler<kernel32::timeKillEvent>, {2}), 0u);
  // The kill reaches the timer through the flag held in its start request, so a start not yet
  // carried out is cancelled as well.
  EXPECT_TRUE(starts[1].cancel->load());
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::timeKillEvent>, {2}), 11u);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::timeKillEvent>, {77}), 11u);
  // Only the kill that succeeded is queued; the repeated one and the unknown id leave no entry.
  EXPECT_EQ(win32_->time.timer_kills, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace kavrin
