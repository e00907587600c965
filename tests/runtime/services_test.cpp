// The computational services on bare contexts: flags, x87, CPUID, RDTSC, the block operations
// and the stop for unsupported instructions.
#include "runtime/services.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "runtime/runtime.h"

namespace kavrin {
namespace {

// ---- materialize_flags ----------------------------------------------------------------------

TEST(MaterializeFlags, RecordsBecomeEflags) {
  // The result can be wider than the operand: byte 0xFF + 1 is recorded as 0x100, with the carry
  // in bit 8, while the low byte 0 calls for ZF and PF. For shifts op2 is the count modulo 32, so
  // 32 acts as 0 and leaves the flags alone. Past the operand width, sar of byte 0x80 by 9 still
  // shifts out sign copies and sets CF; shr shifts out zeros.
  struct Row {
    const char* what;
    uint32_t old_eflags, kind, size, op1, op2, result, eflags;
  } rows[] = {
      {"add 0xFF + 1 (byte)", 0x2, 1, 1, 0xFF, 0x01, 0x100, 0x2 | 0x1 | 0x4 | 0x10 | 0x40},
      {"sub 0x80 - 1 (byte)", 0x2, 2, 1, 0x80, 0x01, 0x7F, 0x2 | 0x800 | 0x10},
      {"inc 0x7FFFFFFF keeps CF", 0x3, 4, 4, 0x7FFFFFFF, 1, 0x80000000, 0x2 | 0x1 | 0x4 | 0x10 | 0x80 | 0x800},
      {"dec 0x80000000 keeps CF clear", 0x2, 5, 4, 0x80000000, 1, 0x7FFFFFFF, 0x2 | 0x4 | 0x10 | 0x800},
      {"logic with a zero result", 0x8D7, 3, 2, 0xF0F0, 0x0F0F, 0, 0x2 | 0x4 | 0x40},
      {"shl 0x80 by 1 (byte)", 0x2, 6, 1, 0x80, 1, 0x100, 0x2 | 0x1 | 0x4 | 0x40 | 0x800},
      {"shl by 9 (byte): CF 0", 0x2, 6, 1, 0xFF, 9, 0, 0x2 | 0x4 | 0x40},
      {"sar 0x80 by 9 (byte): CF 1", 0x2, 8, 1, 0x80, 9, 0xFF, 0x2 | 0x1 | 0x4 | 0x80},
      {"shr 0x80 by 9 (byte): CF 0", 0x2, 7, 1, 0x80, 9, 0, 0x2 | 0x4 | 0x40},
      {"other bits kept", 0x400 | 0x200 | 0x1, 3, 4, 1, 1, 1, 0x400 | 0x200 | 0x2},
      {"shift count 0 changes nothing", 0x8D7, 6, 4, 5, 32, 5, 0x8D7},
      {"kind 9 changes nothing", 0x8D7, 9, 4, 0, 0, 0, 0x8D7},
      {"size 3 changes nothing", 0x8D7, 1, 3, 0, 0, 0, 0x8D7},
  };
  for (const Row& r : rows) {
    GuestContext ctx;
    ctx.eflags = r.old_eflags;
    ctx.flag_kind = r.kind;
    ctx.flag_size = r.size;
    ctx.flag_op1 = r.op1;
    ctx.flag_op2 = r.op2;
    ctx.flag_result = r.result;
    materialize_flags(&ctx);
    EXPECT_EQ(ctx.eflags, r.eflags) << r.what;
    // The kind drops to 0 even in rows whose kind, size or count has no effect, so a record is
    // spent after one call.
    EXPECT_EQ(ctx.flag_kind, 0u) << r.what;
  }
  // With flag_kind left at its default, eflags counts as current. Treating the zero result as a
  // logic record would clear CF, SF and OF in 0x8D7.
  GuestContext current;
  current.eflags = 0x8D7;
  current.flag_size = 4;
  current.flag_result = 0;
  materialize_flags(&current);
  EXPECT_EQ(current.eflags, 0x8D7u);
  materialize_flags(nullptr);
}

// ---- x87_op ---------------------------------------------------------------------------------

GuestContext x87_with(std::initializer_list<double> stack, uint32_t top = 0) {
  // Values are listed from ST0 upward and placed in a ring of eight registers: with top 7, two
  // values land in slots 7 and 0. C2 and C3 start set so that a cleared bit can be told from an
  // untouched one.
  GuestContext ctx;
  ctx.x87_top = top;
  uint32_t i = 0;
  for (double v : stack) ctx.x87_regs[(top + i++) & 7] = v;
  ctx.x87_fsw = 0x0400 | 0x4000;  // C2 and C3 set
  return ctx;
}

double st(const GuestContext& ctx, uint32_t i) { return ctx.x87_regs[(ctx.x87_top + i) & 7]; }

TEST(X87Op, Operations) {
  // fscale truncates ST1, so 4.9 gives 3 * 2^4 = 48 and -2.5 gives 3 / 4 = 0.75. fprem1 rounds the
  // quotient 3.5 to the even 4, hence 7 - 8 = -1, while fprem truncates it to 3 and leaves 1. For
  // x = 1e-20, 1 + x rounds to 1 in a double, so a plain log2(1 + x) would give 0.
  struct Row {
    const char* what;
    X87Op op;
    std::initializer_list<double> stack;
    // Bits 10 and 11 of the control word choose the rounding: 0x027F nearest with ties to even,
    // 0x067F down, 0x0A7F up, 0x0E7F toward zero.
    uint16_t fcw;
    double st0;
    uint32_t top;
    bool clears_c2;
  } rows[] = {
      {"fsin", X87Op::Fsin, {0.5}, 0x27F, std::sin(0.5), 0, true},
      {"fcos", X87Op::Fcos, {0.5}, 0x27F, std::cos(0.5), 0, true},
      {"fptan pushes 1", X87Op::Fptan, {0.5}, 0x27F, 1.0, 7, true},
      {"fpatan pops", X87Op::Fpatan, {2.0, 1.0}, 0x27F, std::atan2(1.0, 2.0), 1, false},
      {"f2xm1", X87Op::F2xm1, {0.5}, 0x27F, std::exp2(0.5) - 1.0, 0, false},
      {"fyl2x", X87Op::Fyl2x, {8.0, 3.0}, 0x27F, 9.0, 1, false},
      {"fyl2xp1 of a tiny x", X87Op::Fyl2xp1, {1e-20, 1.0}, 0x27F, 1e-20 / M_LN2, 1, false},
      {"fscale", X87Op::Fscale, {3.0, 4.9}, 0x27F, 48.0, 0, false},
      {"fscale down", X87Op::Fscale, {3.0, -2.5}, 0x27F, 0.75, 0, false},
      {"fprem 7 by 2", X87Op::Fprem, {7.0, 2.0}, 0x27F, 1.0, 0, true},
      {"fprem1 7 by 2", X87Op::Fprem1, {7.0, 2.0}, 0x27F, -1.0, 0, true},
      {"fprem of a huge quotient is exact", X87Op::Fprem, {1e22, 3.0}, 0x27F, 1.0, 0, true},
      {"fprem1 of a huge quotient is exact", X87Op::Fprem1, {1e22, 3.0}, 0x27F, 1.0, 0, true},
      {"fprem keeps the dividend's sign", X87Op::Fprem, {-7.0, 2.0}, 0x27F, -1.0, 0, true},
      {"frndint 2.5 nearest", X87Op::Frndint, {2.5}, 0x027F, 2.0, 0, false},
      {"frndint 3.5 nearest", X87Op::Frndint, {3.5}, 0x027F, 4.0, 0, false},
      {"frndint 2.5 up", X87Op::Frndint, {2.5}, 0x0A7F, 3.0, 0, false},
      {"frndint 2.5 toward zero", X87Op::Frndint, {2.5}, 0x0E7F, 2.0, 0, false},
      {"frndint -2.5 down", X87Op::Frndint, {-2.5}, 0x067F, -3.0, 0, false},
  };
  for (const Row& r : rows) {
    GuestContext ctx = x87_with(r.stack);
    ctx.x87_fcw = r.fcw;
    x87_op(&ctx, static_cast<uint32_t>(r.op));
    EXPECT_EQ(ctx.exit_reason, 0u) << r.what;
    EXPECT_EQ(ctx.x87_top, r.top) << r.what;
    EXPECT_DOUBLE_EQ(st(ctx, 0), r.st0) << r.what;
    // C3 must survive each of these operations. C2 drops only for fsin, fcos, fptan and the two
    // remainders, where it tells the guest that the reduction is complete.
    EXPECT_EQ(ctx.x87_fsw, r.clears_c2 ? 0x4000 : 0x4400) << r.what;
  }
}

TEST(X87Op, SincosPushesTheCosineAndUnknownOpsStop) {
  GuestContext ctx = x87_with({1.0});
  x87_op(&ctx, static_cast<uint32_t>(X87Op::Fsincos));
  EXPECT_EQ(ctx.x87_top, 7u);
  EXPECT_EQ(ctx.x87_regs[7], std::cos(1.0));
  EXPECT_EQ(ctx.x87_regs[0], std::sin(1.0));
  for (uint32_t op : {0u, 13u}) {
    GuestContext bad = x87_with({1.0});
    x87_op(&bad, op);
    EXPECT_EQ(bad.exit_reason, 4u);
    EXPECT_EQ(bad.exit_detail, op);
    EXPECT_EQ(bad.x87_regs[0], 1.0);
  }
}

// ---- CPUID, RDTSC and the instruction stop --------------------------------------------------

struct ThreadFixture {
  std::shared_ptr<RuntimeState> rs = std::make_shared<RuntimeState>();
  GuestThreadState thread;
  ServiceTable table;
  GuestContext ctx;
  // The start time must be set before rdtsc measures from it, and the thread gets its runtime
  // before the table is filled from it. ctx.services points into this same object, so a copied
  // fixture would still use the original's table.
  ThreadFixture() {
    clock_gettime(CLOCK_MONOTONIC, &rs->start);
    thread.runtime = rs;
    fill_service_table(table, thread);
    ctx.services = &table;
  }
};

TEST(Cpuid, VendorLeafAndOneAnswerForEveryOtherLeaf) {
  ThreadFixture f;
  f.ctx.gpr[kEax] = 0;
  f.ctx.gpr[kEcx] = 5;
  cpuid(&f.ctx);
  char vendor[13] = {};
  std::memcpy(vendor, &f.ctx.gpr[kEbx], 4);
  std::memcpy(vendor + 4, &f.ctx.gpr[kEdx], 4);
  std::memcpy(vendor + 8, &f.ctx.gpr[kEcx], 4);
  EXPECT_STREQ(vendor, "GenuineIntel");
  EXPECT_EQ(f.ctx.gpr[kEax], 1u);
  for (uint32_t leaf : {1u, 2u, 0x80000000u}) {
    f.ctx.gpr[kEax] = leaf;
    f.ctx.gpr[kEcx] = 7;
    cpuid(&f.ctx);
    EXPECT_EQ(f.ctx.gpr[kEax], 0x680u);
    EXPECT_EQ(f.ctx.gpr[kEbx], 0u);
    EXPECT_EQ(f.ctx.gpr[kEcx], 0u);
    EXPECT_EQ(f.ctx.gpr[kEdx], 0x07808011u);
  }
  // A context that has already stopped is left alone: leaf 0 would otherwise put 1 in EAX.
  f.ctx.exit_reason = 2;
  f.ctx.gpr[kEax] = 0;
  cpuid(&f.ctx);
  EXPECT_EQ(f.ctx.gpr[kEax], 0u);
  GuestContext bare;
  cpuid(&bare);  // no service table: nothing
  EXPECT_EQ(bare.gpr[kEax], 0u);
}

TEST(Rdtsc, NanosecondsSinceStartNeverGoBack) {
  ThreadFixture f;
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    rdtsc(&f.ctx);
    // EDX is the high half. After about 4.3 seconds the count passes 2^32, and EAX alone would
    // seem to go back.
    uint64_t t = (uint64_t(f.ctx.gpr[kEdx]) << 32) | f.ctx.gpr[kEax];
    EXPECT_GE(t, last);
    last = t;
  }
  // One hour in nanoseconds is a loose bound that still catches a raw clock value, not reduced by
  // the start time, on a host that has been up for longer.
  EXPECT_LT(last, 3600ull * 1'000'000'000);
  f.rs->start.tv_sec += 100000;  // a start in the future reads 0
  rdtsc(&f.ctx);
  EXPECT_EQ(f.ctx.gpr[kEax], 0u);
  EXPECT_EQ(f.ctx.gpr[kEdx], 0u);
}

TEST(UnsupportedInstruction, StopsWithATrapAndKeepsTheFirstStop) {
  ThreadFixture f;
  unsupported_instruction(&f.ctx, 0x401234, 0);
  EXPECT_EQ(f.ctx.exit_reason, 4u);
  EXPECT_EQ(f.ctx.exit_detail, 0x401234u);
  EXPECT_EQ(f.thread.trap, TrapRecord(InstructionTrap{0x401234, 0}));
  unsupported_instruction(&f.ctx, 0x405000, 0);
  EXPECT_EQ(f.ctx.exit_detail, 0x401234u);
  EXPECT_EQ(f.thread.trap, TrapRecord(InstructionTrap{0x401234, 0}));
}

// ---- REP MOVS and REP STOS ------------------------------------------------------------------

// A 4 GiB reservation with the low and high 64 KiB readable and writable.
class BlockOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Reserving the whole 32-bit range lets a guest address be added straight to the base, and the
    // PROT_NONE middle makes a stray access fault. The suite's tests share this mapping, so bytes
    // carry over and a test that needs known contents must refill them.
    void* p = mmap(nullptr, 1ull << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    ASSERT_EQ(mprotect(base_, 0x10000, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(mprotect(base_ + 0xFFFF0000ull, 0x10000, PROT_READ | PROT_WRITE), 0);
  }
  static void TearDownTestSuite() { munmap(base_, 1ull << 32); }

  GuestContext context(uint32_t esi, uint32_t edi, uint32_t ecx, bool df, uint32_t eax = 0) {
    GuestContext ctx;
    ctx.memory_base = reinterpret_cast<uint64_t>(base_);
    ctx.gpr[kEsi] = esi;
    ctx.gpr[kEdi] = edi;
    ctx.gpr[kEcx] = ecx;
    ctx.gpr[kEax] = eax;
    ctx.eflags = 0x2 | (df ? 0x400 : 0);
    return ctx;
  }
  void fill_pattern() {
    // Both multipliers are odd, so 256 neighbouring bytes within a window all differ and a copy
    // shifted by fewer shows up. Address 0 holds 1 and 0xFFFF0000 holds 5.
    for (uint32_t i = 0; i < 0x10000; ++i) base_[i] = uint8_t(i * 7 + 1);
    for (uint32_t i = 0; i < 0x10000; ++i) base_[0xFFFF0000ull + i] = uint8_t(i * 13 + 5);
  }
  uint8_t& at(uint32_t a) { return base_[a]; }
  // Reads four consecutive host bytes without wrapping, so the address may be at most 0xFFFFFFFC.
  // An element that straddles the top has to be checked through at().
  uint32_t u32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, base_ + a, 4);
    return v;
  }

