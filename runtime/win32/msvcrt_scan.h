// msvcrt scanning and number parsing.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt atoi{};
inline constexpr NotBuilt strtol{};
inline constexpr NotBuilt sscanf{};

}  // namespace kavrin::msvcrt
