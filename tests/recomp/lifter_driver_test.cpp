// The lifter driver, the guest-state ABI and the control transfers that need no integer
// instructions, run on both hosts through the harness.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "recomp/lifter/mod.h"
#include "tests/recomp/lift_harness.h"
#include "tests/support/files.h"

namespace kavrin::test {
namespace {

using harness::GuestCase;
using harness::GuestResult;
using harness::kNoValue;
using harness::ServiceScript;

constexpr uint32_t kF1 = 0x401000;
constexpr uint32_t kF2 = 0x401100;
constexpr uint32_t kUnknown = 0x401300;
constexpr uint32_t kCallerReturn = 0xDEADBEEF;

std::vector<uint8_t> rel32(uint8_t opcode, uint32_t at, uint32_t target) {
  const uint32_t d = target - (at + 5);
  return {opcode, uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A case whose stack holds the caller's return address, with recognisable registers.
GuestCase start_case(uint32_t entry) {
  GuestCase c = default_case(entry);
  for (uint32_t i = 0; i < 8; ++i) {
    if (i != kEsp) c.context.gpr[i] = 0x1000 * (i + 1) + i;
  }
  c.memory.push_back({kStackTop, le32(kCallerReturn)});
  return c;
}

struct RunOutcome {
  LiftedProgram program;
  GuestResult result;
};

RunOutcome lift_and_run(const SnippetProgram& p, cg::Arch arch, GuestCase c) {
  auto lifted = lift_snippets(p, arch);
  EXPECT_TRUE(lifted.ok()) << (lifted.ok() ? "" : lifted.error());
  if (!lifted) return {};
  auto ran = run_case(lifted.value(), std::move(c));
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
  if (!ran) return {std::move(lifted.value()), {}};
  return {std::move(lifted.value()), std::move(ran.value())};
}

std::vector<uint32_t> slots_called(const GuestResult& r) {
  std::vector<uint32_t> s;
  for (const auto& c : r.calls) s.push_back(c.slot);
  return s;
}

constexpr uint32_t kSlotCallVa = 1, kSlotCallImport = 2, kSlotCpuid = 6, kSlotUnsupported = 8;

// The unknown callee longjmps to `eip` with ESP at the stack's top and EAX 1.
ServiceScript longjmp_from_unknown(uint32_t eip) {
  ServiceScript jump;
  jump.slot = kSlotCallVa;
  jump.arg = kUnknown;
  jump.set_exit_reason = 7;
  jump.set_eip = eip;
  jump.set_esp = kStackTop;
  jump.set_eax = 1;
  return jump;
}

class LifterRun : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(LifterRun, ReturnPopsIntoEipAndKeepsRegisters) {
  struct Row {
    std::vector<uint8_t> bytes;
    uint32_t esp_after;
  } rows[] = {
      {{0xC3}, kStackTop + 4},              /* RET */
      {{0xC2, 0x08, 0x00}, kStackTop + 12}, /* RET 8 */
      {{0xC2, 0xFC, 0xFF}, kStackTop + 4 + 0xFFFC}, /* RET imm16 zero-extended */
  };
  for (const auto& row : rows) {
    SnippetProgram p{{{kF1, row.bytes, {}}}, {}, {}, {}};
    GuestCase c = start_case(kF1);
    RunOutcome r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
    EXPECT_EQ(r.result.context.gpr[kEsp], row.esp_after);
    EXPECT_EQ(r.result.context.exit_reason, 0u);
    for (uint32_t i = 0; i < 8; ++i) {
      if (i != kEsp) {
        EXPECT_EQ(r.result.context.gpr[i], c.context.gpr[i]) << "register " << i;
      }
    }
    EXPECT_TRUE(r.result.calls.empty());
    ASSERT_EQ(r.program.compiled.size(), 1u);
    EXPECT_EQ(r.program.compiled[0].unsupported_count, 0u);
  }
}

TEST_P(LifterRun, HaltStopsWithReasonTwoAndStoresRegisters) {
  SnippetProgram p{{{kF1, {0x0F, 0xA2, 0xF4}, {}}}, {}, {}, {}};  // CPUID; HLT
  RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
  EXPECT_EQ(r.result.context.exit_reason, 2u);
  EXPECT_EQ(r.result.context.gpr[kEax], 0x11111111u);  // written by the service, reloaded, stored
  EXPECT_EQ(r.result.context.gpr[kEdx], 0x44444444u);
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop);
  EXPECT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotCpuid});
}

TEST_P(LifterRun, Ud2Int3AndUndecodableBytesStopThroughTheService) {
  struct Row {
    std::vector<uint8_t> bytes;
    uint32_t at;
    uint64_t counted;
  } rows[] = {
      {{0x0F, 0x0B, 0xC3}, kF1, 0},      /* UD2: not counted */
      {{0xCC, 0xC3}, kF1, 0},            /* INT3: not counted */
      {{0x90, 0xFE, 0xF8, 0xC3}, kF1 + 1, 1}, /* undecodable (FE /7): counted, returns at once */
  };
  for (const auto& row : rows) {
    SnippetProgram p{{{kF1, row.bytes, {}}}, {}, {}, {}};
    RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
    ASSERT_EQ(r.result.calls.size(), 1u);
    EXPECT_EQ(r.result.calls[0].slot, kSlotUnsupported);
    EXPECT_EQ(r.result.calls[0].a, row.at);
    EXPECT_EQ(r.result.calls[0].b, 0u);
    EXPECT_EQ(r.result.context.exit_reason, 4u);
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop);  // the RET after it never ran
    EXPECT_EQ(r.program.compiled[0].unsupported_count, row.counted);
  }
}

TEST_P(LifterRun, UnhandledInstructionContinuesUntilTheNextExitCheck) {
  // INT 2Eh (no lifter), CPUID (runs: no exit check before it), CALL unknown (the service
  // does nothing while an exit reason is set; the exit check then returns), HLT never runs.
  SnippetProgram p{{{kF1, cat({{0xCD, 0x2E, 0x0F, 0xA2}, rel32(0xE8, kF1 + 4, kUnknown), {0xF4}}), {}}}, {}, {}, {}};
  RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
  EXPECT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotUnsupported, kSlotCpuid, kSlotCallVa}));
  EXPECT_EQ(r.result.context.exit_reason, 4u);
  EXPECT_EQ(r.result.context.exit_detail, kF1);
  EXPECT_EQ(r.program.compiled[0].unsupported_count, 1u);
}

TEST_P(LifterRun, DirectCallsArePatchedAndRegistersFlowThroughTheContext) {
  // f1: CALL f2; RET 4.   f2: CPUID; RET.
  SnippetProgram p{{{kF1, cat({rel32(0xE8, kF1, kF2), {0xC2, 0x04, 0x00}}), {}}, {kF2, {0x0F, 0xA2, 0xC3}, {}}},
                   {}, {}, {}};
  GuestCase c = start_case(kF1);
  c.watches.push_back({kStackTop - 4, 4});
  RunOutcome r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(r.result.context.exit_reason, 0u);
  EXPECT_EQ(r.result.context.eip, kCallerReturn);
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 8);
  EXPECT_EQ(r.result.context.gpr[kEax], 0x11111111u);
  ASSERT_EQ(r.result.memory.size(), 1u);
  EXPECT_EQ(r.result.memory[0].bytes, le32(kF1 + 5));  // the pushed return address
  // One relocation to f2, recorded and patched by the writer.
  ASSERT_EQ(r.program.compiled[0].relocations.size(), 1u);
  EXPECT_EQ(r.program.compiled[0].relocations[0].target, kF2);
  EXPECT_EQ(r.program.compiled[0].relocations[0].kind,
            GetParam() == cg::Arch::X86_64 ? RelocKind::X86Rel32 : RelocKind::AArch64Imm26);
  EXPECT_EQ(r.program.contents.relocations.size(), 1u);
  EXPECT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotCpuid});
}

