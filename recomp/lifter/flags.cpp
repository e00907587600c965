// EFLAGS instructions: carry and direction bits, LAHF/SAHF, PUSHF/POPF. They work on the word in
// the context, never on the lazy record, so the record is settled first (CLD and STD excepted:
// DF is never part of a record).
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::Type;
using cg::Value;

namespace {

// Emits the IR for instructions that treat EFLAGS as data, each handler loading the context word,
// changing or copying some bits, and storing it back where needed. Handlers that read or keep
// status flags call ensure_eflags before the load, while POPF discards the pending record because
// it replaces those flags. The rows at the end bind each mnemonic to a handler with fixed
// arguments, and flags_rows hands them to the dispatch table.
Value eflags(FunctionLifter& l) { return load_ctx(l, Type::I32, ctx_offset::kEflags); }
void store_eflags(FunctionLifter& l, Value v) { store_ctx(l, v, ctx_offset::kEflags); }

enum class CarryOp : uint8_t { Clear, Set, Complement };

bool lift_carry_bit(FunctionLifter& l, const Instruction&, CarryOp op) {
  auto& b = l.b();
  // Only CF changes, so the other status flags must be current before the load; otherwise stale
  // bits would be written back.
  ensure_eflags(l);
  Value e = eflags(l);
  switch (op) {
    case CarryOp::Clear: store_eflags(l, b.band(e, c32(l, ~flag_mask(Eflag::Cf)))); break;
    case CarryOp::Set: store_eflags(l, b.bor(e, c32(l, flag_mask(Eflag::Cf)))); break;
    case CarryOp::Complement: store_eflags(l, b.bxor(e, c32(l, flag_mask(Eflag::Cf)))); break;
  }
  return true;
}

// Leaves eflags_valid alone, so a pending record stays pending and is settled by whichever later
// reader needs it.
bool lift_direction_bit(FunctionLifter& l, const Instruction&, bool set) {
  auto& b = l.b();
  Value e = eflags(l);
  store_eflags(l, set ? b.bor(e, c32(l, flag_mask(Eflag::Df))) : b.band(e, c32(l, ~flag_mask(Eflag::Df))));
  return true;
}

bool lift_lahf(FunctionLifter& l, const Instruction&) {
  ensure_eflags(l);
  write_register(l, Reg::AH, l.b().trunc(eflags(l), Type::I8));
  return true;
}

// AH carries no OF, which therefore has to survive from the earlier operation; hence the settling
// first. Bits of AH that are not flags are masked off: 0xFF becomes 0xD5, then 0xD7 with the fixed
// bit.
bool lift_sahf(FunctionLifter& l, const Instruction&) {
  auto& b = l.b();
  ensure_eflags(l);
  Value h = b.band(b.zext(read_register(l, Reg::AH), Type::I32), c32(l, flag_mask(Eflag::Sf, Eflag::Zf, Eflag::Af, Eflag::Pf, Eflag::Cf)));
  Value e = eflags(l);
  store_eflags(l, b.bor(b.bor(b.band(e, c32(l, 0xFFFFFF00u)), c32(l, flag_mask(Eflag::Fixed))), h));
  return true;
}

// PUSHF and POPF move the low 16 bits, PUSHFD and POPFD all 32.
bool lift_pushf(FunctionLifter& l, const Instruction&, bool word) {
  ensure_eflags(l);
  Value e = eflags(l);
  if (word) {
    push16(l, e);
  } else {
    push32(l, e);
  }
  return true;
}

bool lift_popf(FunctionLifter& l, const Instruction&, bool word) {
  auto& b = l.b();
  // Every status flag lies in the low 16 bits, so both widths overwrite them all and computing the
  // old ones would be wasted.
  discard_flag_record(l);
  if (word) {
    // Zero extension keeps the merge below from disturbing bits 16 to 31, which come from the old
    // word.
    Value v = b.zext(pop16(l), Type::I32);
    Value e = eflags(l);
    store_eflags(l, b.bor(b.bor(b.band(e, c32(l, 0xFFFF0000u)), v), c32(l, flag_mask(Eflag::Fixed))));
    return true;
  }
  store_eflags(l, b.bor(pop32(l), c32(l, flag_mask(Eflag::Fixed))));
  return true;
}

// Row order is free, as DispatchTable::build sorts. For the push and pop rows, true selects the
// 16-bit form.
const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_CLC, bind<lift_carry_bit, CarryOp::Clear>},
    {ZYDIS_MNEMONIC_STC, bind<lift_carry_bit, CarryOp::Set>},
    {ZYDIS_MNEMONIC_CMC, bind<lift_carry_bit, CarryOp::Complement>},
    {ZYDIS_MNEMONIC_CLD, bind<lift_direction_bit, false>},
    {ZYDIS_MNEMONIC_STD, bind<lift_direction_bit, true>},
    {ZYDIS_MNEMONIC_LAHF, bind<lift_lahf>},
    {ZYDIS_MNEMONIC_SAHF, bind<lift_sahf>},
    {ZYDIS_MNEMONIC_PUSHF, bind<lift_pushf, true>},
    {ZYDIS_MNEMONIC_PUSHFD, bind<lift_pushf, false>},
    {ZYDIS_MNEMONIC_POPF, bind<lift_popf, true>},
    {ZYDIS_MNEMONIC_POPFD, bind<lift_popf, false>},
};

}  // namespace

std::span<const LiftRow> flags_rows() { return kRows; }

}  // namespace kavrin