  static uint8_t* base_;
};
uint8_t* BlockOps::base_ = nullptr;

// The element loop the block operations must match, on a copy of the low window.
void reference_movs(std::vector<uint8_t>& m, uint32_t esi, uint32_t edi, uint32_t n, uint32_t w, bool df) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = df ? esi - i * w : esi + i * w, d = df ? edi - i * w : edi + i * w;
    uint8_t e[4];
    // The element is read whole before any byte is stored. With dwords one byte apart, copying
    // byte by byte would read back its own output and repeat the first byte.
    for (uint32_t k = 0; k < w; ++k) e[k] = m[s + k];
    for (uint32_t k = 0; k < w; ++k) m[d + k] = e[k];
  }
}

TEST_F(BlockOps, MovsMatchesTheElementLoopForEveryOverlap) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    uint32_t w = std::array<uint32_t, 3>{1, 2, 4}[rng() % 3];
    uint32_t n = rng() % 3 == 0 ? rng() % 8 : rng() % 600;
    bool df = rng() % 2;
    // Half the rounds keep the blocks within 20 bytes of each other to force overlaps, the rest
    // within 0x800. At most 599 * 4 = 0x95C bytes move from starts between 0x3800 and 0x67FE, so
    // both directions stay inside the low window.
    uint32_t esi = 0x4000 + rng() % 0x2000, edi = esi + (rng() % 2 ? int(rng() % 40) - 20 : int(rng() % 0x1000) - 0x800);
    fill_pattern();
    std::vector<uint8_t> expect(base_, base_ + 0x10000);
    reference_movs(expect, esi, edi, n, w, df);
    GuestContext ctx = context(esi, edi, n, df);
    rep_movs(&ctx, w);
    ASSERT_EQ(std::memcmp(expect.data(), base_, 0x10000), 0)
        << "w " << w << " n " << n << " df " << df << " esi " << esi << " edi " << edi;
    uint32_t moved = n * w;
    EXPECT_EQ(ctx.gpr[kEsi], df ? esi - moved : esi + moved);
    EXPECT_EQ(ctx.gpr[kEdi], df ? edi - moved : edi + moved);
    EXPECT_EQ(ctx.gpr[kEcx], 0u);
  }
}

