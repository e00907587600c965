// The Direct3D part of the Win32 state: the device context, the SDK versions asked for and the
// presented frames. No handler is declared here.
#pragma once

#include <cstdint>

namespace kavrin {

struct Win32State;
struct D3d8Context;

D3d8Context& d3d8_of(Win32State& state);
// Counts a Present that returned normally; the count so far.
uint64_t count_presented_frame(Win32State& state);
// Keeps the SDK version of a Direct3DCreate8 call for the exit report.
void note_d3d8_sdk_version(Win32State& state, uint32_t version);
// Presents that returned normally so far; scripted input counts frames by it.
uint64_t presented_frames(const Win32State& state);

}  // namespace kavrin
