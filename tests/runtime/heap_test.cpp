#include "runtime/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/child_probe.h"
#include "tests/runtime/heap_text.h"

namespace kavrin {
namespace {

// The host's own page size unless one is given.
GuestArena make_arena(int64_t page_size = 0) {
  auto arena = page_size == 0 ? arena_new() : arena_new_with_page_size(page_size);
  EXPECT_TRUE(arena.ok());
  return std::move(arena).value();
}

using test::text_of;

// Keys from a small range collide and wrap around the table, exercising deletion's probe repair.
TEST(AddressMapTest, MatchesAnOrderedMapUnderRandomChanges) {
  std::mt19937 rng(7);
  AddressMap map;
  std::map<uint32_t, uint32_t> model;
  for (int step = 0; step < 200000; ++step) {
    const uint32_t key = 1 + rng() % 300, value = rng();
    if (rng() % 3 == 0) {
      ASSERT_EQ(map.erase(key), model.erase(key) == 1);
    } else {
      map.set(key, value);
      model[key] = value;
    }
    ASSERT_EQ(map.size(), model.size());
    const uint32_t probe = 1 + rng() % 300;
    const uint32_t* found = map.find(probe);
    ASSERT_EQ(found != nullptr, model.count(probe) == 1);
    if (found != nullptr) {
      ASSERT_EQ(*found, model.at(probe));
    }
  }
  EXPECT_EQ(map.sorted(), model);
  EXPECT_THROW(map.at(100000), std::out_of_range);
}

// Block addresses as keys: multiples of 16 from one base, grown through many doublings, then
// erased in runs that leave long probe chains to repair.
TEST(AddressMapTest, AlignedKeysSurviveGrowthAndErasedRuns) {
  AddressMap map;
  constexpr uint32_t kKeys = 100000;
  const auto key = [](uint32_t i) { return 0x10000000 + 16 * i; };
  for (uint32_t i = 0; i < kKeys; ++i) map.set(key(i), i);
  for (uint32_t i = 0; i < kKeys; i += 3) ASSERT_TRUE(map.erase(key(i)));
  for (uint32_t i = 0; i < kKeys; ++i) {
    const uint32_t* found = map.find(key(i));
    ASSERT_EQ(found != nullptr, i % 3 != 0) << i;
    if (found != nullptr) ASSERT_EQ(*found, i);
  }
  for (uint32_t i = 0; i < kKeys; ++i) map.erase(key(i));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(key(7)), nullptr);
}

TEST(HeapErrorTest, MessagesCarryTheirValues) {
  struct Case {
    HeapError error;
    const char* text;
  } cases[] = {
      {HeapError::from(ArenaError::MprotectFailed{12}),
       "arena error: mprotect failed with errno 12"},
      {HeapError::Exhausted{}, "guest allocator exhausted virtual address space"},
      {HeapError::InvalidPointer{0x10000008}, "invalid guest allocation pointer 0x10000008"},
      {HeapError::InvalidSize{0x100000000}, "invalid allocation size 4294967296"},
      {HeapError::InvalidFlags{0x102000}, "invalid virtual memory flags 0x00102000"},
      {HeapError::UnsupportedProtection{0x104}, "unsupported page protection 0x00000104"},
      {HeapError::Unavailable{0x40001234}, "requested virtual address 0x40001234 is unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

class HeapTest : public testing::Test {
 protected:
  HeapResult<uint32_t> alloc(uint64_t size, bool zero = false) { return heap_alloc(heap_, arena_, size, zero); }
  HeapResult<Unit> release(uint32_t a) { return heap_free(heap_, arena_, a); }
  HeapResult<uint32_t> realloc(uint32_t a, uint64_t size, bool zero = false) {
    return heap_realloc(heap_, arena_, a, size, zero);
  }
  GuestArena arena_ = make_arena();
  GuestHeap heap_;
};

TEST_F(HeapTest, SmallRequestsTakeSixteenBytesFromTheBase) {
  EXPECT_EQ(text_of(alloc(0)), "0x10000000");
  EXPECT_EQ(text_of(alloc(1)), "0x10000010");
  EXPECT_EQ(text_of(alloc(16)), "0x10000020");
  EXPECT_EQ(text_of(alloc(17)), "0x10000030");
  EXPECT_EQ(heap_.top, 0x10000050u);
  EXPECT_EQ(heap_.live_size(0x10000030).value(), 32u);
  EXPECT_EQ(heap_.committed_end, 0x10010000u);
  EXPECT_TRUE(arena_check_writable(arena_, 0x10000000, 0x10000));
  EXPECT_FALSE(arena_is_committed(arena_, 0x10010000, 0));
  EXPECT_EQ(text_of(alloc(0xFFFFFFF1)), "guest allocator exhausted virtual address space");
  EXPECT_EQ(text_of(alloc(0xFFFFFFFFFFull)), "guest allocator exhausted virtual address space");
  EXPECT_EQ(text_of(alloc(0x30000000)), "guest allocator exhausted virtual address space");
  EXPECT_EQ(heap_.top, 0x10000050u);
}

TEST_F(HeapTest, FirstLargeAllocationCommitsWholeSteps) {
  EXPECT_EQ(text_of(alloc(0x10001)), "0x10000000");
  EXPECT_EQ(heap_.committed_end, 0x10020000u);
  EXPECT_TRUE(arena_is_committed(arena_, 0x10000000, 0x20000));
  EXPECT_FALSE(arena_is_committed(arena_, 0x10020000, 0));
  // The whole remaining heap fits exactly; one more byte does not.
  uint32_t rest = heap_.limit - heap_.top;
  EXPECT_EQ(text_of(alloc(rest + 1)), "guest allocator exhausted virtual address space");
  heap_.limit = 0x10028008;  // a limit off the commit step caps committing
  EXPECT_EQ(text_of(alloc(0x10000)), "0x10010010");
  EXPECT_EQ(heap_.committed_end, 0x10028008u);
  EXPECT_TRUE(arena_is_committed(arena_, 0x10028000, 0));
  EXPECT_FALSE(arena_is_committed(arena_, 0x10029000, 0));
  EXPECT_EQ(text_of(alloc(0x7FF0)), "0x10020010");
  EXPECT_EQ(text_of(alloc(0x10)), "guest allocator exhausted virtual address space");
}

TEST_F(HeapTest, ExactFitIsPreferredThenTheLowestLargerBlock) {
  uint32_t a48 = *alloc(48), keep1 = *alloc(16), a32 = *alloc(32), keep2 = *alloc(16);
  (void)keep1;
  (void)keep2;
  ASSERT_TRUE(release(a48));
  ASSERT_TRUE(release(a32));
  EXPECT_EQ(*alloc(32), a32);
  ASSERT_TRUE(release(a32));
  EXPECT_EQ(*alloc(24), a32);
  ASSERT_TRUE(release(a32));
  EXPECT_EQ(*alloc(40), a48);
  // A larger block is split; its remainder stays free.
  ASSERT_TRUE(release(a48));
  EXPECT_EQ(*alloc(16), a48);
  EXPECT_EQ(heap_.free_size(a48 + 16).value(), 32u);
}

TEST_F(HeapTest, ReusedBlocksKeepDataUnlessZeroed) {
  uint32_t a = *alloc(64), guard = *alloc(16);
  (void)guard;
  std::memset(arena_.host(a), 0xCD, 64);
  ASSERT_TRUE(release(a));
  EXPECT_EQ(*alloc(64), a);
  EXPECT_EQ(arena_.base[a + 63], 0xCD);
  ASSERT_TRUE(release(a));
  EXPECT_EQ(*alloc(64, true), a);
  EXPECT_EQ(arena_.base[a + 63], 0);
}

TEST_F(HeapTest, FreeingTheTopReturnsCommittedPages) {
  uint32_t low = *alloc(0x100), mid = *alloc(0x100), high = *alloc(0x50000);
  EXPECT_EQ(heap_.committed_end, 0x10060000u);
  std::memset(arena_.host(high), 0xEE, 0x50000);
  ASSERT_TRUE(release(mid));
  EXPECT_EQ(heap_.free_ranges, 1u);
  // The top block merges with the free run below it; the top drops to its start.
  ASSERT_TRUE(release(high));
  EXPECT_EQ(heap_.top, low + 0x100);
  EXPECT_EQ(heap_.free_ranges, 0u);
  EXPECT_EQ(heap_.committed_end, 0x10010000u);
  EXPECT_FALSE(arena_is_committed(arena_, 0x10010000, 0));
  // A later allocation recommits zero-filled pages.
  uint32_t again = *alloc(0x50000);
  EXPECT_EQ(again, low + 0x100);
  EXPECT_EQ(arena_.base[0x10010000], 0);
  EXPECT_EQ(arena_.base[0x1004FFFF], 0);
  // Less than 128 KiB above the top stays committed.
  ASSERT_TRUE(release(again));
  uint32_t small = *alloc(0x18000);
  ASSERT_TRUE(release(small));
  EXPECT_EQ(heap_.committed_end, 0x10020000u);
}

// Many blocks: every other one freed leaves as many separate ranges, found again by address
// (exact fits first, then the lowest larger range split); freeing the rest merges all into the top.
TEST_F(HeapTest, ManyRangesAreFoundInAddressOrderAndMergeBack) {
  constexpr int kBlocks = 40000;
  const auto size_of = [](int i) { return 16u * (1 + i % 4); };
  std::vector<uint32_t> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(*alloc(size_of(i)));
  for (int i = 1; i < kBlocks; i += 2) ASSERT_TRUE(release(blocks[i]));
  // The last one was the top block: it went back to the top, not to a range.
  EXPECT_EQ(heap_.free_ranges, size_t{kBlocks / 2 - 1});
  EXPECT_EQ(heap_.top, blocks[kBlocks - 1]);
  EXPECT_EQ(*alloc(64), blocks[3]);
  EXPECT_EQ(*alloc(32), blocks[1]);
  EXPECT_EQ(*alloc(48), blocks[7]);  // no 48-byte range: the lowest 64 is split
  EXPECT_EQ(*alloc(16), blocks[7] + 48);
  // Far up, two blocks and the three ranges around them merge into one of 64+16+32+48+64 bytes.
  ASSERT_TRUE(release(blocks[30000]));
  ASSERT_TRUE(release(blocks[30002]));
  EXPECT_EQ(heap_.free_size(blocks[29999]), 224u);
  EXPECT_EQ(heap_.free_ending_at(blocks[30004]), blocks[29999]);
  EXPECT_EQ(*alloc(200), blocks[29999]);
  EXPECT_EQ(*alloc(16), blocks[29999] + 208);
  for (const auto& [a, n] : heap_.blocks(false)) ASSERT_TRUE(release(a));
  EXPECT_EQ(heap_.live_blocks, 0u);
  EXPECT_EQ(heap_.free_ranges, 0u);
  EXPECT_EQ(heap_.top, heap_.base);
  EXPECT_EQ(heap_.committed_end, heap_.base);
  EXPECT_EQ(*alloc(16), heap_.base);
}

// malloc and free run on many threads at once without the state lock: blocks never overlap,
// contents survive other threads' calls, and everything freed leaves the heap empty.
TEST_F(HeapTest, ThreadsShareTheHeapWithoutAnyOtherLock) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> damaged(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::vector<std::pair<uint32_t, uint32_t>> live;  // address, size
      const auto tag = [&](uint32_t a) { return static_cast<uint8_t>(t * 64 + a % 61); };
      const auto intact = [&](uint32_t a, uint32_t n, uint8_t byte) {
        for (uint32_t i = 0; i < n; ++i) {
          if (arena_.host(a)[i] != byte) return false;
        }
        return true;
      };
      for (int step = 0; step < 3000; ++step) {
        if (live.size() < 40 && rng() % 3 != 0) {
          const uint32_t n = 1 + rng() % (rng() % 8 == 0 ? 0x12000 : 200);
          const uint32_t a = heap_alloc(heap_, arena_, n, false).value();
          std::memset(arena_.host(a), tag(a), n);
          live.emplace_back(a, n);
        } else if (!live.empty()) {
          const size_t k = rng() % live.size();
          auto [a, n] = live[k];
          if (!intact(a, n, tag(a))) ++damaged[t];
          if (rng() % 4 == 0) {
            const uint32_t m = 1 + rng() % 400;
            const uint32_t b = heap_realloc(heap_, arena_, a, m, false).value();
            if (!intact(b, std::min(n, m), tag(a))) ++damaged[t];
            std::memset(arena_.host(b), tag(b), m);
            live[k] = {b, m};
          } else {
            ASSERT_TRUE(heap_free(heap_, arena_, a).ok());
            live[k] = live.back();
            live.pop_back();
          }
        }
      }
      for (auto [a, n] : live) {
        if (!intact(a, n, tag(a))) ++damaged[t];
        ASSERT_TRUE(heap_free(heap_, arena_, a).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged, std::vector<int>(kThreads, 0));
  EXPECT_EQ(heap_.top, heap_.base);
  EXPECT_EQ(heap_.live_blocks, 0u);
  EXPECT_EQ(heap_.free_ranges, 0u);
}

TEST_F(HeapTest, InvalidPointersAreRefused) {
  uint32_t a = *alloc(32);
  EXPECT_EQ(text_of(release(a + 16)), "invalid guest allocation pointer 0x10000010");
  ASSERT_TRUE(release(a));
  EXPECT_EQ(text_of(release(a)), "invalid guest allocation pointer 0x10000000");
  EXPECT_EQ(text_of(realloc(a, 8)), "invalid guest allocation pointer 0x10000000");
  EXPECT_EQ(text_of(realloc(a, 0)), "invalid guest allocation pointer 0x10000000");
}

TEST_F(HeapTest, ReallocGrowsInPlaceWhenItCanAndMovesOtherwise) {
  // Topmost block: grows in place, new bytes zeroed on request.
  uint32_t a = *alloc(32);
  std::memset(arena_.host(a), 0x11, 32);
  std::memset(arena_.host(a + 32), 0x99, 32);  // stale bytes past the top
  EXPECT_EQ(*realloc(a, 64, true), a);
  EXPECT_EQ(heap_.top, a + 64);
  EXPECT_EQ(arena_.base[a + 31], 0x11);
  EXPECT_EQ(arena_.base[a + 32], 0);

  // Followed by a free block that is large enough: takes what it needs, the rest stays free.
  uint32_t b = *alloc(32), c = *alloc(96), d = *alloc(16);
  (void)d;
  ASSERT_TRUE(release(c));
  EXPECT_EQ(*realloc(b, 80), b);
  EXPECT_EQ(heap_.live_size(b).value(), 80u);
  EXPECT_EQ(heap_.free_size(b + 80).value(), 48u);
  EXPECT_EQ(*realloc(b, 128), b);  // exactly the rest
  EXPECT_EQ(heap_.free_ranges, 0u);

  // No room: moves, copies the old size and frees the old block.
  std::memset(arena_.host(a), 0x22, 64);
  uint32_t moved = *realloc(a, 200);
  EXPECT_NE(moved, a);
  EXPECT_EQ(arena_.base[moved], 0x22);
  EXPECT_EQ(arena_.base[moved + 63], 0x22);
  EXPECT_EQ(heap_.free_size(a).value(), 64u);
  EXPECT_FALSE(heap_.live_size(a));

  // Shrinking keeps the address and frees the tail; the same rounded size changes nothing.
  EXPECT_EQ(*realloc(moved, 100), moved);
  EXPECT_EQ(heap_.live_size(moved).value(), 112u);
  EXPECT_EQ(*realloc(moved, 97), moved);
  // Null pointer allocates, zero size frees.
  uint32_t fresh = *realloc(0, 16);
  EXPECT_TRUE(heap_.live_size(fresh));
  EXPECT_EQ(text_of(realloc(fresh, 0)), "0x00000000");
  EXPECT_FALSE(heap_.live_size(fresh));
  EXPECT_EQ(text_of(realloc(moved, 0xFFFFFFF1)), "guest allocator exhausted virtual address space");
}

// Every size, on either side of the index's size classes: exact fits in address order, then the
// lowest larger range split, then the top.
TEST(HeapSizeTest, EachSizeTakesItsLowestExactFitThenTheLowestLargerRange) {
  for (uint32_t size : {16u, 48u, 1008u, 1024u, 1040u, 65520u, 65536u, 65552u, 0x30000u}) {
    SCOPED_TRACE(size);
    GuestArena arena = make_arena();
    GuestHeap heap;
    const auto alloc = [&](uint32_t n) { return heap_alloc(heap, arena, n, false).value(); };
    const uint32_t x = alloc(size), g1 = alloc(16), y = alloc(size), g2 = alloc(16), z = alloc(size);
    const uint32_t top = alloc(16) + 16;
    (void)g1;
    (void)g2;
    ASSERT_TRUE(heap_free(heap, arena, z).ok());
    ASSERT_TRUE(heap_free(heap, arena, x).ok());
    EXPECT_EQ(alloc(size), x);
    EXPECT_EQ(alloc(size), z);
    EXPECT_EQ(alloc(size + 16), top);
    ASSERT_TRUE(heap_free(heap, arena, y).ok());
    if (size > 16) {
      EXPECT_EQ(alloc(size - 16), y);
      EXPECT_EQ(heap.free_size(y + size - 16), 16u);
      EXPECT_EQ(alloc(16), y + size - 16);
    } else {
      EXPECT_EQ(alloc(16), y);
    }
    EXPECT_EQ(heap.free_ranges, 0u);
  }
}

// 64-byte blocks, 16 to a 1 KiB chunk and 256 to a group of chunks: ranges freed on either side
// of a chunk edge merge into one found from its new start, and a range split or taken no longer
// offers its old size from the chunk or group it was in.
TEST(HeapSizeTest, RangesAcrossChunkEdgesMergeAndAreFoundFromTheirStart) {
  struct Request {
    uint32_t size;
    int expected;  // block index, or -1 for the top
    uint32_t rest;  // free bytes right after the block taken
  };
  struct Case {
    std::vector<int> freed;  // block indices, in the order freed
    std::vector<Request> requests;
  };
  const Case cases[] = {
      {{15, 16}, {{112, 15, 16}}},  // the last block of chunk 0, then the first of chunk 1
      {{16, 15}, {{112, 15, 16}, {112, -1, 0}}},  // the range in chunk 1 moves its start into chunk 0
      {{15, 17}, {{112, -1, 0}}},   // two ranges too small
      {{17, 14, 16, 15}, {{200, 14, 48}}},
      {{48, 47, 15}, {{128, 47, 0}}},  // the exact fit across chunks 2 and 3 wins over a larger one
      {{30, 31, 32, 33, 1023}, {{96, 30, 160}}},
      {{1023, 1022}, {{96, 1022, 32}}},  // the last blocks below the guard
      {{300, 301, 302, 303, 700, 701}, {{200, 300, 48}, {112, 700, 16}, {200, -1, 0}}},
      {{255, 256, 257, 258}, {{128, 255, 128}, {200, -1, 0}, {128, 257, 0}}},  // across two groups
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.freed));
    GuestArena arena = make_arena();
    GuestHeap heap;
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 1024; ++i) blocks.push_back(heap_alloc(heap, arena, 64, false).value());
    const uint32_t guard = heap_alloc(heap, arena, 16, false).value();
    ASSERT_EQ(blocks[16] % 1024, 0u);
    for (int i : c.freed) ASSERT_TRUE(heap_free(heap, arena, blocks[i]).ok());
    uint32_t top = guard + 16;
    for (const Request& r : c.requests) {
      SCOPED_TRACE(r.size);
      const uint32_t got = heap_alloc(heap, arena, r.size, false).value();
      EXPECT_EQ(got, r.expected < 0 ? top : blocks[r.expected]);
      const uint32_t after = got + (r.size + 15) / 16 * 16;
      if (r.expected < 0) top = after;
      EXPECT_EQ(heap.free_size(after).value_or(0), r.rest);
    }
    // Everything freed merges back into the top.
    for (const auto& [a, n] : heap.blocks(false)) ASSERT_TRUE(heap_free(heap, arena, a).ok());
    EXPECT_EQ(heap.top, heap.base);
    EXPECT_EQ(heap.free_ranges, 0u);
  }
}

// Pointers that are not a live block's start are refused by free, realloc and the size query
// alike, and change nothing.
TEST_F(HeapTest, ForeignPointersAreRefusedEverywhere) {
  const uint32_t a = *alloc(32), b = *alloc(64), c = *alloc(16);
  ASSERT_TRUE(release(b));
  const uint32_t top = heap_.top;
  for (uint32_t p : {a + 16, a + 8, b, b + 16, c + 16, heap_.base - 16, 0x0FFFFFF0u, 0x40000000u, 0xFFFFFFF0u, 4u}) {
    SCOPED_TRACE(p);
    char expected[64];
    std::snprintf(expected, sizeof expected, "invalid guest allocation pointer 0x%08x", p);
    EXPECT_EQ(text_of(release(p)), expected);
    EXPECT_EQ(text_of(realloc(p, 8)), expected);
    EXPECT_EQ(text_of(realloc(p, 0)), expected);
    EXPECT_FALSE(heap_block_size(heap_, p));
  }
  EXPECT_EQ(heap_.top, top);
  EXPECT_EQ(heap_.live_blocks, 2u);
  EXPECT_EQ(heap_.free_size(b), 64u);
  ASSERT_TRUE(release(c));
  EXPECT_EQ(text_of(release(c)), "invalid guest allocation pointer 0x10000060");
}

// realloc of a 64-byte block A followed by a neighbour N (free or live) and a guard, or at the top.
TEST(HeapReallocTest, GrowsAndShrinksInPlaceOrMovesByItsNeighbour) {
  enum Next { FreeNext, LiveNext, AtTop };
  struct Case {
    Next next;
    uint32_t neighbour, request;
    bool moves;
    std::vector<std::pair<uint32_t, uint32_t>> free;  // offsets from A, sizes
  };
  const Case cases[] = {
      {FreeNext, 64, 128, false, {}},              // takes the whole neighbour
      {FreeNext, 64, 112, false, {{112, 16}}},     // takes part of it
      {FreeNext, 48, 128, true, {{0, 112}}},       // too small by 16: moves, old block merges
      {FreeNext, 64, 32, false, {{32, 96}}},       // the freed tail merges with the neighbour
      {LiveNext, 64, 32, false, {{32, 32}}},
      {LiveNext, 64, 65, true, {{0, 64}}},
      {AtTop, 0, 32, false, {}},                   // the tail goes back to the top
      {AtTop, 0, 0x30000, false, {}},              // grows past the committed pages
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.next << " " << c.neighbour << " " << c.request);
    GuestArena arena = make_arena();
    GuestHeap heap;
    const uint32_t a = heap_alloc(heap, arena, 64, false).value();
    std::memset(arena.host(a), 0x5A, 64);
    if (c.next != AtTop) {
      const uint32_t n = heap_alloc(heap, arena, c.neighbour, false).value();
      (void)heap_alloc(heap, arena, 16, false).value();
      if (c.next == FreeNext) {
        ASSERT_TRUE(heap_free(heap, arena, n).ok());
      }
    }
    const uint32_t got = heap_realloc(heap, arena, a, c.request, false).value();
    EXPECT_EQ(got != a, c.moves);
    const uint32_t kept = std::min<uint32_t>(64, c.request);
    EXPECT_EQ(std::count(arena.host(got), arena.host(got) + kept, 0x5A), kept);
    EXPECT_EQ(heap.live_size(got), (c.request + 15) / 16 * 16);
    std::map<uint32_t, uint32_t> free;
    for (auto [offset, size] : c.free) free[a + offset] = size;
    EXPECT_EQ(heap.blocks(true), free);
    if (c.next == AtTop) {
      EXPECT_EQ(heap.top, a + (c.request + 15) / 16 * 16);
      EXPECT_GE(heap.committed_end, heap.top);
    }
  }
}

// ---- Randomised model test of the heap ----

// An independent model: the space [base, top) as an ordered list of segments.
struct HeapModel {
  struct Seg {
    uint32_t addr, size;
    bool free;
  };
  std::vector<Seg> segs;
  uint32_t base = 0x10000000, limit, top = 0x10000000, committed_end = 0x10000000;

