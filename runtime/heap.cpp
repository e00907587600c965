#include "runtime/heap.h"

#include <cinttypes>
#include <cstdio>

namespace kavrin {

namespace {

constexpr uint64_t kHeapCommitStep = 0x10000;
constexpr uint32_t kHeapShrinkSlack = 0x20000;
constexpr uint64_t kReserveGranularity = 0x10000;
constexpr uint64_t kU32Max = 0xFFFFFFFFull;


uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// Sizes of 0xFFFFFFF1 and above cannot be rounded to 16 within 32 bits.
std::optional<uint32_t> round_block_size(uint64_t size) {
  if (size >= 0xFFFFFFF1ull) return std::nullopt;
  if (size == 0) return 16;
  return static_cast<uint32_t>(round_up(size, 16));
}

// Commits the heap's arena pages up to `end` rounded to the commit step (capped at the limit).
HeapResult<Unit> commit_to(GuestHeap& heap, GuestArena& arena, uint64_t end) {
  if (heap.committed_end >= end) return Unit{};
  uint64_t target = std::min<uint64_t>(round_up(end, kHeapCommitStep), heap.limit);
  auto ok = arena_protect(arena, heap.committed_end, target - heap.committed_end, true);
  if (!ok) return err(HeapError::from(ok.error()));
  // Blocks are handed out from here at once: the step's pages in one call, not a fault each.
  arena_populate(arena, heap.committed_end, target - heap.committed_end);
  heap.committed_end = static_cast<uint32_t>(target);
  return Unit{};
}

HeapResult<Unit> from_arena(const ArenaResult& r) {
  if (!r) return err(HeapError::from(r.error()));
  return Unit{};
}

// The reservation holding `address`, if any.
std::map<uint32_t, uint32_t>::const_iterator reservation_at(const VirtualAllocator& va, uint32_t address) {
  auto it = va.reservations.upper_bound(address);
  if (it == va.reservations.begin()) return va.reservations.end();
  --it;
  if (uint64_t{address} >= uint64_t{it->first} + it->second) return va.reservations.end();
  return it;
}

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

void free_add(GuestHeap& heap, uint32_t address, uint32_t size) {
  heap.free.set(address, size);
  heap.free_ends.set(address + size, address);
  heap.free_index.insert(address, size);
}

void free_remove(GuestHeap& heap, uint32_t address, uint32_t size) {
  heap.free_index.erase(address, size);
  heap.free.erase(address);
  heap.free_ends.erase(address + size);
}

// A free range that changes its start or size without passing another range.
void free_replace(GuestHeap& heap, uint32_t address, uint32_t size, uint32_t new_address, uint32_t new_size) {
  heap.free_index.replace(address, size, new_address, new_size);
  if (new_address != address) {
    heap.free.erase(address);
  }
  heap.free.set(new_address, new_size);
  if (uint64_t{new_address} + new_size != uint64_t{address} + size) {
    heap.free_ends.erase(address + size);
  }
  heap.free_ends.set(new_address + new_size, new_address);
}

}  // namespace

void FreeRangeIndex::update(int32_t t) {
  Node& n = nodes_[t];
  n.largest = n.size;
  if (n.left >= 0) n.largest = std::max(n.largest, nodes_[n.left].largest);
  if (n.right >= 0) n.largest = std::max(n.largest, nodes_[n.right].largest);
}

void FreeRangeIndex::split(int32_t t, uint32_t address, int32_t& below, int32_t& rest) {
  if (t < 0) {
    below = rest = -1;
    return;
  }
  if (nodes_[t].address < address) {
    split(nodes_[t].right, address, nodes_[t].right, rest);
    below = t;
  } else {
    split(nodes_[t].left, address, below, nodes_[t].left);
    rest = t;
  }
  update(t);
}

int32_t FreeRangeIndex::merge(int32_t a, int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  if (nodes_[a].priority > nodes_[b].priority) {
    nodes_[a].right = merge(nodes_[a].right, b);
    update(a);
    return a;
  }
  nodes_[b].left = merge(a, nodes_[b].left);
  update(b);
  return b;
}

int32_t FreeRangeIndex::insert_at(int32_t t, int32_t node) {
  if (t < 0) return node;
  if (nodes_[node].priority > nodes_[t].priority) {
    split(t, nodes_[node].address, nodes_[node].left, nodes_[node].right);
    update(node);
    return node;
  }
  if (nodes_[node].address < nodes_[t].address) {
    nodes_[t].left = insert_at(nodes_[t].left, node);
  } else {
    nodes_[t].right = insert_at(nodes_[t].right, node);
  }
  update(t);
  return t;
}

int32_t FreeRangeIndex::erase_at(int32_t t, uint32_t address, int32_t& erased) {
  if (t < 0) return t;
  Node& n = nodes_[t];
  if (n.address == address) {
    erased = t;
    return merge(n.left, n.right);
  }
  if (address < n.address) {
    const int32_t left = erase_at(n.left, address, erased);
    nodes_[t].left = left;
  } else {
    const int32_t right = erase_at(n.right, address, erased);
    nodes_[t].right = right;
  }
  update(t);
  return t;
}

int32_t FreeRangeIndex::replace_at(int32_t t, uint32_t address, uint32_t new_address, uint32_t new_size) {
  if (t < 0) return t;
  Node& n = nodes_[t];
  int32_t found = t;
  if (n.address == address) {
    n.address = new_address;
    n.size = new_size;
  } else {
    found = replace_at(address < n.address ? n.left : n.right, address, new_address, new_size);
  }
  update(t);
  return found;
}

void FreeRangeIndex::same_split(int32_t t, uint32_t address, int32_t& below, int32_t& rest) {
  if (t < 0) {
    below = rest = -1;
    return;
  }
  if (nodes_[t].address < address) {
    same_split(nodes_[t].same_right, address, nodes_[t].same_right, rest);
    below = t;
  } else {
    same_split(nodes_[t].same_left, address, below, nodes_[t].same_left);
    rest = t;
  }
}

int32_t FreeRangeIndex::same_merge(int32_t a, int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  if (nodes_[a].priority > nodes_[b].priority) {
    nodes_[a].same_right = same_merge(nodes_[a].same_right, b);
    return a;
  }
  nodes_[b].same_left = same_merge(a, nodes_[b].same_left);
  return b;
}

int32_t FreeRangeIndex::same_insert_at(int32_t t, int32_t node) {
  if (t < 0) return node;
  if (nodes_[node].priority > nodes_[t].priority) {
    same_split(t, nodes_[node].address, nodes_[node].same_left, nodes_[node].same_right);
    return node;
  }
  if (nodes_[node].address < nodes_[t].address) {
    nodes_[t].same_left = same_insert_at(nodes_[t].same_left, node);
  } else {
    nodes_[t].same_right = same_insert_at(nodes_[t].same_right, node);
  }
  return t;
}

int32_t FreeRangeIndex::same_erase_at(int32_t t, uint32_t address) {
  if (t < 0) return t;
  Node& n = nodes_[t];
  if (n.address == address) return same_merge(n.same_left, n.same_right);
  if (address < n.address) {
    const int32_t left = same_erase_at(n.same_left, address);
    nodes_[t].same_left = left;
  } else {
    const int32_t right = same_erase_at(n.same_right, address);
    nodes_[t].same_right = right;
  }
  return t;
}

void FreeRangeIndex::same_insert(int32_t node) {
  Node& n = nodes_[node];
  n.same_left = n.same_right = -1;
  const uint32_t* root = same_size_roots_.find(n.size);
  same_size_roots_.set(n.size, static_cast<uint32_t>(same_insert_at(root ? static_cast<int32_t>(*root) : -1, node)));
}

void FreeRangeIndex::same_erase(uint32_t address, uint32_t size) {
  const uint32_t* root = same_size_roots_.find(size);
  if (root == nullptr) return;
  const int32_t rest = same_erase_at(static_cast<int32_t>(*root), address);
  if (rest < 0) {
    same_size_roots_.erase(size);
  } else {
    same_size_roots_.set(size, static_cast<uint32_t>(rest));
  }
}

void FreeRangeIndex::insert(uint32_t address, uint32_t size) {
  seed_ = seed_ * 1664525u + 1013904223u;
  const Node node{address, size, size, seed_};
  int32_t t;
  if (!unused_.empty()) {
    t = unused_.back();
    unused_.pop_back();
    nodes_[t] = node;
  } else {
    t = static_cast<int32_t>(nodes_.size());
    nodes_.push_back(node);
  }
  root_ = insert_at(root_, t);
  same_insert(t);
}

void FreeRangeIndex::erase(uint32_t address, uint32_t size) {
  same_erase(address, size);
  int32_t erased = -1;
  root_ = erase_at(root_, address, erased);
  if (erased >= 0) unused_.push_back(erased);
}

void FreeRangeIndex::replace(uint32_t address, uint32_t size, uint32_t new_address, uint32_t new_size) {
  same_erase(address, size);
  const int32_t node = replace_at(root_, address, new_address, new_size);
  if (node >= 0) same_insert(node);
}

std::optional<uint32_t> FreeRangeIndex::exact_fit(uint32_t size) const {
  const uint32_t* root = same_size_roots_.find(size);
  if (root == nullptr) return std::nullopt;
  int32_t t = static_cast<int32_t>(*root);
  while (nodes_[t].same_left >= 0) t = nodes_[t].same_left;
  return nodes_[t].address;
}

std::optional<uint32_t> FreeRangeIndex::first_fit(uint32_t size) const {
  int32_t t = root_;
  if (t < 0 || nodes_[t].largest < size) return std::nullopt;
  for (;;) {
    const Node& n = nodes_[t];
    if (n.left >= 0 && nodes_[n.left].largest >= size) {
      t = n.left;
    } else if (n.size >= size) {
      return n.address;
    } else {
      t = n.right;
    }
  }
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
  if (!fit) fit = heap.free_index.first_fit(r + 1);
  uint32_t address;
  if (fit) {
    address = *fit;
    const uint32_t block = heap.free.at(address);
    if (block > r) {
      // The rest keeps its place among the free ranges.
      free_replace(heap, address, block, address + r, block - r);
    } else {
      free_remove(heap, address, block);
    }
  } else {
    uint64_t new_top = uint64_t{heap.top} + r;
    if (new_top > heap.limit) return err(HeapError::Exhausted{});
    auto committed = commit_to(heap, arena, new_top);
    if (!committed) return err(committed.error());
    address = heap.top;
    heap.top = static_cast<uint32_t>(new_top);
  }
  heap.allocated.set(address, r);
  if (zero) {
    auto ok = arena_zero(arena, address, r);
    if (!ok) return err(HeapError::from(ok.error()));
  }
  return address;
}

HeapResult<Unit> free_block(GuestHeap& heap, GuestArena& arena, uint32_t address) {
  const uint32_t* found = heap.allocated.find(address);
  if (found == nullptr) return err(HeapError::InvalidPointer{address});
  const uint32_t size = *found;
  heap.allocated.erase(address);
  return release_block(heap, arena, address, size);
}

HeapResult<Unit> release_block(GuestHeap& heap, GuestArena& arena, uint32_t address, uint32_t size) {
  uint64_t a = address, n = size;
  uint32_t below = 0, below_size = 0;
  if (const uint32_t* start = heap.free_ends.find(address)) {
    below = *start;
    below_size = heap.free.at(below);
    a = below;
    n += below_size;
  }
  uint32_t above = 0, above_size = 0;
  if (uint64_t{address} + size <= kU32Max) {
    if (const uint32_t* found = heap.free.find(address + size)) {
      above = address + size;
      above_size = *found;
      n += above_size;
    }
  }
  const bool has_below = below_size != 0, has_above = above_size != 0;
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
  uint64_t d = round_up(heap.top, kHeapCommitStep);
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
  if (address == 0) return alloc_block(heap, arena, size, zero);
  if (size == 0) {
    auto freed = free_block(heap, arena, address);
    if (!freed) return err(freed.error());
    return uint32_t{0};
  }
  uint32_t* it = heap.allocated.find(address);
  if (it == nullptr) return err(HeapError::InvalidPointer{address});
  auto rounded = round_block_size(size);
  if (!rounded) return err(HeapError::Exhausted{});
  uint32_t r = *rounded, old = *it;
  if (r == old) return address;

  if (r < old) {
    *it = r;
    auto released = release_block(heap, arena, address + r, old - r);
    if (!released) return err(released.error());
    return address;
  }

  uint64_t new_end = uint64_t{address} + r;
  if (uint64_t{address} + old == heap.top) {
    if (new_end > kU32Max) return err(HeapError::Exhausted{});
    if (new_end <= heap.limit) {
      auto committed = commit_to(heap, arena, new_end);
      if (!committed) return err(committed.error());
      heap.top = static_cast<uint32_t>(new_end);
      *it = r;
      if (zero) {
        auto ok = arena_zero(arena, address + old, r - old);
        if (!ok) return err(HeapError::from(ok.error()));
      }
      return address;
    }
  }

  const uint32_t next = address + old;
  const uint32_t* next_size = heap.free.find(next);
  if (next_size != nullptr && std::min<uint64_t>(uint64_t{old} + *next_size, kU32Max) >= r) {
    const uint32_t next_length = *next_size;
    uint64_t next_end = uint64_t{next} + next_length;
    if (next_end > new_end) {
      const uint32_t rest = static_cast<uint32_t>(next_end - new_end);
      free_replace(heap, next, next_length, static_cast<uint32_t>(new_end), rest);
    } else {
      free_remove(heap, next, next_length);
    }
    *it = r;
    if (zero) {
      auto ok = arena_zero(arena, address + old, r - old);
      if (!ok) return err(HeapError::from(ok.error()));
    }
    return address;
  }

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
  const uint32_t* size = heap.allocated.find(address);
  if (size == nullptr) return std::nullopt;
  return *size;
}

HeapResult<uint32_t> virtual_alloc(VirtualAllocator& va, GuestArena& arena, uint32_t address, uint64_t size,
                                   uint32_t type, uint32_t protection) {
  if (size == 0) return err(HeapError::InvalidSize{0});
  if ((type & ~(kMemCommit | kMemReserve)) != 0 || (type & (kMemCommit | kMemReserve)) == 0) {
    return err(HeapError::InvalidFlags{type});
  }
  auto mode = page_mode_of(protection);
  if (!mode) return err(HeapError::UnsupportedProtection{protection});

  if ((type & kMemReserve) != 0) {
    if (size > kU32Max) return err(HeapError::Exhausted{});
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

  if (address == 0) return err(HeapError::InvalidPointer{0});
  auto it = reservation_at(va, address);
  if (it == va.reservations.end()) return err(HeapError::InvalidPointer{address});
  uint64_t end = uint64_t{address} + size;
  if (size > kU32Max || end > kU32Max || round_up(end, kGuestPageSize) > kU32Max) {
    return err(HeapError::InvalidSize{size});
  }
  uint64_t rounded_end = round_up(end, kGuestPageSize);
  if (rounded_end > uint64_t{it->first} + it->second) return err(HeapError::Unavailable{address});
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
    if (size != 0) return err(HeapError::InvalidSize{size});
    auto it = va.reservations.find(address);
    if (it == va.reservations.end()) return err(HeapError::InvalidPointer{address});
    uint32_t base = it->first, length = it->second;
    va.reservations.erase(it);
    return protect_pages(arena, base, length, PageMode::Decommit);
  }
  return err(HeapError::InvalidFlags{type});
}

bool range_is_free(const VirtualAllocator& va, uint32_t address, uint32_t size) {
  uint64_t end = uint64_t{address} + size;
  if (end > kU32Max || address < va.region_start || end > va.region_end) return false;
  auto above = va.reservations.lower_bound(address);
  if (above != va.reservations.end() && above->first < end) return false;
  if (above == va.reservations.begin()) return true;
  auto below = std::prev(above);
  return uint64_t{below->first} + below->second <= address;
}

std::optional<uint32_t> find_free_range(const VirtualAllocator& va, uint32_t size) {
  uint64_t c = va.region_start;
  for (const auto& [base, length] : va.reservations) {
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
