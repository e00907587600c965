// kernel32 directory search.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin {

// The directory search area's part of the Win32 state.
struct FindPart {};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt FindFirstFileA{};
inline constexpr NotBuilt FindNextFileA{};
inline constexpr NotBuilt FindClose{};

}  // namespace kavrin::kernel32