  explicit HeapModel(uint32_t lim) : limit(lim) {}

  static std::optional<uint32_t> round(uint64_t s) {
    if (s >= 0xFFFFFFF1ull) return std::nullopt;
    return s == 0 ? 16 : static_cast<uint32_t>((s + 15) & ~uint64_t{15});
  }
  int find(uint32_t addr, bool free) const {
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].addr == addr && segs[i].free == free) return static_cast<int>(i);
    }
    return -1;
  }
  void commit(uint64_t end) {
    if (committed_end >= end) return;
    uint64_t c = (end + 0xFFFF) & ~uint64_t{0xFFFF};
    committed_end = static_cast<uint32_t>(std::min<uint64_t>(c, limit));
  }
  // Frees segment i, merging and shrinking the top.
  void release(size_t i) {
    segs[i].free = true;
    if (i + 1 < segs.size() && segs[i + 1].free) {
      segs[i].size += segs[i + 1].size;
      segs.erase(segs.begin() + static_cast<long>(i) + 1);
    }
    if (i > 0 && segs[i - 1].free) {
      segs[i - 1].size += segs[i].size;
      segs.erase(segs.begin() + static_cast<long>(i));
      --i;
    }
    if (i + 1 == segs.size()) {
      top = segs[i].addr;
      segs.pop_back();
      if (committed_end - top >= 0x20000) {
        uint32_t d = std::max<uint32_t>((top + 0xFFFF) & ~0xFFFFu, base);
        if (d < committed_end) committed_end = d;
      }
    }
  }
  // Releases [addr, addr+size) split off as its own segment after segment i.
  void release_tail(size_t i, uint32_t keep) {
    Seg tail{segs[i].addr + keep, segs[i].size - keep, false};
    segs[i].size = keep;
    segs.insert(segs.begin() + static_cast<long>(i) + 1, tail);
    release(i + 1);
  }
  std::optional<uint32_t> alloc(uint64_t s) {  // nullopt = Exhausted
    auto r = round(s);
    if (!r) return std::nullopt;
    int pick = -1;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].free && segs[i].size == *r) {
        pick = static_cast<int>(i);
        break;
      }
    }
    if (pick < 0) {
      for (size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].free && segs[i].size > *r) {
          pick = static_cast<int>(i);
          break;
        }
      }
    }
    if (pick >= 0) {
      Seg& s = segs[pick];
      if (s.size > *r) segs.insert(segs.begin() + pick + 1, Seg{s.addr + *r, s.size - *r, true});
      segs[pick].size = *r;
      segs[pick].free = false;
      return segs[pick].addr;
    }
    if (uint64_t{top} + *r > limit) return std::nullopt;
    commit(uint64_t{top} + *r);
    segs.push_back(Seg{top, *r, false});
    top += *r;
    return segs.back().addr;
  }
};

