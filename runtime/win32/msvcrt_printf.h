// The printf formatting engine: msvcrt's printf family and user32's wsprintfA.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt sprintf{};
inline constexpr NotBuilt _snprintf{};
inline constexpr NotBuilt vsprintf{};
inline constexpr NotBuilt _vsnprintf{};
inline constexpr NotBuilt fprintf{};
inline constexpr NotBuilt printf{};

}  // namespace kavrin::msvcrt

namespace kavrin::user32 {

// Not built yet.
inline constexpr NotBuilt wsprintfA{};

}  // namespace kavrin::user32
