// MMX and SSE instructions.
#include "recomp/lifter/mod.h"

namespace kavrin {

namespace {

// Instruction handlers of the family are added here, by mnemonic.
const HandlerTable& handlers() {
  static const HandlerTable table = {};
  return table;
}

}  // namespace

bool lift_simd_instruction(FunctionLifter& l, const Instruction& insn) { return dispatch(handlers(), l, insn); }

}  // namespace kavrin