TEST_P(LifterRun, JumpToAnotherFunctionIsATailCall) {
  // f1: JMP f2 (no exit check after it).   f2: CPUID; RET.
  SnippetProgram p{{{kF1, rel32(0xE9, kF1, kF2), {}}, {kF2, {0x0F, 0xA2, 0xC3}, {}}}, {}, {}, {}};
  RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
  EXPECT_EQ(r.result.context.eip, kCallerReturn);
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
  EXPECT_EQ(r.result.context.gpr[kEcx], 0x33333333u);
  ASSERT_EQ(r.program.compiled[0].relocations.size(), 1u);
  EXPECT_EQ(r.program.compiled[0].relocations[0].target, kF2);
  EXPECT_EQ(r.program.compiled[0].relocations[0].kind,
            GetParam() == cg::Arch::X86_64 ? RelocKind::X86Rel32 : RelocKind::AArch64Imm26);  // B
}

// f1 runs on into f2's entry in the middle of its one block (as code after a call that never
// returns does): from there it is f2's code, reached by a tail call, and no other function
// compiles a copy of it, so none of f2's blocks becomes an entry shared by both.
TEST_P(LifterRun, CodeRunningIntoAnotherEntryTransfersThere) {
  // f1: MOV EAX, 5; f2: TEST EAX, EAX; JZ done; INC EAX; done: RET.
  const uint32_t f2 = kF1 + 5, inc = kF1 + 9, done = kF1 + 10;
  const std::vector<uint8_t> tail = {0x85, 0xC0, 0x74, 0x01, 0x40, 0xC3};
  const std::vector<std::pair<uint32_t, uint32_t>> blocks = {{inc, done + 1}, {done, done + 1}};
  auto with = [&](uint32_t start) {
    auto b = blocks;
    b.insert(b.begin(), {start, inc});
    return b;
  };
  SnippetProgram p{{{kF1, cat({{0xB8, 5, 0, 0, 0}, tail}), with(kF1)}, {f2, tail, with(f2)}}, {}, {}, {}};
  auto pe = parse_pe32(snippet_builder(p).build());
  ASSERT_TRUE(pe.ok());
  EXPECT_TRUE(shared_entries(program_graphs(pe.value(), snippet_functions(p), {}), {}).empty());
  struct Row {
    uint32_t entry, eax, eax_after;
  } rows[] = {{kF1, 0, 6}, {f2, 0, 0}, {f2, 3, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    GuestCase c = start_case(row.entry);
    c.context.gpr[kEax] = row.eax;
    RunOutcome r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.result.context.gpr[kEax], row.eax_after);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
    ASSERT_EQ(r.program.compiled.size(), 2u);
    ASSERT_EQ(r.program.compiled[0].relocations.size(), 1u);
    EXPECT_EQ(r.program.compiled[0].relocations[0].target, f2);
  }
}

// A call, a jump and a jump into code two functions share, each to code that sets EAX and ECX
// before reading them, reads EDX and leaves EBX to the caller: what it reads is stored, what it
// sets is its own, and EBX lives across it.
TEST_P(LifterRun, RegistersLiveAcrossTransfersToEntries) {
  constexpr uint32_t kF3 = 0x401200, kF4 = 0x401280, kShared = 0x401300;
  const std::vector<uint8_t> set_up = {0xB8, 7, 0, 0, 0, 0xBA, 9, 0, 0, 0, 0xBB, 5, 0, 0, 0};  // EAX 7, EDX 9, EBX 5
  const std::vector<uint8_t> callee = {0x89, 0xD0, 0xB9, 3, 0, 0, 0, 0x01, 0xC8};  // MOV EAX, EDX; MOV ECX, 3; ADD EAX, ECX
  const std::vector<uint8_t> add_ebx_ret = {0x01, 0xD8, 0xC3};
  const uint32_t shared_end = kShared + uint32_t(callee.size() + add_ebx_ret.size());
  SnippetProgram p{{{kF1, cat({set_up, rel32(0xE8, kF1 + 15, kF2), add_ebx_ret}), {}},
                    {kF2, cat({callee, {0xC3}}), {}},
                    {kF3, cat({set_up, rel32(0xE9, kF3 + 15, kShared)}), {{kF3, kF3 + 20}, {kShared, shared_end}}},
                    {kF4, rel32(0xE9, kF4, kShared), {{kF4, kF4 + 5}, {kShared, shared_end}}}},
                   {},
                   {},
                   {{kShared, cat({callee, add_ebx_ret})}}};
  for (uint32_t entry : {kF1, kF3}) {
    SCOPED_TRACE(entry);
    RunOutcome r = lift_and_run(p, GetParam(), start_case(entry));
    EXPECT_EQ(r.result.context.gpr[kEax], 17u);
    EXPECT_EQ(r.result.context.gpr[kEcx], 3u);
    EXPECT_EQ(r.result.context.gpr[kEdx], 9u);
    EXPECT_EQ(r.result.context.gpr[kEbx], 5u);
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
    EXPECT_EQ(r.result.context.exit_reason, 0u);
  }
  auto lifted = lift_snippets(p, GetParam());
  ASSERT_TRUE(lifted.ok());
  bool shared_compiled = false;
  for (const auto& f : lifted.value().compiled) shared_compiled |= f.entry == kShared;
  EXPECT_TRUE(shared_compiled);
}

// Which registers code sets before anything can read them, from its straight-line start.
TEST(LifterEntryRegisters, SetFirstOnlyWhenWrittenWholeBeforeAnyRead) {
  const uint8_t eax = 1u << kEax, ecx = 1u << kEcx;
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t set;
  } rows[] = {
      {"mov eax, [esp+4]; mov ecx, 5", {0x8B, 0x44, 0x24, 0x04, 0xB9, 5, 0, 0, 0, 0xC3}, uint8_t(eax | ecx)},
      {"push ebx; mov ebx, edx; mov edx, 1; mov eax, 1", {0x53, 0x89, 0xD3, 0xBA, 1, 0, 0, 0, 0xB8, 1, 0, 0, 0, 0xC3}, eax},
      {"mov eax, [eax]", {0x8B, 0x00, 0xC3}, 0},
      {"mov al, 1; mov eax, 2", {0xB0, 0x01, 0xB8, 2, 0, 0, 0, 0xC3}, 0},
      {"xor eax, eax", {0x31, 0xC0, 0xC3}, 0},
      {"movzx ecx, byte [edx]; lea edx, [ecx+1]", {0x0F, 0xB6, 0x0A, 0x8D, 0x51, 0x01, 0xC3}, ecx},
      {"mov esp, ebp; mov eax, 1: never ESP", {0x89, 0xEC, 0xB8, 1, 0, 0, 0, 0xC3}, eax},
      {"call: stops", cat({rel32(0xE8, kF1, kF2), {0xB8, 1, 0, 0, 0, 0xC3}}), 0},
      {"jne: stops", {0x75, 0x00, 0xB8, 1, 0, 0, 0, 0xC3}, 0},
      {"cdq (implicit EDX): stops", {0x99, 0xB8, 1, 0, 0, 0, 0xC3}, 0},
      {"push fs: stops", {0x0F, 0xA0, 0xB8, 1, 0, 0, 0, 0xC3}, 0},
      {"mov ecx, 1; cpuid; mov eax, 1", {0xB9, 1, 0, 0, 0, 0x0F, 0xA2, 0xB8, 1, 0, 0, 0, 0xC3}, ecx},
  };
  for (const auto& row : rows) {
    auto pe = parse_pe32(snippet_builder({{{kF1, row.bytes, {}}}, {}, {}, {}}).build());
    ASSERT_TRUE(pe.ok());
    EXPECT_EQ(gprs_set_first(pe.value(), kF1), row.set) << row.name;
  }
}

