#include "recomp/lifter/mod.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "core/guest_map.h"
#include "recomp/parallel.h"

namespace kavrin {

using cg::Type;
using cg::Value;

namespace {

void reload_simd(FunctionLifter& l) {
  for (unsigned r = 0; r < 8; ++r) {
    if (l.xmm_vars[r]) l.b().def_var(*l.xmm_vars[r], load_ctx(l, Type::V128, ctx_offset::kXmm + 16 * r));
    if (l.mmx_vars[r]) l.b().def_var(*l.mmx_vars[r], load_ctx(l, Type::I64, ctx_offset::kMmx + 8 * r));
  }
}

}  // namespace

std::string LiftError::message() const {
  return std::visit(Overloaded{
                        [](const Codegen& e) { return "code generation failed: " + e.text; },
                        [](const NoDecodableInstructions& e) -> std::string {
                          char buf[64];
                          std::snprintf(buf, sizeof buf, "no decodable instructions at 0x%08x", e.va);
                          return buf;
                        },
                        [](const IsaConfig& e) { return "target configuration failed: " + e.text; },
                    },
                    kind);
}

// --- Guest state access ---------------------------------------------------------------------

void emit_entry_loads(FunctionLifter& l) {
  auto& b = l.b();
  l.ctx = b.param(0);
  l.memory_base = b.declare_var(Type::Ptr);
  b.def_var(l.memory_base, b.register_params() != 0 ? b.memory_base_param()
                                                    : b.load(Type::Ptr, l.ctx, cg::MemFlags::Context, ctx_offset::kMemoryBase));
  l.values_block = {};
  b.set_guest_base(l.memory_base);
  l.in_entry = true;
  l.ctx_fields[ctx_offset::kExitReason] = b.ptr_add(l.ctx, c64(l, ctx_offset::kExitReason));  // every exit check
  l.services = b.load(Type::Ptr, l.ctx, cg::MemFlags::Context, ctx_offset::kServices);
  // A register entry has the GPRs as arguments: the context does not hold them.
  const bool arguments = b.register_params() != 0;
  for (uint32_t i = 0; i < 8; ++i) {
    l.gpr_vars[i] = b.declare_var(Type::I64);
    set_gpr(l, i, arguments ? b.param(1 + i) : load_ctx(l, Type::I32, ctx_offset::kGpr + 4 * i));
  }
  l.gpr_dirty = arguments ? 0xFF : 0;
  if (arguments) {
    // The stack words the callers pass are what memory holds above the return address.
    for (unsigned k = 0; k < cg::stack_words(l.arch); ++k) {
      if (l.stack_words >> k & 1) b.memory_holds_at_entry(b.stack_word(k), stack_host_address(l, int32_t(4 + 4 * k)));
    }
  }
  for (unsigned r = 0; r < 8; ++r) {
    if (l.xmm_used[r]) l.xmm_vars[r] = b.declare_var(Type::V128);
    if (l.mmx_used[r]) l.mmx_vars[r] = b.declare_var(Type::I64);
  }
  reload_simd(l);
  for (auto& [va, var] : l.landing_esp) {
    var = b.declare_var(Type::I32);
    b.def_var(var, c32(l, 0));
  }
  if (l.x87_used) {
    for (auto& var : l.x87_vars) var = b.declare_var(Type::F64);
    l.x87_base = b.declare_var(Type::I32);
    l.ctx_fields[ctx_offset::kX87Regs] = b.ptr_add(l.ctx, c64(l, ctx_offset::kX87Regs));
    l.ctx_fields[ctx_offset::kX87Top] = b.ptr_add(l.ctx, c64(l, ctx_offset::kX87Top));
    drop_x87(l);
  }
  l.in_entry = false;
}

namespace {

uint32_t simd_offset(bool xmm, unsigned r) { return xmm ? ctx_offset::kXmm + 16 * r : ctx_offset::kMmx + 8 * r; }

}  // namespace

void note_simd_registers(FunctionLifter& l, const std::vector<Instruction>& instructions) {
  for (const Instruction& insn : instructions) {
    if (!insn.valid) continue;
    for (size_t i = 0; i < insn.operand_count; ++i) {
      const Operand& op = insn.operands[i];
      if (op.kind != OperandKind::Register) continue;
      if (reg_class(op.reg) == RegClass::Xmm) l.xmm_used[reg_number(op.reg) & 7] = true;
      if (reg_class(op.reg) == RegClass::Mmx) l.mmx_used[reg_number(op.reg) & 7] = true;
    }
  }
}

Value read_simd_lane(FunctionLifter& l, bool xmm, unsigned r, Type type, uint32_t byte) {
  const auto& var = xmm ? l.xmm_vars[r] : l.mmx_vars[r];
  if (!var) return load_ctx(l, type, simd_offset(xmm, r) + byte);
  return l.b().extract_lane(l.b().use_var(*var), type, byte);
}

void write_simd_lane(FunctionLifter& l, bool xmm, unsigned r, uint32_t byte, Value value) {
  const auto& var = xmm ? l.xmm_vars[r] : l.mmx_vars[r];
  if (!var) {
    store_ctx(l, value, simd_offset(xmm, r) + byte);
    return;
  }
  l.b().def_var(*var, l.b().insert_lane(l.b().use_var(*var), value, byte));
}

namespace {

// The pointer to a context field and the offset still to add to it.
std::pair<Value, int32_t> ctx_place(FunctionLifter& l, uint32_t offset) {
  if (offset == 0 || offset >= ctx_offset::kSize) return {l.ctx, static_cast<int32_t>(offset)};
  Value& field = l.ctx_fields[offset];
  if (!field.valid() && l.in_entry) field = l.b().ptr_add(l.ctx, c64(l, offset));
  if (field.valid()) return {field, 0};
  return {l.ctx, static_cast<int32_t>(offset)};
}

}  // namespace

Value load_ctx(FunctionLifter& l, Type type, uint32_t offset) {
  const auto [ptr, rest] = ctx_place(l, offset);
  return l.b().load(type, ptr, cg::MemFlags::Context, rest);
}

Value load_ctx_below(FunctionLifter& l, Type type, uint32_t offset, uint64_t bound) {
  const auto [ptr, rest] = ctx_place(l, offset);
  return l.b().load_below(type, ptr, cg::MemFlags::Context, bound, rest);
}

void store_ctx(FunctionLifter& l, Value value, uint32_t offset) {
  const auto [ptr, rest] = ctx_place(l, offset);
  l.b().store(value, ptr, cg::MemFlags::Context, rest);
}

namespace {

// The current block's value slots, emptied when the builder has moved to another block.
std::array<Value, 9>& block_values(FunctionLifter& l) {
  const cg::Block here = l.b().current_block();
  if (!(l.values_block == here)) {
    l.values_block = here;
    l.values = {};
    l.wide = {};
    l.anchors = {};
    l.stored_stack_words.clear();
  }
  return l.values;
}

}  // namespace

Value memory_base_value(FunctionLifter& l) {
  Value& v = block_values(l)[FunctionLifter::kBaseSlot];
  if (!v.valid()) v = l.b().use_var(l.memory_base);
  return v;
}

namespace {

// The register's value zero-extended to 64 bits, as its variable holds it.
Value gpr_wide(FunctionLifter& l, unsigned index) {
  Value& v = block_values(l)[index];
  Value& w = l.wide[index];
  if (!w.valid()) {
    w = l.b().use_var(l.gpr_vars[index]);
    v = l.b().trunc(w, Type::I32);
  }
  return w;
}

}  // namespace

Value gpr_value(FunctionLifter& l, unsigned index) {
  gpr_wide(l, index);
  return l.values[index];
}

void set_gpr(FunctionLifter& l, unsigned index, Value value) {
  block_values(l)[index] = value;
  l.wide[index] = l.b().zext(to_i32(l, value), Type::I64);
  l.gpr_dirty |= uint8_t(1u << index);
  l.anchors[index] = {};
  l.b().def_var(l.gpr_vars[index], l.wide[index]);
}

Value read_register(FunctionLifter& l, Reg reg) {
  auto& b = l.b();
  const int index = gpr_index(reg);
  if (index < 0) return b.iconst(Type::I32, 0);
  Value full = gpr_value(l, index);
  switch (reg_class(reg)) {
    case RegClass::Gpr32: return full;
    case RegClass::Gpr16: return b.trunc(full, Type::I16);
    case RegClass::Gpr8Low: return b.trunc(full, Type::I8);
    case RegClass::Gpr8High: return b.trunc(b.lshr(full, b.iconst(Type::I32, 8)), Type::I8);
    default: return b.iconst(Type::I32, 0);
  }
}

void write_register(FunctionLifter& l, Reg reg, Value value) {
  auto& b = l.b();
  const int index = gpr_index(reg);
  if (index < 0) return;
  Value v = to_i32(l, value);
  // LLVM 19's x86-64 back end selects (X & ~0xFF) | zero-extended byte load (and the 16-bit
  // form) as a byte load into X's register, and then takes that 32-bit value as zero-extended
  // to 64 bits although X's register may hold a 64-bit value whose low half it is (an MMX
  // register read by MOVD): MOVD back gave that value's high half. The freeze keeps the two
  // apart.
  switch (reg_class(reg)) {
    case RegClass::Gpr32: set_gpr(l, index, v); return;
    case RegClass::Gpr16:
      set_gpr(l, index, b.freeze(b.bor(b.band(gpr_value(l, index), b.iconst(Type::I32, 0xFFFF0000u)), v)));
      return;
    case RegClass::Gpr8Low:
      set_gpr(l, index, b.freeze(b.bor(b.band(gpr_value(l, index), b.iconst(Type::I32, 0xFFFFFF00u)), v)));
      return;
    case RegClass::Gpr8High:
      set_gpr(l, index, b.bor(b.band(gpr_value(l, index), b.iconst(Type::I32, 0xFFFF00FFu)),
                              b.shl(v, b.iconst(Type::I32, 8))));
      return;
    default: return;
  }
}

void store_gprs(FunctionLifter& l, uint8_t dead) {
  for (uint32_t i = 0; i < 8; ++i) {
    if ((l.gpr_dirty & ~dead) & (1u << i)) store_ctx(l, gpr_value(l, i), ctx_offset::kGpr + 4 * i);
  }
  l.gpr_dirty = 0;
  for (unsigned r = 0; r < 8; ++r) {
    if (l.xmm_vars[r]) store_ctx(l, l.b().use_var(*l.xmm_vars[r]), simd_offset(true, r));
    if (l.mmx_vars[r]) store_ctx(l, l.b().use_var(*l.mmx_vars[r]), simd_offset(false, r));
  }
  store_x87(l);
}

void reload_gprs(FunctionLifter& l, uint8_t written) {
  for (uint32_t i = 0; i < 8; ++i) {
    if (written & (1u << i)) set_gpr(l, i, load_ctx(l, Type::I32, ctx_offset::kGpr + 4 * i));
  }
  l.gpr_dirty = 0;
  reload_simd(l);
  drop_x87(l);
}

Value resize_value(FunctionLifter& l, Value value, Type type) {
  auto& b = l.b();
  const Type have = b.type_of(value);
  if (have == type) return value;
  const unsigned from = cg::int_width(have), to = cg::int_width(type);
  if (from < to) return b.zext(value, type);
  return b.trunc(value, type);
}

Value to_i32(FunctionLifter& l, Value value) { return resize_value(l, value, Type::I32); }

Type operand_type(const Instruction& insn, size_t i) {
  if (i >= insn.operand_count) return Type::I32;
  const Operand& op = insn.operands[i];
  switch (op.kind) {
    case OperandKind::Register:
      switch (reg_class(op.reg)) {
        case RegClass::Gpr8Low:
        case RegClass::Gpr8High: return Type::I8;
        case RegClass::Gpr16: return Type::I16;
        default: return Type::I32;
      }
    case OperandKind::Imm8:
    case OperandKind::Imm8Second: return Type::I8;
    case OperandKind::Imm16:
    case OperandKind::Imm8Sx16: return Type::I16;
    case OperandKind::Memory:
      if (op.bits == 8) return Type::I8;
      if (op.bits == 16) return Type::I16;
      return Type::I32;
    default: return Type::I32;
  }
}

namespace {

Value immediate_constant(FunctionLifter& l, uint64_t value, Type type) {
  if (type == Type::V128) return l.b().iconst(type, 0);
  const unsigned width = cg::int_width(type);
  if (width == 0) return l.b().iconst(Type::I32, 0);
  if (width < 64) value &= (uint64_t(1) << width) - 1;
  return l.b().iconst(type, value);
}

}  // namespace

Value read_operand(FunctionLifter& l, const Instruction& insn, size_t i, Type type) {
  if (i >= insn.operand_count) return resize_value(l, l.b().iconst(Type::I32, 0), type);
  const Operand& op = insn.operands[i];
  switch (op.kind) {
    case OperandKind::Register: return resize_value(l, read_register(l, op.reg), type);
    case OperandKind::Imm8:
    case OperandKind::Imm8Second: return immediate_constant(l, op.imm & 0xFF, type);
    case OperandKind::Imm16: return immediate_constant(l, op.imm & 0xFFFF, type);
    case OperandKind::Imm32: return immediate_constant(l, op.imm, type);
    case OperandKind::Imm8Sx16:
    case OperandKind::Imm8Sx32:
      return immediate_constant(l, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(op.imm & 0xFF))),
                                type);
    case OperandKind::Memory:
      return l.b().load(type, operand_host_address(l, insn), cg::MemFlags::Guest);
    default: return resize_value(l, l.b().iconst(Type::I32, 0), type);
  }
}

