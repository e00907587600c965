// MMX and SSE behaviour that the reference CPU cannot show or where ours is documented to differ:
// exact reciprocals, saturating conversions, predicates above 7, MXCSR that steers nothing,
// EMMS, wrapping 16-byte operands; and the instructions the lifter leaves to the
// unsupported-instruction path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using namespace enc;

// Guest address of the 64-byte zeroed scratch block that run_checks gives each case. Setups write
// it through c.memory[0] and verifiers read it back through r.memory[0], so byte n of either is
// guest address kData + n.
constexpr uint32_t kData = 0x00600000;

// The register file is raw bytes, so lane n of a register starts at byte 4 * n; memcpy moves the
// bit pattern without aliasing or alignment trouble.
void set_f32(GuestContext& c, int x, int lane, float v) { std::memcpy(&c.xmm[x][4 * lane], &v, 4); }
void set_f64(GuestContext& c, int x, int half, double v) { std::memcpy(&c.xmm[x][8 * half], &v, 8); }
// Returns the raw bits, not a float, because comparisons must tell -0 from +0 and must work on
// all-ones masks, which are NaN as floats and would never compare equal.
uint32_t lane(const GuestContext& c, int x, int i) {
  uint32_t v;
  std::memcpy(&v, &c.xmm[x][4 * i], 4);
  return v;
}
uint32_t bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// One guest snippet with its inputs and expectations. The bytes carry no terminator, since
// run_checks appends it; setup edits the prepared case before the batch runs, and verify sees only
// the result.
struct Check {
  std::string name;
  std::vector<uint8_t> bytes;
  std::function<void(harness::GuestCase&)> setup;
  std::function<void(const harness::GuestResult&)> verify;
};

// One function per check, all lifted together and run in one batch.
void run_checks(cg::Arch arch, const std::vector<Check>& checks) {
  SnippetProgram program;
  std::vector<harness::GuestCase> cases;
  for (size_t i = 0; i < checks.size(); ++i) {
    // Functions sit 0x40 bytes apart, so check 2 starts at kTextVa + 0x80. A snippet plus its
    // final byte must fit in 64 bytes or it would run into the next one.
    const uint32_t va = kTextVa + uint32_t(i) * 0x40;
    // 0xF4 is HLT. It ends the snippet and yields the Halt exit reason that is asserted for each
    // result below.
    program.functions.push_back({va, cat({checks[i].bytes, {0xF4}}), {}});
    harness::GuestCase c = default_case(va);
    // Added before setup runs, because setups index this block as memory[0]; regions a setup adds
    // itself come after it. Only this block is watched here, so it is also the one verifiers find
    // in r.memory[0].
    c.memory.push_back({kData, std::vector<uint8_t>(64)});
    c.watches.push_back({kData, 64});
    checks[i].setup(c);
    cases.push_back(std::move(c));
  }
  auto lifted = lift_snippets(program, arch);
  // ASSERT leaves only this helper, not the calling test, which is harmless as long as run_checks
  // stays the last statement of its callers.
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  // A nonzero count would mean the instruction went to the unsupported-instruction path instead of
  // being lifted, so the checks below would not be testing lifted code.
  for (const auto& f : lifted->compiled) EXPECT_EQ(f.unsupported_count, 0u) << std::hex << f.entry;
  // The cases are moved away here. From now on results are matched to checks by index alone, so
  // cases must be pushed in the order of checks.
  auto results = run_batch(lifted.value(), std::move(cases));
  ASSERT_TRUE(results.ok()) << results.error();
  for (size_t i = 0; i < checks.size(); ++i) {
    // Verifiers built in a loop share source lines, so a failure can be told apart only by the
    // architecture and check name in this trace.
    SCOPED_TRACE(std::string(arch_name(arch)) + " " + checks[i].name);
    const harness::GuestResult& r = results.value()[i];
    EXPECT_EQ(r.context.exit_reason, static_cast<uint32_t>(ExitReason::Halt));
    checks[i].verify(r);
  }
}

// Joins opcode bytes, operand bytes and an optional immediate in encoding order. The immediate
// must come last, after ModRM and any displacement, as with the predicate byte of cmpps.
std::vector<uint8_t> op(std::initializer_list<uint8_t> opcode, std::vector<uint8_t> operands,
                        std::initializer_list<uint8_t> tail = {}) {
  return cat({std::vector<uint8_t>(opcode), operands, std::vector<uint8_t>(tail)});
}

