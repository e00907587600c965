// The runtime's EFLAGS materialisation against the lifter's inline conditions: for every flag
// kind the lifter leaves as a record (add, sub, logic, inc, dec) and every size, one program evaluates all sixteen conditions inline (SETcc right after the
// producer), another leaves the lazy record in the context (HLT right after it); materialising
// that record must give the same sixteen answers.
#include <gtest/gtest.h>

#include "core/eflags.h"
#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using enc::cat;
using enc::le32;
using harness::GuestCase;
using harness::GuestResult;

constexpr uint32_t kF = 0x401000;
// The base of sixteen result bytes, one for each condition code: code cc is stored at kOut + cc,
// so ZF's code 4 lands at 0x00500004.
constexpr uint32_t kOut = 0x00500000;

// `kind` and `size` (in bytes) are what the lifted code must leave in the context's flag_kind and
// flag_size.
struct Producer {
  std::string name;
  FlagKind kind;
  uint32_t size;
  std::vector<uint8_t> bytes;  // operates on EAX (or AL, AX) with EBX
};

std::vector<Producer> producers() {
  std::vector<Producer> out;
  // One ModRM byte serves all three widths, as 0x66 narrows the 32-bit opcode to 16 bits. 0xD8
  // names EAX as destination and EBX as source; for 0xFE and 0xFF its middle bits pick the
  // operation instead, so 0xC0 is INC and 0xC8 is DEC.
  auto sized = [&](std::string name, FlagKind kind, uint8_t op8, uint8_t op32, uint8_t modrm) {
    out.push_back({name, kind, 1, {op8, modrm}});
    out.push_back({name, kind, 2, {0x66, op32, modrm}});
    out.push_back({name, kind, 4, {op32, modrm}});
  };
  sized("add eax, ebx", FlagKind::Add, 0x00, 0x01, 0xD8);
  sized("sub eax, ebx", FlagKind::Sub, 0x28, 0x29, 0xD8);
  sized("and eax, ebx", FlagKind::Logic, 0x20, 0x21, 0xD8);
  sized("inc eax", FlagKind::Inc, 0xFE, 0xFF, 0xC0);
  sized("dec eax", FlagKind::Dec, 0xFE, 0xFF, 0xC8);
  return out;
}

struct Inputs {
  uint32_t eax, ebx, ecx, eflags;
};

std::vector<Inputs> inputs() {
  // Pairs sit on the edges of different widths: 0xFF + 1 is zero with a carry as a byte, but 0x100
  // without one as a dword.
  const uint32_t values[][2] = {{0, 0},           {1, 1},          {0xFF, 1},       {0x80, 1},
                                {0x7F, 0x80},     {0xFFFF, 1},     {0x8000, 0x8000}, {0x7FFFFFFF, 1},
                                {0x80000000, 1},  {0xFFFFFFFF, 1}, {0x12345678, 0x9ABCDEF0},
                                {0x0F0F0F0F, 0xF0F0F0F0}};
  const uint32_t counts[] = {0, 1, 4, 7, 8, 9, 15, 16, 17, 31, 33};
  std::vector<Inputs> out;
  uint32_t i = 0;
  for (const auto& v : values) {
    // Each pair runs with the six arithmetic flags all clear (0x2) and all set (0x8D7). INC and
    // DEC keep the incoming CF, so the carry conditions after them depend on this start value.
    for (uint32_t eflags : {0x2u, 0x8D7u}) {
      out.push_back({v[0], v[1], counts[i++ % std::size(counts)], eflags});
    }
  }
  for (uint32_t count : counts) out.push_back({0x80000081, 0, count, 0x2});
  for (uint32_t count : counts) out.push_back({0x40004001, 0, count, 0x8D7});
  return out;
}

class FlagMaterialisation : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(FlagMaterialisation, RecordInTheContextAnswersEveryConditionAsInlineCode) {
  const std::vector<Inputs> in = inputs();
  for (const Producer& p : producers()) {
    // producer; SETcc [kOut + cc] for cc = 0..15; HLT
    std::vector<uint8_t> inline_code = p.bytes;
    // SETcc leaves the flags alone, so all sixteen can follow one producer. ModRM 0x05 addresses
    // an absolute disp32.
    for (uint8_t cc = 0; cc < 16; ++cc) inline_code = cat({inline_code, {0x0F, uint8_t(0x90 + cc), 0x05}, le32(kOut + cc)});
    inline_code.push_back(0xF4);
    std::vector<uint8_t> record_code = cat({p.bytes, {0xF4}});

    std::vector<GuestCase> cases;
    for (const Inputs& v : in) {
      GuestCase c = default_case(kF);
      c.context.gpr[kEax] = v.eax;
      c.context.gpr[kEbx] = v.ebx;
      c.context.gpr[kEcx] = v.ecx;
      c.context.eflags = v.eflags;
      // SETcc writes only 0 or 1, so a byte still 0xEE means its store never happened and the
      // comparison fails.
      c.memory.push_back({kOut, std::vector<uint8_t>(16, 0xEE)});
      c.watches.push_back({kOut, 16});
      cases.push_back(c);
    }
    // Both programs start at kF, which lets one case list drive them and makes result i of each
    // belong to input i.
    auto inline_prog = lift_snippets({{{kF, inline_code, {}}}, {}, {}, {}}, GetParam());
    auto record_prog = lift_snippets({{{kF, record_code, {}}}, {}, {}, {}}, GetParam());
    ASSERT_TRUE(inline_prog.ok() && record_prog.ok()) << p.name;
    auto inline_runs = run_batch(*inline_prog, cases);
    auto record_runs = run_batch(*record_prog, cases);
    ASSERT_TRUE(inline_runs.ok() && record_runs.ok()) << p.name;
    for (size_t i = 0; i < in.size(); ++i) {
      const GuestResult& a = (*inline_runs)[i];
      // A copy, because materialising rewrites the context. Kind and size must be checked before
      // that call, which resets flag_kind to 0.
      GuestContext ctx = (*record_runs)[i].context;
      std::string what = p.name + " size " + std::to_string(p.size) + " case " + std::to_string(i);
      ASSERT_EQ(ctx.exit_reason, 2u) << what;
      EXPECT_EQ(ctx.flag_kind, static_cast<uint32_t>(p.kind)) << what;
      EXPECT_EQ(ctx.flag_size, p.size) << what;
      materialize_eflags(ctx);
      EXPECT_EQ(ctx.flag_kind, 0u) << what;
      for (uint32_t cc = 0; cc < 16; ++cc) {
        // The cast relies on Condition being numbered like the low four bits of the SETcc opcode.
        EXPECT_EQ(a.memory[0].bytes[cc], condition_holds(ctx.eflags, static_cast<Condition>(cc)) ? 1 : 0) << what << " cc " << cc;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, FlagMaterialisation, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
