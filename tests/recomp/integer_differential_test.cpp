// The integer instructions against the reference CPU on both hosts: every form in the tables
// below, with random and edge operands and random initial flags.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/recomp/differential.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

using namespace table_terms;

// The operand-size prefix: it turns the 32-bit form of an opcode into the 16-bit one.
constexpr uint8_t kOpSize = 0x66;
// The order is the encoding: an entry's index gives both its opcode block (index * 8) and its
// /digit in the immediate groups, so the names cannot be rearranged.
const char* const kAluNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

// ADD, OR, ADC, SBB, AND, SUB, XOR and CMP in every encoding: r/m,r and r,r/m at 8, 16 and 32
// bits with register, absolute and SIB memory operands; the accumulator short forms; the
// 80, 81 and 83 immediate groups.
std::vector<InstructionForm> alu_forms() {
  // Each of the eight operations gets the same set of encodings, with only the opcode block or
  // /digit changing. The immediates sit at sign and carry boundaries, where flag mistakes show.
  std::vector<InstructionForm> out;
  for (uint8_t n = 0; n < 8; ++n) {
    const std::string op = kAluNames[n];
    const uint32_t undefined = (n == 1 || n == 4 || n == 6) ? AF : 0;  // logic: AF undefined
    // For SUB, n = 5 gives base 0x28: 28h and 29h are r/m,r, 2Ah and 2Bh are r,r/m, 2Ch and 2Dh
    // are the accumulator forms.
    const uint8_t base = uint8_t(n * 8);
    auto add = [&](std::string name, std::vector<uint8_t> bytes, bool sib = false) {
      InstructionForm f{op + " " + name, std::move(bytes), undefined, nullptr, false};
      // SIB operands take their address from registers, which start out random, so these forms
      // need a setup of their own. Absolute operands do not.
      if (sib) f.setup = sib_setup;
      f.inline_conditions = n != 2 && n != 3;  // ADC and SBB write EFLAGS directly
      out.push_back(std::move(f));
    };
    // reg_reg takes the reg field first and the r/m field second. In this opcode r/m is the
    // destination, hence the order AH, CL for "cl, ah".
    add("cl, ah", cat({{base}, reg_reg(AH, CL)}));
    add("ecx, edx", cat({{uint8_t(base + 1)}, reg_reg(EDX, ECX)}));
    // One register as both operands: SUB and XOR must give zero, and SBB must give 0 or -1
    // depending on the incoming carry.
    add("eax, eax /* same register */", cat({{uint8_t(base + 1)}, reg_reg(EAX, EAX)}));
    add("cx, di", cat({{kOpSize, uint8_t(base + 1)}, reg_reg(EDI, ECX)}));
    // base + 2 and base + 3 swap the direction, so here memory is the source and is not written.
    add("bh, [sib]", cat({{uint8_t(base + 2)}, mem_sib(BH)}), true);
    add("edi, [abs]", cat({{uint8_t(base + 3)}, mem_abs(EDI)}));
    add("[sib], edx", cat({{uint8_t(base + 1)}, mem_sib(EDX)}), true);
    add("[abs], dx", cat({{kOpSize, uint8_t(base + 1)}, mem_abs(EDX)}));
    add("[abs], cl", cat({{base}, mem_abs(CL)}));
    add("al, 0x80", {uint8_t(base + 4), 0x80});
    add("ax, 0x8000", cat({{kOpSize, uint8_t(base + 5)}, le16(0x8000)}));
    add("eax, 0x7fffffff", cat({{uint8_t(base + 5)}, le32(0x7FFFFFFF)}));
    // In the 80, 81 and 83 groups the reg field holds n and selects the operation, not a register.
    add("dh, 0xff", cat({{0x80}, reg_reg(n, DH), {0xFF}}));
    add("byte [abs], 0x01", cat({{0x80}, mem_abs(n), {0x01}}));
    add("ebp, 0x80000000", cat({{0x81}, reg_reg(n, EBP), le32(0x80000000)}));
    add("dword [sib], 0x12345678", cat({{0x81}, mem_sib(n), le32(0x12345678)}), true);
    add("si, 0x7fff", cat({{kOpSize, 0x81}, reg_reg(n, ESI), le16(0x7FFF)}));
    add("edx, -1 /* imm8 sign-extended */", cat({{0x83}, reg_reg(n, EDX), {0xFF}}));
    add("ebx, 0x7f", cat({{0x83}, reg_reg(n, EBX), {0x7F}}));
    // The byte 80h is sign-extended to the operand size: 0xFF80 for this word, not 0x0080.
    add("word [abs], -128", cat({{kOpSize, 0x83}, mem_abs(n), {0x80}}));
  }
  // The 64-bit additions and subtractions of 32-bit code: the carry comes inline from the low
  // half's record, and the high half writes every status flag itself, so nothing materialises.
  auto pair = [&](std::string name, std::vector<uint8_t> bytes) {
    // Two instructions in a single form, so the second has to take its carry from the first with
    // no other instruction in between. No flag is masked.
    InstructionForm f{std::move(name), std::move(bytes), 0, nullptr, false};
    f.inline_conditions = true;
    // Requires that the pair runs without a call to materialise flags. A correct result obtained
    // through such a call would still fail.
    f.materialize_calls = 0;
    out.push_back(std::move(f));
  };
  pair("add eax, ecx; adc edx, ebx", cat({{0x01}, reg_reg(ECX, EAX), {0x11}, reg_reg(EBX, EDX)}));
  pair("sub eax, ecx; sbb edx, ebx", cat({{0x29}, reg_reg(ECX, EAX), {0x19}, reg_reg(EBX, EDX)}));
  // The second instruction turns the borrow into a mask: EDX becomes 0xFFFFFFFF if EAX is below
  // ECX unsigned, otherwise 0.
  pair("cmp eax, ecx; sbb edx, edx", cat({{0x39}, reg_reg(ECX, EAX), {0x19}, reg_reg(EDX, EDX)}));
  // The same chain at 8 bits with a memory source. AL = 0 borrows, so BH loses one more than the
  // byte in memory.
  pair("sub al, 1; sbb bh, [abs]", cat({{0x2C, 0x01}, {0x1A}, mem_abs(BH)}));
  return out;
}

