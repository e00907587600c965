// msvcrt scanning and number parsing.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

int32_t atoi(Call& call, uint32_t str);  // also atol
uint32_t strtol(Call& call, uint32_t str, uint32_t endptr, int32_t base);
uint32_t strtoul(Call& call, uint32_t str, uint32_t endptr, int32_t base);
uint32_t sscanf(Call& call, uint32_t str, uint32_t format, VarArgs args);

}  // namespace kavrin::msvcrt