// Which arguments (words above the return address) code reads in its straight-line start before
// anything else could fault: its callers pass those in registers.
TEST(LifterEntryRegisters, StackWordsReadFirst) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t words;
  } rows[] = {
      {"mov eax, [esp+4]; mov ecx, [esp+8]", {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x4C, 0x24, 0x08, 0xC3}, 0b11},
      {"push esi; push ebx; sub esp, 4; mov esi, [esp+0x10]; mov ebx, [esp+0x14]",
       {0x56, 0x53, 0x83, 0xEC, 0x04, 0x8B, 0x74, 0x24, 0x10, 0x8B, 0x5C, 0x24, 0x14, 0xC3}, 0b11},
      {"push ebp; mov ebp, esp; mov eax, [ebp+8]", {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0xC3}, 0b01},
      {"mov eax, [esp+8]", {0x8B, 0x44, 0x24, 0x08, 0xC3}, 0b10},
      {"sub esp, 8; add esp, 8; mov eax, [esp+4]", {0x83, 0xEC, 0x08, 0x83, 0xC4, 0x08, 0x8B, 0x44, 0x24, 0x04, 0xC3},
       0b01},
      {"mov edx, [esp+4]; mov [esp+8], edx", {0x8B, 0x54, 0x24, 0x04, 0x89, 0x54, 0x24, 0x08, 0xC3}, 0b01},
      {"mov eax, [esp+12]: not taken", {0x8B, 0x44, 0x24, 0x0C, 0xC3}, 0},
      {"mov ecx, [eax] first: may fault", {0x8B, 0x08, 0x8B, 0x44, 0x24, 0x04, 0xC3}, 0},
      {"mov ax, [esp+4]: part of the word", {0x66, 0x8B, 0x44, 0x24, 0x04, 0xC3}, 0},
      {"fld qword [esp+4]: stops", {0xDD, 0x44, 0x24, 0x04, 0xC3}, 0},
      {"and esp, -16: ESP unknown", {0x83, 0xE4, 0xF0, 0x8B, 0x44, 0x24, 0x04, 0xC3}, 0},
      {"lea eax, [esp+4]; mov eax, [eax]", {0x8D, 0x44, 0x24, 0x04, 0x8B, 0x00, 0xC3}, 0},
      {"lea ecx, [eax+4]; mov eax, [esp+4]", {0x8D, 0x48, 0x04, 0x8B, 0x44, 0x24, 0x04, 0xC3}, 0b01},
      {"call: stops", cat({rel32(0xE8, kF1, kF2), {0x8B, 0x44, 0x24, 0x04, 0xC3}}), 0},
  };
  for (const auto& row : rows) {
    auto pe = parse_pe32(snippet_builder({{{kF1, row.bytes, {}}}, {}, {}, {}}).build());
    ASSERT_TRUE(pe.ok());
    EXPECT_EQ(stack_words_read_first(pe.value(), kF1), row.words) << row.name;
  }
}

// f2 reads both its arguments first, so its callers pass them in registers; it then overwrites
// one and reads it again. Called directly and through a register (its context entry).
TEST_P(LifterRun, ArgumentsPassedInRegistersAreWhatMemoryHolds) {
  // f1: PUSH 5; PUSH 9; CALL f2; ADD ESP, 8; MOV EBX, EAX; PUSH 20; PUSH 30; MOV EDX, f2;
  //     CALL EDX; ADD ESP, 8; RET.
  // f2: PUSH ESI; MOV EAX, [ESP+8]; MOV ECX, [ESP+12]; MOV DWORD [ESP+8], 100;
  //     ADD EAX, [ESP+8]; SUB EAX, ECX; POP ESI; RET.
  const std::vector<uint8_t> f1 = cat({{0x6A, 0x05, 0x6A, 0x09}, rel32(0xE8, kF1 + 4, kF2),
                                       {0x83, 0xC4, 0x08, 0x89, 0xC3, 0x6A, 0x14, 0x6A, 0x1E, 0xBA}, le32(kF2),
                                       {0xFF, 0xD2, 0x83, 0xC4, 0x08, 0xC3}});
  const std::vector<uint8_t> f2 = {0x56, 0x8B, 0x44, 0x24, 0x08, 0x8B, 0x4C, 0x24, 0x0C, 0xC7, 0x44, 0x24, 0x08,
                                   0x64, 0x00, 0x00, 0x00, 0x03, 0x44, 0x24, 0x08, 0x29, 0xC8, 0x5E, 0xC3};
  SnippetProgram p{{{kF1, f1, {}}, {kF2, f2, {}}}, {}, {}, {}};
  GuestCase c = start_case(kF1);
  c.context.call_first = kF1;
  c.context.call_count = kF2 + 1 - kF1;
  c.watches.push_back({kStackTop - 8, 4});
  RunOutcome r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(r.result.context.exit_reason, 0u);
  EXPECT_EQ(r.result.context.gpr[kEbx], 9u + 100 - 5);
  EXPECT_EQ(r.result.context.gpr[kEax], 30u + 100 - 20);
  ASSERT_EQ(r.result.memory.size(), 1u);
  EXPECT_EQ(r.result.memory[0].bytes, le32(100));
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
}

TEST_P(LifterRun, ExitCheckAfterACallStopsTheCaller) {
  // f1: CALL f2; CPUID; RET.   f2: HLT.
  SnippetProgram p{{{kF1, cat({rel32(0xE8, kF1, kF2), {0x0F, 0xA2, 0xC3}}), {}}, {kF2, {0xF4}, {}}}, {}, {}, {}};
  RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
  EXPECT_EQ(r.result.context.exit_reason, 2u);
  EXPECT_TRUE(r.result.calls.empty());
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop - 4);
}

TEST_P(LifterRun, CallToAnUnknownTargetGoesThroughCallVa) {
  // CALL unknown; HLT. Unscripted the runtime answers UnmappedTarget; scripted it returns.
  SnippetProgram p{{{kF1, cat({rel32(0xE8, kF1, kUnknown), {0xF4}}), {}}}, {}, {}, {}};
  {
    RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
    ASSERT_EQ(r.result.calls.size(), 1u);
    EXPECT_EQ(r.result.calls[0].slot, kSlotCallVa);
    EXPECT_EQ(r.result.calls[0].a, kUnknown);
    EXPECT_EQ(r.result.calls[0].gpr[kEsp], kStackTop - 4);  // pushed and stored before the call
    EXPECT_EQ(r.result.context.exit_reason, 3u);
  }
  {
    GuestCase c = start_case(kF1);
    c.scripts.push_back(script_return(ServiceSlot::CallVa, kUnknown, 0, 77));
    RunOutcome r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(r.result.context.exit_reason, 2u);  // came back, went on to HLT
    EXPECT_EQ(r.result.context.gpr[kEax], 77u);    // reloaded after the service
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop);
  }
}

