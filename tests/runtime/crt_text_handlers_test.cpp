// The C runtime's string, printf, scanning and code-page handlers on a real arena: results,
// pops, last errors and what reaches guest memory.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/heap.h"
#include "runtime/loader.h"
#include "runtime/text/guest_view.h"
#include "runtime/win32/guest_text.h"
#include "runtime/win32/kernel32_locale.h"
#include "runtime/win32/kernel32_string.h"
#include "runtime/win32/mod.h"
#include "runtime/win32/msvcrt_printf.h"
#include "runtime/win32/msvcrt_scan.h"
#include "runtime/win32/msvcrt_string.h"
#include "runtime/win32/table.h"

namespace kavrin {
namespace {

using namespace win32;

constexpr uint32_t kStackTop = 0x7F7FFFF0;
constexpr uint32_t kReturnAddress = 0x00401234;
constexpr uint32_t kPage = 0x50000000;  // one committed page, nothing after it
constexpr uint32_t kPageEnd = kPage + 0x1000;

class CrtTextHandlers : public ::testing::Test {
 protected:
  CrtTextHandlers() : arena_(arena_new().value()), win32_(win32_state_new(RuntimeOptions{.headless = true})) {}
  void SetUp() override {
    ASSERT_TRUE(setup_teb_peb(arena_, 0x400000).ok());
    ASSERT_TRUE(arena_protect(arena_, kPage, 0x1000, true).ok());
  }

  // Calls the handler with the argument words; EAX, or nullopt when the thread stopped.
  std::optional<uint32_t> call(ImportHandler h, std::vector<uint32_t> args, uint64_t thread = 1) {
    uint32_t esp = kStackTop - 4 * static_cast<uint32_t>(args.size() + 1);
    ctx_.gpr[kEsp] = esp;
    put32(esp, kReturnAddress);
    for (size_t i = 0; i < args.size(); ++i) put32(esp + 4 + 4 * static_cast<uint32_t>(i), args[i]);
    HandlerResult result;
    HandlerEnv env{{}, arena_, heap_, vmem_, *win32_, last_error_, aot_, imports_, keys_, registry_, trap_,
                   first_error_, thread, 0x400000};
    h(result, env, ctx_);
    popped_ = ctx_.gpr[kEsp] - esp;
    if (!result.ok()) {
      error_ = result.error->message();
      return std::nullopt;
    }
    return ctx_.gpr[kEax];
  }
  uint32_t alloc(size_t n) { return heap_alloc(heap_, arena_, n, true).value(); }
  uint32_t text(std::string_view s) {
    uint32_t at = alloc(s.size() + 1);
    std::memcpy(arena_.host(at), s.data(), s.size());
    return at;
  }
  uint32_t wide(std::u16string_view s) {
    uint32_t at = alloc(2 * s.size() + 2);
    std::memcpy(arena_.host(at), s.data(), 2 * s.size());
    return at;
  }
  std::string bytes(uint32_t at, size_t n) { return std::string(reinterpret_cast<char*>(arena_.host(at)), n); }
  std::string cstr(uint32_t at) { return reinterpret_cast<char*>(arena_.host(at)); }
  void put32(uint32_t at, uint32_t v) { std::memcpy(arena_.host(at), &v, 4); }
  uint32_t get32(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, arena_.host(at), 4);
    return v;
  }
  static int32_t sgn(std::optional<uint32_t> v) { return static_cast<int32_t>(v.value_or(0xDEAD)); }