std::vector<InstructionForm> unary_forms() {
  std::vector<InstructionForm> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, uint32_t undefined = 0) {
    InstructionForm f{std::move(name), std::move(bytes), undefined, nullptr, false};
    // The form's name decides this: names starting with "neg" or "test" claim inline conditions.
    // Renaming such a form changes what is checked, not only its label.
    f.inline_conditions = f.name.rfind("neg", 0) == 0 || f.name.rfind("test", 0) == 0;
    out.push_back(std::move(f));
  };
  // INC (/0) and DEC (/1) keep CF; NEG (/3) is a subtraction from 0; NOT (/2) changes no flag.
  add("inc eax", {0x40});
  // The short forms add the register number to 40h for INC and 48h for DEC, so 47h is DI under the
  // prefix and 49h is ECX.
  add("inc di", {kOpSize, 0x47});
  add("inc ch", cat({{0xFE}, reg_reg(0, CH)}));
  add("inc dword [abs]", cat({{0xFF}, mem_abs(0)}));
  add("inc word [abs]", cat({{kOpSize, 0xFF}, mem_abs(0)}));
  add("dec ecx", {0x49});
  add("dec si", {kOpSize, 0x4E});
  add("dec al", cat({{0xFE}, reg_reg(1, AL)}));
  add("dec byte [abs]", cat({{0xFE}, mem_abs(1)}));
  add("neg edx", cat({{0xF7}, reg_reg(3, EDX)}));
  add("neg bh", cat({{0xF6}, reg_reg(3, BH)}));
  add("neg word [abs]", cat({{kOpSize, 0xF7}, mem_abs(3)}));
  add("not ebx", cat({{0xF7}, reg_reg(2, EBX)}));
  add("not byte [abs]", cat({{0xF6}, mem_abs(2)}));
  add("not ax", cat({{kOpSize, 0xF7}, reg_reg(2, EAX)}));
  // TEST: logic, writes nothing.
  add("test cl, dh", cat({{0x84}, reg_reg(DH, CL)}), AF);
  add("test esi, edi", cat({{0x85}, reg_reg(EDI, ESI)}), AF);
  add("test [abs], eax", cat({{0x85}, mem_abs(EAX)}), AF);
  add("test al, 0x81", {0xA8, 0x81}, AF);
  add("test eax, 0x80000001", cat({{0xA9}, le32(0x80000001)}), AF);
  // Within the F6 and F7 groups, /0 is followed by an immediate of the operand size, unlike NOT
  // and NEG above, which have none.
  add("test bx, 0xff00", cat({{kOpSize, 0xF7}, reg_reg(0, EBX), le16(0xFF00)}), AF);
  add("test byte [abs], 0x80", cat({{0xF6}, mem_abs(0), {0x80}}), AF);
  return out;
}