TEST_P(LifterRun, CallsAndJumpsToAnImportStubGoToTheImportDirectly) {
  // f1: CALL stub_b; JMP stub_a, each stub a JMP [slot]: the row calls and stack effects of
  // CALL [slot] and JMP [slot], and no transfer into the stubs' own code (no relocation).
  const std::vector<PeBuilder::Import> imports{{"KERNEL32.dll", {PeBuilder::Thunk::named("A"), PeBuilder::Thunk::named("B")}}};
  const auto slots = snippet_builder({{{kF1, {0xC3}, {}}}, imports, {}, {}}).layout().iat_vas.at(0);
  const uint32_t stub_a = kF2, stub_b = kF2 + 0x10;
  const std::vector<uint8_t> f1 = cat({rel32(0xE8, kF1, stub_b), rel32(0xE9, kF1 + 5, stub_a)});
  SnippetProgram p{{{kF1, f1, {}},
                    {stub_a, cat({{0xFF, 0x25}, le32(slots[0])}), {}},
                    {stub_b, cat({{0xFF, 0x25}, le32(slots[1])}), {}}},
                   imports, {}, {}};
  GuestCase c = start_case(kF1);
  c.scripts.push_back(script_return(ServiceSlot::CallImport, 1, 0, 5));
  c.scripts.push_back(script_return(ServiceSlot::CallImport, 0, 4, 6));
  RunOutcome r = lift_and_run(p, GetParam(), c);
  ASSERT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotCallImport, kSlotCallImport}));
  EXPECT_EQ(r.result.calls[0].a, 1u);
  EXPECT_EQ(r.result.calls[0].gpr[kEsp], kStackTop - 4);
  EXPECT_EQ(r.result.calls[1].a, 0u);
  EXPECT_EQ(r.result.calls[1].gpr[kEsp], kStackTop);
  EXPECT_EQ(r.result.context.eip, kCallerReturn);
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 8);
  EXPECT_EQ(r.result.context.gpr[kEax], 6u);
  ASSERT_FALSE(r.program.compiled.empty());
  EXPECT_TRUE(r.program.compiled[0].relocations.empty());
}

TEST_P(LifterRun, BatchedCasesEachStartOnFreshMemory) {
  // The first case pushes a return address at kStackTop - 4; the second, with another stack,
  // must see zeros there.
  SnippetProgram p{{{kF1, cat({rel32(0xE8, kF1, kUnknown), {0xF4}}), {}}}, {}, {}, {}};
  auto lifted = lift_snippets(p, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  GuestCase first = start_case(kF1);
  first.watches.push_back({kStackTop - 4, 4});
  GuestCase second = first;
  second.context.gpr[kEsp] = kStackTop - 0x100;
  auto results = run_cases(lifted.value(), {first, second});
  ASSERT_TRUE(results.ok()) << results.error();
  EXPECT_EQ(results.value()[0].memory.at(0).bytes, le32(kF1 + 5));
  EXPECT_EQ(results.value()[1].memory.at(0).bytes, le32(0));
}

TEST_P(LifterRun, IndirectTransfersReachTheRuntime) {
  // CALL [ESP+4] reads the target before pushing; it names f2, which call_va runs.
  // Then CALL [slot] of the second import, JMP [slot] of the first.
  PeBuilder shape = snippet_builder({{{kF1, {0xC3}, {}}}, {{"KERNEL32.dll", {PeBuilder::Thunk::named("A"), PeBuilder::Thunk::named("B")}}}, {}, {}});
  const auto slots = shape.layout().iat_vas.at(0);
  const std::vector<uint8_t> f1 = cat({{0xFF, 0x54, 0x24, 0x04},
                                       {0xFF, 0x15}, le32(slots[1]),
                                       {0xFF, 0x25}, le32(slots[0])});
  SnippetProgram p{{{kF1, f1, {}}, {kF2, {0x0F, 0xA2, 0xC3}, {}}},
                   {{"KERNEL32.dll", {PeBuilder::Thunk::named("A"), PeBuilder::Thunk::named("B")}}}, {}, {}};
  GuestCase c = start_case(kF1);
  c.memory.push_back({kStackTop + 4, le32(kF2)});
  c.scripts.push_back(script_return(ServiceSlot::CallImport, 1, 0, 5));
  c.scripts.push_back(script_return(ServiceSlot::CallImport, 0, 4, 6));
  RunOutcome r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotCallVa, kSlotCpuid, kSlotCallImport, kSlotCallImport}));
  ASSERT_EQ(r.result.calls.size(), 4u);
  EXPECT_EQ(r.result.calls[0].a, kF2);
  EXPECT_EQ(r.result.calls[2].a, 1u);
  EXPECT_EQ(r.result.calls[2].gpr[kEsp], kStackTop - 4);  // CALL pushes
  EXPECT_EQ(r.result.calls[3].a, 0u);
  EXPECT_EQ(r.result.calls[3].gpr[kEsp], kStackTop);      // JMP does not
  EXPECT_EQ(r.result.context.eip, kCallerReturn);
  EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 8);
  EXPECT_EQ(r.result.context.gpr[kEax], 6u);
}

// Targets read at run time: a compiled function in the range of call entries is called
// directly (CALL and JMP), an address in the range that no function starts at and one outside
// it go to call_va.
TEST_P(LifterRun, RunTimeTargetsWithACallEntryAreCalledDirectly) {
  constexpr uint32_t kOutside = 0x500000;
  // f1: CALL [ESP+4] (f2); CALL EAX (unknown); CALL EBX (outside); JMP ECX (f2).  f2: INC ESI; RET.
  const std::vector<uint8_t> f1 = {0xFF, 0x54, 0x24, 0x04, 0xFF, 0xD0, 0xFF, 0xD3, 0xFF, 0xE1};
  SnippetProgram p{{{kF1, f1, {}}, {kF2, {0x46, 0xC3}, {}}}, {}, {}, {}};
  for (bool with_entries : {false, true}) {
    GuestCase c = start_case(kF1);
    c.memory.push_back({kStackTop + 4, le32(kF2)});
    c.context.gpr[kEax] = kUnknown;
    c.context.gpr[kEbx] = kOutside;
    c.context.gpr[kEcx] = kF2;
    c.context.gpr[kEsi] = 0;
    if (with_entries) {
      c.context.call_first = kF1;
      c.context.call_count = kUnknown + 1 - kF1;
    }
    c.scripts.push_back(script_return(ServiceSlot::CallVa, kUnknown, 0, kUnknown));
    c.scripts.push_back(script_return(ServiceSlot::CallVa, kOutside, 0, kUnknown));
    RunOutcome r = lift_and_run(p, GetParam(), c);
    std::vector<uint32_t> targets;
    for (const auto& call : r.result.calls) {
      if (call.slot == kSlotCallVa) targets.push_back(call.a);
    }
    if (with_entries) {
      EXPECT_EQ(targets, (std::vector<uint32_t>{kUnknown, kOutside}));
    } else {
      EXPECT_EQ(targets, (std::vector<uint32_t>{kF2, kUnknown, kOutside, kF2}));
    }
    EXPECT_EQ(r.result.context.gpr[kEsi], 2u);
    EXPECT_EQ(r.result.context.exit_reason, 0u);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
  }
}

TEST_P(LifterRun, TableJumpThroughARegisterGoesToTheBlockOfTheLoadedEntry) {
  // f1: JMP EAX, a table whose entries (one twice) are the blocks a: MOV EBX,1; RET and
  // b: MOV EBX,2; RET. Any other EAX leaves through the service.
  const uint32_t a = kF1 + 0x10, b = kF1 + 0x20;
  std::vector<uint8_t> bytes(0x26, 0xCC);
  bytes[0] = 0xFF, bytes[1] = 0xE0;
  const std::vector<uint8_t> set1 = {0xBB, 1, 0, 0, 0, 0xC3}, set2 = {0xBB, 2, 0, 0, 0, 0xC3};
  std::copy(set1.begin(), set1.end(), bytes.begin() + 0x10);
  std::copy(set2.begin(), set2.end(), bytes.begin() + 0x20);
  SnippetProgram p{{{kF1, bytes, {{kF1, kF1 + 2}, {a, a + 6}, {b, b + 6}}}}, {}, {{{b, a, b}, kF1, 0x402000}}, {}};
  struct Row {
    uint32_t eax;
    uint32_t ebx;  // kNoValue: left through the service
  } rows[] = {{a, 1}, {b, 2}, {kUnknown, kNoValue}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.eax);
    GuestCase c = start_case(kF1);
    c.context.gpr[kEax] = row.eax;
    RunOutcome r = lift_and_run(p, GetParam(), c);
    if (row.ebx == kNoValue) {
      ASSERT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotCallVa});
      EXPECT_EQ(r.result.calls[0].a, kUnknown);
      continue;
    }
    EXPECT_TRUE(r.result.calls.empty());
    EXPECT_EQ(r.result.context.gpr[kEbx], row.ebx);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
  }
}

