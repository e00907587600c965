// The guest's 4 GiB address space: reservation, mapping, protection and checked access.
#include "runtime/arena.h"

#include "core/guest_abi.h"
#include "core/host_io.h"
#include "core/utf8.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace kavrin {

namespace {

// An address shifted right by this is its guest page number: 0x21010 lies in page 0x21.
constexpr uint64_t kPageShift = 12;

// Bits of word `w` that fall inside pages [first, last).
[[gnu::always_inline]] inline uint64_t word_mask(uint64_t w, uint64_t first, uint64_t last) {
  // The word must overlap the range, or hi - lo would wrap. For word 1 and pages [70, 200), lo is
  // 6 and hi is 64, giving 58 ones shifted up by 6: pages 70 to 127.
  uint64_t lo = std::max(first, w * 64) - w * 64;
  uint64_t hi = std::min(last, w * 64 + 64) - w * 64;
  // Shifting a 64-bit value by 64 is undefined, so a full word is answered apart.
  if (hi - lo == 64) return ~uint64_t{0};
  return ((uint64_t{1} << (hi - lo)) - 1) << lo;
}

// Handlers that run without the state lock read the bitmaps while another thread may change
// other bits of the same word: each word is read whole and changed in one atomic step.
uint64_t load_word(const GuestArena::PageBits& bits, uint64_t w) { return __atomic_load_n(&bits[w], __ATOMIC_RELAXED); }

// First page of [first, last) whose bit is clear, or `last`.
uint64_t first_clear(const GuestArena::PageBits& bits, uint64_t first, uint64_t last) {
  // An empty range answers `last`, which callers read as "nothing missing". The test also keeps
  // last - 1 from wrapping when `last` is 0.
  if (first >= last) return last;
  for (uint64_t w = first / 64; w <= (last - 1) / 64; ++w) {
    // Inverting the word turns clear pages into ones, and the mask drops those outside the range;
    // the lowest remaining one is the first clear page.
    uint64_t missing = ~load_word(bits, w) & word_mask(w, first, last);
    if (missing != 0) return w * 64 + static_cast<uint64_t>(__builtin_ctzll(missing));
  }
  return last;
}

bool any_set(const GuestArena::PageBits& bits, uint64_t first, uint64_t last) {
  if (first >= last) return false;
  for (uint64_t w = first / 64; w <= (last - 1) / 64; ++w) {
    if ((load_word(bits, w) & word_mask(w, first, last)) != 0) return true;
  }
  return false;
}

void assign_bits(GuestArena::PageBits& bits, uint64_t first, uint64_t last, bool value) {
  if (first >= last) return;
  for (uint64_t w = first / 64; w <= (last - 1) / 64; ++w) {
    const uint64_t mask = word_mask(w, first, last);
    // The heap commits without the state lock, beside a VirtualAlloc that may change the same word.
    if (value) {
      __atomic_fetch_or(&bits[w], mask, __ATOMIC_RELAXED);
    } else {
      __atomic_fetch_and(&bits[w], ~mask, __ATOMIC_RELAXED);
    }
  }
}

// Starts at 1: a fact recorded at 0 never holds.
std::atomic<uint64_t> release_epoch{1};

// Pages [first, last) committed (writable or not) or released, in all of the arena's maps.
void assign_committed(GuestArena& arena, uint64_t first, uint64_t last, bool value, bool writable) {
  assign_bits(arena.committed, first, last, value);
  // A page is marked writable only if it is also committed, so releasing a page clears both bits.
  assign_bits(arena.writable, first, last, value && writable);
  const int byte = value ? (writable ? kPageCommitted | kPageWritable : kPageCommitted) : 0;
  if (first < last) std::memset(arena.committed_pages.get() + first, byte, last - first);
  // Counted once the pages read as released: a count read before a check that saw them
  // committed is then out of date.
  if (!value && first < last) release_epoch.fetch_add(1, std::memory_order_seq_cst);
}

// Page 70 is bit 6 of word 1.
bool bit_at(const GuestArena::PageBits& bits, uint64_t page) {
  return ((load_word(bits, page / 64) >> (page % 64)) & 1) != 0;
}

// round_up(4097, 4096) is 8192, and a multiple stays as it is. `to` must not be 0.
uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

// Host pages covering the guest pages of [address, end): [start, stop).
struct HostSpan {
  uint64_t start;
  uint64_t stop;
};

// The end is rounded to a guest page first, then to a host page. With 16 KiB host pages, [0x11000,
// 0x12001) gives [0x10000, 0x14000), which also takes in guest pages the caller did not name;
// callers must work out access for those too.
HostSpan covering_host_pages(const GuestArena& arena, uint64_t address, uint64_t end) {
  uint64_t hps = arena.host_page_size;
  return HostSpan{address / hps * hps, round_up(round_up(end, kGuestPageSize), hps)};
}

// Applies one protection per host page, merging equal neighbours into one call.
// `decide` returns PROT_* for a host page, or -1 to discard it (madvise, then PROT_NONE).
template <typename Decide>
ArenaResult apply_host_protection(GuestArena& arena, HostSpan span, Decide decide) {
  // A run is a stretch of host pages with the same decision, and it is applied only when the
  // decision changes or the span ends. If a call fails, the runs before it keep their new
  // protection.
  uint64_t hps = arena.host_page_size;
  uint64_t run_start = span.start;
  int run_prot = 0;
  auto flush = [&](uint64_t run_end) -> ArenaResult {
    if (run_end == run_start) return Unit{};
    void* at = arena.base + run_start;
    size_t len = run_end - run_start;
    if (run_prot < 0) {
      // For private anonymous memory, MADV_DONTNEED drops the contents, so the pages read as zero
      // when they are next opened. mprotect alone would keep the old bytes.
      if (madvise(at, len, MADV_DONTNEED) != 0) return err(ArenaError::MadviseFailed{errno});
      if (mprotect(at, len, PROT_NONE) != 0) return err(ArenaError::MprotectFailed{errno});
      return Unit{};
    }
    if (mprotect(at, len, run_prot) != 0) return err(ArenaError::MprotectFailed{errno});
    return Unit{};
  };
  for (uint64_t page = span.start; page < span.stop; page += hps) {
    int prot = decide(page / kGuestPageSize, (page + hps) / kGuestPageSize);
    // The first page only sets the run's protection; there is nothing before it to flush.
    if (page != run_start && prot != run_prot) {
      auto done = flush(page);
      if (!done) return done;
      run_start = page;
    }
    run_prot = prot;
  }
  return flush(span.stop);
}

// Whether a guest page of [from, to) is committed. One that is not reads as zero once committed,
// so bytes that must be zero there need no clearing.
bool any_committed(const GuestArena& arena, uint64_t from, uint64_t to) {
  // A range past the space is refused by the step that commits it; only what lies inside is read.
  to = std::min(to, kGuestSpaceSize);
  // Both ends widen to whole guest pages, so a range that starts in the middle of a committed page
  // counts as committed.
  return from < to && any_set(arena.committed, from >> kPageShift, round_up(to, kGuestPageSize) >> kPageShift);
}

}  // namespace