// CF and OF are left out of the mask because multiplication defines them: they tell whether the
// upper half of the product is significant.
constexpr uint32_t kMulUndefined = SF | ZF | AF | PF;
// Division defines no status flag, so only registers and memory can show a difference in those
// forms.
constexpr uint32_t kDivUndefined = flag::kAll;

std::vector<InstructionForm> multiply_divide_forms() {
  std::vector<InstructionForm> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, uint32_t undefined, bool divide = false) {
    InstructionForm f{std::move(name), std::move(bytes), undefined, nullptr, divide};
    if (divide) {
      // Mostly dividends that fit: a small high part, or the sign extension of the low one.
      f.setup = [](Rng& rng, CpuState& s) {
        switch (rng.below(3)) {
          case 0: s.gpr[EDX] = 0; break;
          case 1: s.gpr[EDX] = (s.gpr[EAX] & 0x80000000u) ? 0xFFFFFFFFu : 0; break;
          default: break;
        }
        // Byte divides take their dividend from AX, so AX is sometimes made small as well: 0x9234
        // has bit 15 set and becomes 0xFF80 (-128), 0x1234 becomes 0x007F. The upper half of EAX
        // is kept, so its sign still matches the EDX chosen above.
        if (rng.chance(30)) s.gpr[EAX] = (s.gpr[EAX] & 0xFFFF0000u) | ((s.gpr[EAX] & 0x8000) ? 0xFF80 : 0x007F);
      };
    }
    out.push_back(std::move(f));
  };
  // In the F6 and F7 groups the /digit picks the operation: 4 is MUL, 5 IMUL, 6 DIV and 7 IDIV.
  add("mul ecx", cat({{0xF7}, reg_reg(4, ECX)}), kMulUndefined);
  add("mul cl", cat({{0xF6}, reg_reg(4, CL)}), kMulUndefined);
  add("mul bx", cat({{kOpSize, 0xF7}, reg_reg(4, EBX)}), kMulUndefined);
  add("mul dword [abs]", cat({{0xF7}, mem_abs(4)}), kMulUndefined);
  add("imul esi", cat({{0xF7}, reg_reg(5, ESI)}), kMulUndefined);
  add("imul ah", cat({{0xF6}, reg_reg(5, AH)}), kMulUndefined);
  add("imul word [abs]", cat({{kOpSize, 0xF7}, mem_abs(5)}), kMulUndefined);
  // In the two- and three-operand forms the reg field is the destination, so the destination comes
  // first in reg_reg, the reverse of the ADD-style r/m,r opcodes.
  add("imul edx, ebx", cat({{0x0F, 0xAF}, reg_reg(EDX, EBX)}), kMulUndefined);
  add("imul cx, [abs]", cat({{kOpSize, 0x0F, 0xAF}, mem_abs(ECX)}), kMulUndefined);
  add("imul eax, ecx, -1", cat({{0x6B}, reg_reg(EAX, ECX), {0xFF}}), kMulUndefined);
  add("imul edi, [abs], 0x12345", cat({{0x69}, mem_abs(EDI), le32(0x12345)}), kMulUndefined);
  add("imul si, bp, 0x7fff", cat({{kOpSize, 0x69}, reg_reg(ESI, EBP), le16(0x7FFF)}), kMulUndefined);
  add("div ecx", cat({{0xF7}, reg_reg(6, ECX)}), kDivUndefined, true);
  add("div bl", cat({{0xF6}, reg_reg(6, BL)}), kDivUndefined, true);
  add("div si", cat({{kOpSize, 0xF7}, reg_reg(6, ESI)}), kDivUndefined, true);
  add("div dword [abs]", cat({{0xF7}, mem_abs(6)}), kDivUndefined, true);
  add("idiv ebx", cat({{0xF7}, reg_reg(7, EBX)}), kDivUndefined, true);
  add("idiv ch", cat({{0xF6}, reg_reg(7, CH)}), kDivUndefined, true);
  add("idiv di", cat({{kOpSize, 0xF7}, reg_reg(7, EDI)}), kDivUndefined, true);
  add("idiv byte [abs]", cat({{0xF6}, mem_abs(7)}), kDivUndefined, true);
  // These four sign extensions define no flag changes, so with a mask of 0 the initial flags must
  // come through intact.
  add("cbw", {kOpSize, 0x98}, 0);
  add("cwde", {0x98}, 0);
  add("cwd", {kOpSize, 0x99}, 0);
  add("cdq", {0x99}, 0);
  return out;
}

