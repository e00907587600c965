// kernel32 time and winmm multimedia timers. Every tick count is whole milliseconds since the
// runtime started.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/win32/handler.h"
#include "runtime/win32/structs.h"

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