namespace {

// The words of `bytes` stored at `disp` from ESP's current anchor.
void note_stack_words(FunctionLifter& l, int64_t disp, uint32_t bytes) {
  const FunctionLifter::HostAnchor& a = l.anchors[kEsp];
  if (!a.host.valid() || disp <= -int64_t(kGuestPageSize) || disp >= int64_t(kGuestPageSize)) return;
  for (uint32_t at = 0; at + 4 <= bytes; at += 4) l.stored_stack_words.emplace_back(a.host.impl, a.delta + disp + at);
}

}  // namespace

void note_stack_store(FunctionLifter& l, const Instruction& insn, uint32_t bytes) {
  const Operand* op = insn.memory_operand();
  if (!op) return;
  const MemoryOperand& m = op->mem;
  if (m.base != Reg::ESP || m.index != Reg::None || m.segment == Reg::FS || m.segment == Reg::GS) return;
  note_stack_words(l, int64_t(static_cast<int32_t>(m.has_disp ? m.disp : 0)), bytes);
}

void write_operand(FunctionLifter& l, const Instruction& insn, size_t i, Value value) {
  if (i >= insn.operand_count) return;
  const Operand& op = insn.operands[i];
  switch (op.kind) {
    case OperandKind::Register: write_register(l, op.reg, value); return;
    case OperandKind::Memory:
      l.b().store(value, operand_host_address(l, insn), cg::MemFlags::Guest);
      note_stack_store(l, insn, op.bits / 8);
      return;
    default: return;
  }
}

Place place_of(FunctionLifter& l, const Instruction& insn, size_t i) {
  Place p{&insn, i, {}};
  if (i < insn.operand_count && insn.operands[i].kind == OperandKind::Memory) {
    p.host = operand_host_address(l, insn);
  }
  return p;
}

Value read_place(FunctionLifter& l, const Place& p, Type type) {
  if (p.host.valid()) return l.b().load(type, p.host, cg::MemFlags::Guest);
  return read_operand(l, *p.insn, p.index, type);
}

void write_place(FunctionLifter& l, const Place& p, Value value) {
  if (p.host.valid()) {
    l.b().store(value, p.host, cg::MemFlags::Guest);
    return;
  }
  write_operand(l, *p.insn, p.index, value);
}

Value c32(FunctionLifter& l, uint32_t v) { return l.b().iconst(Type::I32, v); }
Value c64(FunctionLifter& l, uint64_t v) { return l.b().iconst(Type::I64, v); }

Value address_arithmetic(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const Operand* op = insn.memory_operand();
  if (!op) return b.iconst(Type::I32, 0);
  const MemoryOperand& m = op->mem;
  Value ea = b.iconst(Type::I32, m.has_disp ? m.disp : 0);
  if (m.base != Reg::None) ea = b.add(ea, to_i32(l, read_register(l, m.base)));
  if (m.index != Reg::None) {
    Value index = to_i32(l, read_register(l, m.index));
    const unsigned shift = m.scale == 2 ? 1 : m.scale == 4 ? 2 : m.scale == 8 ? 3 : 0;
    if (shift) index = b.shl(index, b.iconst(Type::I32, shift));
    ea = b.add(ea, index);
  }
  return ea;
}