TEST_F(BlockOps, Examples) {
  fill_pattern();
  // MOVSB that replicates its first byte.
  GuestContext a = context(0x1000, 0x1001, 4, false);
  uint8_t first = at(0x1000);
  rep_movs(&a, 1);
  // Each byte is read after the previous one was stored: 0x1002 takes the new value of 0x1001. A
  // copy with memmove semantics would shift the four bytes instead.
  for (uint32_t i = 0x1001; i <= 0x1004; ++i) EXPECT_EQ(at(i), first);
  // MOVSD backwards: the dwords at 0x2008, 0x2004, 0x2000.
  fill_pattern();
  uint32_t d0 = u32(0x2000), d1 = u32(0x2004), d2 = u32(0x2008);
  GuestContext b = context(0x2008, 0x3008, 3, true);
  rep_movs(&b, 4);
  EXPECT_EQ(u32(0x3000), d0);
  EXPECT_EQ(u32(0x3004), d1);
  EXPECT_EQ(u32(0x3008), d2);
  // The pointers end one element beyond the last one in the direction of travel: 0x2008 - 3 * 4 =
  // 0x1FFC.
  EXPECT_EQ(b.gpr[kEsi], 0x1FFCu);
  EXPECT_EQ(b.gpr[kEdi], 0x2FFCu);
  // STOSW stores the low word.
  GuestContext c = context(0, 0x5000, 3, false, 0x12345678);
  rep_stos(&c, 2);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(u32(0x5000 + 2 * i) & 0xFFFF, 0x5678u);
  // The byte just after the fill keeps its pattern. 0x5000 * 7 is a multiple of 256, so only the
  // offset 6 counts.
  EXPECT_EQ(at(0x5006), uint8_t(6 * 7 + 1));
  EXPECT_EQ(c.gpr[kEdi], 0x5006u);
  // STOSD backwards with bytes that differ.
  GuestContext d = context(0, 0x6008, 3, true, 0x11223344);
  rep_stos(&d, 4);
  EXPECT_EQ(u32(0x6000), 0x11223344u);
  EXPECT_EQ(u32(0x6004), 0x11223344u);
  EXPECT_EQ(u32(0x6008), 0x11223344u);
  EXPECT_EQ(d.gpr[kEdi], 0x5FFCu);
}

