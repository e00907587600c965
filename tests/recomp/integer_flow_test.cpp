// Flags, loops, calls and faults across blocks and functions, on both hosts; and the flag
// liveness analysis.
#include <gtest/gtest.h>

#include <set>

#include "recomp/lifter/mod.h"
#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using enc::cat;
using enc::le32;
using harness::GuestCase;
using harness::GuestResult;

constexpr uint32_t kF1 = 0x401000;
constexpr uint32_t kF2 = 0x401100;
constexpr uint32_t kF3 = 0x401200;
constexpr uint32_t kSlotMaterialize = 4;

std::vector<uint8_t> rel32(uint8_t opcode, uint32_t at, uint32_t target) {
  return cat({{opcode}, le32(target - (at + 5))});
}

GuestResult lift_and_run(const SnippetProgram& p, cg::Arch arch, const GuestCase& c) {
  auto lifted = lift_snippets(p, arch);
  EXPECT_TRUE(lifted.ok()) << (lifted.ok() ? "" : lifted.error());
  if (!lifted) return {};
  for (const auto& f : lifted->compiled) EXPECT_EQ(f.unsupported_count, 0u);
  auto ran = run_case(lifted.value(), c);
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
  return ran.ok() ? ran.value() : GuestResult{};
}

size_t count_slot(const GuestResult& r, uint32_t slot) {
  size_t n = 0;
  for (const auto& c : r.calls) n += c.slot == slot;
  return n;
}

class IntegerFlow : public ::testing::TestWithParam<cg::Arch> {};

// producer; a block boundary; Jcc taken -> ECX 2, else ECX 1. The boundary is JMP +0 (the Jcc
// block's one way in, which hands the record over as it is), JZ +0 (two ways in, both to the
// same block: the record crosses in the context) or a JMP back to the Jcc block placed before the
// producer (one way in, from a block later in address order).
TEST_P(IntegerFlow, FlagsProducedInOneBlockAreReadInAnother) {
  struct Row {
    const char* what;
    std::vector<uint8_t> producer;
    uint8_t jcc;
    uint32_t eax, ebx, ecx, edx, eflags;
    bool taken;
  } rows[] = {
      {"cmp eax, ebx / jl: less", {0x39, 0xD8}, 0x7C, 1, 2, 0, 0, 0x2, true},
      {"cmp eax, ebx / jl: greater", {0x39, 0xD8}, 0x7C, 2, 1, 0, 0, 0x2, false},
      {"cmp eax, ebx / jl: signed", {0x39, 0xD8}, 0x7C, 0x80000000, 1, 0, 0, 0x2, true},
      {"cmp al, 0x80 / jl: compared at 8 bits", {0x3C, 0x80}, 0x7C, 0x7F, 0, 0, 0, 0x2, false},
      {"add eax, ebx / jb: carry", {0x01, 0xD8}, 0x72, 0xFFFFFFFF, 1, 0, 0, 0x2, true},
      {"add eax, ebx / je: zero", {0x01, 0xD8}, 0x74, 0xFFFFFFFF, 1, 0, 0, 0x2, true},
      {"test eax, eax / jbe: zero", {0x85, 0xC0}, 0x76, 0, 0, 0, 0, 0x801, true},
      {"test eax, eax / jbe: non-zero", {0x85, 0xC0}, 0x76, 5, 0, 0, 0, 0x801, false},
      {"test eax, eax / jo: never", {0x85, 0xC0}, 0x70, 0x80000000, 0, 0, 0, 0x800, false},
      {"test eax, eax / jno: always", {0x85, 0xC0}, 0x71, 0x80000000, 0, 0, 0, 0x800, true},
      {"inc eax / jo", {0x40}, 0x70, 0x7FFFFFFF, 0, 0, 0, 0x2, true},
      {"dec al / jo", {0xFE, 0xC8}, 0x70, 0x80, 0, 0, 0, 0x2, true},
      {"cmp eax, ebx; inc edx / jb: carry kept", {0x39, 0xD8, 0x42}, 0x72, 1, 2, 0, 0xFFFFFFFF, 0x2, true},
      {"cmp eax, ebx; inc edx / jb: no carry kept", {0x39, 0xD8, 0x42}, 0x72, 2, 1, 0, 0xFFFFFFFF, 0x3, false},
      {"inc eax / jb: the carry from before", {0x40}, 0x72, 0xFFFFFFFF, 0, 0, 0, 0x3, true},
      {"xor eax, eax / jp", {0x31, 0xC0}, 0x7A, 7, 0, 0, 0, 0x2, true},
      {"add ax, bx = 0x100 / jp: low byte only", {0x66, 0x01, 0xD8}, 0x7A, 0xFF, 1, 0, 0, 0x2, true},
      {"cmp eax, ebx; div ecx / jb: divide keeps flags", {0x39, 0xD8, 0xF7, 0xF1}, 0x72, 1, 2, 1, 0, 0x2, true},
      {"cmp eax, ebx; not eax / jb: not keeps flags", {0x39, 0xD8, 0xF7, 0xD0}, 0x72, 1, 2, 0, 0, 0x2, true},
      {"cmp eax, ebx; mul ecx / jo: multiply overflow", {0x39, 0xD8, 0xF7, 0xE1}, 0x70, 0x80000000, 0, 2, 0, 0x2, true},
  };
  enum Layout { kOneWayIn, kTwoWaysIn, kFromLater };
  for (const Layout layout : {kOneWayIn, kTwoWaysIn, kFromLater}) {
  for (const auto& row : rows) {
    const uint32_t n = static_cast<uint32_t>(row.producer.size());
    const bool one_way_in = layout != kTwoWaysIn;
    const std::vector<uint8_t> reader = cat({{row.jcc, 0x06, 0xB9}, le32(1), {0xF4, 0xB9}, le32(2), {0xF4}});
    std::vector<uint8_t> code;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    if (layout == kFromLater) {
      // JMP producer; reader; producer; JMP reader
      code = cat({{0xEB, 14}, reader, row.producer, {0xEB, static_cast<uint8_t>(0x100 - (16 + n))}});
      blocks = {{kF1, kF1 + 2}, {kF1 + 2, kF1 + 4}, {kF1 + 4, kF1 + 10}, {kF1 + 10, kF1 + 16},
                {kF1 + 16, kF1 + n + 18}};
    } else {
      code = cat({row.producer, {static_cast<uint8_t>(one_way_in ? 0xEB : 0x74), 0x00}, reader});
      blocks = {{kF1, kF1 + n + 2}, {kF1 + n + 2, kF1 + n + 4}, {kF1 + n + 4, kF1 + n + 10},
                {kF1 + n + 10, kF1 + n + 16}};
    }
    SnippetProgram p{{{kF1, code, blocks}}, {}, {}, {}};
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = row.eax;
    c.context.gpr[kEbx] = row.ebx;
    c.context.gpr[kEcx] = row.ecx;
    c.context.gpr[kEdx] = row.edx;
    c.context.eflags = row.eflags;
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
    EXPECT_EQ(r.context.gpr[kEcx], row.taken ? 2u : 1u) << row.what;
    // Through the context the record is materialised in the Jcc block; INC and DEC with a live
    // carry, and MUL, materialise once more before they write.
    const bool mul = row.producer.size() >= 2 && row.producer[row.producer.size() - 2] == 0xF7 &&
                     row.producer.back() == 0xE1;
    const bool writes_first = row.producer.back() == 0x42 || row.producer[0] == 0x40 || row.producer[0] == 0xFE || mul;
    // Handed over, an INC or DEC record still answers CF from EFLAGS only.
    const bool inc_carry = writes_first && !mul && row.jcc == 0x72;
    EXPECT_EQ(count_slot(r, kSlotMaterialize), (writes_first ? 1u : 0u) + (one_way_in ? inc_carry : 1u))
        << row.what << (layout == kOneWayIn ? ", one way in" : layout == kTwoWaysIn ? ", two ways in" : ", from later");
  }
  }
}