struct HeapOutcome {
  std::string text;  // "0x........", "ok" or the error message
  uint32_t old_size = 0, new_size = 0;
};

class HeapModelTest : public testing::TestWithParam<int64_t> {};

TEST_P(HeapModelTest, RandomOperationsMatchTheModelAndKeepInvariants) {
  if (GetParam() < sysconf(_SC_PAGESIZE)) GTEST_SKIP() << "host pages are larger";
  GuestArena arena = make_arena(GetParam());
  GuestHeap heap;
  heap.limit = 0x10238000;  // small enough to run out, not a multiple of the commit step
  HeapModel model(heap.limit);
  std::mt19937 rng(0x5EED1234u + static_cast<uint32_t>(GetParam()));
  std::mt19937 probes(99);  // apart, so that the operations stay those of the seed
  std::vector<uint32_t> live;
  std::map<uint32_t, uint8_t> tag;  // fill byte of each live block
  uint8_t next_tag = 1;
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto random_size = [&]() -> uint64_t {
    switch (pick(20)) {
      case 0: return 0;
      case 1: return 0x8000 + pick(0x40000);                   // crosses commit steps
      case 2: return pick(2) ? 0xFFFFFFF1ull : 0x100000000ull;  // never fits
      case 3: return 0x200000 + pick(0x100000);                // beyond the limit
      default: return 1 + pick(pick(4) == 0 ? 4096 : 160);
    }
  };
  auto random_pointer = [&]() -> uint32_t {
    if (!live.empty() && pick(10) < 3) return live.back();  // newest blocks sit near the top
    if (!live.empty() && pick(10) < 8) return live[pick(static_cast<uint32_t>(live.size()))];
    if (!live.empty() && pick(2)) return live[pick(static_cast<uint32_t>(live.size()))] + 16;  // inside
    return 0x10000000 + 16 * pick(0x1000);  // freed or never handed out
  };
  auto fill_block = [&](uint32_t a) {
    tag[a] = next_tag;
    std::memset(arena.host(a), next_tag, heap.live_size(a).value());
    next_tag = static_cast<uint8_t>(next_tag % 250 + 1);
  };
  auto expect_bytes = [&](uint32_t a, uint32_t from, uint32_t to, uint8_t byte) {
    for (uint32_t off = from; off < to; ++off) {
      if (arena.base[a + off] != byte) {
        ADD_FAILURE() << "byte " << off << " of block 0x" << std::hex << a << " is "
                      << int{arena.base[a + off]} << ", expected " << int{byte};
        return;
      }
    }
  };
  auto forget = [&](uint32_t a) {
    live.erase(std::find(live.begin(), live.end(), a));
    tag.erase(a);
  };

  int exhausted = 0, shrinks = 0, moves = 0, invalid = 0;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    uint32_t committed_before = heap.committed_end;
    std::string outcome;
    int op = static_cast<int>(pick(10));
    bool zero = pick(3) == 0;
    if (op < 4) {  // alloc
      uint64_t size = random_size();
      auto got = heap_alloc(heap, arena, size, zero);
      outcome = text_of(got);
      auto want = model.alloc(size);
      ASSERT_EQ(text_of(got), want ? text_of(HeapResult<uint32_t>(*want))
                                   : std::string("guest allocator exhausted virtual address space"));
      if (got.ok()) {
        if (zero) expect_bytes(*got, 0, heap.live_size(*got).value(), 0);
        live.push_back(*got);
        fill_block(*got);
      }
    } else if (op < 7) {  // free
      uint32_t a = random_pointer();
      auto got = heap_free(heap, arena, a);
      outcome = text_of(got);
      int i = model.find(a, false);
      if (i < 0) {
        char want[64];
        std::snprintf(want, sizeof want, "invalid guest allocation pointer 0x%08x", a);
        ASSERT_EQ(text_of(got), want);
      } else {
        ASSERT_EQ(text_of(got), "ok");
        model.release(static_cast<size_t>(i));
        forget(a);
      }
    } else {  // realloc
      uint32_t a = pick(8) == 0 ? 0 : random_pointer();
      uint64_t size = random_size();
      auto got = heap_realloc(heap, arena, a, size, zero);
      outcome = text_of(got);
      std::string want;
      int i = a == 0 ? -1 : model.find(a, false);
      uint32_t old = i >= 0 ? model.segs[i].size : 0;
      uint8_t old_tag = i >= 0 ? tag[a] : 0;
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid guest allocation pointer 0x%08x", a);
      auto r = HeapModel::round(size);
      if (a == 0) {
        auto m = model.alloc(size);
        want = m ? text_of(HeapResult<uint32_t>(*m)) : "guest allocator exhausted virtual address space";
      } else if (i < 0) {
        want = buf;
      } else if (size == 0) {
        model.release(static_cast<size_t>(i));
        want = "0x00000000";
      } else if (!r) {
        want = "guest allocator exhausted virtual address space";
      } else if (*r == old) {
        want = text_of(HeapResult<uint32_t>(a));
      } else if (*r < old) {
        model.release_tail(static_cast<size_t>(i), *r);
        want = text_of(HeapResult<uint32_t>(a));
      } else if (uint64_t{a} + old == model.top && uint64_t{a} + *r <= model.limit) {
        model.commit(uint64_t{a} + *r);
        model.segs[i].size = *r;
        model.top = a + *r;
        want = text_of(HeapResult<uint32_t>(a));
      } else if (static_cast<size_t>(i) + 1 < model.segs.size() && model.segs[i + 1].free &&
                 old + model.segs[i + 1].size >= *r) {
        auto& next = model.segs[i + 1];
        uint32_t spare = old + next.size - *r;
        if (spare == 0) {
          model.segs.erase(model.segs.begin() + i + 1);
        } else {
          next.addr = a + *r;
          next.size = spare;
        }
        model.segs[i].size = *r;
        want = text_of(HeapResult<uint32_t>(a));
      } else {
        auto m = model.alloc(size);
        if (m) {
          model.release(static_cast<size_t>(model.find(a, false)));
          want = text_of(HeapResult<uint32_t>(*m));
        } else {
          want = "guest allocator exhausted virtual address space";
        }
      }
      ASSERT_EQ(text_of(got), want) << "realloc 0x" << std::hex << a << " to " << size;
      if (got.ok() && a != 0 && i >= 0) {
        uint32_t moved_to = *got;
        if (moved_to == 0) {
          forget(a);
        } else {
          uint32_t now = heap.live_size(moved_to).value();
          expect_bytes(moved_to, 0, std::min(old, now), old_tag);
          if (zero && now > old) expect_bytes(moved_to, old, now, 0);
          if (moved_to != a) {
            ++moves;
            forget(a);
            live.push_back(moved_to);
          }
          fill_block(moved_to);
        }
      } else if (got.ok() && a == 0) {
        live.push_back(*got);
        fill_block(*got);
      }
    }

    if (heap.committed_end < committed_before) ++shrinks;
    if (outcome == "guest allocator exhausted virtual address space") ++exhausted;
    if (outcome.rfind("invalid guest allocation pointer", 0) == 0) ++invalid;
    // The real heap matches the model.
    std::map<uint32_t, uint32_t> want_alloc, want_free;
    for (const auto& s : model.segs) (s.free ? want_free : want_alloc)[s.addr] = s.size;
    const auto allocated = heap.blocks(false), free_ranges = heap.blocks(true);
    ASSERT_EQ(allocated, want_alloc);
    ASSERT_EQ(free_ranges, want_free);
    ASSERT_EQ(heap.live_blocks, allocated.size());
    ASSERT_EQ(heap.free_ranges, free_ranges.size());
    for (const auto& [address, size] : free_ranges) ASSERT_EQ(heap.free_ending_at(address + size), address);
    ASSERT_EQ(heap.top, model.top);
    ASSERT_EQ(heap.committed_end, model.committed_end);

    // Invariants: [base, top) tiled by 16-aligned blocks, free blocks never adjacent nor at the top.
    uint32_t at = heap.base;
    bool prev_free = false;
    auto a_it = allocated.begin();
    auto f_it = free_ranges.begin();
    while (a_it != allocated.end() || f_it != free_ranges.end()) {
      bool is_free = a_it == allocated.end() || (f_it != free_ranges.end() && f_it->first < a_it->first);
      auto& it = is_free ? f_it : a_it;
      ASSERT_EQ(it->first, at);
      ASSERT_EQ(it->first % 16, 0u);
      ASSERT_EQ(it->second % 16, 0u);
      ASSERT_GT(it->second, 0u);
      ASSERT_FALSE(is_free && prev_free);
      prev_free = is_free;
      at += it->second;
      ++it;
    }
    ASSERT_EQ(at, heap.top);
    ASSERT_FALSE(prev_free);
    // Any other address answers as nothing: no tag outlives the block or range it marked.
    for (int i = 0; i < 16 && heap.top > heap.base; ++i) {
      const uint32_t probe = heap.base + 16 * static_cast<uint32_t>(probes() % ((heap.top - heap.base) / 16));
      const auto expected = [&](const std::map<uint32_t, uint32_t>& m, uint32_t a) {
        const auto it = m.find(a);
        return it == m.end() ? std::nullopt : std::optional<uint32_t>(it->second);
      };
      ASSERT_EQ(heap.live_size(probe), expected(want_alloc, probe));
      ASSERT_EQ(heap.free_size(probe), expected(want_free, probe));
      const auto below = want_free.lower_bound(probe);
      const bool ends_here = below != want_free.begin() && std::prev(below)->first + std::prev(below)->second == probe;
      ASSERT_EQ(heap.free_ending_at(probe), ends_here ? std::optional(std::prev(below)->first) : std::nullopt);
    }
    // Committed: exactly [base, committed_end), writable; committed_end a step or the limit.
    ASSERT_TRUE(heap.committed_end % 0x10000 == 0 || heap.committed_end == heap.limit);
    ASSERT_GE(heap.committed_end, heap.top);
    if (heap.committed_end > heap.base) {
      ASSERT_TRUE(arena_check_writable(arena, heap.base, heap.committed_end - heap.base));
    }
    ASSERT_FALSE(arena_is_committed(arena, (heap.committed_end + 0xFFF) & ~0xFFFu, 0));
  }
  // The run must have reached the interesting states.
  EXPECT_GT(exhausted, 20);
  EXPECT_GT(shrinks, 10);
  EXPECT_GT(moves, 20);
  EXPECT_GT(invalid, 20);
}

INSTANTIATE_TEST_SUITE_P(HostPages, HeapModelTest, testing::Values(4096, 16384, 65536),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

}  // namespace
}  // namespace kavrin
