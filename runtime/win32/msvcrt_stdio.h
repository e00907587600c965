// msvcrt stdio streams.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt fopen{};
inline constexpr NotBuilt fread{};
inline constexpr NotBuilt fwrite{};
inline constexpr NotBuilt fseek{};
inline constexpr NotBuilt ftell{};
inline constexpr NotBuilt feof{};
inline constexpr NotBuilt ferror{};
inline constexpr NotBuilt clearerr{};
inline constexpr NotBuilt rewind{};
inline constexpr NotBuilt fgetc{};
inline constexpr NotBuilt fflush{};
inline constexpr NotBuilt fclose{};
inline constexpr NotBuilt fgets{};
inline constexpr NotBuilt puts{};
inline constexpr NotBuilt fputs{};

}  // namespace kavrin::msvcrt
