// kernel32 heaps, global and local memory, virtual memory and the memory status, all on the
// one guest heap and the virtual allocator.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt VirtualAlloc{};
inline constexpr NotBuilt VirtualFree{};
inline constexpr NotBuilt VirtualProtect{};
inline constexpr NotBuilt GetProcessHeap{};
inline constexpr NotBuilt HeapCreate{};
inline constexpr NotBuilt HeapDestroy{};
inline constexpr NotBuilt HeapAlloc{};
inline constexpr NotBuilt HeapReAlloc{};
inline constexpr NotBuilt HeapFree{};
inline constexpr NotBuilt HeapSize{};
inline constexpr NotBuilt GlobalAlloc{};
inline constexpr NotBuilt GlobalFree{};
inline constexpr NotBuilt GlobalLock{};
inline constexpr NotBuilt GlobalMemoryStatus{};

}  // namespace kavrin::kernel32
