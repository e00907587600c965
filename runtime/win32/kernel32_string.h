// kernel32 lstr* string functions.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

uint32_t lstrlenA(Call& call, uint32_t s);
// The source is read whole into a host copy before anything is written, so overlapping buffers
// copy correctly.
uint32_t lstrcpyA(Call& call, uint32_t dst, uint32_t src);
uint32_t lstrcatA(Call& call, uint32_t dst, uint32_t src);
int32_t lstrcmpiA(Call& call, uint32_t a, uint32_t b);

}  // namespace kavrin::kernel32
