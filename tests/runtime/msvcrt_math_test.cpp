// The C runtime's math, x87 helper, rand, qsort and time handlers on a real arena: where results
// go on the calling thread's x87 stack, what stays untouched, and qsort's guards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "core/x86_nan.h"
#include "runtime/win32/msvcrt_math.h"
#include "runtime/win32/msvcrt_sort.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace msvcrt;

// Copies the bytes with memcpy, so NaN payloads and the sign of zero can be compared, which == on
// doubles cannot do.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
// A double argument takes two stack words, low half first: 1.0 is 0x3FF0000000000000, so lo gives
// 0 and hi gives 0x3FF00000.
uint32_t lo(double d) { return static_cast<uint32_t>(bits(d)); }
uint32_t hi(double d) { return static_cast<uint32_t>(bits(d) >> 32); }

class CrtMath : public test::HandlerFixture {
 protected:
  // Gives the x87 words and eax/edx known values that the helpers below compare against after a
  // call. TOP starts at 3, so a first push lands in register 2.
  void SetUp() override {
    HandlerFixture::SetUp();
    ctx_.x87_top = 3;
    ctx_.x87_fcw = 0x037F;
    ctx_.x87_fsw = 0x0120;
    ctx_.x87_ftw = 0x5555;
    ctx_.gpr[kEax] = 0x12345678;
    ctx_.gpr[kEdx] = 0x9ABCDEF0;
  }
  // ST(i) counts upward from TOP modulo 8: with TOP at 3, st(0) is x87_regs[3] and st(5) is
  // x87_regs[0].
  double st(uint32_t i) const { return ctx_.x87_regs[(ctx_.x87_top + i) & 7]; }
  // Lowers TOP before storing, as an x87 load does, but leaves the tag and status words alone, so
  // expect_words_kept still holds after a push.
  void push(double d) {
    ctx_.x87_top = (ctx_.x87_top - 1) & 7;
    ctx_.x87_regs[ctx_.x87_top] = d;
  }
  // Only TOP and registers may change.
  void expect_words_kept() {
    EXPECT_EQ(ctx_.x87_fcw, 0x037F);
    EXPECT_EQ(ctx_.x87_fsw, 0x0120);
    EXPECT_EQ(ctx_.x87_ftw, 0x5555);
  }
  // Calls F with one double and returns what it left in the new ST0. TOP must drop by one and
  // eax/edx must stay as SetUp set them, so a test that changes them first cannot use this. TOP is
  // then put back, so calls in a row don't use up the register stack: with TOP 3 the result is
  // read from register 2 and TOP is 3 again.
  template <auto F>
  double pushed1(double x) {
    const uint32_t top = ctx_.x87_top;
    EXPECT_TRUE(cdecl<F>({lo(x), hi(x)}).ok());
    EXPECT_EQ(ctx_.x87_top, (top - 1) & 7);
    EXPECT_EQ(ctx_.gpr[kEax], 0x12345678u);
    EXPECT_EQ(ctx_.gpr[kEdx], 0x9ABCDEF0u);
    EXPECT_EQ(ctx_.gpr[kEsp], test::kHandlerStackTop - 8);  // cdecl: only the return address popped
    ctx_.x87_top = top;
    return ctx_.x87_regs[(top - 1) & 7];
  }
  template <auto F>
  double pushed2(double x, double y) {
    const uint32_t top = ctx_.x87_top;
    EXPECT_TRUE(cdecl<F>({lo(x), hi(x), lo(y), hi(y)}).ok());
    EXPECT_EQ(ctx_.x87_top, (top - 1) & 7);
    ctx_.x87_top = top;
    return ctx_.x87_regs[(top - 1) & 7];
  }
};