std::vector<InstructionForm> move_forms() {
  std::vector<InstructionForm> out;
  // The mask defaults to 0: the moves must preserve all the random initial flags, and XADD must
  // set exactly those of an addition.
  auto add = [&](std::string name, std::vector<uint8_t> bytes, uint32_t undefined = 0, bool sib = false) {
    InstructionForm f{std::move(name), std::move(bytes), undefined, nullptr, false};
    if (sib) f.setup = sib_setup;
    out.push_back(std::move(f));
  };
  add("mov ecx, edx", cat({{0x89}, reg_reg(EDX, ECX)}));
  add("mov ah, bl", cat({{0x88}, reg_reg(BL, AH)}));
  add("mov [sib], si", cat({{kOpSize, 0x89}, mem_sib(ESI)}), 0, true);
  add("mov dl, [abs]", cat({{0x8A}, mem_abs(DL)}));
  add("mov ebp, [sib]", cat({{0x8B}, mem_sib(EBP)}), 0, true);
  add("mov byte [abs], 0x80", cat({{0xC6}, mem_abs(0), {0x80}}));
  add("mov dword [abs], imm32", cat({{0xC7}, mem_abs(0), le32(0xDEADBEEF)}));
  // B0h plus the register number for bytes, B8h plus it for wider registers: B7h is BH, and BFh
  // under the prefix is DI.
  add("mov bh, 0xff", {0xB7, 0xFF});
  add("mov di, 0x1234", cat({{kOpSize, 0xBF}, le16(0x1234)}));
  add("mov esi, imm32", cat({{0xBE}, le32(0x89ABCDEF)}));
  // The moffs forms have no ModRM byte; the 32-bit address follows the opcode directly.
  add("mov eax, [moffs]", cat({{0xA1}, le32(kDiffData + 0x40)}));
  add("mov [moffs], al", cat({{0xA2}, le32(kDiffData + 0x41)}));
  add("movzx eax, bh", cat({{0x0F, 0xB6}, reg_reg(EAX, BH)}));
  add("movzx cx, dl", cat({{kOpSize, 0x0F, 0xB6}, reg_reg(ECX, DL)}));
  add("movzx edx, word [abs]", cat({{0x0F, 0xB7}, mem_abs(EDX)}));
  add("movsx ebx, al", cat({{0x0F, 0xBE}, reg_reg(EBX, AL)}));
  add("movsx si, byte [abs]", cat({{kOpSize, 0x0F, 0xBE}, mem_abs(ESI)}));
  add("movsx edi, cx", cat({{0x0F, 0xBF}, reg_reg(EDI, ECX)}));
  // No sib_setup is needed here: LEA computes the address without accessing it, so random EBX and
  // ESI are fine.
  add("lea eax, [ebx+esi*4+8]", cat({{0x8D}, mem_sib(EAX)}));
  add("lea cx, [ebx+esi*4+8]", cat({{kOpSize, 0x8D}, mem_sib(ECX)}));
  // EDX is both index and destination, so the whole address must be computed before EDX is
  // written. With ECX = 0x100 and EDX = 2 the result is 0x100 + 16 - 16 = 0x100.
  add("lea edx, [ecx+edx*8-16]", {0x8D, 0x54, 0xD1, 0xF0});
  add("lea edi, fs:[eax+0x10] /* no segment base */", {0x64, 0x8D, 0x78, 0x10});
  add("xchg eax, ecx", {0x91});
  add("xchg eax, eax", {0x90 + 0}, 0);  // decodes as NOP
  add("xchg dh, bl", cat({{0x86}, reg_reg(DH, BL)}));
  add("xchg [abs], esi", cat({{0x87}, mem_abs(ESI)}));
  add("xchg si, di", cat({{kOpSize, 0x87}, reg_reg(ESI, EDI)}));
  add("xadd ecx, edx", cat({{0x0F, 0xC1}, reg_reg(EDX, ECX)}));
  // XADD puts the old destination into the source and the sum into the destination. With one
  // register for both, the sum must be written last, or EAX would keep its old value.
  add("xadd eax, eax /* doubles */", cat({{0x0F, 0xC1}, reg_reg(EAX, EAX)}));
  add("xadd [abs], bl", cat({{0x0F, 0xC0}, mem_abs(BL)}));
  add("lock xadd [sib], ebx", cat({{0xF0, 0x0F, 0xC1}, mem_sib(EBX)}), 0, true);
  add("xadd dx, bp", cat({{kOpSize, 0x0F, 0xC1}, reg_reg(EBP, EDX)}));
  // CMPXCHG: equal operands are frequent (random registers copy each other; see below).
  auto cmpxchg = [&](std::string name, std::vector<uint8_t> bytes, uint32_t dest_reg, bool memory) {
    InstructionForm f{std::move(name), std::move(bytes), 0, nullptr, false};
    f.inline_conditions = true;
    // Captures by value because the setup is stored in the form and runs after this call's
    // parameters are gone.
    f.setup = [dest_reg, memory](Rng& rng, CpuState& s) {
      // In the other cases EAX stays random and will usually differ, which covers the failing
      // path, where the accumulator is loaded from the destination.
      if (!rng.chance(50)) return;
      // The callers pass registers numbered 0 to 3, which the mask leaves alone. A higher one
      // would be folded: ESI (6) would read EDX (2).
      uint32_t d = s.gpr[dest_reg & 3];
      // Works only while mem_abs points at offset 0x20 of the data window. Copying a dword also
      // serves the 16-bit form, which compares just its low half with AX.
      if (memory) std::memcpy(&d, &s.data[0x20], 4);
      s.gpr[EAX] = d;  // the compare succeeds
    };
    out.push_back(std::move(f));
  };
  cmpxchg("cmpxchg ecx, edx", cat({{0x0F, 0xB1}, reg_reg(EDX, ECX)}), ECX, false);
  cmpxchg("cmpxchg [abs], ebx", cat({{0x0F, 0xB1}, mem_abs(EBX)}), 0, true);
  cmpxchg("cmpxchg bl, dh", cat({{0x0F, 0xB0}, reg_reg(DH, BL)}), EBX, false);
  cmpxchg("cmpxchg [abs], si", cat({{kOpSize, 0x0F, 0xB1}, mem_abs(ESI)}), 0, true);
  // The accumulator is compared with itself, so the exchange must succeed each time and EAX must
  // receive ECX.
  cmpxchg("cmpxchg eax, ecx /* destination is the accumulator */", cat({{0x0F, 0xB1}, reg_reg(ECX, EAX)}), EAX,
          false);
  cmpxchg("cmpxchg al, dl", cat({{0x0F, 0xB0}, reg_reg(DL, AL)}), EAX, false);
  // CMOVcc and SETcc for all 16 conditions on the random initial flags.
  for (uint8_t cc = 0; cc < 16; ++cc) {
    // The condition code is the low four bits of the opcode. Each odd code negates the even one
    // before it, so 4 is E and 5 is NE.
    add("cmov" + std::to_string(cc) + " edx, ecx", cat({{0x0F, uint8_t(0x40 + cc)}, reg_reg(EDX, ECX)}));
    // SETcc has a single operand in r/m; the reg field is not used and is passed as 0.
    add("set" + std::to_string(cc) + " bh", cat({{0x0F, uint8_t(0x90 + cc)}, reg_reg(0, BH)}));
  }
  add("cmovl di, [abs]", cat({{kOpSize, 0x0F, 0x4C}, mem_abs(EDI)}));
  add("cmove eax, [abs]", cat({{0x0F, 0x44}, mem_abs(EAX)}));
  add("setne byte [abs]", cat({{0x0F, 0x95}, mem_abs(0)}));
  return out;
}

