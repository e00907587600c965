// kernel32 time and winmm multimedia timers.
#include "runtime/win32/kernel32_time.h"

#include <algorithm>
#include <ctime>

#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"

namespace kavrin::kernel32 {

namespace {

// Answers the guest's clock, calendar and multimedia timer calls from the host's clocks.
// Wall-clock calls read CLOCK_REALTIME, while tick and performance counters measure
// CLOCK_MONOTONIC from the runtime's start. FILETIME values are handled as one 64-bit count of 100
// ns ticks since 1601, and the date conversions go through day numbers relative to 1970. Timers do
// not run here: setting or killing one updates the timer map and queues a request that
// Win32State::take_after_call collects.
constexpr uint32_t kTimePeriodic = 0x01;
constexpr uint32_t kTimeCallbackEventSet = 0x10;
constexpr uint32_t kTimeCallbackEventPulse = 0x20;
constexpr uint32_t kMmsyserrInvalParam = 11;

constexpr uint64_t kTicksPerSecond = 10'000'000;  // FILETIME counts 100 ns
constexpr uint64_t kTicksPerMs = 10'000;
constexpr int64_t kSecondsPerDay = 86'400;
// The ticks from 1601 to 1970: 134,774 days of 86,400 seconds are 11,644,473,600 seconds, times
// 10,000,000.
constexpr uint64_t kUnixEpochFiletime = 116'444'736'000'000'000;
constexpr int64_t kDaysFrom1601To1970 = 134'774;
constexpr uint64_t kFiletimeLimit = uint64_t{1} << 63;

timespec wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The host's UTC offset now, in seconds, as localtime sees it.
int64_t utc_offset_seconds() {
  // localtime_r is not required to read the time zone setting itself, so tzset comes first.
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Seconds east of UTC: one hour ahead gives 3600, and zones to the west are negative.
  return local.tm_gmtoff;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; filetime_from_system_time checks it
// before calling.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days between 1970-01-01 and a date of the proleptic Gregorian calendar, and back (H. Hinnant's
// civil calendar algorithms).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the year's end. For 1970-01-01 this makes y 1969, era 4, yoe 369, doy 306 and doe 135,080, so
  // 4 * 146,097 + 135,080 - 719,468 gives 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01, the start of a 400-year era. Day 0 becomes 719,468, which
  // gives era 4, doe 135,080, yoe 369, doy 306 and mp 10, and so 1970-01-01 again.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365; without the corrections, days late in an era
  // would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted in the previous year, so they get the year back here.
  y = int64_t(yoe) + era * 400 + (m <= 2);
}

win32::SYSTEMTIME system_time_from_tm(const tm& t, uint32_t milliseconds) {
  win32::SYSTEMTIME st{};
  // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and months
  // from 1.
  st.wYear = uint16_t(t.tm_year + 1900);
  st.wMonth = uint16_t(t.tm_mon + 1);
  st.wDayOfWeek = uint16_t(t.tm_wday);
  st.wDay = uint16_t(t.tm_mday);
  st.wHour = uint16_t(t.tm_hour);
  st.wMinute = uint16_t(t.tm_min);
  st.wSecond = uint16_t(std::min(t.tm_sec, 59));  // a leap second reads as 59
  st.wMilliseconds = uint16_t(milliseconds);
  return st;
}

void read_system_time(Call& call, Ptr<win32::SYSTEMTIME> out, bool local) {
  // Read once, so that the seconds and the milliseconds belong to the same instant.
  const timespec now = wall_clock();
  tm broken{};
  if (local) {
    tzset();
    localtime_r(&now.tv_sec, &broken);
  } else {
    gmtime_r(&now.tv_sec, &broken);
  }
  out.write(call, system_time_from_tm(broken, uint32_t(now.tv_nsec / 1'000'000)));
}

// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t filetime_value(const win32::FILETIME& ft) { return uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime; }
win32::FILETIME make_filetime(uint64_t value) { return {uint32_t(value), uint32_t(value >> 32)}; }

}  // namespace

std::optional<win32::SYSTEMTIME> system_time_from_filetime(uint64_t filetime) {
  if (filetime >= kFiletimeLimit) return std::nullopt;
  const uint64_t seconds = filetime / kTicksPerSecond;
  // Whole days since 1601-01-01. The Unix epoch value gives 134,774, which becomes day 0 for
  // civil_from_days, and its weekday is 134,775 % 7 = 4, a Thursday.
  const int64_t days = int64_t(seconds / kSecondsPerDay);
  const uint64_t in_day = seconds % kSecondsPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days - kDaysFrom1601To1970, year, month, day);
  win32::SYSTEMTIME st{};
  st.wYear = uint16_t(year);
  st.wMonth = uint16_t(month);
  st.wDayOfWeek = uint16_t((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wDay = uint16_t(day);
  st.wHour = uint16_t(in_day / 3600);
  st.wMinute = uint16_t(in_day / 60 % 60);
  st.wSecond = uint16_t(in_day % 60);
  st.wMilliseconds = uint16_t(filetime % kTicksPerSecond / kTicksPerMs);
  return st;
}

std::optional<uint64_t> filetime_from_system_time(const win32::SYSTEMTIME& st) {
  // The month is tested before days_in_month uses it. wDayOfWeek is not looked at, so a wrong
  // weekday does not make the date fail.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > days_in_month(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
  // The year check keeps days from going negative, which makes the unsigned cast valid: 1601-01-01
  // gives 0.
  const uint64_t seconds = uint64_t(days) * kSecondsPerDay + st.wHour * 3600u + st.wMinute * 60u + st.wSecond;
  return seconds * kTicksPerSecond + st.wMilliseconds * kTicksPerMs;
}

uint32_t GetTickCount(Call& call) { return ms_since_start(call.env.start); }

uint32_t QueryPerformanceCounter(Call& call, Ptr<uint64_t> lpPerformanceCount) {
  // Dividing nanoseconds by 100 gives the 10 MHz rate that QueryPerformanceFrequency reports; the
  // two must change together.
  lpPerformanceCount.write(call, uint64_t(elapsed_ns(call.env.start)) / 100);
  return 1;
}

uint32_t QueryPerformanceFrequency(Call& call, Ptr<uint64_t> lpFrequency) {
  lpFrequency.write(call, kTicksPerSecond);
  return 1;
}

uint32_t GetLocalTime(Call& call, Ptr<win32::SYSTEMTIME> lpSystemTime) {
  read_system_time(call, lpSystemTime, true);
  return 0;
}

uint32_t GetSystemTime(Call& call, Ptr<win32::SYSTEMTIME> lpSystemTime) {
  read_system_time(call, lpSystemTime, false);
  return 0;
}

uint32_t GetSystemTimeAsFileTime(Call& call, Ptr<win32::FILETIME> lpSystemTimeAsFileTime) {
  const timespec now = wall_clock();
  uint64_t value = kUnixEpochFiletime;
  // A host clock set before 1970 is reported as the Unix epoch itself.
  if (now.tv_sec >= 0) value += uint64_t(now.tv_sec) * kTicksPerSecond + uint64_t(now.tv_nsec) / 100;
  lpSystemTimeAsFileTime.write(call, make_filetime(value));
  return 0;
}

// Windows takes every FILETIME below 2^63 (1601 to 30828) and refuses the rest.
uint32_t FileTimeToSystemTime(Call& call, Ptr<win32::FILETIME> lpFileTime, Ptr<win32::SYSTEMTIME> lpSystemTime) {
  auto st = system_time_from_filetime(filetime_value(lpFileTime.read(call)));
  if (!st) {
    call.set_last_error(win32::kErrorInvalidParameter);
    return 0;
  }
  lpSystemTime.write(call, *st);
  return 1;
}

uint32_t SystemTimeToFileTime(Call& call, Ptr<win32::SYSTEMTIME> lpSystemTime, Ptr<win32::FILETIME> lpFileTime) {
  auto value = filetime_from_system_time(lpSystemTime.read(call));
  if (!value) {
    call.set_last_error(win32::kErrorInvalidParameter);
    return 0;
  }
  lpFileTime.write(call, make_filetime(*value));
  return 1;
}

uint32_t FileTimeToLocalFileTime(Call& call, Ptr<win32::FILETIME> lpFileTime, Ptr<win32::FILETIME> lpLocalFileTime) {
  const uint64_t utc = filetime_value(lpFileTime.read(call));
  const int64_t offset = utc_offset_seconds() * int64_t(kTicksPerSecond);
  // A result before 1601 or past the 64 bits has no FILETIME.
  if ((offset < 0 && utc < uint64_t(-offset)) || (offset > 0 && utc > UINT64_MAX - uint64_t(offset))) {
    call.set_last_error(win32::kErrorInvalidParameter);
    return 0;
  }
  // A negative offset wraps in the cast, and the unsigned addition wraps back to the right result.
  // The check above has ruled out results that do not fit.
  lpLocalFileTime.write(call, make_filetime(utc + uint64_t(offset)));
  return 1;
}

uint32_t timeSetEvent(Call& call, uint32_t uDelay, uint32_t, uint32_t lpTimeProc, uint32_t dwUser,
                      uint32_t fuEvent) {
  if (lpTimeProc == 0) return 0;
  TimePart& time = time_of(call.state());
  const uint32_t id = time.next_timer_id;
  // The id after 0xFFFFFFFF is 1, because a return of 0 means failure.
  time.next_timer_id = id + 1 == 0 ? 1 : id + 1;
  // The flag is shared by the map and the start request, so timeKillEvent can still reach the
  // timer's side after the map entry is gone.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  time.timers.insert_or_assign(id, cancel);
  TimerAction action = TimerAction::Call;
  // If both event flags are given, setting wins over pulsing.
  if (fuEvent & kTimeCallbackEventSet) {
    action = TimerAction::SetEvent;
  } else if (fuEvent & kTimeCallbackEventPulse) {
    action = TimerAction::PulseEvent;
  }
  // A delay of 0 is raised to 1 ms, so a periodic timer has no zero period.
  time.timer_starts.push_back(TimerStartRequest{cancel, id, std::max<uint32_t>(uDelay, 1), lpTimeProc, dwUser,
                                                (fuEvent & kTimePeriodic) != 0, action});
  return id;
}

uint32_t timeKillEvent(Call& call, uint32_t uTimerID) {
  TimePart& time = time_of(call.state());
  auto it = time.timers.find(uTimerID);
  if (it == time.timers.end()) return kMmsyserrInvalParam;
  // The flag is set through the iterator, so this must come before the erase that invalidates it.
  // An id already killed is no longer found and gets the error code.
  it->second->store(true);
  time.timers.erase(it);
  time.timer_kills.push_back(uTimerID);
  sync_of(call.state()).wake = true;
  return 0;
}

}  // namespace kavrin::kernel32

namespace kavrin {

int64_t elapsed_ns(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and the seconds make up for it: from 1.9 s to 2.1 s is
  // 1,000,000,000 - 800,000,000 = 200,000,000.
  const int64_t ns = (int64_t(now.tv_sec) - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
  // Callers cast the result to unsigned, where a negative value would turn into a huge one.
  return std::max<int64_t>(ns, 0);
}

// Wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t ms_since_start(const timespec& start) { return uint32_t(uint64_t(elapsed_ns(start)) / 1'000'000); }

}  // namespace kavrin