// TEST EDX, EDX; JZ over the producer; the producer leaves EAX = kAt; MOV ECX, [EAX+4]; MOV EBX,
// [EAX]; HLT. The loads are in a block of their own reached from two places: the producer's
// result wraps in 32 bits, so an upper half it left behind would put them 4 GiB away.
TEST_P(IntegerFlow, AddressesFromAnotherBlockWrapLikeTheRegister) {
  constexpr uint32_t kAt = 0x00500000;
  struct Row {
    const char* what;
    std::vector<uint8_t> producer;
    uint32_t eax, esi;
  } rows[] = {
      {"add eax, esi: carry out", {0x01, 0xF0}, kAt + 0x80000000u, 0x80000000u},
      {"lea eax, [eax+esi]: carry out", {0x8D, 0x04, 0x30}, kAt + 0x80000000u, 0x80000000u},
      {"sub eax, esi: borrow", {0x29, 0xF0}, 0x10, 0x10 - kAt},
      {"neg eax", {0xF7, 0xD8}, 0u - kAt, 0},
      {"not eax", {0xF7, 0xD0}, ~kAt, 0},
      {"shl eax, 4: bits out", {0xC1, 0xE0, 0x04}, 0xF0000000u | (kAt >> 4), 0},
      {"imul eax, esi: overflow", {0x0F, 0xAF, 0xC6}, 0x80000000u | (kAt >> 1), 2},
      {"inc eax", {0x40}, kAt - 1, 0},
      {"mov ax, si: upper half kept", {0x66, 0x89, 0xF0}, kAt | 0x1234, 0},
      {"bswap eax", {0x0F, 0xC8}, __builtin_bswap32(kAt), 0},
      {"push esi; pop eax", {0x56, 0x58}, 0, kAt},
      {"xchg eax, esi", {0x96}, 0, kAt},
  };
  for (const auto& row : rows) {
    const uint32_t n = static_cast<uint32_t>(row.producer.size());
    const std::vector<uint8_t> code =
        cat({{0x85, 0xD2, 0x74, static_cast<uint8_t>(n)}, row.producer, {0x8B, 0x48, 0x04, 0x8B, 0x18, 0xF4}});
    SnippetProgram p{{{kF1, code, {{kF1, kF1 + 4}, {kF1 + 4, kF1 + 4 + n}, {kF1 + 4 + n, kF1 + 10 + n}}}}, {}, {}, {}};
    for (const uint32_t edx : {1u, 0u}) {
      GuestCase c = default_case(kF1);
      c.context.gpr[kEax] = edx ? row.eax : kAt;
      c.context.gpr[kEsi] = row.esi;
      c.context.gpr[kEdx] = edx;
      c.memory.push_back({kAt, cat({le32(0x11111111), le32(0x22222222)})});
      GuestResult r = lift_and_run(p, GetParam(), c);
      EXPECT_EQ(r.context.gpr[kEbx], 0x11111111u) << row.what << ", edx " << edx;
      EXPECT_EQ(r.context.gpr[kEcx], 0x22222222u) << row.what << ", edx " << edx;
    }
  }
}

