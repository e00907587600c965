// The printf formatting engine: msvcrt's printf family and user32's wsprintfA.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Declares formatters that differ in where arguments come from and whether output is bounded:
// VarArgs forms read the call's own trailing arguments, the va forms a guest address.
int32_t sprintf(Call& call, uint32_t buffer, uint32_t format, VarArgs args);
int32_t _snprintf(Call& call, uint32_t buffer, uint32_t count, uint32_t format, VarArgs args);
int32_t vsprintf(Call& call, uint32_t buffer, uint32_t format, uint32_t va);
int32_t _vsnprintf(Call& call, uint32_t buffer, uint32_t count, uint32_t format, uint32_t va);
int32_t printf(Call& call, uint32_t format, VarArgs args);
int32_t fprintf(Call& call, uint32_t stream, uint32_t format, VarArgs args);

}  // namespace kavrin::msvcrt

namespace kavrin::user32 {

// Takes no size, so buffer needs room for up to 1,024 bytes, NUL included.
int32_t wsprintfA(Call& call, uint32_t buffer, uint32_t format, VarArgs args);

}  // namespace kavrin::user32