// The parameter is the host architecture to lift for, so each TEST_P body runs once per
// architecture in the instantiation at the end.
class SimdLift : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(SimdLift, ReciprocalsAreExactAndMxcsrSteersNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Check> checks;
  // Hardware rcpss and rsqrtss give only about 12 good bits, so comparing exact bit patterns would
  // be wrong for a real CPU. Here 4.0 must give exactly 0.25 and 0.5, and the packed form must
  // give the correctly rounded 1/3, 1/4, 1/5 and 1/6.
  checks.push_back({"rcpss 4.0; rsqrtss 4.0; rcpps",
                    cat({op({0xF3, 0x0F, 0x53}, reg_reg(0, 1)), op({0xF3, 0x0F, 0x52}, reg_reg(2, 1)),
                         op({0x0F, 0x53}, reg_reg(3, 4))}),
                    [](harness::GuestCase& c) {
                      set_f32(c.context, 1, 0, 4.0f);
                      for (int i = 0; i < 4; ++i) set_f32(c.context, 4, i, 3.0f + i);
                      // Seeds a lane that the scalar rcpss must not touch; clearing or overwriting
                      // the whole register would lose the 7.0.
                      set_f32(c.context, 0, 3, 7.0f);
                    },
                    [](const harness::GuestResult& r) {
                      EXPECT_EQ(lane(r.context, 0, 0), bits(0.25f));
                      EXPECT_EQ(lane(r.context, 0, 3), bits(7.0f));  // the other lanes stay
                      EXPECT_EQ(lane(r.context, 2, 0), bits(0.5f));
                      for (int i = 0; i < 4; ++i) EXPECT_EQ(lane(r.context, 3, i), bits(1.0f / (3.0f + i)));
                    }});
  // Round half to even whatever the rounding bits of MXCSR say (here: toward +infinity, flush to zero).
  const float halves[4] = {2.5f, 3.5f, -2.5f, 0.5f};
  // Rounding toward +infinity would give 3, 4, -2, 1, so 2.5 and 0.5 expose an obeyed MXCSR. 3.5
  // rules out truncation, which would give 3, and -2.5 rules out rounding halves away from zero,
  // which would give -3.
  const int32_t want_halves[4] = {2, 4, -2, 0};
  for (int k = 0; k < 4; ++k) {
    // The snippet loads MXCSR from kData, converts xmm1 into eax, adds xmm3 to xmm2, then stores
    // MXCSR at kData + 4. In the 0F AE group the first argument of mem_abs picks the operation: 2
    // loads and 3 stores.
    checks.push_back({"ldmxcsr; cvtss2si of " + std::to_string(halves[k]),
                      cat({op({0x0F, 0xAE}, mem_abs(2, 0)), op({0xF3, 0x0F, 0x2D}, reg_reg(EAX, 1)),
                           op({0xF3, 0x0F, 0x58}, reg_reg(2, 3)), op({0x0F, 0xAE}, mem_abs(3, 4))}),
                      [&halves, k](harness::GuestCase& c) {
                        // 0xDF80 is 0x8000 (flush to zero) + 0x4000 (round toward +infinity) +
                        // 0x1F80 (all six exceptions masked). The 0x4000 bit is thus already set,
                        // and the OR just spells out the rounding mode.
                        const uint32_t mxcsr = 0xDF80 | 0x4000;
                        std::memcpy(c.memory[0].bytes.data(), &mxcsr, 4);
                        set_f32(c.context, 1, 0, halves[k]);
                        set_f32(c.context, 2, 0, 1.0f);
                        // 1e-8 is less than half the gap between 1.0 and the next float, about
                        // 1.2e-7. Round to nearest therefore leaves 1.0, while rounding toward
                        // +infinity would step up to the next float.
                        set_f32(c.context, 3, 0, 1e-8f);
                      },
                      [&want_halves, k](const harness::GuestResult& r) {
                        EXPECT_EQ(int32_t(r.context.gpr[kEax]), want_halves[k]);
                        EXPECT_EQ(lane(r.context, 2, 0), bits(1.0f));  // not rounded up
                        // The slot at offset 4 starts as zero, so a match proves that stmxcsr
                        // wrote it. The context field is checked as well, since the value must
                        // survive unchanged although it steers no arithmetic.
                        uint32_t stored;
                        std::memcpy(&stored, r.memory[0].bytes.data() + 4, 4);
                        EXPECT_EQ(stored, 0xDF80u | 0x4000u);
                        EXPECT_EQ(r.context.mxcsr, 0xDF80u | 0x4000u);
                      }});
  }
  // A real CPU raises a general-protection fault when reserved MXCSR bits are set. Here the load
  // must go through, the snippet must still reach its HLT, and all 32 bits must come back from the
  // store at offset 8.
  checks.push_back({"ldmxcsr of reserved bits; stmxcsr", cat({op({0x0F, 0xAE}, mem_abs(2, 0)), op({0x0F, 0xAE}, mem_abs(3, 8))}),
                    [](harness::GuestCase& c) {
                      const uint32_t v = 0xFFFFFFFF;
                      std::memcpy(c.memory[0].bytes.data(), &v, 4);
                    },
                    [](const harness::GuestResult& r) {
                      uint32_t stored;
                      std::memcpy(&stored, r.memory[0].bytes.data() + 8, 4);
                      EXPECT_EQ(stored, 0xFFFFFFFFu);
                    }});
  // Predicates: bits 3..7 of the immediate are ignored; NaN is unordered.
  checks.push_back({"cmpps imm 0x0c; cmpss nlt with NaN",
                    cat({op({0x0F, 0xC2}, reg_reg(1, 2), {0x0C}), op({0xF3, 0x0F, 0xC2}, reg_reg(3, 4), {0x05})}),
                    [nan](harness::GuestCase& c) {
                      // 0x0C with the upper bits dropped is 4, not-equal. The lanes compare 1 with
                      // 1, NaN with 1, 2 with 3, and -0 with +0, so the masks are zero, ones,
                      // ones, zero. The NaN lane matters most: AVX reads 0x0C as an ordered
                      // not-equal, which would give zero there.
                      const float d[4] = {1.0f, nan, 2.0f, -0.0f}, s[4] = {1.0f, 1.0f, 3.0f, 0.0f};
                      for (int i = 0; i < 4; ++i) {
                        set_f32(c.context, 1, i, d[i]);
                        set_f32(c.context, 2, i, s[i]);
                      }
                      // Predicate 5 is not-less-than. 5 < NaN is false, so its negation is true
                      // and lane 0 becomes all ones; treating it as greater-or-equal would give
                      // zero. The 9.0 in lane 1 shows that the scalar form writes only lane 0.
                      set_f32(c.context, 3, 0, 5.0f);
                      set_f32(c.context, 4, 0, nan);
                      set_f32(c.context, 3, 1, 9.0f);
                    },
                    [](const harness::GuestResult& r) {
                      EXPECT_EQ(lane(r.context, 1, 0), 0u);
                      EXPECT_EQ(lane(r.context, 1, 1), 0xFFFFFFFFu);
                      EXPECT_EQ(lane(r.context, 1, 2), 0xFFFFFFFFu);
                      EXPECT_EQ(lane(r.context, 1, 3), 0u);  // -0 == +0
                      EXPECT_EQ(lane(r.context, 3, 0), 0xFFFFFFFFu);
                      EXPECT_EQ(lane(r.context, 3, 1), bits(9.0f));
                    }});
  run_checks(GetParam(), checks);
}