TEST_F(BlockOps, NothingHappensWithoutCountBaseOrValidWidth) {
  fill_pattern();
  std::vector<uint8_t> before(base_, base_ + 0x10000);
  GuestContext zero = context(0x1000, 0x2000, 0, false, 0xFF);
  rep_movs(&zero, 1);
  rep_stos(&zero, 1);
  GuestContext odd = context(0x1000, 0x2000, 8, false, 0xFF);
  rep_movs(&odd, 3);
  rep_stos(&odd, 8);
  GuestContext nobase = context(0x1000, 0x2000, 8, false, 0xFF);
  nobase.memory_base = 0;
  rep_movs(&nobase, 1);
  rep_stos(&nobase, 4);
  EXPECT_EQ(std::memcmp(before.data(), base_, 0x10000), 0);
  // A refused call leaves the count and pointers as they were, unlike a finished one, which leaves
  // ECX at 0.
  EXPECT_EQ(odd.gpr[kEcx], 8u);
  EXPECT_EQ(odd.gpr[kEdi], 0x2000u);
  EXPECT_EQ(nobase.gpr[kEcx], 8u);
  rep_movs(nullptr, 1);
  rep_stos(nullptr, 1);
}

TEST_F(BlockOps, AddressesWrapAtTheTopOfTheSpace) {
  fill_pattern();
  // Source runs from the last two bytes over the top to address 0.
  uint8_t s0 = at(0xFFFFFFFE), s1 = at(0xFFFFFFFF), s2 = at(0), s3 = at(1);
  GuestContext a = context(0xFFFFFFFE, 0x1000, 4, false);
  rep_movs(&a, 1);
  EXPECT_EQ(at(0x1000), s0);
  EXPECT_EQ(at(0x1001), s1);
  EXPECT_EQ(at(0x1002), s2);
  EXPECT_EQ(at(0x1003), s3);
  // 0xFFFFFFFE + 4 wraps to 2. Read straight through, the last two source bytes would lie beyond
  // the 4 GiB mapping.
  EXPECT_EQ(a.gpr[kEsi], 2u);
  EXPECT_EQ(a.gpr[kEdi], 0x1004u);
  // A dword fill over the top: 0xFFFFFFFC, then 0.
  GuestContext b = context(0, 0xFFFFFFFC, 2, false, 0xA1B2C3D4);
  rep_stos(&b, 4);
  EXPECT_EQ(u32(0xFFFFFFFC), 0xA1B2C3D4u);
  EXPECT_EQ(u32(0), 0xA1B2C3D4u);
  EXPECT_EQ(b.gpr[kEdi], 4u);
  // Backwards from address 2 down over 0 to the top; a dword element straddling the top
  // stores its bytes at 0xFFFFFFFE, 0xFFFFFFFF, 0, 1.
  fill_pattern();
  GuestContext c = context(0, 0xFFFFFFFE, 2, true, 0x44332211);
  rep_stos(&c, 4);
  EXPECT_EQ(at(0xFFFFFFFE), 0x11);
  EXPECT_EQ(at(0xFFFFFFFF), 0x22);
  EXPECT_EQ(at(0), 0x33);
  EXPECT_EQ(at(1), 0x44);
  EXPECT_EQ(u32(0xFFFFFFFA), 0x44332211u);
  EXPECT_EQ(c.gpr[kEdi], 0xFFFFFFF6u);
  // A backward copy whose destination crosses below address 0.
  fill_pattern();
  // The source dwords are saved before the copy. The second goes to 0 - 4, which wraps to
  // 0xFFFFFFFC, and EDI ends at 0 - 8.
  uint32_t w0 = u32(0x2000), w1 = u32(0x1FFC);
  GuestContext d = context(0x2000, 0, 2, true);
  rep_movs(&d, 4);
  EXPECT_EQ(u32(0), w0);
  EXPECT_EQ(u32(0xFFFFFFFC), w1);
  EXPECT_EQ(d.gpr[kEdi], 0xFFFFFFF8u);
}

}  // namespace
}  // namespace kavrin
