// EFLAGS instructions: carry and direction bits, LAHF/SAHF, PUSHF/POPF. They work on the word in
// the context, never on the lazy record, so the record is settled first (CLD and STD excepted:
// DF is never part of a record).
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::Type;
using cg::Value;

namespace {

Value eflags(FunctionLifter& l) { return load_ctx(l, Type::I32, ctx_offset::kEflags); }
void store_eflags(FunctionLifter& l, Value v) { store_ctx(l, v, ctx_offset::kEflags); }

bool lift_carry_bit(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  ensure_eflags(l);
  Value e = eflags(l);
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_CLC: store_eflags(l, b.band(e, c32(l, ~eflags_bit::kCf))); break;
    case ZYDIS_MNEMONIC_STC: store_eflags(l, b.bor(e, c32(l, eflags_bit::kCf))); break;
    default: store_eflags(l, b.bxor(e, c32(l, eflags_bit::kCf))); break;  // CMC
  }
  return true;
}

bool lift_direction_bit(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  Value e = eflags(l);
  store_eflags(l, insn.mnemonic == ZYDIS_MNEMONIC_STD ? b.bor(e, c32(l, eflags_bit::kDf))
                                                      : b.band(e, c32(l, ~eflags_bit::kDf)));
  return true;
}

bool lift_lahf(FunctionLifter& l, const Instruction&) {
  ensure_eflags(l);
  write_register(l, Reg::AH, l.b().trunc(eflags(l), Type::I8));
  return true;
}

bool lift_sahf(FunctionLifter& l, const Instruction&) {
  auto& b = l.b();
  ensure_eflags(l);
  Value h = b.band(b.zext(read_register(l, Reg::AH), Type::I32), c32(l, 0xD5));
  Value e = eflags(l);
  store_eflags(l, b.bor(b.bor(b.band(e, c32(l, 0xFFFFFF00u)), c32(l, eflags_bit::kFixed)), h));
  return true;
}

bool lift_pushf(FunctionLifter& l, const Instruction& insn) {
  ensure_eflags(l);
  Value e = eflags(l);
  if (insn.mnemonic == ZYDIS_MNEMONIC_PUSHF) {
    push16(l, e);
  } else {
    push32(l, e);
  }
  return true;
}

bool lift_popf(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  discard_flag_record(l);
  if (insn.mnemonic == ZYDIS_MNEMONIC_POPF) {
    Value v = b.zext(pop16(l), Type::I32);
    Value e = eflags(l);
    store_eflags(l, b.bor(b.bor(b.band(e, c32(l, 0xFFFF0000u)), v), c32(l, eflags_bit::kFixed)));
    return true;
  }
  store_eflags(l, b.bor(pop32(l), c32(l, eflags_bit::kFixed)));
  return true;
}

const HandlerTable& handlers() {
  static const HandlerTable table = {
      {ZYDIS_MNEMONIC_CLC, lift_carry_bit},   {ZYDIS_MNEMONIC_STC, lift_carry_bit},
      {ZYDIS_MNEMONIC_CMC, lift_carry_bit},   {ZYDIS_MNEMONIC_CLD, lift_direction_bit},
      {ZYDIS_MNEMONIC_STD, lift_direction_bit}, {ZYDIS_MNEMONIC_LAHF, lift_lahf},
      {ZYDIS_MNEMONIC_SAHF, lift_sahf},       {ZYDIS_MNEMONIC_PUSHF, lift_pushf},
      {ZYDIS_MNEMONIC_PUSHFD, lift_pushf},    {ZYDIS_MNEMONIC_POPF, lift_popf},
      {ZYDIS_MNEMONIC_POPFD, lift_popf},
  };
  return table;
}

}  // namespace

bool lift_flags_instruction(FunctionLifter& l, const Instruction& insn) { return dispatch(handlers(), l, insn); }

}  // namespace kavrin
