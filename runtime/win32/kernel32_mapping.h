// kernel32 file mappings and their views.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "runtime/win32/handler.h"

namespace kavrin {

// The file mappings area's part of the Win32 state.
struct MappingPart {
  std::unordered_map<uint32_t, uint32_t> mapped_views;  // view address -> size
};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt CreateFileMappingA{};
inline constexpr NotBuilt MapViewOfFile{};
inline constexpr NotBuilt UnmapViewOfFile{};

}  // namespace kavrin::kernel32