GuestArena::GuestArena(GuestArena&& other) noexcept { *this = std::move(other); }

// The mapping begins kArenaGuard below `base` and ends kArenaGuard above the space, so both bands
// are unmapped with it. The source's base becomes null, which tells its destructor that it owns no
// mapping.
GuestArena& GuestArena::operator=(GuestArena&& other) noexcept {
  if (this == &other) return *this;
  if (base != nullptr) munmap(base - kArenaGuard, size + 2 * kArenaGuard);
  base = std::exchange(other.base, nullptr);
  committed = std::move(other.committed);
  committed_pages = std::move(other.committed_pages);
  writable = std::move(other.writable);
  size = other.size;
  host_page_size = other.host_page_size;
  return *this;
}

GuestArena::~GuestArena() {
  if (base != nullptr) munmap(base - kArenaGuard, size + 2 * kArenaGuard);
}

// The counter is shared by all arenas of the process. A caller that keeps the result of a check
// can compare counts to learn whether pages have been released since.
uint64_t arena_release_epoch() { return release_epoch.load(std::memory_order_seq_cst); }

Result<GuestArena, ArenaError> arena_new() {
  return arena_new_with_page_size(static_cast<int64_t>(sysconf(_SC_PAGESIZE)));
}

Result<GuestArena, ArenaError> arena_new_with_page_size(int64_t page_size) {
  // The size is signed because sysconf answers -1 on failure, which this refuses too. The mask
  // test admits only powers of two: 16384 & 16383 is 0, but 12288 & 12287 is not.
  if (page_size < 4096 || (page_size & (page_size - 1)) != 0) {
    return err(ArenaError::UnsupportedPageSize{static_cast<uint64_t>(page_size)});
  }
  if constexpr (sizeof(void*) < 8) return err(ArenaError::PointerWidth{});
  // The guard bands stay PROT_NONE for the arena's life.
  const uint64_t reserved = kGuestSpaceSize + 2 * kArenaGuard;
  void* at = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return err(ArenaError::MmapFailed{errno});
  if (at == nullptr) {
    munmap(at, reserved);
    return err(ArenaError::MmapFailed{0});
  }
  GuestArena arena;
  // A new arena starts with no committed pages, so facts recorded about an earlier one must go out
  // of date.
  release_epoch.fetch_add(1, std::memory_order_seq_cst);
  arena.base = static_cast<uint8_t*>(at) + kArenaGuard;
  // calloc zeroes the maps, so every page starts uncommitted and read-only, in agreement with the
  // PROT_NONE reservation.
  auto words = [] { return GuestArena::PageBits(static_cast<uint64_t*>(std::calloc(GuestArena::kBitmapWords, 8))); };
  arena.committed = words();
  arena.writable = words();
  arena.committed_pages.reset(static_cast<uint8_t*>(std::calloc(GuestArena::kPageCount, 1)));
  if (!arena.committed || !arena.writable || !arena.committed_pages) throw std::bad_alloc();
  arena.size = kGuestSpaceSize;
  arena.host_page_size = static_cast<uint64_t>(page_size);
  return arena;
}

