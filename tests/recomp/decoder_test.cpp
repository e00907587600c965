/*
 * Feeds hand-encoded x86 instructions to the decoder and checks the fields that come back: flow
 * class, branch target, operands, prefixes and registers. Most tests are tables whose rows pass
 * through decode_one at one fixed address, so rows do not depend on each other. The last test
 * instead walks a byte range with Decoder, where the position after one instruction decides what
 * is read next. A row's name is put in the trace, because a failed ASSERT ends the whole test and
 * leaves later rows unchecked.
 */
#include "recomp/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin {
namespace {

// Relative targets in the tables are written as offsets from this address. It needs more than 16
// bits, so that the case of a jump cut to 16 bits can be told from an ordinary one.
constexpr uint32_t kVa = 0x401000;

struct FlowCase {
  const char* what;
  std::vector<uint8_t> bytes;
  Mnemonic mnemonic;
  FlowClass flow;
  uint8_t length;
  bool has_target;
  // Compared only when has_target is set; rows without a target just hold 0 here.
  uint32_t target;
  // Lists explicit operands only, in decoder order. A plain RET has none although it uses the
  // stack, and JECXZ lists its target but not ECX.
  std::vector<OperandKind> kinds;
};

// The class follows what is known about the destination, not the mnemonic alone. A far jump or
// call counts as indirect and has no target, even when the pointer is part of the instruction.
// LOOP and JECXZ are conditional branches, IRETD is a return, and HLT simply continues with the
// next instruction.
TEST(Decoder, FlowClassesTargetsAndOperandKinds) {
  using K = OperandKind;
  using F = FlowClass;
  // A target is the address of the next instruction plus the signed displacement. For E8 10 00 00
  // 00 that is 0x401000 + 5 + 0x10 = 0x401015, and E8 FB FF FF FF (-5) calls its own address. With
  // the 66 prefix the result is cut to 16 bits: 0x401004 becomes 0x1004.
  const std::vector<FlowCase> cases = {
      {"call rel32", {0xE8, 0x10, 0x00, 0x00, 0x00}, ZYDIS_MNEMONIC_CALL, F::Call, 5, true, kVa + 0x15, {K::NearBranch}},
      {"call rel32 backwards", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, ZYDIS_MNEMONIC_CALL, F::Call, 5, true, kVa, {K::NearBranch}},
      {"jmp rel32", {0xE9, 0x00, 0x01, 0x00, 0x00}, ZYDIS_MNEMONIC_JMP, F::UnconditionalBranch, 5, true, kVa + 0x105, {K::NearBranch}},
      {"jmp rel8 to itself", {0xEB, 0xFE}, ZYDIS_MNEMONIC_JMP, F::UnconditionalBranch, 2, true, kVa, {K::NearBranch}},
      {"jmp rel16 wraps to 16 bits", {0x66, 0xE9, 0x00, 0x00}, ZYDIS_MNEMONIC_JMP, F::UnconditionalBranch, 4, true, 0x1004, {K::NearBranch}},
      {"far jmp ptr16:32", {0xEA, 0x00, 0x10, 0x40, 0x00, 0x08, 0x00}, ZYDIS_MNEMONIC_JMP, F::IndirectBranch, 7, false, 0, {K::FarPointer}},
      {"far call ptr16:32", {0x9A, 0x00, 0x10, 0x40, 0x00, 0x08, 0x00}, ZYDIS_MNEMONIC_CALL, F::IndirectCall, 7, false, 0, {K::FarPointer}},
      {"call [disp32] (FF /2)", {0xFF, 0x15, 0x00, 0x20, 0x40, 0x00}, ZYDIS_MNEMONIC_CALL, F::IndirectCall, 6, false, 0, {K::Memory}},
      {"call eax (FF /2)", {0xFF, 0xD0}, ZYDIS_MNEMONIC_CALL, F::IndirectCall, 2, false, 0, {K::Register}},
      {"jmp [table+eax*4] (FF /4)", {0xFF, 0x24, 0x85, 0x00, 0x20, 0x40, 0x00}, ZYDIS_MNEMONIC_JMP, F::IndirectBranch, 7, false, 0, {K::Memory}},
      {"jmp ecx (FF /4)", {0xFF, 0xE1}, ZYDIS_MNEMONIC_JMP, F::IndirectBranch, 2, false, 0, {K::Register}},
      {"far jmp [mem] (FF /5)", {0xFF, 0x28}, ZYDIS_MNEMONIC_JMP, F::IndirectBranch, 2, false, 0, {K::Memory}},
      {"ret", {0xC3}, ZYDIS_MNEMONIC_RET, F::Return, 1, false, 0, {}},
      {"ret imm16", {0xC2, 0x08, 0x00}, ZYDIS_MNEMONIC_RET, F::Return, 3, false, 0, {K::Imm16}},
      {"retf", {0xCB}, ZYDIS_MNEMONIC_RET, F::Return, 1, false, 0, {}},
      {"iretd", {0xCF}, ZYDIS_MNEMONIC_IRETD, F::Return, 1, false, 0, {}},
      {"int3", {0xCC}, ZYDIS_MNEMONIC_INT3, F::Interrupt, 1, false, 0, {}},
      {"int 3 long form", {0xCD, 0x03}, ZYDIS_MNEMONIC_INT, F::Interrupt, 2, false, 0, {K::Imm8}},
      {"int 0x2e", {0xCD, 0x2E}, ZYDIS_MNEMONIC_INT, F::Interrupt, 2, false, 0, {K::Imm8}},
      {"into", {0xCE}, ZYDIS_MNEMONIC_INTO, F::Interrupt, 1, false, 0, {}},
      {"int1", {0xF1}, ZYDIS_MNEMONIC_INT1, F::Interrupt, 1, false, 0, {}},
      {"hlt falls through", {0xF4}, ZYDIS_MNEMONIC_HLT, F::Next, 1, false, 0, {}},
      {"ud2", {0x0F, 0x0B}, ZYDIS_MNEMONIC_UD2, F::Exception, 2, false, 0, {}},
      {"jz rel8", {0x74, 0x10}, ZYDIS_MNEMONIC_JZ, F::ConditionalBranch, 2, true, kVa + 0x12, {K::NearBranch}},
      {"ja rel32", {0x0F, 0x87, 0x00, 0x01, 0x00, 0x00}, ZYDIS_MNEMONIC_JNBE, F::ConditionalBranch, 6, true, kVa + 0x106, {K::NearBranch}},
      {"jecxz", {0xE3, 0x05}, ZYDIS_MNEMONIC_JECXZ, F::ConditionalBranch, 2, true, kVa + 7, {K::NearBranch}},
      {"67 e3 is jcxz", {0x67, 0xE3, 0x05}, ZYDIS_MNEMONIC_JCXZ, F::ConditionalBranch, 3, true, kVa + 8, {K::NearBranch}},
      {"loop", {0xE2, 0xFE}, ZYDIS_MNEMONIC_LOOP, F::ConditionalBranch, 2, true, kVa, {K::NearBranch}},
      {"loope", {0xE1, 0xFE}, ZYDIS_MNEMONIC_LOOPE, F::ConditionalBranch, 2, true, kVa, {K::NearBranch}},
      {"loopne", {0xE0, 0xFE}, ZYDIS_MNEMONIC_LOOPNE, F::ConditionalBranch, 2, true, kVa, {K::NearBranch}},
      {"xbegin", {0xC7, 0xF8, 0x00, 0x00, 0x00, 0x00}, ZYDIS_MNEMONIC_XBEGIN, F::Transactional, 6, true, kVa + 6, {K::NearBranch}},
      {"xend", {0x0F, 0x01, 0xD5}, ZYDIS_MNEMONIC_XEND, F::Transactional, 3, false, 0, {}},
      {"xabort", {0xC6, 0xF8, 0x01}, ZYDIS_MNEMONIC_XABORT, F::Transactional, 3, false, 0, {K::Imm8}},
      {"sysenter", {0x0F, 0x34}, ZYDIS_MNEMONIC_SYSENTER, F::Interrupt, 2, false, 0, {}},
      {"nop", {0x90}, ZYDIS_MNEMONIC_NOP, F::Next, 1, false, 0, {}},
      {"push imm8 (6A)", {0x6A, 0xFF}, ZYDIS_MNEMONIC_PUSH, F::Next, 2, false, 0, {K::Imm8Sx32}},
      {"push imm16 (66 6A)", {0x66, 0x6A, 0xFF}, ZYDIS_MNEMONIC_PUSH, F::Next, 3, false, 0, {K::Imm8Sx16}},
      {"push imm32 (68)", {0x68, 0x78, 0x56, 0x34, 0x12}, ZYDIS_MNEMONIC_PUSH, F::Next, 5, false, 0, {K::Imm32}},
      {"add eax, imm8 (83)", {0x83, 0xC0, 0xFF}, ZYDIS_MNEMONIC_ADD, F::Next, 3, false, 0, {K::Register, K::Imm8Sx32}},
      {"cmp ax, imm8 (66 83)", {0x66, 0x83, 0xF8, 0xFF}, ZYDIS_MNEMONIC_CMP, F::Next, 4, false, 0, {K::Register, K::Imm8Sx16}},
      {"add ecx, imm32 (81)", {0x81, 0xC1, 0x78, 0x56, 0x34, 0x12}, ZYDIS_MNEMONIC_ADD, F::Next, 6, false, 0, {K::Register, K::Imm32}},
      {"cmp ax, imm16 (66 81)", {0x66, 0x81, 0xF8, 0x34, 0x12}, ZYDIS_MNEMONIC_CMP, F::Next, 5, false, 0, {K::Register, K::Imm16}},
      {"cmp al, imm8 (3C)", {0x3C, 0xFF}, ZYDIS_MNEMONIC_CMP, F::Next, 2, false, 0, {K::Register, K::Imm8}},
      {"cmp byte [eax], imm8 (80)", {0x80, 0x38, 0x05}, ZYDIS_MNEMONIC_CMP, F::Next, 3, false, 0, {K::Memory, K::Imm8}},
      {"shl eax, imm8 is unsigned", {0xC1, 0xE0, 0x04}, ZYDIS_MNEMONIC_SHL, F::Next, 3, false, 0, {K::Register, K::Imm8}},
      {"imul eax, eax, imm8 (6B)", {0x6B, 0xC0, 0xFC}, ZYDIS_MNEMONIC_IMUL, F::Next, 3, false, 0, {K::Register, K::Register, K::Imm8Sx32}},
      {"enter imm16, imm8", {0xC8, 0x10, 0x00, 0x01}, ZYDIS_MNEMONIC_ENTER, F::Next, 4, false, 0, {K::Imm16, K::Imm8Second}},
      {"pshufd imm8", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, ZYDIS_MNEMONIC_PSHUFD, F::Next, 5, false, 0, {K::Register, K::Register, K::Imm8}},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Instruction in = decode_one(c.bytes.data(), c.bytes.size(), kVa);
    // The remaining fields are only worth comparing for a valid instruction, so an invalid one
    // stops the test here.
    ASSERT_TRUE(in.valid);
    EXPECT_EQ(in.mnemonic, c.mnemonic) << mnemonic_name(in.mnemonic);
    EXPECT_EQ(in.flow, c.flow) << flow_class_name(in.flow);
    EXPECT_EQ(in.length, c.length);
    // next() is the fall-through address, including for branches and returns, where control may go
    // elsewhere.
    EXPECT_EQ(in.next(), kVa + c.length);
    EXPECT_EQ(in.has_target, c.has_target);
    if (c.has_target) {
      EXPECT_EQ(in.target, c.target);
    }
    // The count is checked first because the loop below indexes the operands by the length of the
    // expected list.
    ASSERT_EQ(in.operand_count, c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(in.operands[i].kind, c.kinds[i]) << "operand " << i;
  }
}

TEST(Decoder, ImmediateValuesKeepEncodingAndExtendBySign) {
  // The same immediate in three views: the bits as encoded, the value extended to 64 bits, and the
  // 32-bit value an instruction works with. For 6A FF these are 0xFF, sixteen hex digits of F, and
  // 0xFFFFFFFF.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t raw;
    uint64_t value;
    uint32_t immediate;
  };
  // Only the sign-extended byte forms widen by sign. 3C FF stays 0xFF, and a full 32-bit
  // 0x80000000 keeps its upper half zero in the 64-bit value, so a reader of imm_value() must not
  // take it for a negative number.
  const std::vector<Case> cases = {
      {"6A FF", {0x6A, 0xFF}, 0xFF, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
      {"68 imm32", {0x68, 0x78, 0x56, 0x34, 0x12}, 0x12345678, 0x12345678, 0x12345678},
      {"83 /7 -1", {0x83, 0xF8, 0xFF}, 0xFF, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
      {"83 /7 +5", {0x83, 0xF8, 0x05}, 0x05, 5, 5},
      {"81 /7 0x80000000", {0x81, 0xF9, 0x00, 0x00, 0x00, 0x80}, 0x80000000, 0x80000000, 0x80000000},
      {"3C FF (plain byte)", {0x3C, 0xFF}, 0xFF, 0xFF, 0xFF},
      {"66 3D FFFF", {0x66, 0x3D, 0xFF, 0xFF}, 0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Instruction in = decode_one(c.bytes.data(), c.bytes.size(), kVa);
    ASSERT_TRUE(in.valid);
    // In these encodings the immediate is the last operand: the only one of PUSH, the second of
    // CMP.
    const Operand& imm = in.operands[in.operand_count - 1];
    EXPECT_EQ(imm.imm, c.raw);
    EXPECT_EQ(imm.imm_value(), c.value);
    EXPECT_EQ(in.immediate(), c.immediate);
  }
}

TEST(Decoder, InvalidAndTruncatedBytes) {
  // Covers both reasons for failure: byte patterns that are not instructions, and instructions
  // whose remaining bytes lie beyond the given size. The second kind shows that the size limits
  // decoding.
  const std::vector<std::vector<uint8_t>> cases = {
      {0xFF, 0xFF},        // FF /7 is undefined
      {0x0F, 0x0A},        // unassigned two-byte opcode
      {0x0F, 0xFF},        // UD0 needs a ModRM byte
      {0xE8, 0x00, 0x00},  // call rel32 cut short
      {0xC4},              // lone VEX/LES byte
      {0xF0, 0x90},        // LOCK on an instruction that does not take it
  };
  for (const auto& bytes : cases) {
    const Instruction in = decode_one(bytes.data(), bytes.size(), kVa);
    EXPECT_FALSE(in.valid) << "first byte " << int(bytes[0]);
    // The address is filled in even for invalid bytes, so a caller can still report where decoding
    // failed.
    EXPECT_EQ(in.address, kVa);
  }
  // An empty range is a plain invalid result, even with a null pointer.
  EXPECT_FALSE(decode_one(nullptr, 0, kVa).valid);
}

TEST(Decoder, MemoryOperandParts) {
  // mov eax, fs:[0x18]
  const uint8_t fs_load[] = {0x64, 0xA1, 0x18, 0x00, 0x00, 0x00};
  Instruction in = decode_one(fs_load, sizeof fs_load, kVa);
  ASSERT_TRUE(in.valid);
  // The prefix field tells whether a segment was written in the code, while the segment of the
  // memory operand is the one in effect. Here both are FS; the next case has no prefix and still
  // reports DS.
  EXPECT_EQ(in.segment_prefix, Reg::FS);
  const Operand* mem = in.memory_operand();
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->mem.segment, Reg::FS);
  // This encoding carries a bare address without a ModRM byte, so the address appears as the
  // displacement, with neither base nor index.
  EXPECT_EQ(mem->mem.base, Reg::None);
  EXPECT_EQ(mem->mem.index, Reg::None);
  EXPECT_TRUE(mem->mem.has_disp);
  EXPECT_EQ(mem->mem.disp, 0x18u);
  EXPECT_EQ(mem->bits, 32);

  // mov cx, [ebx+esi*8-4]
  const uint8_t sib[] = {0x66, 0x8B, 0x4C, 0xF3, 0xFC};
  in = decode_one(sib, sizeof sib, kVa);
  ASSERT_TRUE(in.valid);
  EXPECT_EQ(in.segment_prefix, Reg::None);
  // The 66 prefix halves the operand size, which shows in the instruction, in the register CX and
  // in the width of the memory operand.
  EXPECT_EQ(in.operand_size, 16);
  EXPECT_TRUE(in.operand_size_prefix);
  EXPECT_EQ(in.operands[0].reg, Reg::CX);
  EXPECT_EQ(in.operands[0].access, kWrite);
  mem = in.memory_operand();
  ASSERT_NE(mem, nullptr);
  // The SIB byte F3 is 11 110 011 in binary: scale 8, index ESI, base EBX. With no prefix and a
  // base other than ESP or EBP, the segment is DS.
  EXPECT_EQ(mem->mem.segment, Reg::DS);
  EXPECT_EQ(mem->mem.base, Reg::EBX);
  EXPECT_EQ(mem->mem.index, Reg::ESI);
  EXPECT_EQ(mem->mem.scale, 8);
  // The one-byte displacement FC is -4 and arrives extended to 32 bits, so adding it modulo 2^32
  // gives the right address.
  EXPECT_EQ(mem->mem.disp, 0xFFFFFFFCu);
  EXPECT_EQ(mem->bits, 16);
  EXPECT_EQ(mem->access, kRead);

  // mov al, [esp] defaults to SS and has no displacement
  const uint8_t stack[] = {0x8A, 0x04, 0x24};
  in = decode_one(stack, sizeof stack, kVa);
  mem = in.memory_operand();
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->mem.segment, Reg::SS);
  EXPECT_EQ(mem->mem.base, Reg::ESP);
  // SIB byte 24 encodes no index register, yet the scale is reported as 1 and not 0.
  EXPECT_EQ(mem->mem.scale, 1);
  EXPECT_FALSE(mem->mem.has_disp);

  // jmp [table+eax*4] is JMP r/m32, form FF /4 with 32-bit operand size; 66 FF /4 is not
  const uint8_t table_jump[] = {0xFF, 0x24, 0x85, 0x00, 0x20, 0x40, 0x00};
  in = decode_one(table_jump, sizeof table_jump, kVa);
  // The 4 is the middle field of the ModRM byte, which extends the opcode: 24 is 00 100 100 in
  // binary. The form says nothing of the operand itself, so jumps through a register and through
  // memory share it.
  EXPECT_EQ(in.form(), form_id(OpcodeMap::Legacy, 0xFF, 4, 32));
  const uint8_t jump16[] = {0x66, 0xFF, 0xE0};
  in = decode_one(jump16, sizeof jump16, kVa);
  // Operand size is part of the form, so code that looks for 32-bit table jumps by form does not
  // match the 16-bit one, though both have the same flow class.
  EXPECT_NE(in.form(), form_id(OpcodeMap::Legacy, 0xFF, 4, 32));
  EXPECT_EQ(in.flow, FlowClass::IndirectBranch);
}

TEST(Decoder, PrefixesAndAddressSize) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // F3 sets rep for string instructions, including the compare forms where it means repeat while
    // equal; F2 sets repne. In MOVSS the F3 byte selects the instruction and must not count as a
    // repeat.
    bool lock, rep, repne;
    // Byte string instructions report an operand size of 8. The 67 prefix changes only the address
    // size, which for LOOP decides whether CX or ECX counts.
    uint8_t operand_size, address_size;
  };
  const std::vector<Case> cases = {
      {"rep movsd", {0xF3, 0xA5}, false, true, false, 32, 32},
      {"rep stosb", {0xF3, 0xAA}, false, true, false, 8, 32},
      {"repe cmpsb", {0xF3, 0xA6}, false, true, false, 8, 32},
      {"repne scasb", {0xF2, 0xAE}, false, false, true, 8, 32},
      {"F2 movsd (string)", {0xF2, 0xA5}, false, false, true, 32, 32},
      {"movsw", {0x66, 0xA5}, false, false, false, 16, 32},
      {"lock add [ebx], eax", {0xF0, 0x01, 0x03}, true, false, false, 32, 32},
      {"lock cmpxchg [ecx], edx", {0xF0, 0x0F, 0xB1, 0x11}, true, false, false, 32, 32},
      {"67 loop", {0x67, 0xE2, 0xFE}, false, false, false, 32, 16},
      {"movss is no rep", {0xF3, 0x0F, 0x10, 0xC1}, false, false, false, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Instruction in = decode_one(c.bytes.data(), c.bytes.size(), kVa);
    ASSERT_TRUE(in.valid);
    EXPECT_EQ(in.lock, c.lock);
    EXPECT_EQ(in.rep, c.rep);
    EXPECT_EQ(in.repne, c.repne);
    EXPECT_EQ(in.operand_size, c.operand_size);
    EXPECT_EQ(in.address_size, c.address_size);
    // In 32-bit code a 16-bit address size comes only from the prefix, so the expected flag can be
    // derived from the size.
    EXPECT_EQ(in.address_size_prefix, c.address_size == 16);
  }
}

TEST(Decoder, RegistersOfEveryFileTheLifterReads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Reg> regs;
  };
  // The order matters to code that reads operands by position. FADD lists its destination first,
  // so D8 C3 and DC C3 give opposite orders. Compares and FXCH list ST0 first even where assembly
  // text leaves it out, while FLD, FST, FSTP and FFREE list only the named register.
  const std::vector<Case> cases = {
      {"mov ah, bh", {0x88, 0xFC}, {Reg::AH, Reg::BH}},
      {"mov sp, di", {0x66, 0x89, 0xFC}, {Reg::SP, Reg::DI}},
      {"mov ax, ds", {0x66, 0x8C, 0xD8}, {Reg::AX, Reg::DS}},
      {"movq mm0, mm7", {0x0F, 0x6F, 0xC7}, {Reg::MM0, Reg::MM7}},
      {"movaps xmm3, xmm6", {0x0F, 0x28, 0xDE}, {Reg::XMM3, Reg::XMM6}},
      {"fadd st0, st3", {0xD8, 0xC3}, {Reg::ST0, Reg::ST3}},
      {"fadd st3, st0", {0xDC, 0xC3}, {Reg::ST3, Reg::ST0}},
      {"faddp st1, st0", {0xDE, 0xC1}, {Reg::ST1, Reg::ST0}},
      {"fxch st3 lists st0 first", {0xD9, 0xCB}, {Reg::ST0, Reg::ST3}},
      {"fcom st2 lists st0 first", {0xD8, 0xD2}, {Reg::ST0, Reg::ST2}},
      {"fcomp st5 lists st0 first", {0xD8, 0xDD}, {Reg::ST0, Reg::ST5}},
      {"fucom st4 lists st0 first", {0xDD, 0xE4}, {Reg::ST0, Reg::ST4}},
      {"fucomp st4", {0xDD, 0xEC}, {Reg::ST0, Reg::ST4}},
      {"fucomi st0, st1", {0xDB, 0xE9}, {Reg::ST0, Reg::ST1}},
      {"fcmovb st0, st6", {0xDA, 0xC6}, {Reg::ST0, Reg::ST6}},
      {"fld st2", {0xD9, 0xC2}, {Reg::ST2}},
      {"fst st2", {0xDD, 0xD2}, {Reg::ST2}},
      {"fstp st1", {0xDD, 0xD9}, {Reg::ST1}},
      {"ffree st7", {0xDD, 0xC7}, {Reg::ST7}},
      {"fnstsw ax", {0xDF, 0xE0}, {Reg::AX}},
      {"fchs has none", {0xD9, 0xE0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Instruction in = decode_one(c.bytes.data(), c.bytes.size(), kVa);
    ASSERT_TRUE(in.valid);
    // FCHS works on ST0 but has an empty list, so an implicit register does not always appear.
    ASSERT_EQ(in.operand_count, c.regs.size());
    for (size_t i = 0; i < c.regs.size(); ++i) {
      EXPECT_EQ(in.operands[i].kind, OperandKind::Register);
      EXPECT_EQ(in.operands[i].reg, c.regs[i]) << reg_name(in.operands[i].reg);
    }
  }

  // Maps a partial register to the 32-bit register that contains it. A segment register has no
  // such container and gives None.
  EXPECT_EQ(gpr32_of(Reg::AH), Reg::EAX);
  EXPECT_EQ(gpr32_of(Reg::DI), Reg::EDI);
  EXPECT_EQ(gpr32_of(Reg::BL), Reg::EBX);
  EXPECT_EQ(gpr32_of(Reg::DS), Reg::None);
  // BH has two numbers: index 3, the register EBX that holds it, and number 7, its code in an
  // instruction. Using the second as a register index would address EDI instead.
  EXPECT_EQ(gpr_index(Reg::BH), 3);
  EXPECT_EQ(reg_class(Reg::BH), RegClass::Gpr8High);
  EXPECT_EQ(reg_number(Reg::BH), 7);
  EXPECT_EQ(reg_number(Reg::ST5), 5);
  EXPECT_EQ(reg_number(Reg::XMM7), 7);
  EXPECT_EQ(reg_bits(Reg::AH), 8);
  EXPECT_EQ(reg_bits(Reg::XMM0), 128);
  EXPECT_EQ(reg_bits(Reg::MM0), 64);
}

TEST(Decoder, RangeDecodingAdvancesAndResumesAfterInvalidBytes) {
  // push ebp; mov ebp, esp; FF FF is invalid, so decoding resumes at FF C3 (inc ebx); then a
  // call cut by the end of the range
  const std::vector<uint8_t> bytes = {0x55, 0x8B, 0xEC, 0xFF, 0xFF, 0xC3, 0xE8, 0x00};
  Decoder d(bytes, kVa);
  std::vector<std::pair<uint32_t, bool>> seen;
  // The loop ends only because next() moves on by at least one byte even when the bytes are
  // invalid.
  while (!d.at_end()) {
    const Instruction in = d.next();
    seen.emplace_back(in.address, in.valid);
  }
  // The invalid FF at offset 3 costs one byte, so FF C3 is read at offset 4. The cut call at 6 is
  // invalid and also skips a single byte, which leaves a lone 00 at 7, an ADD without its ModRM
  // byte.
  const std::vector<std::pair<uint32_t, bool>> expected = {
      {kVa, true}, {kVa + 1, true}, {kVa + 3, false},
      {kVa + 4, true}, {kVa + 6, false}, {kVa + 7, false},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kavrin