TEST_F(CrtMath, FunctionsPushTheirResultAndKeepEaxEdxAndTheWords) {
  EXPECT_EQ(pushed1<cos>(0.0), 1.0);
  expect_words_kept();
  EXPECT_EQ(pushed1<sin>(0.5), std::sin(0.5));
  EXPECT_EQ(pushed1<sqrt>(2.0), std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(pushed1<sqrt>(-1.0)));
  EXPECT_TRUE(std::isnan(pushed1<log>(-1.0)));
  EXPECT_EQ(pushed1<log>(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(pushed1<floor>(-2.5), -3.0);
  EXPECT_EQ(pushed1<ceil>(-2.5), -2.0);
  EXPECT_EQ(pushed2<pow>(2.0, 10.0), 1024.0);
  EXPECT_EQ(pushed2<atan2>(1.0, 0.0), std::atan2(1.0, 0.0));  // y first
  EXPECT_EQ(pushed2<fmod>(-7.0, 3.0), -1.0);
  EXPECT_EQ(bits(pushed1<fabs>(-0.0)), 0u);
  // fabs clears the sign bit alone: a NaN keeps its payload.
  EXPECT_EQ(bits(pushed1<fabs>(from_bits(0xFFF0000000001234))), 0x7FF0000000001234u);
  expect_words_kept();
}

// NaN results are x86's whatever the host's library makes: the default NaN (sign set) for one
// made from other operands, a NaN operand quieted, and of two the one the x87 keeps.
TEST_F(CrtMath, NanResultsHaveX86sBitsOnEveryHost) {
  // Quieting sets the top mantissa bit and keeps the rest, so 0xFFF4000000001234 becomes
  // 0xFFFC000000001234. kQuiet already has that bit and passes through unchanged.
  constexpr uint64_t kQuiet = 0x7FF800000000BEEF, kSignalling = 0xFFF4000000001234;
  const double quiet = from_bits(kQuiet), signalling = from_bits(kSignalling);
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    double got;
    uint64_t want;
  } rows[] = {
      {"pow(-8, 1/3)", pushed2<pow>(-8.0, 1.0 / 3.0), kX86DefaultNan64},
      {"fmod(1, 0)", pushed2<fmod>(1.0, 0.0), kX86DefaultNan64},
      {"fmod(inf, 2)", pushed2<fmod>(inf, 2.0), kX86DefaultNan64},
      {"sqrt(-1)", pushed1<sqrt>(-1.0), kX86DefaultNan64},
      {"log(-1)", pushed1<log>(-1.0), kX86DefaultNan64},
      {"acos(2)", pushed1<acos>(2.0), kX86DefaultNan64},
      {"sin(-inf)", pushed1<sin>(-inf), kX86DefaultNan64},
      {"pow(quiet, 2)", pushed2<pow>(quiet, 2.0), kQuiet},
      {"atan2(1, signalling)", pushed2<atan2>(1.0, signalling), 0xFFFC000000001234},
      {"fmod(signalling, quiet)", pushed2<fmod>(signalling, quiet), kQuiet},
      {"floor(signalling)", pushed1<floor>(signalling), 0xFFFC000000001234},
  };
  for (const Row& r : rows) EXPECT_EQ(bits(r.got), r.want) << r.what;
  EXPECT_EQ(bits(pushed2<pow>(quiet, 0.0)), bits(1.0)) << "a result that is not NaN stays";

  // The _CI helpers take their operands from the x87 stack: x is pushed first and ends in ST1, y
  // in ST0. One pop leaves the result in ST0.
  push(-8.0);
  push(1.0 / 3.0);
  ASSERT_TRUE(cdecl<_CIpow>({}).ok());
  EXPECT_EQ(bits(st(0)), kX86DefaultNan64);
  ctx_.x87_regs[ctx_.x87_top] = 1.0;
  push(0.0);
  ASSERT_TRUE(cdecl<_CIfmod>({}).ok());
  EXPECT_EQ(bits(st(0)), kX86DefaultNan64);
  ctx_.x87_regs[ctx_.x87_top] = 2.0;
  ASSERT_TRUE(cdecl<_CIacos>({}).ok());
  EXPECT_EQ(bits(st(0)), kX86DefaultNan64);
}

TEST_F(CrtMath, FiniteLooksAtTheExponentBits) {
  // Infinity and NaN have all eleven exponent bits set and give 0. The largest finite double,
  // minus zero and the smallest denormal don't, and give 1.
  struct Case {
    uint64_t bits;
    uint32_t finite;
  } cases[] = {{0x7FF0000000000000, 0}, {0xFFF0000000000000, 0}, {0x7FF8000000000000, 0},
               {0x7FEFFFFFFFFFFFFF, 1}, {0x8000000000000000, 1}, {0x0000000000000001, 1}};
  for (const Case& k : cases) {
    const uint32_t top = ctx_.x87_top;
    EXPECT_EQ(eax_of(win32::cdecl_handler<_finite>, {static_cast<uint32_t>(k.bits), static_cast<uint32_t>(k.bits >> 32)}),
              k.finite)
        << std::hex << k.bits;
    EXPECT_EQ(ctx_.x87_top, top);
  }
}

TEST_F(CrtMath, FtolTruncatesIntoEdxEaxAndPops) {
  // -0.9 tells truncation from the control word's round-to-nearest, which would give -1. NaN and
  // values outside the signed 64-bit range give 0x8000000000000000, the same pattern as a valid
  // -2^63. For 3 * 2^32, edx is 3 and eax is 0.
  struct Case {
    double x;
    uint64_t result;
  } cases[] = {{2.5, 2},
               {-2.5, 0xFFFFFFFFFFFFFFFE},
               {std::nan(""), 0x8000000000000000},
               {1024.0, 1024},
               {-0.9, 0},
               {4294967296.0 * 3, 0x300000000},
               {9223372036854775808.0, 0x8000000000000000},
               {-9223372036854775808.0, 0x8000000000000000},
               {-1e300, 0x8000000000000000}};
  for (const Case& k : cases) {
    push(k.x);
    const uint32_t top = ctx_.x87_top;
    ASSERT_TRUE(cdecl<_ftol>({}).ok());
    EXPECT_EQ(ctx_.x87_top, (top + 1) & 7) << k.x;
    EXPECT_EQ(ctx_.gpr[kEax], static_cast<uint32_t>(k.result)) << k.x;
    EXPECT_EQ(ctx_.gpr[kEdx], static_cast<uint32_t>(k.result >> 32)) << k.x;
  }
  expect_words_kept();
}

TEST_F(CrtMath, CiHelpersReplaceSt0) {
  push(2.0);   // x, ST1
  push(10.0);  // y, ST0
  uint32_t top = ctx_.x87_top;
  ASSERT_TRUE(cdecl<_CIpow>({}).ok());
  EXPECT_EQ(ctx_.x87_top, (top + 1) & 7);
  EXPECT_EQ(st(0), 1024.0);
  push(3.0);
  top = ctx_.x87_top;
  ASSERT_TRUE(cdecl<_CIfmod>({}).ok());  // fmod(1024, 3)
  EXPECT_EQ(ctx_.x87_top, (top + 1) & 7);
  EXPECT_EQ(st(0), 1.0);
  // One-operand helpers overwrite ST0 and leave TOP alone. The values chain: fmod left 1, acos(1)
  // is 0, and asin(0) is 0.
  top = ctx_.x87_top;
  ASSERT_TRUE(cdecl<_CIacos>({}).ok());
  EXPECT_EQ(ctx_.x87_top, top);
  EXPECT_EQ(st(0), 0.0);
  ASSERT_TRUE(cdecl<_CIasin>({}).ok());
  EXPECT_EQ(st(0), 0.0);
  ctx_.x87_regs[ctx_.x87_top] = 2.0;
  ASSERT_TRUE(cdecl<_CIasin>({}).ok());
  EXPECT_TRUE(std::isnan(st(0)));
  EXPECT_EQ(ctx_.gpr[kEax], 0x12345678u);
  EXPECT_EQ(ctx_.gpr[kEdx], 0x9ABCDEF0u);
  expect_words_kept();
}

TEST_F(CrtMath, RandIsOneGeneratorForTheProcess) {
  const ImportHandler r = win32::cdecl_handler<rand>;
  // With no srand call the state starts as if seeded with 1. The step is state * 214013 + 2531011
  // and the answer its bits 16 to 30: 1 gives 2745024, and 2745024 >> 16 is 41.
  EXPECT_EQ(eax_of(r, {}), 41u);
  EXPECT_EQ(eax_of(r, {}), 18467u);
  thread_id_ = 7;  // another guest thread continues the sequence
  EXPECT_EQ(eax_of(r, {}), 6334u);
  EXPECT_EQ(eax_of(win32::cdecl_handler<srand>, {1}), 0u);
  EXPECT_EQ(eax_of(r, {}), 41u);
  EXPECT_EQ(eax_of(win32::cdecl_handler<srand>, {0xFFFFFFFF}), 0u);
  // The multiplication wraps modulo 2^32: the seed acts as -1, so the state becomes 2316998 and
  // the answer 35.
  EXPECT_EQ(eax_of(r, {}), ((0xFFFFFFFFu * 214013u + 2531011u) >> 16) & 0x7FFF);
}

TEST_F(CrtMath, TimeAnswersAndStoresUnixSeconds) {
  const uint32_t cell = alloc(4);
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t t0 = eax_of(win32::cdecl_handler<msvcrt::time>, {0});
  const uint32_t t1 = eax_of(win32::cdecl_handler<msvcrt::time>, {cell});
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_GE(t0, before);
  EXPECT_LE(t1, after);
  EXPECT_EQ(get(cell), t1);
  // A null cell is skipped, but a nonnull one that cannot be written is an error, not an answer.
  EXPECT_FALSE(cdecl<msvcrt::time>({0x1000}).ok());
}

TEST_F(CrtMath, QsortWithNothingToSortCallsNoComparator) {
  const uint32_t array = alloc(16);
  // The comparator address has no code: any call would be an error.
  EXPECT_EQ(eax_of(win32::cdecl_handler<qsort>, {array, 0, 4, 0x12345678}), 0u);
  EXPECT_EQ(eax_of(win32::cdecl_handler<qsort>, {array, 1, 4, 0x12345678}), 0u);
  EXPECT_EQ(eax_of(win32::cdecl_handler<qsort>, {array, 4, 0, 0x12345678}), 0u);
}

TEST_F(CrtMath, QsortPastTheAddressSpaceStopsBeforeAnyCall) {
  // 0xFFFFFFF0 + 8 * 4 is 0x100000010, past 2^32. The Arena kind shows that the range was refused
  // before the comparator, which has no code either, was looked up.
  HandlerResult r = cdecl<qsort>({0xFFFFFFF0, 8, 4, 0x12345678});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Arena>(r.error->kind)) << r.error->message();
}

