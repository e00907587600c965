// Guest heap and the VirtualAlloc allocator, each in its region of core/guest_map.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "runtime/address_map.h"
#include "runtime/arena.h"

namespace kavrin {

inline constexpr uint32_t kMemCommit = 0x1000;
inline constexpr uint32_t kMemReserve = 0x2000;
inline constexpr uint32_t kMemDecommit = 0x4000;
inline constexpr uint32_t kMemRelease = 0x8000;
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;

// One struct per kind, each with only the fields its message needs.
struct HeapError {
  struct Arena {
    ArenaError error;
    bool operator==(const Arena&) const = default;
  };
  struct Exhausted {
    bool operator==(const Exhausted&) const = default;
  };
  struct InvalidPointer {
    uint32_t address;
    bool operator==(const InvalidPointer&) const = default;
  };
  struct InvalidSize {
    uint64_t size;
    bool operator==(const InvalidSize&) const = default;
  };
  struct InvalidFlags {
    uint32_t flags;
    bool operator==(const InvalidFlags&) const = default;
  };
  struct UnsupportedProtection {
    uint32_t protection;
    bool operator==(const UnsupportedProtection&) const = default;
  };
  struct Unavailable {
    uint32_t address;
    bool operator==(const Unavailable&) const = default;
  };

  using Kind = std::variant<Arena, Exhausted, InvalidPointer, InvalidSize, InvalidFlags, UnsupportedProtection,
                            Unavailable>;
  Kind kind;

  template <AlternativeOf<Kind> K>
  HeapError(K k) : kind(std::move(k)) {}

  static HeapError from(const ArenaError& error) { return Arena{error}; }
  // The arena failure under a heap error, if that is what it is.
  const ArenaError* arena_error() const {
    const Arena* arena = std::get_if<Arena>(&kind);
    return arena ? &arena->error : nullptr;
  }
  std::string message() const;
  bool operator==(const HeapError&) const = default;
};

template <typename T>
using HeapResult = Result<T, HeapError>;

// A zero-filled array in reserved host memory: only the words that are written take memory.
template <typename T>
class ReservedArray {
 public:
  explicit ReservedArray(size_t count);
  ~ReservedArray();
  ReservedArray(const ReservedArray&) = delete;
  ReservedArray& operator=(const ReservedArray&) = delete;

  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  // Backs items [0, count) with memory now, in one call instead of a fault per page.
  void populate(size_t count);

 private:
  T* items_ = nullptr;
  size_t bytes_ = 0;
  size_t populated_bytes_ = 0;
};

// One tag word per 16 bytes of the heap's range, kept beside the guest memory rather than in it.
// The start of a live block holds its size | kLive, the start of a free range its size | kFree,
// and the last 16 bytes of a free range longer than that hold its start | kFreeEnd; every other
// word is 0, also above the top. A block's neighbours are found beside its own tag, in the cache
// lines the program's last calls touched.
class BlockTags {
 public:
  static constexpr uint32_t kLive = 1, kFree = 2, kFreeEnd = 3, kKindMask = 15;
  static constexpr uint32_t kPopulateStep = 0x100000;

  BlockTags(uint32_t base, uint32_t limit) : words_((limit - base) / 16), base_(base) {}

  // `address` is 16-aligned and inside the range.
  uint32_t& operator[](uint32_t address) { return words_[(address - base_) >> 4]; }
  uint32_t operator[](uint32_t address) const { return words_[(address - base_) >> 4]; }
  // Backs the words of [base, end) with memory, as the heap commits its pages: a MiB of the heap
  // at a time, one call where a call per commit step cost as much as backing the step itself.
  void populate(uint32_t end) { words_.populate(((end - base_ + kPopulateStep - 1) & ~(kPopulateStep - 1)) / 16); }

 private:
  ReservedArray<uint32_t> words_;
  uint32_t base_;
};

// The free ranges of the guest heap indexed for placement, read back through their tags: the
// index is told of a change after the tags show it.
// - Lowest exact fit: per size, a min-heap of range addresses. A range leaves it lazily: entries
//   whose tags no longer show a free range of that size are dropped when they reach the top.
// - Lowest larger range: a bit per range start in each 1 KiB chunk, and a 16-way max tree over
//   the chunks holding the largest range that starts in each (five levels above the chunks).
class FreeRangeIndex {
 public:
  FreeRangeIndex(const BlockTags& tags, uint32_t base, uint32_t limit);

