// kernel32 lstr* string functions.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt lstrlenA{};
inline constexpr NotBuilt lstrcpyA{};
inline constexpr NotBuilt lstrcatA{};
inline constexpr NotBuilt lstrcmpiA{};

}  // namespace kavrin::kernel32