TEST_F(CrtMath, QsortReleasesItsScratchBlocksWhenTheComparatorFails) {
  const uint32_t array = alloc(16);
  const size_t live = heap_.live_blocks;
  HandlerResult r = cdecl<qsort>({array, 4, 4, 0x12345678});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->message().find("no recompiled function found at callback VA 0x12345678"), std::string::npos)
      << r.error->message();
  EXPECT_EQ(heap_.live_blocks, live);
}

// The order an insertion sort by adjacent swaps gives, as original indices, and its calls.
std::vector<uint32_t> insertion_order(const std::vector<int>& keys, uint64_t& calls) {
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t i = 1; i < order.size(); ++i) {
    for (size_t j = i; j > 0; --j) {
      ++calls;
      // Stopping on equal keys keeps them in original order. Keys {2, 1, 1} give order {1, 2, 0}
      // after 3 calls.
      if (keys[order[j - 1]] <= keys[order[j]]) break;
      std::swap(order[j - 1], order[j]);
    }
  }
  return order;
}

TEST(QsortOrder, EqualsInsertionSortsWithFewerCalls) {
  struct Case {
    const char* name;
    uint32_t count;
    int distinct;  // keys drawn from 0..distinct-1; 0: ascending, -1: descending
  };
  const Case cases[] = {
      {"two keys", 37, 2},     {"four keys", 64, 4},      {"ten keys", 1000, 10}, {"all equal", 33, 1},
      {"ascending", 100, 0},   {"descending", 100, -1},   {"few", 3, 3},          {"one", 1, 5},
      {"many keys", 4000, 1000},
  };
  std::mt19937 random(12345);
  for (const Case& c : cases) {
    std::vector<int> keys(c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      keys[i] = c.distinct > 0 ? static_cast<int>(random() % c.distinct) : c.distinct == 0 ? int(i) : -int(i);
    }
    uint64_t insertion_calls = 0, calls = 0;
    const std::vector<uint32_t> want = insertion_order(keys, insertion_calls);
    // stable_order works on indices and asks whether element a must come after b. Returning false
    // for equal keys is what keeps them in order.
    const std::vector<uint32_t> got = msvcrt::stable_order(c.count, [&](uint32_t a, uint32_t b) {
      EXPECT_LT(a, b) << c.name;  // the earlier element first, as the insertion sort asks
      ++calls;
      return keys[a] > keys[b];
    });
    EXPECT_EQ(got, want) << c.name;
    // The bound is count times the base-2 logarithm rounded up: 37 keys give 6 and at most 222
    // calls; one key gives 0, so no call at all.
    uint64_t log2 = 0;
    while ((uint64_t{1} << log2) < c.count) ++log2;
    EXPECT_LE(calls, c.count * log2) << c.name;
    // Keys already in order need one comparison per neighbouring pair: 100 ascending keys take 99
    // calls.
    if (c.distinct == 0 || c.distinct == 1) {
      EXPECT_EQ(calls, c.count - 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace kavrin