// Commits the guest pages touched by the range and sets their access; calling it on committed
// pages only changes the access and keeps their contents. A length of 0 succeeds and changes
// nothing, but an address in the null guard is refused even then.
ArenaResult arena_protect(GuestArena& arena, uint32_t address, uint64_t length, bool writable) {
  if (address < kNullGuardEnd) return err(ArenaError::NullGuard{address});
  uint64_t end = uint64_t{address} + length;
  // The length is tested by itself because the sum can wrap: address 0x10000 with length 2^64 - 1
  // gives an end of 0xFFFF, which would look valid.
  if (length > kGuestSpaceSize || end > kGuestSpaceSize) {
    return err(ArenaError::Overflow{address, length});
  }
  if (length == 0) return Unit{};
  uint64_t first = address >> kPageShift;
  uint64_t last = round_up(end, kGuestPageSize) >> kPageShift;
  auto done = apply_host_protection(
      arena, covering_host_pages(arena, address, end), [&](uint64_t gfirst, uint64_t glast) {
        // One writable guest page opens its whole host page. Read-only neighbours are then guarded
        // by the `writable` map alone, which stays exact for each guest page.
        if (writable) return PROT_READ | PROT_WRITE;
        // Guest pages that share this host page but lie outside the range keep their access.
        bool keep_write = any_set(arena.writable, gfirst, std::min(glast, first)) ||
                          any_set(arena.writable, std::max(gfirst, last), glast);
        return keep_write ? PROT_READ | PROT_WRITE : PROT_READ;
      });
  if (!done) return done;
  // The maps change only after the host calls succeed, so a page is not recorded as committed
  // while the host still denies access to it.
  assign_committed(arena, first, last, true, writable);
  return Unit{};
}

