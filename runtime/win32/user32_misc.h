// user32 keyboard state, cursor, message box and metrics, and the gdi32 queries.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::user32 {

// Not built yet.
inline constexpr NotBuilt GetSystemMetrics{};
inline constexpr NotBuilt SetCursor{};
inline constexpr NotBuilt ShowCursor{};
inline constexpr NotBuilt LoadCursorA{};
inline constexpr NotBuilt LoadIconA{};
inline constexpr NotBuilt GetKeyState{};
inline constexpr NotBuilt GetAsyncKeyState{};
inline constexpr NotBuilt MessageBoxA{};
inline constexpr NotBuilt BeginPaint{};

}  // namespace kavrin::user32

namespace kavrin::gdi32 {

// Not built yet.
inline constexpr NotBuilt GetStockObject{};
inline constexpr NotBuilt GetDeviceCaps{};

}  // namespace kavrin::gdi32
