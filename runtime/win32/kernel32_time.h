// kernel32 time and winmm multimedia timers. Every tick count is whole milliseconds since the
// runtime started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/win32/handler.h"
#include "runtime/win32/structs.h"

namespace kavrin {

// What a timer does at its deadline: call its TimeProc, or set or pulse the event whose handle
// stands in its place.
enum class TimerAction : uint8_t { Call, SetEvent, PulseEvent };

struct TimerStartRequest {
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t id = 0;
  uint32_t delay = 0;
  uint32_t callback = 0;  // the TimeProc, or the event handle
  uint32_t user_value = 0;
  bool periodic = false;
  TimerAction action = TimerAction::Call;
};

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
