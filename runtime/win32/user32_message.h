// user32 message queue and the host event pump.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::user32 {

// Not built yet.
inline constexpr NotBuilt PeekMessageA{};
inline constexpr NotBuilt GetMessageA{};
inline constexpr NotBuilt DispatchMessageA{};
inline constexpr NotBuilt DefWindowProcA{};
inline constexpr NotBuilt SendMessageA{};
inline constexpr NotBuilt PostMessageA{};
inline constexpr NotBuilt PostQuitMessage{};

}  // namespace kavrin::user32
