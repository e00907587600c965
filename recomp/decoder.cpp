/*
 * Turns raw x86 bytes into the program's own Instruction records by running Zydis in 32-bit mode
 * and translating its output. decode_one does the work: it copies the form and prefixes, converts
 * the operands, and classifies the control flow last, because that choice depends on a branch
 * target found among the operands. Decoder::next walks a byte range by calling it repeatedly. The
 * register helpers work by arithmetic on Reg values, so they depend on the order in which that
 * enum lists its registers.
 */
#include "recomp/decoder.h"

#include <Zydis/Zydis.h>

namespace kavrin {
namespace {

// The static local is initialised once, on the first call, and C++ makes that safe when several
// threads arrive together. Afterwards it is const and shared by all decodes.
const ZydisDecoder& decoder32() {
  static const ZydisDecoder decoder = [] {
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    return d;
  }();
  return decoder;
}

// Carries a register's distance from the start of its Zydis group over to Reg: EBX is 3 past EAX
// in both, so it maps to Reg::EBX. This holds only while both enums list the group in the same
// order.
Reg offset_reg(Reg first, ZydisRegister value, ZydisRegister zfirst) {
  return static_cast<Reg>(static_cast<int>(first) + (static_cast<int>(value) - static_cast<int>(zfirst)));
}

Reg map_register(ZydisRegister r) {
  if (r == ZYDIS_REGISTER_NONE) return Reg::None;
  if (r >= ZYDIS_REGISTER_EAX && r <= ZYDIS_REGISTER_EDI) return offset_reg(Reg::EAX, r, ZYDIS_REGISTER_EAX);
  if (r >= ZYDIS_REGISTER_AX && r <= ZYDIS_REGISTER_DI) return offset_reg(Reg::AX, r, ZYDIS_REGISTER_AX);
  // The range ends at BH because the byte registers Zydis lists after it (SPL and on) exist only
  // in 64-bit mode; they would fall through to Other.
  if (r >= ZYDIS_REGISTER_AL && r <= ZYDIS_REGISTER_BH) return offset_reg(Reg::AL, r, ZYDIS_REGISTER_AL);
  if (r >= ZYDIS_REGISTER_ES && r <= ZYDIS_REGISTER_GS) return offset_reg(Reg::ES, r, ZYDIS_REGISTER_ES);
  if (r >= ZYDIS_REGISTER_ST0 && r <= ZYDIS_REGISTER_ST7) return offset_reg(Reg::ST0, r, ZYDIS_REGISTER_ST0);
  if (r >= ZYDIS_REGISTER_MM0 && r <= ZYDIS_REGISTER_MM7) return offset_reg(Reg::MM0, r, ZYDIS_REGISTER_MM0);
  if (r >= ZYDIS_REGISTER_XMM0 && r <= ZYDIS_REGISTER_XMM7) return offset_reg(Reg::XMM0, r, ZYDIS_REGISTER_XMM0);
  if (r >= ZYDIS_REGISTER_CR0 && r <= ZYDIS_REGISTER_CR7) return offset_reg(Reg::CR0, r, ZYDIS_REGISTER_CR0);
  if (r >= ZYDIS_REGISTER_DR0 && r <= ZYDIS_REGISTER_DR7) return offset_reg(Reg::DR0, r, ZYDIS_REGISTER_DR0);
  return Reg::Other;
}

// A conditional access counts as a full one, since it may happen; an operand both read and written
// gets both bits, 3.
uint8_t map_access(ZydisOperandActions actions) {
  uint8_t a = 0;
  if (actions & (ZYDIS_OPERAND_ACTION_READ | ZYDIS_OPERAND_ACTION_CONDREAD)) a |= kRead;
  if (actions & (ZYDIS_OPERAND_ACTION_WRITE | ZYDIS_OPERAND_ACTION_CONDWRITE)) a |= kWrite;
  return a;
}

// Maps outside the four named ones share Other, which keeps their form ids apart from those of the
// named maps even when opcode bytes coincide.
OpcodeMap map_opcode_map(ZydisOpcodeMap map) {
  switch (map) {
    case ZYDIS_OPCODE_MAP_DEFAULT: return OpcodeMap::Legacy;
    case ZYDIS_OPCODE_MAP_0F: return OpcodeMap::Map0F;
    case ZYDIS_OPCODE_MAP_0F38: return OpcodeMap::Map0F38;
    case ZYDIS_OPCODE_MAP_0F3A: return OpcodeMap::Map0F3A;
    default: return OpcodeMap::Other;
  }
}

Reg segment_prefix_of(ZydisInstructionAttributes attributes, const ZydisDecodedOperand* ops,
                      uint8_t count) {
  if (!(attributes & ZYDIS_ATTRIB_HAS_SEGMENT)) return Reg::None;
  // With several segment prefixes the decoder keeps the effective one on the memory operand.
  for (uint8_t i = 0; i < count; ++i) {
    // Hidden operands are skipped because their segment is not the prefix's choice: the stack slot
    // PUSH writes is in SS whatever prefix is present.
    if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[i].visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN)
      return map_register(ops[i].mem.segment);
  }
  if (attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) return Reg::FS;
  if (attributes & ZYDIS_ATTRIB_HAS_SEGMENT_GS) return Reg::GS;
  if (attributes & ZYDIS_ATTRIB_HAS_SEGMENT_ES) return Reg::ES;
  if (attributes & ZYDIS_ATTRIB_HAS_SEGMENT_CS) return Reg::CS;
  if (attributes & ZYDIS_ATTRIB_HAS_SEGMENT_SS) return Reg::SS;
  // Some segment prefix is present and the other five have been ruled out, so it is DS.
  return Reg::DS;
}

// Must run after the operands are converted, since it reads has_target. The mnemonic is tested
// before the category, so the UD and transactional instructions get their own classes whatever
// category Zydis files them under.
FlowClass classify(const ZydisDecodedInstruction& in, const Instruction& out) {
  switch (in.mnemonic) {
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
      return FlowClass::Exception;
    case ZYDIS_MNEMONIC_XBEGIN:
    case ZYDIS_MNEMONIC_XABORT:
    case ZYDIS_MNEMONIC_XEND:
      return FlowClass::Transactional;
    default:
      break;
  }
  // Set only by a relative operand: JMP rel8 has a target and is an unconditional branch, while
  // JMP EAX and a far JMP have none and count as indirect.
  const bool direct = out.has_target;
  switch (in.meta.category) {
    case ZYDIS_CATEGORY_COND_BR: return FlowClass::ConditionalBranch;
    case ZYDIS_CATEGORY_UNCOND_BR: return direct ? FlowClass::UnconditionalBranch : FlowClass::IndirectBranch;
    case ZYDIS_CATEGORY_CALL: return direct ? FlowClass::Call : FlowClass::IndirectCall;
    case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_SYSRET:
      return FlowClass::Return;
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_SYSCALL:
      return FlowClass::Interrupt;
    default:
      return FlowClass::Next;
  }
}

// ModRM mod 3 names a register instead of memory. D9 C9 (FXCH ST(1)) qualifies: the opcode lies in
// D8..DF and C9 is 11 001 001 in binary, so mod is 3.
bool is_x87_register_form(const ZydisDecodedInstruction& in) {
  return in.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && in.opcode >= 0xD8 && in.opcode <= 0xDF &&
         (in.attributes & ZYDIS_ATTRIB_HAS_MODRM) && in.raw.modrm.mod == 3;
}

// Besides returning the operand, a relative one sets has_target and target in `out`, so
// out.address must already be filled in. `immediate_index` counts the non-relative immediates from
// 0 and is -1 for other operands.
Operand convert_operand(const ZydisDecodedInstruction& in, const ZydisDecodedOperand& op,
                        int immediate_index, Instruction& out) {
  Operand o;
  o.access = map_access(op.actions);
  o.bits = op.size;
  switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
      o.kind = OperandKind::Register;
      o.reg = map_register(op.reg.value);
      break;
    case ZYDIS_OPERAND_TYPE_MEMORY:
      o.kind = OperandKind::Memory;
      o.mem.segment = map_register(op.mem.segment);
      o.mem.base = map_register(op.mem.base);
      o.mem.index = map_register(op.mem.index);
      // Without an index the scale is forced to 1, so readers can multiply by it without a special
      // case.
      o.mem.scale = o.mem.index == Reg::None || op.mem.scale == 0 ? 1 : op.mem.scale;
      o.mem.has_disp = op.mem.disp.has_displacement;
      // Cutting the signed 64-bit displacement to 32 bits keeps its two's complement form: -4
      // becomes 0xFFFFFFFC, and adding that wraps to the right address.
      o.mem.disp = static_cast<uint32_t>(op.mem.disp.value);
      break;
    case ZYDIS_OPERAND_TYPE_POINTER:
      o.kind = OperandKind::FarPointer;
      o.far_segment = op.ptr.segment;
      o.far_offset = op.ptr.offset;
      break;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
      if (op.imm.is_relative) {
        o.kind = OperandKind::NearBranch;
        // Relative to the end of the instruction: EB FE at 0x401000 has length 2 and displacement
        // -2, so the target is 0x401000 itself.
        uint32_t target = out.address + in.length + static_cast<uint32_t>(op.imm.value.s);
        // A 16-bit operand size keeps only the low half of the new EIP, so the cut comes after the
        // sum: 0x401010 becomes 0x1010.
        if (in.operand_width == 16) target &= 0xFFFF;
        out.has_target = true;
        out.target = target;
        // This is the displacement, not the destination; imm_value gives 0 for this kind, so
        // readers take the address from Instruction::target.
        o.imm = static_cast<uint32_t>(op.imm.value.u);
        break;
      }
      // The encoded width, not the operand's: a sign-extended imm8 reports size 8.
      const uint8_t encoded = op.size;
      if (encoded == 8) {
        o.imm = static_cast<uint8_t>(op.imm.value.u);
        // Tested before the signed cases, so position decides first: in ENTER 16, 1 the Imm16 has
        // index 0 and the byte has index 1.
        if (immediate_index == 1) {
          o.kind = OperandKind::Imm8Second;
        } else if (op.imm.is_signed && in.operand_width == 16) {
          o.kind = OperandKind::Imm8Sx16;
        } else if (op.imm.is_signed && in.operand_width == 32) {
          o.kind = OperandKind::Imm8Sx32;
        } else {
          o.kind = OperandKind::Imm8;
        }
      } else if (encoded == 16) {
        o.kind = OperandKind::Imm16;
        o.imm = static_cast<uint16_t>(op.imm.value.u);
      } else {
        o.kind = OperandKind::Imm32;
        o.imm = static_cast<uint32_t>(op.imm.value.u);
      }
      break;
    }
    default:
      o.kind = OperandKind::None;
      break;
  }
  return o;
}

}  // namespace