// Hardware returns 0x80000000 for NaN and for overflow in either direction. The lifted code clamps
// to the nearest int32 limit and turns NaN into 0, so only the negative overflow rows agree with a
// real CPU.
TEST_P(SimdLift, ConversionsSaturateAndGiveZeroForNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The input is held as a double for both source widths; dbl says whether setup writes it as a
  // 64-bit value or narrows it to a float in lane 0.
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool dbl;
    double value;
    uint32_t want;
  };
  // The rows near the limits reach their result by different routes. 2147483647.4 rounds to
  // 2147483647 and fits, while 2147483647.5 is a tie that rounds to the even 2147483648 and must
  // be clamped. -2147483648.9 lies below the int32 range, yet truncates to -2147483648, which
  // fits.
  const std::vector<Row> rows = {
      {"cvttss2si 3e9", op({0xF3, 0x0F, 0x2C}, reg_reg(EAX, 1)), false, 3.0e9, 0x7FFFFFFF},
      {"cvttss2si -3e9", op({0xF3, 0x0F, 0x2C}, reg_reg(EAX, 1)), false, -3.0e9, 0x80000000},
      {"cvttss2si NaN", op({0xF3, 0x0F, 0x2C}, reg_reg(EAX, 1)), false, nan, 0},
      {"cvtss2si 2^31", op({0xF3, 0x0F, 0x2D}, reg_reg(EAX, 1)), false, 2147483648.0, 0x7FFFFFFF},
      {"cvtss2si -inf", op({0xF3, 0x0F, 0x2D}, reg_reg(EAX, 1)), false, -INFINITY, 0x80000000},
      {"cvtsd2si NaN", op({0xF2, 0x0F, 0x2D}, reg_reg(EAX, 1)), true, nan, 0},
      {"cvtsd2si 2147483647.4", op({0xF2, 0x0F, 0x2D}, reg_reg(EAX, 1)), true, 2147483647.4, 0x7FFFFFFF},
      {"cvtsd2si 2147483647.5", op({0xF2, 0x0F, 0x2D}, reg_reg(EAX, 1)), true, 2147483647.5, 0x7FFFFFFF},
      {"cvttsd2si 1e300", op({0xF2, 0x0F, 0x2C}, reg_reg(EAX, 1)), true, 1e300, 0x7FFFFFFF},
      {"cvttsd2si -2147483648.9", op({0xF2, 0x0F, 0x2C}, reg_reg(EAX, 1)), true, -2147483648.9, 0x80000000},
  };
  std::vector<Check> checks;
  for (const Row& row : rows) {
    checks.push_back({row.name, row.bytes,
                      [row](harness::GuestCase& c) {
                        if (row.dbl) {
                          set_f64(c.context, 1, 0, row.value);
                        } else {
                          set_f32(c.context, 1, 0, float(row.value));
                        }
                        // A nonzero start value makes a conversion that never writes eax fail,
                        // even in the NaN rows, which expect 0.
                        c.context.gpr[kEax] = 0x12345678;
                      },
                      [row](const harness::GuestResult& r) { EXPECT_EQ(r.context.gpr[kEax], row.want); }});
  }
  checks.push_back({"cvtsd2ss 1e300 keeps lanes 1..3", op({0xF2, 0x0F, 0x5A}, reg_reg(0, 1)),
                    [](harness::GuestCase& c) {
                      // 1e300 is far above the largest float, so the narrowed lane 0 becomes
                      // +infinity. Lanes 1 to 3 start as 2, 3 and 4 and must keep those values,
                      // because the scalar form replaces only the low lane.
                      set_f64(c.context, 1, 0, 1e300);
                      for (int i = 0; i < 4; ++i) set_f32(c.context, 0, i, float(i + 1));
                    },
                    [](const harness::GuestResult& r) {
                      EXPECT_EQ(lane(r.context, 0, 0), bits(INFINITY));
                      for (int i = 1; i < 4; ++i) EXPECT_EQ(lane(r.context, 0, i), bits(float(i + 1)));
                    }});
  run_checks(GetParam(), checks);
}

