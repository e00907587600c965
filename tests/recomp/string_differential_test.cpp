// String instructions against the reference CPU on both hosts: byte, word and dword forms in both
// directions, single and repeated, long REP MOVS and REP STOS through the runner's block services,
// REPE/REPNE CMPS and SCAS over data planted to stop at a chosen element.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using namespace enc;

constexpr uint8_t kOpSize = 0x66;
constexpr uint8_t kRep = 0xF3;
constexpr uint8_t kRepne = 0xF2;

enum class Kind : uint8_t { Move, Store, Load, Compare, Scan };
enum class Stop : uint8_t { None, WhileEqual, WhileNotEqual };

struct Opcode {
  Kind kind;
  uint8_t byte_opcode;  // the word and dword forms are the next opcode
  const char* name;
};

const Opcode kOpcodes[] = {
    {Kind::Move, 0xA4, "movs"}, {Kind::Store, 0xAA, "stos"}, {Kind::Load, 0xAC, "lods"},
    {Kind::Compare, 0xA6, "cmps"}, {Kind::Scan, 0xAE, "scas"},
};

// ESI and EDI inside the data window, a small count, either direction; for compares and scans
// the first k elements match (REPE) or differ (REPNE) and element k breaks the run.
std::function<void(Rng&, CpuState&)> string_setup(Kind kind, uint32_t width, Stop stop, bool overlap = false) {
  return [=](Rng& rng, CpuState& s) {
    const uint32_t si = 0x24 + rng.below(0x39), di = overlap ? si + width * (1 + rng.below(3)) : 0x24 + rng.below(0x39);
    s.gpr[ESI] = kDiffData + si;
    s.gpr[EDI] = kDiffData + di;
    s.gpr[ECX] = rng.chance(15) ? 0 : 1 + rng.below(8);
    if (rng.chance(50)) s.eflags |= flag::DF;
    if (stop == Stop::None && kind != Kind::Compare && kind != Kind::Scan) return;
    const bool down = s.eflags & flag::DF;
    const uint32_t count = stop == Stop::None ? 1 : s.gpr[ECX];
    const uint32_t k = rng.below(count + 1);
    for (uint32_t i = 0; i <= k && i < 9; ++i) {
      const uint32_t off = uint32_t(int32_t(i * width) * (down ? -1 : 1));
      uint8_t* d = &s.data[di + off];
      const uint8_t* a = kind == Kind::Compare ? &s.data[si + off] : reinterpret_cast<const uint8_t*>(&s.gpr[EAX]);
      bool equal = stop == Stop::WhileNotEqual ? i == k : i < k;
      if (stop == Stop::None) equal = rng.chance(50);
      std::memmove(d, a, width);
      if (!equal) d[rng.below(width)] ^= uint8_t(1 + rng.below(255));
    }
  };
}

std::vector<InstructionForm> string_forms() {
  std::vector<InstructionForm> out;
  for (const Opcode& op : kOpcodes) {
    for (uint32_t width : {1u, 2u, 4u}) {
      const char suffix = width == 1 ? 'b' : width == 2 ? 'w' : 'd';
      const std::string name = std::string(op.name) + suffix;
      std::vector<uint8_t> bytes = {uint8_t(op.byte_opcode + (width == 1 ? 0 : 1))};
      if (width == 2) bytes.insert(bytes.begin(), kOpSize);
      auto with = [&](uint8_t prefix) { return cat({{prefix}, bytes}); };
      InstructionForm single{name, bytes, 0, string_setup(op.kind, width, Stop::None), false};
      // A single compare leaves a subtraction record that answers every condition inline.
      single.inline_conditions = op.kind == Kind::Compare || op.kind == Kind::Scan;
      out.push_back(std::move(single));
      switch (op.kind) {
        case Kind::Move:
        case Kind::Store:
          out.push_back({"rep " + name, with(kRep), 0, string_setup(op.kind, width, Stop::None), false});
          out.push_back({"rep " + name + " /* overlapping */", with(kRep), 0, string_setup(op.kind, width, Stop::None, true),
                         false});
          out.push_back({"repne " + name + " /* an inline loop, ZF plays no part */", with(kRepne), 0,
                         string_setup(op.kind, width, Stop::None, true), false});
          break;
        case Kind::Load:
          out.push_back({"rep " + name, with(kRep), 0, string_setup(op.kind, width, Stop::None), false});
          break;
        case Kind::Compare:
        case Kind::Scan:
          out.push_back({"repe " + name, with(kRep), 0, string_setup(op.kind, width, Stop::WhileEqual), false});
          out.push_back({"repne " + name, with(kRepne), 0, string_setup(op.kind, width, Stop::WhileNotEqual), false});
          break;
      }
    }
  }
  // A segment override changes nothing: the runner's FS base is far from the data.
  out.push_back({"fs: lodsd", {0x64, 0xAD}, 0, string_setup(Kind::Load, 4, Stop::None), false});
  out.push_back({"es: rep movsb", {0x26, kRep, 0xA4}, 0, string_setup(Kind::Move, 1, Stop::None), false});
  // A loop that runs no iteration keeps the flags of the instruction before, pending or not.
  const auto sub = cat({{0x29}, reg_reg(EBX, EDX)});  // sub edx, ebx
  out.push_back({"sub edx, ebx; repe cmpsb", cat({sub, {kRep, 0xA6}}), 0, string_setup(Kind::Compare, 1, Stop::WhileEqual),
                 false});
  out.push_back({"sub edx, ebx; repne scasd", cat({sub, {kRepne, 0xAF}}), 0,
                 string_setup(Kind::Scan, 4, Stop::WhileNotEqual), false});
  out.push_back({"sub edx, ebx; rep stosw", cat({sub, {kRep, kOpSize, 0xAB}}), 0, string_setup(Kind::Store, 2, Stop::None),
                 false});
  out.push_back({"sub edx, ebx; rep lodsb", cat({sub, {kRep, 0xAC}}), 0, string_setup(Kind::Load, 1, Stop::None), false});
  return out;
}