// Stack operations: ESP starts in the middle of the stack window.
std::vector<InstructionForm> stack_forms() {
  std::vector<InstructionForm> out;
  auto add = [&](std::string name, std::vector<uint8_t> bytes,
                 std::function<void(Rng&, CpuState&)> setup = nullptr) {
    out.push_back({std::move(name), std::move(bytes), 0, std::move(setup), false});
  };
  add("push ebx", {0x53});
  add("push esp /* the value before the push */", {0x54});
  add("push si", {kOpSize, 0x56});
  add("push -2 /* imm8 sign-extended */", {0x6A, 0xFE});
  add("push imm32", cat({{0x68}, le32(0x80000001)}));
  // 80h is sign-extended to 16 bits, so 0xFF80 is stored and ESP drops by 2, not 4.
  add("push word imm8", {kOpSize, 0x6A, 0x80});
  add("push dword [abs]", cat({{0xFF}, mem_abs(6)}));
  // The source address uses ESP as it was before the push, so the dword read is the one 8 bytes
  // above the old top.
  add("push dword [esp+8]", {0xFF, 0x74, 0x24, 0x08});
  add("push word [abs]", cat({{kOpSize, 0xFF}, mem_abs(6)}));
  add("push fs /* reads as 0 */", {0x0F, 0xA0});
  add("pop ecx", {0x59});
  add("pop esp /* the popped value */", {0x5C}, [](Rng& rng, CpuState& s) {
    // ESP takes on the popped value, so the random dword at the top of the stack is replaced by an
    // aligned address between kDiffStackLow and kDiffStackLow + 108.
    const uint32_t top = kDiffStackLow + 4 * rng.below(28);
    // kDiffStack - kDiffStackLow is the offset of the initial ESP within the window, the place POP
    // reads from.
    std::memcpy(&s.stack[kDiffStack - kDiffStackLow], &top, 4);
  });
  add("pop di", {kOpSize, 0x5F});
  add("pop dword [abs]", cat({{0x8F}, mem_abs(0)}));
  // ESP is raised by 4 before the address is formed, so the value lands at the old ESP + 8, not
  // the old ESP + 4.
  add("pop dword [esp+4] /* address after the pop */", {0x8F, 0x44, 0x24, 0x04});
  add("pop word [abs]", cat({{kOpSize, 0x8F}, mem_abs(0)}));
  add("pushad", {0x60});
  // POPAD skips the dword in the ESP position, so ESP simply ends 32 bytes higher whatever that
  // slot holds.
  add("popad", {0x61});
  // LEAVE copies EBP to ESP and then pops EBP, so a random EBP would read outside the stack
  // window.
  add("leave", {0xC9}, [](Rng& rng, CpuState& s) { s.gpr[EBP] = kDiffStackLow + 4 * rng.below(28); });
  return out;
}

