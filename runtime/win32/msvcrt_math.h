// msvcrt math, random numbers, sorting and calendar time.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin {

// The math area's part of the Win32 state.
struct CrtMathPart {
  uint32_t rand_state = 1;
};

}  // namespace kavrin

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt sin{};
inline constexpr NotBuilt cos{};
inline constexpr NotBuilt tan{};
inline constexpr NotBuilt asin{};
inline constexpr NotBuilt acos{};
inline constexpr NotBuilt atan{};
inline constexpr NotBuilt atan2{};
inline constexpr NotBuilt sqrt{};
inline constexpr NotBuilt pow{};
inline constexpr NotBuilt exp{};
inline constexpr NotBuilt log{};
inline constexpr NotBuilt log10{};
inline constexpr NotBuilt floor{};
inline constexpr NotBuilt ceil{};
inline constexpr NotBuilt fabs{};
inline constexpr NotBuilt fmod{};
inline constexpr NotBuilt _ftol{};
inline constexpr NotBuilt srand{};
inline constexpr NotBuilt rand{};
inline constexpr NotBuilt time{};
inline constexpr NotBuilt qsort{};
inline constexpr NotBuilt _finite{};
inline constexpr NotBuilt _CIasin{};
inline constexpr NotBuilt _CIacos{};
inline constexpr NotBuilt _CIpow{};
inline constexpr NotBuilt _CIfmod{};

}  // namespace kavrin::msvcrt
