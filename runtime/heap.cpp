// The guest heap and the VirtualAlloc allocator.
#include "runtime/heap.h"

#include "core/host_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <functional>
#include <cstdio>
#include <new>

namespace kavrin {

namespace {

constexpr uint64_t kHeapCommitStep = 0x10000;
// Pages go back only when top is at least this far below the committed end, so that allocating and
// freeing around a step's edge does not commit and decommit each time.
constexpr uint32_t kHeapShrinkSlack = 0x20000;
constexpr uint64_t kReserveGranularity = 0x10000;
constexpr uint64_t kU32Max = 0xFFFFFFFFull;


// The sum must fit in 64 bits, so callers with guest-given sizes check them first.
uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// Sizes of 0xFFFFFFF1 and above cannot be rounded to 16 within 32 bits.
std::optional<uint32_t> round_block_size(uint64_t size) {
  if (size >= 0xFFFFFFF1ull) return std::nullopt;
  // An empty request still gets a block, and so an address of its own that can be freed.
  if (size == 0) return 16;
  return static_cast<uint32_t>(round_up(size, 16));
}

// Commits the heap's arena pages up to `end` rounded to the commit step (capped at the limit).
HeapResult<Unit> commit_to(GuestHeap& heap, GuestArena& arena, uint64_t end) {
  if (heap.committed_end >= end) return Unit{};
  // With the 64 KiB step, an end of 0x1234100 gives 0x1240000. Callers have checked that `end` is
  // within the limit, so capping never leaves the target short of it.
  uint64_t target = std::min<uint64_t>(round_up(end, kHeapCommitStep), heap.limit);
  auto ok = arena_protect(arena, heap.committed_end, target - heap.committed_end, true);
  if (!ok) return err(HeapError::from(ok.error()));
  // Blocks are handed out from here at once: the step's pages in one call, not a fault each.
  arena_populate(arena, heap.committed_end, target - heap.committed_end);
  heap.tags.populate(static_cast<uint32_t>(target));
  // Moved only after the arena accepted the pages; a failure leaves the heap as it was.
  heap.committed_end = static_cast<uint32_t>(target);
  return Unit{};
}

HeapResult<Unit> from_arena(const ArenaResult& r) {
  if (!r) return err(HeapError::from(r.error()));
  return Unit{};
}

// The reservation holding `address`, if any.
std::map<uint32_t, uint32_t>::const_iterator reservation_at(const VirtualAllocator& va, uint32_t address) {
  // upper_bound gives the first reservation starting above the address, so only the one before it
  // can hold the address.
  auto it = va.reservations.upper_bound(address);
  if (it == va.reservations.begin()) return va.reservations.end();
  --it;
  if (uint64_t{address} >= uint64_t{it->first} + it->second) return va.reservations.end();
  return it;
}

// Execute rights are folded into the matching read mode, and no access is treated as decommitted.
// Any other value gives nullopt, which virtual_alloc reports as unsupported.
std::optional<PageMode> page_mode_of(uint32_t protection) {
  switch (protection) {
    case kPageNoAccess:
      return PageMode::Decommit;
    case kPageReadOnly:
    case kPageExecuteRead:
      return PageMode::ReadOnly;
    case kPageReadWrite:
    case kPageExecuteReadWrite:
      return PageMode::ReadWrite;
  }
  return std::nullopt;
}

using Tags = BlockTags;

// Sizes and addresses are multiples of 16, which leaves a tag's low bits for the kind. For a
// kFreeEnd tag the result is the range's start address, not a size.
uint32_t tag_size(uint32_t tag) { return tag & ~Tags::kKindMask; }

// Tags of a free range: its start, and its end when it is longer than 16 bytes.
void tag_free(GuestHeap& heap, uint32_t address, uint32_t size) {
  heap.tags[address] = size | Tags::kFree;
  // The end tag sits in the last 16-byte unit: a free range of 0x40 bytes at 0x1000 stores 0x40
  // under 0x1000 and the address 0x1000 under 0x1030. A later merge finds the start from it
  // without a search.
  if (size > 16) heap.tags[address + size - 16] = address | Tags::kFreeEnd;
}

// Both tags must go when a range stops being free: left inside a live block, an old end tag would
// look like a free neighbour to release_block.
void untag_free(GuestHeap& heap, uint32_t address, uint32_t size) {
  heap.tags[address] = 0;
  if (size > 16) heap.tags[address + size - 16] = 0;
}

void free_add(GuestHeap& heap, uint32_t address, uint32_t size) {
  tag_free(heap, address, size);
  ++heap.free_ranges;
  heap.free_index.insert(address, size);
}

void free_remove(GuestHeap& heap, uint32_t address, uint32_t size) {
  untag_free(heap, address, size);
  --heap.free_ranges;
  heap.free_index.erase(address, size);
}

// A free range that changes its start or size without passing another range.
void free_replace(GuestHeap& heap, uint32_t address, uint32_t size, uint32_t new_address, uint32_t new_size) {
  // Old tags are cleared before the new ones are written because the two ranges can share a unit.
  // Cutting 0x10 bytes off the front of 0x40 at 0x1000 leaves 0x30 at 0x1010, and both end at unit
  // 0x1030.
  untag_free(heap, address, size);
  tag_free(heap, new_address, new_size);
  heap.free_index.erase(address, size);
  heap.free_index.insert(new_address, new_size);
}

}  // namespace

template <typename T>
ReservedArray<T>::ReservedArray(size_t count) : bytes_(count * sizeof(T)) {
  // The mapping reads as zero and takes memory only for pages that are touched, so an array may
  // span a large range cheaply. A throw here leaves nothing to unmap.
  void* at = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  items_ = static_cast<T*>(at);
}

template <typename T>
ReservedArray<T>::~ReservedArray() {
  munmap(items_, bytes_);
}

template <typename T>
void ReservedArray<T>::populate(size_t count) {
  const size_t end = std::min(count * sizeof(T), bytes_);
  if (end <= populated_bytes_) return;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Starts at the page holding the old end and stops after the page holding the new one, within
  // the mapping. With 4096-byte pages, going from 5000 to 9000 bytes covers 4096 to 12288.
  const size_t from = populated_bytes_ / page * page, to = std::min(round_up(end, page), bytes_);
  populate_pages(reinterpret_cast<uint8_t*>(items_) + from, to - from);
  populated_bytes_ = end;
}

// The member definitions are in this source file, so another element type needs its own line here
// before other files can link against it.
template class ReservedArray<uint32_t>;
template class ReservedArray<uint64_t>;

namespace {

// Offsets of the tree levels over `chunks` leaves, each level a whole number of groups.
std::vector<size_t> tree_levels(size_t chunks, size_t fan) {
  // For 20 chunks and a fan of 8, the levels take 24, 8 and 8 slots and the result is 0, 24, 32,
  // 40. At least one chunk is needed, since the loop ends when a level has a single entry.
  std::vector<size_t> at{0};
  size_t count = chunks;
  for (;;) {
    const size_t padded = (count + fan - 1) / fan * fan;
    at.push_back(at.back() + padded);
    if (count == 1) return at;  // the last entry is the end of the root level
    count = (count + fan - 1) / fan;
  }
}

}  // namespace

// Answers two questions: the lowest free range of exactly one size, from a min-heap of addresses
// per size, and the lowest of at least a size, from a tree of maxima over chunks. Each chunk has a
// 64-bit word in starts_, one bit per 16-byte unit, so it spans 1 KiB. Bits are set from the
// address itself but turned back into addresses from base_, so the base must be aligned to a
// chunk.
FreeRangeIndex::FreeRangeIndex(const BlockTags& tags, uint32_t base, uint32_t limit)
    : tags_(tags),
      base_(base),
      starts_((limit - base) >> kChunkShift),
      level_at_(tree_levels((limit - base) >> kChunkShift, kFan)),
      largest_(level_at_.back()) {
  // The end offset was needed only to size largest_. From here on level_at_.back() is the root's
  // slot, as first_fit expects.
  level_at_.pop_back();
}

// Looks up without creating; null means that no heap exists for this size. Small sizes index
// small_ directly by their count of 16-byte units, larger ones go through large_index_.
FreeRangeIndex::SizeHeap* FreeRangeIndex::heap_for(uint32_t size) {
  if (size / 16 < kSmallSizes) return size / 16 < small_.size() ? &small_[size / 16] : nullptr;
  const uint32_t* slot = large_index_.find(size);
  return slot ? &large_[*slot] : nullptr;
}

FreeRangeIndex::SizeHeap& FreeRangeIndex::heap_making(uint32_t size) {
  if (size / 16 < kSmallSizes) {
    if (size / 16 >= small_.size()) small_.resize(size / 16 + 1);
    return small_[size / 16];
  }
  if (SizeHeap* heap = heap_for(size)) return *heap;
  uint32_t slot;
  // Slots of dropped sizes are used again, so large_ grows with the number of large sizes in use
  // at once, not with each size ever seen.
  if (!large_unused_.empty()) {
    slot = large_unused_.back();
    large_unused_.pop_back();
  } else {
    slot = static_cast<uint32_t>(large_.size());
    large_.emplace_back();
  }
  large_index_.set(size, slot);
  return large_[slot];
}

// Sizes of 64 KiB and more are few at a time, but a long run meets many.
void FreeRangeIndex::drop_if_unused(uint32_t size, SizeHeap& heap) {
  if (heap.count != 0 || size / 16 < kSmallSizes) return;
  // Stale addresses go now, so the next size to take this slot starts with an empty heap.
  heap.entries = {};
  large_unused_.push_back(*large_index_.find(size));
  large_index_.erase(size);
}

// One comparison checks both kind and size, so an address left from an earlier free range is seen
// as stale unless a free range of that same size starts there again.
bool FreeRangeIndex::shows(uint32_t address, uint32_t size) const {
  return tags_[address] == (size | BlockTags::kFree);
}

uint32_t FreeRangeIndex::chunk_largest(uint32_t chunk) const {
  uint32_t largest = 0;
  const uint32_t chunk_base = base_ + (chunk << kChunkShift);
  for (uint64_t bits = starts_[chunk]; bits != 0; bits &= bits - 1) {
    // The lowest set bit gives the unit: bit 5 means 80 bytes into the chunk. The loop step then
    // clears that bit.
    const uint32_t address = chunk_base + 16 * static_cast<uint32_t>(std::countr_zero(bits));
    largest = std::max(largest, tags_[address] & ~BlockTags::kKindMask);
  }
  return largest;
}

void FreeRangeIndex::set_leaf(uint32_t chunk, uint32_t largest) {
  size_t i = chunk;
  uint32_t was = largest_[i];
  if (was == largest) return;
  largest_[i] = largest;
  // Each level above sees one child go from `was` to `largest`; siblings are read only when the
  // child that held the group's maximum shrank.
  for (size_t level = 1; level < level_at_.size(); ++level) {
    const size_t parent = i / kFan;
    uint32_t& slot = largest_[level_at_[level] + parent];
    uint32_t above = largest;
    if (largest < slot) {
      // The shrunk child was below the group's maximum, so a sibling holds it and nothing above
      // changes.
      if (was < slot) return;
      // The child's new value is already stored, so the group can be read as it stands. If the
      // child holding 0x100 shrinks to 0x20 beside a sibling of 0x40, the parent becomes 0x40.
      const uint32_t* group = &largest_[level_at_[level - 1] + parent * kFan];
      for (uint32_t k = 0; k < kFan; ++k) above = std::max(above, group[k]);
    }
    if (slot == above) return;
    was = slot;
    slot = above;
    largest = above;
    i = parent;
  }
}

void FreeRangeIndex::insert(uint32_t address, uint32_t size) {
  const uint32_t chunk = chunk_of(address);
  starts_[chunk] |= uint64_t{1} << ((address >> 4) & 63);
  set_leaf(chunk, std::max(largest_[chunk], size));

  SizeHeap& heap = heap_making(size);
  ++heap.count;
  // Erased ranges leave their addresses behind in the heap, so it is cleaned when these outweigh
  // the real ones: with a count of 4, once it holds more than 40 entries. This bounds its memory
  // and spreads the cost over many inserts.
  if (heap.entries.size() > 2 * size_t{heap.count} + 32) {
    // Mostly stale: keep the ranges the tags still show, once each. A sorted array is a min-heap.
    std::erase_if(heap.entries, [&](uint32_t a) { return !shows(a, size); });
    std::sort(heap.entries.begin(), heap.entries.end());
    heap.entries.erase(std::unique(heap.entries.begin(), heap.entries.end()), heap.entries.end());
  }
  heap.entries.push_back(address);
  std::push_heap(heap.entries.begin(), heap.entries.end(), std::greater<>{});
}

void FreeRangeIndex::erase(uint32_t address, uint32_t size) {
  const uint32_t chunk = chunk_of(address);
  starts_[chunk] &= ~(uint64_t{1} << ((address >> 4) & 63));
  // The bit is already cleared, so the rescan leaves this range out. It is needed only when the
  // range was as large as the chunk's maximum.
  if (largest_[chunk] == size) set_leaf(chunk, chunk_largest(chunk));

  SizeHeap* heap = heap_for(size);
  if (heap == nullptr || heap->count == 0) return;
  // Only the count drops here. The address stays in the heap, since taking it from the middle
  // would need a search; exact_fit or a later cleaning removes it.
  --heap->count;
  drop_if_unused(size, *heap);
}

std::optional<uint32_t> FreeRangeIndex::exact_fit(uint32_t size) {
  SizeHeap* heap = heap_for(size);
  if (heap == nullptr || heap->count == 0) return std::nullopt;
  auto& entries = heap->entries;
  // Stale addresses are dropped as they reach the front. The loop needs no empty check because a
  // count above zero means that some entry still matches its tag, which holds only while tags and
  // index change together.
  while (!shows(entries.front(), size)) {
    std::pop_heap(entries.begin(), entries.end(), std::greater<>{});
    entries.pop_back();
  }
  return entries.front();
}

std::optional<uint32_t> FreeRangeIndex::first_fit(uint32_t size) const {
  if (largest_[level_at_.back()] < size) return std::nullopt;
  size_t i = 0;
  // Goes down from the root, taking at each level the first child whose maximum is large enough.
  // Children are in address order, so this leads to the lowest chunk. The inner search needs no
  // bound: the parent's maximum came from one of these children, and unused padding slots hold
  // zero.
  for (size_t level = level_at_.size() - 1; level-- > 0;) {
    const uint32_t* group = &largest_[level_at_[level] + i * kFan];
    uint32_t k = 0;
    while (group[k] < size) ++k;
    i = i * kFan + k;
  }
  const uint32_t chunk_base = base_ + static_cast<uint32_t>(i << kChunkShift);
  // The leaf's maximum promises a range of this size in the chunk, so the loop has no end test.
  for (uint64_t bits = starts_[i];; bits &= bits - 1) {
    const uint32_t address = chunk_base + 16 * static_cast<uint32_t>(std::countr_zero(bits));
    if ((tags_[address] & ~BlockTags::kKindMask) >= size) return address;
  }
}

std::optional<uint32_t> GuestHeap::live_size(uint32_t address) const {
  // Blocks start at multiples of 16 between base and top; anything else is refused before the tags
  // are read.
  if (address < base || address >= top || address % 16 != 0) return std::nullopt;
  const uint32_t tag = tags[address];
  if ((tag & BlockTags::kKindMask) != BlockTags::kLive) return std::nullopt;
  return tag_size(tag);
}

std::optional<uint32_t> GuestHeap::free_size(uint32_t address) const {
  if (address < base || address >= top || address % 16 != 0) return std::nullopt;
  const uint32_t tag = tags[address];
  if ((tag & BlockTags::kKindMask) != BlockTags::kFree) return std::nullopt;
  return tag_size(tag);
}

std::optional<uint32_t> GuestHeap::free_ending_at(uint32_t end) const {
  if (end <= base || end > top || end % 16 != 0) return std::nullopt;
  const uint32_t tag = tags[end - 16];
  if ((tag & BlockTags::kKindMask) == BlockTags::kFreeEnd) return tag_size(tag);
  // A 16-byte range has a single unit, so its start tag also marks its end.
  if (tag == (16 | BlockTags::kFree)) return end - 16;
  return std::nullopt;
}

// Steps from block to block by their tagged sizes and collects start and size of the free or the
// live ones. It takes no lock itself, so the heap must not change meanwhile.
std::map<uint32_t, uint32_t> GuestHeap::blocks(bool free) const {
  std::map<uint32_t, uint32_t> out;
  for (uint32_t at = base; at < top;) {
    const uint32_t tag = tags[at], size = tag_size(tag);
    const uint32_t kind = tag & BlockTags::kKindMask;
    // A zero size would also keep the walk at the same address for good.
    if (size == 0 || (kind != BlockTags::kLive && kind != BlockTags::kFree)) break;  // a broken tiling
    if ((kind == BlockTags::kFree) == free) out.emplace(at, size);
    at += size;
  }
  return out;
}

std::string HeapError::message() const {
  char buf[96];
  auto text = [&](const char* format, auto... args) -> std::string {
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
  };
  return std::visit(
      Overloaded{
          [](const Arena& e) { return "arena error: " + e.error.message(); },
          [](const Exhausted&) -> std::string { return "guest allocator exhausted virtual address space"; },
          [&](const InvalidPointer& e) { return text("invalid guest allocation pointer 0x%08" PRIx32, e.address); },
          [&](const InvalidSize& e) { return text("invalid allocation size %" PRIu64, e.size); },
          [&](const InvalidFlags& e) { return text("invalid virtual memory flags 0x%08" PRIx32, e.flags); },
          [&](const UnsupportedProtection& e) {
            return text("unsupported page protection 0x%08" PRIx32, e.protection);
          },
          [&](const Unavailable& e) {
            return text("requested virtual address 0x%08" PRIx32 " is unavailable", e.address);
          },
      },
      kind);
}

namespace {

// The heap_* functions' bodies, with the heap's lock held.
HeapResult<Unit> release_block(GuestHeap& heap, GuestArena& arena, uint32_t address, uint32_t size);

HeapResult<uint32_t> alloc_block(GuestHeap& heap, GuestArena& arena, uint64_t size, bool zero) {
  auto rounded = round_block_size(size);
  if (!rounded) return err(HeapError::Exhausted{});
  uint32_t r = *rounded;

  // An exact fit first (the lowest-addressed), else the lowest-addressed larger block.
  std::optional<uint32_t> fit = heap.free_index.exact_fit(r);
  // An exact fit is already ruled out, so the search starts just above r; with sizes in multiples
  // of 16 this finds r + 16 or more. The largest rounded size is 0xFFFFFFF0, so the addition
  // cannot wrap.
  if (!fit) fit = heap.free_index.first_fit(r + 1);
  uint32_t address;
  if (fit) {
    address = *fit;
    const uint32_t block = tag_size(heap.tags[address]);
    // The block comes from the low end: taking 0x20 from 0x60 free bytes at 0x2000 returns 0x2000
    // and leaves 0x40 at 0x2020.
    if (block > r) {
      // The rest keeps its place among the free ranges.
      free_replace(heap, address, block, address + r, block - r);
    } else {
      free_remove(heap, address, block);
    }
  } else {
    uint64_t new_top = uint64_t{heap.top} + r;
    if (new_top > heap.limit) return err(HeapError::Exhausted{});
    // Committed before top moves, so a failure changes neither top nor the tags.
    auto committed = commit_to(heap, arena, new_top);
    if (!committed) return err(committed.error());
    address = heap.top;
    heap.top = static_cast<uint32_t>(new_top);
  }
  // Set after the free list update, which clears the tag of this same unit.
  heap.tags[address] = r | Tags::kLive;
  ++heap.live_blocks;
  // Clears the whole rounded block, since a reused range still holds its former contents.
  if (zero) {
    auto ok = arena_zero(arena, address, r);
    if (!ok) return err(HeapError::from(ok.error()));
  }
  return address;
}

// The live block's tag word at `address`, or null when no live block starts there.
uint32_t* live_tag(GuestHeap& heap, uint32_t address) {
  if (address < heap.base || address >= heap.top || address % 16 != 0) return nullptr;
  uint32_t& tag = heap.tags[address];
  return (tag & Tags::kKindMask) == Tags::kLive ? &tag : nullptr;
}

HeapResult<Unit> free_block(GuestHeap& heap, GuestArena& arena, uint32_t address) {
  const uint32_t* tag = live_tag(heap, address);
  if (tag == nullptr) return err(HeapError::InvalidPointer{address});
  const uint32_t size = tag_size(*tag);
  // With the tag gone, a second free of this address is reported as an invalid pointer, and no
  // live tag is left inside the merged range.
  heap.tags[address] = 0;
  --heap.live_blocks;
  return release_block(heap, arena, address, size);
}

// `address` is a live block's start (its tag already cleared) or the tail of one.
HeapResult<Unit> release_block(GuestHeap& heap, GuestArena& arena, uint32_t address, uint32_t size) {
  // The range a, n grows over free neighbours: freeing 0x20 bytes at 0x1040 between free ranges
  // 0x1000 to 0x1040 and 0x1060 to 0x1080 gives 0x80 bytes at 0x1000. One neighbour on each side
  // is enough, since free ranges never touch each other.
  uint64_t a = address, n = size;
  uint32_t below = 0, below_size = 0;
  if (address > heap.base) {
    // The 16 bytes below hold the start of a 16-byte free range or the end of a longer one.
    const uint32_t tag = heap.tags[address - 16];
    if ((tag & Tags::kKindMask) == Tags::kFree) {
      below = address - 16;
    } else if ((tag & Tags::kKindMask) == Tags::kFreeEnd) {
      below = tag_size(tag);
    }
    if (below != 0) {
      below_size = address - below;
      a = below;
      n += below_size;
    }
  }
  uint32_t above = 0, above_size = 0;
  if (uint64_t{address} + size < heap.top) {
    const uint32_t tag = heap.tags[address + size];
    if ((tag & Tags::kKindMask) == Tags::kFree) {
      above = address + size;
      above_size = tag_size(tag);
      n += above_size;
    }
  }
  const bool has_below = below_size != 0, has_above = above_size != 0;
  // A range that reaches top is not kept as free; top drops to its start instead. So the block
  // just below top is always live.
  if (a + n != heap.top) {
    // The merged range takes the place of a neighbour when it has one.
    if (has_below) {
      if (has_above) free_remove(heap, above, above_size);
      free_replace(heap, below, below_size, below, static_cast<uint32_t>(n));
    } else if (has_above) {
      free_replace(heap, above, above_size, static_cast<uint32_t>(a), static_cast<uint32_t>(n));
    } else {
      free_add(heap, static_cast<uint32_t>(a), static_cast<uint32_t>(n));
    }
    return Unit{};
  }
  if (has_below) free_remove(heap, below, below_size);
  if (has_above) free_remove(heap, above, above_size);
  heap.top = static_cast<uint32_t>(a);
  if (heap.committed_end - heap.top < kHeapShrinkSlack) return Unit{};
  // Decommits from the first step boundary at or above top. With top 0x30010 and a committed end
  // of 0x60000, the gap of 0x2FFF0 exceeds the slack, d is 0x40000 and 0x20000 bytes go back.
  uint64_t d = round_up(heap.top, kHeapCommitStep);
  // Rounding up near the end of the address space can reach 4 GiB, which has no 32-bit form; then
  // nothing is given back.
  if (d > kU32Max) d = heap.committed_end;
  d = std::max<uint64_t>(d, heap.base);
  if (d >= heap.committed_end) return Unit{};
  auto ok = arena_decommit(arena, static_cast<uint32_t>(d), heap.committed_end - d);
  if (!ok) return err(HeapError::from(ok.error()));
  heap.committed_end = static_cast<uint32_t>(d);
  return Unit{};
}

HeapResult<uint32_t> realloc_block(GuestHeap& heap, GuestArena& arena, uint32_t address, uint64_t size,
                                   bool zero) {
  // A null address makes this an allocation and a zero size makes it a free that returns 0. The
  // address is tested first, so null with size zero allocates a 16-byte block.
  if (address == 0) return alloc_block(heap, arena, size, zero);
  if (size == 0) {
    auto freed = free_block(heap, arena, address);
    if (!freed) return err(freed.error());
    return uint32_t{0};
  }
  uint32_t* tag = live_tag(heap, address);
  if (tag == nullptr) return err(HeapError::InvalidPointer{address});
  auto rounded = round_block_size(size);
  if (!rounded) return err(HeapError::Exhausted{});
  uint32_t r = *rounded, old = tag_size(*tag);
  if (r == old) return address;

  // Shrinks in place: going from 0x80 to 0x30 bytes releases the 0x50 bytes at address + 0x30,
  // which may merge with a free range above or lower top.
  if (r < old) {
    *tag = r | Tags::kLive;
    auto released = release_block(heap, arena, address + r, old - r);
    if (!released) return err(released.error());
    return address;
  }

  uint64_t new_end = uint64_t{address} + r;
  // The last block grows by moving top, without a copy.
  if (uint64_t{address} + old == heap.top) {
    if (new_end > kU32Max) return err(HeapError::Exhausted{});
    // Past the heap's limit the code goes on to the move below, since a free range lower down may
    // still be large enough.
    if (new_end <= heap.limit) {
      auto committed = commit_to(heap, arena, new_end);
      if (!committed) return err(committed.error());
      heap.top = static_cast<uint32_t>(new_end);
      heap.tags[address] = r | Tags::kLive;
      if (zero) {
        // Only the added part is cleared; the first `old` bytes keep their contents.
        auto ok = arena_zero(arena, address + old, r - old);
        if (!ok) return err(HeapError::from(ok.error()));
      }
      return address;
    }
  }

  const uint32_t next = address + old;
  const std::optional<uint32_t> next_size = heap.free_size(next);
  // Free neighbours are always merged, so this one range is all the room directly above the block.
  if (next_size && std::min<uint64_t>(uint64_t{old} + *next_size, kU32Max) >= r) {
    const uint32_t next_length = *next_size;
    uint64_t next_end = uint64_t{next} + next_length;
    if (next_end > new_end) {
      // When a block of 0x40 grows to 0x60 and 0x50 bytes are free above it, 0x30 stay free at the
      // new end.
      const uint32_t rest = static_cast<uint32_t>(next_end - new_end);
      free_replace(heap, next, next_length, static_cast<uint32_t>(new_end), rest);
    } else {
      free_remove(heap, next, next_length);
    }
    heap.tags[address] = r | Tags::kLive;
    if (zero) {
      auto ok = arena_zero(arena, address + old, r - old);
      if (!ok) return err(HeapError::from(ok.error()));
    }
    return address;
  }

  // The old block stays live until the copy is done, so the new one cannot overlap it and a failed
  // allocation leaves it usable. Zeroing comes first and the copy then overwrites the first `old`
  // bytes.
  auto moved = alloc_block(heap, arena, size, zero);
  if (!moved) return moved;
  auto copied = arena_move(arena, *moved, address, old);
  if (!copied) return err(HeapError::from(copied.error()));
  auto freed = free_block(heap, arena, address);
  if (!freed) return err(freed.error());
  return moved;
}

}  // namespace

HeapResult<uint32_t> heap_alloc(GuestHeap& heap, GuestArena& arena, uint64_t size, bool zero) {
  // The mutex is not recursive: code holding it must call the *_block bodies, never the heap_*
  // functions.
  std::lock_guard<std::mutex> held(heap.lock);
  return alloc_block(heap, arena, size, zero);
}

HeapResult<Unit> heap_free(GuestHeap& heap, GuestArena& arena, uint32_t address) {
  std::lock_guard<std::mutex> held(heap.lock);
  return free_block(heap, arena, address);
}

HeapResult<uint32_t> heap_realloc(GuestHeap& heap, GuestArena& arena, uint32_t address, uint64_t size,
                                  bool zero) {
  std::lock_guard<std::mutex> held(heap.lock);
  return realloc_block(heap, arena, address, size, zero);
}

std::optional<uint32_t> heap_block_size(GuestHeap& heap, uint32_t address) {
  std::lock_guard<std::mutex> held(heap.lock);
  return heap.live_size(address);
}

HeapResult<uint32_t> virtual_alloc(VirtualAllocator& va, GuestArena& arena, uint32_t address, uint64_t size,
                                   uint32_t type, uint32_t protection) {
  if (size == 0) return err(HeapError::InvalidSize{0});
  if ((type & ~(kMemCommit | kMemReserve)) != 0 || (type & (kMemCommit | kMemReserve)) == 0) {
    return err(HeapError::InvalidFlags{type});
  }
  // Checked for a plain reservation too, although the mode is then not applied to any page.
  auto mode = page_mode_of(protection);
  if (!mode) return err(HeapError::UnsupportedProtection{protection});

  if ((type & kMemReserve) != 0) {
    if (size > kU32Max) return err(HeapError::Exhausted{});
    // Reservations are whole 64 KiB units: 0x11000 bytes take 0x20000, and a commit in the same
    // call covers all of them.
    uint64_t rounded = round_up(size, kReserveGranularity);
    if (rounded > kU32Max) return err(HeapError::Exhausted{});
    uint32_t start;
    if (address != 0) {
      // The start moves down to the granularity; the size is not extended to match.
      start = address & ~static_cast<uint32_t>(kReserveGranularity - 1);
      if (!range_is_free(va, start, static_cast<uint32_t>(rounded))) {
        return err(HeapError::Unavailable{address});
      }
    } else {
      auto found = find_free_range(va, static_cast<uint32_t>(rounded));
      if (!found) return err(HeapError::Exhausted{});
      start = *found;
    }
    va.reservations[start] = static_cast<uint32_t>(rounded);
    if ((type & kMemCommit) != 0) {
      auto ok = protect_pages(arena, start, rounded, *mode);
      if (!ok) return err(ok.error());
    }
    return start;
  }

  // A commit alone needs an address inside an existing reservation and cannot run past that
  // reservation's end.
  if (address == 0) return err(HeapError::InvalidPointer{0});
  auto it = reservation_at(va, address);
  if (it == va.reservations.end()) return err(HeapError::InvalidPointer{address});
  uint64_t end = uint64_t{address} + size;
  // The size is tested first because a huge one could wrap `end`. A range whose rounded end is
  // exactly 4 GiB is refused as well.
  if (size > kU32Max || end > kU32Max || round_up(end, kGuestPageSize) > kU32Max) {
    return err(HeapError::InvalidSize{size});
  }
  uint64_t rounded_end = round_up(end, kGuestPageSize);
  if (rounded_end > uint64_t{it->first} + it->second) return err(HeapError::Unavailable{address});
  // The start goes down and the end up to whole pages: 2 bytes at 0x10FFF cover 0x10000 to
  // 0x12000.
  uint32_t start = address & ~(kGuestPageSize - 1);
  auto ok = protect_pages(arena, start, rounded_end - start, *mode);
  if (!ok) return err(ok.error());
  return start;
}

HeapResult<Unit> virtual_free(VirtualAllocator& va, GuestArena& arena, uint32_t address, uint64_t size,
                              uint32_t type) {
  if (type == kMemDecommit) {
    auto it = reservation_at(va, address);
    if (it == va.reservations.end()) return err(HeapError::InvalidPointer{address});
    uint64_t reservation_end = uint64_t{it->first} + it->second;
    // Size zero means the whole reservation and is accepted only with its exact start.
    if (size == 0) {
      if (address != it->first) return err(HeapError::InvalidPointer{address});
      return protect_pages(arena, it->first, it->second, PageMode::Decommit);
    }
    uint64_t end = uint64_t{address} + size;
    if (size > kU32Max || end > kU32Max) return err(HeapError::InvalidSize{size});
    uint64_t rounded_end = round_up(end, kGuestPageSize);
    if (rounded_end > reservation_end) return err(HeapError::Unavailable{address});
    uint32_t start = address & ~(kGuestPageSize - 1);
    return protect_pages(arena, start, rounded_end - start, PageMode::Decommit);
  }
  if (type == kMemRelease) {
    // A release takes the whole reservation, so the size must be zero and the address its recorded
    // start.
    if (size != 0) return err(HeapError::InvalidSize{size});
    auto it = va.reservations.find(address);
    if (it == va.reservations.end()) return err(HeapError::InvalidPointer{address});
    // Copied out because erasing the entry invalidates the iterator.
    uint32_t base = it->first, length = it->second;
    va.reservations.erase(it);
    return protect_pages(arena, base, length, PageMode::Decommit);
  }
  return err(HeapError::InvalidFlags{type});
}

bool range_is_free(const VirtualAllocator& va, uint32_t address, uint32_t size) {
  uint64_t end = uint64_t{address} + size;
  if (end > kU32Max || address < va.region_start || end > va.region_end) return false;
  // Reservations do not overlap, so only the nearest one at or above the address and the nearest
  // one below it can be in the way.
  auto above = va.reservations.lower_bound(address);
  if (above != va.reservations.end() && above->first < end) return false;
  if (above == va.reservations.begin()) return true;
  auto below = std::prev(above);
  return uint64_t{below->first} + below->second <= address;
}

std::optional<uint32_t> find_free_range(const VirtualAllocator& va, uint32_t size) {
  uint64_t c = va.region_start;
  // The map is in address order and c is the end of what is taken so far, so the first gap that
  // fits is the lowest. With a region from 0x10000 and reservations at 0x10000 (0x20000 long) and
  // 0x50000, a request for 0x20000 gets 0x30000.
  for (const auto& [base, length] : va.reservations) {
    // The first comparison keeps the unsigned subtraction from wrapping when a reservation starts
    // below c.
    if (base >= c && base - c >= size) return static_cast<uint32_t>(c);
    c = std::max<uint64_t>(c, uint64_t{base} + length);
  }
  if (va.region_end >= c && va.region_end - c >= size) return static_cast<uint32_t>(c);
  return std::nullopt;
}

HeapResult<Unit> protect_pages(GuestArena& arena, uint32_t address, uint64_t length, PageMode mode) {
  switch (mode) {
    case PageMode::Decommit:
      return from_arena(arena_decommit(arena, address, length));
    case PageMode::ReadOnly:
      return from_arena(arena_protect(arena, address, length, false));
    case PageMode::ReadWrite:
      return from_arena(arena_protect(arena, address, length, true));
  }
  return Unit{};
}

}  // namespace kavrin