TEST_P(SimdLift, EmmsOnlySetsTheTagWordAndWideOperandsWrap) {
  std::vector<Check> checks;
  checks.push_back({"movq mm0, mm1; emms", cat({op({0x0F, 0x6F}, reg_reg(0, 1)), {0x0F, 0x77}}),
                    [](harness::GuestCase& c) {
                      // The tag word starts at 0, all registers valid, so that emms has a visible
                      // effect. TOP starts at 5 because a real MMX instruction would reset it to
                      // 0.
                      c.context.x87_ftw = 0;
                      c.context.x87_top = 5;
                      for (int i = 0; i < 8; ++i) {
                        // The two register files get unrelated patterns. On hardware they share
                        // storage, so a movq into mm0 would disturb an x87 register; here the
                        // context keeps them apart.
                        c.context.mmx[i] = 0x1111111111111111ull * (i + 1);
                        c.context.x87_regs[i] = 1.5 * i;
                      }
                    },
                    [](const harness::GuestResult& r) {
                      // Two tag bits per register, all ones, mark the eight x87 registers empty.
                      // Only the tag word and mm0, which takes the 0x2222... pattern of mm1, may
                      // differ from the setup.
                      EXPECT_EQ(r.context.x87_ftw, 0xFFFF);
                      EXPECT_EQ(r.context.x87_top, 5u);
                      EXPECT_EQ(r.context.mmx[0], 0x2222222222222222ull);
                      for (int i = 1; i < 8; ++i) EXPECT_EQ(r.context.mmx[i], 0x1111111111111111ull * (i + 1));
                      for (int i = 0; i < 8; ++i) EXPECT_EQ(r.context.x87_regs[i], 1.5 * i);
                    }});
  // A 16-byte operand at 0xFFFFFFF8: its second half is at guest address 0.
  checks.push_back({"movups xmm0, [eax]; movups [ecx], xmm0 across the top of memory",
                    cat({op({0x0F, 0x10}, {modrm(0, 0, EAX)}), op({0x0F, 0x11}, {modrm(0, 0, ECX)})}),
                    [](harness::GuestCase& c) {
                      // 0xFFFFFFF8 + 8 wraps to 0 in 32-bit addressing, so bytes 1 to 8 come from
                      // the top region and 9 to 16 from the region at address 0. Without the wrap,
                      // the second half would be read from beyond the 4 GiB guest space.
                      c.context.gpr[kEax] = 0xFFFFFFF8;
                      c.context.gpr[kEcx] = kData;
                      c.memory.push_back({0xFFFFFFF8, {1, 2, 3, 4, 5, 6, 7, 8}});
                      c.memory.push_back({0, {9, 10, 11, 12, 13, 14, 15, 16}});
                    },
                    [](const harness::GuestResult& r) {
                      for (int i = 0; i < 16; ++i) {
                        // The register is checked apart from the stored copy, so a failure shows
                        // whether the wrapping load or the plain store to kData went wrong.
                        EXPECT_EQ(r.context.xmm[0][i], i + 1);
                        EXPECT_EQ(r.memory[0].bytes[i], i + 1);
                      }
                    }});
  run_checks(GetParam(), checks);
}

