// x86 decoder in 32-bit mode: a thin adapter that reports, for every instruction, what discovery
// and the lifter read (form, mnemonic, flow class, operands, prefixes, near-branch target).
#pragma once

#include <Zydis/Mnemonic.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavrin {

// Mnemonics are the decoder library's own; conditions arrive under one spelling each
// (JNB, JZ, JNBE, JNL, CMOVZ, SETNLE, ...).
using Mnemonic = ZydisMnemonic;
const char* mnemonic_name(Mnemonic mnemonic);

enum class FlowClass : uint8_t {
  Next = 0,                 // falls through (HLT too)
  UnconditionalBranch = 1,  // JMP rel8/rel16/rel32
  IndirectBranch = 2,       // JMP r/m, and far JMP (no near target)
  ConditionalBranch = 3,    // Jcc, JCXZ, JECXZ, LOOP, LOOPE, LOOPNE
  Return = 4,               // RET, RET imm16, RETF, IRET, SYSEXIT, SYSRET
  Call = 5,                 // CALL rel16/rel32
  IndirectCall = 6,         // CALL r/m, and far CALL (no near target)
  Interrupt = 7,            // INT n, INT3, INTO, INT1, SYSCALL, SYSENTER
  Transactional = 8,        // XBEGIN, XABORT, XEND
  Exception = 9,            // UD0, UD1, UD2
};

const char* flow_class_name(FlowClass flow);

enum class Reg : uint8_t {
  None = 0,
  EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI,
  AX, CX, DX, BX, SP, BP, SI, DI,
  AL, CL, DL, BL, AH, CH, DH, BH,
  ES, CS, SS, DS, FS, GS,
  ST0, ST1, ST2, ST3, ST4, ST5, ST6, ST7,
  MM0, MM1, MM2, MM3, MM4, MM5, MM6, MM7,
  XMM0, XMM1, XMM2, XMM3, XMM4, XMM5, XMM6, XMM7,
  CR0, CR1, CR2, CR3, CR4, CR5, CR6, CR7,
  DR0, DR1, DR2, DR3, DR4, DR5, DR6, DR7,
  Other,  // any register of no use to 32-bit user code (YMM, mask, bound, task, ...)
};

enum class RegClass : uint8_t {
  None, Gpr32, Gpr16, Gpr8Low, Gpr8High, Segment, X87, Mmx, Xmm, Control, Debug, Other,
};

RegClass reg_class(Reg reg);
// Number inside its class: 0..7 (EAX/AX/AL = 0, AH = 4 as encoded, ST3 = 3, XMM5 = 5, ES = 0).
uint8_t reg_number(Reg reg);
// Width in bits: 32, 16, 8, 16 (segment), 80 (x87), 64 (MMX), 128 (XMM), 32 (control, debug).
uint16_t reg_bits(Reg reg);
// The 32-bit general-purpose register that holds a GPR of any width (AL, AH, AX -> EAX), or None.
Reg gpr32_of(Reg reg);
// Index 0..7 (EAX..EDI) of the 32-bit register holding a GPR; -1 for any other register.
int gpr_index(Reg reg);
const char* reg_name(Reg reg);

enum class OperandKind : uint8_t {
  None = 0,
  Register,
  NearBranch,  // relative target; see Instruction::target
  FarPointer,  // ptr16:32 of far JMP/CALL
  Imm8,
  Imm8Second,  // the second immediate byte (ENTER imm16, imm8)
  Imm16,
  Imm32,
  Imm8Sx16,  // 8-bit immediate sign-extended to 16 bits
  Imm8Sx32,  // 8-bit immediate sign-extended to 32 bits
  Memory,
};

enum OperandAccess : uint8_t { kRead = 1, kWrite = 2 };

struct MemoryOperand {
  Reg segment = Reg::None;  // effective segment (DS or SS by default, or the prefix's)
  Reg base = Reg::None;
  Reg index = Reg::None;
  uint8_t scale = 1;  // 1, 2, 4 or 8 (1 without index)
  bool has_disp = false;
  uint32_t disp = 0;  // sign-extended to 32 bits, wrapping
};