// Releases the guest pages touched by the range, with the same limits as arena_protect. Pages that
// were not committed may be included.
ArenaResult arena_decommit(GuestArena& arena, uint32_t address, uint64_t length) {
  if (address < kNullGuardEnd) return err(ArenaError::NullGuard{address});
  uint64_t end = uint64_t{address} + length;
  if (length > kGuestSpaceSize || end > kGuestSpaceSize) {
    return err(ArenaError::Overflow{address, length});
  }
  if (length == 0) return Unit{};
  uint64_t first = address >> kPageShift;
  uint64_t last = round_up(end, kGuestPageSize) >> kPageShift;
  // Unlike in arena_protect, the maps come first: the steps below ask them which host pages still
  // hold committed guest pages, and must no longer see the released ones.
  assign_committed(arena, first, last, false, false);
  HostSpan span = covering_host_pages(arena, address, end);
  // A host page that keeps committed neighbours keeps its contents: clear the decommitted guest
  // pages in it by hand, so that they read as zero when committed again, as on 4 KiB hosts.
  // Only the first and last host page of the span can be such a page.
  uint64_t hps = arena.host_page_size;
  // Take 16 KiB host pages and release guest pages 5 to 9: the edges are the host pages holding
  // guest pages 4 to 7 and 8 to 11. If page 4 is still committed, pages 5 to 7 are cleared by
  // hand. When both edges are the same page, the loop runs once.
  const uint64_t edges[2] = {span.start, span.stop - hps};
  for (int i = 0; i < (edges[0] == edges[1] ? 1 : 2); ++i) {
    uint64_t page = edges[i];
    uint64_t gfirst = page / kGuestPageSize, glast = (page + hps) / kGuestPageSize;
    // With nothing committed left, the host page is discarded whole further down. On 4 KiB hosts
    // this is the case for each edge, as a host page is a single guest page.
    if (!any_set(arena.committed, gfirst, glast)) continue;
    // The host page may be read-only, and clearing it would then fault. The last step gives it the
    // access its remaining pages need.
    if (mprotect(arena.base + page, hps, PROT_READ | PROT_WRITE) != 0) {
      return err(ArenaError::MprotectFailed{errno});
    }
    uint64_t zero_from = std::max(gfirst, first), zero_to = std::min(glast, last);
    std::memset(arena.base + zero_from * kGuestPageSize, 0, (zero_to - zero_from) * kGuestPageSize);
  }
  return apply_host_protection(
      arena, span, [&](uint64_t gfirst, uint64_t glast) {
        // -1 discards the host page: none of its guest pages is in use any more.
        if (!any_set(arena.committed, gfirst, glast)) return -1;
        return any_set(arena.writable, gfirst, glast) ? PROT_READ | PROT_WRITE : PROT_READ;
      });
}

// Only prepares memory for later writes: a range that is empty or not wholly writable is left
// alone without an error. The range is widened to whole host pages.
void arena_populate(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (length == 0 || !arena_check_writable(arena, address, length)) return;
  const uint64_t start = uint64_t{address} / arena.host_page_size * arena.host_page_size;
  const uint64_t end = round_up(uint64_t{address} + length, arena.host_page_size);
  populate_pages(arena.base + start, end - start);
}

// An address in the null guard fails even for a length of 0; any other empty range passes,
// committed or not.
ArenaResult arena_check_mapped_range(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (address < kNullGuardEnd) return err(ArenaError::Unmapped{address});
  if (length == 0) return Unit{};
  uint64_t end = uint64_t{address} + length;
  if (length > kGuestSpaceSize || end > kGuestSpaceSize) {
    return err(ArenaError::Unmapped{address});
  }
  uint64_t first = address >> kPageShift;
  uint64_t last = ((end - 1) >> kPageShift) + 1;
  uint64_t missing = first_clear(arena.committed, first, last);
  if (missing == last) return Unit{};
  // The error names the first address that is missing. For 0x20010 with length 0x2000, a gap at
  // page 0x21 is reported as 0x21000, but one at page 0x20 as 0x20010, where the range itself
  // begins.
  uint32_t at = missing == first ? address : static_cast<uint32_t>(missing << kPageShift);
  return err(ArenaError::Unmapped{at});
}