Value effective_address(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  Value ea = address_arithmetic(l, insn);
  const Operand* op = insn.memory_operand();
  if (!op) return ea;
  const MemoryOperand& m = op->mem;
  if (m.segment == Reg::FS) ea = b.add(ea, load_ctx(l, Type::I32, ctx_offset::kFsBase));
  if (m.segment == Reg::GS) ea = b.add(ea, load_ctx(l, Type::I32, ctx_offset::kGsBase));
  return ea;
}

Value host_address(FunctionLifter& l, Value guest_address) {
  auto& b = l.b();
  Value guest = to_i32(l, guest_address);
  const auto& values = block_values(l);
  for (unsigned i = 0; i < 8; ++i) {
    if (values[i].impl == guest.impl) return b.ptr_add(memory_base_value(l), l.wide[i]);
  }
  return b.ptr_add(memory_base_value(l), b.zext(guest, Type::I64));
}

namespace {

// The anchor of GPR `index` for its current value, made on first use in the block.
FunctionLifter::HostAnchor& anchor_of(FunctionLifter& l, unsigned index) {
  Value now = gpr_value(l, index);
  FunctionLifter::HostAnchor& a = l.anchors[index];
  if (!a.guest.valid()) a = {now, l.b().ptr_add(memory_base_value(l), gpr_wide(l, index)), 0};
  return a;
}

// Host address `offset` bytes from the register's current value: the guest address wraps in
// 32 bits, which the offset from the anchor matches as long as it stays within the guard bands
// around the arena (a guest address that wraps there is in an unmapped band either way).
std::optional<Value> anchored(FunctionLifter& l, unsigned index, int64_t offset) {
  FunctionLifter::HostAnchor& a = anchor_of(l, index);
  const int64_t from_anchor = int64_t(a.delta) + offset;
  if (from_anchor <= -int64_t(kArenaGuard) || from_anchor >= int64_t(kArenaGuard)) return std::nullopt;
  if (from_anchor == 0) return a.host;
  return l.b().ptr_add(a.host, c64(l, static_cast<uint64_t>(from_anchor)));
}

// Moves ESP by `step` (a push or pop), keeping its anchor.
void step_esp(FunctionLifter& l, int32_t step) {
  auto& b = l.b();
  Value now = gpr_value(l, kEsp);
  move_esp(l, step < 0 ? b.sub(now, b.iconst(Type::I32, uint32_t(-step))) : b.add(now, b.iconst(Type::I32, uint32_t(step))),
           step);
}

Value stack_slot(FunctionLifter& l) { return *anchored(l, kEsp, 0); }

}  // namespace

void move_esp(FunctionLifter& l, Value value, int64_t step) {
  FunctionLifter::HostAnchor a = anchor_of(l, kEsp);
  set_gpr(l, kEsp, value);
  const int64_t delta = a.delta + step;
  // Far runs take a new anchor rather than leave the guard's reach.
  if (delta > -int64_t(kArenaGuard / 2) && delta < int64_t(kArenaGuard / 2)) {
    a.delta = static_cast<int32_t>(delta);
    l.anchors[kEsp] = a;
  }
}

bool stack_word_stored(FunctionLifter& l, int32_t offset) {
  const FunctionLifter::HostAnchor& a = anchor_of(l, kEsp);
  const std::pair<void*, int64_t> key{a.host.impl, int64_t(a.delta) + offset};
  return std::find(l.stored_stack_words.begin(), l.stored_stack_words.end(), key) != l.stored_stack_words.end();
}

Value stack_host_address(FunctionLifter& l, int32_t offset) {
  if (auto host = anchored(l, kEsp, offset)) return *host;
  return host_address(l, l.b().add(gpr_value(l, kEsp), l.b().iconst(Type::I32, static_cast<uint32_t>(offset))));
}

Value operand_host_address(FunctionLifter& l, const Instruction& insn, uint32_t extra) {
  const Operand* op = insn.memory_operand();
  if (op) {
    const MemoryOperand& m = op->mem;
    const int base = m.base == Reg::None ? -1 : gpr_index(m.base);
    const bool plain = base >= 0 && reg_class(m.base) == RegClass::Gpr32 && m.index == Reg::None &&
                       m.segment != Reg::FS && m.segment != Reg::GS;
    // The later parts of a wide operand keep the exact wrap: they are how a test places an
    // operand across the top of memory.
    if (plain && extra == 0) {
      const int64_t disp = int64_t(static_cast<int32_t>(m.has_disp ? m.disp : 0));
      if (auto host = anchored(l, static_cast<unsigned>(base), disp)) return *host;
    }
  }
  Value a = effective_address(l, insn);
  if (extra) a = l.b().add(to_i32(l, a), l.b().iconst(Type::I32, extra));
  return host_address(l, a);
}

void push32(FunctionLifter& l, Value value) {
  Value v = to_i32(l, value);
  step_esp(l, -4);
  l.b().store(v, stack_slot(l), cg::MemFlags::Guest);
  note_stack_words(l, 0, 4);
}

Value pop32(FunctionLifter& l) {
  Value v = l.b().load(Type::I32, stack_slot(l), cg::MemFlags::Guest);
  step_esp(l, 4);
  return v;
}

void push16(FunctionLifter& l, Value value) {
  Value v = resize_value(l, value, Type::I16);
  step_esp(l, -2);
  l.b().store(v, stack_slot(l), cg::MemFlags::Guest);
}

Value pop16(FunctionLifter& l) {
  Value v = l.b().load(Type::I16, stack_slot(l), cg::MemFlags::Guest);
  step_esp(l, 2);
  return v;
}

Value service_pointer(FunctionLifter& l, ServiceSlot slot) {
  const auto index = static_cast<uint32_t>(slot);
  Value& ptr = l.service_ptrs.at(index);
  if (!ptr.valid()) ptr = l.b().load_at_entry(Type::Ptr, l.services, cg::MemFlags::Table, static_cast<int32_t>(8 * index));
  return ptr;
}

void declare_call_signatures(FunctionLifter& l) {
  auto& b = l.b();
  l.entry_sig0 = b.import_signature({Type::Ptr});
  l.entry_sig1 = b.import_signature({Type::Ptr, Type::I32});
  l.service_sig0 = b.service_signature({Type::Ptr});
  l.service_sig1 = b.service_signature({Type::Ptr, Type::I32});
  l.service_sig2 = b.service_signature({Type::Ptr, Type::I32, Type::I32});
}

namespace {

// A one-argument slot's prototype: call_va's is a context entry's, which it stands in for.
cg::SigRef signature_of(const FunctionLifter& l, ServiceSlot slot) {
  return slot == ServiceSlot::CallVa ? l.entry_sig1 : l.service_sig1;
}

}  // namespace

void call_service(FunctionLifter& l, ServiceSlot slot) {
  const bool materialize = slot == ServiceSlot::MaterializeFlags;
  flush_flag_record(l);
  if (!materialize) {
    flush_x87_cache(l);
    store_gprs(l);
  }
  l.b().call_indirect(l.service_sig0, service_pointer(l, slot), {l.ctx});
  if (!materialize) reload_gprs(l);
  l.eflags_valid = materialize;
}

void call_service_arg(FunctionLifter& l, ServiceSlot slot, Value value, bool reload) {
  const bool x87 = slot == ServiceSlot::X87Op;
  Value arg = to_i32(l, value);
  // x87_op reads and writes only the x87 state; a pending flag record stays pending across it.
  if (x87) {
    flush_x87_cache(l);
    store_x87(l);
  } else {
    write_back_state(l);
  }
  l.b().call_indirect(signature_of(l, slot), service_pointer(l, slot), {l.ctx, arg});
  if (x87) {
    reload_x87(l);
  } else {
    if (reload) reload_gprs(l);
    l.eflags_valid = false;
  }
}

void jump_through_service(FunctionLifter& l, ServiceSlot slot, Value value) {
  Value arg = to_i32(l, value);
  write_back_state(l);
  l.b().call_indirect(signature_of(l, slot), service_pointer(l, slot), {l.ctx, arg}, /*tail=*/true);
  l.eflags_valid = false;
  l.b().ret();
}