// A stored 0xFF gives 0xFFFFFFFFFFFFFFFF for the sign-extending kinds but 0xFF for a plain Imm8.
// Imm8Sx16 is also extended to 64 bits, so a user of 16-bit values must cut the result.
uint64_t Operand::imm_value() const {
  switch (kind) {
    case OperandKind::Imm8Sx16:
    case OperandKind::Imm8Sx32:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(imm)));
    case OperandKind::Imm8:
    case OperandKind::Imm8Second:
    case OperandKind::Imm16:
    case OperandKind::Imm32:
      return imm;
    case OperandKind::None:
    case OperandKind::Register:
    case OperandKind::NearBranch:
    case OperandKind::FarPointer:
    case OperandKind::Memory:
      return 0;
  }
  return 0;
}

// An immediate of 0 and no immediate at all both give 0; a caller that must tell them apart checks
// the operands' is_immediate.
uint32_t Instruction::immediate() const {
  for (uint8_t i = 0; i < operand_count; ++i) {
    if (operands[i].is_immediate()) return static_cast<uint32_t>(operands[i].imm_value());
  }
  return 0;
}

// The pointer leads into this Instruction's own array, so it is valid only as long as the object
// is.
const Operand* Instruction::memory_operand() const {
  for (uint8_t i = 0; i < operand_count; ++i) {
    if (operands[i].kind == OperandKind::Memory) return &operands[i];
  }
  return nullptr;
}