TEST_P(LifterRun, LongjmpLandsOnlyAfterACallThatMayBeSetjmps) {
  // f1: CALL EDX; [c] TEST EAX,EAX; JNZ caught; CALL f2; HLT.  caught: CPUID; RET.
  // f2: CALL unknown; HLT.
  // The call through EDX returns 0 (a setjmp), then f2's callee longjmps to c with EAX 1 and a new
  // EBX: f1 lands there, takes the caught path and returns. Only an image that can reach setjmp
  // through a pointer (it imports setjmp, or GetProcAddress) has such a landing; elsewhere the
  // longjmp returns all the way.
  const std::vector<uint8_t> head{0xFF, 0xD2, 0x85, 0xC0, 0x75, 0x06};
  const uint32_t landing = kF1 + 2;
  const uint32_t inner = kF1 + uint32_t(head.size());
  const uint32_t caught = inner + 6;
  const std::vector<uint8_t> f1 = cat({head, rel32(0xE8, inner, kF2), {0xF4, 0x0F, 0xA2, 0xC3}});
  const std::vector<std::pair<uint32_t, uint32_t>> blocks{{kF1, inner}, {inner, caught}, {caught, caught + 3}};
  constexpr uint32_t kPointer = 0x401400;
  const struct {
    const char* name;
    std::vector<PeBuilder::Import> imports;
    bool lands;
  } rows[] = {
      {"setjmp imported", {{"msvcrt.dll", {PeBuilder::Thunk::named("_setjmp3")}}}, true},
      {"GetProcAddress imported", {{"KERNEL32.dll", {PeBuilder::Thunk::named("GetProcAddress")}}}, true},
      {"neither", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SnippetProgram p{{{kF1, f1, blocks}, {kF2, cat({rel32(0xE8, kF2, kUnknown), {0xF4}}), {}}}, row.imports, {}, {}};
    GuestCase c = start_case(kF1);
    c.context.gpr[kEdx] = kPointer;
    c.scripts.push_back(script_return(ServiceSlot::CallVa, kPointer, 0, 0));
    ServiceScript jump = longjmp_from_unknown(landing);
    jump.set_ebx = 0x5555;
    c.scripts.push_back(jump);
    RunOutcome r = lift_and_run(p, GetParam(), c);
    if (!row.lands) {
      EXPECT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotCallVa, kSlotCallVa}));
      EXPECT_EQ(r.result.context.exit_reason, 7u);
      EXPECT_EQ(r.result.context.eip, landing);
      continue;
    }
    ASSERT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotCallVa, kSlotCallVa, kSlotCpuid}));
    EXPECT_EQ(r.result.calls[2].gpr[kEbx], 0x5555u);  // registers reloaded by the landing
    EXPECT_EQ(r.result.calls[2].exit_reason, 0u);     // and the reason cleared
    EXPECT_EQ(r.result.context.exit_reason, 0u);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
  }
}

TEST_P(LifterRun, ADirectCallsReturnAddressIsNoLanding) {
  // f1: CALL f2; [cont] CPUID; RET.   f2: CALL unknown; HLT.  f2 is no setjmp, so a longjmp to
  // cont (which no setjmp can have saved) is not taken there: it returns all the way, even in an
  // image that imports setjmp.
  const std::vector<PeBuilder::Import> imports{{"msvcrt.dll", {PeBuilder::Thunk::named("_setjmp3")}}};
  SnippetProgram p{{{kF1, cat({rel32(0xE8, kF1, kF2), {0x0F, 0xA2, 0xC3}}), {}},
                    {kF2, cat({rel32(0xE8, kF2, kUnknown), {0xF4}}), {}}},
                   imports, {}, {}};
  GuestCase c = start_case(kF1);
  c.scripts.push_back(longjmp_from_unknown(kF1 + 5));
  RunOutcome r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotCallVa});
  EXPECT_EQ(r.result.context.exit_reason, 7u);
  EXPECT_EQ(r.result.context.eip, kF1 + 5);
}

TEST_P(LifterRun, ACallSeesRegistersWrittenOnAnyWayIntoIt) {
  // Registers unchanged since the last write-back are not stored again before a call; one
  // written on only one way into the call, or only on a loop's way back to it, must be.
  //   diamond: TEST EAX,EAX; JZ skip; INC ESI; skip: CALL unknown; RET
  //   loop:    top: CALL unknown; INC ESI; DEC ECX; JNZ top; RET   (ECX = 2)
  const struct {
    const char* name;
    uint32_t call_at;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    uint32_t calls;
  } rows[] = {
      {"diamond", 5, {0x85, 0xC0, 0x74, 0x01, 0x46}, {{kF1, kF1 + 4}, {kF1 + 4, kF1 + 5}, {kF1 + 5, kF1 + 11}}, 1},
      {"loop", 0, {}, {{kF1, kF1 + 9}, {kF1 + 9, kF1 + 10}}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> f1 = cat({row.bytes, rel32(0xE8, kF1 + row.call_at, kUnknown)});
    f1 = row.calls == 1 ? cat({f1, {0xC3}}) : cat({f1, {0x46, 0x49, 0x75, 0xF7, 0xC3}});
    SnippetProgram p{{{kF1, f1, row.blocks}}, {}, {}, {}};
    GuestCase c = start_case(kF1);
    c.context.gpr[kEcx] = 2;
    c.scripts.push_back(script_return(ServiceSlot::CallVa, kUnknown, 0, kNoValue));
    RunOutcome r = lift_and_run(p, GetParam(), c);
    std::vector<harness::ServiceCall> calls;
    for (const auto& call : r.result.calls) {
      if (call.slot == kSlotCallVa) calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), row.calls);
    const uint32_t esi = c.context.gpr[kEsi];
    EXPECT_EQ(calls.back().gpr[kEsi], esi + 1);
    EXPECT_EQ(calls.back().gpr[kEcx], 3 - row.calls);
    EXPECT_EQ(r.result.context.gpr[kEsi], esi + row.calls);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
  }
}

TEST_P(LifterRun, LongjmpToAnAddressNoFunctionOwnsReturnsAllTheWay) {
  SnippetProgram p{{{kF1, cat({rel32(0xE8, kF1, kF2), {0x0F, 0xA2, 0xC3}}), {}},
                    {kF2, cat({rel32(0xE8, kF2, kUnknown), {0xF4}}), {}}},
                   {}, {}, {}};
  GuestCase c = start_case(kF1);
  ServiceScript jump;
  jump.slot = kSlotCallVa;
  jump.arg = kUnknown;
  jump.set_exit_reason = 7;
  jump.set_eip = 0x12345678;
  c.scripts.push_back(jump);
  RunOutcome r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotCallVa});
  EXPECT_EQ(r.result.context.exit_reason, 7u);
  EXPECT_EQ(r.result.context.eip, 0x12345678u);
}