// CMP EAX, EBX; a block boundary; SETL CL; PUSH EAX; POPFD; HLT. POPFD replaces EFLAGS but
// leaves the record's fields, so they tell whether the record went through the context on its
// way to the reader: only where the reader has two ways in.
TEST_P(IntegerFlow, ARecordHandedToABlocksOneWayInStaysOutOfTheContext) {
  const std::vector<uint8_t> producer = {0x39, 0xD8};
  const std::vector<uint8_t> reader = {0x0F, 0x9C, 0xC1, 0x50, 0x9D, 0xF4};
  struct Row {
    const char* what;
    std::vector<uint8_t> code;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    bool through_context;
  } rows[] = {
      {"jmp +0", cat({producer, {0xEB, 0x00}, reader}), {{kF1, kF1 + 4}, {kF1 + 4, kF1 + 10}}, false},
      {"jz +0", cat({producer, {0x74, 0x00}, reader}), {{kF1, kF1 + 4}, {kF1 + 4, kF1 + 10}}, true},
      // JMP producer; reader; producer; JMP reader: the reader comes first in address order.
      {"reader first", cat({{0xEB, 0x06}, reader, producer, {0xEB, 0xF6}}),
       {{kF1, kF1 + 2}, {kF1 + 2, kF1 + 8}, {kF1 + 8, kF1 + 12}}, false},
  };
  for (const auto& row : rows) {
    SnippetProgram p{{{kF1, row.code, row.blocks}}, {}, {}, {}};
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = 1;
    c.context.gpr[kEbx] = 2;
    c.context.flag_op1 = 0xDEAD;
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
    EXPECT_EQ(r.context.gpr[kEcx], 1u) << row.what;
    EXPECT_EQ(r.context.eflags, 0x3u) << row.what;
    EXPECT_EQ(r.context.flag_op1, row.through_context ? 1u : 0xDEADu) << row.what;
  }
}

TEST_P(IntegerFlow, CountedLoopRunsInlineWithoutMaterialising) {
  // MOV ECX, 10; XOR EAX, EAX; L: ADD EAX, ECX; DEC ECX; JNZ L; CMP EAX, 55; HLT
  // Nothing reads CF after the DEC (ADD and CMP overwrite it), so it needs no EFLAGS.
  std::vector<uint8_t> code = cat({{0xB9}, le32(10), {0x31, 0xC0, 0x01, 0xC8, 0x49, 0x75, 0xFB, 0x83, 0xF8, 0x37, 0xF4}});
  SnippetProgram p{{{kF1, code, {{kF1, kF1 + 7}, {kF1 + 7, kF1 + 0xC}, {kF1 + 0xC, kF1 + 0x10}}}}, {}, {}, {}};
  GuestResult r = lift_and_run(p, GetParam(), default_case(kF1));
  EXPECT_EQ(r.context.exit_reason, 2u);
  EXPECT_EQ(r.context.gpr[kEax], 55u);
  EXPECT_EQ(r.context.gpr[kEcx], 0u);
  EXPECT_TRUE(r.calls.empty());
}

TEST_P(IntegerFlow, FlagsAndResultsFlowBetweenLiftedFunctions) {
  // f1: PUSH 7; PUSH 5; CALL f2; LEA ESP, [ESP+8]; SETL BL; SETE BH; HLT
  // f2: MOV EAX, [ESP+4]; CMP EAX, [ESP+8]; RET      (the caller reads the callee's flags)
  std::vector<uint8_t> f1 = cat({{0x6A, 0x07, 0x6A, 0x05}, rel32(0xE8, kF1 + 4, kF2),
                                 {0x8D, 0x64, 0x24, 0x08, 0x0F, 0x9C, 0xC3, 0x0F, 0x94, 0xC7, 0xF4}});
  std::vector<uint8_t> f2 = {0x8B, 0x44, 0x24, 0x04, 0x3B, 0x44, 0x24, 0x08, 0xC3};
  SnippetProgram p{{{kF1, f1, {}}, {kF2, f2, {}}}, {}, {}, {}};
  GuestCase c = default_case(kF1);
  c.context.gpr[kEbx] = 0xFFFFFFFF;
  GuestResult r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(r.context.exit_reason, 2u);
  EXPECT_EQ(r.context.gpr[kEax], 5u);
  EXPECT_EQ(r.context.gpr[kEbx], 0xFFFF0001u);  // BL = 5 < 7, BH = not equal
  EXPECT_EQ(r.context.gpr[kEsp], kStackTop);
}