Instruction decode_one(const uint8_t* bytes, size_t size, uint32_t va) {
  Instruction out;
  out.address = va;
  ZydisDecodedInstruction in;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  // Empty input is turned away before Zydis is called, and a truncated or illegal encoding makes
  // it fail. Either way `out` goes back with valid false and just its address set.
  if (size == 0 || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder32(), bytes, size, &in, ops))) {
    return out;
  }
  out.valid = true;
  out.length = in.length;
  out.mnemonic = in.mnemonic;
  out.opcode_map = map_opcode_map(in.opcode_map);
  out.opcode = in.opcode;
  out.has_modrm = (in.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
  // Without a ModRM byte the three fields stay 0; form() checks has_modrm so that this is not
  // taken for a reg field of 0.
  if (out.has_modrm) {
    out.modrm_mod = in.raw.modrm.mod;
    out.modrm_reg = in.raw.modrm.reg;
    out.modrm_rm = in.raw.modrm.rm;
  }
  out.operand_size = in.operand_width;
  out.address_size = in.address_width;
  out.lock = (in.attributes & ZYDIS_ATTRIB_HAS_LOCK) != 0;
  // REP and REPE are the same F3 byte, which Zydis names by instruction, so the two attributes are
  // merged.
  out.rep = (in.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE)) != 0;
  out.repne = (in.attributes & ZYDIS_ATTRIB_HAS_REPNE) != 0;
  out.operand_size_prefix = (in.attributes & ZYDIS_ATTRIB_HAS_OPERANDSIZE) != 0;
  out.address_size_prefix = (in.attributes & ZYDIS_ATTRIB_HAS_ADDRESSSIZE) != 0;
  out.segment_prefix = segment_prefix_of(in.attributes, ops, in.operand_count);

  uint8_t visible = in.operand_count_visible;
  // The operand array has kMaxOperands slots, so any further visible operands are dropped.
  if (visible > kMaxOperands) visible = kMaxOperands;
  int immediates = 0;
  uint8_t n = 0;
  // The decoder hides ST(0) in FXCH/FCOM/FCOMP/FUCOM ST(i); show it, as FUCOMP and FCOMI do.
  if (visible == 1 && is_x87_register_form(in) && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
      (ops[0].actions & ZYDIS_OPERAND_ACTION_READ)) {
    // Zydis places hidden operands after the visible ones. Only an ST(0) that is read is shown, so
    // a load such as FLD ST(i), which just writes it, keeps its single operand.
    for (uint8_t i = visible; i < in.operand_count; ++i) {
      const ZydisDecodedOperand& h = ops[i];
      if (h.type == ZYDIS_OPERAND_TYPE_REGISTER && h.reg.value == ZYDIS_REGISTER_ST0 &&
          (h.actions & ZYDIS_OPERAND_ACTION_READ)) {
        out.operands[n++] = convert_operand(in, h, -1, out);
        break;
      }
    }
  }
  // `n` may already be 1 here, when ST(0) was put first, so the array bound is tested on it
  // separately from `i`.
  for (uint8_t i = 0; i < visible && n < kMaxOperands; ++i) {
    const bool is_imm = ops[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && !ops[i].imm.is_relative;
    out.operands[n++] = convert_operand(in, ops[i], is_imm ? immediates : -1, out);
    if (is_imm) ++immediates;
  }
  out.operand_count = n;
  out.flow = classify(in, out);
  return out;
}

