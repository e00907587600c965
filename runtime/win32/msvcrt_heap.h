// msvcrt allocators and operators new and delete, on the one guest heap.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// malloc, operator new and operator new[].
uint32_t malloc(Call& call, uint32_t size);
uint32_t calloc(Call& call, uint32_t count, uint32_t size);
uint32_t realloc(Call& call, uint32_t pointer, uint32_t size);
// free, operator delete and operator delete[].
uint32_t free(Call& call, uint32_t pointer);
uint32_t _aligned_malloc(Call& call, uint32_t size, uint32_t alignment);
uint32_t _aligned_free(Call& call, uint32_t pointer);

}  // namespace kavrin::msvcrt