TEST_P(SimdLift, DeclinedInstructionsStayUnsupportedCalls) {
  // Each entry is one complete instruction. ModRM 0xC1 names registers 0 and 1, 0x00 is the memory
  // form [eax], and a byte after it is the immediate or, for pfadd, the opcode suffix.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> declined = {
      {"addpd", {0x66, 0x0F, 0x58, 0xC1}},       {"subpd", {0x66, 0x0F, 0x5C, 0xC1}},
      {"mulpd", {0x66, 0x0F, 0x59, 0xC1}},       {"divpd", {0x66, 0x0F, 0x5E, 0xC1}},
      {"minpd", {0x66, 0x0F, 0x5D, 0xC1}},       {"maxpd", {0x66, 0x0F, 0x5F, 0xC1}},
      {"sqrtpd", {0x66, 0x0F, 0x51, 0xC1}},      {"cmppd", {0x66, 0x0F, 0xC2, 0xC1, 0x01}},
      {"cmpsd", {0xF2, 0x0F, 0xC2, 0xC1, 0x01}}, {"movapd", {0x66, 0x0F, 0x28, 0xC1}},
      {"movupd", {0x66, 0x0F, 0x10, 0xC1}},      {"movlpd", {0x66, 0x0F, 0x12, 0x00}},
      {"movhpd", {0x66, 0x0F, 0x16, 0x00}},      {"movmskps", {0x0F, 0x50, 0xC1}},
      {"movmskpd", {0x66, 0x0F, 0x50, 0xC1}},    {"movntps", {0x0F, 0x2B, 0x00}},
      {"movntq", {0x0F, 0xE7, 0x00}},            {"movq2dq", {0xF3, 0x0F, 0xD6, 0xC1}},
      {"movdq2q", {0xF2, 0x0F, 0xD6, 0xC1}},     {"maskmovq", {0x0F, 0xF7, 0xC1}},
      {"maskmovdqu", {0x66, 0x0F, 0xF7, 0xC1}},  {"cvtdq2ps", {0x0F, 0x5B, 0xC1}},
      {"cvtps2dq", {0x66, 0x0F, 0x5B, 0xC1}},    {"cvttps2dq", {0xF3, 0x0F, 0x5B, 0xC1}},
      {"cvtpi2ps", {0x0F, 0x2A, 0xC1}},          {"cvtps2pi", {0x0F, 0x2D, 0xC1}},
      {"cvttps2pi", {0x0F, 0x2C, 0xC1}},         {"cvtps2pd", {0x0F, 0x5A, 0xC1}},
      {"cvtpd2ps", {0x66, 0x0F, 0x5A, 0xC1}},    {"paddq", {0x0F, 0xD4, 0xC1}},
      {"psubq", {0x66, 0x0F, 0xFB, 0xC1}},       {"paddsb", {0x0F, 0xEC, 0xC1}},
      {"psubusw", {0x66, 0x0F, 0xD9, 0xC1}},     {"pmullw", {0x0F, 0xD5, 0xC1}},
      {"pmaddwd", {0x0F, 0xF5, 0xC1}},           {"pcmpeqb", {0x0F, 0x74, 0xC1}},
      {"packsswb", {0x0F, 0x63, 0xC1}},          {"punpcklbw", {0x0F, 0x60, 0xC1}},
      {"pshufd", {0x66, 0x0F, 0x70, 0xC1, 0x1B}}, {"pshufw", {0x0F, 0x70, 0xC1, 0x1B}},
      {"pshuflw", {0xF2, 0x0F, 0x70, 0xC1, 0x1B}}, {"pshufhw", {0xF3, 0x0F, 0x70, 0xC1, 0x1B}},
      {"pavgb", {0x0F, 0xE0, 0xC1}},             {"pminub", {0x0F, 0xDA, 0xC1}},
      {"pmaxsw", {0x0F, 0xEE, 0xC1}},            {"psadbw", {0x0F, 0xF6, 0xC1}},
      {"pextrw", {0x0F, 0xC5, 0xC1, 0x01}},      {"pinsrw", {0x0F, 0xC4, 0xC1, 0x01}},
      {"pmovmskb", {0x0F, 0xD7, 0xC1}},          {"pslldq", {0x66, 0x0F, 0x73, 0xF8, 0x01}},
      {"psrldq", {0x66, 0x0F, 0x73, 0xD8, 0x01}}, {"unpcklpd", {0x66, 0x0F, 0x14, 0xC1}},
      {"unpckhpd", {0x66, 0x0F, 0x15, 0xC1}},    {"shufpd", {0x66, 0x0F, 0xC6, 0xC1, 0x01}},
      {"haddps (SSE3)", {0xF2, 0x0F, 0x7C, 0xC1}}, {"pfadd (3DNow!)", {0x0F, 0x0F, 0xC1, 0x9E}},
  };
  SnippetProgram program;
  for (size_t i = 0; i < declined.size(); ++i) {
    // The longest entry is five bytes, so with the HLT it fits the 0x10 spacing. Entry 0 lands
    // exactly on kTextVa, which the run below depends on.
    program.functions.push_back({kTextVa + uint32_t(i) * 0x10, cat({declined[i].second, {0xF4}}), {}});
  }
  auto lifted = lift_snippets(program, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  // This must hold before the loop, which pairs compiled functions with names by index.
  ASSERT_EQ(lifted->compiled.size(), declined.size());
  for (size_t i = 0; i < declined.size(); ++i) {
    // Exactly one: the listed instruction is declined and the HLT after it is not counted. A newly
    // lifted instruction drops to 0 here and has to leave the table.
    EXPECT_EQ(lifted->compiled[i].unsupported_count, 1u) << declined[i].first;
  }
  // At run time the unsupported-instruction service is called with the instruction's address.
  auto ran = run_case(lifted.value(), default_case(kTextVa));
  ASSERT_TRUE(ran.ok()) << ran.error();
  // Checked with ASSERT because front() on an empty call list is undefined behaviour.
  ASSERT_FALSE(ran->calls.empty());
  EXPECT_EQ(ran->calls.front().slot, static_cast<uint32_t>(ServiceSlot::UnsupportedInstruction));
  // Only the first entry, addpd, is executed; the others are covered by their counts alone. As
  // addpd is the first instruction of its function, its address equals the entry address.
  EXPECT_EQ(ran->calls.front().a, kTextVa);
}

// The architecture name becomes the test name suffix, so it must be unique and use only characters
// that GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Hosts, SimdLift, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