// Missing pages are reported before read-only ones. A read-only failure names the start of the
// range, not the page that caused it.
ArenaResult arena_check_writable_range(const GuestArena& arena, uint32_t address, uint64_t length) {
  auto mapped = arena_check_mapped_range(arena, address, length);
  if (!mapped || length == 0) return mapped;
  uint64_t first = address >> kPageShift;
  uint64_t last = ((uint64_t{address} + length - 1) >> kPageShift) + 1;
  if (first_clear(arena.writable, first, last) != last) {
    return err(ArenaError::ReadOnly{address});
  }
  return Unit{};
}

bool arena_is_committed_range(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (address < kNullGuardEnd) return false;
  // An empty range asks about the page that holds the address, whereas arena_check_mapped_range
  // lets it pass.
  if (length == 0) return bit_at(arena.committed, address >> kPageShift);
  uint64_t end = uint64_t{address} + length;
  if (length > kGuestSpaceSize || end > kGuestSpaceSize) return false;
  uint64_t last = ((end - 1) >> kPageShift) + 1;
  return first_clear(arena.committed, address >> kPageShift, last) == last;
}

Result<uint32_t, ArenaError> arena_read_u32(const GuestArena& arena, uint32_t address) {
  auto mapped = arena_check_mapped(arena, address, 4);
  if (!mapped) return err(mapped.error());
  const uint8_t* p = arena.host(address);
  // Built byte by byte, so the value is little-endian on any host and the address need not be
  // aligned.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The span points into guest memory and copies nothing: later guest writes show through it, and it
// must not be read once its pages are released. An empty slice carries a null pointer.
Result<std::span<const uint8_t>, ArenaError> arena_slice(const GuestArena& arena, uint32_t address,
                                                          uint64_t length) {
  auto mapped = arena_check_mapped(arena, address, length);
  if (!mapped) return err(mapped.error());
  if (length == 0) return std::span<const uint8_t>{};
  return std::span<const uint8_t>(arena.host(address), static_cast<size_t>(length));
}

// The limit counts the terminator: with limit 4, "abc" and its NUL are read, while four bytes
// without a NUL are an error.
Result<std::string, ArenaError> arena_read_cstr(const GuestArena& arena, uint32_t address,
                                                uint64_t limit) {
  if (address < kNullGuardEnd) return err(ArenaError::Unmapped{address});
  if (limit == 0) return err(ArenaError::UnterminatedString{address, 0});
  std::vector<uint8_t> bytes;
  uint64_t at = address;
  uint64_t read = 0;
  while (read < limit) {
    // Past the top of the space `at` no longer fits in 32 bits, so the start of the string is
    // reported instead.
    if (at >= kGuestSpaceSize) return err(ArenaError::Unmapped{address});
    if (!bit_at(arena.committed, at >> kPageShift)) {
      return err(ArenaError::Unmapped{static_cast<uint32_t>(at)});
    }
    // Reading stops at each page end, so pages after the terminator need not be committed. From
    // 0x20FF0 with limit 100, the first piece is 16 bytes and the next at most 84.
    uint64_t piece = std::min(kGuestPageSize - at % kGuestPageSize, limit - read);
    const uint8_t* p = arena.base + at;
    auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, piece));
    if (nul != nullptr) {
      bytes.insert(bytes.end(), p, nul);
      return utf8_lossy(bytes.data(), bytes.size());
    }
    bytes.insert(bytes.end(), p, p + piece);
    read += piece;
    at += piece;
  }
  return err(ArenaError::UnterminatedString{address, limit});
}

ArenaResult arena_write_cstr(GuestArena& arena, uint32_t address, std::span<const uint8_t> bytes) {
  uint64_t n = bytes.size();
  // n + 1 would wrap to 0, and the check below would then test an empty range.
  if (n == UINT64_MAX) return err(ArenaError::Overflow{address, n});
  // The terminator's byte is checked along with the text, so a failure leaves the guest memory
  // unchanged.
  auto ok = arena_check_writable(arena, address, n + 1);
  if (!ok) return ok;
  if (n != 0) std::memcpy(arena.host(address), bytes.data(), n);
  arena.host(address)[n] = 0;
  return Unit{};
}

