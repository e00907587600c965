// msvcrt exceptions and non-local jumps.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt _setjmp3{};
inline constexpr NotBuilt longjmp{};
inline constexpr NotBuilt _CxxThrowException{};
inline constexpr NotBuilt exception_copy{};

}  // namespace kavrin::msvcrt
