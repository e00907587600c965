// msvcrt strings, memory and character classes.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/win32/handler.h"

namespace kavrin {

// The C strings area's part of the Win32 state.
struct CrtStringPart {
  std::optional<uint32_t> strtok_next;
};

}  // namespace kavrin

namespace kavrin::msvcrt {

// Not built yet.
inline constexpr NotBuilt memcpy{};
inline constexpr NotBuilt memmove{};
inline constexpr NotBuilt memset{};
inline constexpr NotBuilt memcmp{};
inline constexpr NotBuilt strlen{};
inline constexpr NotBuilt strcpy{};
inline constexpr NotBuilt strncpy{};
inline constexpr NotBuilt strcmp{};
inline constexpr NotBuilt strncmp{};
inline constexpr NotBuilt _stricmp{};
inline constexpr NotBuilt _strnicmp{};
inline constexpr NotBuilt strcat{};
inline constexpr NotBuilt strncat{};
inline constexpr NotBuilt strchr{};
inline constexpr NotBuilt strrchr{};
inline constexpr NotBuilt strstr{};
inline constexpr NotBuilt wcslen{};
inline constexpr NotBuilt isspace{};
inline constexpr NotBuilt isdigit{};
inline constexpr NotBuilt iswascii{};
inline constexpr NotBuilt strtok{};

}  // namespace kavrin::msvcrt
