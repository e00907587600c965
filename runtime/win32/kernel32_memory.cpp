// kernel32 heaps, global and local memory, virtual memory and the memory status.
#include "runtime/win32/kernel32_memory.h"

#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"

namespace kavrin::kernel32 {

namespace {

constexpr uint32_t kHeapZeroMemory = 0x8;
constexpr uint32_t kGlobalZeroInit = 0x40;
constexpr uint32_t kReserveGranularity = 0x10000;
// What a shrink to zero bytes keeps: the smallest block.
constexpr uint32_t kSmallestBlock = 16;

bool accepted_protection(uint32_t protection) {
  switch (protection) {
    case kPageNoAccess:
    case kPageReadOnly:
    case kPageReadWrite:
    case kPageExecuteRead:
    case kPageExecuteReadWrite:
      return true;
  }
  return false;
}

// The state of the page holding `address`, as a protection value.
uint32_t page_protection(const GuestArena& arena, uint32_t address) {
  if (!arena_is_committed(arena, address, 1)) return kPageNoAccess;
  return arena_check_writable(arena, address, 1) ? kPageReadWrite : kPageReadOnly;
}

// A host failure of the heap (not a guest mistake) stops the thread.
void fail_on_arena(const HeapError& e) {
  if (const ArenaError* arena = e.arena_error()) fault(*arena);
}

// Answers whether the address was a live block.
bool release_if_live(Call& call, uint32_t address) {
  auto freed = heap_free(call.heap(), call.arena(), address);
  if (freed) return true;
  fail_on_arena(freed.error());
  return false;
}

}  // namespace

void release_guest_block(Call& call, uint32_t address) {
  if (address != 0) release_if_live(call, address);
}

uint32_t GetProcessHeap(Call&) { return kProcessHeapHandle; }

uint32_t HeapCreate(Call& call, uint32_t, uint32_t, uint32_t) {
  const uint32_t handle = alloc_object_handle(call.state(), HandleEntry{HeapObject{}});
  call.set_last_error(kErrorSuccess);
  return handle;
}

// Only created heaps close here: a file, event or thread handle stays open.
uint32_t HeapDestroy(Call& call, uint32_t hHeap) {
  if (hHeap == kProcessHeapHandle) return 1;
  HandleEntry* entry = object_handle_get(call.state(), hHeap);
  if (entry != nullptr && std::holds_alternative<HeapObject>(*entry)) close_object_handle(call.state(), hHeap);
  return 1;
}

uint32_t HeapAlloc(Call& call, uint32_t, uint32_t dwFlags, uint32_t dwBytes) {
  auto block = heap_alloc(call.heap(), call.arena(), dwBytes, (dwFlags & kHeapZeroMemory) != 0);
  if (block) return *block;
  fail_on_arena(block.error());
  call.set_last_error(kErrorNotEnoughMemory);
  return 0;
}

// A resize to 0 bytes keeps the block at its smallest size: the caller reads NULL as "failed,
// the old block is still valid".
uint32_t HeapReAlloc(Call& call, uint32_t, uint32_t dwFlags, uint32_t lpMem, uint32_t dwBytes) {
  const uint64_t size = lpMem != 0 && dwBytes == 0 ? kSmallestBlock : dwBytes;
  auto block = heap_realloc(call.heap(), call.arena(), lpMem, size, (dwFlags & kHeapZeroMemory) != 0);
  if (block) return *block;
  fail_on_arena(block.error());
  call.set_last_error(kErrorNotEnoughMemory);
  return 0;
}

uint32_t HeapFree(Call& call, uint32_t, uint32_t, uint32_t lpMem) {
  if (lpMem == 0) return 1;
  return release_if_live(call, lpMem) ? 1 : 0;
}

uint32_t HeapSize(Call& call, uint32_t, uint32_t, uint32_t lpMem) {
  return heap_block_size(call.heap(), lpMem).value_or(0xFFFFFFFF);
}

// GMEM_MOVEABLE still gives a plain pointer.
uint32_t GlobalAlloc(Call& call, uint32_t uFlags, uint32_t dwBytes) {
  auto block = heap_alloc(call.heap(), call.arena(), dwBytes, (uFlags & kGlobalZeroInit) != 0);
  if (block) return *block;
  fail_on_arena(block.error());
  return 0;
}

uint32_t GlobalFree(Call& call, uint32_t hMem) {
  release_guest_block(call, hMem);
  return 0;
}

uint32_t GlobalLock(Call&, uint32_t hMem) { return hMem; }

uint32_t VirtualAlloc(Call& call, uint32_t lpAddress, uint32_t dwSize, uint32_t flAllocationType,
                      uint32_t flProtect) {
  uint32_t type = flAllocationType;
  uint64_t size = dwSize;
  // Without an address a commit reserves as well, as Windows does.
  if (lpAddress == 0 && type == kMemCommit) type = kMemCommit | kMemReserve;
  // A reservation from an unaligned address starts lower; it still covers every asked page.
  if ((type & kMemReserve) != 0 && lpAddress != 0) size += lpAddress % kReserveGranularity;
  auto base = virtual_alloc(call.env.vmem, call.arena(), lpAddress, size, type, flProtect);
  if (!base) {
    fail_on_arena(base.error());
    call.set_last_error(kErrorNotEnoughMemory);
    return 0;
  }
  call.set_last_error(kErrorSuccess);
  return *base;
}

uint32_t VirtualFree(Call& call, uint32_t lpAddress, uint32_t dwSize, uint32_t dwFreeType) {
  if (dwFreeType != kMemRelease && dwFreeType != kMemDecommit) {
    call.set_last_error(kErrorInvalidParameter);
    return 0;
  }
  auto freed = virtual_free(call.env.vmem, call.arena(), lpAddress, dwSize, dwFreeType);
  if (!freed) {
    fail_on_arena(freed.error());
    call.set_last_error(kErrorInvalidParameter);
    return 0;
  }
  call.set_last_error(kErrorSuccess);
  return 1;
}

// A range not wholly committed changes nothing and still succeeds. The old protection is the
// first page's, stored before the pages change.
uint32_t VirtualProtect(Call& call, uint32_t lpAddress, uint32_t dwSize, uint32_t flNewProtect,
                        Ptr<uint32_t> lpflOldProtect) {
  if (!accepted_protection(flNewProtect)) {
    call.set_last_error(kErrorInvalidParameter);
    return 0;
  }
  const uint64_t size = dwSize == 0 ? 1 : dwSize;
  if (!lpflOldProtect.null()) lpflOldProtect.write(call, page_protection(call.arena(), lpAddress));
  if (arena_is_committed(call.arena(), lpAddress, size)) {
    const bool writable = flNewProtect == kPageReadWrite || flNewProtect == kPageExecuteReadWrite;
    (void)arena_protect(call.arena(), lpAddress, size, writable);
  }
  call.set_last_error(kErrorSuccess);
  return 1;
}

// Fixed values: 512 MiB of memory with 384 free, whatever the host has.
uint32_t GlobalMemoryStatus(Call& call, Ptr<win32::MEMORYSTATUS> lpBuffer) {
  lpBuffer.write(call, win32::MEMORYSTATUS{sizeof(win32::MEMORYSTATUS), 25, 0x20000000, 0x18000000, 0x40000000,
                                           0x40000000, 0x7FFF0000, 0x7FFF0000});
  return 0;
}

}  // namespace kavrin::kernel32
