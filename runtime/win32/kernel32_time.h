// kernel32 time and winmm multimedia timers. Every tick count is whole milliseconds since the
// runtime started.
#pragma once

#include <atomic>
#include <ctime>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/system_layer.h"
#include "runtime/win32/handler.h"
#include "runtime/win32/structs.h"

namespace kavrin {

// Time since the runtime's start instant (0 when the clock reads earlier): the one time base of
// tick counts and message times.
int64_t elapsed_ns(const timespec& start);
uint32_t ms_since_start(const timespec& start);

// The time area's part of the Win32 state.
struct TimePart {
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<bool>>> timers;  // live timers by id
  std::vector<TimerStartRequest> timer_starts;  // handed to the timer thread after the call
  std::vector<uint32_t> timer_kills;
  uint32_t next_timer_id = 1;
};

}  // namespace kavrin

namespace kavrin::kernel32 {

// The calendar behind the FILETIME conversions: none for a FILETIME of 2^63 or more, or for a
// SYSTEMTIME with a field out of range (year 1601 to 30827).
std::optional<win32::SYSTEMTIME> system_time_from_filetime(uint64_t filetime);
std::optional<uint64_t> filetime_from_system_time(const win32::SYSTEMTIME& st);

uint32_t GetTickCount(Call& call);
uint32_t QueryPerformanceCounter(Call& call, Ptr<uint64_t> lpPerformanceCount);
uint32_t QueryPerformanceFrequency(Call& call, Ptr<uint64_t> lpFrequency);
uint32_t GetLocalTime(Call& call, Ptr<win32::SYSTEMTIME> lpSystemTime);
uint32_t GetSystemTime(Call& call, Ptr<win32::SYSTEMTIME> lpSystemTime);
uint32_t GetSystemTimeAsFileTime(Call& call, Ptr<win32::FILETIME> lpSystemTimeAsFileTime);
uint32_t FileTimeToSystemTime(Call& call, Ptr<win32::FILETIME> lpFileTime, Ptr<win32::SYSTEMTIME> lpSystemTime);
uint32_t SystemTimeToFileTime(Call& call, Ptr<win32::SYSTEMTIME> lpSystemTime, Ptr<win32::FILETIME> lpFileTime);
uint32_t FileTimeToLocalFileTime(Call& call, Ptr<win32::FILETIME> lpFileTime, Ptr<win32::FILETIME> lpLocalFileTime);
uint32_t timeSetEvent(Call& call, uint32_t uDelay, uint32_t uResolution, uint32_t lpTimeProc, uint32_t dwUser,
                      uint32_t fuEvent);
uint32_t timeKillEvent(Call& call, uint32_t uTimerID);

}  // namespace kavrin::kernel32