  GuestArena arena_;
  GuestHeap heap_;
  VirtualAllocator vmem_;
  std::unique_ptr<Win32State> win32_;
  uint32_t last_error_ = 0;
  AotImage aot_;
  ImportTable imports_;
  ImportKeyMap keys_;
  ImportRegistry registry_;
  TrapRecord trap_;
  std::optional<RuntimeError> first_error_;
  GuestContext ctx_{};
  uint32_t popped_ = 0;
  std::string error_;
};

#define CDECL(fn) cdecl_handler<msvcrt::fn>
#define K32(fn) stdcall_handler<kernel32::fn>

TEST_F(CrtTextHandlers, ComparisonsAndSearchesGiveThePartsResults) {
  uint32_t a = text("a"), b = text("b"), c = text("c"), ab = text("ab"), abc = text("abc"), ABC = text("ABC"),
           abd = text("abd"), abcX = text("abcX"), abcY = text("abcY");
  EXPECT_EQ(sgn(call(CDECL(memcmp), {a, b, 1})), -1);
  EXPECT_EQ(sgn(call(CDECL(strcmp), {a, c})), -2);
  EXPECT_EQ(sgn(call(CDECL(strcmp), {ab, abc})), -1);
  EXPECT_EQ(sgn(call(CDECL(_stricmp), {ABC, abd})), -1);
  EXPECT_EQ(sgn(call(CDECL(_stricmp), {ABC, abc})), 0);
  EXPECT_EQ(sgn(call(CDECL(strncmp), {abcX, abcY, 3})), 0);
  EXPECT_EQ(sgn(call(CDECL(strncmp), {abcX, abcY, 4})), -1);
  EXPECT_EQ(sgn(call(CDECL(strncmp), {0, 0, 0})), 0);  // n = 0 reads nothing
  EXPECT_EQ(sgn(call(CDECL(_strnicmp), {ABC, abd, 2})), 0);
  EXPECT_EQ(call(CDECL(strchr), {abc, 0}), abc + 3);
  EXPECT_EQ(call(CDECL(strchr), {ABC, 0x141}), ABC);
  EXPECT_EQ(call(CDECL(strrchr), {text("abab"), 'b'}).value() % 16, 3u);
  EXPECT_EQ(call(CDECL(strchr), {abc, 'z'}), 0u);
  EXPECT_EQ(call(CDECL(strstr), {abc, text("")}), abc);
  EXPECT_EQ(call(CDECL(strstr), {ab, abc}), 0u);
  EXPECT_EQ(call(CDECL(strstr), {abc, text("bc")}), abc + 1);
  EXPECT_EQ(call(CDECL(isspace), {0x0B}), 1u);
  EXPECT_EQ(call(CDECL(isspace), {0x0D}), 1u);
  EXPECT_EQ(call(CDECL(isdigit), {0x130}), 1u);
  EXPECT_EQ(call(CDECL(iswascii), {0x180}), 0u);
  // Bytes are bytes: 0xE9 is one byte, compared unsigned.
  EXPECT_EQ(call(CDECL(strlen), {text("caf\xE9")}), 4u);
  EXPECT_EQ(sgn(call(CDECL(strcmp), {text("\xE9"), text("e")})), 0xE9 - 'e');
}

TEST_F(CrtTextHandlers, CopiesWriteExactlyTheirBytes) {
  uint32_t dst = alloc(32);
  std::memset(arena_.host(dst), '#', 16);
  EXPECT_EQ(call(CDECL(strncpy), {dst, text("ab"), 5}), dst);
  EXPECT_EQ(bytes(dst, 6), std::string("ab\0\0\0#", 6));
  std::memset(arena_.host(dst), '#', 16);
  call(CDECL(strncpy), {dst, text("abcdef"), 5});
  EXPECT_EQ(bytes(dst, 6), "abcde#");
  EXPECT_EQ(call(CDECL(strncpy), {0x1000, 0, 0}), 0x1000u);  // n = 0 touches nothing
  std::memcpy(arena_.host(dst), "ab", 3);
  call(CDECL(strncat), {dst, text("xyz"), 2});
  EXPECT_EQ(cstr(dst), "abxy");
  call(CDECL(strcat), {dst, dst});  // the source is read whole first
  EXPECT_EQ(cstr(dst), "abxyabxy");
  call(CDECL(strcpy), {dst, text("caf\xE9")});
  EXPECT_EQ(bytes(dst, 5), std::string("caf\xE9\0", 5));
  // memmove both ways.
  std::memcpy(arena_.host(dst), "0123456789", 10);
  call(CDECL(memcpy), {dst + 2, dst, 6});
  EXPECT_EQ(bytes(dst, 10), "0101234589");
  call(CDECL(memcpy), {dst, dst + 2, 6});
  EXPECT_EQ(bytes(dst, 10), "0123454589");
  call(CDECL(memset), {dst, 0x17A, 3});
  EXPECT_EQ(bytes(dst, 4), "zzz3");
  EXPECT_EQ(call(CDECL(memset), {0, 0, 0}), 0u);
  EXPECT_EQ(call(CDECL(wcslen), {wide(u"h\u00E9!")}), 3u);
}

TEST_F(CrtTextHandlers, ATagAtTheEndOfCommittedMemoryNeedsNoTerminator) {
  const uint32_t tag = kPageEnd - 4;
  std::memcpy(arena_.host(tag), "QELM", 4);
  uint32_t dst = alloc(16), other = text("QELMO");
  EXPECT_EQ(call(CDECL(strncpy), {dst, tag, 4}), dst);
  EXPECT_EQ(bytes(dst, 4), "QELM");
  EXPECT_EQ(sgn(call(CDECL(strncmp), {tag, other, 4})), 0);
  EXPECT_EQ(sgn(call(CDECL(_strnicmp), {other, tag, 4})), 0);
  EXPECT_EQ(sgn(call(CDECL(memcmp), {tag, other, 4})), 0);
  std::memcpy(arena_.host(dst), "ab", 3);
  call(CDECL(strncat), {dst, tag, 4});
  EXPECT_EQ(cstr(dst), "abQELM");
  uint32_t out = alloc(16);
  EXPECT_EQ(call(CDECL(sprintf), {out, text("[%.4s]"), tag}), 6u);
  EXPECT_EQ(cstr(out), "[QELM]");
  // Read whole, it runs into the uncommitted page.
  EXPECT_FALSE(call(CDECL(strlen), {tag}));
  EXPECT_FALSE(call(CDECL(strncmp), {tag, other, 5}));
}

// strlen and the compares read strings in place: the length, or the stop with the very error of
// the copying reader, at page edges, counts and uncommitted memory.
TEST_F(CrtTextHandlers, InPlaceReadsMatchTheCopyingReader) {
  constexpr uint32_t kTwo = 0x52000000;  // two committed pages, nothing after them
  ASSERT_TRUE(arena_protect(arena_, kTwo, 0x2000, true).ok());
  std::memset(arena_.host(kTwo), 'x', 0x2000);
  arena_.host(kTwo + 100)[0] = 0;
  arena_.host(kTwo + 0x1005)[0] = 0;
  struct Case {
    uint32_t address;
    uint32_t count;  // strncmp's n; 0: strlen
    const char* what;
  };
  const Case cases[] = {
      {kTwo + 90, 0, "ends within its page"},
      {kTwo + 100, 0, "empty"},
      {kTwo + 0xFFD, 0, "crosses into the next committed page"},
      {kTwo + 0x1FFC, 0, "runs into uncommitted memory"},
      {kTwo + 0x2000, 0, "starts in uncommitted memory"},
      {0x8000, 0, "in the null guard"},
      {kTwo + 0xFFD, 5, "counted, past a page edge"},
      {kTwo + 0x1FFC, 4, "counted, up to the end of committed memory"},
      {kTwo + 0x1FFC, 5, "counted, one byte into uncommitted memory"},
  };
  for (const Case& c : cases) {
    const uint64_t max = c.count == 0 ? UINT64_MAX : c.count;
    auto copied = text::read_raw_cstr(ArenaView(arena_), c.address, kCrtStringLimit, max);
    error_.clear();
    auto result = c.count == 0 ? call(CDECL(strlen), {c.address}) : call(CDECL(strncmp), {c.address, c.address, c.count});
    if (copied) {
      EXPECT_EQ(result, c.count == 0 ? copied->size() : 0u) << c.what;
    } else {
      EXPECT_FALSE(result) << c.what;
      EXPECT_NE(error_.find(copied.error().message()), std::string::npos) << c.what << ": " << error_;
    }
  }
}

// The compares read both strings in one pass, yet answer or stop as reading a whole, then b
// whole, then comparing would: a difference early in a string that runs into uncommitted memory
// still stops the thread, with that string's error, a's before b's.
TEST_F(CrtTextHandlers, ComparesStopAsReadingBothStringsWhole) {
  constexpr uint32_t kTwo = 0x52000000;  // two committed pages, nothing after them
  ASSERT_TRUE(arena_protect(arena_, kTwo, 0x2000, true));
  std::memset(arena_.host(kTwo), 'x', 0x2000);
  std::memcpy(arena_.host(kTwo + 0x100), "abc\0abd\0ABC\0", 12);
  std::memcpy(arena_.host(kTwo + 0xFFE), "abc", 4);  // across the page edge
  std::memcpy(arena_.host(kTwo + 0x1FF0), "abz", 3);  // runs into uncommitted memory
  const uint32_t abc = kTwo + 0x100, abd = kTwo + 0x104, upper = kTwo + 0x108, edge = kTwo + 0xFFE;
  const uint32_t open = kTwo + 0x1FF0, past = kTwo + 0x2000;
  const uint32_t over = kTwo + 0xFF0;  // "x...xabc": its rest after a first difference crosses the page edge
  struct Case {
    uint32_t a, b, n;  // n: strncmp's count; 0: strcmp
    bool folded;
  };
  const Case cases[] = {
      {abc, abd, 0, false},     {abd, abc, 0, false},    {abc, edge, 0, false},   {edge, abc, 0, true},
      {abc, upper, 0, true},    {abc, upper, 0, false},  {abc, open, 0, false},   {open, abc, 0, false},
      {open, past, 0, false},   {past, open, 0, false},  {abc, 0x8000, 0, false}, {0x8000, past, 0, false},
      {abc, abc + 3, 0, false}, {abc + 3, abc, 0, true}, {abc, open, 2, false},   {open, abc, 17, false},
      {open, open, 16, false},  {open, open, 17, true},  {abc, 0xFFFFFFF0, 3, false},
      {over, abc, 0, false},    {abd, over, 0, true},    {over, abc, 18, false},  {abc, over, 17, true},
      // Both cross a page edge, at different offsets: into the committed page, or a into nothing.
      {kTwo + 0xFF9, kTwo + 0xFFD, 0, false},  {kTwo + 0xFFD, kTwo + 0xFF9, 0, true},
      {kTwo + 0x1FF9, kTwo + 0xFFD, 0, false}, {kTwo + 0xFFD, kTwo + 0x1FF9, 0, false},
      // The same after 16-byte pieces, the edge in a piece of each, or the count in one.
      {kTwo + 0xFE1, kTwo + 0xFE7, 0, false},  {kTwo + 0xFE7, kTwo + 0xFE1, 0, true},
      {kTwo + 0x1FE1, kTwo + 0xFE7, 0, false}, {kTwo + 0xFE7, kTwo + 0x1FE1, 0, true},
      {kTwo + 0x1FD0, kTwo + 0x1FD0, 48, false}, {kTwo + 0x1FD0, kTwo + 0x1FD0, 49, true},
      {kTwo + 0x1FD0, kTwo + 0xFD0, 33, false},  {kTwo + 0xFD0, kTwo + 0x1FD0, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b << " n=" << c.n << " folded=" << c.folded);
    const uint64_t max = c.n == 0 ? UINT64_MAX : c.n;
    auto x = text::read_raw_cstr(ArenaView(arena_), c.a, kCrtStringLimit, max);
    auto y = text::read_raw_cstr(ArenaView(arena_), c.b, kCrtStringLimit, max);
    error_.clear();
    ImportHandler h = c.n == 0 ? (c.folded ? CDECL(_stricmp) : CDECL(strcmp))
                               : (c.folded ? CDECL(_strnicmp) : CDECL(strncmp));
    auto result = c.n == 0 ? call(h, {c.a, c.b}) : call(h, {c.a, c.b, c.n});
    if (!x || !y) {
      EXPECT_FALSE(result);
      EXPECT_NE(error_.find((!x ? x : y).error().message()), std::string::npos) << error_;
      continue;
    }
    std::string p = *x, q = *y;
    if (c.folded) {
      for (auto* s : {&p, &q}) {
        for (char& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    const int want = p == q ? 0 : p < q ? -1 : 1;
    ASSERT_TRUE(result);
    const int32_t got = sgn(result);
    EXPECT_EQ(got == 0 ? 0 : got < 0 ? -1 : 1, want);
  }
}

// A string read whole once is not read again while its end and its pages stay: what changes
// either must fault as a first reading would.
TEST_F(CrtTextHandlers, ALongStringReadBeforeIsReadAgainWhenItsEndOrPagesChange) {
  constexpr uint32_t kLong = 0x54000000;  // two committed pages, nothing after them
  ASSERT_TRUE(arena_protect(arena_, kLong, 0x2000, true));
  std::memset(arena_.host(kLong), 'a', 0x2000);
  arena_.host(kLong)[0x1800] = 0;
  const uint32_t b = text("b");
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(sgn(call(CDECL(strcmp), {kLong, b})), 'a' - 'b');
    EXPECT_EQ(sgn(call(CDECL(strcmp), {b, kLong})), 'b' - 'a');
  }
  arena_.host(kLong)[0x1800] = 'a';  // now runs on into uncommitted memory
  EXPECT_FALSE(call(CDECL(strcmp), {kLong, b}));
  arena_.host(kLong)[0x1800] = 0;
  EXPECT_EQ(sgn(call(CDECL(strcmp), {kLong, b})), 'a' - 'b');
  ASSERT_TRUE(arena_decommit(arena_, kLong + 0x1000, 0x1000));
  EXPECT_FALSE(call(CDECL(strcmp), {b, kLong}));
}

// The compares read 16 bytes, then eight, at a time: the exact byte difference (after folding) at
// a difference in every byte of a piece, a terminator before, in or after the piece loaded, a count
// that cuts inside it, and a rest that runs on into uncommitted memory, against both strings read
// whole and compared a byte at a time.
TEST_F(CrtTextHandlers, WordComparesAnswerAsBytewiseOnes) {
  auto expected = [&](uint32_t a, uint32_t b, uint32_t n, bool folded) -> std::variant<int32_t, std::string> {
    const uint64_t max = n == 0 ? UINT64_MAX : n;
    auto x = text::read_raw_cstr(ArenaView(arena_), a, kCrtStringLimit, max);
    auto y = text::read_raw_cstr(ArenaView(arena_), b, kCrtStringLimit, max);
    if (!x) return x.error().message();
    if (!y) return y.error().message();
    auto f = [&](char c) -> int {
      const auto u = static_cast<uint8_t>(c);
      return folded && u >= 'A' && u <= 'Z' ? u + 32 : u;
    };
    for (size_t i = 0; i < std::min(x->size(), y->size()); ++i) {
      if (f((*x)[i]) != f((*y)[i])) return f((*x)[i]) - f((*y)[i]);
    }
    return x->size() < y->size() ? -1 : x->size() > y->size() ? 1 : 0;
  };
  int checked = 0;
  auto check = [&](uint32_t a, uint32_t b, uint32_t n, bool folded) {
    SCOPED_TRACE(testing::Message() << std::hex << a << " " << b << " n=" << n << " folded=" << folded);
    const auto want = expected(a, b, n, folded);
    ImportHandler h = n == 0 ? (folded ? CDECL(_stricmp) : CDECL(strcmp)) : (folded ? CDECL(_strnicmp) : CDECL(strncmp));
    error_.clear();
    auto got = n == 0 ? call(h, {a, b}) : call(h, {a, b, n});
    ++checked;
    if (const auto* message = std::get_if<std::string>(&want)) {
      EXPECT_FALSE(got);
      EXPECT_NE(error_.find(*message), std::string::npos) << error_;
    } else {
      EXPECT_EQ(sgn(got), std::get<int32_t>(want));
    }
  };
  auto put = [&](uint32_t at, std::string_view s) { std::memcpy(arena_.host(at), s.data(), s.size()); };
  const std::string base = "get_property_name_of_it_and_its_value_too";
  // A difference at every offset of the first three pieces, the strings starting at different
  // offsets in a piece, each ending before, in or after the piece of the difference.
  for (uint32_t shift : {0u, 3u, 7u, 9u, 15u}) {
    const uint32_t a = kPage + 0x100 + shift, b = kPage + 0x200 + (16 - shift) % 16;
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t k = 0; k <= len; ++k) {
        for (uint8_t other : {uint8_t{'E'}, uint8_t{0xE5}, uint8_t{0}}) {
          std::string sa = base.substr(0, len) + std::string("\0\0\0\0\0\0\0\0#", 9);
          std::string sb = sa;
          sb[k] = static_cast<char>(other == 0 ? 'q' : other);
          if (other == 0) sb.insert(sb.begin() + static_cast<long>(k) + 1, 'r');  // b runs on past a's end
          put(a, sa);
          put(b, sb);
          for (bool folded : {false, true}) {
            check(a, b, 0, folded);
            check(b, a, 0, folded);
            check(a, b, static_cast<uint32_t>(k), folded);
            check(a, b, static_cast<uint32_t>(k + 1), folded);
          }
        }
      }
    }
  }
  // Folding at the edges of 'A'..'Z' and above 0x7F, at every offset of a piece; with a ending
  // at the page's end, of a piece, a word and the bytes after.
  const uint8_t edges[] = {'@', 'A', 'Z', '[', '`', 'a', 'z', '{', 0x80, 0xC1, 0xDA, 0xE1, 0xFA, 0xFF};
  for (uint32_t k = 0; k < 26; ++k) {
    for (uint8_t p : edges) {
      for (uint8_t q : edges) {
        std::string sa = "abcdefghijklmnopqrstuvwxyz1", sb = "abcdefghijklmnopqrstuvwxyz2";
        sa[k] = static_cast<char>(p);  // equal when folded: the last bytes answer
        sb[k] = static_cast<char>(q);
        put(kPage + 0x500, sb + '\0');
        for (uint32_t a : {kPage + 0x400, kPageEnd - 28}) {
          put(a, sa + '\0');
          check(a, kPage + 0x500, 0, true);
          check(a, kPage + 0x500, 0, false);
        }
      }
    }
  }
  // Strings up to the end of the committed page, which falls at every offset of a piece: a
  // string ends at a difference at each offset, or its rest ends in the piece, at the last byte,
  // or runs on into the uncommitted page; a's stop first.
  const uint32_t other = kPage + 0x600;
  for (uint32_t back = 1; back <= 40; ++back) {
    const uint32_t tail = kPageEnd - back;
    for (uint32_t k = 0; k < back; ++k) {
      for (uint32_t end : {k, k + 1, back - 1, back}) {  // the terminator's offset; `back`: none
        if (end > back) continue;
        std::string st(back, 'x');
        if (end < back) st[end] = '\0';
        put(tail, st);
        std::string so = st.substr(0, std::min(end, back)) + std::string(48, '\0');
        so[k] = 'y';
        put(other, so);
        check(tail, other, 0, false);
        check(other, tail, 0, true);
        check(tail, tail, 0, false);
        check(tail, other, back + 1, false);
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

TEST_F(CrtTextHandlers, ScanLimitsAndBadPointersStopTheThread) {
  std::string s(65535, 'x');
  EXPECT_EQ(call(CDECL(strlen), {text(s)}), 65535u);
  EXPECT_FALSE(call(CDECL(strlen), {text(s + "y")}));
  EXPECT_NE(error_.find("unterminated"), std::string::npos) << error_;
  EXPECT_EQ(call(K32(lstrlenA), {text(std::string(4095, 'x'))}), 4095u);
  EXPECT_EQ(popped_, 8u);
  EXPECT_FALSE(call(K32(lstrlenA), {text(std::string(4096, 'x'))}));
  EXPECT_EQ(call(K32(lstrlenA), {0}), 0u);
  EXPECT_EQ(popped_, 8u);
  EXPECT_FALSE(call(CDECL(strcpy), {0, text("a")}));
  EXPECT_FALSE(call(K32(lstrcpyA), {0, text("a")}));
  // wcslen stops at 65,536 units without an error.
  uint32_t units = alloc(2 * 70000);
  for (uint32_t i = 0; i < 70000; ++i) std::memcpy(arena_.host(units + 2 * i), "a\0", 2);
  EXPECT_EQ(call(CDECL(wcslen), {units}), 65536u);
}

TEST_F(CrtTextHandlers, LstrFunctionsPopTheirArguments) {
  uint32_t dst = alloc(32);
  EXPECT_EQ(call(K32(lstrcpyA), {dst, text("Ab\xE9")}), dst);
  EXPECT_EQ(popped_, 12u);
  EXPECT_EQ(call(K32(lstrcatA), {dst, text("cd")}), dst);
  EXPECT_EQ(cstr(dst), "Ab\xE9" "cd");
  EXPECT_EQ(sgn(call(K32(lstrcmpiA), {text("abc"), text("ABD")})), -1);
  EXPECT_EQ(sgn(call(K32(lstrcmpiA), {text("abc"), text("AB")})), 1);
  EXPECT_EQ(sgn(call(K32(lstrcmpiA), {text("a\xE9"), text("A\xE9")})), 0);
  EXPECT_EQ(sgn(call(K32(lstrcmpiA), {text("_"), text("a")})), -1);  // byte order, no locale rules
}

TEST_F(CrtTextHandlers, StrtokKeepsItsPositionPerThread) {
  uint32_t delims = text(" ,");
  uint32_t first = text("  a,b"), second = text("x y");
  EXPECT_EQ(call(CDECL(strtok), {0, delims}, 1), 0u);  // nothing started yet
  EXPECT_EQ(call(CDECL(strtok), {first, delims}, 1), first + 2);
  EXPECT_EQ(call(CDECL(strtok), {second, delims}, 7), second);  // another thread
  EXPECT_EQ(call(CDECL(strtok), {0, delims}, 1), first + 4);
  EXPECT_EQ(call(CDECL(strtok), {0, delims}, 7), second + 2);
  EXPECT_EQ(call(CDECL(strtok), {0, delims}, 1), 0u);
  EXPECT_EQ(call(CDECL(strtok), {0, delims}, 1), 0u);
  EXPECT_EQ(call(CDECL(strtok), {0, delims}, 7), 0u);
  EXPECT_EQ(bytes(first, 6), std::string("  a\0b\0", 6));
  EXPECT_EQ(bytes(second, 4), std::string("x\0y\0", 4));
}

TEST_F(CrtTextHandlers, PrintfFamilyStoresAndReturns) {
  uint32_t buf = alloc(64);
  auto fill = [&] { std::memset(arena_.host(buf), '#', 64); };
  fill();
  EXPECT_EQ(call(CDECL(sprintf), {buf, text("%d-%s|%5.1f"), uint32_t(-3), text("x"), 0, 0x3FF80000}), 10u);
  EXPECT_EQ(bytes(buf, 13), std::string("-3-x|  1.5\0", 11) + "##");
  fill();
  EXPECT_EQ(sgn(call(CDECL(_snprintf), {buf, 8, text("%999999999d"), 1})), -1);
  EXPECT_EQ(bytes(buf, 9), "        #");
  fill();
  EXPECT_EQ(sgn(call(CDECL(_snprintf), {buf, 3, text("abc")})), 3);
  EXPECT_EQ(bytes(buf, 4), "abc#");
  EXPECT_EQ(sgn(call(CDECL(_snprintf), {buf, 3, text("abcd")})), -1);
  EXPECT_EQ(sgn(call(CDECL(_snprintf), {0, 0, text("abcd")})), -1);
  // va_list forms take the argument block.
  uint32_t va = alloc(8);
  put32(va, 42);
  put32(va + 4, text("s"));
  fill();
  EXPECT_EQ(call(CDECL(vsprintf), {buf, text("%x %s"), va}), 4u);
  EXPECT_EQ(cstr(buf), "2a s");
  EXPECT_EQ(sgn(call(CDECL(_vsnprintf), {buf, 2, text("%x %s"), va})), -1);
  // %n is stored through its pointer.
  uint32_t n = alloc(4);
  EXPECT_EQ(call(CDECL(sprintf), {buf, text("abc%n!"), n}), 4u);
  EXPECT_EQ(get32(n), 3u);
  // Beyond 16 MiB: the thread stops and nothing is written.
  fill();
  EXPECT_FALSE(call(CDECL(sprintf), {buf, text("%20000000d"), 1}));
  EXPECT_NE(error_.find("16 MiB"), std::string::npos) << error_;
  EXPECT_EQ(bytes(buf, 1), "#");
  EXPECT_FALSE(call(CDECL(_snprintf), {buf, 0xFFFFFFFF, text("%20000000d"), 1}));
  EXPECT_EQ(bytes(buf, 1), "#");
  put32(n, 77);
  EXPECT_FALSE(call(CDECL(sprintf), {buf, text("%n%4294967295d%4294967295d%4294967295d"), n, 1, 2, 3}));
  EXPECT_EQ(get32(n), 77u);  // no %n store either
  // printf with --headless prints nothing and returns the length.
  EXPECT_EQ(call(CDECL(printf), {text("%s!"), text("hello")}), 6u);
  EXPECT_EQ(popped_, 4u);
}

TEST_F(CrtTextHandlers, WsprintfStoresAtMostAKibibyte) {
  uint32_t buf = alloc(2048);
  std::memset(arena_.host(buf), '#', 2048);
  EXPECT_EQ(call(cdecl_handler<user32::wsprintfA>, {buf, text("%5000d|"), 7}), 1023u);
  EXPECT_EQ(popped_, 4u);
  EXPECT_EQ(bytes(buf + 1022, 3), std::string(" \0#", 3));
  EXPECT_EQ(call(cdecl_handler<user32::wsprintfA>, {buf, text("%d %s"), 5, text("ok")}), 4u);
  EXPECT_EQ(cstr(buf), "5 ok");
  EXPECT_FALSE(call(cdecl_handler<user32::wsprintfA>, {buf, text(std::string(600, 'x'))}));  // format limit 512
}

TEST_F(CrtTextHandlers, NumberParsingHandlers) {
  uint32_t end = alloc(4);
  uint32_t s = text("  -0x1A!");
  EXPECT_EQ(sgn(call(CDECL(strtol), {s, end, 0})), -26);
  EXPECT_EQ(get32(end), s + 7);
  s = text("4294967296");
  EXPECT_EQ(call(CDECL(strtol), {s, end, 10}), 0x7FFFFFFFu);
  EXPECT_EQ(get32(end), s + 10);
  EXPECT_EQ(call(CDECL(strtoul), {s, end, 10}), 0xFFFFFFFFu);
  EXPECT_EQ(call(CDECL(strtol), {text("-2147483649"), 0, 10}), 0x80000000u);
  EXPECT_EQ(call(CDECL(strtoul), {text("-1"), 0, 10}), 0xFFFFFFFFu);
  s = text("0x");
  EXPECT_EQ(call(CDECL(strtol), {s, end, 0}), 0u);
  EXPECT_EQ(get32(end), s);
  s = text("z");
  EXPECT_EQ(call(CDECL(strtol), {s, end, 37}), 0u);
  EXPECT_EQ(get32(end), s);
  EXPECT_FALSE(call(CDECL(strtol), {0, end, 10}));
  EXPECT_EQ(sgn(call(CDECL(atoi), {text("4294967338")})), 42);
  uint32_t out = alloc(32);
  EXPECT_EQ(call(CDECL(sscanf), {text("12 abc"), text("%d %s"), out, out + 8}), 2u);
  EXPECT_EQ(get32(out), 12u);
  EXPECT_EQ(cstr(out + 8), "abc");
  EXPECT_EQ(call(CDECL(sscanf), {text(""), text("%d"), out}), 0u);
}

TEST_F(CrtTextHandlers, CodePageConversionsAndTheirLastErrors) {
  EXPECT_EQ(call(K32(GetACP), {}), 1252u);
  EXPECT_EQ(popped_, 4u);
  EXPECT_EQ(call(K32(GetThreadLocale), {}), 1033u);
  uint32_t abc = text("abc"), out = alloc(64);
  last_error_ = 99;
  EXPECT_EQ(call(K32(MultiByteToWideChar), {1252, 0, abc, uint32_t(-1), 0, 0}), 4u);
  EXPECT_EQ(popped_, 28u);
  EXPECT_EQ(last_error_, 99u);
  EXPECT_EQ(call(K32(MultiByteToWideChar), {1252, 0, abc, uint32_t(-1), out, 4}), 4u);
  EXPECT_EQ(last_error_, 0u);
  EXPECT_EQ(bytes(out, 8), std::string("a\0b\0c\0\0\0", 8));
  EXPECT_EQ(call(K32(MultiByteToWideChar), {1252, 0, abc, uint32_t(-1), out, 3}), 0u);
  EXPECT_EQ(last_error_, 122u);
  EXPECT_EQ(call(K32(MultiByteToWideChar), {0, 0, abc, 3, 0, 0}), 3u);
  EXPECT_EQ(call(K32(MultiByteToWideChar), {0, 0, text("\xC3\xA9\xE9"), 3, out, 8}), 2u);
  EXPECT_EQ(bytes(out, 4), std::string("\xE9\x00\xFD\xFF", 4));
  EXPECT_EQ(call(K32(MultiByteToWideChar), {0, 0, 0, 3, out, 8}), 0u);
  EXPECT_EQ(last_error_, 87u);
  last_error_ = 0;
  EXPECT_EQ(call(K32(MultiByteToWideChar), {0, 0, abc, 0, out, 8}), 0u);
  EXPECT_EQ(last_error_, 87u);

  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, wide(u"\u00E9"), 1, out, 8, 0, 0}), 2u);
  EXPECT_EQ(popped_, 36u);
  EXPECT_EQ(bytes(out, 2), "\xC3\xA9");
  EXPECT_EQ(last_error_, 0u);
  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, wide(u"\xD800"), 1, out, 8, 0, 0}), 3u);
  EXPECT_EQ(bytes(out, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, wide(u"\U0001F600"), 2, 0, 0, 0, 0}), 4u);
  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, wide(u"ab"), uint32_t(-1), out, 2, 0, 0}), 0u);
  EXPECT_EQ(last_error_, 122u);
  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, 0, 1, out, 2, 0, 0}), 0u);
  EXPECT_EQ(last_error_, 87u);
}

