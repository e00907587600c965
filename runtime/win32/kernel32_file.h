// kernel32 files: open, read, write, seek, size, delete, copy and the standard handles.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::kernel32 {

// Declares the file calls a guest program makes, each taking the Call first and returning a 32-bit
// result. Handles, data buffers and the overlapped structure come in as bare 32-bit values, while
// counts and high halves go through typed Ptr arguments.
uint32_t CreateFileA(Call& call, PathA lpFileName, uint32_t dwDesiredAccess, uint32_t dwShareMode,
                     uint32_t lpSecurityAttributes, uint32_t dwCreationDisposition, uint32_t dwFlagsAndAttributes,
                     uint32_t hTemplateFile);
// Takes the name as a bare guest address, where CreateFileA has a PathA to read it through.
uint32_t CreateFileW(Call& call, uint32_t lpFileName, uint32_t dwDesiredAccess, uint32_t dwShareMode,
                     uint32_t lpSecurityAttributes, uint32_t dwCreationDisposition, uint32_t dwFlagsAndAttributes,
                     uint32_t hTemplateFile);
uint32_t ReadFile(Call& call, uint32_t hFile, uint32_t lpBuffer, uint32_t nNumberOfBytesToRead,
                  Ptr<uint32_t> lpNumberOfBytesRead, uint32_t lpOverlapped);
uint32_t WriteFile(Call& call, uint32_t hFile, uint32_t lpBuffer, uint32_t nNumberOfBytesToWrite,
                   Ptr<uint32_t> lpNumberOfBytesWritten, uint32_t lpOverlapped);
// The distance is signed, so a move can go backwards; the pointer is the Win32 slot for its upper
// 32 bits.
uint32_t SetFilePointer(Call& call, uint32_t hFile, int32_t lDistanceToMove, Ptr<uint32_t> lpDistanceToMoveHigh,
                        uint32_t dwMoveMethod);
// A 32-bit result cannot hold a size of 4 GiB or more, hence the pointer for the high half.
uint32_t GetFileSize(Call& call, uint32_t hFile, Ptr<uint32_t> lpFileSizeHigh);
uint32_t GetFileType(Call& call, uint32_t hFile);
uint32_t GetStdHandle(Call& call, uint32_t nStdHandle);
uint32_t CopyFileA(Call& call, PathA lpExistingFileName, PathA lpNewFileName, uint32_t bFailIfExists);
uint32_t DeleteFileA(Call& call, PathA lpFileName);
uint32_t GetOverlappedResult(Call& call, uint32_t hFile, uint32_t lpOverlapped,
                             Ptr<uint32_t> lpNumberOfBytesTransferred, uint32_t bWait);

}  // namespace kavrin::kernel32