namespace {

// The callee of a transfer whose target is known only at run time: the compiled entry the
// runtime has recorded for the address, else call_va. A compiled function ignores the address
// passed as a second argument, so either is called with call_va's signature.
Value run_time_callee(FunctionLifter& l, Value target) {
  auto& b = l.b();
  Value first = b.load(Type::I32, l.ctx, cg::MemFlags::Table, ctx_offset::kCallFirst);
  Value count = b.load(Type::I32, l.ctx, cg::MemFlags::Table, ctx_offset::kCallCount);
  Value entries = b.load(Type::Ptr, l.ctx, cg::MemFlags::Table, ctx_offset::kCallEntries);
  Value index = b.sub(target, first);
  index = b.select(b.icmp(cg::IntCC::Ult, index, count), index, count);
  Value at = b.ptr_add(entries, b.shl(b.zext(index, Type::I64), b.iconst(Type::I64, 3)));
  // Entries are filled while guest code runs: not a table load.
  Value entry = b.load(Type::Ptr, at, cg::MemFlags::Context);
  return b.select(b.is_null(entry), service_pointer(l, ServiceSlot::CallVa), entry);
}

}  // namespace

void call_run_time_target(FunctionLifter& l, Value target) {
  Value arg = to_i32(l, target);
  write_back_state(l);
  l.b().call_indirect(l.entry_sig1, run_time_callee(l, arg), {l.ctx, arg});
  l.eflags_valid = false;
}

void jump_to_run_time_target(FunctionLifter& l, Value target) {
  Value arg = to_i32(l, target);
  write_back_state(l);
  l.b().call_indirect(l.entry_sig1, run_time_callee(l, arg), {l.ctx, arg}, /*tail=*/true);
  l.eflags_valid = false;
  l.b().ret();
}

void call_service_2args(FunctionLifter& l, ServiceSlot slot, Value a, Value b) {
  Value a32 = to_i32(l, a), b32 = to_i32(l, b);
  write_back_state(l);
  l.b().call_indirect(l.service_sig2, service_pointer(l, slot), {l.ctx, a32, b32});
  reload_gprs(l);
  l.eflags_valid = false;
}

// --- Flag record --------------------------------------------------------------------------------

void flush_flag_record(FunctionLifter& l) {
  if (l.flags.kind == FlagKind::None) return;
  auto& b = l.b();
  if (l.flags.kind == kFloatCompareRecord) {
    store_ctx(l, float_compare_word(l, l.flags.op1, l.flags.op2), ctx_offset::kEflags);
    store_ctx(l, b.iconst(Type::I32, static_cast<uint32_t>(FlagKind::Current)), ctx_offset::kFlagKind);
    l.flags.kind = FlagKind::None;
    return;
  }
  store_ctx(l, b.iconst(Type::I32, static_cast<uint32_t>(l.flags.kind)), ctx_offset::kFlagKind);
  store_ctx(l, b.iconst(Type::I32, l.flags.size), ctx_offset::kFlagSize);
  store_ctx(l, to_i32(l, l.flags.op1), ctx_offset::kFlagOp1);
  store_ctx(l, to_i32(l, l.flags.op2), ctx_offset::kFlagOp2);
  store_ctx(l, to_i32(l, l.flags.result), ctx_offset::kFlagResult);
  l.flags.kind = FlagKind::None;
}

void drop_flag_record(FunctionLifter& l) { l.flags.kind = FlagKind::None; }

void write_back_state(FunctionLifter& l, uint8_t dead) {
  flush_flag_record(l);
  flush_x87_cache(l);
  store_gprs(l, dead);
}

// --- Driver ----------------------------------------------------------------------------------

std::optional<std::span<const uint8_t>> bytes_at_va(const PeImage& pe, uint32_t va) {
  const PeSection* s = section_at_va(pe, va);
  if (!s || s->raw_size == 0 || s->raw_offset >= pe.data.size()) return std::nullopt;
  const uint64_t raw_len = std::min<uint64_t>(s->raw_size, pe.data.size() - s->raw_offset);
  const uint64_t within = va - pe.image_base - s->virtual_address;
  if (within > raw_len) return std::nullopt;
  return std::span<const uint8_t>(pe.data.data() + s->raw_offset + within, raw_len - within);
}

uint32_t saturating_next(const Instruction& insn) {
  const uint64_t next = uint64_t(insn.address) + insn.length;
  return next > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(next);
}

namespace {

// The first discovered block (in start order) that holds `va`.
const DiscoveredBlock* block_holding(const DiscoveredFunction& f, uint32_t va) {
  for (const auto& [start, block] : f.blocks) {
    if (start > va) break;
    if (va < block.end) return &block;
  }
  return nullptr;
}

// block_holding in logarithmic time, for passes that look up every block start of a function:
// the first block whose end lies past `va` is the first holding it, unless it starts after `va`.
class BlockLookup {
 public:
  explicit BlockLookup(const DiscoveredFunction& f) {
    uint32_t reach = 0;
    for (const auto& [start, block] : f.blocks) {
      reach = std::max(reach, block.end);
      blocks_.push_back(&block);
      reach_.push_back(reach);  // the furthest end of any block so far
    }
  }
  const DiscoveredBlock* holding(uint32_t va) const {
    const size_t i = std::upper_bound(reach_.begin(), reach_.end(), va) - reach_.begin();
    if (i == blocks_.size() || blocks_[i]->start > va) return nullptr;
    return blocks_[i];
  }

 private:
  std::vector<const DiscoveredBlock*> blocks_;
  std::vector<uint32_t> reach_;
};

bool is_call(const Instruction& insn) {
  return insn.flow == FlowClass::Call || insn.flow == FlowClass::IndirectCall;
}

bool is_terminator(const Instruction& insn) {
  switch (insn.flow) {
    case FlowClass::UnconditionalBranch:
    case FlowClass::IndirectBranch:
    case FlowClass::ConditionalBranch:
    case FlowClass::Return: return true;
    default: break;
  }
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_JCXZ:
    case ZYDIS_MNEMONIC_JECXZ:
    case ZYDIS_MNEMONIC_LOOP:
    case ZYDIS_MNEMONIC_LOOPE:
    case ZYDIS_MNEMONIC_LOOPNE:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3: return true;
    default: return false;
  }
}

void pre_pass(const PeImage& pe, const DiscoveredFunction& f, const BlockLookup& lookup, const JumpTableMap& tables,
              const EntrySet& entries, std::set<uint32_t>& block_starts, std::set<uint32_t>& call_continuations) {
  for (const auto& [start, block] : f.blocks) block_starts.insert(start);
  for (const auto& [start, block] : f.blocks) {
    auto bytes = bytes_at_va(pe, start);
    if (!bytes || block.end < start || uint64_t(block.end - start) > bytes->size()) continue;
    Decoder dec(bytes->first(block.end - start), start);
    while (!dec.at_end()) {
      const Instruction insn = dec.next();
      if (!insn.valid) break;
      // Code that runs on into another function's entry (past a call that never returns, say)
      // goes there as a jump would: the rest is that function's, not a copy both compile.
      if (insn.address != start && entries.count(insn.address)) block_starts.insert(insn.address);
      const uint32_t next = saturating_next(insn);
      switch (insn.flow) {
        case FlowClass::UnconditionalBranch:
          if (insn.has_target && f.blocks.count(insn.target)) block_starts.insert(insn.target);
          break;
        case FlowClass::ConditionalBranch:
          if (insn.has_target && f.blocks.count(insn.target)) block_starts.insert(insn.target);
          if (f.blocks.count(next)) block_starts.insert(next);
          break;
        case FlowClass::Call:
        case FlowClass::IndirectCall:
          if (lookup.holding(next)) {
            block_starts.insert(next);
            call_continuations.insert(next);
          }
          break;
        case FlowClass::IndirectBranch: {
          auto table = tables.find(insn.address);
          if (table == tables.end()) break;
          for (uint32_t t : table->second.targets) {
            if (lookup.holding(t)) block_starts.insert(t);
          }
          break;
        }
        default: break;
      }
    }
  }
}

// Where the IR block `index` of `block_starts` ends its bytes: at the end of the discovered
// block holding its start or at the next IR block, whichever comes first; 0 when no discovered
// block holds it.
uint32_t block_range_end(const DiscoveredBlock* block, const std::vector<uint32_t>& block_starts, size_t index) {
  if (!block) return 0;
  uint32_t range_end = block->end;
  if (index + 1 < block_starts.size()) range_end = std::min(range_end, block_starts[index + 1]);
  return range_end;
}