TEST_P(IntegerFlow, CallsAndExitsSeeTheStateThePathLeft) {
  const std::vector<std::pair<uint32_t, uint32_t>> kJumpToReturnBlocks = {
      {kF1, kF1 + 4}, {kF1 + 4, kF1 + 9}, {kF1 + 9, kF1 + 10}, {kF1 + 10, kF1 + 17}};
  struct Row {
    const char* what;
    std::vector<uint8_t> f1, f2;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;  // of f1
    uint32_t eax, ebx, ecx;
    uint32_t eax_after, ecx_after, edx_after;
  } rows[] = {
      // CMP EAX, EBX; CALL f2; HLT.   f2: SBB ECX, ECX; RET   (the callee reads CF first)
      {"flags into a callee that reads them", cat({{0x39, 0xD8}, rel32(0xE8, kF1 + 2, kF2), {0xF4}}),
       {0x19, 0xC9, 0xC3}, {}, 3, 9, 5, 3, 0xFFFFFFFF, 0},
      {"flags into a callee that reads them, not taken", cat({{0x39, 0xD8}, rel32(0xE8, kF1 + 2, kF2), {0xF4}}),
       {0x19, 0xC9, 0xC3}, {}, 9, 3, 5, 9, 0, 0},
      // TEST ECX, ECX; JZ L; CALL f2; R: HLT; L: MOV EAX, 7; JMP R.   f2: RET
      // (R is a call's return and a jump target: the jump's EAX must reach the context)
      {"return address also reached by a jump", cat({{0x85, 0xC9, 0x74, 0x06}, rel32(0xE8, kF1 + 4, kF2),
                                                      {0xF4, 0xB8}, le32(7), {0xEB, 0xF8}}),
       {0xC3}, kJumpToReturnBlocks, 1, 0, 0, 7, 0, 0},
      {"return address reached from the call", cat({{0x85, 0xC9, 0x74, 0x06}, rel32(0xE8, kF1 + 4, kF2),
                                                     {0xF4, 0xB8}, le32(7), {0xEB, 0xF8}}),
       {0xC3}, kJumpToReturnBlocks, 1, 0, 2, 1, 2, 0},
      // PUSH 1; PUSH 2; PUSH 3; MOV EAX, [ESP+4]; POP ECX; POP EDX; MOV EBX, [ESP-8]; POP EBX; HLT
      {"a run of pushes and pops with ESP-relative operands",
       {0x6A, 0x01, 0x6A, 0x02, 0x6A, 0x03, 0x8B, 0x44, 0x24, 0x04, 0x59, 0x5A, 0x8B, 0x5C, 0x24, 0xF8, 0x5B, 0xF4},
       {0xC3}, {}, 0, 0, 0, 2, 3, 2},
  };
  for (const Row& row : rows) {
    SnippetProgram p{{{kF1, row.f1, row.blocks}, {kF2, row.f2, {}}}, {}, {}, {}};
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = row.eax;
    c.context.gpr[kEbx] = row.ebx;
    c.context.gpr[kEcx] = row.ecx;
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
    EXPECT_EQ(r.context.gpr[kEax], row.eax_after) << row.what;
    EXPECT_EQ(r.context.gpr[kEcx], row.ecx_after) << row.what;
    EXPECT_EQ(r.context.gpr[kEdx], row.edx_after) << row.what;
    EXPECT_EQ(r.context.gpr[kEsp], kStackTop) << row.what;
  }
}

TEST_P(IntegerFlow, ImportCallPassesItsIndexAndContinuesWithTheResult) {
  // PUSH 3; CALL [slot of B]; ADD EAX, 1; HLT     (B is stdcall: pops its argument)
  const std::vector<PeBuilder::Import> imports = {
      {"KERNEL32.dll", {PeBuilder::Thunk::named("A"), PeBuilder::Thunk::named("B")}}};
  const auto slots = snippet_builder({{{kF1, {0xC3}, {}}}, imports, {}, {}}).layout().iat_vas.at(0);
  std::vector<uint8_t> f1 = cat({{0x6A, 0x03, 0xFF, 0x15}, le32(slots[1]), {0x83, 0xC0, 0x01, 0xF4}});
  SnippetProgram p{{{kF1, f1, {}}}, imports, {}, {}};
  GuestCase c = default_case(kF1);
  c.scripts.push_back(script_return(ServiceSlot::CallImport, 1, 4, 41));
  GuestResult r = lift_and_run(p, GetParam(), c);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].slot, static_cast<uint32_t>(ServiceSlot::CallImport));
  EXPECT_EQ(r.calls[0].a, 1u);
  EXPECT_EQ(r.calls[0].gpr[kEsp], kStackTop - 8);  // argument and return address
  EXPECT_EQ(r.context.gpr[kEax], 42u);
  EXPECT_EQ(r.context.gpr[kEsp], kStackTop);
  EXPECT_EQ(r.context.exit_reason, 2u);
}