ArenaResult arena_zero(GuestArena& arena, uint32_t address, uint64_t length) {
  auto ok = arena_check_writable(arena, address, length);
  if (!ok) return ok;
  if (length != 0) std::memset(arena.host(address), 0, length);
  return Unit{};
}

// Both ranges are checked before a byte moves, even when they are the same. They may overlap,
// which memmove allows and memcpy would not.
ArenaResult arena_move(GuestArena& arena, uint32_t destination, uint32_t source, uint64_t length) {
  auto ok = arena_check_mapped(arena, source, length);
  if (!ok) return ok;
  ok = arena_check_writable(arena, destination, length);
  if (!ok) return ok;
  if (length == 0 || destination == source) return Unit{};
  std::memmove(arena.host(destination), arena.host(source), length);
  return Unit{};
}

// Stores a value even in read-only pages by making them writable for the moment. The pages must
// already be committed: the first check refuses others, which arena_protect would otherwise
// commit.
ArenaResult arena_write_u32_force(GuestArena& arena, uint32_t address, uint32_t value) {
  auto ok = arena_check_mapped(arena, address, 4);
  if (!ok) return ok;
  // Four bytes may cross a page boundary: 0x20FFE touches pages 0x20 and 0x21. Within one page
  // both entries are equal.
  uint64_t pages[2] = {address >> kPageShift, (uint64_t{address} + 3) >> kPageShift};
  bool was_writable[2] = {bit_at(arena.writable, pages[0]), bit_at(arena.writable, pages[1])};
  auto store = [&] {
    uint8_t* p = arena.host(address);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  };
  if (was_writable[0] && was_writable[1]) {
    store();
    return Unit{};
  }
  ok = arena_protect(arena, address, 4, true);
  if (!ok) return ok;
  auto written = arena_check_writable(arena, address, 4);
  if (written) store();
  // Only pages that were read-only before are closed again, and a single page is handled once.
  // This happens even if the second check failed and nothing was stored.
  int count = pages[0] == pages[1] ? 1 : 2;
  for (int i = 0; i < count; ++i) {
    if (!was_writable[i]) {
      (void)arena_protect(arena, static_cast<uint32_t>(pages[i] << kPageShift), kGuestPageSize, false);
    }
  }
  return written;
}