// The instructions from `va` up to `range_end` or the first that ends a block.
std::optional<BlockCode> decode_range(const PeImage& pe, uint32_t va, uint32_t range_end) {
  auto bytes = bytes_at_va(pe, va);
  if (!bytes || uint64_t(range_end - va) > bytes->size()) return std::nullopt;
  BlockCode code;
  code.start = va;
  code.end = va;
  Decoder dec(bytes->first(range_end - va), va);
  while (!dec.at_end()) {
    Instruction insn = dec.next();
    if (!insn.valid) {
      code.instructions.push_back(insn);
      code.ends_undecodable = true;
      break;
    }
    code.end = saturating_next(insn);
    const bool stop = is_terminator(insn);
    code.instructions.push_back(insn);
    if (stop) break;
  }
  return code;
}

// decode_ir_block, given the discovered block holding the start.
std::optional<BlockCode> decode_block_range(const PeImage& pe, const DiscoveredBlock* block,
                                            const std::vector<uint32_t>& block_starts, size_t index) {
  if (!block) return std::nullopt;
  return decode_range(pe, block_starts[index], block_range_end(block, block_starts, index));
}

}  // namespace

std::vector<uint32_t> block_successors(const BlockCode& code, const JumpTableMap& tables, bool call_returns) {
  std::vector<uint32_t> out;
  bool ends = false;
  for (const Instruction& insn : code.instructions) {
    if (!insn.valid) return out;
    const uint32_t next = saturating_next(insn);
    switch (insn.flow) {
      case FlowClass::UnconditionalBranch:
        if (insn.has_target) out.push_back(insn.target);
        break;
      case FlowClass::ConditionalBranch:
        if (insn.has_target) out.push_back(insn.target);
        out.push_back(next);
        break;
      case FlowClass::Call:
      case FlowClass::IndirectCall:
        if (call_returns) out.push_back(next);
        break;
      case FlowClass::IndirectBranch:
        if (auto t = tables.find(insn.address); t != tables.end()) {
          out.insert(out.end(), t->second.targets.begin(), t->second.targets.end());
        }
        break;
      default: break;
    }
    ends = is_terminator(insn) || (is_call(insn) && !call_returns);
  }
  if (!ends) out.push_back(code.end);
  return out;
}

namespace {

// The index of the IR block that starts at `va`, if one does.
std::optional<size_t> block_index(const std::vector<uint32_t>& starts, uint32_t va) {
  auto it = std::lower_bound(starts.begin(), starts.end(), va);
  if (it == starts.end() || *it != va) return std::nullopt;
  return static_cast<size_t>(it - starts.begin());
}

// Marks the IR blocks reachable from `seeds`, never entering a block for which `stop` holds.
template <typename Stop>
std::vector<bool> reachable(const BlockGraph& graph, const std::vector<uint32_t>& seeds, Stop stop) {
  std::vector<bool> seen(graph.starts.size(), false);
  std::vector<size_t> work;
  auto reach = [&](uint32_t va) {
    const auto i = block_index(graph.starts, va);
    if (!i || stop(va)) return;
    if (!seen[*i]) {
      seen[*i] = true;
      work.push_back(*i);
    }
  };
  for (uint32_t va : seeds) reach(va);
  while (!work.empty()) {
    const size_t i = work.back();
    work.pop_back();
    for (uint32_t va : graph.successors(i)) reach(va);
  }
  return seen;
}

// The IR blocks a function lifts: all but those that only another discovered function's entry
// leads to. That function is compiled on its own and reached by a tail call, so its code is not
// compiled again here. The one exception keeps interpreter loops whole: the cases of a jump table
// that lies in this function (no other entry between its own and the jump) stay inline even when
// they are entries themselves.
std::vector<bool> needed_blocks(const BlockGraph& graph, uint32_t entry, const EntrySet& entries,
                                const JumpTableMap& tables, std::set<uint32_t>& inline_entries) {
  for (const auto& [jump, table] : tables) {
    auto owner = entries.upper_bound(jump);
    if (owner == entries.begin() || *std::prev(owner) != entry) continue;
    for (uint32_t t : table.targets) {
      if (entries.count(t)) inline_entries.insert(t);
    }
  }
  auto other_function = [&](uint32_t va) { return va != entry && entries.count(va) != 0 && !inline_entries.count(va); };
  std::vector<uint32_t> others;
  for (uint32_t va : graph.starts) {
    if (other_function(va)) others.push_back(va);
  }
  std::vector<bool> needed(graph.starts.size(), true);
  if (others.empty()) return needed;
  const auto own = reachable(graph, {entry}, other_function);
  const auto theirs =
      reachable(graph, others, [&](uint32_t va) { return va == entry || inline_entries.count(va) != 0; });
  for (size_t i = 0; i < graph.starts.size(); ++i) needed[i] = own[i] || !theirs[i];
  return needed;
}

// The blocks every way into which has the GPRs just loaded from the context: the entry and call
// continuations that nothing but their CALL leads to (the return comes through a reload).
std::set<uint32_t> clean_entry_blocks(const std::vector<uint32_t>& starts, const BlockCodes& codes,
                                      const std::vector<bool>& needed, const JumpTableMap& tables) {
  std::set<uint32_t> entered_dirty;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!needed[i] || !codes[i]) continue;
    for (uint32_t to : block_successors(*codes[i], tables, /*call_returns=*/false)) entered_dirty.insert(to);
  }
  std::set<uint32_t> clean;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (needed[i] && !entered_dirty.count(starts[i])) clean.insert(starts[i]);
  }
  return clean;
}

// The order in which the compiled blocks are lifted: reverse postorder from the entry, so a
// block comes after every block that reaches it other than by a loop's back edge; blocks the
// entry does not reach follow in address order.
std::vector<size_t> lift_order(const std::vector<uint32_t>& starts, const BlockCodes& codes,
                               const std::vector<bool>& needed, const JumpTableMap& tables, uint32_t entry) {
  std::vector<bool> seen(starts.size(), false);
  std::vector<size_t> post;
  struct Frame {
    size_t block;
    std::vector<uint32_t> next;
    size_t at = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint32_t va) {
    const auto i = block_index(starts, va);
    if (!i || !needed[*i] || seen[*i]) return;
    seen[*i] = true;
    stack.push_back(Frame{*i, codes[*i] ? block_successors(*codes[*i], tables) : std::vector<uint32_t>{}});
  };
  enter(entry);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.at < f.next.size()) {
      enter(f.next[f.at++]);
      continue;
    }
    post.push_back(f.block);
    stack.pop_back();
  }
  std::vector<size_t> order(post.rbegin(), post.rend());
  for (size_t i = 0; i < starts.size(); ++i) {
    if (needed[i] && !seen[i]) order.push_back(i);
  }
  return order;
}

// The blocks with one way in, a jump or branch from a block lifted before them (`order`): not
// the entry, no call's return, no jump table's case.
std::set<uint32_t> single_entry_blocks(const std::vector<uint32_t>& starts,
                                       const BlockCodes& codes,
                                       const std::vector<bool>& needed, const JumpTableMap& tables, uint32_t entry,
                                       const std::set<uint32_t>& call_continuations, const std::vector<size_t>& order) {
  std::vector<size_t> position(starts.size(), SIZE_MAX);
  for (size_t k = 0; k < order.size(); ++k) position[order[k]] = k;
  std::map<uint32_t, unsigned> ways_in;
  std::set<uint32_t> late;  // entered from a block lifted at or after it
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!needed[i] || !codes[i]) continue;
    for (uint32_t to : block_successors(*codes[i], tables)) {
      ways_in[to] += 1;
      const auto j = block_index(starts, to);
      if (!j || position[*j] <= position[i]) late.insert(to);
    }
    if (codes[i]->instructions.empty()) continue;
    const Instruction& last = codes[i]->instructions.back();
    if (last.valid && last.flow == FlowClass::IndirectBranch) {
      // A table's cases are reached through the switch, which carries no flag state.
      if (auto t = tables.find(last.address); t != tables.end()) late.insert(t->second.targets.begin(), t->second.targets.end());
    }
  }
  std::set<uint32_t> out;
  for (const auto& [va, n] : ways_in) {
    if (n == 1 && va != entry && !late.count(va) && !call_continuations.count(va)) out.insert(va);
  }
  return out;
}

