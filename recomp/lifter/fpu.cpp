// x87 register stack: the per-block cache and the x87 instruction family.
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::Type;

void X87Cache::reset() {
  slots = {};
  dirty = {};
  loaded_top.reset();
  top_delta = 0;
  fsw = {};
  fsw_state = WordCacheState::Unloaded;
  fcw = {};
  fcw_state = WordCacheState::Unloaded;
}

namespace {

cg::Value loaded_top(FunctionLifter& l) {
  if (!l.x87.loaded_top) l.x87.loaded_top = load_ctx(l, Type::I32, ctx_offset::kX87Top);
  return *l.x87.loaded_top;
}

cg::Value x87_register_address(FunctionLifter& l, unsigned slot) {
  auto& b = l.b();
  cg::Value index = loaded_top(l);
  if (slot != 0) index = b.add(index, b.iconst(Type::I32, slot));
  index = b.shl(b.band(index, b.iconst(Type::I32, 7)), b.iconst(Type::I32, 3));
  cg::Value offset = b.add(b.zext(index, Type::I64), b.iconst(Type::I64, ctx_offset::kX87Regs));
  return b.ptr_add(l.ctx, offset);
}

// Instruction handlers of the family are added here, by mnemonic.
const HandlerTable& x87_handlers() {
  static const HandlerTable table = {};
  return table;
}

}  // namespace

void flush_x87_cache(FunctionLifter& l) {
  X87Cache& c = l.x87;
  bool any_dirty = false;
  for (bool d : c.dirty) any_dirty |= d;
  if (!any_dirty && c.top_delta == 0 && c.fsw_state != WordCacheState::Modified &&
      c.fcw_state != WordCacheState::Modified) {
    c.reset();
    return;
  }
  auto& b = l.b();
  for (unsigned s = 0; s < 8; ++s) {
    if (c.dirty[s] && c.slots[s]) b.store(*c.slots[s], x87_register_address(l, s), cg::MemFlags::Context);
  }
  if (c.top_delta != 0) {
    cg::Value top = b.band(b.add(loaded_top(l), b.iconst(Type::I32, c.top_delta)), b.iconst(Type::I32, 7));
    store_ctx(l, top, ctx_offset::kX87Top);
  }
  if (c.fsw_state == WordCacheState::Modified) store_ctx(l, c.fsw, ctx_offset::kX87Fsw);
  if (c.fcw_state == WordCacheState::Modified) store_ctx(l, c.fcw, ctx_offset::kX87Fcw);
  c.reset();
}

bool lift_x87_instruction(FunctionLifter& l, const Instruction& insn) { return dispatch(x87_handlers(), l, insn); }

}  // namespace kavrin