class IntegerDifferential : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(IntegerDifferential, ArithmeticAndLogicMatchTheReferenceCpu) { run_differential(GetParam(), alu_forms()); }

TEST_P(IntegerDifferential, IncDecNegNotAndTestMatchTheReferenceCpu) { run_differential(GetParam(), unary_forms()); }

TEST_P(IntegerDifferential, MultiplyDivideAndSignExtensionMatchTheReferenceCpu) {
  run_differential(GetParam(), multiply_divide_forms());
}

TEST_P(IntegerDifferential, MovesExchangesAndConditionalMovesMatchTheReferenceCpu) {
  run_differential(GetParam(), move_forms());
}

TEST_P(IntegerDifferential, StackOperationsMatchTheReferenceCpu) { run_differential(GetParam(), stack_forms()); }

// Needs no host, as it examines the tables alone. A mask that hides a flag its handler defines
// would let a wrong flag pass the comparisons above.
TEST(DifferentialMasks, IntegerTablesMaskOnlyWhatTheirHandlersLeaveUndefined) {
  // A new form table has to be added to this list as well, or its masks go unchecked.
  for (const auto& forms : {alu_forms(), unary_forms(), multiply_divide_forms(), move_forms(), stack_forms()}) {
    expect_masks_declared_undefined(forms);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, IntegerDifferential, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