// The blocks some path enters with the x87 stack loaded (an x87 instruction since the last call
// on it) and from which some path reaches an x87 instruction before a call or an exit. The others
// load the stack at their first x87 instruction if they have one; a loaded path writes the stack
// back on its way into them, so a loop of calls after x87 code does not reload it every turn.
std::set<uint32_t> x87_loaded_entry_blocks(const std::vector<uint32_t>& starts,
                                           const BlockCodes& codes,
                                           const std::vector<bool>& needed, const JumpTableMap& tables) {
  enum class Event : uint8_t { Nothing, X87, Call };
  std::vector<Event> first(starts.size(), Event::Nothing), last(starts.size(), Event::Nothing);
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!needed[i] || !codes[i]) continue;
    for (const Instruction& insn : codes[i]->instructions) {
      Event e = Event::Nothing;
      if (is_x87_instruction(insn)) e = Event::X87;
      if (is_call(insn)) e = Event::Call;
      if (e == Event::Nothing) continue;
      if (first[i] == Event::Nothing) first[i] = e;
      last[i] = e;
    }
  }
  auto successors = [&](size_t i, auto&& visit) {
    for (uint32_t to : block_successors(*codes[i], tables)) {
      const auto j = block_index(starts, to);
      if (j && needed[*j]) visit(*j);
    }
  };
  std::vector<bool> wants(starts.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = starts.size(); i-- > 0;) {
      if (!needed[i] || !codes[i] || wants[i]) continue;
      bool w = first[i] == Event::X87;
      if (first[i] == Event::Nothing) successors(i, [&](size_t j) { w = w || wants[j]; });
      if (w) wants[i] = changed = true;
    }
  }
  std::vector<bool> loaded(starts.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < starts.size(); ++i) {
      if (!needed[i] || !codes[i]) continue;
      if (last[i] == Event::Call || (last[i] == Event::Nothing && !loaded[i])) continue;
      successors(i, [&](size_t j) {
        if (wants[j] && !loaded[j]) loaded[j] = changed = true;
      });
    }
  }
  std::set<uint32_t> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (loaded[i]) out.insert(starts[i]);
  }
  return out;
}

}  // namespace

namespace {

// A function's IR block starts and the byte range of each (ends[i] 0: no discovered block holds
// it): all that decoding its blocks depends on.
struct BlockRanges {
  std::vector<uint32_t> starts;
  std::vector<uint32_t> ends;
  std::set<uint32_t> call_continuations;
};

BlockRanges block_ranges(const PeImage& pe, const DiscoveredFunction& function, const JumpTableMap& tables,
                         const EntrySet& entries) {
  BlockRanges r;
  std::set<uint32_t> starts_set;
  const BlockLookup lookup(function);
  pre_pass(pe, function, lookup, tables, entries, starts_set, r.call_continuations);
  r.starts.assign(starts_set.begin(), starts_set.end());
  r.ends.reserve(r.starts.size());
  for (size_t i = 0; i < r.starts.size(); ++i) r.ends.push_back(block_range_end(lookup.holding(r.starts[i]), r.starts, i));
  return r;
}

// The graph of `ranges`, with the code of each block from code_of(start, end of its bytes).
template <typename CodeOf>
BlockGraph graph_of(BlockRanges ranges, const JumpTableMap& tables, CodeOf code_of) {
  BlockGraph g;
  g.codes.reserve(ranges.starts.size());
  g.first.reserve(ranges.starts.size() + 1);
  g.first.push_back(0);
  for (size_t i = 0; i < ranges.starts.size(); ++i) {
    g.codes.push_back(ranges.ends[i] ? code_of(ranges.starts[i], ranges.ends[i]) : nullptr);
    if (g.codes.back()) {
      for (uint32_t to : block_successors(*g.codes.back(), tables)) g.edges.push_back(to);
    }
    g.first.push_back(static_cast<uint32_t>(g.edges.size()));
  }
  g.starts = std::move(ranges.starts);
  g.call_continuations = std::move(ranges.call_continuations);
  return g;
}

std::shared_ptr<const BlockCode> shared_code(std::optional<BlockCode> code) {
  if (!code) return nullptr;
  return std::make_shared<const BlockCode>(std::move(*code));
}

}  // namespace

BlockGraph block_graph(const PeImage& pe, const DiscoveredFunction& function, const JumpTableMap& tables,
                       const EntrySet& entries) {
  return graph_of(block_ranges(pe, function, tables, entries), tables,
                  [&](uint32_t start, uint32_t end) { return shared_code(decode_range(pe, start, end)); });
}

std::optional<std::vector<bool>> compiled_blocks(const BlockGraph& graph, uint32_t entry, const EntrySet& entries,
                                                 const JumpTableMap& tables) {
  if (!block_index(graph.starts, entry)) return std::nullopt;
  std::set<uint32_t> inline_entries;
  return needed_blocks(graph, entry, entries, tables, inline_entries);
}

const BlockGraph& ProgramGraphs::of(uint32_t function_entry) const {
  const auto it = std::lower_bound(functions.begin(), functions.end(), function_entry);
  return graphs.at(static_cast<size_t>(it - functions.begin()));
}

