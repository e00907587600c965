// msvcrt allocators and operators new and delete.
#include "runtime/win32/msvcrt_heap.h"

#include <algorithm>

#include "runtime/win32/kernel32_memory.h"

namespace kavrin::msvcrt {

namespace {

// The address of a new block, or 0 when the heap refuses the size.
uint32_t allocate(Call& call, uint64_t size, bool zero) {
  auto block = heap_alloc(call.heap(), call.arena(), size, zero);
  if (block) return *block;
  if (const ArenaError* arena = block.error().arena_error()) fault(*arena);
  return 0;
}

}  // namespace

uint32_t malloc(Call& call, uint32_t size) { return allocate(call, size, false); }

// The product in 64 bits: a product past 32 bits is a request that fails, never a small block.
uint32_t calloc(Call& call, uint32_t count, uint32_t size) {
  return allocate(call, uint64_t{count} * size, true);
}

// realloc(p, 0) frees p and answers NULL.
uint32_t realloc(Call& call, uint32_t pointer, uint32_t size) {
  auto block = heap_realloc(call.heap(), call.arena(), pointer, size, false);
  if (block) return *block;
  if (const ArenaError* arena = block.error().arena_error()) fault(*arena);
  return 0;
}

uint32_t free(Call& call, uint32_t pointer) {
  kernel32::release_guest_block(call, pointer);
  return 0;
}

// The heap block's address sits in the u32 just below the answer.
uint32_t _aligned_malloc(Call& call, uint32_t size, uint32_t alignment) {
  const uint32_t a = std::max<uint32_t>(alignment, 4);
  const uint32_t block = allocate(call, uint64_t{a} + size + 4, false);
  if (block == 0) return 0;
  uint32_t aligned = (block + a + 3) & (0u - a);
  // An alignment that is not a power of two can mask below the block: the answer stays inside.
  if (aligned < block + 4) aligned = block + 4;
  call.write_u32(aligned - 4, block);
  return aligned;
}

// A header word that cannot be read makes the call do nothing.
uint32_t _aligned_free(Call& call, uint32_t pointer) {
  if (pointer < 4) return 0;
  auto block = arena_read_u32(call.arena(), pointer - 4);
  if (block) kernel32::release_guest_block(call, *block);
  return 0;
}

}  // namespace kavrin::msvcrt
