#include "runtime/arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/child_probe.h"
#include "tests/support/files.h"

namespace kavrin {
namespace {

using test::read_byte;
using test::signal_of_child;
using test::write_byte;

// The host's own page size unless one is given.
GuestArena make_arena(int64_t page_size = 0) {
  auto arena = page_size == 0 ? arena_new() : arena_new_with_page_size(page_size);
  EXPECT_TRUE(arena.ok()) << (arena.ok() ? "" : arena.error().message());
  return std::move(arena).value();
}

std::string message_of(const ArenaResult& r) { return r.ok() ? "ok" : r.error().message(); }

template <typename T>
std::string message_of(const Result<T, ArenaError>& r) {
  return r.ok() ? "ok" : r.error().message();
}

void fill(GuestArena& arena, uint32_t address, size_t n, uint8_t byte) {
  std::memset(arena.host(address), byte, n);
}

TEST(ArenaErrorTest, MessagesCarryTheirValues) {
  struct Case {
    ArenaError error;
    const char* text;
  } cases[] = {
      {ArenaError::UnsupportedPageSize{2048}, "unsupported host page size 2048 bytes"},
      {ArenaError::PointerWidth{}, "host pointer width cannot map a 4 GiB guest arena"},
      {ArenaError::MmapFailed{12}, "mmap(4 GiB) failed with errno 12"},
      {ArenaError::MprotectFailed{22}, "mprotect failed with errno 22"},
      {ArenaError::MadviseFailed{22}, "madvise(MADV_DONTNEED) failed with errno 22"},
      {ArenaError::NullGuard{0x8000}, "guest address 0x00008000 falls inside the 64 KiB null guard"},
      {ArenaError::Overflow{0xFFFFF000, 0x2000},
       "guest range 0xfffff000 + 0x2000 overflows 32-bit address space"},
      {ArenaError::Unmapped{0x10001000}, "unmapped guest memory access at 0x10001000"},
      {ArenaError::ReadOnly{0x400000}, "write to read-only guest memory at 0x00400000"},
      {ArenaError::UnterminatedString{0x20000, 16},
       "unterminated guest C string at 0x00020000 within 16 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(ArenaNewTest, RejectsPageSizesThatAreNotPowersOfTwoFrom4096) {
  for (int64_t size : {int64_t{0}, int64_t{-4096}, int64_t{2048}, int64_t{4095}, int64_t{12288}}) {
    auto arena = arena_new_with_page_size(size);
    ASSERT_FALSE(arena.ok()) << size;
    EXPECT_EQ(arena.error(), ArenaError(ArenaError::UnsupportedPageSize{static_cast<uint64_t>(size)}));
  }
  EXPECT_EQ(arena_new_with_page_size(-4096).error().message(),
            "unsupported host page size 18446744073709547520 bytes");
}

TEST(ArenaNewTest, ReservesFourGibibytesWithNothingCommitted) {
  auto arena = arena_new();
  ASSERT_TRUE(arena.ok()) << arena.error().message();
  EXPECT_EQ(arena->size, 0x100000000ull);
  EXPECT_EQ(arena->host_page_size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_NE(arena->base, nullptr);
  EXPECT_FALSE(arena_is_committed(*arena, 0x400000, 0));
  EXPECT_FALSE(arena_is_committed(*arena, 0xFFFFF000, 0x1000));
  // The guard bands on both sides are held by the arena's reservation: nothing else lands there.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (uint8_t* at : {arena->base - kArenaGuard, arena->base + arena->size + kArenaGuard - page}) {
    // Where the flag is only a hint (qemu-user), a taken address gives a mapping elsewhere.
    void* got = mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_NE(got, static_cast<void*>(at));
    if (got != MAP_FAILED) munmap(got, page);
  }
}

TEST(ArenaCheckTest, MappedAndWritableReportThePreciseAddress) {
  GuestArena arena = make_arena();
  ASSERT_TRUE(arena_protect(arena, 0x10000000, 0x1000, true));
  ASSERT_TRUE(arena_protect(arena, 0x20000000, 0x1000, true));
  ASSERT_TRUE(arena_protect(arena, 0x20001000, 0x1000, false));
  ASSERT_TRUE(arena_protect(arena, 0xFFFFF000, 0x1000, true));
  struct Case {
    uint32_t address;
    uint64_t length;
    const char* mapped;
    const char* writable;
  } cases[] = {
      // zero bytes: only the null guard matters
      {0x8000, 0, "unmapped guest memory access at 0x00008000", "unmapped guest memory access at 0x00008000"},
      {0x00400000, 0, "ok", "ok"},
      // the first missing page is reported, or the start when it is the start's own page
      {0x10000FFC, 8, "unmapped guest memory access at 0x10001000", "unmapped guest memory access at 0x10001000"},
      {0x10001004, 8, "unmapped guest memory access at 0x10001004", "unmapped guest memory access at 0x10001004"},
      {0x10000000, 0x1000, "ok", "ok"},
      // a read-only second page: the write is reported at the range's start
      {0x20000FF0, 0x20, "ok", "write to read-only guest memory at 0x20000ff0"},
      {0x20001800, 4, "ok", "write to read-only guest memory at 0x20001800"},
      // the range must end at or below 4 GiB
      {0xFFFFF000, 0x1000, "ok", "ok"},
      {0xFFFFFFFC, 8, "unmapped guest memory access at 0xfffffffc", "unmapped guest memory access at 0xfffffffc"},
      {0x10000000, UINT64_MAX, "unmapped guest memory access at 0x10000000",
       "unmapped guest memory access at 0x10000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.length);
    EXPECT_EQ(message_of(arena_check_mapped(arena, c.address, c.length)), c.mapped);
    EXPECT_EQ(message_of(arena_check_writable(arena, c.address, c.length)), c.writable);
    if (c.length != 0) {
      EXPECT_EQ(arena_is_committed(arena, c.address, c.length), std::string(c.mapped) == "ok");
    }
  }
  // Zero bytes asks about the address's own page.
  EXPECT_TRUE(arena_is_committed(arena, 0x10000800, 0));
  EXPECT_FALSE(arena_is_committed(arena, 0x10001000, 0));
}

TEST(ArenaCheckTest, LongRangesAreCheckedAcrossBitmapWords) {
  GuestArena arena = make_arena();
  // 300 pages spans several 64-page bitmap words; one hole in the middle.
  ASSERT_TRUE(arena_protect(arena, 0x30000000, 300 * 0x1000, true));
  ASSERT_TRUE(arena_decommit(arena, 0x30000000 + 200 * 0x1000, 0x1000));
  EXPECT_EQ(message_of(arena_check_mapped(arena, 0x30000010, 300 * 0x1000 - 0x10)),
            "unmapped guest memory access at 0x300c8000");
  EXPECT_TRUE(arena_check_writable(arena, 0x30000000, 200 * 0x1000));
  ASSERT_TRUE(arena_protect(arena, 0x30000000 + 130 * 0x1000, 1, false));
  EXPECT_EQ(message_of(arena_check_writable(arena, 0x30000004, 199 * 0x1000)),
            "write to read-only guest memory at 0x30000004");
}

// The checks decided in line (one bitmap word) answer as the full walk does, at page, word and
// address-space edges, for committed, read-only and missing pages.
TEST(ArenaCheckTest, InlineChecksAgreeWithTheFullWalk) {
  GuestArena arena = make_arena();
  // Pages 0x2003E..0x20041 straddle a bitmap word edge (page 0x20040); 0x20040 is read-only and
  // 0x20042 missing.
  ASSERT_TRUE(arena_protect(arena, 0x2003E000, 0x4000, true));
  ASSERT_TRUE(arena_protect(arena, 0x20040000, 0x1000, false));
  ASSERT_TRUE(arena_protect(arena, 0xFFFFE000, 0x2000, true));
  const uint32_t starts[] = {0x8000,     0xFFFC,     0x10000,    0x2003DFFF, 0x2003E000, 0x2003EFFD,
                             0x2003FFFF, 0x2003FFFC, 0x20040000, 0x20040FFE, 0x20041FFF, 0x20042000,
                             0xFFFFE000, 0xFFFFEFFF, 0xFFFFF001, 0xFFFFFFFF};
  const uint64_t lengths[] = {0, 1, 2, 4, 5, 0xFFF, 0x1000, 0x1001, 0x2000, 0x40000, UINT64_MAX};
  for (uint32_t address : starts) {
    for (uint64_t length : lengths) {
      SCOPED_TRACE(testing::Message() << std::hex << address << " + " << length);
      EXPECT_EQ(arena_is_committed(arena, address, length), arena_is_committed_range(arena, address, length));
      EXPECT_EQ(message_of(arena_check_mapped(arena, address, length)),
                message_of(arena_check_mapped_range(arena, address, length)));
      EXPECT_EQ(message_of(arena_check_writable(arena, address, length)),
                message_of(arena_check_writable_range(arena, address, length)));
    }
  }
}

// The page bytes generated code reads say what the bitmaps say after every kind of change,
// at bitmap-word edges and at both ends of the space, as 3 (writable), 1 (read-only) or 0
// (generated code ANDs them); the null guard's pages stay clear.
TEST(ArenaCheckTest, PageBytesFollowTheBitmap) {
  GuestArena arena = make_arena();
  ASSERT_TRUE(arena_protect(arena, 0x10000, 0x3000, true));
  ASSERT_TRUE(arena_protect(arena, 0x2003E000, 0x4000, true));
  ASSERT_TRUE(arena_protect(arena, 0x20040000, 0x1000, false));  // re-protected, still committed
  ASSERT_TRUE(arena_decommit(arena, 0x2003F000, 0x1000));
  ASSERT_TRUE(arena_protect(arena, 0xFFFFE000, 0x2000, true));
  ASSERT_TRUE(arena_decommit(arena, 0xFFFFF000, 0x1000));
  EXPECT_FALSE(arena_protect(arena, 0xF000, 0x2000, true));
  const uint32_t pages[] = {0x0, 0xF, 0x10, 0x12, 0x13, 0x2003D, 0x2003E, 0x2003F, 0x20040, 0x20041, 0x20042, 0xFFFFE, 0xFFFFF};
  for (uint32_t page : pages) {
    SCOPED_TRACE(testing::Message() << std::hex << page);
    const bool committed = arena_is_committed_range(arena, page << 12, 1);
    const bool writable = bool(arena_check_writable_range(arena, page << 12, 1));
    EXPECT_EQ(arena.committed_pages[page], committed ? (writable ? 3 : 1) : 0);
  }
  for (uint32_t page = 0; page < kNullGuardEnd >> 12; ++page) EXPECT_EQ(arena.committed_pages[page], 0) << page;
}

TEST(ArenaProtectTest, RejectsTheNullGuardAndRangesPastFourGibibytes) {
  GuestArena arena = make_arena();
  EXPECT_EQ(message_of(arena_protect(arena, 0xFFFFF000, 0x2000, true)),
            "guest range 0xfffff000 + 0x2000 overflows 32-bit address space");
  EXPECT_EQ(message_of(arena_decommit(arena, 0xFFFFF000, 0x2000)),
            "guest range 0xfffff000 + 0x2000 overflows 32-bit address space");
  EXPECT_EQ(message_of(arena_protect(arena, 0xFFFF, 1, true)),
            "guest address 0x0000ffff falls inside the 64 KiB null guard");
  EXPECT_EQ(message_of(arena_decommit(arena, 0, 0)), "guest address 0x00000000 falls inside the 64 KiB null guard");
  // Zero length changes nothing.
  EXPECT_TRUE(arena_protect(arena, 0x50000000, 0, true));
  EXPECT_FALSE(arena_is_committed(arena, 0x50000000, 0));
  // The last page of the space can be committed.
  EXPECT_TRUE(arena_protect(arena, 0xFFFFF000, 0x1000, true));
  EXPECT_TRUE(arena_check_writable(arena, 0xFFFFF000, 0x1000));
}

class ArenaPageSizeTest : public testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    if (GetParam() < sysconf(_SC_PAGESIZE)) GTEST_SKIP() << "host pages are larger";
    arena_ = make_arena(GetParam());
  }
  uint32_t host_page() const { return static_cast<uint32_t>(GetParam()); }
  GuestArena arena_;
};

TEST_P(ArenaPageSizeTest, HostProtectionFollowsTheGuestPages) {
  const uint32_t rw = 0x10000000, ro = 0x20000000, none = 0x30000000;
  ASSERT_TRUE(arena_protect(arena_, rw, 0x1000, true));
  ASSERT_TRUE(arena_protect(arena_, ro, 0x1000, false));
  uint8_t* base = arena_.base;
  EXPECT_EQ(signal_of_child([&] { write_byte(base + rw + 0xFFF); }), 0);
  EXPECT_EQ(signal_of_child([&] { read_byte(base + ro); }), 0);
  EXPECT_EQ(signal_of_child([&] { write_byte(base + ro); }), SIGSEGV);
  EXPECT_EQ(signal_of_child([&] { read_byte(base + none); }), SIGSEGV);
  EXPECT_EQ(signal_of_child([&] { read_byte(base + 0x1000); }), SIGSEGV);  // null guard

  // Dropping write access makes the host page read-only once no guest page of it is writable.
  ASSERT_TRUE(arena_protect(arena_, rw, 0x1000, false));
  EXPECT_EQ(signal_of_child([&] { write_byte(base + rw); }), SIGSEGV);
  ASSERT_TRUE(arena_decommit(arena_, rw, 0x1000));
  EXPECT_EQ(signal_of_child([&] { read_byte(base + rw); }), SIGSEGV);
}

TEST_P(ArenaPageSizeTest, GuestPagesSharingAHostPageKeepTheirNeighboursAccess) {
  const uint32_t start = 0x10000000;  // aligned to every host page size
  const uint32_t guest_pages = host_page() / 0x1000;
  ASSERT_TRUE(arena_protect(arena_, start, host_page(), true));
  fill(arena_, start, host_page(), 0xAB);

  // One guest page becomes read-only: the checks refuse writes to it at once.
  ASSERT_TRUE(arena_protect(arena_, start + 0x1000 * (guest_pages - 1), 0x1000, false));
  uint32_t ro_page = start + 0x1000 * (guest_pages - 1);
  EXPECT_EQ(message_of(arena_check_writable(arena_, ro_page, 4)),
            "write to read-only guest memory at 0x" + [&] {
              char b[9];
              std::snprintf(b, sizeof b, "%08x", ro_page);
              return std::string(b);
            }());
  uint8_t* base = arena_.base;
  // The host page stays writable while it holds a writable guest page.
  int expected = guest_pages > 1 ? 0 : SIGSEGV;
  EXPECT_EQ(signal_of_child([&] { write_byte(base + ro_page); }), expected);
  EXPECT_EQ(signal_of_child([&] { write_byte(base + start); }), expected);

  // Decommitting the writable guest pages leaves the host page read-only, contents kept.
  if (guest_pages > 1) {
    ASSERT_TRUE(arena_decommit(arena_, start, 0x1000 * (guest_pages - 1)));
    EXPECT_EQ(message_of(arena_check_mapped(arena_, start, 1)), "unmapped guest memory access at 0x10000000");
    EXPECT_EQ(signal_of_child([&] { write_byte(base + ro_page); }), SIGSEGV);
    EXPECT_EQ(base[ro_page], 0xAB);
    // A decommitted guest page reads as zero when committed again, even though its host page
    // kept the neighbour's contents.
    ASSERT_TRUE(arena_protect(arena_, start, 0x1000, true));
    EXPECT_EQ(base[start], 0);
    EXPECT_EQ(base[start + 0xFFF], 0);
    EXPECT_EQ(base[ro_page + 0xFFF], 0xAB);
  }

  // Once no guest page of the host page is committed, its contents are discarded.
  ASSERT_TRUE(arena_decommit(arena_, start, host_page()));
  EXPECT_EQ(signal_of_child([&] { read_byte(base + start); }), SIGSEGV);
  ASSERT_TRUE(arena_protect(arena_, start, host_page(), true));
  for (uint32_t off = 0; off < host_page(); off += 0x800) EXPECT_EQ(base[start + off], 0) << off;
}

TEST_P(ArenaPageSizeTest, ProtectRoundsToCoveringHostPages) {
  // A range that starts and ends inside host pages.
  const uint32_t start = 0x10000000 + host_page() - 0x1000;
  ASSERT_TRUE(arena_protect(arena_, start + 0x10, 0x1000, true));
  // Exactly the two touched guest pages are committed.
  EXPECT_TRUE(arena_is_committed(arena_, start, 0x2000));
  EXPECT_FALSE(arena_is_committed(arena_, start - 0x1000, 0));
  EXPECT_FALSE(arena_is_committed(arena_, start + 0x2000, 0));
  uint8_t* base = arena_.base;
  EXPECT_EQ(signal_of_child([&] { write_byte(base + start); }), 0);
  EXPECT_EQ(signal_of_child([&] { write_byte(base + start + 0x1FFF); }), 0);
  // A read-only page in a host page of its own refuses host writes.
  ASSERT_TRUE(arena_protect(arena_, start + 0x1000, 0x1000, false));
  EXPECT_EQ(signal_of_child([&] { write_byte(base + start + 0x1000); }), SIGSEGV);
  EXPECT_EQ(signal_of_child([&] { write_byte(base + start); }), 0);
}

TEST_P(ArenaPageSizeTest, DecommittedPagesReadAsZeroWhenCommittedAgain) {
  const uint32_t start = 0x40000000;
  ASSERT_TRUE(arena_protect(arena_, start, 4 * host_page(), true));
  fill(arena_, start, 4 * host_page(), 0x77);
  ASSERT_TRUE(arena_decommit(arena_, start + host_page(), 2 * host_page()));
  ASSERT_TRUE(arena_protect(arena_, start, 4 * host_page(), false));
  EXPECT_EQ(arena_.base[start], 0x77);
  EXPECT_EQ(arena_.base[start + host_page()], 0);
  EXPECT_EQ(arena_.base[start + 3 * host_page() - 1], 0);
  EXPECT_EQ(arena_.base[start + 3 * host_page()], 0x77);
  EXPECT_EQ(message_of(arena_check_writable(arena_, start, 1)), "write to read-only guest memory at 0x40000000");
}

TEST_P(ArenaPageSizeTest, ForcedWriteRestoresReadOnlyPages) {
  // A u32 that straddles a read-only page and a writable one.
  const uint32_t ro = 0x10000000 + host_page() - 0x1000, rw = ro + 0x1000;
  ASSERT_TRUE(arena_protect(arena_, ro, 0x1000, false));
  ASSERT_TRUE(arena_protect(arena_, rw, 0x1000, true));
  ASSERT_TRUE(arena_write_u32_force(arena_, ro + 0xFFE, 0x11223344));
  EXPECT_EQ(*arena_read_u32(arena_, ro + 0xFFE), 0x11223344u);
  EXPECT_EQ(message_of(arena_check_writable(arena_, ro, 1)), "write to read-only guest memory at 0x" +
                                                                 [&] {
                                                                   char b[9];
                                                                   std::snprintf(b, sizeof b, "%08x", ro);
                                                                   return std::string(b);
                                                                 }());
  EXPECT_TRUE(arena_check_writable(arena_, rw, 0x1000));
  uint8_t* base = arena_.base;
  EXPECT_EQ(signal_of_child([&] { write_byte(base + ro); }), SIGSEGV);
  EXPECT_EQ(signal_of_child([&] { write_byte(base + rw); }), 0);
  // A forced write still needs mapped memory.
  EXPECT_EQ(message_of(arena_write_u32_force(arena_, 0x60000000, 1)), "unmapped guest memory access at 0x60000000");
}

INSTANTIATE_TEST_SUITE_P(HostPages, ArenaPageSizeTest, testing::Values(4096, 16384, 65536),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

TEST(ArenaStringTest, ReadsStopAtNulLimitOrUnmappedPage) {
  GuestArena arena = make_arena();
  const uint32_t page = 0x10000000;
  ASSERT_TRUE(arena_protect(arena, page, 0x1000, false));
  ASSERT_TRUE(arena_protect(arena, 0xFFFFF000, 0x1000, true));
  // Read-only pages are readable; fill before dropping write access.
  ASSERT_TRUE(arena_protect(arena, page, 0x1000, true));
  std::memcpy(arena.host(page), "hello\0", 6);
  const uint8_t bad[] = {'a', 0xFF, 'b', 0xE2, 0x82, 'c', 0xF0, 0x9F, 0x98, 0x80, 0};
  std::memcpy(arena.host(page + 0x100), bad, sizeof bad);
  fill(arena, page + 0xFF0, 0x10, 'x');
  fill(arena, 0xFFFFF000, 0x1000, 'y');
  ASSERT_TRUE(arena_protect(arena, page, 0x1000, false));

  struct Case {
    uint32_t address;
    uint64_t limit;
    const char* result;
  } cases[] = {
      {page, 6, "hello"},
      {page, 5, "unterminated guest C string at 0x10000000 within 5 bytes"},
      {page, 0, "unterminated guest C string at 0x10000000 within 0 bytes"},
      {page + 0x100, 64, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80"},
      // runs into the uncommitted next page
      {page + 0xFF0, 0x100, "unmapped guest memory access at 0x10001000"},
      {page + 0xFF0, 0x10, "unterminated guest C string at 0x10000ff0 within 16 bytes"},
      {0xFFFF, 10, "unmapped guest memory access at 0x0000ffff"},
      {0x20000000, 10, "unmapped guest memory access at 0x20000000"},
      // runs off the end of the address space
      {0xFFFFF800, 0x1000, "unmapped guest memory access at 0xfffff800"},
  };
  for (const Case& c : cases) {
    auto r = arena_read_cstr(arena, c.address, c.limit);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.result) << std::hex << c.address;
  }
}

TEST(ArenaStringTest, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  GuestArena arena = make_arena();
  ASSERT_TRUE(arena_protect(arena, 0x10000, 0x1000, true));
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong lead bytes are invalid alone
      {{0xE0, 0x80, 'x'}, "\xEF\xBF\xBD\xEF\xBF\xBDx"},        // E0 needs A0..BF next
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates
      {{0xF4, 0x90, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},                          // truncated by the NUL
      {{0xC3, 0xA9}, "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(arena_write_cstr(arena, 0x10000, c.bytes));
    auto r = arena_read_cstr(arena, 0x10000, 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.text);
  }
}

TEST(ArenaAccessTest, WritesZeroingAndMovesAreChecked) {
  GuestArena arena = make_arena();
  const uint32_t rw = 0x10000000, ro = 0x10002000;
  ASSERT_TRUE(arena_protect(arena, rw, 0x2000, true));
  ASSERT_TRUE(arena_protect(arena, ro, 0x1000, false));

  const uint8_t text[] = {'a', 'b', 'c'};
  ASSERT_TRUE(arena_write_cstr(arena, rw + 0x1FFC, text));
  EXPECT_EQ(*arena_read_cstr(arena, rw + 0x1FFC, 4), "abc");
  // The NUL would land in the read-only page.
  EXPECT_EQ(message_of(arena_write_cstr(arena, rw + 0x1FFD, text)), "write to read-only guest memory at 0x10001ffd");
  ASSERT_TRUE(arena_write_cstr(arena, rw, {}));
  EXPECT_EQ(arena.base[rw], 0);

  fill(arena, rw, 0x2000, 0xEE);
  ASSERT_TRUE(arena_zero(arena, rw + 8, 8));
  EXPECT_EQ(*arena_read_u32(arena, rw + 4), 0xEEEEEEEEu);
  EXPECT_EQ(*arena_read_u32(arena, rw + 8), 0u);
  EXPECT_EQ(message_of(arena_zero(arena, rw + 0x1000, 0x1001)), "write to read-only guest memory at 0x10001000");
  EXPECT_EQ(message_of(arena_read_u32(arena, ro + 0xFFE)), "unmapped guest memory access at 0x10003000");

  // Overlapping moves in both directions.
  for (int i = 0; i < 16; ++i) arena.base[rw + 0x100 + i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(arena_move(arena, rw + 0x104, rw + 0x100, 8));
  EXPECT_EQ(std::vector<uint8_t>(arena.host(rw + 0x104), arena.host(rw + 0x10C)),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(arena_move(arena, rw + 0x100, rw + 0x102, 4));
  EXPECT_EQ(std::vector<uint8_t>(arena.host(rw + 0x100), arena.host(rw + 0x104)),
            (std::vector<uint8_t>{2, 3, 0, 1}));
  // The source needs mapping, the destination write access.
  EXPECT_TRUE(arena_move(arena, rw, ro, 16));
  EXPECT_EQ(message_of(arena_move(arena, ro, rw, 16)), "write to read-only guest memory at 0x10002000");
  EXPECT_EQ(message_of(arena_move(arena, rw, 0x20000000, 16)), "unmapped guest memory access at 0x20000000");

  auto slice = arena_slice(arena, ro, 0x1000);
  ASSERT_TRUE(slice.ok());
  EXPECT_EQ(slice->size(), 0x1000u);
  EXPECT_EQ(slice->data(), arena.host(ro));
  EXPECT_TRUE(arena_slice(arena, 0x30000000, 0)->empty());
  EXPECT_EQ(message_of(arena_slice(arena, ro, 0x1001)), "unmapped guest memory access at 0x10003000");
}

// A PE image laid out by hand: headers, code sharing a page with writable data, read-only data,
// uninitialised data.
struct HandImage {
  PeImage pe;
  std::vector<uint8_t> file;
};

HandImage hand_image() {
  HandImage img;
  img.pe.image_base = 0x00400000;
  img.pe.size_of_headers = 0x200;
  img.file.assign(0x800, 0);
  for (size_t i = 0; i < img.file.size(); ++i) img.file[i] = static_cast<uint8_t>(i / 0x100 + 1);
  auto section = [&](const char* name, uint32_t va, uint32_t vsize, uint32_t raw_off, uint32_t raw_size,
                     uint32_t flags) {
    PeSection s;
    s.name = name;
    s.virtual_address = va;
    s.virtual_size = vsize;
    s.raw_offset = raw_off;
    s.raw_size = raw_size;
    s.characteristics = flags;
    img.pe.sections.push_back(s);
  };
  section(".text", 0x1000, 0x180, 0x200, 0x200, 0x60000020);   // exec+read
  section(".data", 0x1200, 0x100, 0x400, 0x100, 0xC0000040);   // read+write, same page as .text
  section(".rdata", 0x2000, 0x1800, 0x500, 0x200, 0x40000040); // read-only, raw shorter than virtual
  section(".bss", 0x4000, 0x2000, 0, 0, 0xC0000080);           // uninitialised, writable
  section(".empty", 0x7000, 0, 0, 0, 0x40000040);              // nothing to map
  section(".tail", 0x8000, 0x100, 0x700, 0x400, 0x40000040);   // raw data runs past the file
  return img;
}

TEST(MapImageTest, CopiesSectionsAndProtectsByCharacteristics) {
  HandImage img = hand_image();
  GuestArena arena = make_arena();
  ASSERT_TRUE(map_image(arena, img.pe, img.file));
  const uint32_t b = 0x00400000;
  // Headers: the first 0x200 file bytes, read-only (no writable section shares their page).
  EXPECT_EQ(arena.base[b], 1);
  EXPECT_EQ(arena.base[b + 0x1FF], 2);
  EXPECT_EQ(message_of(arena_check_writable(arena, b, 1)), "write to read-only guest memory at 0x00400000");
  // .text shares its page with the writable .data and stays writable.
  EXPECT_EQ(arena.base[b + 0x1000], 3);
  EXPECT_TRUE(arena_check_writable(arena, b + 0x1000, 0x300));
  // .text's raw size exceeds its virtual size: the copy covers max(virtual, raw).
  EXPECT_EQ(arena.base[b + 0x11FF], 4);
  EXPECT_EQ(arena.base[b + 0x1200], 5);  // .data
  // .rdata: file bytes, then zeros, read-only over both of its pages.
  EXPECT_EQ(arena.base[b + 0x2000], 6);
  EXPECT_EQ(arena.base[b + 0x2200], 0);
  EXPECT_EQ(message_of(arena_check_writable(arena, b + 0x3000, 1)), "write to read-only guest memory at 0x00403000");
  EXPECT_TRUE(arena_check_mapped(arena, b + 0x2000, 0x2000));
  // .bss: zero and writable.
  EXPECT_TRUE(arena_check_writable(arena, b + 0x4000, 0x2000));
  EXPECT_EQ(*arena_read_u32(arena, b + 0x5FFC), 0u);
  // Nothing for an empty section or between sections.
  EXPECT_FALSE(arena_is_committed(arena, b + 0x6000, 0));
  EXPECT_FALSE(arena_is_committed(arena, b + 0x7000, 0));
  // .tail copies only what the file holds.
  EXPECT_EQ(arena.base[b + 0x8000], 8);
  EXPECT_EQ(arena.base[b + 0x80FF], 8);
  EXPECT_EQ(arena.base[b + 0x8100], 0);
  uint8_t* base = arena.base;
  // With large host pages .rdata shares its host page with the writable .data.
  EXPECT_EQ(signal_of_child([&] { write_byte(base + b + 0x2000); }), arena.host_page_size == 0x1000 ? SIGSEGV : 0);
  EXPECT_EQ(signal_of_child([&] { write_byte(base + b + 0x1000); }), 0);
}

TEST(MapImageTest, PagesCommittedAndWrittenBeforeReadAsOnAFreshArena) {
  for (int64_t page_size : {4096, 16384, 65536}) {
    if (page_size < sysconf(_SC_PAGESIZE)) continue;
    // The second base puts .bss across two words of the page bitmaps.
    for (uint32_t base : {0x00400000u, 0x0043C000u}) {
      // Every page written over, or every other one; some of them left read-only.
      for (uint32_t stride : {0x1000u, 0x2000u}) {
        SCOPED_TRACE(testing::Message() << "host page " << page_size << " base " << std::hex << base << " stride "
                                        << stride);
        HandImage img = hand_image();
        img.pe.image_base = base;
        GuestArena fresh = make_arena(page_size);
        ASSERT_TRUE(map_image(fresh, img.pe, img.file));
        GuestArena used = make_arena(page_size);
        for (uint32_t page = base; page < base + 0x9000; page += stride) {
          ASSERT_TRUE(arena_protect(used, page, 0x1000, true));
          fill(used, page, 0x1000, 0xEE);
          if ((page - base) % 0x3000 == 0) ASSERT_TRUE(arena_protect(used, page, 0x1000, false));
        }
        ASSERT_TRUE(map_image(used, img.pe, img.file));
        // Every byte the image defines: its headers and each section's span.
        EXPECT_EQ(std::memcmp(used.host(base), fresh.host(base), img.pe.size_of_headers), 0);
        for (const PeSection& s : img.pe.sections) {
          const uint32_t at = base + s.virtual_address;
          EXPECT_EQ(std::memcmp(used.host(at), fresh.host(at), std::max(s.virtual_size, s.raw_size)), 0) << s.name;
        }
      }
    }
  }
}

TEST(MapImageTest, RefusesImagesOutsideTheAddressSpace) {
  HandImage img = hand_image();
  GuestArena arena = make_arena();
  img.pe.image_base = 0x8000;
  EXPECT_EQ(message_of(map_image(arena, img.pe, img.file)),
            "guest address 0x00008000 falls inside the 64 KiB null guard");

  img = hand_image();
  img.pe.image_base = 0xFFF00000;
  img.pe.sections[1].virtual_address = 0x100000;  // lands exactly at 4 GiB
  EXPECT_EQ(message_of(map_image(arena, img.pe, img.file)),
            "guest range 0xfff00000 + 0x100000 overflows 32-bit address space");

  img = hand_image();
  img.pe.image_base = 0xFFF00000;
  img.pe.sections[1].virtual_address = 0xFFF80;  // starts below 4 GiB, ends past it
  EXPECT_EQ(message_of(map_image(arena, img.pe, img.file)),
            "guest range 0xffffff80 + 0x100 overflows 32-bit address space");
}

TEST(MapImageTest, MapsABuiltGuestProgram) {
  std::vector<uint8_t> file = test::read_file(test::guest_exe("hello"));
  if (file.empty()) GTEST_SKIP() << "guest programs are not built";
  auto pe = parse_pe32(file);
  ASSERT_TRUE(pe.ok()) << pe.error().message();
  GuestArena arena = make_arena();
  ASSERT_TRUE(map_image(arena, *pe, file));
  const uint32_t b = pe->image_base;
  auto head = arena_slice(arena, b, 2);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ((*head)[0], 'M');
  EXPECT_EQ((*head)[1], 'Z');
  for (const PeSection& s : pe->sections) {
    SCOPED_TRACE(s.name);
    uint32_t va = b + s.virtual_address;
    uint32_t n = std::max(s.virtual_size, s.raw_size);
    ASSERT_TRUE(arena_check_mapped(arena, va, n));
    uint32_t copied = std::min(s.virtual_size, s.raw_size);
    EXPECT_EQ(std::memcmp(arena.host(va), file.data() + s.raw_offset, copied), 0);
    // The last byte comes from the raw data when that reaches it, else it is zero fill.
    bool from_file = s.raw_size >= n && uint64_t{s.raw_offset} + n <= file.size();
    EXPECT_EQ(arena.base[va + n - 1], from_file ? file[s.raw_offset + n - 1] : 0);
    // Every section here has pages of its own, so its own flag decides.
    EXPECT_EQ(arena_check_writable(arena, va, n).ok(), s.writable());
  }
  // Import slots can be filled even where they are read-only.
  ASSERT_FALSE(pe->imports.empty());
  uint32_t slot = pe->imports[0].iat_va;
  ASSERT_TRUE(arena_write_u32_force(arena, slot, 0x70000000));
  EXPECT_EQ(*arena_read_u32(arena, slot), 0x70000000u);
}

TEST(SetupTebPebTest, BuildsThreadAndProcessBlocksAndTheMainStack) {
  GuestArena arena = make_arena();
  ASSERT_TRUE(setup_teb_peb(arena, 0x00400000));
  struct Field {
    uint32_t address;
    uint32_t value;
  } fields[] = {
      {0x7E000000, 0xFFFFFFFF}, {0x7E000004, 0x7F800000}, {0x7E000008, 0x7F000000},
      {0x7E00000C, 0},          {0x7E000018, 0x7E000000}, {0x7E000024, 0},
      {0x7E00002C, 0},          {0x7E000030, 0x7E002000}, {0x7E002000, 0},
      {0x7E002008, 0x00400000}, {0x7E002FFC, 0},          {0x7F7FFFFC, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(*arena_read_u32(arena, f.address), f.value) << std::hex << f.address;
  EXPECT_TRUE(arena_check_writable(arena, 0x7F700000, 0x100000));
  EXPECT_FALSE(arena_is_committed(arena, 0x7F6FF000, 0));
  EXPECT_FALSE(arena_is_committed(arena, 0x7F800000, 0));
  EXPECT_FALSE(arena_is_committed(arena, 0x7E001000, 0));
}

}  // namespace
}  // namespace kavrin