TEST_P(LifterRun, LongjmpLandsInTheActivationWhoseSetjmpSavedTheStackPointer) {
  // f1: setjmp; [c] TEST EAX,EAX; JNZ caught; SUB ECX,1; JZ deepest; CALL f1; CPUID; RET.
  // deepest: CALL unknown; HLT.   caught: RET.
  // With ECX = 2 the outer activation calls an inner one, whose CALL unknown longjmps to c with
  // the outer's stack pointer: the inner, at the same c, returns on, and the outer lands, takes
  // the caught path and returns to its caller. The inner landing would return into the outer,
  // which would go on to the CPUID. setjmp is reached through its import slot, (mingw) by a
  // call to a stub that jumps through the slot, or through a register loaded from the slot.
  const std::vector<PeBuilder::Import> imports{{"msvcrt.dll", {PeBuilder::Thunk::named("_setjmp3")}}};
  const uint32_t slot = snippet_builder({{{kF1, {0xC3}, {}}}, imports, {}, {}}).layout().iat_vas.at(0).at(0);
  constexpr uint32_t kSetjmpVa = 0x401400;  // what the slot holds for the register form
  const struct {
    const char* name;
    std::vector<uint8_t> call;
    std::vector<uint32_t> slots;
    bool recursion_by_pointer = false;  // CALL EDI, f1 being a call entry
  } rows[] = {
      {"CALL [slot]", cat({{0xFF, 0x15}, le32(slot)}), {kSlotCallImport, kSlotCallImport, kSlotCallVa}},
      {"CALL stub", rel32(0xE8, kF1, kF2), {kSlotCallImport, kSlotCallImport, kSlotCallVa}},
      {"MOV EBX, [slot]; CALL EBX", cat({{0x8B, 0x1D}, le32(slot), {0xFF, 0xD3}}), {kSlotCallVa, kSlotCallVa, kSlotCallVa}},
      {"CALL [slot], recursion through EDI", cat({{0xFF, 0x15}, le32(slot)}), {kSlotCallImport, kSlotCallImport, kSlotCallVa}, true},
      // f1 sets EDX first: the recursive call leaves the caller's EDX unstored.
      {"MOV EDX, 0; CALL [slot]", cat({{0xBA, 0, 0, 0, 0, 0xFF, 0x15}, le32(slot)}), {kSlotCallImport, kSlotCallImport, kSlotCallVa}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> f1 = row.call;
    const uint32_t landing = kF1 + uint32_t(f1.size());
    const uint32_t recursion = landing + 9;
    const uint32_t deepest = recursion + 5 + 3;
    const std::vector<uint8_t> recurse = row.recursion_by_pointer ? std::vector<uint8_t>{0xFF, 0xD7, 0x90, 0x90, 0x90}
                                                                  : rel32(0xE8, recursion, kF1);
    f1 = cat({f1, {0x85, 0xC0, 0x75, 0x13, 0x83, 0xE9, 0x01, 0x74, 0x08}, recurse, {0x0F, 0xA2, 0xC3},
              rel32(0xE8, deepest, kUnknown), {0xF4, 0xC3}});
    const uint32_t caught = deepest + 6;
    const std::vector<std::pair<uint32_t, uint32_t>> blocks{
        {kF1, landing + 4}, {landing + 4, recursion}, {recursion, deepest}, {deepest, caught}, {caught, caught + 1}};
    SnippetProgram p{{{kF1, f1, blocks},
                      {kF2, cat({{0xFF, 0x25}, le32(slot)}), {}}},
                     imports, {}, {}};
    GuestCase c = start_case(kF1);
    c.context.gpr[kEcx] = 2;
    if (row.recursion_by_pointer) {
      c.context.gpr[kEdi] = kF1;
      c.context.call_first = kF1;
      c.context.call_count = kF2 - kF1;
    }
    c.scripts.push_back(script_return(ServiceSlot::CallImport, 0, 0, 0));
    c.scripts.push_back(script_return(ServiceSlot::CallVa, kSetjmpVa, 0, 0));
    c.memory.push_back({slot, le32(kSetjmpVa)});
    c.scripts.push_back(longjmp_from_unknown(landing));
    RunOutcome r = lift_and_run(p, GetParam(), c);
    EXPECT_EQ(slots_called(r.result), row.slots);
    EXPECT_EQ(r.result.context.exit_reason, 0u);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
    EXPECT_EQ(r.result.context.gpr[kEsp], kStackTop + 4);
  }
}

TEST_P(LifterRun, FallingOffABlockTransfersToTheNextAddress) {
  // f1's only block ends after CPUID without a terminator.
  {
    SnippetProgram p{{{kF1, {0x0F, 0xA2}, {}}}, {}, {}, {}};
    RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
    ASSERT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotCpuid, kSlotCallVa}));
    EXPECT_EQ(r.result.calls[1].a, kF1 + 2);
    EXPECT_EQ(r.result.context.exit_reason, 3u);
  }
  {  // the next address is another function's entry: it runs, and its RET returns for both
    SnippetProgram p{{{kF1, {0x0F, 0xA2}, {}}, {kF1 + 2, {0xC3}, {}}}, {}, {}, {}};
    RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
    EXPECT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotCpuid});
    EXPECT_EQ(r.result.context.exit_reason, 0u);
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
  }
}

