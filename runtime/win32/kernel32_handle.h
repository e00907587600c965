// kernel32 CloseHandle over the kernel object handle table.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

uint32_t CloseHandle(Call& call, uint32_t hObject);

}  // namespace kavrin::kernel32