class StringDifferential : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(StringDifferential, StringInstructionsMatchTheReferenceCpu) { run_differential(GetParam(), string_forms()); }

// REP MOVS and REP STOS run up to 32 elements inline and hand longer runs to one service call
// with the element width; either way ECX ends 0 and the pending record answers a condition after.
TEST_P(StringDifferential, OnlyLongRepMovsAndRepStosCallTheBlockServices) {
  struct Row {
    const char* name;
    uint8_t opcode[2];
    uint32_t ecx;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
  };
  const uint32_t movs = uint32_t(ServiceSlot::RepMovs), stos = uint32_t(ServiceSlot::RepStos);
  const Row rows[] = {
      {"rep movsd", {kRep, 0xA5}, 0, {}},
      {"rep movsd", {kRep, 0xA5}, 32, {}},
      {"rep movsd", {kRep, 0xA5}, 33, {{movs, 4}}},
      {"rep stosw", {kRep, kOpSize}, 3, {}},
      {"rep stosw", {kRep, kOpSize}, 0x10000, {{stos, 2}}},
      {"rep stosb", {kRep, 0xAA}, 0x1000, {{stos, 1}}},
  };
  for (const Row& row : rows) {
    // cmp eax, ebx; <the row>; setb [kDiffData]; hlt
    std::vector<uint8_t> code = cat({{0x39}, reg_reg(EBX, EAX), {row.opcode[0], row.opcode[1]}});
    if (row.opcode[1] == kOpSize) code.push_back(0xAB);
    code = cat({code, {0x0F, 0x92, 0x05}, le32(kDiffData), {0xF4}});
    SnippetProgram p;
    p.functions.push_back({kTextVa, code, {}});
    auto lifted = lift_snippets(p, GetParam());
    ASSERT_TRUE(lifted.ok()) << lifted.error();
    harness::GuestCase c = default_case(kTextVa);
    c.context.gpr[kEax] = 1;
    c.context.gpr[kEbx] = 2;
    c.context.gpr[kEcx] = row.ecx;
    c.context.gpr[kEsi] = 0x00700000;
    c.context.gpr[kEdi] = 0x00780000;
    c.watches.push_back({kDiffData, 1});
    auto r = run_case(lifted.value(), c);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    for (const auto& call : r->calls) {
      if (call.slot != uint32_t(ServiceSlot::MaterializeFlags)) calls.emplace_back(call.slot, call.a);
    }
    const std::string what = std::string(row.name) + " ecx " + std::to_string(row.ecx);
    EXPECT_EQ(calls, row.calls) << what;
    EXPECT_EQ(r->context.exit_reason, uint32_t(ExitReason::Halt)) << what;
    EXPECT_EQ(r->context.gpr[kEcx], 0u) << what;
    const uint32_t width = row.opcode[1] == 0xA5 ? 4 : row.opcode[1] == kOpSize ? 2 : 1;
    EXPECT_EQ(r->context.gpr[kEdi], 0x00780000 + row.ecx * width) << what;
    EXPECT_EQ(r->memory.at(0).bytes.at(0), 1) << what << ": CF of the compare";
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, StringDifferential, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