// Every part is first mapped writable so that it can be filled, and only when all are in place are
// the read-only ones closed. An error part way leaves the parts already mapped as they are.
ArenaResult map_image(GuestArena& arena, const PeImage& pe, std::span<const uint8_t> file) {
  uint32_t b = pe.image_base;
  if (b < kNullGuardEnd) return err(ArenaError::NullGuard{b});
  uint64_t h = pe.size_of_headers;
  if (h > 0) {
    const uint64_t count = std::min<uint64_t>(h, file.size());
    // Must be asked before arena_protect, which commits these pages and would make the answer
    // always true.
    const bool clear = any_committed(arena, b + count, b + h);
    auto ok = arena_protect(arena, b, h, true);
    if (!ok) return ok;
    if (count != 0) std::memcpy(arena.host(b), file.data(), count);
    if (clear) std::memset(arena.host(b) + count, 0, h - count);
  }

  struct Placed {
    uint64_t start;
    uint64_t size;
    bool writable;
  };
  std::vector<Placed> placed;
  for (const PeSection& s : pe.sections) {
    // The larger size is mapped, and what the file does not supply reads as zero: virtual size
    // 0x1800 with 0x1000 bytes in the file leaves a tail of 0x800.
    uint64_t size = std::max(s.virtual_size, s.raw_size);
    if (size == 0) continue;
    uint64_t v = uint64_t{b} + s.virtual_address;
    // Keeps the casts of `v` to 32 bits exact. An end beyond the space is caught by arena_protect.
    if (v >= kGuestSpaceSize) return err(ArenaError::Overflow{b, s.virtual_address});
    uint64_t count = 0;
    if (s.raw_offset < file.size() && s.raw_size > 0) {
      uint64_t file_end = std::min<uint64_t>(file.size(), uint64_t{s.raw_offset} + s.raw_size);
      count = std::min(size, file_end - s.raw_offset);
    }
    // The tail may lie in a page already filled by the headers or an earlier section, whose bytes
    // would otherwise show through.
    const bool clear = any_committed(arena, v + count, v + size);
    auto ok = arena_protect(arena, static_cast<uint32_t>(v), size, true);
    if (!ok) return ok;
    if (count != 0) {
      // The copy writes every page it covers: backed in one call rather than a fault a page.
      arena_populate(arena, static_cast<uint32_t>(v), count);
      std::memcpy(arena.host(static_cast<uint32_t>(v)), file.data() + s.raw_offset, count);
    }
    if (clear) std::memset(arena.host(static_cast<uint32_t>(v)) + count, 0, size - count);
    placed.push_back(Placed{v, size, s.writable()});
  }

  // Pages are compared by their inclusive last page, so both sizes must be nonzero; empty parts
  // never get here. Parts at 0x401000 and 0x401800, each 0x100 long, share page 0x401.
  auto share_page = [](uint64_t a_start, uint64_t a_size, uint64_t b_start, uint64_t b_size) {
    uint64_t a_first = a_start >> kPageShift, a_last = (a_start + a_size - 1) >> kPageShift;
    uint64_t b_first = b_start >> kPageShift, b_last = (b_start + b_size - 1) >> kPageShift;
    return a_first <= b_last && b_first <= a_last;
  };
  // `self` keeps a part from being compared with itself; the headers are not in `placed` and pass
  // null.
  auto shares_with_writable = [&](uint64_t start, uint64_t size, const Placed* self) {
    for (const Placed& other : placed) {
      if (&other != self && other.writable && share_page(start, size, other.start, other.size)) return true;
    }
    return false;
  };
  // Access is kept per guest page, so closing a page shared with a writable section would take
  // write access from that section's data. Such headers stay writable, as do the read-only
  // sections below.
  if (h > 0 && !shares_with_writable(b, h, nullptr)) {
    auto ok = arena_protect(arena, b, h, false);
    if (!ok) return ok;
  }
  for (const Placed& p : placed) {
    if (p.writable || shares_with_writable(p.start, p.size, &p)) continue;
    auto ok = arena_protect(arena, static_cast<uint32_t>(p.start), p.size, false);
    if (!ok) return ok;
  }
  return Unit{};
}

ArenaResult setup_teb_peb(GuestArena& arena, uint32_t image_base) {
  // Writes without any check, so it may be used only after the loop below has made both blocks
  // writable.
  auto put = [&](uint32_t address, uint32_t value) {
    uint8_t* p = arena.host(address);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  };
  for (uint32_t block : {kTebAddress, kPebAddress}) {
    auto ok = arena_protect(arena, block, kGuestPageSize, true);
    if (!ok) return ok;
    // The page may have been committed before and hold old bytes; fields not set below must read
    // as zero.
    ok = arena_zero(arena, block, kGuestPageSize);
    if (!ok) return ok;
  }
  put(kTebAddress + 0x00, 0xFFFFFFFF);      // end of the exception chain
  put(kTebAddress + 0x04, kMainStackTop);   // StackBase
  put(kTebAddress + 0x08, kMainStackLimit); // StackLimit
  put(kTebAddress + 0x18, kTebAddress);     // Self
  put(kTebAddress + 0x30, kPebAddress);
  put(kPebAddress + 0x08, image_base);      // ImageBaseAddress
  // Commits the main thread's whole stack at once, from its bottom up to the StackBase stored
  // above.
  return arena_protect(arena, kMainStackBottom, kMainStackTop - kMainStackBottom, true);
}

}  // namespace kavrin
