// kernel32 directories, attributes, the current directory and drives.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/win32/handler.h"

namespace kavrin {

// The directories area's part of the Win32 state.
struct DirectoryPart {
  std::string current_dir;  // host path, the game directory at start
};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt CreateDirectoryA{};
inline constexpr NotBuilt GetFileAttributesA{};
inline constexpr NotBuilt GetCurrentDirectoryA{};
inline constexpr NotBuilt SetCurrentDirectoryA{};
inline constexpr NotBuilt GetFullPathNameA{};
inline constexpr NotBuilt GetDriveTypeA{};
inline constexpr NotBuilt GetDiskFreeSpaceExA{};
inline constexpr NotBuilt RemoveDirectoryA{};

}  // namespace kavrin::kernel32