  void insert(uint32_t address, uint32_t size);
  void erase(uint32_t address, uint32_t size);
  // The lowest address of a range of exactly `size` bytes.
  std::optional<uint32_t> exact_fit(uint32_t size);
  // The lowest address of a range of at least `size` bytes.
  std::optional<uint32_t> first_fit(uint32_t size) const;

 private:
  static constexpr uint32_t kChunkShift = 10;  // 64 granules of 16 bytes: one u64 of start bits
  static constexpr uint32_t kSmallSizes = 4096;  // sizes below 64 KiB have a heap by index
  static constexpr uint32_t kFan = 16;

  struct SizeHeap {
    std::vector<uint32_t> entries;  // min-heap of addresses, stale ones included
    uint32_t count = 0;             // ranges of this size now
  };
  SizeHeap* heap_for(uint32_t size);
  SizeHeap& heap_making(uint32_t size);
  void drop_if_unused(uint32_t size, SizeHeap& heap);
  bool shows(uint32_t address, uint32_t size) const;
  uint32_t chunk_of(uint32_t address) const { return (address - base_) >> kChunkShift; }
  uint32_t chunk_largest(uint32_t chunk) const;
  void set_leaf(uint32_t chunk, uint32_t largest);

  const BlockTags& tags_;
  uint32_t base_;
  ReservedArray<uint64_t> starts_;  // per chunk: a bit per 16-byte granule that starts a range
  std::vector<size_t> level_at_;    // where each tree level starts in largest_: chunks first, root last
  ReservedArray<uint32_t> largest_;
  std::vector<SizeHeap> small_;      // by size / 16, up to the largest size met so far
  AddressMap large_index_;           // larger size -> index in large_
  std::vector<SizeHeap> large_;
  std::vector<uint32_t> large_unused_;
};

struct GuestHeap {
  uint32_t base = kHeapBase;
  uint32_t limit = kHeapLimit;
  uint32_t top = kHeapBase;
  uint32_t committed_end = kHeapBase;  // [base, committed_end) committed writable
  // Live blocks and free ranges; free ranges lie below top, are never adjacent and never end at top.
  BlockTags tags{kHeapBase, kHeapLimit};
  size_t live_blocks = 0;
  size_t free_ranges = 0;
  FreeRangeIndex free_index{tags, kHeapBase, kHeapLimit};
  // Held by every heap_* function: malloc and free run without the state lock.
  std::mutex lock;

  // These read without the lock: for a caller that owns the heap alone or holds `lock`.
  // The recorded size of the live block at `address`, or none.
  std::optional<uint32_t> live_size(uint32_t address) const;
  // The size of the free range at `address`, or none.
  std::optional<uint32_t> free_size(uint32_t address) const;
  // The start of the free range that ends at `end`, or none.
  std::optional<uint32_t> free_ending_at(uint32_t end) const;
  // Live blocks (or free ranges), address -> size, in address order.
  std::map<uint32_t, uint32_t> blocks(bool free) const;
};

struct VirtualAllocator {
  std::map<uint32_t, uint32_t> reservations;  // base -> size
  uint32_t region_start = kVirtualAllocBase;
  uint32_t region_end = kVirtualAllocEnd;
};

enum class PageMode { Decommit, ReadOnly, ReadWrite };

HeapResult<uint32_t> heap_alloc(GuestHeap& heap, GuestArena& arena, uint64_t size, bool zero);
HeapResult<Unit> heap_free(GuestHeap& heap, GuestArena& arena, uint32_t address);
HeapResult<uint32_t> heap_realloc(GuestHeap& heap, GuestArena& arena, uint32_t address, uint64_t size,
                                  bool zero);
// The rounded size of the live block at `address`, or none.
std::optional<uint32_t> heap_block_size(GuestHeap& heap, uint32_t address);

HeapResult<uint32_t> virtual_alloc(VirtualAllocator& va, GuestArena& arena, uint32_t address, uint64_t size,
                                   uint32_t type, uint32_t protection);
HeapResult<Unit> virtual_free(VirtualAllocator& va, GuestArena& arena, uint32_t address, uint64_t size,
                              uint32_t type);
bool range_is_free(const VirtualAllocator& va, uint32_t address, uint32_t size);
std::optional<uint32_t> find_free_range(const VirtualAllocator& va, uint32_t size);
HeapResult<Unit> protect_pages(GuestArena& arena, uint32_t address, uint64_t length, PageMode mode);

}  // namespace kavrin
