// Heap, global and virtual memory handlers, and the msvcrt allocators: the edges the recompiled
// programs do not reach.
#include "runtime/win32/kernel32_memory.h"

#include <gtest/gtest.h>

#include "runtime/win32/msvcrt_heap.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace kernel32;

class MemoryHandlers : public test::HandlerFixture {};

TEST_F(MemoryHandlers, FailuresAnswerThroughResultsAndTheLastError) {
  last_error_ = 55;
  ASSERT_TRUE(stdcall<HeapFree>({0x10000, 0, 0x10000010}).ok());
  EXPECT_EQ(eax(), 0u);
  EXPECT_EQ(last_error_, 55u) << "HeapFree never sets the last error";
  ASSERT_TRUE(stdcall<HeapReAlloc>({0x10000, 0, 0x10000010, 32}).ok());
  EXPECT_EQ(eax(), 0u);
  EXPECT_EQ(last_error_, 8u);
  ASSERT_TRUE(stdcall<HeapAlloc>({0x10000, 0, 0xFFFFFFF1}).ok());
  EXPECT_EQ(eax(), 0u);
  ASSERT_TRUE(stdcall<HeapSize>({0x10000, 0, 0x10000010}).ok());
  EXPECT_EQ(eax(), 0xFFFFFFFFu);
  ASSERT_TRUE(cdecl<msvcrt::realloc>({0x10000010, 32}).ok());
  EXPECT_EQ(eax(), 0u);
  ASSERT_TRUE(cdecl<msvcrt::free>({0x10000010}).ok());
  ASSERT_TRUE(stdcall<VirtualAlloc>({0x30000000, 0x1000, kMemReserve, kPageReadWrite}).ok());
  EXPECT_EQ(eax(), 0u);
  EXPECT_EQ(last_error_, 8u);
}

TEST_F(MemoryHandlers, HeapReAllocToZeroKeepsTheSmallestBlock) {
  ASSERT_TRUE(stdcall<HeapAlloc>({0x10000, 0, 200}).ok());
  const uint32_t p = eax();
  ASSERT_TRUE(stdcall<HeapReAlloc>({0x10000, 0, p, 0}).ok());
  EXPECT_EQ(eax(), p);
  EXPECT_EQ(heap_.live_size(p).value(), 16u);
  ASSERT_TRUE(stdcall<HeapReAlloc>({0x10000, 8, 0, 0}).ok());  // no block: a new one
  EXPECT_NE(eax(), 0u);
}

TEST_F(MemoryHandlers, OldProtectionIsStoredBeforeThePagesChange) {
  ASSERT_TRUE(stdcall<VirtualAlloc>({0, 0x2000, kMemCommit | kMemReserve, kPageReadWrite}).ok());
  const uint32_t v = eax();
  // The cell lies in the page being made read-only: it is written first.
  ASSERT_TRUE(stdcall<VirtualProtect>({v, 0x1000, kPageReadOnly, v + 8}).ok());
  EXPECT_EQ(eax(), 1u);
  EXPECT_EQ(get(v + 8), kPageReadWrite);
  EXPECT_FALSE(arena_check_writable(arena_, v, 1).ok());
  // Now the cell is read-only: the call traps and the pages stay as they were.
  EXPECT_FALSE(stdcall<VirtualProtect>({v, 0x1000, kPageReadWrite, v + 8}).ok());
  EXPECT_FALSE(arena_check_writable(arena_, v, 1).ok());
  // A range running past the committed pages changes nothing and succeeds.
  ASSERT_TRUE(stdcall<VirtualProtect>({v + 0x1000, 0x20000, kPageReadOnly, 0}).ok());
  EXPECT_EQ(eax(), 1u);
  EXPECT_TRUE(arena_check_writable(arena_, v + 0x1000, 1).ok());
}

TEST_F(MemoryHandlers, AlignedBlocksStayInsideTheirHeapBlock) {
  for (uint32_t alignment : {0u, 3u, 4u, 16u, 48u, 64u, 100u, 4096u, 0x30000u}) {
    ASSERT_TRUE(cdecl<msvcrt::_aligned_malloc>({100, alignment}).ok()) << alignment;
    const uint32_t a = eax();
    ASSERT_NE(a, 0u);
    const uint32_t block = get(a - 4);
    ASSERT_EQ(heap_.live_size(block).has_value(), true) << alignment;
    EXPECT_GE(a - 4, block) << alignment;
    EXPECT_LE(uint64_t{a} + 100, uint64_t{block} + heap_.live_size(block).value()) << alignment;
    if (alignment > 4 && (alignment & (alignment - 1)) == 0) {
      EXPECT_EQ(a % alignment, 0u) << alignment;
    }
    ASSERT_TRUE(cdecl<msvcrt::_aligned_free>({a}).ok());
    EXPECT_EQ(heap_.live_size(block).has_value(), false) << alignment;
  }
  // A header word that cannot be read: nothing happens.
  ASSERT_TRUE(cdecl<msvcrt::_aligned_free>({0x10002}).ok());
  ASSERT_TRUE(cdecl<msvcrt::_aligned_free>({2}).ok());
  ASSERT_TRUE(cdecl<msvcrt::_aligned_malloc>({0xFFFFFF00, 64}).ok());
  EXPECT_EQ(eax(), 0u) << "the sum is taken in 64 bits";
}

}  // namespace
}  // namespace kavrin
