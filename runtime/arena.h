// The guest's 4 GiB address space: guest address A lives at host address base + A.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/arena_error.h"
#include "core/guest_map.h"
#include "core/pe.h"
#include "core/result.h"

namespace kavrin {


// Owns the reservation; move-only. One bit per 4 KiB guest page in each bitmap.
struct GuestArena {
  static constexpr size_t kBitmapWords = 16384;
  static constexpr size_t kPageCount = kBitmapWords * 64;

  // Taken from calloc: fresh pages of the system, zero without being written.
  struct FreeWords {
    void operator()(void* words) const { std::free(words); }
  };
  using PageBits = std::unique_ptr<uint64_t[], FreeWords>;

  uint8_t* base = nullptr;
  PageBits committed;
  PageBits writable;  // only committed pages have it set
  // Both bitmaps again, a byte per page (bit 0 committed, bit 1 writable: 0, 1 or 3), kept with
  // them: generated code tests a page with one load, several pages with ANDs. The null guard's
  // pages are never committed.
  std::unique_ptr<uint8_t[], FreeWords> committed_pages;
  uint64_t size = kGuestSpaceSize;
  uint64_t host_page_size = 4096;

  GuestArena() = default;
  GuestArena(GuestArena&& other) noexcept;
  GuestArena& operator=(GuestArena&& other) noexcept;
  GuestArena(const GuestArena&) = delete;
  GuestArena& operator=(const GuestArena&) = delete;
  ~GuestArena();

  uint8_t* host(uint32_t address) const { return base + address; }
};

Result<GuestArena, ArenaError> arena_new();
// As arena_new, but with the given value standing for the host page size. Any power of two of
// at least 4096 that is a multiple of the real page size works; tests use it for 16 and 64 KiB.
Result<GuestArena, ArenaError> arena_new_with_page_size(int64_t page_size);

ArenaResult arena_protect(GuestArena& arena, uint32_t address, uint64_t length, bool writable);
ArenaResult arena_decommit(GuestArena& arena, uint32_t address, uint64_t length);
// Backs a committed writable range with memory now, in one call instead of one fault per page
// at first touch. Best effort: a host that cannot leaves the pages to fault in as before.
void arena_populate(const GuestArena& arena, uint32_t address, uint64_t length);
ArenaResult arena_check_mapped_range(const GuestArena& arena, uint32_t address, uint64_t length);
ArenaResult arena_check_writable_range(const GuestArena& arena, uint32_t address, uint64_t length);
bool arena_is_committed_range(const GuestArena& arena, uint32_t address, uint64_t length);
// Counts, over every arena of the process, the releases of committed pages and the arenas made:
// a range found committed at one count is still committed while the count stays the same.
uint64_t arena_release_epoch();

namespace arena_detail {

// A range of 1 to 4096 bytes whose pages share one bitmap word (nearly every argument block,
// string piece and small copy): the bits it needs, in `word`. Bitmap words are read whole, as
// the locked side writes them.
[[gnu::always_inline]] inline bool one_word(const GuestArena::PageBits& bits, uint32_t address, uint64_t length,
                                            uint64_t& word, uint64_t& mask) {
  if (length - 1 >= kGuestPageSize || address < kNullGuardEnd) return false;
  const uint64_t end = uint64_t{address} + length - 1;
  const uint64_t first = address >> 12, last = end >> 12;
  if (end >= kGuestSpaceSize || (first >> 6) != (last >> 6)) return false;
  mask = ((uint64_t{2} << (last & 63)) - 1) & ~((uint64_t{1} << (first & 63)) - 1);
  word = __atomic_load_n(&bits[first >> 6], __ATOMIC_RELAXED);
  return true;
}

}  // namespace arena_detail

// The checks every handler makes: the common case is one bit test in line; anything else (an
// error, a long range, a page-word edge) is decided out of line, with the same answer.
[[gnu::always_inline]] inline bool arena_is_committed(const GuestArena& arena, uint32_t address, uint64_t length) {
  uint64_t word, mask;
  if (arena_detail::one_word(arena.committed, address, length, word, mask)) return (word & mask) == mask;
  return arena_is_committed_range(arena, address, length);
}
[[gnu::always_inline]] inline ArenaResult arena_check_mapped(const GuestArena& arena, uint32_t address, uint64_t length) {
  uint64_t word, mask;
  if (arena_detail::one_word(arena.committed, address, length, word, mask) && (word & mask) == mask) return Unit{};
  return arena_check_mapped_range(arena, address, length);
}
[[gnu::always_inline]] inline ArenaResult arena_check_writable(const GuestArena& arena, uint32_t address, uint64_t length) {
  // Only committed pages are writable: a writable bit says both.
  uint64_t word, mask;
  if (arena_detail::one_word(arena.writable, address, length, word, mask) && (word & mask) == mask) return Unit{};
  return arena_check_writable_range(arena, address, length);
}
Result<uint32_t, ArenaError> arena_read_u32(const GuestArena& arena, uint32_t address);
Result<std::span<const uint8_t>, ArenaError> arena_slice(const GuestArena& arena, uint32_t address,
                                                          uint64_t length);
Result<std::string, ArenaError> arena_read_cstr(const GuestArena& arena, uint32_t address,
                                                uint64_t limit);
ArenaResult arena_write_cstr(GuestArena& arena, uint32_t address, std::span<const uint8_t> bytes);
ArenaResult arena_zero(GuestArena& arena, uint32_t address, uint64_t length);
ArenaResult arena_move(GuestArena& arena, uint32_t destination, uint32_t source, uint64_t length);
// Writes even into a read-only page (import address-table slots), restoring its protection.
ArenaResult arena_write_u32_force(GuestArena& arena, uint32_t address, uint32_t value);
ArenaResult map_image(GuestArena& arena, const PeImage& pe, std::span<const uint8_t> file);
ArenaResult setup_teb_peb(GuestArena& arena, uint32_t image_base);

}  // namespace kavrin