struct Operand {
  OperandKind kind = OperandKind::None;
  uint8_t access = 0;  // OperandAccess bits; conditional reads and writes count
  uint16_t bits = 0;   // operand (or memory access) size in bits
  Reg reg = Reg::None;
  // Immediate as encoded, zero-extended (an Imm8 of -1 reads 0xFF); `imm_value` extends it.
  uint32_t imm = 0;
  MemoryOperand mem;
  uint16_t far_segment = 0;
  uint32_t far_offset = 0;

  bool is_immediate() const {
    return kind == OperandKind::Imm8 || kind == OperandKind::Imm8Second ||
           kind == OperandKind::Imm16 || kind == OperandKind::Imm32 ||
           kind == OperandKind::Imm8Sx16 || kind == OperandKind::Imm8Sx32;
  }
  // The immediate's value: sign-extended to 64 bits for the two sign-extending kinds,
  // zero-extended for every other immediate; 0 for other kinds.
  uint64_t imm_value() const;
};

enum class OpcodeMap : uint8_t { Legacy = 0, Map0F = 1, Map0F38 = 2, Map0F3A = 3, Other = 4 };

// Packed identity of an encoding form: opcode map, opcode, ModRM reg field (8 when the form has
// none) and operand size. JMP r/m32 is form_id(Legacy, 0xFF, 4, 32).
using FormId = uint32_t;
constexpr FormId form_id(OpcodeMap map, uint8_t opcode, uint8_t modrm_reg, uint8_t operand_size) {
  return (static_cast<uint32_t>(map) << 24) | (static_cast<uint32_t>(opcode) << 16) |
         (static_cast<uint32_t>(modrm_reg) << 8) | operand_size;
}

constexpr size_t kMaxOperands = 5;

struct Instruction {
  bool valid = false;  // an invalid instruction carries only its address
  uint32_t address = 0;
  uint8_t length = 0;
  Mnemonic mnemonic = ZYDIS_MNEMONIC_INVALID;
  FlowClass flow = FlowClass::Next;

  // Form.
  OpcodeMap opcode_map = OpcodeMap::Legacy;
  uint8_t opcode = 0;
  bool has_modrm = false;
  uint8_t modrm_mod = 0;
  uint8_t modrm_reg = 0;
  uint8_t modrm_rm = 0;
  uint8_t operand_size = 32;  // effective operand size in bits: 8, 16 or 32
  uint8_t address_size = 32;  // 16 with the 0x67 prefix, else 32

  // Prefixes.
  bool lock = false;
  bool rep = false;    // F3 on an instruction that accepts REP or REPE
  bool repne = false;  // F2 on an instruction that accepts REPNE
  bool operand_size_prefix = false;  // 66 present
  bool address_size_prefix = false;  // 67 present
  Reg segment_prefix = Reg::None;    // the effective segment-override prefix, if any

  bool has_target = false;
  uint32_t target = 0;  // near-branch target, wrapping (to 16 bits under a 16-bit operand size)

  // Visible operands in Intel order. The x87 register forms that compare or exchange ST(0) with
  // ST(i) (FXCH, FCOM, FCOMP, FUCOM) list ST(0) first, like FUCOMP and FCOMI do, so the second
  // operand is always the ST(i) the encoding names.
  uint8_t operand_count = 0;
  std::array<Operand, kMaxOperands> operands{};

  FormId form() const {
    return form_id(opcode_map, opcode, has_modrm ? modrm_reg : 8, operand_size);
  }
  uint32_t next() const { return address + length; }  // wrapping
  // The first immediate operand's value cut to 32 bits (sign-extended kinds extended first); 0 without.
  uint32_t immediate() const;
  // The first memory operand, or nullptr.
  const Operand* memory_operand() const;
};

// Decodes one instruction from the bytes (which start at `va`). Bytes that do not form a complete
// valid instruction give an invalid one.
Instruction decode_one(const uint8_t* bytes, size_t size, uint32_t va);

// Decodes a byte range in order; after an invalid instruction it resumes one byte further.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> bytes, uint32_t va) : bytes_(bytes), va_(va) {}

  bool at_end() const { return pos_ >= bytes_.size(); }
  uint32_t address() const { return va_ + static_cast<uint32_t>(pos_); }
  size_t offset() const { return pos_; }
  // Decodes at the current position and advances past the instruction. Only when !at_end().
  Instruction next();

 private:
  std::span<const uint8_t> bytes_;
  uint32_t va_;
  size_t pos_ = 0;
};

}  // namespace kavrin