// The block ends at a call that never returns: nothing after it goes on to the next address,
// which here is another function's entry (going on there would be a tail call, a relocation).
TEST_P(LifterRun, ACallThatNeverReturnsEndsTheFunction) {
  const std::vector<PeBuilder::Import> imports{{"msvcrt.dll", {PeBuilder::Thunk::named("exit"), PeBuilder::Thunk::named("rand")}}};
  const auto slots = snippet_builder({{{kF1, {0xC3}, {}}}, imports, {}, {}}).layout().iat_vas.at(0);
  constexpr uint32_t kStub = kF2;
  struct Case {
    const char* call;
    uint32_t import;  // 0 exit, 1 rand
    bool via_stub;    // CALL kStub, which is JMP [slot]; else CALL [slot]
  };
  const Case cases[] = {
      {"call [exit]", 0, false},
      {"call to the stub jmp [exit]", 0, true},
      {"call [rand] returns", 1, false},
      {"call to the stub jmp [rand] returns", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::vector<uint8_t> call = c.via_stub ? rel32(0xE8, kF1, kStub) : cat({{0xFF, 0x15}, le32(slots[c.import])});
    const uint32_t after = kF1 + static_cast<uint32_t>(call.size());
    SnippetProgram p{{{kF1, call, {}}, {after, {0xC3}, {}}, {kStub, cat({{0xFF, 0x25}, le32(slots[c.import])}), {}}},
                     imports, {}, {}};
    GuestCase run = start_case(kF1);
    run.scripts.push_back(script_return(ServiceSlot::CallImport, c.import, 0, 7));
    RunOutcome r = lift_and_run(p, GetParam(), run);
    ASSERT_FALSE(r.program.compiled.empty());
    std::vector<uint32_t> targets;
    for (const auto& reloc : r.program.compiled[0].relocations) targets.push_back(reloc.target);
    std::vector<uint32_t> expected;  // the stub is skipped: the import is called directly
    if (c.import == 1) expected.push_back(after);
    EXPECT_EQ(targets, expected);
    if (c.import == 1) EXPECT_EQ(r.result.context.eip, kCallerReturn);  // went on into `after`, whose RET returned
  }
}

TEST_P(LifterRun, LoopCountsDownInsideTheFunction) {
  // LOOP $; RET, as two discovered blocks.
  SnippetProgram p{{{kF1, {0xE2, 0xFE, 0xC3}, {{kF1, kF1 + 2}, {kF1 + 2, kF1 + 3}}}}, {}, {}, {}};
  GuestCase c = start_case(kF1);
  c.context.gpr[kEcx] = 1000;
  RunOutcome r = lift_and_run(p, GetParam(), c);
  EXPECT_EQ(r.result.context.gpr[kEcx], 0u);
  EXPECT_EQ(r.result.context.eip, kCallerReturn);
  EXPECT_TRUE(r.result.calls.empty());
}

TEST_P(LifterRun, JumpTableSwitchReachesEveryCaseAndTheDefault) {
  // JMP [EAX*4 + table]; case k: RET 4k. Entry 5 points outside the function: default path.
  constexpr uint32_t kTable = 0x401800;
  std::vector<uint8_t> code = cat({{0xFF, 0x24, 0x85}, le32(kTable)});
  std::vector<uint32_t> targets;
  for (uint32_t k = 0; k < 5; ++k) {
    targets.push_back(kF1 + static_cast<uint32_t>(code.size()));
    code.insert(code.end(), {0xC2, uint8_t(4 * k), 0x00});
  }
  targets.push_back(kUnknown);
  std::vector<std::pair<uint32_t, uint32_t>> blocks = {{kF1, kF1 + 7}};
  for (uint32_t k = 0; k < 5; ++k) blocks.emplace_back(targets[k], targets[k] + 3);
  std::vector<uint8_t> table;
  for (uint32_t t : targets) {
    auto b = le32(t);
    table.insert(table.end(), b.begin(), b.end());
  }
  SnippetProgram p{{{kF1, code, blocks}}, {}, {{targets, kF1, kTable}}, {{kTable, table}}};
  auto lifted = lift_snippets(p, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  std::vector<GuestCase> cases;
  for (uint32_t index = 0; index < 7; ++index) {
    GuestCase c = start_case(kF1);
    c.context.gpr[kEax] = index;
    c.memory.push_back({kTable, table});
    cases.push_back(c);
  }
  auto results = run_cases(lifted.value(), cases);  // one runner process, fresh memory per case
  ASSERT_TRUE(results.ok()) << results.error();
  for (uint32_t index = 0; index < 7; ++index) {
    const GuestResult& r = results.value()[index];
    if (index < 5) {
      EXPECT_TRUE(r.calls.empty()) << index;
      EXPECT_EQ(r.context.gpr[kEsp], kStackTop + 4 + 4 * index);
    } else {
      ASSERT_EQ(r.calls.size(), 1u) << index;
      EXPECT_EQ(r.calls[0].slot, kSlotCallVa);
      EXPECT_EQ(r.calls[0].a, index == 5 ? kUnknown : 0u);
    }
  }
}

TEST_P(LifterRun, InterpreterLoopIsCompiledOnceForItsCaseFunctions) {
  // main: XOR EAX,EAX; loop: MOVZX ECX,[ESI]; INC ESI; JMP [ECX*4 + table]. Cases: 0 ADD EAX,1;
  // 1 ADD EAX,EAX (both also functions of their own, as the data-pointer pass seeds them), each
  // back to the loop; 2 RET. The loop gets an entry of its own that main and both cases reach.
  constexpr uint32_t kTable = 0x401800, kLoop = kF1 + 2, kRet = kF1 + 0xD, kCase0 = kF1 + 0xE,
                     kCase1 = kF1 + 0x13, kEnd = kF1 + 0x17, kProgram = 0x500000;
  const std::vector<uint8_t> code = cat({{0x31, 0xC0, 0x0F, 0xB6, 0x0E, 0x46, 0xFF, 0x24, 0x8D}, le32(kTable),
                                         {0xC3, 0x83, 0xC0, 0x01, 0xEB, 0xEF, 0x01, 0xC0, 0xEB, 0xEB}});
  const std::vector<uint32_t> targets = {kCase0, kCase1, kRet};
  std::vector<uint8_t> table;
  for (uint32_t t : targets) {
    auto b = le32(t);
    table.insert(table.end(), b.begin(), b.end());
  }
  const std::vector<std::pair<uint32_t, uint32_t>> loop = {{kLoop, kRet}, {kRet, kCase0}, {kCase0, kCase1}, {kCase1, kEnd}};
  std::vector<std::pair<uint32_t, uint32_t>> main_blocks = loop;  // discovery overlaps the loop head's
  main_blocks.emplace_back(kF1, kRet);                            // block with main's first one
  SnippetProgram p{{{kF1, code, main_blocks}, {kCase0, {}, loop}, {kCase1, {}, loop}},
                   {},
                   {{targets, kF1 + 6, kTable}},
                   {{kTable, table}}};
  auto lifted = lift_snippets(p, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  std::map<uint32_t, std::set<uint32_t>> reaches;
  for (const CompiledFunction& f : lifted->compiled) {
    for (const auto& r : f.relocations) reaches[f.entry].insert(r.target);
  }
  const std::set<uint32_t> loop_only = {kLoop};
  EXPECT_EQ(reaches[kF1], loop_only);
  EXPECT_EQ(reaches[kCase0], loop_only);  // a copy of the loop would tail-call case 1
  EXPECT_EQ(reaches[kCase1], loop_only);
  EXPECT_TRUE(reaches[kLoop].empty());  // the cases run inline in the loop's own code

  struct Run {
    uint32_t entry, eax;
    std::vector<uint8_t> program;
    uint32_t result;
  };
  const Run runs[] = {{kF1, 99, {0, 1, 0, 1, 2}, 6}, {kCase0, 5, {1, 2}, 12}, {kCase1, 5, {0, 0, 2}, 12},
                      {kLoop, 3, {2}, 3}};
  std::vector<GuestCase> cases;
  for (const Run& run : runs) {
    GuestCase c = start_case(run.entry);
    c.context.gpr[kEax] = run.eax;
    c.context.gpr[kEsi] = kProgram;
    c.memory.push_back({kTable, table});
    c.memory.push_back({kProgram, run.program});
    cases.push_back(c);
  }
  auto results = run_cases(lifted.value(), cases);
  ASSERT_TRUE(results.ok()) << results.error();
  for (size_t i = 0; i < cases.size(); ++i) {
    const GuestResult& r = results.value()[i];
    EXPECT_EQ(r.context.gpr[kEax], runs[i].result) << i;
    EXPECT_EQ(r.context.eip, kCallerReturn) << i;
    for (const auto& call : r.calls) EXPECT_NE(call.slot, kSlotCallVa) << i;
  }
}

TEST_P(LifterRun, OverlappingBlocksAreCutAtTheLaterStart) {
  // CPUID; CPUID; RET. A second discovered block starting on the second CPUID: that CPUID is
  // lifted once, in its own IR block. One starting inside the first CPUID cuts it: undecodable.
  const std::vector<uint8_t> code = {0x0F, 0xA2, 0x0F, 0xA2, 0xC3};
  {
    SnippetProgram p{{{kF1, code, {{kF1, kF1 + 5}, {kF1 + 2, kF1 + 5}}}}, {}, {}, {}};
    RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
    EXPECT_EQ(slots_called(r.result), (std::vector<uint32_t>{kSlotCpuid, kSlotCpuid}));
    EXPECT_EQ(r.result.context.eip, kCallerReturn);
  }
  {
    SnippetProgram p{{{kF1, code, {{kF1, kF1 + 5}, {kF1 + 1, kF1 + 5}}}}, {}, {}, {}};
    RunOutcome r = lift_and_run(p, GetParam(), start_case(kF1));
    ASSERT_EQ(slots_called(r.result), std::vector<uint32_t>{kSlotUnsupported});
    EXPECT_EQ(r.result.calls[0].a, kF1);
    // The block at kF1 + 1 is lifted too: its A2 (MOV moffs, AL) runs out of bytes.
    EXPECT_EQ(r.program.compiled[0].unsupported_count, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, LifterRun, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

TEST(LiftFunction, NothingToDecodeIsReported) {
  auto pe = parse_pe32(snippet_builder({{{kF1, {0xC3}, {}}}, {}, {}, {}}).build());
  ASSERT_TRUE(pe.ok());
  auto target = cg::Target::create(cg::Arch::X86_64);
  ASSERT_TRUE(target.ok());
  cg::CompileContext cctx;
  DiscoveredFunction empty;
  empty.entry = kF1;
  auto r = lift_function(*target.value(), cctx, pe.value(), empty, {}, {kF1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no decodable instructions at 0x00401000");
  DiscoveredFunction elsewhere;  // the entry is not a block start
  elsewhere.entry = kF1 + 1;
  elsewhere.blocks[kF1] = {kF1, kF1 + 1};
  r = lift_function(*target.value(), cctx, pe.value(), elsewhere, {}, {kF1 + 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no decodable instructions at 0x00401001");
}

TEST(LiftFunction, BlockOutsideTheRawDataStoresRegistersAndReturns) {
  // The discovered block runs past the section's bytes: nothing is decoded, nothing counted.
  auto pe = parse_pe32(snippet_builder({{{kF1, {0xC3}, {}}}, {}, {}, {}}).build());
  ASSERT_TRUE(pe.ok());
  auto target = cg::Target::create(cg::Arch::X86_64);
  cg::CompileContext cctx;
  DiscoveredFunction f;
  f.entry = kF1;
  f.blocks[kF1] = {kF1, kF1 + 0x10000};
  auto r = lift_function(*target.value(), cctx, pe.value(), f, {}, {kF1});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->unsupported_count, 0u);
  EXPECT_TRUE(r->relocations.empty());
}

// The IR, before optimisation, of `code` lifted `rounds` times as the function at kF1.
std::string lift_to_ir(const std::vector<uint8_t>& code, cg::Arch arch, LiftStats* stats = nullptr, int rounds = 1) {
  auto pe = parse_pe32(snippet_builder({{{kF1, code, {}}}, {}, {}, {}}).build());
  EXPECT_TRUE(pe.ok());
  auto target = cg::Target::create(arch);
  EXPECT_TRUE(target.ok());
  if (!pe || !target) return {};
  cg::CompileContext cctx;
  cctx.verify_only = true;
  cctx.keep_ir = true;
  DiscoveredFunction f;
  f.entry = kF1;
  f.blocks[kF1] = {kF1, kF1 + uint32_t(code.size())};
  for (int round = 0; round < rounds; ++round) {
    auto lifted = lift_function(*target.value(), cctx, pe.value(), f, {}, {kF1}, stats);
    EXPECT_TRUE(lifted.ok()) << (lifted.ok() ? "" : lifted.error().message());
  }
  return cctx.ir;
}

TEST(LiftFunction, StatsCountEachInstructionUnderItsFamilyAndTheRestAsGlue) {
  // add eax, ebx; fld1; fstp st(0); shl eax, 1; nop; ret, lifted twice: the counts add up.
  const std::vector<uint8_t> code = {0x01, 0xD8, 0xD9, 0xE8, 0xDD, 0xD8, 0xD1, 0xE0, 0x90, 0xC3};
  LiftStats stats;
  const std::string printed_ir = lift_to_ir(code, cg::Arch::X86_64, &stats, 2);
  const std::map<std::string, uint64_t> guest = {
      {"integer", 2}, {"x87", 4}, {"shift/bit", 2}, {"misc", 2}, {"control flow", 2}, {kBlockGlue, 0}};
  ASSERT_EQ(stats.size(), guest.size());
  uint64_t ir = 0;
  for (const auto& [name, count] : stats) {
    EXPECT_EQ(count.guest, guest.at(name)) << name;
    if (name == "integer" || name == "control flow") EXPECT_GT(count.ir, 0u) << name;
    ir += count.ir;
  }
  // Every IR instruction of the lifted function is counted once: compare with the printed IR
  // (the context entry in front of it loads the registers and calls it; it is no guest's code).
  uint64_t printed = 0;
  bool lifted = false;
  std::istringstream lines(printed_ir);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("define ", 0) == 0) lifted = line.find("_r(") != std::string::npos;
    const bool body = line.rfind("  ", 0) == 0 && line.find_first_not_of(' ') == 2;
    printed += lifted && body ? 1 : 0;
  }
  EXPECT_EQ(ir, 2 * printed);
}

// A register entry takes the guest memory base from its caller with the registers: its code
// loads no pointer from the context, and keeps the base it was given for its guest access.
TEST(LiftFunction, RegisterEntryTakesTheMemoryBaseFromItsCaller) {
  const std::vector<uint8_t> code = {0x8B, 0x03, 0xC3};  // mov eax, [ebx]; ret
  for (cg::Arch arch : {cg::Arch::X86_64, cg::Arch::AArch64}) {
    SCOPED_TRACE(arch_name(arch));
    const std::string ir = lift_to_ir(code, arch);
    // The body's pointer parameters: the context, then the base.
    static const std::regex define(R"(^define .*_r\(.*?ptr (%\d+),.*ptr (%\d+)\))");
    std::string context, base, body;
    std::istringstream lines(ir);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, define)) {
        context = m[1];
        base = m[2];
      } else if (!context.empty() && line == "}") {
        break;
      } else if (!context.empty()) {
        body += line + "\n";
      }
    }
    ASSERT_FALSE(context.empty()) << ir;
    EXPECT_EQ(body.find("load ptr, ptr " + context + ","), std::string::npos) << body;
    EXPECT_NE(body.find("store ptr " + base + ","), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

// A function of a built program, found by discovery, lifted and run: the entry of exit7.exe
// reaches ExitProcess through its import slot.
TEST(LifterHarness, RunsTheEntryOfABuiltProgram) {
  auto pe = parse_pe32(kavrin::test::read_file(guest_exe("exit7")));
  ASSERT_TRUE(pe.ok());
  size_t exit_process = pe->imports.size();
  for (size_t i = 0; i < pe->imports.size(); ++i) {
    if (!pe->imports[i].name.is_ordinal() && pe->imports[i].name.name() == "ExitProcess") exit_process = i;
  }
  ASSERT_LT(exit_process, pe->imports.size());
  const CfgResult cfg = discover_functions(pe.value());
  for (cg::Arch arch : runnable_arches()) {
    auto lifted = lift_image(pe.value(), cfg.functions, cfg.jump_tables, arch);
    ASSERT_TRUE(lifted.ok()) << lifted.error();
    GuestCase c = default_case(pe->entry_va());
    ServiceScript halt;
    halt.slot = static_cast<uint32_t>(ServiceSlot::CallImport);
    halt.arg = static_cast<uint32_t>(exit_process);
    halt.set_exit_reason = 2;
    c.scripts.push_back(halt);
    auto r = run_case(lifted.value(), c);
    ASSERT_TRUE(r.ok()) << r.error();
    bool reached = false;
    for (const auto& call : r->calls) reached |= call.slot == kSlotCallImport && call.a == exit_process;
    EXPECT_TRUE(reached) << arch_name(arch);
    EXPECT_NE(r->context.exit_reason, 0u);
  }
}

// The lifter reads code through the same section rule as the reader and the discovery.
TEST(LifterBytes, ReadsThroughTheSharedSectionRule) {
  PeBuilder b;
  b.image_base = 0xFFFF0000;
  b.sections.push_back(section(".text", 0x1000, {0xC3, 0x90}, kText));
  b.sections.back().virtual_size = 0xFFFFFFFF;
  auto pe = parse_pe32(b.build());
  ASSERT_TRUE(pe.ok());
  auto at = bytes_at_va(pe.value(), 0xFFFF1001);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->front(), 0x90);
  EXPECT_FALSE(bytes_at_va(pe.value(), 0xFFFF0FFF).has_value());
  EXPECT_FALSE(bytes_at_va(pe.value(), 0xFFFFFFFF).has_value());
}

}  // namespace
}  // namespace kavrin::test
