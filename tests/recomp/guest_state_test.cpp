// The guest-state emitters: partial registers, operands, effective addresses, the stack and
// service synchronisation, compiled and run on both hosts.
#include <gtest/gtest.h>

#include "recomp/decoder.h"
#include "recomp/lifter/mod.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using cg::Type;
using harness::GuestCase;
using harness::GuestResult;

// Decodes one instruction from the given bytes, as if it sat at kTextVa unless the caller passes
// another address. An invalid decode records a failure but still returns the instruction, so the
// calling test runs on.
Instruction decode(std::vector<uint8_t> bytes, uint32_t va = kTextVa) {
  Instruction insn = decode_one(bytes.data(), bytes.size(), va);
  EXPECT_TRUE(insn.valid);
  return insn;
}

// Lowest byte first, the order in which x86 keeps a dword in memory: 0x01020304 becomes 04 03 02
// 01. Used for both seeded guest memory and expected watch contents.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Compiles whatever the callback emits for one host, then runs it once on the given case. Each
// failing stage records its error and yields a default GuestResult, so a caller must check
// r.memory or r.calls for size before indexing into it.
GuestResult emit_and_run(cg::Arch arch, const std::function<void(FunctionLifter&)>& emit, GuestCase c) {
  auto program = compile_emitted(arch, emit);
  EXPECT_TRUE(program.ok()) << (program.ok() ? "" : program.error());
  if (!program) return {};
  auto r = run_case(program.value(), std::move(c));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : GuestResult{};
}

class GuestState : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(GuestState, PartialRegisterWritesMergeAndReadsExtract) {
  GuestCase c = default_case(kTextVa);
  c.context.gpr[kEax] = 0xAABBCCDD;
  c.context.gpr[kEcx] = 0x11223344;
  c.context.gpr[kEdx] = 0x55667788;
  GuestResult r = emit_and_run(GetParam(), [](FunctionLifter& l) {
    auto& b = l.b();
    // All these writes go into one emitted function and build on each other: the read of AH in the
    // next statement has to see the 0x12 written here, not the 0xCC that EAX started with.
    write_register(l, Reg::AH, b.iconst(Type::I8, 0x12));                 // EAX = AABB12DD
    write_register(l, Reg::EBX, read_register(l, Reg::AH));               // 0x12
    // 0xDD has its top bit set, so the expected 0x000000DD shows that a byte read is zero-extended
    // when it fills a 32-bit register.
    write_register(l, Reg::ESI, read_register(l, Reg::AL));               // 0xDD
    write_register(l, Reg::CX, b.iconst(Type::I16, 0x1234));              // ECX = 11221234
    write_register(l, Reg::DL, b.iconst(Type::I8, 0xEE));                 // EDX = 556677EE
    write_register(l, Reg::EDI, read_register(l, Reg::DX));               // 0x77EE
    write_register(l, Reg::ES, b.iconst(Type::I32, 1));                   // not a GPR: dropped
    // Adding 9 makes the zero read visible: EBP ends as exactly 9 only if FS contributed nothing.
    write_register(l, Reg::EBP, b.add(read_register(l, Reg::FS), b.iconst(Type::I32, 9)));  // reads 0
  }, c);
  EXPECT_EQ(r.context.gpr[kEax], 0xAABB12DDu);
  EXPECT_EQ(r.context.gpr[kEbx], 0x12u);
  EXPECT_EQ(r.context.gpr[kEsi], 0xDDu);
  EXPECT_EQ(r.context.gpr[kEcx], 0x11221234u);
  EXPECT_EQ(r.context.gpr[kEdx], 0x556677EEu);
  EXPECT_EQ(r.context.gpr[kEdi], 0x77EEu);
  EXPECT_EQ(r.context.gpr[kEbp], 9u);
}