ProgramGraphs program_graphs(const PeImage& pe, const std::map<uint32_t, DiscoveredFunction>& functions,
                             const JumpTableMap& tables, unsigned jobs) {
  ProgramGraphs out;
  std::vector<const DiscoveredFunction*> discovered;
  for (const auto& [va, f] : functions) {
    out.functions.push_back(va);
    discovered.push_back(&f);
  }
  std::vector<BlockRanges> ranges(discovered.size());
  const EntrySet entries(out.functions.begin(), out.functions.end());
  parallel_for(discovered.size(), jobs,
               [&](size_t k) { ranges[k] = block_ranges(pe, *discovered[k], tables, entries); });
  // Discovered functions overlap (code reached from several entries), so many blocks recur from
  // graph to graph with the same bytes: each distinct range is decoded and kept once.
  using Range = std::pair<uint32_t, uint32_t>;
  std::vector<Range> distinct;
  for (const BlockRanges& r : ranges) {
    for (size_t i = 0; i < r.starts.size(); ++i) {
      if (r.ends[i]) distinct.emplace_back(r.starts[i], r.ends[i]);
    }
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::shared_ptr<const BlockCode>> decoded(distinct.size());
  parallel_for(distinct.size(), jobs, [&](size_t k) {
    decoded[k] = shared_code(decode_range(pe, distinct[k].first, distinct[k].second));
  });
  out.graphs.resize(discovered.size());
  parallel_for(discovered.size(), jobs, [&](size_t k) {
    out.graphs[k] = graph_of(std::move(ranges[k]), tables, [&](uint32_t start, uint32_t end) {
      const auto it = std::lower_bound(distinct.begin(), distinct.end(), Range(start, end));
      return decoded[static_cast<size_t>(it - distinct.begin())];
    });
  });
  return out;
}

namespace {

uint64_t handler_ir(const LiftStats& stats) {
  uint64_t n = 0;
  for (const auto& [name, count] : stats) n += name == kBlockGlue ? 0 : count.ir;
  return n;
}

void lift_block(FunctionLifter& l, const std::shared_ptr<const BlockCode>& code, uint32_t va) {
  auto& b = l.b();
  b.switch_to_block(l.block_map.at(va));
  l.flags = LazyFlagRecord{};
  l.eflags_valid = false;
  l.x87.reset();
  l.x87.dirty = x87_block_entry(l, va);
  uint8_t dirty = 0xFF;
  if (l.clean_entries.count(va)) {
    dirty = 0;
  } else if (auto e = l.edge_dirty.find(va); e != l.edge_dirty.end()) {
    dirty = e->second;
  }
  if (auto back = l.dirty_back_entries.find(va); back != l.dirty_back_entries.end()) dirty |= back->second;
  l.gpr_dirty = dirty;
  l.entry_dirty[va] = dirty;
  l.current_va = va;
  if (auto e = l.edge_flags.find(va); e != l.edge_flags.end() && e->second.edges == 1 && e->second.known) {
    l.flags = e->second.flags;
    l.eflags_valid = e->second.eflags_valid;
    l.flags_taken_over.insert(va);
  }
  if (!code) {
    write_back_state(l);  // with a record taken over from the edge
    b.ret();
    return;
  }
  const LiveOut live_out = block_live_out(l.liveness, *code, code->end, l.call_flags);
  const InstructionLiveness live = block_flag_liveness(code->instructions, live_out, l.call_flags);
  for (size_t i = 0; i < code->instructions.size(); ++i) {
    const Instruction& insn = code->instructions[i];
    l.carry_flag_live = i < live.carry.size() ? live.carry[i] : true;
    // A record holds CF too: it is kept while either part can be read.
    l.status_flags_live = (i < live.status.size() ? live.status[i] : true) || l.carry_flag_live;
    l.current_va = insn.address;
    if (!insn.valid) {
      flush_x87_cache(l);
      l.unsupported_count += 1;
      call_service_2args(l, ServiceSlot::UnsupportedInstruction, b.iconst(Type::I32, insn.address),
                         b.iconst(Type::I32, 0));
      b.ret();
      return;
    }
    const size_t ir_before = l.stats ? b.instruction_count() : 0;
    if (l.x87.unloaded && is_x87_instruction(insn)) need_x87(l);
    const FlowOutcome flow = lift_instruction(l, insn);
    if (l.stats) {
      FamilyCount& f = (*l.stats)[flow == FlowOutcome::Declined ? "declined" : lifter_family(insn)];
      f.guest += 1;
      f.ir += b.instruction_count() - ir_before;
    }
    if (flow == FlowOutcome::Terminated) return;
    if (flow == FlowOutcome::Continue) continue;
    l.unsupported_count += 1;
    call_service_2args(l, ServiceSlot::UnsupportedInstruction, b.iconst(Type::I32, insn.address),
                       b.iconst(Type::I32, 0));
  }
  // Fell off the end of the decoded range.
  if (l.block_map.count(code->end)) {
    jump_within(l, code->end);
    return;
  }
  // Not a block of this function: the code simply goes on there, so transfer control as a jump
  // would (returning here would look like the function had finished).
  jump_to_external(l, code->end);
}

void build_exit_block(FunctionLifter& l, const std::set<uint32_t>& landings) {
  auto& b = l.b();
  b.switch_to_block(l.exit_block);
  std::vector<std::pair<uint64_t, cg::Block>> pairs;
  for (uint32_t va : landings) {
    auto it = l.block_map.find(va);
    if (it != l.block_map.end()) pairs.emplace_back(va, it->second);
  }
  if (pairs.empty()) {
    b.ret();
    return;
  }
  cg::Block returning = b.create_block();
  cg::Block landing = b.create_block();
  Value reason = load_ctx(l, Type::I32, ctx_offset::kExitReason);
  b.brif(b.icmp(cg::IntCC::Eq, reason, b.iconst(Type::I32, static_cast<uint32_t>(ExitReason::Longjmp))), landing,
         returning);
  b.switch_to_block(returning);
  b.ret();
  b.switch_to_block(landing);
  Value eip = load_ctx(l, Type::I32, ctx_offset::kEip);
  std::vector<std::pair<uint64_t, cg::Block>> cases;
  std::vector<std::pair<cg::Block, cg::Block>> lands;
  for (const auto& [va, block] : pairs) {
    cg::Block land = b.create_block();
    cases.emplace_back(va, land);
    lands.emplace_back(land, block);
  }
  b.switch_(eip, returning, cases);
  for (size_t i = 0; i < lands.size(); ++i) {
    b.switch_to_block(lands[i].first);
    auto esp = l.landing_esp.find(pairs[i].first);
    if (esp != l.landing_esp.end()) {
      // Another activation's setjmp saved this buffer: the exit goes on outwards.
      cg::Block owner = b.create_block();
      Value restored = load_ctx(l, Type::I32, ctx_offset::kGpr + 4 * kEsp);
      b.brif(b.icmp(cg::IntCC::Eq, restored, b.use_var(esp->second)), owner, returning);
      b.switch_to_block(owner);
    }
    store_ctx(l, b.iconst(Type::I32, static_cast<uint32_t>(ExitReason::Running)), ctx_offset::kExitReason);
    auto reload = l.call_reloads.find(pairs[i].first);
    if (reload != l.call_reloads.end()) {
      b.jump(reload->second);
    } else {
      reload_gprs(l);
      store_x87_before_edge(l, pairs[i].first);
      note_edge(l, pairs[i].first);
      b.jump(lands[i].second);
    }
  }
}

}  // namespace

std::optional<BlockCode> decode_ir_block(const PeImage& pe, const DiscoveredFunction& function,
                                         const std::vector<uint32_t>& block_starts, size_t index) {
  return decode_block_range(pe, block_holding(function, block_starts[index]), block_starts, index);
}

Result<CompiledFunction, LiftError> lift_function(cg::Target& target, cg::CompileContext& cctx,
                                                  const PeImage& pe,
                                                  const DiscoveredFunction& function,
                                                  const JumpTableMap& jump_tables, const EntrySet& entries,
                                                  LiftStats* stats, const ProgramFlags* program) {
  if (function.blocks.empty()) return err(LiftError::NoDecodableInstructions{function.entry});
  cctx.clear();

  const BlockGraph graph = block_graph(pe, function, jump_tables, entries);
  const std::optional<std::vector<bool>> lifted = compiled_blocks(graph, function.entry, entries, jump_tables);
  if (!lifted) return err(LiftError::NoDecodableInstructions{function.entry});
  const std::vector<uint32_t>& block_starts = graph.starts;
  const BlockCodes& codes = graph.codes;
  const std::vector<bool>& needed = *lifted;
  const std::set<uint32_t>& call_continuations = graph.call_continuations;
  const bool setjmp_by_pointer = setjmp_reachable_by_pointer(pe);

  CallFlagEffects call_flags = call_flag_effects(pe, entries, codes, program, &jump_tables);
  call_flags.returns_read = !program || !program->quiet_returns.count(function.entry);
  const FlagLiveness liveness = function_flag_liveness(block_starts, codes, &call_flags);
  const std::set<uint32_t> clean_entries = clean_entry_blocks(block_starts, codes, needed, jump_tables);
  const std::vector<size_t> order = lift_order(block_starts, codes, needed, jump_tables, function.entry);
  const std::set<uint32_t> single_entry = single_entry_blocks(block_starts, codes, needed, jump_tables, function.entry,
                                                              call_continuations, order);
  bool take_over_flags = true;

  char name[32];
  std::snprintf(name, sizeof name, "lifted_%08x", function.entry);
  std::vector<int32_t> gpr_offsets;
  for (uint32_t i = 0; i < 8; ++i) gpr_offsets.push_back(static_cast<int32_t>(ctx_offset::kGpr + 4 * i));
  // A function with x87 code is lifted again while a back edge reaches a block with stack
  // variables dirty that the block did not take at its entry; each round widens those entries.
  std::map<uint32_t, uint16_t> back_entries;
  std::map<uint32_t, uint8_t> dirty_back_entries;
  const cg::StackWords stack_words{stack_words_read_first(pe, function.entry), kEsp, ctx_offset::kMemoryBase};
  std::unique_ptr<cg::FunctionBuilder> built;
  std::unique_ptr<FunctionLifter> lifter;
  LiftStats round_stats;
  for (int round = 0;; ++round) {
    built = std::make_unique<cg::FunctionBuilder>(target, name, gpr_offsets,
                                                  program && program->register_returns.count(function.entry),
                                                  stack_words);
    lifter = std::make_unique<FunctionLifter>();
    cg::FunctionBuilder& builder = *built;
    FunctionLifter& l = *lifter;
    round_stats.clear();
    l.builder = &builder;
    l.pe = &pe;
    l.arch = target.arch();
    l.jump_tables = &jump_tables;
    l.entries = &entries;
    l.stack_words = stack_words.taken;
    l.stats = stats ? &round_stats : nullptr;
    l.liveness = liveness;
    l.call_flags = &call_flags;
    l.clean_entries = clean_entries;
    l.clean_entries.erase(function.entry);  // its registers come as arguments
    if (program) l.register_returns = &program->register_returns;
    if (take_over_flags) l.single_entry_blocks = single_entry;
    l.x87_back_entries = back_entries;
    l.dirty_back_entries = dirty_back_entries;

    declare_call_signatures(l);

    for (size_t i = 0; i < block_starts.size(); ++i) {
      if (needed[i]) l.block_map[block_starts[i]] = builder.create_block(block_starts[i]);
    }
    l.exit_block = builder.create_block();

    // The compiler may load setjmp's address into a register once and call through it.
    uint8_t setjmp_registers = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] && needed[i]) setjmp_registers |= setjmp_address_registers(codes[i]->instructions, pe);
    }
    std::set<uint32_t> landings;
    for (size_t i = 0; i < codes.size(); ++i) {
      if (!codes[i] || !needed[i]) continue;
      note_simd_registers(l, codes[i]->instructions);
      for (const Instruction& insn : codes[i]->instructions) {
        l.x87_used |= is_x87_instruction(insn);
        const uint32_t next = saturating_next(insn);
        if (!call_continuations.count(next) || !may_land_after(insn, pe, setjmp_registers, setjmp_by_pointer)) continue;
        landings.insert(next);
        if (may_call_setjmp(insn, pe, setjmp_registers)) l.landing_esp[next] = {};
      }
    }
    if (l.x87_used) l.x87_loaded_entries = x87_loaded_entry_blocks(block_starts, codes, needed, jump_tables);
    builder.switch_to_block(builder.entry_block());
    emit_entry_loads(l);
    store_x87_before_edge(l, function.entry);
    note_edge(l, function.entry);
    builder.jump(l.block_map.at(function.entry));

    l.x87.native_rounding = target.arch() == cg::Arch::AArch64;
    l.x87.empty_unseen = program && program->x87_empty_unseen;

    for (size_t i : order) lift_block(l, codes[i], block_starts[i]);
    build_exit_block(l, landings);
    if (stats) round_stats[kBlockGlue].ir += builder.instruction_count() - handler_ir(round_stats);

    // A back edge with registers dirty that its block took as clean would lose them.
    if (!l.dirty_back_wanted.empty()) {
      for (const auto& [va, wanted] : l.dirty_back_wanted) dirty_back_entries[va] |= wanted;
      continue;
    }
    if (l.edge_after_take_over) {
      take_over_flags = false;
      continue;
    }
    bool widened = false;
    for (const auto& [va, wanted] : l.x87_back_wanted) {
      uint16_t& entry = back_entries[va];
      widened |= (wanted & ~entry) != 0;
      entry |= wanted;
    }
    if (!widened || round >= 3) break;
  }
  if (stats) {
    for (const auto& [family, count] : round_stats) {
      (*stats)[family].guest += count.guest;
      (*stats)[family].ir += count.ir;
    }
  }
  cg::FunctionBuilder& builder = *built;
  const FunctionLifter& l = *lifter;

  auto compiled = builder.compile(cctx);
  if (!compiled) return err(LiftError::Codegen{compiled.error()});

  CompiledFunction out;
  out.code = cctx.last.code;
  out.relocations = cctx.last.relocs;
  out.align = cctx.last.align;
  out.body_offset = cctx.last.body;
  out.unsupported_count = l.unsupported_count;
  out.entry = function.entry;
  return out;
}

