// kernel32 files: open, read, write, seek, size, delete, copy and the standard handles.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin {

// The files area's part of the Win32 state.
struct FilePart {};

}  // namespace kavrin

namespace kavrin::kernel32 {

// Not built yet.
inline constexpr NotBuilt CreateFileA{};
inline constexpr NotBuilt ReadFile{};
inline constexpr NotBuilt WriteFile{};
inline constexpr NotBuilt SetFilePointer{};
inline constexpr NotBuilt GetFileSize{};
inline constexpr NotBuilt DeleteFileA{};
inline constexpr NotBuilt GetStdHandle{};
inline constexpr NotBuilt GetFileType{};
inline constexpr NotBuilt CreateFileW{};
inline constexpr NotBuilt CopyFileA{};
inline constexpr NotBuilt GetOverlappedResult{};

}  // namespace kavrin::kernel32
