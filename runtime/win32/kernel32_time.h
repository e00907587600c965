// kernel32 time and winmm multimedia timers. Every tick count is whole milliseconds since the
// runtime started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/win32/handler.h"

namespace kavrin {

struct TimerStartRequest {
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t id = 0;
  uint32_t delay = 0;
  uint32_t callback = 0;
  uint32_t user_value = 0;
  bool periodic = false;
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

uint32_t GetTickCount(Call& call);
uint32_t timeSetEvent(Call& call, uint32_t uDelay, uint32_t uResolution, uint32_t lpTimeProc, uint32_t dwUser,
                      uint32_t fuEvent);
uint32_t timeKillEvent(Call& call, uint32_t uTimerID);

// Not built yet.
inline constexpr NotBuilt QueryPerformanceFrequency{};
inline constexpr NotBuilt QueryPerformanceCounter{};
inline constexpr NotBuilt GetLocalTime{};
inline constexpr NotBuilt GetSystemTime{};
inline constexpr NotBuilt GetSystemTimeAsFileTime{};
inline constexpr NotBuilt FileTimeToLocalFileTime{};
inline constexpr NotBuilt FileTimeToSystemTime{};
inline constexpr NotBuilt SystemTimeToFileTime{};

}  // namespace kavrin::kernel32
