// Windows error codes the handlers store in the last-error cell.
#pragma once

#include <cstdint>

namespace kavrin::win32 {

// These numbers are part of the Windows ABI: guest code compares GetLastError with its own
// compiled-in constants, so a value must never be renumbered.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
// Differs from kErrorFileExists (80): Windows reports 183 for an existing directory or named
// object, and CreateMutex sets it even though it returns a valid handle.
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorTooManyModules = 214;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;

// File attributes as GetFileAttributesA and the directory search report them.
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
// Means that no other attribute is set, so it is not combined with kFileAttributeDirectory.
inline constexpr uint32_t kFileAttributeNormal = 0x80;

}  // namespace kavrin::win32