TEST_P(GuestState, EffectiveAddressesWrapAndAddSegmentBases) {
  GuestCase c = default_case(kTextVa);
  // Chosen so that the LEA overflows 32 bits: 0xFFFFFFF0 + 1*4 + 0x10 = 0x100000004, which must
  // wrap to 4.
  c.context.gpr[kEax] = 0xFFFFFFF0u;
  c.context.gpr[kEcx] = 1;
  c.context.fs_base = 0x7E000000;
  // Offset 18h holds different values with and without the FS base, so the loaded dword tells
  // which address was used: 0x7E000000 + 0x18 for FS, plain 0x18 for DS and SS.
  c.memory.push_back({0x7E000018, le32(0xF5F5F5F5)});
  c.memory.push_back({0x18, le32(0xD5D5D5D5)});
  const Instruction lea = decode({0x8D, 0x44, 0x88, 0x10});                 // LEA EAX, [EAX+ECX*4+10h]
  const Instruction fs_load = decode({0x64, 0xA1, 0x18, 0x00, 0x00, 0x00});  // MOV EAX, FS:[18h]
  const Instruction ds_load = decode({0x3E, 0xA1, 0x18, 0x00, 0x00, 0x00});  // MOV EAX, DS:[18h]
  const Instruction ss_load = decode({0x36, 0xA1, 0x18, 0x00, 0x00, 0x00});  // MOV EAX, SS:[18h]
  GuestResult r = emit_and_run(GetParam(), [&](FunctionLifter& l) {
    write_register(l, Reg::EDX, effective_address(l, lea));
    write_register(l, Reg::EBX, read_operand(l, fs_load, 1, Type::I32));
    write_register(l, Reg::ESI, read_operand(l, ds_load, 1, Type::I32));
    // A 16-bit read of the same dword takes its low half, and the write to EDI leaves the upper
    // half zero.
    write_register(l, Reg::EDI, read_operand(l, ss_load, 1, Type::I16));
    // Must follow the FS load above, which reads the same address: EBX keeps the old F5 pattern
    // while the watch picks up the new A0 pattern.
    write_operand(l, fs_load, 1, l.b().iconst(Type::I32, 0xA0A0A0A0));
  }, [&] {
    GuestCase x = c;
    // A watch asks for the bytes at an address after the run. It comes back as an entry of
    // r.memory, which is why exactly one entry is expected below.
    x.watches.push_back({0x7E000018, 4});
    return x;
  }());
  EXPECT_EQ(r.context.gpr[kEdx], 4u);
  EXPECT_EQ(r.context.gpr[kEbx], 0xF5F5F5F5u);
  EXPECT_EQ(r.context.gpr[kEsi], 0xD5D5D5D5u);
  EXPECT_EQ(r.context.gpr[kEdi], 0xD5D5u);
  ASSERT_EQ(r.memory.size(), 1u);
  EXPECT_EQ(r.memory[0].bytes, le32(0xA0A0A0A0));
}

TEST_P(GuestState, ImmediatesAreCutToTheRequestedWidth) {
  const Instruction add = decode({0x83, 0xC0, 0xFF});          // ADD EAX, -1 (imm8 sign-extended)
  const Instruction add16 = decode({0x66, 0x05, 0x34, 0x92});  // ADD AX, 9234h
  // ENTER carries two immediates, 10h as operand 0 and 7 as operand 1, so reading index 1 must not
  // return the frame size.
  const Instruction enter = decode({0xC8, 0x10, 0x00, 0x07});  // ENTER 10h, 7
  GuestResult r = emit_and_run(GetParam(), [&](FunctionLifter& l) {
    write_register(l, Reg::EAX, read_operand(l, add, 1, Type::I32));
    // The immediate was already widened to 0xFFFFFFFF by the decoder. Asking for 16 bits keeps
    // 0xFFFF, and the register write does not sign-extend it again.
    write_register(l, Reg::ECX, read_operand(l, add, 1, Type::I16));
    // 9234h has bit 15 set, yet a 32-bit read of this 16-bit immediate gives 0x00009234, not
    // 0xFFFF9234.
    write_register(l, Reg::EDX, read_operand(l, add16, 1, Type::I32));
    write_register(l, Reg::EBX, read_operand(l, enter, 1, Type::I32));
    write_register(l, Reg::ESI, read_operand(l, add, 7, Type::I32));  // beyond the operands: 0
  }, default_case(kTextVa));
  EXPECT_EQ(r.context.gpr[kEax], 0xFFFFFFFFu);
  EXPECT_EQ(r.context.gpr[kEcx], 0xFFFFu);
  EXPECT_EQ(r.context.gpr[kEdx], 0x9234u);
  EXPECT_EQ(r.context.gpr[kEbx], 7u);
  EXPECT_EQ(r.context.gpr[kEsi], 0u);
}

