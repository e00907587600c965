// The Direct3D part of the Win32 state as the other areas see it. No handler is declared here.
#pragma once

#include <cstdint>

namespace kavrin {

struct Win32State;
// Presents that returned normally so far; scripted input counts frames by it.
uint64_t presented_frames(const Win32State& state);

}  // namespace kavrin
