#include "runtime/win32/kernel32_time.h"

#include <algorithm>
#include <ctime>

#include "runtime/win32/mod.h"

namespace kavrin::kernel32 {

namespace {

constexpr uint32_t kTimePeriodic = 1;

uint32_t tick_count(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (int64_t(now.tv_sec) - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
  if (ns < 0) ns = 0;
  return uint32_t(uint64_t(ns) / 1'000'000);
}

}  // namespace

uint32_t GetTickCount(Call& call) { return tick_count(call.env.start); }

uint32_t timeSetEvent(Call& call, uint32_t uDelay, uint32_t, uint32_t lpTimeProc, uint32_t dwUser,
                      uint32_t fuEvent) {
  if (lpTimeProc == 0) return 0;
  TimePart& time = call.state().time;
  const uint32_t id = time.next_timer_id;
  time.next_timer_id = id + 1 == 0 ? 1 : id + 1;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  time.timers.insert_or_assign(id, cancel);
  time.timer_starts.push_back(TimerStartRequest{cancel, id, std::max<uint32_t>(uDelay, 1), lpTimeProc, dwUser,
                                                (fuEvent & kTimePeriodic) != 0});
  return id;
}

uint32_t timeKillEvent(Call& call, uint32_t uTimerID) {
  TimePart& time = call.state().time;
  auto it = time.timers.find(uTimerID);
  if (it != time.timers.end()) {
    it->second->store(true);
    time.timers.erase(it);
    time.timer_kills.push_back(uTimerID);
    call.state().sync.wake = true;
  }
  return 0;
}

}  // namespace kavrin::kernel32