TEST_P(GuestState, StackOperationsUseEspDirectlyAndWrap) {
  GuestCase c = default_case(kTextVa);
  // The last dword of the address space: the pop reads FFFFFFFC to FFFFFFFF, and adding 4 to ESP
  // passes the 32-bit limit.
  c.context.gpr[kEsp] = 0xFFFFFFFCu;
  c.memory.push_back({0xFFFFFFFC, le32(0xCAFEBABE)});
  // Covers both pushes made from ESP = 0x1000: the dword lands at 0xFFC and the word below it at
  // 0xFFA, six bytes in all.
  c.watches.push_back({0x1000 - 6, 6});
  GuestResult r = emit_and_run(GetParam(), [](FunctionLifter& l) {
    auto& b = l.b();
    write_register(l, Reg::EAX, pop32(l));  // ESP wraps to 0
    write_register(l, Reg::ESP, b.iconst(Type::I32, 0x1000));
    push32(l, b.iconst(Type::I32, 0x01020304));
    push16(l, b.iconst(Type::I32, 0xAABBCCDD));  // only the low half is stored
    // Raises ESP from 0xFFA to 0xFFC without erasing the word, so the watch still finds DD CC at
    // the bottom.
    write_register(l, Reg::ECX, pop16(l));
    // Reads the ESP variable itself, showing that the stack helpers keep it up to date: one dword
    // is still pushed, so 0x1000 - 4.
    write_register(l, Reg::EDX, b.use_var(l.gpr_vars[kEsp]));
  }, c);
  EXPECT_EQ(r.context.gpr[kEax], 0xCAFEBABEu);
  EXPECT_EQ(r.context.gpr[kEcx], 0xCCDDu);
  EXPECT_EQ(r.context.gpr[kEdx], 0x1000u - 4);
  ASSERT_EQ(r.memory.size(), 1u);
  EXPECT_EQ(r.memory[0].bytes, (std::vector<uint8_t>{0xDD, 0xCC, 0x04, 0x03, 0x02, 0x01}));
}

