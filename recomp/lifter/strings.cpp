// String instructions (MOVS, STOS, LODS, CMPS, SCAS). Long REP MOVS and REP STOS go to the
// runtime's block services; every other repeated form is an inline loop on ECX.
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::IntCC;
using cg::Type;
using cg::Value;

namespace {

enum class StringKind : uint8_t { Move, Store, Load, Compare, Scan };

struct StringForm {
  StringKind kind;
  uint32_t width;
};

Reg accumulator(uint32_t width) { return width == 1 ? Reg::AL : width == 2 ? Reg::AX : Reg::EAX; }

// ESI and EDI are plain 32-bit guest addresses: no segment base, whatever the prefixes say.
Value element_at(FunctionLifter& l, Reg index) { return host_address(l, read_register(l, index)); }

void advance(FunctionLifter& l, Reg index, Value step) {
  write_register(l, index, l.b().add(read_register(l, index), step));
}

void lift_string_step(FunctionLifter& l, StringKind kind, uint32_t width, Value step) {
  auto& b = l.b();
  const Type t = cg::int_type(8 * width);
  switch (kind) {
    case StringKind::Move: {
      Value v = b.load(t, element_at(l, Reg::ESI), cg::MemFlags::Guest);
      b.store(v, element_at(l, Reg::EDI), cg::MemFlags::Guest);
      advance(l, Reg::ESI, step);
      advance(l, Reg::EDI, step);
      return;
    }
    case StringKind::Store:
      b.store(read_register(l, accumulator(width)), element_at(l, Reg::EDI), cg::MemFlags::Guest);
      advance(l, Reg::EDI, step);
      return;
    case StringKind::Load:
      write_register(l, accumulator(width), b.load(t, element_at(l, Reg::ESI), cg::MemFlags::Guest));
      advance(l, Reg::ESI, step);
      return;
    case StringKind::Compare:
    case StringKind::Scan: {
      const bool compare = kind == StringKind::Compare;
      Value a = compare ? b.load(t, element_at(l, Reg::ESI), cg::MemFlags::Guest) : read_register(l, accumulator(width));
      Value c = b.load(t, element_at(l, Reg::EDI), cg::MemFlags::Guest);
      set_flag_record(l, FlagKind::Sub, width, a, c, b.sub(a, c));
      if (compare) advance(l, Reg::ESI, step);
      advance(l, Reg::EDI, step);
      return;
    }
  }
}

// Runs of up to this many elements are moved or stored inline: the service call costs more than
// the loop below it. Longer runs go to the runtime's block services.
constexpr uint32_t kInlineBlockElements = 32;

// REP MOVS and REP STOS, which write no flags: the pending record stays pending on both paths.
void lift_block_operation(FunctionLifter& l, StringKind kind, uint32_t width, Value step, uint32_t va) {
  auto& b = l.b();
  flush_x87_cache(l);
  const LazyFlagRecord record = l.flags;
  const bool eflags_valid = l.eflags_valid;
  const uint8_t dirty_before = l.gpr_dirty;
  const X87Cache x87_before = l.x87;
  cg::Block service = b.create_block(va);
  cg::Block head = b.create_block(va);
  cg::Block body = b.create_block(va);
  cg::Block exit = b.create_block(va);
  Value ecx = read_register(l, Reg::ECX);
  b.brif(b.icmp(IntCC::Ugt, ecx, b.iconst(Type::I32, kInlineBlockElements)), service, head);

  b.switch_to_block(service);
  call_service_arg(l, kind == StringKind::Move ? ServiceSlot::RepMovs : ServiceSlot::RepStos, b.iconst(Type::I32, width));
  b.jump(exit);
  // The service changes no register value the variables hold: the loop path and the exit start
  // from what was pending before the call, which the service path has merely stored as well.
  l.gpr_dirty = dirty_before;
  l.x87 = x87_before;

  b.switch_to_block(head);
  b.brif(b.icmp(IntCC::Ne, read_register(l, Reg::ECX), b.iconst(Type::I32, 0)), body, exit);
  b.switch_to_block(body);
  lift_string_step(l, kind, width, step);
  write_register(l, Reg::ECX, b.sub(read_register(l, Reg::ECX), b.iconst(Type::I32, 1)));
  b.jump(head);

  b.switch_to_block(exit);
  // The service path stored the record into the context as well; the same record is still the
  // one pending here, and EFLAGS itself is unchanged.
  l.flags = record;
  l.eflags_valid = eflags_valid;
}

bool lift_string(FunctionLifter& l, const Instruction& insn, StringForm form) {
  auto& b = l.b();
  const StringKind kind = form.kind;
  const uint32_t width = form.width;
  Value e = load_ctx(l, Type::I32, ctx_offset::kEflags);
  Value down = b.icmp(IntCC::Ne, b.band(e, b.iconst(Type::I32, flag_mask(Eflag::Df))), b.iconst(Type::I32, 0));
  Value step = b.select(down, b.iconst(Type::I32, 0u - width), b.iconst(Type::I32, width));
  if (!insn.rep && !insn.repne) {
    lift_string_step(l, kind, width, step);
    return true;
  }
  if (insn.rep && (kind == StringKind::Move || kind == StringKind::Store)) {
    lift_block_operation(l, kind, width, step, insn.address);
    return true;
  }

  // A loop that runs no iteration must leave the flags as they were.
  flush_flag_record(l);
  const bool compares = kind == StringKind::Compare || kind == StringKind::Scan;
  const bool saved_live = l.status_flags_live;
  l.status_flags_live = compares;
  // What the write-backs in the body find dirty may also reach the exit straight from here.
  const uint8_t dirty_before = l.gpr_dirty;
  cg::Block head = b.create_block(insn.address);
  cg::Block body = b.create_block(insn.address);
  cg::Block exit = b.create_block(insn.address);
  b.jump(head);

  b.switch_to_block(head);
  Value ecx = read_register(l, Reg::ECX);
  b.brif(b.icmp(IntCC::Ne, ecx, b.iconst(Type::I32, 0)), body, exit);

  b.switch_to_block(body);
  lift_string_step(l, kind, width, step);
  write_register(l, Reg::ECX, b.sub(read_register(l, Reg::ECX), b.iconst(Type::I32, 1)));
  if (compares) {
    Value go_on = evaluate_condition(l, insn.rep ? Condition::E : Condition::NE);
    if (saved_live) {
      flush_flag_record(l);
    } else {
      drop_flag_record(l);
    }
    b.brif(go_on, head, exit);
  } else {
    b.jump(head);
  }

  l.status_flags_live = saved_live;
  l.gpr_dirty |= dirty_before;
  b.switch_to_block(exit);
  if (compares) l.eflags_valid = false;
  return true;
}

// MOVSD and CMPSD also name SSE2 instructions, which have XMM operands.
const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_MOVSB, bind<lift_string, StringForm{StringKind::Move, 1}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_MOVSW, bind<lift_string, StringForm{StringKind::Move, 2}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_MOVSD, bind<lift_string, StringForm{StringKind::Move, 4}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_STOSB, bind<lift_string, StringForm{StringKind::Store, 1}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_STOSW, bind<lift_string, StringForm{StringKind::Store, 2}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_STOSD, bind<lift_string, StringForm{StringKind::Store, 4}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_LODSB, bind<lift_string, StringForm{StringKind::Load, 1}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_LODSW, bind<lift_string, StringForm{StringKind::Load, 2}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_LODSD, bind<lift_string, StringForm{StringKind::Load, 4}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_CMPSB, bind<lift_string, StringForm{StringKind::Compare, 1}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_CMPSW, bind<lift_string, StringForm{StringKind::Compare, 2}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_CMPSD, bind<lift_string, StringForm{StringKind::Compare, 4}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_SCASB, bind<lift_string, StringForm{StringKind::Scan, 1}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_SCASW, bind<lift_string, StringForm{StringKind::Scan, 2}>, OperandForm::NoXmm},
    {ZYDIS_MNEMONIC_SCASD, bind<lift_string, StringForm{StringKind::Scan, 4}>, OperandForm::NoXmm},
};

}  // namespace

std::span<const LiftRow> string_rows() { return kRows; }

}  // namespace kavrin
