// kernel32 directories, attributes, the current directory and drives, and the guest path rule
// every file, directory and search handler applies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/win32/handler.h"

namespace kavrin::win32 {

// The host path of a guest path text by the path rule (game or current directory as base).
std::string host_path_for(const Call& call, std::string_view guest_path);
// The host path of the guest path string at `name` (read with the kernel32 512-byte limit).
std::string host_path_of(const Call& call, PathA name);
// The last-error code for a failed host operation's errno: 2, 80, 87, else 5.
uint32_t host_error_code(int error);
// Sets the last error by the host error rule and answers `failure`.
uint32_t host_failure(const Call& call, int error, uint32_t failure);

}  // namespace kavrin::win32

namespace kavrin::kernel32 {

uint32_t CreateDirectoryA(Call& call, PathA lpPathName, uint32_t lpSecurityAttributes);
uint32_t GetFileAttributesA(Call& call, PathA lpFileName);
uint32_t GetCurrentDirectoryA(Call& call, uint32_t nBufferLength, uint32_t lpBuffer);
uint32_t SetCurrentDirectoryA(Call& call, PathA lpPathName);
uint32_t GetFullPathNameA(Call& call, PathA lpFileName, uint32_t nBufferLength, uint32_t lpBuffer,
                          Ptr<uint32_t> lpFilePart);
uint32_t GetDriveTypeA(Call& call, PathA lpRootPathName);
uint32_t GetDiskFreeSpaceExA(Call& call, uint32_t lpDirectoryName, Ptr<uint64_t> lpFreeBytesAvailableToCaller,
                             Ptr<uint64_t> lpTotalNumberOfBytes, Ptr<uint64_t> lpTotalNumberOfFreeBytes);
uint32_t RemoveDirectoryA(Call& call, PathA lpPathName);

}  // namespace kavrin::kernel32
