// kernel32 file mappings and their views.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

uint32_t CreateFileMappingA(Call& call, uint32_t hFile, uint32_t lpFileMappingAttributes, uint32_t flProtect,
                            uint32_t dwMaximumSizeHigh, uint32_t dwMaximumSizeLow, uint32_t lpName);
uint32_t MapViewOfFile(Call& call, uint32_t hFileMappingObject, uint32_t dwDesiredAccess, uint32_t dwFileOffsetHigh,
                       uint32_t dwFileOffsetLow, uint32_t dwNumberOfBytesToMap);
uint32_t UnmapViewOfFile(Call& call, uint32_t lpBaseAddress);

// For VirtualFree releasing a reservation: when it was a view, the view is gone with it, so a
// later UnmapViewOfFile of that address cannot release a new allocation made there.
void forget_mapped_view(Win32State& state, uint32_t base);

}  // namespace kavrin::kernel32
