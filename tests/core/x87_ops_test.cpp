// Edges of the x87 service operations shared by the runtime and the lifter's test runner: exact
// remainders of huge quotients, rounding signs and halves, scaling past the exponent range.
#include "core/x87_ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace kavrin {
namespace {

GuestContext stack_of(double st0, double st1, uint32_t top = 3) {
  GuestContext ctx;
  ctx.x87_top = top;
  ctx.x87_regs[top & 7] = st0;
  ctx.x87_regs[(top + 1) & 7] = st1;
  ctx.x87_fsw = 0x0400 | 0x4100;  // C2 set, C0 and C3 set
  return ctx;
}

double st(const GuestContext& ctx, uint32_t i) { return ctx.x87_regs[(ctx.x87_top + i) & 7]; }

TEST(X87Ops, RemaindersAreExactForAnyQuotient) {
  struct Row {
    X87Op op;
    double a, b, want;
  } rows[] = {
      {X87Op::Fprem, 7.0, 2.0, 1.0},
      {X87Op::Fprem1, 7.0, 2.0, -1.0},           /* quotient 3.5 rounds to even 4 */
      {X87Op::Fprem1, 5.0, 2.0, 1.0},            /* 2.5 rounds to 2 */
      {X87Op::Fprem, -7.0, 2.0, -1.0},           /* sign of the dividend */
      {X87Op::Fprem, 1e22, 3.0, 1.0},            /* the quotient has more than 53 bits */
      {X87Op::Fprem1, 1e22, 3.0, 1.0},
      {X87Op::Fprem, 1e300, 7.0, std::fmod(1e300, 7.0)},
      {X87Op::Fprem, 5.5, 1e300, 5.5},
  };
  for (const Row& r : rows) {
    GuestContext ctx = stack_of(r.a, r.b);
    ASSERT_TRUE(apply_x87_op(ctx, static_cast<uint32_t>(r.op)));
    EXPECT_EQ(st(ctx, 0), r.want) << r.a << " " << r.b;
    EXPECT_EQ(st(ctx, 1), r.b);
    EXPECT_EQ(ctx.x87_top, 3u);
    EXPECT_EQ(ctx.x87_fsw, 0x4100) << "C2 cleared, the rest kept";
  }
}

TEST(X87Ops, RndintFollowsTheRoundingControl) {
  struct Row {
    double x;
    uint16_t rc;
    double want;
  } rows[] = {
      {2.5, 0, 2.0}, {3.5, 0, 4.0}, {2.5, 2, 3.0}, {2.5, 3, 2.0}, {-2.5, 1, -3.0}, {-2.5, 0, -2.0},
      {-0.3, 3, -0.0}, {-0.3, 0, -0.0}, {1e300, 0, 1e300}, {0.5, 0, 0.0}, {1.5, 0, 2.0},
  };
  for (const Row& r : rows) {
    GuestContext ctx = stack_of(r.x, 0);
    ctx.x87_fcw = static_cast<uint16_t>(0x027F | (r.rc << 10));
    ASSERT_TRUE(apply_x87_op(ctx, static_cast<uint32_t>(X87Op::Frndint)));
    EXPECT_EQ(st(ctx, 0), r.want) << r.x << " rc " << r.rc;
    EXPECT_EQ(std::signbit(st(ctx, 0)), std::signbit(r.want)) << r.x << " rc " << r.rc;
  }
}

TEST(X87Ops, ScaleIsExactPastTheExponentRange) {
  struct Row {
    double x, y, want;
  } rows[] = {
      {3.0, 2.9, 12.0},          /* trunc(2.9) = 2 */
      {3.0, -1.9, 1.5},          /* trunc(-1.9) = -1 */
      {1e-300, 1100.0, std::ldexp(1e-300, 1100)},  /* 2^1100 alone would overflow */
      {1.0, 5000.0, INFINITY},
      {1.0, -INFINITY, 0.0},
  };
  for (const Row& r : rows) {
    GuestContext ctx = stack_of(r.x, r.y);
    ASSERT_TRUE(apply_x87_op(ctx, static_cast<uint32_t>(X87Op::Fscale)));
    EXPECT_EQ(st(ctx, 0), r.want) << r.x << " " << r.y;
    EXPECT_EQ(st(ctx, 1), r.y);
  }
}

// The x87's NaNs whatever the host's library gives: the default NaN (sign set) for a NaN made
// from other operands, a NaN operand quieted, of two the quiet one, then the larger significand,
// then the positive one.
TEST(X87Ops, NanResultsAreTheX87sOnEveryHost) {
  constexpr uint64_t kInf = 0x7FF0000000000000, kMinusOne = 0xBFF0000000000000, kTwo = 0x4000000000000000;
  constexpr uint64_t kQuiet = 0x7FF800000000BEEF, kSignalling = 0xFFF4000000001234;
  struct Row {
    X87Op op;
    uint64_t st0, st1, want;  // want: the new ST0
  } rows[] = {
      {X87Op::Fsin, kInf, 0, kX86DefaultNan64},
      {X87Op::Fcos, kInf | (uint64_t{1} << 63), 0, kX86DefaultNan64},
      {X87Op::Fyl2x, kMinusOne, kTwo, kX86DefaultNan64},
      {X87Op::Fyl2xp1, 0xC000000000000000, kTwo, kX86DefaultNan64},  /* log2(-1) */
      {X87Op::Fscale, 0, kInf, kX86DefaultNan64},                     /* 0 * 2^inf */
      {X87Op::Fprem, kTwo, 0, kX86DefaultNan64},                      /* by zero */
      {X87Op::Fprem1, kInf, kTwo, kX86DefaultNan64},
      {X87Op::Fsin, kSignalling, 0, 0xFFFC000000001234},              /* quieted */
      {X87Op::Frndint, kQuiet, 0, kQuiet},
      {X87Op::Fpatan, kTwo, kSignalling, 0xFFFC000000001234},
      {X87Op::Fprem, kSignalling, kQuiet, kQuiet},                    /* the quiet one */
      {X87Op::Fprem, 0x7FF8000000000001, 0xFFF8000000000002, 0xFFF8000000000002},  /* larger significand */
      {X87Op::Fscale, 0xFFF8000000000005, 0x7FF8000000000005, 0x7FF8000000000005}, /* then positive */
      {X87Op::Fyl2x, kQuiet, kTwo, kQuiet},
  };
  for (const Row& r : rows) {
    GuestContext ctx = stack_of(std::bit_cast<double>(r.st0), std::bit_cast<double>(r.st1));
    ASSERT_TRUE(apply_x87_op(ctx, static_cast<uint32_t>(r.op)));
    EXPECT_EQ(std::bit_cast<uint64_t>(st(ctx, 0)), r.want) << std::hex << "op " << uint32_t(r.op) << " " << r.st0 << " " << r.st1;
  }
  // The pushing forms: the NaN below (FPTAN pushes 1.0 over it) and, for FSINCOS, on top.
  for (X87Op op : {X87Op::Fsincos, X87Op::Fptan}) {
    GuestContext ctx = stack_of(std::bit_cast<double>(kInf), 0);
    ASSERT_TRUE(apply_x87_op(ctx, static_cast<uint32_t>(op)));
    EXPECT_EQ(std::bit_cast<uint64_t>(st(ctx, 1)), kX86DefaultNan64) << uint32_t(op);
    if (op == X87Op::Fsincos) {
      EXPECT_EQ(std::bit_cast<uint64_t>(st(ctx, 0)), kX86DefaultNan64);
    }
  }
}

TEST(X87Ops, UnknownOperationChangesNothing) {
  for (uint32_t op : {0u, 13u, 0xFFFFFFFFu}) {
    GuestContext ctx = stack_of(2.0, 3.0);
    EXPECT_FALSE(apply_x87_op(ctx, op));
    EXPECT_EQ(st(ctx, 0), 2.0);
    EXPECT_EQ(ctx.x87_top, 3u);
    EXPECT_EQ(ctx.x87_fsw, 0x4500);
  }
}

}  // namespace
}  // namespace kavrin