// An invalid decode still moves on by one byte, so a loop until at_end() finishes. The address is
// taken before pos_ changes, and a valid length never exceeds the bytes left, so pos_ stops at the
// end at most.
Instruction Decoder::next() {
  Instruction in = decode_one(bytes_.data() + pos_, bytes_.size() - pos_, address());
  pos_ += in.valid ? in.length : 1;
  return in;
}

// Zydis returns null for a value outside its table; the fallback means callers always get a
// printable string.
const char* mnemonic_name(Mnemonic mnemonic) {
  const char* name = ZydisMnemonicGetString(mnemonic);
  return name ? name : "invalid";
}

const char* flow_class_name(FlowClass flow) {
  switch (flow) {
    case FlowClass::Next: return "next";
    case FlowClass::UnconditionalBranch: return "unconditional branch";
    case FlowClass::IndirectBranch: return "indirect branch";
    case FlowClass::ConditionalBranch: return "conditional branch";
    case FlowClass::Return: return "return";
    case FlowClass::Call: return "call";
    case FlowClass::IndirectCall: return "indirect call";
    case FlowClass::Interrupt: return "interrupt";
    case FlowClass::Transactional: return "transactional";
    case FlowClass::Exception: return "exception";
  }
  return "?";
}

// The range tests rely on each class being contiguous in Reg. The byte registers are split in two
// at AH because the high ones sit in bits 8 to 15 of their 32-bit register.
RegClass reg_class(Reg reg) {
  if (reg == Reg::None) return RegClass::None;
  if (reg >= Reg::EAX && reg <= Reg::EDI) return RegClass::Gpr32;
  if (reg >= Reg::AX && reg <= Reg::DI) return RegClass::Gpr16;
  if (reg >= Reg::AL && reg <= Reg::BL) return RegClass::Gpr8Low;
  if (reg >= Reg::AH && reg <= Reg::BH) return RegClass::Gpr8High;
  if (reg >= Reg::ES && reg <= Reg::GS) return RegClass::Segment;
  if (reg >= Reg::ST0 && reg <= Reg::ST7) return RegClass::X87;
  if (reg >= Reg::MM0 && reg <= Reg::MM7) return RegClass::Mmx;
  if (reg >= Reg::XMM0 && reg <= Reg::XMM7) return RegClass::Xmm;
  if (reg >= Reg::CR0 && reg <= Reg::CR7) return RegClass::Control;
  if (reg >= Reg::DR0 && reg <= Reg::DR7) return RegClass::Debug;
  return RegClass::Other;
}

