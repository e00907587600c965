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

// The free ranges of the guest heap indexed for placement: one tree in address order that knows
// each subtree's largest range, for the lowest-addressed larger one, and per size a tree in address
// order for the lowest exact fit. Both are treaps over one node pool, so nothing is allocated per
// range once the pool has grown.
class FreeRangeIndex {
 public:
  void insert(uint32_t address, uint32_t size);
  void erase(uint32_t address, uint32_t size);
  // A range that changes its start or size without passing another range.
  void replace(uint32_t address, uint32_t size, uint32_t new_address, uint32_t new_size);
  // The lowest address of a range of exactly `size` bytes.
  std::optional<uint32_t> exact_fit(uint32_t size) const;
  // The lowest address of a range of at least `size` bytes.
  std::optional<uint32_t> first_fit(uint32_t size) const;

 private:
  struct Node {
    uint32_t address;
    uint32_t size;
    uint32_t largest;  // of the address subtree
    uint32_t priority;
    int32_t left = -1;  // address tree
    int32_t right = -1;
    int32_t same_left = -1;  // tree of the ranges of this size
    int32_t same_right = -1;
  };
  void update(int32_t t);
  // Splits t into the nodes below `address` and the rest.
  void split(int32_t t, uint32_t address, int32_t& below, int32_t& rest);
  int32_t merge(int32_t a, int32_t b);
  int32_t insert_at(int32_t t, int32_t node);
  // Erases `address`, handing back its node.
  int32_t erase_at(int32_t t, uint32_t address, int32_t& erased);
  int32_t replace_at(int32_t t, uint32_t address, uint32_t new_address, uint32_t new_size);
  void same_split(int32_t t, uint32_t address, int32_t& below, int32_t& rest);
  int32_t same_merge(int32_t a, int32_t b);
  int32_t same_insert_at(int32_t t, int32_t node);
  int32_t same_erase_at(int32_t t, uint32_t address);
  void same_insert(int32_t node);
  void same_erase(uint32_t address, uint32_t size);

  AddressMap same_size_roots_;  // size -> root node of its tree
  std::vector<Node> nodes_;
  std::vector<int32_t> unused_;
  int32_t root_ = -1;
  uint32_t seed_ = 0x9E3779B9;
};

struct GuestHeap {
  AddressMap allocated;      // address -> rounded size
  AddressMap free;           // address -> size: below top, never adjacent, never ending at top
  AddressMap free_ends;      // end -> address of the same ranges, to find a block's lower neighbour
  FreeRangeIndex free_index;  // the same ranges, ordered for placement
  uint32_t base = kHeapBase;
  uint32_t limit = kHeapLimit;
  uint32_t top = kHeapBase;
  uint32_t committed_end = kHeapBase;  // [base, committed_end) committed writable
  // Held by every heap_* function: malloc and free run without the state lock.
  std::mutex lock;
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
