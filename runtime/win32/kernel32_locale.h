// kernel32 code pages and locale.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin {

// The code pages area's part of the Win32 state.
struct LocalePart {};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt GetACP{};
inline constexpr NotBuilt MultiByteToWideChar{};
inline constexpr NotBuilt WideCharToMultiByte{};
inline constexpr NotBuilt GetThreadLocale{};
inline constexpr NotBuilt GetLocaleInfoA{};

}  // namespace kavrin::kernel32