namespace {
Reg class_first(RegClass c) {
  switch (c) {
    case RegClass::Gpr32: return Reg::EAX;
    case RegClass::Gpr16: return Reg::AX;
    case RegClass::Gpr8Low: return Reg::AL;
    case RegClass::Gpr8High: return Reg::AL;  // AH is encoded as 4
    case RegClass::Segment: return Reg::ES;
    case RegClass::X87: return Reg::ST0;
    case RegClass::Mmx: return Reg::MM0;
    case RegClass::Xmm: return Reg::XMM0;
    case RegClass::Control: return Reg::CR0;
    case RegClass::Debug: return Reg::DR0;
    case RegClass::None:
    case RegClass::Other:
      return Reg::None;
  }
  return Reg::None;
}
}  // namespace

// AH is 4 past AL and so gets its encoded number 4, where gpr_index gives 0. None and Other also
// return 0, the number of EAX, so check the class first when that matters.
uint8_t reg_number(Reg reg) {
  const Reg first = class_first(reg_class(reg));
  if (first == Reg::None) return 0;
  return static_cast<uint8_t>(static_cast<int>(reg) - static_cast<int>(first));
}

uint16_t reg_bits(Reg reg) {
  switch (reg_class(reg)) {
    case RegClass::Gpr32: return 32;
    case RegClass::Gpr16: return 16;
    case RegClass::Gpr8Low:
    case RegClass::Gpr8High:
      return 8;
    case RegClass::Segment: return 16;
    case RegClass::X87: return 80;
    case RegClass::Mmx: return 64;
    case RegClass::Xmm: return 128;
    case RegClass::Control:
    case RegClass::Debug:
      return 32;
    case RegClass::None:
    case RegClass::Other:
      return 0;
  }
  return 0;
}

// Finds the register that holds the value, not the encoded number: BH is 3 past AH, giving 3 for
// EBX, though its encoding is 7.
int gpr_index(Reg reg) {
  switch (reg_class(reg)) {
    case RegClass::Gpr32: return static_cast<int>(reg) - static_cast<int>(Reg::EAX);
    case RegClass::Gpr16: return static_cast<int>(reg) - static_cast<int>(Reg::AX);
    case RegClass::Gpr8Low: return static_cast<int>(reg) - static_cast<int>(Reg::AL);
    case RegClass::Gpr8High: return static_cast<int>(reg) - static_cast<int>(Reg::AH);
    case RegClass::None:
    case RegClass::Segment:
    case RegClass::X87:
    case RegClass::Mmx:
    case RegClass::Xmm:
    case RegClass::Control:
    case RegClass::Debug:
    case RegClass::Other:
      return -1;
  }
  return -1;
}

Reg gpr32_of(Reg reg) {
  const int i = gpr_index(reg);
  return i < 0 ? Reg::None : static_cast<Reg>(static_cast<int>(Reg::EAX) + i);
}

const char* reg_name(Reg reg) {
  // Indexed by Reg's numeric value, so it needs one name per enumerator in the same order; a
  // register added to the enum alone would shift the names after it.
  static const char* const kNames[] = {
      "none", "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
      "ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
      "al", "cl", "dl", "bl", "ah", "ch", "dh", "bh",
      "es", "cs", "ss", "ds", "fs", "gs",
      "st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7",
      "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7",
      "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
      "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7",
      "dr0", "dr1", "dr2", "dr3", "dr4", "dr5", "dr6", "dr7",
      "other",
  };
  const auto i = static_cast<size_t>(reg);
  return i < sizeof(kNames) / sizeof(kNames[0]) ? kNames[i] : "other";
}

}  // namespace kavrin
