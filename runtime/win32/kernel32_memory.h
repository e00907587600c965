// kernel32 heaps, global and local memory, virtual memory and the memory status, all on the
// one guest heap and the virtual allocator. Heap handles only name; they select nothing.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"
#include "runtime/win32/structs.h"

namespace kavrin::kernel32 {

uint32_t GetProcessHeap(Call& call);
uint32_t HeapCreate(Call& call, uint32_t flOptions, uint32_t dwInitialSize, uint32_t dwMaximumSize);
uint32_t HeapDestroy(Call& call, uint32_t hHeap);
uint32_t HeapAlloc(Call& call, uint32_t hHeap, uint32_t dwFlags, uint32_t dwBytes);
uint32_t HeapReAlloc(Call& call, uint32_t hHeap, uint32_t dwFlags, uint32_t lpMem, uint32_t dwBytes);
uint32_t HeapFree(Call& call, uint32_t hHeap, uint32_t dwFlags, uint32_t lpMem);
uint32_t HeapSize(Call& call, uint32_t hHeap, uint32_t dwFlags, uint32_t lpMem);
// GlobalAlloc and LocalAlloc; GlobalFree and LocalFree.
uint32_t GlobalAlloc(Call& call, uint32_t uFlags, uint32_t dwBytes);
uint32_t GlobalFree(Call& call, uint32_t hMem);
uint32_t GlobalLock(Call& call, uint32_t hMem);
uint32_t VirtualAlloc(Call& call, uint32_t lpAddress, uint32_t dwSize, uint32_t flAllocationType,
                      uint32_t flProtect);
uint32_t VirtualFree(Call& call, uint32_t lpAddress, uint32_t dwSize, uint32_t dwFreeType);
uint32_t VirtualProtect(Call& call, uint32_t lpAddress, uint32_t dwSize, uint32_t flNewProtect,
                        Ptr<uint32_t> lpflOldProtect);
uint32_t GlobalMemoryStatus(Call& call, Ptr<win32::MEMORYSTATUS> lpBuffer);

// A block of any allocator family goes back to the heap; an unknown pointer is ignored.
void release_guest_block(Call& call, uint32_t address);

}  // namespace kavrin::kernel32
