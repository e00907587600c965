/*
 * Checks the guest's virtual memory calls, which pair a table of reservations with the committed
 * pages of an arena. Fixed cases come first: placement, rounding, validation, commit, decommit and
 * release, with failures compared as exact message text. The free-range helpers are then tested on
 * hand-written tables. Last, a random test sends the same calls to the allocator and to a simple
 * model, and compares result, reservations and page states after each step. Reservations work in
 * 64 KiB granules and commits in 4 KiB pages, so most expected values follow from those two
 * roundings.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/heap_text.h"

namespace kavrin {
namespace {

constexpr uint32_t kRw = kPageReadWrite;
constexpr uint32_t kReserveCommit = kMemReserve | kMemCommit;

using test::text_of;

// GoogleTest builds a new fixture for each test, so every test starts with an empty table and can
// expect its first placement at 0x40000000.
class VirtualAllocTest : public testing::Test {
 protected:
  HeapResult<uint32_t> alloc(uint32_t a, uint64_t n, uint32_t type, uint32_t prot = kRw) {
    return virtual_alloc(va_, arena_, a, n, type, prot);
  }
  HeapResult<Unit> release(uint32_t a, uint64_t n, uint32_t type) { return virtual_free(va_, arena_, a, n, type); }
  GuestArena arena_ = std::move(arena_new()).value();
  VirtualAllocator va_;
};

TEST_F(VirtualAllocTest, ReservationsTakeWholeGranulesFromTheRegionStart) {
  EXPECT_EQ(text_of(alloc(0, 1, kReserveCommit)), "0x40000000");
  EXPECT_EQ(va_.reservations.at(0x40000000), 0x10000u);
  EXPECT_TRUE(arena_check_writable(arena_, 0x40000000, 0x10000));
  // The page just past the granule must stay uncommitted: one byte grows to 0x10000 and no
  // further.
  EXPECT_FALSE(arena_is_committed(arena_, 0x40010000, 0));
  EXPECT_EQ(text_of(alloc(0, 1, kReserveCommit)), "0x40010000");
  // Reserve only: nothing committed.
  EXPECT_EQ(text_of(alloc(0, 0x20001, kMemReserve)), "0x40020000");
  // 0x20001 bytes is one byte over two granules, so it takes three, and the next free address
  // becomes 0x40050000.
  EXPECT_EQ(va_.reservations.at(0x40020000), 0x30000u);
  EXPECT_FALSE(arena_is_committed(arena_, 0x40020000, 0));
  // A hole left by a release is reused first fit.
  ASSERT_TRUE(release(0x40010000, 0, kMemRelease));
  EXPECT_FALSE(arena_is_committed(arena_, 0x40010000, 0));
  // The hole at 0x40010000 is one granule long, so two granules go behind the last reservation.
  // The 0x8000 request after it rounds up to one granule and fills the hole exactly.
  EXPECT_EQ(text_of(alloc(0, 0x20000, kMemReserve)), "0x40050000");
  EXPECT_EQ(text_of(alloc(0, 0x8000, kMemReserve)), "0x40010000");
}

TEST_F(VirtualAllocTest, RequestedAddressesRoundDownWithoutGrowing) {
  EXPECT_EQ(text_of(alloc(0x40123456, 0x10000, kMemReserve)), "0x40120000");
  EXPECT_EQ(va_.reservations.at(0x40120000), 0x10000u);  // does not reach 0x40133456
  // The base rounds down to 0x40120000, which is taken. The message still names the address as the
  // caller gave it, not the rounded one.
  EXPECT_EQ(text_of(alloc(0x4012FFFF, 0x10, kMemReserve)), "requested virtual address 0x4012ffff is unavailable");
  // Two granules from 0x40110000 run into the reservation at 0x40120000; one granule ends exactly
  // there and is accepted below.
  EXPECT_EQ(text_of(alloc(0x40110000, 0x20000, kMemReserve)),
            "requested virtual address 0x40110000 is unavailable");
  EXPECT_EQ(text_of(alloc(0x40110000, 0x10000, kMemReserve)), "0x40110000");
  EXPECT_EQ(text_of(alloc(0x3FFF0000, 0x10000, kMemReserve)), "requested virtual address 0x3fff0000 is unavailable");
  // The region ends at 0x60000000, exclusive: two granules from 0x5fff0000 cross it, while one
  // ends on it and fits.
  EXPECT_EQ(text_of(alloc(0x5FFF0000, 0x20000, kMemReserve)), "requested virtual address 0x5fff0000 is unavailable");
  EXPECT_EQ(text_of(alloc(0x5FFF0000, 0x10000, kMemReserve)), "0x5fff0000");
  EXPECT_EQ(text_of(alloc(0, 0x20000000, kMemReserve)), "guest allocator exhausted virtual address space");
  EXPECT_EQ(text_of(alloc(0, 0x100000000ull, kMemReserve)), "guest allocator exhausted virtual address space");
  // Rounding 0xFFFF0001 up to a granule gives 0x100000000, which no longer fits in 32 bits, so it
  // must be refused and not wrap to 0.
  EXPECT_EQ(text_of(alloc(0, 0xFFFF0001, kMemReserve)), "guest allocator exhausted virtual address space");
}

TEST_F(VirtualAllocTest, FlagsAndProtectionsAreValidated) {
  struct Case {
    uint32_t address;
    uint64_t size;
    uint32_t type, prot;
    const char* result;
  } cases[] = {
      {0, 0, kReserveCommit, kRw, "invalid allocation size 0"},
      {0, 1, kMemReserve | 0x100000, kRw, "invalid virtual memory flags 0x00102000"},  // MEM_TOP_DOWN
      {0, 1, 0, kRw, "invalid virtual memory flags 0x00000000"},
      {0, 1, kMemDecommit, kRw, "invalid virtual memory flags 0x00004000"},
      {0, 1, kMemReserve, 0, "unsupported page protection 0x00000000"},
      {0, 1, kMemReserve, 0x104, "unsupported page protection 0x00000104"},  // PAGE_GUARD
      {0, 1, kMemReserve, 0x08, "unsupported page protection 0x00000008"},
      {0, 1, kMemReserve, 0x10, "unsupported page protection 0x00000010"},
      {0, 1, kMemCommit, kRw, "invalid guest allocation pointer 0x00000000"},
      {0x50000000, 1, kMemCommit, kRw, "invalid guest allocation pointer 0x50000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(alloc(c.address, c.size, c.type, c.prot)), c.result);
  // A refused call must leave nothing behind in the reservation table.
  EXPECT_TRUE(va_.reservations.empty());
  for (uint32_t prot : {kPageNoAccess, kPageReadOnly, kPageReadWrite, kPageExecuteRead, kPageExecuteReadWrite}) {
    EXPECT_TRUE(alloc(0, 1, kReserveCommit, prot).ok()) << prot;
  }
}

TEST_F(VirtualAllocTest, CommitInsideAReservationCoversTouchedPages) {
  ASSERT_EQ(text_of(alloc(0, 0x20000, kMemReserve)), "0x40000000");
  // The range 0x40000800 to 0x40001800 touches two pages, so both are committed, and the result is
  // the base of the first page, not the address passed in.
  EXPECT_EQ(text_of(alloc(0x40000800, 0x1000, kMemCommit)), "0x40000000");
  EXPECT_TRUE(arena_check_writable(arena_, 0x40000000, 0x2000));
  EXPECT_FALSE(arena_is_committed(arena_, 0x40002000, 0));
  // Read-only and no-access commits.
  EXPECT_EQ(text_of(alloc(0x40004000, 0x1000, kMemCommit, kPageExecuteRead)), "0x40004000");
  EXPECT_EQ(arena_check_writable(arena_, 0x40004000, 1).error().message(),
            "write to read-only guest memory at 0x40004000");
  // Committing an already committed page as no-access makes the arena report it as uncommitted,
  // without touching its neighbour at 0x40000000.
  EXPECT_EQ(text_of(alloc(0x40001000, 0x1000, kMemCommit, kPageNoAccess)), "0x40001000");
  EXPECT_FALSE(arena_is_committed(arena_, 0x40001000, 0));
  EXPECT_TRUE(arena_is_committed(arena_, 0x40000000, 0));
  // Past the reservation's end, or wrapping.
  EXPECT_EQ(text_of(alloc(0x4001F000, 0x1001, kMemCommit)), "requested virtual address 0x4001f000 is unavailable");
  EXPECT_EQ(text_of(alloc(0x40020000, 1, kMemCommit)), "invalid guest allocation pointer 0x40020000");
  EXPECT_EQ(text_of(alloc(0x40000000, 0x100000000ull, kMemCommit)), "invalid allocation size 4294967296");
  // 0x40000000 + 0xC0000000 is exactly 0x100000000. A sum beyond 32 bits is reported as a bad
  // size, ahead of the check against the reservation's end.
  EXPECT_EQ(text_of(alloc(0x40000000, 0xC0000000, kMemCommit)), "invalid allocation size 3221225472");

  // Accesses through base skip the arena's checks, so these probes test the protection of the host
  // pages themselves.
  uint8_t* base = arena_.base;
  EXPECT_EQ(test::signal_of_child([&] { test::write_byte(base + 0x40000000); }), 0);
  // With larger host pages these share a host page with the writable first page.
  int expected = arena_.host_page_size == 0x1000 ? SIGSEGV : 0;
  EXPECT_EQ(test::signal_of_child([&] { test::write_byte(base + 0x40004000); }), expected);
  EXPECT_EQ(test::signal_of_child([&] { test::read_byte(base + 0x40001000); }), expected);
}

TEST_F(VirtualAllocTest, FreeDecommitsOrReleases) {
  ASSERT_EQ(text_of(alloc(0, 0x30000, kReserveCommit)), "0x40000000");
  // Leaves a mark that must be gone after decommit and recommit: the page has to read as zero
  // again.
  arena_.base[0x40001000] = 7;
  // Decommit part: the rounded range, the reservation stays.
  ASSERT_TRUE(release(0x40001800, 0x1000, kMemDecommit));
  // 0x40001800 to 0x40002800 widens to the pages 0x40001000 and 0x40002000; 0x40003000 is the
  // first one left alone.
  EXPECT_FALSE(arena_is_committed(arena_, 0x40001000, 0));
  EXPECT_FALSE(arena_is_committed(arena_, 0x40002000, 0));
  EXPECT_TRUE(arena_is_committed(arena_, 0x40003000, 0));
  ASSERT_EQ(text_of(alloc(0x40001000, 1, kMemCommit)), "0x40001000");
  EXPECT_EQ(arena_.base[0x40001000], 0);
  EXPECT_EQ(text_of(release(0x4002F000, 0x1001, kMemDecommit)), "requested virtual address 0x4002f000 is unavailable");
  // Size 0 stands for the whole reservation and is accepted only at its base.
  EXPECT_EQ(text_of(release(0x40001000, 0, kMemDecommit)), "invalid guest allocation pointer 0x40001000");
  EXPECT_EQ(text_of(release(0x40000000, 0x100000000ull, kMemDecommit)), "invalid allocation size 4294967296");
  EXPECT_EQ(text_of(release(0x40030000, 1, kMemDecommit)), "invalid guest allocation pointer 0x40030000");
  // Decommit all with size 0 at the base.
  ASSERT_TRUE(release(0x40000000, 0, kMemDecommit));
  EXPECT_FALSE(arena_is_committed(arena_, 0x40000000, 0));
  EXPECT_EQ(va_.reservations.size(), 1u);
  // Release: size 0 at the base only.
  EXPECT_EQ(text_of(release(0x40000000, 0x1000, kMemRelease)), "invalid allocation size 4096");
  EXPECT_EQ(text_of(release(0x40001000, 0, kMemRelease)), "invalid guest allocation pointer 0x40001000");
  ASSERT_TRUE(release(0x40000000, 0, kMemRelease));
  EXPECT_TRUE(va_.reservations.empty());
  // The entry went with the first release, so releasing the same base again is an invalid pointer.
  EXPECT_EQ(text_of(release(0x40000000, 0, kMemRelease)), "invalid guest allocation pointer 0x40000000");
  EXPECT_EQ(text_of(release(0x40000000, 0, 0xC000)), "invalid virtual memory flags 0x0000c000");
  EXPECT_EQ(text_of(release(0x40000000, 0, 0)), "invalid virtual memory flags 0x00000000");
}

TEST(VirtualRangeTest, FreeRangeSearchIsFirstFitByAddress) {
  VirtualAllocator va;
  va.reservations = {{0x40010000, 0x10000}, {0x40030000, 0x20000}};
  EXPECT_EQ(find_free_range(va, 0x10000), 0x40000000u);
  EXPECT_EQ(find_free_range(va, 0x20000), 0x40050000u);
  // The last gap runs from 0x40050000 to 0x60000000, which is 0x1FFB0000 bytes: one byte more
  // finds nothing, the exact size fits.
  EXPECT_EQ(find_free_range(va, 0x1FFB0001), std::nullopt);
  EXPECT_EQ(find_free_range(va, 0x1FFB0000), 0x40050000u);
  // A reservation outside the allocator's own granules still bounds the search.
  va.reservations = {{0x40000000, 0x1234}};
  // The search returns the end of the preceding reservation unaligned, so aligned results depend
  // on the table holding whole granules.
  EXPECT_EQ(find_free_range(va, 0x10000), 0x40001234u);

  va.reservations = {{0x40010000, 0x10000}};
  // Ranges are half open: 0x10000 bytes from 0x40000000 end where the reservation begins, and one
  // more byte collides. For 0xFFFFFFFF with size 2 the end would wrap to 1 in 32 bits, and it must
  // still count as not free.
  struct Case {
    uint32_t address, size;
    bool free;
  } cases[] = {
      {0x40000000, 0x10000, true},  {0x40000000, 0x10001, false}, {0x40020000, 0x10000, true},
      {0x4001FFFF, 1, false},       {0x3FFFFFFF, 1, false},       {0x5FFFFFFF, 1, true},
      {0x5FFFFFFF, 2, false},       {0xFFFFFFFF, 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(range_is_free(va, c.address, c.size), c.free) << std::hex << c.address;
}

// ---- Randomised model test of the virtual allocator ----

// A model over 64 KiB granules and 4 KiB page states, in a small region so that it fills up.
struct VirtualModel {
  static constexpr uint32_t kStart = 0x40000000, kEnd = 0x40800000;
  std::map<uint32_t, uint32_t> reservations;
  // No-access pages also count as 0, because the arena reports them as uncommitted.
  std::vector<uint8_t> pages = std::vector<uint8_t>((kEnd - kStart) / 0x1000, 0);  // 0 none, 1 ro, 2 rw

  bool granules_free(uint64_t start, uint64_t size) const {
    if (start < kStart || start + size > kEnd) return false;
    for (const auto& [b, n] : reservations) {
      // Two half-open ranges overlap only if each starts before the other ends, so touching
      // neighbours are allowed. The sums are 64-bit and cannot wrap at 4 GiB.
      if (b < start + size && start < uint64_t{b} + n) return false;
    }
    return true;
  }
  // The range must lie inside the region, as the index is not checked; callers pass only ranges
  // already found to be within a reservation.
  void set_pages(uint64_t start, uint64_t end, uint8_t state) {
    for (uint64_t p = start; p < end; p += 0x1000) pages[(p - kStart) / 0x1000] = state;
  }
  // The result points into the map, so it is valid only until that entry is erased. Null means
  // that no reservation holds the address.
  const std::pair<const uint32_t, uint32_t>* holding(uint32_t a) const {
    for (const auto& r : reservations) {
      if (a >= r.first && uint64_t{a} < uint64_t{r.first} + r.second) return &r;
    }
    return nullptr;
  }
  static std::string hex(const char* fmt, uint64_t v) {
    char buf[80];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
  }
  // The order of the checks is part of the contract, since it decides which message a call with
  // several faults gets: size 0, then flags, then protection, then address and range.
  std::string alloc(uint32_t a, uint64_t n, uint32_t type, uint32_t prot) {
    if (n == 0) return "invalid allocation size 0";
    if (type != kMemCommit && type != kMemReserve && type != (kMemCommit | kMemReserve)) {
      return hex("invalid virtual memory flags 0x%08llx", type);
    }
    int state;
    switch (prot) {
      case 1: state = 0; break;
      case 2: case 0x20: state = 1; break;
      case 4: case 0x40: state = 2; break;
      default: return hex("unsupported page protection 0x%08llx", prot);
    }
    if (type & kMemReserve) {
      // This is the largest size that still fits in 32 bits after rounding up to a granule.
      if (n > 0xFFFF0000ull) return "guest allocator exhausted virtual address space";
      uint64_t size = (n + 0xFFFF) & ~uint64_t{0xFFFF};
      uint64_t start;
      if (a != 0) {
        start = a & ~0xFFFFu;
        if (!granules_free(start, size)) return hex("requested virtual address 0x%08llx is unavailable", a);
      } else {
        start = kStart;
        while (start + size <= kEnd && !granules_free(start, size)) start += 0x10000;
        if (start + size > kEnd) return "guest allocator exhausted virtual address space";
      }
      reservations[static_cast<uint32_t>(start)] = static_cast<uint32_t>(size);
      // A plain reserve sets no pages: those of free granules are already 0, because release
      // clears them.
      if (type & kMemCommit) set_pages(start, start + size, static_cast<uint8_t>(state));
      return hex("0x%08llx", start);
    }
    if (a == 0) return "invalid guest allocation pointer 0x00000000";
    auto* r = holding(a);
    if (r == nullptr) return hex("invalid guest allocation pointer 0x%08llx", a);
    uint64_t end = (uint64_t{a} + n + 0xFFF) & ~uint64_t{0xFFF};
    // Here the rounded end is tested, while free tests the unrounded sum. For a = 0x40000000 and n
    // = 0xBFFFFFFF the sum is 0xFFFFFFFF but the end rounds to 0x100000000, so alloc reports the
    // size and free reports the address as unavailable.
    if (n > 0xFFFFFFFFull || end > 0xFFFFFFFFull) return hex("invalid allocation size %llu", n);
    if (end > uint64_t{r->first} + r->second) return hex("requested virtual address 0x%08llx is unavailable", a);
    set_pages(a & ~0xFFFu, end, static_cast<uint8_t>(state));
    return hex("0x%08llx", a & ~0xFFFu);
  }
  std::string free(uint32_t a, uint64_t n, uint32_t type) {
    if (type == kMemDecommit) {
      auto* r = holding(a);
      if (r == nullptr) return hex("invalid guest allocation pointer 0x%08llx", a);
      if (n == 0) {
        if (a != r->first) return hex("invalid guest allocation pointer 0x%08llx", a);
        set_pages(r->first, uint64_t{r->first} + r->second, 0);
        return "ok";
      }
      uint64_t end = (uint64_t{a} + n + 0xFFF) & ~uint64_t{0xFFF};
      if (n > 0xFFFFFFFFull || uint64_t{a} + n > 0xFFFFFFFFull) return hex("invalid allocation size %llu", n);
      if (end > uint64_t{r->first} + r->second) return hex("requested virtual address 0x%08llx is unavailable", a);
      set_pages(a & ~0xFFFu, end, 0);
      return "ok";
    }
    if (type == kMemRelease) {
      // The size is checked before the lookup, so a nonzero size is blamed even when the address
      // is unknown too.
      if (n != 0) return hex("invalid allocation size %llu", n);
      auto it = reservations.find(a);
      if (it == reservations.end()) return hex("invalid guest allocation pointer 0x%08llx", a);
      // Pages are cleared before the erase, which invalidates the iterator that supplies the
      // range.
      set_pages(it->first, uint64_t{it->first} + it->second, 0);
      reservations.erase(it);
      return "ok";
    }
    return hex("invalid virtual memory flags 0x%08llx", type);
  }
};

class VirtualModelTest : public testing::TestWithParam<int64_t> {};

TEST_P(VirtualModelTest, RandomOperationsMatchTheModel) {
  // The host cannot protect units smaller than its own page, so smaller simulated sizes are
  // skipped.
  if (GetParam() < sysconf(_SC_PAGESIZE)) GTEST_SKIP() << "host pages are larger";
  GuestArena arena = std::move(arena_new_with_page_size(GetParam())).value();
  VirtualAllocator va;
  // Shrinks the region to the model's 8 MiB, 128 granules, so that exhaustion and collisions
  // happen often.
  va.region_end = VirtualModel::kEnd;
  VirtualModel model;
  // The seed is fixed for each page size, so a failing step can be reproduced.
  std::mt19937 rng(0xA110Cu + static_cast<uint32_t>(GetParam()));
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto random_address = [&]() -> uint32_t {
    switch (pick(8)) {
      case 0: return 0;
      case 1: return 0x3FFF0000 + pick(0x20000);  // around the region start
      case 2: return 0x407F0000 + pick(0x20000);  // around the region end
      case 3:
      case 4:
        if (!model.reservations.empty()) {
          auto it = model.reservations.begin();
          std::advance(it, pick(static_cast<uint32_t>(model.reservations.size())));
          // Half of these hit the base, which release needs; the others may overshoot the end by
          // up to a page.
          return it->first + (pick(2) ? 0 : pick(it->second + 0x1000));
        }
        [[fallthrough]];
      default: return 0x40000000 + pick(0x800000);
    }
  };
  auto random_size = [&]() -> uint64_t {
    switch (pick(12)) {
      case 0: return 0;
      case 1: return 0x100000000ull + pick(2);
      case 2: return 0xFFFF0001ull;
      case 3: return 0x100000 + pick(0x400000);
      default: return 1 + pick(pick(2) ? 0x3000 : 0x40000);
    }
  };
  // Repeated entries raise the odds of useful calls. The lengths of these arrays must match the
  // pick arguments in the loop.
  const uint32_t types[] = {kMemReserve, kMemCommit, kReserveCommit, kReserveCommit, kMemCommit,
                            0, kMemReserve | 0x100000, kMemDecommit};
  const uint32_t prots[] = {1, 2, 4, 4, 4, 0x20, 0x40, 0, 0x104, 8};
  const uint32_t free_types[] = {kMemDecommit, kMemRelease, kMemRelease, kMemDecommit | kMemRelease, 0};
  std::map<std::string, int> outcomes;  // by the first word of the result
  auto count = [&](const std::string& text) { ++outcomes[text.substr(0, text.find(' '))]; };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    uint32_t a = random_address();
    if (pick(2)) {
      uint64_t n = random_size();
      uint32_t type = types[pick(8)], prot = prots[pick(10)];
      std::string got = text_of(virtual_alloc(va, arena, a, n, type, prot));
      ASSERT_EQ(got, model.alloc(a, n, type, prot)) << std::hex << "alloc " << a << " " << n << " " << type << " "
                                                    << prot;
      // Successes share one key, as otherwise each address would be counted as its own outcome.
      count(got.rfind("0x", 0) == 0 ? "allocated" : got);
    } else {
      // Adds extra zero sizes, since release succeeds only with size 0.
      uint64_t n = pick(3) == 0 ? 0 : random_size();
      uint32_t type = free_types[pick(5)];
      std::string want = model.free(a, n, type);
      std::string got = text_of(virtual_free(va, arena, a, n, type));
      ASSERT_EQ(got, want) << std::hex << "free " << a << " " << n << " " << type;
      count(got == "ok" ? "freed" : got);
    }
    ASSERT_EQ(va.reservations, model.reservations);
    // Pages follow the model; nothing outside the region is ever committed.
    for (size_t p = 0; p < model.pages.size(); ++p) {
      uint32_t at = VirtualModel::kStart + static_cast<uint32_t>(p) * 0x1000;
      bool committed = arena_is_committed(arena, at, 0);
      bool writable = committed && arena_check_writable(arena, at, 1).ok();
      ASSERT_EQ(committed ? (writable ? 2 : 1) : 0, model.pages[p]) << std::hex << at;
    }
    ASSERT_FALSE(arena_is_committed(arena, VirtualModel::kEnd, 0x10000));
    ASSERT_FALSE(arena_is_committed(arena, 0x3FFF0000, 0x10000));
    // Reservations never overlap and stay inside the region.
    uint64_t end = VirtualModel::kStart;
    // The map iterates in address order, so comparing each base with the previous end is enough to
    // rule out overlap.
    for (const auto& [b, n] : va.reservations) {
      ASSERT_GE(b, end);
      end = uint64_t{b} + n;
    }
    ASSERT_LE(end, VirtualModel::kEnd);
  }
  // Every kind of outcome was reached often.
  for (const char* kind : {"allocated", "freed", "guest", "requested", "invalid", "unsupported"}) {
    // Guards against a run that passes without testing much: a kind never seen counts as 0 and
    // fails.
    EXPECT_GT(outcomes[kind], 20) << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(HostPages, VirtualModelTest, testing::Values(4096, 16384, 65536),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

}  // namespace
}  // namespace kavrin