TEST_F(CrtTextHandlers, LongConversionsTakeTheWholeTerminatedString) {
  // 5,000 characters both ways, with the terminator the caller asked for.
  std::u16string w(5000, u'w');
  uint32_t src = wide(w), out = alloc(6000);
  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, src, uint32_t(-1), 0, 0, 0, 0}), 5001u);
  EXPECT_EQ(call(K32(WideCharToMultiByte), {0, 0, src, uint32_t(-1), out, 6000, 0, 0}), 5001u);
  EXPECT_EQ(cstr(out), std::string(5000, 'w'));
  uint32_t wout = alloc(12000);
  EXPECT_EQ(call(K32(MultiByteToWideChar), {0, 0, out, uint32_t(-1), wout, 6000}), 5001u);
  EXPECT_EQ(bytes(wout + 9998, 4), std::string("w\0\0\0", 4));
  // Without a terminator within 65,536 units or bytes: the unterminated-string error.
  uint32_t endless = alloc(2 * 70000);
  for (uint32_t i = 0; i < 70000; ++i) std::memcpy(arena_.host(endless + 2 * i), "a\0", 2);
  EXPECT_FALSE(call(K32(WideCharToMultiByte), {0, 0, endless, uint32_t(-1), 0, 0, 0, 0}));
  EXPECT_NE(error_.find("unterminated"), std::string::npos) << error_;
  EXPECT_FALSE(call(K32(MultiByteToWideChar), {0, 0, text(std::string(70000, 'a')), uint32_t(-1), 0, 0}));
}

TEST_F(CrtTextHandlers, GetLocaleInfoAnswersOne) {
  uint32_t out = alloc(4);
  EXPECT_EQ(call(K32(GetLocaleInfoA), {0x409, 0x1004, out, 0}), 2u);
  EXPECT_EQ(popped_, 20u);
  EXPECT_EQ(call(K32(GetLocaleInfoA), {0, 0, 0, 5}), 2u);
  last_error_ = 0;
  EXPECT_EQ(call(K32(GetLocaleInfoA), {0x409, 1, out, 1}), 0u);
  EXPECT_EQ(last_error_, 122u);
  EXPECT_EQ(call(K32(GetLocaleInfoA), {7, 9, out, 2}), 2u);
  EXPECT_EQ(bytes(out, 2), std::string("1\0", 2));
}

}  // namespace
}  // namespace kavrin