std::vector<SharedEntry> shared_entries(const ProgramGraphs& program, const JumpTableMap& tables, unsigned jobs) {
  constexpr int kMaxRounds = 8;
  const std::vector<uint32_t>& discovered = program.functions;
  const std::vector<BlockGraph>& graphs = program.graphs;
  EntrySet entries(discovered.begin(), discovered.end());
  // The graphs do not change from round to round, and an entry made here shares the graph of the
  // function whose blocks it takes; only which blocks each function compiles changes.
  struct Node {
    uint32_t entry;
    size_t graph;  // index into `discovered` and `graphs`
  };
  std::vector<Node> made;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<Node> all;
    for (size_t k = 0; k < discovered.size(); ++k) all.push_back(Node{discovered[k], k});
    all.insert(all.end(), made.begin(), made.end());
    std::sort(all.begin(), all.end(), [](const Node& a, const Node& b) { return a.entry < b.entry; });

    struct Region {
      bool lifted = false;  // the entry is a block start
      std::vector<bool> needed;
      std::set<uint32_t> inline_entries;
    };
    std::vector<Region> regions(all.size());
    parallel_for(all.size(), jobs, [&](size_t k) {
      const BlockGraph& g = graphs[all[k].graph];
      if (!block_index(g.starts, all[k].entry)) return;
      regions[k].lifted = true;
      regions[k].needed = needed_blocks(g, all[k].entry, entries, tables, regions[k].inline_entries);
    });
    EntrySet cases;  // entries another function compiles inline as cases of its jump table
    for (size_t k = 0; k < all.size(); ++k) {
      for (uint32_t va : regions[k].inline_entries) {
        if (va != all[k].entry) cases.insert(va);
      }
    }
    // A case function's own code up to the loop it rejoins is small; once the loop has an entry
    // of its own, what the case copies no longer counts as shared.
    auto counts = [&](size_t k) { return regions[k].lifted && (round == 0 || !cases.count(all[k].entry)); };
    // Every block some function compiles, with the functions compiling it and the edges out of
    // it, as sorted vectors: this runs on one thread and sees every block of the program.
    std::vector<std::pair<uint32_t, size_t>> uses;  // block, function
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (size_t k = 0; k < all.size(); ++k) {
      if (!counts(k)) continue;
      const BlockGraph& g = graphs[all[k].graph];
      const std::vector<bool>& needed = regions[k].needed;
      for (size_t i = 0; i < g.starts.size(); ++i) {
        if (!needed[i] || entries.count(g.starts[i])) continue;
        uses.emplace_back(g.starts[i], k);
        for (uint32_t to : g.successors(i)) edges.emplace_back(g.starts[i], to);
      }
    }
    std::sort(uses.begin(), uses.end());
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    struct Use {
      uint32_t block;
      unsigned users;
      size_t home;  // the lowest function compiling the block
    };
    std::vector<Use> blocks;
    for (const auto& [va, k] : uses) {
      if (!blocks.empty() && blocks.back().block == va) {
        blocks.back().users += 1;
      } else {
        blocks.push_back(Use{va, 1, k});
      }
    }
    auto use_of = [&](uint32_t va) -> const Use* {
      auto it = std::lower_bound(blocks.begin(), blocks.end(), va, [](const Use& u, uint32_t v) { return u.block < v; });
      return it != blocks.end() && it->block == va ? &*it : nullptr;
    };
    auto shared = [&](uint32_t va) {
      const Use* u = use_of(va);
      return u && u->users > 1;
    };
    // Where a function's own code enters shared code. A case function's way in is only needed
    // when the loop it rejoins cannot be reached from another function's way in.
    std::set<uint32_t> primary, secondary;
    for (size_t k = 0; k < all.size(); ++k) {
      if (!counts(k)) continue;
      const BlockGraph& g = graphs[all[k].graph];
      const std::vector<bool>& needed = regions[k].needed;
      for (size_t i = 0; i < g.starts.size(); ++i) {
        const uint32_t from = g.starts[i];
        if (!needed[i] || !g.codes[i] || shared(from) || (from != all[k].entry && entries.count(from))) continue;
        for (uint32_t to : g.successors(i)) {
          const auto j = block_index(g.starts, to);
          if (!j || !needed[*j] || !shared(to)) continue;
          if (g.call_continuations.count(to)) continue;  // a longjmp lands there inside this function
          (cases.count(all[k].entry) ? secondary : primary).insert(to);
        }
      }
    }
    std::set<uint32_t> seen(primary.begin(), primary.end());
    std::vector<uint32_t> work(primary.begin(), primary.end());
    while (!work.empty()) {
      const uint32_t va = work.back();
      work.pop_back();
      auto it = std::lower_bound(edges.begin(), edges.end(), std::pair<uint32_t, uint32_t>{va, 0});
      for (; it != edges.end() && it->first == va; ++it) {
        const uint32_t to = it->second;
        if ((shared(to) || cases.count(to)) && seen.insert(to).second) work.push_back(to);
      }
    }
    std::set<uint32_t> chosen = primary;
    for (uint32_t va : secondary) {
      if (!seen.count(va)) chosen.insert(va);
    }
    if (chosen.empty()) break;
    for (uint32_t va : chosen) {
      made.push_back(Node{va, all[use_of(va)->home].graph});
      entries.insert(va);
    }
  }
  std::vector<SharedEntry> out;
  for (const Node& n : made) out.push_back(SharedEntry{n.entry, discovered[n.graph]});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.entry < b.entry; });
  return out;
}

DiscoveredFunction shared_function(const std::map<uint32_t, DiscoveredFunction>& functions, const SharedEntry& shared) {
  const DiscoveredFunction& owner = functions.at(shared.blocks_of);
  return DiscoveredFunction{owner.blocks, shared.entry, owner.kind};
}

}  // namespace kavrin
