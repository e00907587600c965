// msvcrt allocators and operators new and delete, on the one guest heap.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt malloc{};
inline constexpr NotBuilt calloc{};
inline constexpr NotBuilt realloc{};
inline constexpr NotBuilt free{};
inline constexpr NotBuilt _aligned_malloc{};
inline constexpr NotBuilt _aligned_free{};

}  // namespace kavrin::msvcrt
