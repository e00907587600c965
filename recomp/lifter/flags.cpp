// EFLAGS instructions (PUSHF, POPF, flag bit operations).
#include "recomp/lifter/mod.h"

namespace kavrin {

namespace {

bool lift_pushf(FunctionLifter& l, const Instruction& insn) {
  ensure_eflags(l);
  cg::Value e = load_ctx(l, cg::Type::I32, ctx_offset::kEflags);
  if (insn.mnemonic == ZYDIS_MNEMONIC_PUSHF) {
    push16(l, e);
  } else {
    push32(l, e);
  }
  return true;
}

const HandlerTable& handlers() {
  static const HandlerTable table = {
      {ZYDIS_MNEMONIC_PUSHF, lift_pushf},
      {ZYDIS_MNEMONIC_PUSHFD, lift_pushf},
  };
  return table;
}

}  // namespace

bool lift_flags_instruction(FunctionLifter& l, const Instruction& insn) { return dispatch(handlers(), l, insn); }

}  // namespace kavrin