TEST_P(GuestState, ServicesSynchroniseWhatTheirSlotNeeds) {
  GuestCase c = default_case(kTextVa);
  // The context starts with EAX = 1 while the emitted code sets its own copy to 2. The EAX
  // recorded with each service call therefore shows whether registers were stored first: 1 means
  // no, 2 means yes.
  c.context.gpr[kEax] = 1;
  // Each flag starts as the opposite of what is expected, so the checks fail if the callback does
  // not run.
  bool record_kept = false, eflags_after_x87 = true, eflags_after_materialize = false;
  GuestResult r = emit_and_run(GetParam(), [&](FunctionLifter& l) {
    auto& b = l.b();
    write_register(l, Reg::EAX, b.iconst(Type::I32, 2));
    // A pending 32-bit subtraction, 5 - 3 = 2, whose flags have not been computed yet. The
    // operands have distinct values so that a mix-up shows in the context fields below.
    l.flags = LazyFlagRecord{FlagKind::Sub, 4, b.iconst(Type::I32, 5), b.iconst(Type::I32, 3), b.iconst(Type::I32, 2)};
    call_service_arg(l, ServiceSlot::X87Op, b.iconst(Type::I32, 12));  // no store, record survives
    // This and the two eflags captures sample the lifter while code is being emitted, not while
    // the guest runs. They describe what the lifter believes after each service call.
    record_kept = l.flags.kind == FlagKind::Sub;
    eflags_after_x87 = l.eflags_valid;
    call_service(l, ServiceSlot::MaterializeFlags);  // flushes the record, no register store
    eflags_after_materialize = l.eflags_valid;
    call_service(l, ServiceSlot::Rdtsc);  // stores, reloads
    // EAX was last written as 2 by emitted code, so seeing the service's value here proves that
    // the registers were reloaded from the context.
    write_register(l, Reg::EBX, read_register(l, Reg::EAX));
    call_service_2args(l, ServiceSlot::UnsupportedInstruction, b.iconst(Type::I32, 0x401234), b.iconst(Type::I32, 0));
  }, c);
  EXPECT_TRUE(record_kept);
  EXPECT_FALSE(eflags_after_x87);
  EXPECT_TRUE(eflags_after_materialize);
  ASSERT_EQ(r.calls.size(), 4u);
  // Slots are compared as plain numbers, so renumbering ServiceSlot fails here even though the
  // emitting code still compiles.
  EXPECT_EQ(r.calls[0].slot, 5u);
  EXPECT_EQ(r.calls[0].a, 12u);
  EXPECT_EQ(r.calls[0].gpr[kEax], 1u);  // registers not stored around x87_op
  EXPECT_EQ(r.calls[1].slot, 4u);
  EXPECT_EQ(r.calls[1].gpr[kEax], 1u);  // nor around materialize_flags
  EXPECT_EQ(r.calls[2].slot, 7u);
  EXPECT_EQ(r.calls[2].gpr[kEax], 2u);
  EXPECT_EQ(r.calls[3].slot, 8u);
  EXPECT_EQ(r.calls[3].a, 0x401234u);
  EXPECT_EQ(r.context.gpr[kEbx], 0x12345678u);  // rdtsc's EAX, reloaded
  // The record was flushed before materialize_flags, which consumed it: 5 - 3 at 32 bits.
  EXPECT_EQ(r.context.flag_kind, 0u);
  // 0x8D5 covers CF, PF, AF, ZF, SF and OF. For 5 - 3 = 2 all are clear: no borrow, not zero, not
  // negative, and a single set bit is odd parity.
  EXPECT_EQ(r.context.eflags & 0x8D5u, 0u);
  EXPECT_EQ(r.context.flag_size, 4u);
  EXPECT_EQ(r.context.flag_op1, 5u);
  EXPECT_EQ(r.context.flag_op2, 3u);
  EXPECT_EQ(r.context.flag_result, 2u);
  EXPECT_EQ(r.context.exit_reason, 4u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, GuestState, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

TEST(GuestStateTypes, OperandTypesFollowOperandKinds) {
  // One operand of one encoding with its expected type. An instruction appears twice where two of
  // its operands need checking.
  struct Row {
    std::vector<uint8_t> bytes;
    size_t index;
    Type type;
  } rows[] = {
      {{0x88, 0xE0}, 0, Type::I8},                     /* MOV AL, AH: byte registers */
      {{0x66, 0x89, 0xC8}, 0, Type::I16},              /* MOV AX, CX */
      {{0x89, 0xC8}, 0, Type::I32},                    /* MOV EAX, ECX */
      {{0x80, 0x00, 0x05}, 0, Type::I8},               /* ADD BYTE [EAX], 5: byte memory */
      {{0x80, 0x00, 0x05}, 1, Type::I8},               /* its imm8 */
      {{0x66, 0x83, 0xC0, 0xFF}, 1, Type::I16},        /* imm8 sign-extended to 16 */
      {{0x83, 0xC0, 0xFF}, 1, Type::I32},              /* imm8 sign-extended to 32 */
      {{0x66, 0x81, 0x00, 0x34, 0x12}, 0, Type::I16},  /* word memory */
      {{0xDD, 0x00}, 0, Type::I32},                    /* FLD QWORD [EAX]: larger memory is i32 */
      {{0x90}, 0, Type::I32},                          /* NOP: an absent operand */
  };
  for (const auto& row : rows) {
    const Instruction insn = decode(row.bytes);
    // The opcode byte is cast to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(operand_type(insn, row.index), row.type) << int(row.bytes[0]) << " operand " << row.index;
  }
}

TEST(GuestStateTypes, ImportSlotsAreOnlyPlainDisplacements) {
  PeImage pe;
  EXPECT_FALSE(import_slot_for_operand(true, 0x402000, pe).has_value());  // no import table
  pe.iat_index[0x402000] = 3;
  // The result is the slot's own address, not the index 3 stored under it.
  EXPECT_EQ(import_slot_for_operand(true, 0x402000, pe), 0x402000u);
  EXPECT_FALSE(import_slot_for_operand(false, 0x402000, pe).has_value());
  // The lookup is exact: an address four bytes past a known slot is not an import.
  EXPECT_FALSE(import_slot_for_operand(true, 0x402004, pe).has_value());
}

}  // namespace
}  // namespace kavrin::test