TEST_P(IntegerFlow, FlagsPassThroughImportCallsAndDieBeforeCalleesThatWriteThemFirst) {
  const std::vector<PeBuilder::Import> imports = {{"KERNEL32.dll", {PeBuilder::Thunk::named("A")}}};
  const uint32_t slot = snippet_builder({{{kF1, {0xC3}, {}}}, imports, {}, {}}).layout().iat_vas.at(0).at(0);
  struct Row {
    const char* what;
    std::vector<uint8_t> f1, f2;
    uint32_t eax, ebx;
    uint32_t ecx_after;
    size_t materialised;
  } rows[] = {
      // CMP EAX, EBX; CALL [slot]; SBB ECX, ECX; HLT: the handler leaves the CMP's carry alone.
      {"carry across an import call, below", cat({{0x39, 0xD8, 0xFF, 0x15}, le32(slot), {0x19, 0xC9, 0xF4}}), {0xC3},
       1, 2, 0xFFFFFFFF, 1},
      {"carry across an import call, above", cat({{0x39, 0xD8, 0xFF, 0x15}, le32(slot), {0x19, 0xC9, 0xF4}}), {0xC3},
       2, 1, 0, 1},
      // INC ECX; CALL f2; HLT.   f2: XOR EAX, EAX; RET   (the callee writes every flag first, so
      // the INC needs no carry from EFLAGS)
      {"inc before a callee that writes the flags", cat({{0x41}, rel32(0xE8, kF1 + 1, kF2), {0xF4}}), {0x31, 0xC0, 0xC3},
       0, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SnippetProgram p{{{kF1, row.f1, {}}, {kF2, row.f2, {}}}, imports, {}, {}};
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = row.eax;
    c.context.gpr[kEbx] = row.ebx;
    if (row.f1[2] == 0xFF) c.scripts.push_back(script_return(ServiceSlot::CallImport, 0, 0, row.eax));
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
    EXPECT_EQ(r.context.gpr[kEcx], row.ecx_after) << row.what;
    EXPECT_EQ(count_slot(r, kSlotMaterialize), row.materialised) << row.what;
  }
}

// f2: CMP EAX, EBX; RET, reached from f1 directly, through f3 or through a pointer; f1 then
// reads the carry with SBB ECX, ECX (or writes the flags first). Or f1 compares and f3 reads the
// carry at its entry. Returns that lead to a reader keep the record, calls to a reader flush it;
// the others drop it.
TEST_P(IntegerFlow, CallsAndReturnsKeepTheFlagsOnlyWhereSomeCodeReadsThem) {
  const std::vector<uint8_t> f2 = {0x39, 0xD8, 0xC3};
  const std::vector<uint8_t> read_carry = {0x19, 0xC9, 0xF4};  // SBB ECX, ECX; HLT
  const std::vector<uint8_t> compare = {0x39, 0xD8};            // CMP EAX, EBX
  const std::vector<uint8_t> esi_f2 = cat({{0xBE}, le32(kF2)});
  const std::vector<uint8_t> esi_f3 = cat({{0xBE}, le32(kF3)});
  struct Row {
    const char* what;
    std::vector<uint8_t> f1, f3;
    uint32_t ecx_after;
    std::set<uint32_t> quiet_returns, quiet_entries;  // of f2 and f3
  } rows[] = {
      {"a direct call", cat({rel32(0xE8, kF1, kF2), read_carry}), {0xC3}, 0xFFFFFFFF, {kF3}, {kF2, kF3}},
      {"a tail jump", cat({rel32(0xE8, kF1, kF3), read_carry}), rel32(0xE9, kF3, kF2), 0xFFFFFFFF, {}, {kF2}},
      {"a call before a return", cat({rel32(0xE8, kF1, kF3), read_carry}), cat({rel32(0xE8, kF3, kF2), {0xC3}}),
       0xFFFFFFFF, {}, {kF2, kF3}},
      {"a call through a register", cat({esi_f2, {0xFF, 0xD6}, read_carry}), {0xC3}, 0xFFFFFFFF, {}, {kF2}},
      {"a jump through a register", cat({rel32(0xE8, kF1, kF3), read_carry}), cat({esi_f2, {0xFF, 0xE6}}),
       0xFFFFFFFF, {}, {kF2}},
      // XOR ECX, ECX; HLT: nothing reads what f2 leaves.
      {"no reader", cat({rel32(0xE8, kF1, kF2), {0x31, 0xC9, 0xF4}}), {0xC3}, 0, {kF2, kF3}, {kF2, kF3}},
      // f3 returns at once: the compare's record passes through it to the SBB.
      {"a call that passes the flags", cat({compare, rel32(0xE8, kF1 + 2, kF3), read_carry}), {0xC3}, 0xFFFFFFFF,
       {kF2}, {kF2}},
      // XOR EAX, EAX; HLT after the call.
      {"a callee that reads at its entry", cat({compare, rel32(0xE8, kF1 + 2, kF3), {0x31, 0xC0, 0xF4}}), read_carry,
       0xFFFFFFFF, {kF2, kF3}, {kF2}},
      {"a callee through a register that reads at its entry", cat({compare, esi_f3, {0xFF, 0xD6, 0x31, 0xC0, 0xF4}}),
       read_carry, 0xFFFFFFFF, {kF2, kF3}, {kF2}},
  };
  for (const Row& row : rows) {
    SnippetProgram p{{{kF1, row.f1, {}}, {kF2, f2, {}}, {kF3, row.f3, {}}}, {}, {}, {}};
    auto pe = parse_pe32(snippet_builder(p).build());
    ASSERT_TRUE(pe.ok());
    ProgramFlags program =
        program_flags(pe.value(), program_graphs(pe.value(), snippet_functions(p), {}), {}, {}, {kF1, kF2, kF3});
    program.quiet_returns.erase(kF1);  // no caller at all
    program.quiet_entries.erase(kF1);
    EXPECT_EQ(program.quiet_returns, row.quiet_returns) << row.what;
    EXPECT_EQ(program.quiet_entries, row.quiet_entries) << row.what;
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = 1;
    c.context.gpr[kEbx] = 2;
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
    EXPECT_EQ(r.context.gpr[kEcx], row.ecx_after) << row.what;
  }
}

// f1: CALL f3; ADD EAX, EBX; HLT, and f4: MOV EAX, 7; MOV EBX, 5; RET. Registers come back as
// values, except from entries that may end in a jump the runtime makes (through a register) and
// those that jump straight to such an entry. Calls and jumps between the two kinds keep them all.
TEST_P(IntegerFlow, RegistersComeBackAsValuesUnlessTheEntryMayEndInAJumpTheRuntimeMakes) {
  constexpr uint32_t kF4 = 0x401300;
  const std::vector<uint8_t> f1 = cat({rel32(0xE8, kF1, kF3), {0x01, 0xD8, 0xF4}});
  const std::vector<uint8_t> f4 = {0xB8, 7, 0, 0, 0, 0xBB, 5, 0, 0, 0, 0xC3};
  const std::vector<uint8_t> esi_f4 = cat({{0xBE}, le32(kF4), {0xFF, 0xE6}});  // MOV ESI, f4; JMP ESI
  struct Row {
    const char* what;
    std::vector<uint8_t> f2, f3;
    uint32_t eax_after;
    std::set<uint32_t> register_returns;
    std::vector<std::pair<uint32_t, uint32_t>> f3_blocks;
  } rows[] = {
      // CALL f4; INC EBX; RET
      {"a call", {0xC3}, cat({rel32(0xE8, kF3, kF4), {0x43, 0xC3}}), 13, {kF1, kF2, kF3, kF4}},
      {"a straight jump", {0xC3}, rel32(0xE9, kF3, kF4), 12, {kF1, kF2, kF3, kF4}},
      {"a jump through a register", {0xC3}, esi_f4, 12, {kF1, kF2, kF4}},
      {"a straight jump to an entry that jumps through a register", esi_f4, rel32(0xE9, kF3, kF2), 12, {kF1, kF4}},
      // TEST EAX, EAX; JNZ over the JMP; JMP f4; MOV ESI, f4; JMP ESI (EAX is 0: the JMP f4)
      {"a straight jump from an entry that may jump through a register", {0xC3},
       cat({{0x85, 0xC0, 0x75, 0x05}, rel32(0xE9, kF3 + 4, kF4), esi_f4}), 12, {kF1, kF2, kF4},
       {{kF3, kF3 + 4}, {kF3 + 4, kF3 + 9}, {kF3 + 9, kF3 + 16}}},
  };
  for (const Row& row : rows) {
    SnippetProgram p{{{kF1, f1, {}}, {kF2, row.f2, {}}, {kF3, row.f3, row.f3_blocks}, {kF4, f4, {}}}, {}, {}, {}};
    auto pe = parse_pe32(snippet_builder(p).build());
    ASSERT_TRUE(pe.ok());
    const ProgramFlags program =
        program_flags(pe.value(), program_graphs(pe.value(), snippet_functions(p), {}), {}, {}, {kF1, kF2, kF3, kF4});
    EXPECT_EQ(program.register_returns, row.register_returns) << row.what;
    GuestResult r = lift_and_run(p, GetParam(), default_case(kF1));
    EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
    EXPECT_EQ(r.context.gpr[kEax], row.eax_after) << row.what;
  }
}

TEST_P(IntegerFlow, DivideErrorsStopTheThreadWithAGuestException) {
  // f1: CALL f2; MOV EBX, 1; HLT.   f2: CMP EAX, EBX; <divide>; MOV EAX, 0x99; HLT
  struct Row {
    const char* what;
    std::vector<uint8_t> divide;
    uint32_t eax, edx, ecx;
    bool faults;
  } rows[] = {
      {"div by zero", {0xF7, 0xF1}, 7, 0, 0, true},
      {"div quotient too wide", {0xF7, 0xF1}, 0, 1, 1, true},
      {"idiv most negative by -1", {0xF7, 0xF9}, 0, 0x80000000, 0xFFFFFFFF, true},
      {"idiv 8-bit quotient too wide", {0xF6, 0xF9}, 0x8000, 0, 0xFF, true},
      {"idiv cl by zero", {0xF6, 0xF9}, 0x1234, 0, 0x100, true},
      {"div that fits", {0xF7, 0xF1}, 7, 0, 2, false},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> f0 = cat({rel32(0xE8, kF1, kF2), {0xBB}, le32(1), {0xF4}});
    std::vector<uint8_t> f1 = cat({{0x39, 0xD8}, row.divide, {0xB8}, le32(0x99), {0xF4}});
    SnippetProgram p{{{kF1, f0, {}}, {kF2, f1, {}}}, {}, {}, {}};
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = row.eax;
    c.context.gpr[kEdx] = row.edx;
    c.context.gpr[kEcx] = row.ecx;
    c.context.gpr[kEbx] = 5;
    GuestResult r = lift_and_run(p, GetParam(), c);
    if (!row.faults) {
      EXPECT_EQ(r.context.exit_reason, 2u) << row.what;
      EXPECT_EQ(r.context.gpr[kEdx], 1u) << row.what;
      continue;
    }
    EXPECT_EQ(r.context.exit_reason, static_cast<uint32_t>(ExitReason::GuestException)) << row.what;
    EXPECT_EQ(r.context.exit_detail, kF2 + 2) << row.what;
    EXPECT_EQ(r.context.gpr[kEax], row.eax) << row.what;  // nothing written
    EXPECT_EQ(r.context.gpr[kEdx], row.edx) << row.what;
    EXPECT_EQ(r.context.gpr[kEbx], 5u) << row.what;        // the caller stopped at its exit check
    EXPECT_EQ(r.context.gpr[kEsp], kStackTop - 4) << row.what;
    // The CMP's record reached the context, so the flags at the fault can still be computed.
    EXPECT_EQ(r.context.flag_kind, static_cast<uint32_t>(FlagKind::Sub)) << row.what;
    EXPECT_EQ(r.context.flag_op1, row.eax) << row.what;
    EXPECT_EQ(r.context.flag_op2, 5u) << row.what;
  }
}

TEST_P(IntegerFlow, ConditionalBranchOutOfTheFunctionGoesThroughATrampoline) {
  // f1: CMP EAX, EBX; JB f2; MOV EAX, 1; HLT.   f2: MOV ECX, EAX; HLT  (reached as a tail call)
  std::vector<uint8_t> f1 = cat({{0x39, 0xD8, 0x0F, 0x82}, le32(kF2 - (kF1 + 8)), {0xB8}, le32(1), {0xF4}});
  SnippetProgram p{{{kF1, f1, {{kF1, kF1 + 8}, {kF1 + 8, kF1 + 14}}}, {kF2, {0x89, 0xC1, 0xF4}, {}}}, {}, {}, {}};
  for (auto [eax, ebx, ecx_after] : {std::tuple{3u, 9u, 3u}, {9u, 3u, 0u}}) {
    GuestCase c = default_case(kF1);
    c.context.gpr[kEax] = eax;
    c.context.gpr[kEbx] = ebx;
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.exit_reason, 2u);
    EXPECT_EQ(r.context.gpr[kEcx], ecx_after);
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST_P(IntegerFlow, LoopeAndLoopneStopOnTheFlagOrTheCounter) {
  // L: INC EAX; CMP EAX, 5; LOOPNE L; HLT     (stops at EAX 5, or when ECX runs out)
  std::vector<uint8_t> code = {0x40, 0x83, 0xF8, 0x05, 0xE0, 0xFA, 0xF4};
  SnippetProgram p{{{kF1, code, {{kF1, kF1 + 6}, {kF1 + 6, kF1 + 7}}}}, {}, {}, {}};
  for (auto [ecx, eax_after, ecx_after] : {std::tuple{100u, 5u, 95u}, {3u, 3u, 0u}}) {
    GuestCase c = default_case(kF1);
    c.context.gpr[kEcx] = ecx;
    GuestResult r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.context.gpr[kEax], eax_after);
    EXPECT_EQ(r.context.gpr[kEcx], ecx_after);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, IntegerFlow, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

// A call through a pointer may reach any function, but not an entry shared inside one: those are
// reached by jumps, so one that reads the flags at its entry leaves such calls quiet.
TEST(ProgramFlagsTest, OnlyFunctionsThatReadAtTheirEntryMakeCallsThroughPointersLoud) {
  const std::vector<uint8_t> f1 = cat({{0xBE}, le32(kF2), {0xFF, 0xD6, 0xC3}});  // MOV ESI, f2; CALL ESI; RET
  const std::vector<uint8_t> f2 = {0x39, 0xD8, 0xC3};
  struct Row {
    const char* what;
    std::vector<uint8_t> f3;
    std::vector<SharedEntry> shared;
    bool indirect_quiet;
  } rows[] = {
      // TEST ECX, ECX; JMP 5 / 4: RET / 5: JZ 8 / 7: RET / 8: RET, entered again at 5 from elsewhere.
      {"a shared entry that reads ZF", {0x85, 0xC9, 0xEB, 0x01, 0xC3, 0x74, 0x01, 0xC3, 0xC3}, {{kF3 + 5, kF3}}, true},
      {"a function that reads ZF", {0x74, 0x01, 0xC3, 0xC3}, {}, false},
      {"no reader", {0x85, 0xC9, 0xEB, 0x01, 0xC3, 0x74, 0x01, 0xC3, 0xC3}, {}, true},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;  // one block a branch
    if (row.f3.size() == 9) blocks = {{kF3, kF3 + 4}, {kF3 + 4, kF3 + 5}, {kF3 + 5, kF3 + 7}, {kF3 + 7, kF3 + 8}, {kF3 + 8, kF3 + 9}};
    SnippetProgram p{{{kF1, f1, {}}, {kF2, f2, {}}, {kF3, row.f3, blocks}}, {}, {}, {}};
    auto pe = parse_pe32(snippet_builder(p).build());
    ASSERT_TRUE(pe.ok());
    EntrySet entries{kF1, kF2, kF3};
    for (const SharedEntry& s : row.shared) entries.insert(s.entry);
    const ProgramFlags program =
        program_flags(pe.value(), program_graphs(pe.value(), snippet_functions(p), {}), row.shared, {}, entries);
    EXPECT_EQ(program.indirect_quiet, row.indirect_quiet) << row.what;
  }
}

// --- Flag liveness ----------------------------------------------------------------------------

std::vector<Instruction> decode_all(const std::vector<uint8_t>& bytes, uint32_t va = kF1) {
  std::vector<Instruction> out;
  Decoder dec(bytes, va);
  while (!dec.at_end()) out.push_back(dec.next());
  return out;
}

TEST(FlagLiveness, PerInstructionKillsAndUses) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    LiveOut end;
    std::vector<bool> status, carry;  // after each instruction
  } rows[] = {
      {"add eax, 1 / sub ebx, 2 / je: the add is dead", {0x83, 0xC0, 0x01, 0x83, 0xEB, 0x02, 0x74, 0x00},
       {false, false}, {false, true, false}, {false, false, false}},
      {"cmp / call / je: a call reads everything", cat({{0x39, 0xD8}, rel32(0xE8, kF1 + 2, kF2), {0x74, 0x00}}),
       {false, false}, {true, true, false}, {true, false, false}},
      {"inc ecx / jb: carry live through the inc, jb reads only it", {0x41, 0x72, 0x00}, {false, false},
       {false, false}, {true, false}},
      {"cmp / stc / jb: stc kills the carry only", {0x39, 0xD8, 0xF9, 0x72, 0x00}, {false, false},
       {false, false, false}, {false, true, false}},
      {"cmp / stc / jz: the status group lives through stc", {0x39, 0xD8, 0xF9, 0x74, 0x00}, {false, false},
       {true, true, false}, {false, false, false}},
      {"cmp / bt eax, ecx / jb: bt kills the carry only", {0x39, 0xD8, 0x0F, 0xA3, 0xC8, 0x72, 0x00}, {false, false},
       {false, false, false}, {false, true, false}},
      {"cmp / bt eax, ecx / jz: bt keeps ZF", {0x39, 0xD8, 0x0F, 0xA3, 0xC8, 0x74, 0x00}, {false, false},
       {true, true, false}, {false, false, false}},
      {"cmp / ja: ja reads both", {0x39, 0xD8, 0x77, 0x00}, {false, false}, {true, false}, {true, false}},
      {"cmp / shl eax, cl / jz: a zero count keeps the flags", {0x39, 0xD8, 0xD3, 0xE0, 0x74, 0x00}, {false, false},
       {true, true, false}, {false, false, false}},
      {"cmp / shl eax, 32 / jz: kills nothing", {0x39, 0xD8, 0xC1, 0xE0, 0x20, 0x74, 0x00}, {false, false},
       {true, true, false}, {false, false, false}},
      {"cmp / shl eax, 3 / jz: kills both", {0x39, 0xD8, 0xC1, 0xE0, 0x03, 0x74, 0x00}, {false, false},
       {false, true, false}, {false, false, false}},
      {"cmp / mov / ret: a return reads everything", {0x39, 0xD8, 0x89, 0xC8, 0xC3}, {false, false},
       {true, true, false}, {true, true, false}},
      {"cmp / adc: adc reads the carry", {0x39, 0xD8, 0x11, 0xC8}, {false, false}, {true, false}, {true, false}},
  };
  for (const auto& row : rows) {
    const auto insns = decode_all(row.bytes);
    const InstructionLiveness live = block_flag_liveness(insns, row.end);
    EXPECT_EQ(live.status, row.status) << row.what;
    EXPECT_EQ(live.carry, row.carry) << row.what;
  }
}

struct LivenessFixture {
  PeImage pe;
  DiscoveredFunction function;
  std::vector<uint32_t> starts;
};

LivenessFixture fixture(const std::vector<uint8_t>& code, const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  LivenessFixture f;
  auto parsed = parse_pe32(snippet_builder({{{kF1, code, {}}}, {}, {}, {}}).build());
  EXPECT_TRUE(parsed.ok());
  f.pe = parsed.value();
  f.function.entry = kF1;
  for (auto [s, e] : blocks) {
    f.function.blocks[s] = {s, e};
    f.starts.push_back(s);
  }
  return f;
}

TEST(FlagLiveness, FunctionMapsConvergeOverLoopsAndStayLiveWhereUnknown) {
  {
    // 0: MOV EAX, 1 / 5: L: DEC EAX; JNE L / 8: CMP EAX, EBX; RET
    std::vector<uint8_t> code = {0xB8, 0x01, 0x00, 0x00, 0x00, 0x48, 0x75, 0xFD, 0x39, 0xD8, 0xC3};
    auto f = fixture(code, {{kF1, kF1 + 5}, {kF1 + 5, kF1 + 8}, {kF1 + 8, kF1 + 11}});
    FlagLiveness maps = function_flag_liveness(f.pe, f.function, f.starts);
    // The CMP kills everything before the RET reads it.
    EXPECT_FALSE(maps.status.at(kF1 + 8));
    EXPECT_FALSE(maps.carry.at(kF1 + 8));
    // DEC kills nothing, so the loop's JNE keeps the status group live up to the entry; no
    // path reads CF.
    EXPECT_TRUE(maps.status.at(kF1 + 5));
    EXPECT_FALSE(maps.carry.at(kF1 + 5));
    EXPECT_TRUE(maps.status.at(kF1));
    EXPECT_FALSE(maps.carry.at(kF1));
  }
  {
    // A block ending in JMP out of the function: live at its end; a start that cannot be
    // decoded: live there.
    std::vector<uint8_t> code = cat({{0x90}, rel32(0xE9, kF1 + 1, kF3), {0xFE, 0xF8}});
    auto f = fixture(code, {{kF1, kF1 + 6}, {kF1 + 6, kF1 + 8}});
    FlagLiveness maps = function_flag_liveness(f.pe, f.function, f.starts);
    EXPECT_TRUE(maps.status.at(kF1));
    EXPECT_TRUE(maps.carry.at(kF1));
    EXPECT_TRUE(maps.status.at(kF1 + 6));
    EXPECT_TRUE(status_live_in(maps, 0x12345678));  // missing: live
  }
  {
    // A block falling into a block whose flags are dead: dead at its own end.
    // 0: NOP / 1: CMP EAX, EBX; RET   -> at 1 nothing is live (CMP kills before RET reads)
    std::vector<uint8_t> code = {0x90, 0x39, 0xD8, 0xC3};
    auto f = fixture(code, {{kF1, kF1 + 1}, {kF1 + 1, kF1 + 4}});
    FlagLiveness maps = function_flag_liveness(f.pe, f.function, f.starts);
    EXPECT_FALSE(maps.status.at(kF1));
    EXPECT_FALSE(maps.carry.at(kF1));
  }
  {
    // A jump through a recovered table reads what its cases read, not everything.
    // 0: CMP EAX, 2; JA 15 / 5: JMP [0x402000 + EAX*4] / 12: CMP EAX, EBX; RET / 15: XOR EAX, EAX;
    // RET / 18: SETB AL; RET
    std::vector<uint8_t> code = {0x83, 0xF8, 0x02, 0x77, 0x0A, 0xFF, 0x24, 0x85, 0x00, 0x20, 0x40, 0x00,
                                 0x39, 0xD8, 0xC3, 0x31, 0xC0, 0xC3, 0x0F, 0x92, 0xC0, 0xC3};
    auto f = fixture(code, {{kF1, kF1 + 5}, {kF1 + 5, kF1 + 12}, {kF1 + 12, kF1 + 15}, {kF1 + 15, kF1 + 18},
                            {kF1 + 18, kF1 + 22}});
    struct Row {
      const char* what;
      std::vector<uint32_t> cases;  // empty: no recovered table
      bool live;
    };
    const Row rows[] = {
        {"cases that write the flags first", {kF1 + 12, kF1 + 15, kF1 + 12}, false},
        {"a case that reads CF", {kF1 + 12, kF1 + 18}, true},
        {"a case outside the function", {kF1 + 15, kF3}, true},
        {"no recovered table", {}, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      JumpTableMap tables;
      if (!row.cases.empty()) tables[kF1 + 5] = JumpTable{row.cases, kF1 + 5, 0x402000};
      CallFlagEffects calls;
      calls.tables = &tables;
      FlagLiveness maps = function_flag_liveness(f.pe, f.function, f.starts, &calls);
      EXPECT_EQ(maps.status.at(kF1 + 5), row.live);
      EXPECT_EQ(maps.carry.at(kF1 + 5), row.live);
    }
  }
}

}  // namespace
}  // namespace kavrin::test
