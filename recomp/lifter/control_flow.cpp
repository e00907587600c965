// Transfers of control, and the instructions that end execution (HLT, UD2, INT3).
#include <functional>
#include <initializer_list>
#include <set>
#include <string_view>

#include "core/ascii.h"
#include "core/guest_map.h"
#include "core/x86_nan.h"
#include "recomp/lifter/mod.h"

namespace kavrin {

using cg::Type;
using cg::Value;
using Rare = cg::FunctionBuilder::Rare;

namespace {

// The edge to `target` hands the pending record to the block's one way in, lifted after this
// block, which takes it over as it is.
bool hands_record_over(FunctionLifter& l, uint32_t target) {
  return l.single_entry_blocks.count(target) && l.block_map.count(target) && !l.entry_dirty.count(target) &&
         !l.flags_taken_over.count(target);
}

// The record reaches the context on the way to `target` only where code there may read it from
// there; a block taking it over keeps it in values and flushes it itself where it must.
bool record_needed_at(FunctionLifter& l, uint32_t target) {
  return record_live_in(l.liveness, target) && !hands_record_over(l, target);
}

// The pending record as the edges to `targets` take it over (nothing where no target reads it);
// flushed when one of them needs it in the context.
LazyFlagRecord settle_record_for_edges(FunctionLifter& l, std::initializer_list<uint32_t> targets) {
  bool live = false, needed = false;
  for (uint32_t t : targets) {
    live = live || record_live_in(l.liveness, t);
    needed = needed || record_needed_at(l, t);
  }
  if (!live) drop_flag_record(l);
  const LazyFlagRecord pending = l.flags;
  if (needed) {
    flush_flag_record(l);
  } else {
    drop_flag_record(l);
  }
  return pending;
}

}  // namespace

void jump_within(FunctionLifter& l, uint32_t target) {
  const LazyFlagRecord pending = settle_record_for_edges(l, {target});
  flush_x87_cache(l);
  store_x87_before_edge(l, target);
  note_edge(l, target, &pending);
  l.b().jump(l.block_map.at(target));
}

namespace {

// Back to the caller: the GPRs as values when this entry returns them, else in the context with
// the rest of the state.
void return_now(FunctionLifter& l) {
  auto& b = l.b();
  if (!b.returns_registers()) {
    write_back_state(l);
    b.ret();
    return;
  }
  write_back_state(l, /*dead=*/0xFF);
  std::vector<Value> gprs;
  for (unsigned i = 0; i < 8; ++i) gprs.push_back(gpr_value(l, i));
  b.ret_registers(gprs);
}

// Counter of JCXZ and the LOOP family: CX under a 16-bit address size, else ECX (JCXZ is the
// 16-bit address size form of JECXZ).
bool counter_is_cx(const Instruction& insn) {
  return insn.mnemonic == ZYDIS_MNEMONIC_JCXZ || insn.address_size == 16;
}

void emit_conditional_branch(FunctionLifter& l, Value condition, uint32_t taken, uint32_t fall) {
  const LazyFlagRecord pending = settle_record_for_edges(l, {taken, fall});
  flush_x87_cache(l);
  store_x87_before_edge(l, taken);
  store_x87_before_edge(l, fall);
  for (uint32_t target : {taken, fall}) {
    if (l.block_map.count(target)) note_edge(l, target, &pending);
  }
  cg::Block taken_block = block_for_address(l, taken);
  cg::Block fall_block = block_for_address(l, fall);
  l.b().brif(condition, taken_block, fall_block);
}

bool is_plain_disp32(const Instruction& insn) {
  if (insn.operand_count == 0) return false;
  const Operand& op = insn.operands[0];
  return op.kind == OperandKind::Memory && op.mem.base == Reg::None && op.mem.index == Reg::None;
}

}  // namespace

std::optional<uint32_t> import_index_of(const PeImage& pe, const Instruction& insn) {
  const bool plain = is_plain_disp32(insn);
  auto slot = import_slot_for_operand(plain, plain ? insn.operands[0].mem.disp : 0, pe);
  if (!slot) return std::nullopt;
  return static_cast<uint32_t>(pe.iat_index.at(*slot));
}

std::optional<uint32_t> stub_import_index(const PeImage& pe, uint32_t target) {
  auto bytes = bytes_at_va(pe, target);
  if (!bytes) return std::nullopt;
  Decoder dec(*bytes, target);
  const Instruction stub = dec.next();
  if (!stub.valid || stub.mnemonic != ZYDIS_MNEMONIC_JMP) return std::nullopt;
  return import_index_of(pe, stub);
}

namespace {

// A call or jump through import `index`'s address-table slot: the entry in the thread's import
// row of that index, which the runtime filled when it mapped the image (so the image holds no
// runtime address). As a service call with one argument: the state is written back first.
void call_import_row(FunctionLifter& l, uint32_t index, bool tail) {
  auto& b = l.b();
  Value arg = b.iconst(Type::I32, index);
  Value rows = service_pointer(l, ServiceSlot::ImportRows);
  Value entry = b.load(Type::Ptr, rows, cg::MemFlags::Table, static_cast<int32_t>(kImportRowSize * index));
  write_back_state(l);
  b.call_indirect(l.service_sig1, entry, {l.ctx, arg}, tail);
  l.eflags_valid = false;
  if (tail) b.ret();
}

// The C runtime by either name the runtime binds it under (the same handlers).
bool is_crt_import(const PeImport& import) {
  if (import.name.is_ordinal()) return false;
  const std::string dll = ascii_lower(import.dll);
  return dll == "msvcrt.dll" || dll == "msvcr70.dll";
}

bool is_crt_strcmp(const PeImport& import) { return is_crt_import(import) && import.name.name() == "strcmp"; }

// The arena's byte at `pages` for the page holding guest address `a`: 0 uncommitted, else bit 0
// committed and bit 1 writable. Not a table load: pages are committed and released while the
// function runs.
Value page_byte_at(FunctionLifter& l, Value pages, Value a) {
  auto& b = l.b();
  Value page = b.zext(b.lshr(a, b.iconst(Type::I32, 12)), Type::I64);
  return b.load(Type::I8, b.ptr_add(pages, page), cg::MemFlags::Context);
}

Value page_committed_at(FunctionLifter& l, Value pages, Value a) {
  auto& b = l.b();
  return b.icmp(cg::IntCC::Ne, page_byte_at(l, pages, a), b.iconst(Type::I8, 0));
}

// A CALL to an import whose work generated code does itself where the typed row entry would run
// bare, with that entry's effects; anything else makes the row call from the start, which is
// exact as the handler changes nothing before it returns. The registers stay in values on the
// in-line way; the row way writes back and reloads.
struct InLineImport {
  uint32_t index = 0, next = 0;
  // The x87 stack stays in values on the in-line way (the row way reloads it after the call);
  // else both ways leave it in the context.
  bool keep_x87 = false;
  // The GPRs the row's handler may change: the others stay in values on the row way too, so the
  // registers of a loop around the call stay invariant.
  uint8_t row_writes = 0xFF;
  uint8_t dirty = 0;
  X87Cache x87;
  Value esp, data, pages;
  Value label;
  cg::Block slow;
};

// The checks that the typed entry runs bare, for an import reading `words` argument words: no
// in-line data or a framed row (no label) takes the row; so does a thread not running or
// stopping, or a return address and argument words not in one committed page. Where a host page
// is a guest page (x86-64) the return address just stored proves it committed, and the words the
// block stored prove theirs; a larger host page may hold uncommitted guest pages. Leaves the
// builder where the checks passed.
InLineImport begin_in_line(FunctionLifter& l, uint32_t index, uint32_t next, uint32_t words, bool keep_x87) {
  auto& b = l.b();
  const uint32_t va = l.current_va;
  // Both ways leave the flag record in the context, as the row call's write-back.
  flush_flag_record(l);
  flush_x87_cache(l);
  if (!keep_x87) store_x87(l);
  InLineImport f;
  f.index = index;
  f.next = next;
  f.keep_x87 = keep_x87;
  f.dirty = l.gpr_dirty;
  f.x87 = l.x87;
  f.esp = gpr_value(l, kEsp);
  // The guest's own stores of the argument words (nearly every call) prove their pages too.
  bool all_stored = true;
  for (uint32_t w = 0; w <= words; ++w) all_stored = all_stored && stack_word_stored(l, int32_t(4 * w));
  f.data = service_pointer(l, ServiceSlot::InlineImports);
  f.label = b.load(Type::Ptr, service_pointer(l, ServiceSlot::ImportRows), cg::MemFlags::Table,
                   static_cast<int32_t>(kImportRowSize * index + 8));
  cg::Block checks = b.create_block(va);
  cg::Block bare = b.create_block(va);
  f.slow = b.create_block(va);
  b.brif(b.bor(b.is_null(f.data), b.is_null(f.label)), f.slow, checks, Rare::Then);

  b.switch_to_block(checks);
  Value stopping = b.load(Type::I8, b.load(Type::Ptr, f.data, cg::MemFlags::Table, kInlineStopping), cg::MemFlags::Context);
  Value exit_reason = load_ctx(l, Type::I32, ctx_offset::kExitReason);
  Value not_running = b.bor(b.zext(stopping, Type::I32), exit_reason);
  Value page_mask = b.iconst(Type::I32, kGuestPageSize - 1);
  Value in_page = b.icmp(cg::IntCC::Ule, b.band(f.esp, page_mask), b.iconst(Type::I32, kGuestPageSize - 4 - 4 * words));
  f.pages = b.load(Type::Ptr, f.data, cg::MemFlags::Table, kInlineCommittedPages);
  Value running = b.icmp(cg::IntCC::Eq, not_running, b.iconst(Type::I32, 0));
  if (l.arch == cg::Arch::X86_64) {
    b.brif(all_stored ? running : b.band(running, in_page), bare, f.slow, Rare::Else);
  } else {
    b.brif(b.band(running, b.band(in_page, page_committed_at(l, f.pages, f.esp))), bare, f.slow, Rare::Else);
  }
  b.switch_to_block(bare);
  return f;
}

// Ends the in-line way from the current block: the row way (its call, exit check and reload, as
// for any import), then the in-line way's `effects` on the registers and x87 stack, and the rest
// of the typed entry's: the return's ESP and EIP, and the label its entry stores.
FlowOutcome end_in_line(FunctionLifter& l, const InLineImport& f, const std::function<void()>& effects) {
  auto& b = l.b();
  const uint32_t next = f.next;
  cg::Block done = b.create_block(l.current_va);
  b.jump(done);

  b.switch_to_block(f.slow);
  call_import_row(l, f.index, /*tail=*/false);
  Value exits = b.icmp(cg::IntCC::Ne, load_ctx(l, Type::I32, ctx_offset::kExitReason), b.iconst(Type::I32, 0));
  cg::Block reload = b.create_block(uint64_t(next) - 1);
  b.brif(exits, l.exit_block, reload, Rare::Then);
  b.switch_to_block(reload);
  reload_gprs(l, f.row_writes);
  // The in-line way ends with the stack in values: so must this one.
  if (f.keep_x87) reload_x87(l);
  auto known = l.block_map.find(next);
  cg::Block join = known != l.block_map.end() ? known->second : b.create_block(next);
  // The return address's block is entered with registers in values too: not clean.
  l.clean_entries.erase(next);
  if (known != l.block_map.end()) {
    store_x87_before_edge(l, next);
    note_edge(l, next);
    l.call_reloads.emplace(next, reload);
  }
  b.jump(join);

  b.switch_to_block(done);
  l.gpr_dirty = f.dirty;
  l.eflags_valid = false;
  l.x87 = f.x87;
  if (f.keep_x87) {
    need_x87(l);
  } else {
    drop_x87(l);
  }
  effects();
  if (f.keep_x87) flush_x87_cache(l);
  b.store(f.label, b.load(Type::Ptr, f.data, cg::MemFlags::Table, kInlineLastImport), cg::MemFlags::Context);
  store_ctx(l, b.iconst(Type::I32, next), ctx_offset::kEip);
  set_gpr(l, kEsp, b.add(f.esp, b.iconst(Type::I32, 4)));
  if (known != l.block_map.end()) {
    store_x87_before_edge(l, next);
    note_edge(l, next);
    b.jump(join);
    return FlowOutcome::Terminated;
  }
  b.jump(join);
  b.switch_to_block(join);
  l.eflags_valid = false;
  return FlowOutcome::Continue;
}

// Bytes of each string one step of the in-line strcmp compares; two steps at most, then the row.
constexpr uint32_t kStep = 16;

// CALL to the C runtime's strcmp, the return address already pushed: short strings within their
// first pages are compared in line; a long string or one at a page edge takes the row.
FlowOutcome call_strcmp_in_line(FunctionLifter& l, uint32_t index, uint32_t next) {
  auto& b = l.b();
  const uint32_t va = l.current_va;
  // The argument words through ESP's anchor, the address of the guest's stores to them: the
  // words it stored just before the CALL are forwarded, not loaded again.
  Value x_at = stack_host_address(l, 4), y_at = stack_host_address(l, 8);
  InLineImport f = begin_in_line(l, index, next, 2, /*keep_x87=*/false);
  // The answer in EAX, the return address popped.
  f.row_writes = uint8_t(1u << kEax | 1u << kEsp);
  Value pages = f.pages;
  cg::Block first = b.create_block(va);
  cg::Block first_y = b.create_block(va);
  cg::Block y_rest = b.create_block(va);
  cg::Block y_second = b.create_block(va);
  cg::Block more = b.create_block(va);
  cg::Block second = b.create_block(va);
  cg::Block second_y = b.create_block(va);
  cg::Block answer = b.create_block(va);
  cg::Block slow = f.slow;

  // Both strings' first pages committed (the null guard's never are) with 16 bytes of each in
  // them, else the row.
  Value x = b.load(Type::I32, x_at, cg::MemFlags::Guest);
  Value y = b.load(Type::I32, y_at, cg::MemFlags::Guest);
  // `bytes` from each in its page: adding bytes - 1 carries into neither's page number (one
  // test for both).
  auto carries = [&](Value s, uint32_t bytes) { return b.bxor(b.add(s, b.iconst(Type::I32, bytes - 1)), s); };
  auto no_carry = [&](Value c) {
    return b.icmp(cg::IntCC::Eq, b.band(c, b.iconst(Type::I32, kGuestPageSize)), b.iconst(Type::I32, 0));
  };
  auto both_fit = [&](uint32_t bytes) { return no_carry(b.bor(carries(x, bytes), carries(y, bytes))); };
  // Committed pages have bit 0 set: both pages in one test.
  Value both_bytes = b.band(page_byte_at(l, pages, x), page_byte_at(l, pages, y));
  Value committed = b.icmp(cg::IntCC::Ne, both_bytes, b.iconst(Type::I8, 0));
  b.brif(b.band(committed, both_fit(kStep)), first, slow, Rare::Else);

  // 16 bytes of each at `at`: a bit per byte where they differ or x ends (the 16 bits above set,
  // so that a count of the bits below the first stops there), the lanes where x ends, and y's
  // bytes. x86-64 gathers a bit per lane in one instruction: the lanes where the two are the same
  // are gathered and the bits inverted, which sets the bits above too; AArch64 needs several to
  // gather, so the lanes are combined first.
  struct Step {
    Value stops, p_ends, q;
  };
  Value zeros = b.iconst(Type::V128, 0);
  auto step = [&](uint32_t at) {
    Value offset = b.iconst(Type::I32, at);
    Value p = b.load(Type::V128, host_address(l, b.add(x, offset)), cg::MemFlags::Guest);
    Value q = b.load(Type::V128, host_address(l, b.add(y, offset)), cg::MemFlags::Guest);
    Value pz = b.icmp(cg::IntCC::Eq, p, zeros);
    auto bits = [&](Value lanes) { return b.zext(b.bitcast(lanes, Type::I16), Type::I32); };
    Value stops = l.arch == cg::Arch::X86_64
                      ? b.bor(b.bnot(bits(b.icmp(cg::IntCC::Eq, p, q))), bits(pz))
                      : b.bor(bits(b.bor(b.icmp(cg::IntCC::Ne, p, q), pz)), b.iconst(Type::I32, 0xFFFF0000u));
    return Step{stops, pz, q};
  };
  Value zero = b.iconst(Type::I32, 0);
  // Whether any lane is set. Each string's end is asked in a block of its own, where the lanes
  // are made: AArch64 then reduces them across, with no bit per lane to gather.
  auto any = [&](Value lanes) { return b.icmp(cg::IntCC::Ne, b.bitcast(lanes, Type::I16), b.iconst(Type::I16, 0)); };
  auto ends = [&](Value q) { return b.icmp(cg::IntCC::Eq, q, zeros); };
  // The first byte where the strings differ or x ends, from a bit per byte compared. The bits
  // set past them spare the count its test for none.
  cg::Variable stop = b.declare_var(Type::I32);

  // The first 16 bytes: both strings ending in them (nearly all short names) decides.
  b.switch_to_block(first);
  const Step s0 = step(0);
  b.def_var(stop, b.cttz(s0.stops));
  b.brif(any(s0.p_ends), first_y, more);
  b.switch_to_block(first_y);
  b.brif(any(ends(s0.q)), answer, y_rest);

  // x ends in them, so the stop is there: only y's end is still to be read, in its next 16 bytes
  // (a short name against a longer one).
  b.switch_to_block(y_rest);
  b.brif(no_carry(carries(y, 2 * kStep)), y_second, slow, Rare::Else);
  b.switch_to_block(y_second);
  Value q1 = b.load(Type::V128, host_address(l, b.add(y, b.iconst(Type::I32, kStep))), cg::MemFlags::Guest);
  b.brif(any(ends(q1)), answer, slow, Rare::Else);

  // Else the next 16 where both pages have them. Both strings are read to their ends even after a
  // difference, as the handler reads them.
  b.switch_to_block(more);
  b.brif(both_fit(2 * kStep), second, slow, Rare::Else);
  b.switch_to_block(second);
  const Step s1 = step(kStep);
  Value low = b.zext(b.band(s0.stops, b.iconst(Type::I32, 0xFFFF)), Type::I64);
  Value both = b.bor(low, b.shl(b.zext(s1.stops, Type::I64), b.iconst(Type::I64, kStep)));
  b.def_var(stop, b.trunc(b.cttz(both), Type::I32));
  b.brif(any(b.bor(s0.p_ends, s1.p_ends)), second_y, slow, Rare::Else);
  b.switch_to_block(second_y);
  b.brif(any(b.bor(ends(s0.q), ends(s1.q))), answer, slow, Rare::Else);

  // The handler's answer from the bytes at the first stop: their difference where neither is a
  // string's end (nearly every call, so it takes no select); else a string's end below every
  // byte, 0 where both end: the bytes' order, one of them being 0.
  b.switch_to_block(answer);
  Value k = b.use_var(stop);
  // Neither string's bytes read cross the top of memory (their pages hold them): the stop adds to
  // the host address, not to the guest one, which keeps an add off the loads' path.
  auto byte_at_stop = [&](Value s) {
    Value at = b.ptr_add(host_address(l, s), b.zext(k, Type::I64));
    return b.zext(b.load(Type::I8, at, cg::MemFlags::Guest), Type::I32);
  };
  Value pk = byte_at_stop(x), qk = byte_at_stop(y);
  cg::Variable answer_var = b.declare_var(Type::I32);
  b.def_var(answer_var, b.sub(pk, qk));
  cg::Block answered = b.create_block(va);
  cg::Block at_an_end = b.create_block(va);
  b.brif(b.bor(b.icmp(cg::IntCC::Eq, pk, zero), b.icmp(cg::IntCC::Eq, qk, zero)), at_an_end, answered);
  b.switch_to_block(at_an_end);
  Value above = b.zext(b.icmp(cg::IntCC::Ugt, pk, qk), Type::I32);
  b.def_var(answer_var, b.sub(above, b.zext(b.icmp(cg::IntCC::Ult, pk, qk), Type::I32)));
  b.jump(answered);
  b.switch_to_block(answered);
  Value eax = b.use_var(answer_var);
  return end_in_line(l, f, [&] { set_gpr(l, kEax, eax); });
}

// The C runtime's block moves and fills, as the handlers take them (memmove's handler is memcpy's).
enum class CrtBlock : uint8_t { None, Move, Fill };

CrtBlock crt_block_of(const PeImport& import) {
  if (!is_crt_import(import)) return CrtBlock::None;
  const std::string& name = import.name.name();
  if (name == "memcpy" || name == "memmove") return CrtBlock::Move;
  return name == "memset" ? CrtBlock::Fill : CrtBlock::None;
}

// Bytes one in-line block call takes at most: its range then spans two pages at most, its first
// and its last.
constexpr uint32_t kBlockMost = kGuestPageSize;

// CALL to memcpy, memmove or memset, the return address already pushed: 1 to kBlockMost bytes
// whose pages the handler takes (the source's committed, the destination's writable) are moved or
// filled by the host's own function; anything else, a count of 0 included, takes the row.
FlowOutcome call_block_in_line(FunctionLifter& l, uint32_t index, uint32_t next, CrtBlock kind) {
  auto& b = l.b();
  const uint32_t va = l.current_va;
  Value d_at = stack_host_address(l, 4), v_at = stack_host_address(l, 8), n_at = stack_host_address(l, 12);
  InLineImport f = begin_in_line(l, index, next, 3, /*keep_x87=*/false);
  // The destination in EAX, the return address popped.
  f.row_writes = uint8_t(1u << kEax | 1u << kEsp);
  Value d = b.load(Type::I32, d_at, cg::MemFlags::Guest);
  Value v = b.load(Type::I32, v_at, cg::MemFlags::Guest);
  Value n = b.load(Type::I32, n_at, cg::MemFlags::Guest);
  Value last = b.sub(n, b.iconst(Type::I32, 1));
  Value fits = b.icmp(cg::IntCC::Ult, last, b.iconst(Type::I32, kBlockMost));
  // A range's first and last pages: it has no others. One that wraps past the top ends in the
  // null guard, never committed.
  auto pages_of = [&](Value a) { return b.band(page_byte_at(l, f.pages, a), page_byte_at(l, f.pages, b.add(a, last))); };
  const bool move = kind == CrtBlock::Move;
  Value writable = pages_of(d);
  if (move) writable = b.band(writable, b.shl(pages_of(v), b.iconst(Type::I8, 1)));
  Value ok = b.icmp(cg::IntCC::Ne, b.band(writable, b.iconst(Type::I8, kPageWritable)), b.iconst(Type::I8, 0));
  cg::Block run = b.create_block(va);
  b.brif(b.band(fits, ok), run, f.slow, Rare::Else);
  b.switch_to_block(run);
  // memmove(destination, source, n) or memset(destination, byte, n).
  Value size = b.zext(n, Type::I64);
  Value fn = b.load(Type::Ptr, f.data, cg::MemFlags::Table, move ? kInlineMemmove : kInlineMemset);
  b.call_host(b.host_signature(Type::Ptr, {Type::Ptr, move ? Type::Ptr : Type::I32, Type::I64}), fn,
              {host_address(l, d), move ? host_address(l, v) : v, size}, /*on_args=*/true);
  return end_in_line(l, f, [&] { set_gpr(l, kEax, d); });
}

// The C runtime's math imports done in line: where IR gives the handler's result bit for bit on
// both hosts it is computed here, else the runtime's own host function is called directly.
// The _CI forms take their operands from the x87 stack: ST0 (one), ST1 and ST0 popped (two).
enum class MathForm : uint8_t { Host1, Host2, CiHost1, CiHost2, Fabs, Sqrt, Floor, Ceil, Ftol };

struct CrtMath {
  std::string_view name;
  MathForm form;
  uint32_t slot;
};

constexpr CrtMath kCrtMath[] = {
    {"sin", MathForm::Host1, uint32_t(InlineMath1::Sin)},
    {"cos", MathForm::Host1, uint32_t(InlineMath1::Cos)},
    {"tan", MathForm::Host1, uint32_t(InlineMath1::Tan)},
    {"asin", MathForm::Host1, uint32_t(InlineMath1::Asin)},
    {"acos", MathForm::Host1, uint32_t(InlineMath1::Acos)},
    {"atan", MathForm::Host1, uint32_t(InlineMath1::Atan)},
    {"exp", MathForm::Host1, uint32_t(InlineMath1::Exp)},
    {"log", MathForm::Host1, uint32_t(InlineMath1::Log)},
    {"log10", MathForm::Host1, uint32_t(InlineMath1::Log10)},
    {"atan2", MathForm::Host2, uint32_t(InlineMath2::Atan2)},
    {"pow", MathForm::Host2, uint32_t(InlineMath2::Pow)},
    {"fmod", MathForm::Host2, uint32_t(InlineMath2::Fmod)},
    {"fabs", MathForm::Fabs, 0},
    {"sqrt", MathForm::Sqrt, 0},
    {"floor", MathForm::Floor, 0},
    {"ceil", MathForm::Ceil, 0},
    {"_ftol", MathForm::Ftol, 0},
    {"_CIacos", MathForm::CiHost1, uint32_t(InlineMath1::Acos)},
    {"_CIasin", MathForm::CiHost1, uint32_t(InlineMath1::Asin)},
    {"_CIpow", MathForm::CiHost2, uint32_t(InlineMath2::Pow)},
    {"_CIfmod", MathForm::CiHost2, uint32_t(InlineMath2::Fmod)},
};

const CrtMath* crt_math_of(const PeImport& import) {
  if (!is_crt_import(import)) return nullptr;
  for (const CrtMath& m : kCrtMath) {
    if (import.name.name() == m.name) return &m;
  }
  return nullptr;
}

// A NaN argument comes back quieted, as the handler's x87_nan_result gives it.
Value quieted_if_nan(FunctionLifter& l, Value x, Value r) {
  auto& b = l.b();
  Value quiet = b.bitcast(b.bor(b.bitcast(x, Type::I64), b.iconst(Type::I64, kQuietBit64)), Type::F64);
  return b.select(b.fcmp(cg::FloatCC::Uno, x, x), quiet, r);
}

// floor or ceil without a host call: AArch64 has the instructions; the x86-64 baseline rounds to
// nearest with 2^52 carrying x's sign and steps toward the wanted side. The result keeps x's sign
// (a zero included); |x| >= 2^52 and infinities are integral already.
Value round_toward(FunctionLifter& l, Value x, bool up) {
  auto& b = l.b();
  Value r;
  if (l.arch == cg::Arch::AArch64) {
    r = up ? b.fceil(x) : b.ffloor(x);
  } else {
    Value bits = b.bitcast(x, Type::I64);
    Value sign = b.band(bits, b.iconst(Type::I64, 0x8000000000000000ull));
    Value c = b.bitcast(b.bor(sign, b.iconst(Type::I64, 0x4330000000000000ull)), Type::F64);
    Value n = b.fsub(b.fadd(x, c), c);
    Value one = b.fconst(Type::F64, 1.0);
    Value stepped = up ? b.select(b.fcmp(cg::FloatCC::Olt, n, x), b.fadd(n, one), n)
                       : b.select(b.fcmp(cg::FloatCC::Ogt, n, x), b.fsub(n, one), n);
    Value signed_r = b.bitcast(b.bor(b.bitcast(stepped, Type::I64), sign), Type::F64);
    Value small = b.fcmp(cg::FloatCC::Olt, b.fabs(x), b.fconst(Type::F64, 4503599627370496.0));
    r = b.select(small, signed_r, x);
  }
  return quieted_if_nan(l, x, r);
}

// fmod(x, y) is x itself when |x| < |y| (a NaN compares false either way), as it is for the
// small numbers programs mostly reduce; only the others call the host.
template <typename Host>
Value fmod_in_line(FunctionLifter& l, Value x, Value y, Host& host) {
  auto& b = l.b();
  cg::Variable r = b.declare_var(Type::F64);
  b.def_var(r, x);
  cg::Block call = b.create_block(l.current_va), done = b.create_block(l.current_va);
  b.brif(b.fcmp(cg::FloatCC::Olt, b.fabs(x), b.fabs(y)), done, call);
  b.switch_to_block(call);
  b.def_var(r, host(kInlineMath2, {x, y}));
  b.jump(done);
  b.switch_to_block(done);
  return b.use_var(r);
}

// CALL to one of kCrtMath, the return address already pushed. A double result goes onto the x87
// stack, which stays in values (a _CI form's replaces its operands); _ftol pops ST0 into EDX:EAX
// (truncated, NaN and anything beyond 64 bits the integer indefinite).
FlowOutcome call_math_in_line(FunctionLifter& l, uint32_t index, uint32_t next, const CrtMath& m) {
  auto& b = l.b();
  const bool on_stack = m.form == MathForm::Ftol || m.form == MathForm::CiHost1 || m.form == MathForm::CiHost2;
  const uint32_t words = on_stack ? 0 : m.form == MathForm::Host2 ? 4 : 2;
  Value x_at, y_at;
  if (words >= 2) x_at = stack_host_address(l, 4);
  if (words == 4) y_at = stack_host_address(l, 12);
  InLineImport f = begin_in_line(l, index, next, words, /*keep_x87=*/true);
  // A result in EAX or EDX:EAX (_ftol) or on the x87 stack, the return address popped.
  f.row_writes = uint8_t(1u << kEax | 1u << kEdx | 1u << kEsp);
  Value x, y;
  if (words >= 2) x = b.load(Type::F64, x_at, cg::MemFlags::Guest);
  if (words == 4) y = b.load(Type::F64, y_at, cg::MemFlags::Guest);
  return end_in_line(l, f, [&] {
    auto host = [&](uint32_t offset, std::vector<Value> args) {
      std::vector<Type> params(args.size(), Type::F64);
      Value fn = b.load(Type::Ptr, f.data, cg::MemFlags::Table, static_cast<int32_t>(offset + 8 * m.slot));
      return b.call_host(b.host_signature(Type::F64, params), fn, args);
    };
    auto two = [&](Value a, Value c) {
      return m.slot == uint32_t(InlineMath2::Fmod) ? fmod_in_line(l, a, c, host) : host(kInlineMath2, {a, c});
    };
    switch (m.form) {
      case MathForm::Host1: x87_push(l, host(kInlineMath1, {x})); break;
      case MathForm::Host2: x87_push(l, two(x, y)); break;
      case MathForm::CiHost1: x87_write(l, 0, host(kInlineMath1, {x87_read(l, 0)})); break;
      case MathForm::CiHost2: {
        Value top = x87_read(l, 0), below = x87_read(l, 1);
        x87_pop(l);
        x87_write(l, 0, two(below, top));
        break;
      }
      // A sign-bit operation on both hosts: a NaN keeps its payload.
      case MathForm::Fabs: x87_push(l, b.fabs(x)); break;
      case MathForm::Sqrt: x87_push(l, x86_nan_result(l, b.fsqrt(x), x, x)); break;
      case MathForm::Floor: x87_push(l, round_toward(l, x, false)); break;
      case MathForm::Ceil: x87_push(l, round_toward(l, x, true)); break;
      case MathForm::Ftol: {
        Value v = x87_read(l, 0);
        x87_pop(l);
        Value in_range = b.band(b.fcmp(cg::FloatCC::Ogt, v, b.fconst(Type::F64, -9223372036854775808.0)),
                                b.fcmp(cg::FloatCC::Olt, v, b.fconst(Type::F64, 9223372036854775808.0)));
        // Out of range the conversion is undefined, and not taken.
        Value r = b.select(in_range, b.fptosi(v, Type::I64), b.iconst(Type::I64, 0x8000000000000000ull));
        set_gpr(l, kEax, b.trunc(r, Type::I32));
        set_gpr(l, kEdx, b.trunc(b.lshr(r, b.iconst(Type::I64, 32)), Type::I32));
        break;
      }
    }
  });
}

void jump_table_switch(FunctionLifter& l, const Instruction& insn, const JumpTable& table) {
  auto& b = l.b();
  // Through the table the switch is on the index; through a register holding the loaded entry
  // (unoptimised code), on the entry itself, one case per distinct target.
  const Operand* mem = insn.memory_operand();
  const bool by_entry = mem == nullptr;
  Value index = to_i32(l, read_register(l, by_entry ? insn.operands[0].reg : mem->mem.index));
  // The cases rarely read the flags of the bounds check; the default, going anywhere, may.
  const LazyFlagRecord pending = l.flags;
  bool all_dead = !table.targets.empty() && !l.liveness.status.empty();
  for (uint32_t t : table.targets) all_dead = all_dead && !record_live_in(l.liveness, t);
  if (all_dead) {
    drop_flag_record(l);
  } else {
    flush_flag_record(l);
  }
  flush_x87_cache(l);
  cg::Block default_block = b.create_block(l.current_va);
  std::vector<std::pair<uint64_t, cg::Block>> cases;
  // A case that is another function's entry (this function does not own the table) goes the
  // default's way: one tail call of call_va instead of a tail-call exit per case.
  std::set<uint32_t> taken;
  for (size_t j = 0; j < table.targets.size(); ++j) {
    const uint32_t t = table.targets[j];
    auto it = l.block_map.find(t);
    if (it == l.block_map.end() || (by_entry && !taken.insert(t).second)) continue;
    store_x87_before_edge(l, t);
    note_edge(l, t);
    cases.emplace_back(by_entry ? t : j, it->second);
  }
  b.switch_(index, default_block, cases);
  b.switch_to_block(default_block);
  if (all_dead) l.flags = pending;
  jump_to_run_time_target(l, read_operand(l, insn, 0, Type::I32));
}

// A record the code at `target` overwrites before reading it need not reach the context.
void settle_flags_for_callee(FunctionLifter& l, uint32_t target) {
  if (l.flags.kind != FlagKind::None && flags_dead_at(l, target)) drop_flag_record(l);
}

// The registers a transfer to the compiled entry `target` need not pass: those its code sets
// (cached per target).
uint8_t gprs_dead_at(FunctionLifter& l, uint32_t target) {
  auto [it, fresh] = l.gprs_dead_entries.try_emplace(target, 0);
  if (fresh) it->second = gprs_set_first(*l.pe, target);
  return it->second;
}

// The stack words a transfer to the compiled entry `target` passes (cached per target).
uint8_t stack_words_at(FunctionLifter& l, uint32_t target) {
  auto [it, fresh] = l.stack_words_entries.try_emplace(target, 0);
  if (fresh) it->second = stack_words_read_first(*l.pe, target);
  return it->second;
}

bool returns_registers_at(const FunctionLifter& l, uint32_t entry) {
  return l.register_returns && l.register_returns->count(entry);
}

// A call or tail jump to the compiled entry `target`. From a register entry the GPRs go as
// arguments and are not stored: the callee returns them, or has them all in the context when
// it returns. One the callee sets before reading goes as no value, so the caller need not keep
// it. What a call that goes on returned, when the callee returns the GPRs.
std::optional<Value> call_entry(FunctionLifter& l, uint32_t target, bool tail) {
  auto& b = l.b();
  const uint8_t dead = gprs_dead_at(l, target);
  if (b.register_params() == 0) {
    write_back_state(l, dead);
    b.call(func_ref_for_address(l, target), {l.ctx}, tail);
    return std::nullopt;
  }
  write_back_state(l, /*dead=*/0xFF);  // the rest of the state
  std::vector<Value> args{l.ctx};
  for (unsigned i = 0; i < 8; ++i) args.push_back(dead & (1u << i) ? b.poison(Type::I32) : gpr_value(l, i));
  // ESP points at the return address, the stack words above it.
  const uint8_t words = stack_words_at(l, target);
  for (unsigned k = 0; k < cg::stack_words(l.arch); ++k) {
    args.push_back(words >> k & 1 ? b.load(Type::I32, stack_host_address(l, int32_t(4 + 4 * k)), cg::MemFlags::Guest)
                                  : b.poison(Type::I32));
  }
  args.push_back(memory_base_value(l));
  const bool values = returns_registers_at(l, target);
  // Only an entry that returns as this one does can take its place; a call of another returns
  // here, and ret() then hands on what it left in the context, or what it returned stored there.
  const bool same = values == b.returns_registers();
  Value result = b.call(func_ref_for_address(l, target), args, tail && same);
  if (!values) return std::nullopt;
  if (!tail) return result;
  if (!same) {
    for (unsigned i = 0; i < 8; ++i) store_ctx(l, b.returned_register(result, i), ctx_offset::kGpr + 4 * i);
  }
  return std::nullopt;
}

std::optional<Value> direct_call(FunctionLifter& l, uint32_t target, const EntrySet& entries) {
  settle_flags_for_callee(l, target);
  if (entries.count(target)) {
    const std::optional<Value> returned = call_entry(l, target, /*tail=*/false);
    l.eflags_valid = false;
    return returned;
  }
  call_service_arg(l, ServiceSlot::CallVa, l.b().iconst(Type::I32, target), /*reload=*/false);
  return std::nullopt;
}

}  // namespace

namespace {

// The instructions the scans of an entry's straight-line start know: moves, pushes and pops, and
// integer arithmetic, none of which leaves the line or touches more than its operands and ESP.
bool straight_line_move_or_alu(Mnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_LEA:
    case ZYDIS_MNEMONIC_PUSH:
    case ZYDIS_MNEMONIC_POP:
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_TEST:
    case ZYDIS_MNEMONIC_INC:
    case ZYDIS_MNEMONIC_DEC:
    case ZYDIS_MNEMONIC_NOP: return true;
    default: return false;
  }
}

}  // namespace

uint8_t gprs_set_first(const PeImage& pe, uint32_t va) {
  auto bytes = bytes_at_va(pe, va);
  if (!bytes) return 0;
  // The straight-line start of the code, up to the first transfer of control or instruction
  // not known here: each of these is lifted inline, with no service call and no exit, so
  // nothing reads the context's registers before the first of those.
  constexpr int kScanLimit = 24;
  uint8_t set = 0, read = 0;
  Decoder dec(*bytes, va);
  for (int n = 0; n < kScanLimit && !dec.at_end(); ++n) {
    const Instruction insn = dec.next();
    if (!insn.valid || insn.flow != FlowClass::Next) break;
    if (!straight_line_move_or_alu(insn.mnemonic)) return set & ~(1u << kEsp);
    // Those that write their first operand without reading it.
    const bool writes_first_operand = insn.mnemonic == ZYDIS_MNEMONIC_MOV || insn.mnemonic == ZYDIS_MNEMONIC_MOVZX ||
                                      insn.mnemonic == ZYDIS_MNEMONIC_MOVSX || insn.mnemonic == ZYDIS_MNEMONIC_LEA ||
                                      insn.mnemonic == ZYDIS_MNEMONIC_POP;
    uint8_t reads = 0, writes = 0;
    if (insn.mnemonic == ZYDIS_MNEMONIC_PUSH || insn.mnemonic == ZYDIS_MNEMONIC_POP) reads |= 1u << kEsp;
    for (size_t i = 0; i < insn.operand_count; ++i) {
      const Operand& op = insn.operands[i];
      if (op.is_immediate()) continue;
      if (op.kind == OperandKind::Memory) {
        for (Reg r : {op.mem.base, op.mem.index}) {
          if (gpr_index(r) >= 0) reads |= uint8_t(1u << gpr_index(r));
        }
        continue;
      }
      const int g = op.kind == OperandKind::Register ? gpr_index(op.reg) : -1;
      if (g < 0) return set & ~(1u << kEsp);
      // A narrower write merges into the old value: a read.
      (i == 0 && writes_first_operand && op.bits == 32 ? writes : reads) |= uint8_t(1u << g);
    }
    read |= reads & ~set;
    set |= writes & ~read;
  }
  return set & ~(1u << kEsp);
}

uint8_t stack_words_read_first(const PeImage& pe, uint32_t va) {
  auto bytes = bytes_at_va(pe, va);
  if (!bytes) return 0;
  // The straight-line start of the code, while nothing in it can fault but a stack access or
  // leave it: a word read there is read whenever the code runs, so the caller may load it
  // first. Were its page not mapped, that fault would only come a few instructions early.
  constexpr int kScanLimit = 24;
  int64_t esp = 0;             // ESP minus its value at `va`
  std::optional<int64_t> ebp;  // the same for EBP, once it is copied from ESP
  uint8_t words = 0;
  Decoder dec(*bytes, va);
  for (int n = 0; n < kScanLimit && !dec.at_end(); ++n) {
    const Instruction insn = dec.next();
    if (!insn.valid || insn.flow != FlowClass::Next || insn.address_size != 32 || insn.lock) break;
    if (!straight_line_move_or_alu(insn.mnemonic)) break;
    // Where a memory operand lies from ESP's value at `va`, when it is on the stack.
    std::optional<int64_t> at;
    if (const Operand* m = insn.memory_operand()) {
      const MemoryOperand& mem = m->mem;
      if (mem.index == Reg::None && mem.segment != Reg::FS && mem.segment != Reg::GS) {
        if (mem.base == Reg::ESP) at = esp + int32_t(mem.disp);
        if (mem.base == Reg::EBP && ebp) at = *ebp + int32_t(mem.disp);
      }
      const bool access = insn.mnemonic != ZYDIS_MNEMONIC_LEA;  // LEA only computes the address
      if (access && !at) return words;
      const bool word_read = access && at && m->bits == 32 && (m->access & kRead) && *at % 4 == 0;
      if (word_read && *at >= 4 && *at < 4 + 4 * int64_t(cg::kMaxStackWords)) words |= uint8_t(1u << (*at - 4) / 4);
    }
    const Operand& to = insn.operands[0];
    const int written = to.kind == OperandKind::Register && (to.access & kWrite) ? gpr_index(to.reg) : -1;
    const bool whole = written >= 0 && reg_class(to.reg) == RegClass::Gpr32;
    const Operand& from = insn.operands[1];
    if (insn.mnemonic == ZYDIS_MNEMONIC_PUSH) {
      esp -= insn.operand_size / 8;
    } else if (insn.mnemonic == ZYDIS_MNEMONIC_POP) {
      if (to.kind != OperandKind::Register || written == kEsp) return words;
      esp += insn.operand_size / 8;
      if (written == kEbp) ebp.reset();
    } else if (written == kEsp) {
      const bool step = (insn.mnemonic == ZYDIS_MNEMONIC_ADD || insn.mnemonic == ZYDIS_MNEMONIC_SUB) && whole &&
                        from.is_immediate();
      const int64_t imm = int32_t(uint32_t(from.imm_value()));
      if (step) {
        esp += insn.mnemonic == ZYDIS_MNEMONIC_ADD ? imm : -imm;
      } else if (insn.mnemonic == ZYDIS_MNEMONIC_LEA && whole && at) {
        esp = *at;
      } else if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && whole && from.kind == OperandKind::Register &&
                 from.reg == Reg::EBP && ebp) {
        esp = *ebp;
      } else {
        return words;
      }
    } else if (written == kEbp) {
      ebp.reset();
      if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && whole && from.kind == OperandKind::Register && from.reg == Reg::ESP) {
        ebp = esp;
      } else if (insn.mnemonic == ZYDIS_MNEMONIC_LEA && whole && at) {
        ebp = at;
      }
    }
  }
  return words;
}

bool is_import_operand(const Instruction& insn, const PeImage& pe) {
  const bool plain = is_plain_disp32(insn);
  return import_slot_for_operand(plain, plain ? insn.operands[0].mem.disp : 0, pe).has_value();
}

namespace {

// The C runtime's setjmp, under the names the runtime binds.
bool is_setjmp_import(const PeImport& import) {
  if (import.name.is_ordinal() || !ascii_lower(import.dll).starts_with("msvcr")) return false;
  const std::string& name = import.name.name();
  return name == "_setjmp3" || name == "setjmp";
}

bool through_setjmp_slot(const Instruction& insn, const PeImage& pe) {
  if (!is_import_operand(insn, pe)) return false;
  return is_setjmp_import(pe.imports[pe.iat_index.at(insn.operands[0].mem.disp)]);
}

}  // namespace

uint8_t setjmp_address_registers(std::span<const Instruction> code, const PeImage& pe) {
  uint8_t regs = 0;
  for (const Instruction& insn : code) {
    if (insn.mnemonic != ZYDIS_MNEMONIC_MOV || insn.operand_count < 2) continue;
    const Operand& to = insn.operands[0];
    const Operand& from = insn.operands[1];
    if (to.kind != OperandKind::Register || to.bits != 32 || from.kind != OperandKind::Memory ||
        from.mem.base != Reg::None || from.mem.index != Reg::None) {
      continue;
    }
    auto slot = import_slot_for_operand(true, from.mem.disp, pe);
    if (slot && is_setjmp_import(pe.imports[pe.iat_index.at(*slot)]) && gpr_index(to.reg) >= 0) {
      regs |= uint8_t(1u << gpr_index(to.reg));
    }
  }
  return regs;
}

bool may_call_setjmp(const Instruction& insn, const PeImage& pe, uint8_t setjmp_registers) {
  if (insn.mnemonic != ZYDIS_MNEMONIC_CALL) return false;
  if (insn.operand_count > 0 && insn.operands[0].kind == OperandKind::Register) {
    const int r = gpr_index(insn.operands[0].reg);
    return r >= 0 && (setjmp_registers >> r & 1) != 0;
  }
  if (insn.flow != FlowClass::Call) return through_setjmp_slot(insn, pe);
  const auto index = stub_import_index(pe, insn.target);
  return index && is_setjmp_import(pe.imports[*index]);
}

bool setjmp_reachable_by_pointer(const PeImage& pe) {
  for (const PeImport& import : pe.imports) {
    if (is_setjmp_import(import)) return true;
    if (!import.name.is_ordinal() && ascii_lower(import.dll) == "kernel32.dll" && import.name.name() == "GetProcAddress") {
      return true;
    }
  }
  return false;
}

bool may_land_after(const Instruction& insn, const PeImage& pe, uint8_t setjmp_registers, bool by_pointer) {
  if (may_call_setjmp(insn, pe, setjmp_registers)) return true;
  return by_pointer && insn.mnemonic == ZYDIS_MNEMONIC_CALL && insn.flow == FlowClass::IndirectCall &&
         !is_import_operand(insn, pe);
}

std::optional<uint32_t> import_slot_for_operand(bool plain_disp32, uint32_t displacement, const PeImage& pe) {
  if (!plain_disp32 || pe.iat_index.empty() || !pe.iat_index.count(displacement)) return std::nullopt;
  return displacement;
}

cg::FuncRef func_ref_for_address(FunctionLifter& l, uint32_t address) {
  auto it = l.func_refs.find(address);
  if (it != l.func_refs.end()) return it->second;
  auto& b = l.b();
  cg::FuncRef ref = b.register_params() != 0 ? b.import_register_entry(address, returns_registers_at(l, address))
                                             : b.import_function(address, l.entry_sig0, /*colocated=*/true);
  l.func_refs.emplace(address, ref);
  return ref;
}

void jump_to_external(FunctionLifter& l, uint32_t target) {
  auto& b = l.b();
  settle_flags_for_callee(l, target);
  if (l.entries->count(target)) {
    call_entry(l, target, /*tail=*/true);
    b.ret();
    return;
  }
  jump_through_service(l, ServiceSlot::CallVa, b.iconst(Type::I32, target));
}

void note_edge(FunctionLifter& l, uint32_t target, const LazyFlagRecord* flags) {
  if (auto entry = l.entry_dirty.find(target); entry != l.entry_dirty.end()) {
    if (l.gpr_dirty & ~entry->second) l.dirty_back_wanted[target] |= l.gpr_dirty;
  } else {
    l.edge_dirty[target] |= l.gpr_dirty;
  }
  if (!l.single_entry_blocks.count(target)) return;
  if (l.flags_taken_over.count(target)) {
    l.edge_after_take_over = true;
    return;
  }
  FunctionLifter::EdgeFlags& e = l.edge_flags[target];
  e.edges += 1;
  e.known = e.known && flags;
  if (flags) {
    e.flags = *flags;
    e.eflags_valid = l.eflags_valid;
  }
}

cg::Block block_for_address(FunctionLifter& l, uint32_t address) {
  auto it = l.block_map.find(address);
  if (it != l.block_map.end()) return it->second;
  auto& b = l.b();
  cg::Block here = b.current_block();
  cg::Block trampoline = b.create_block();
  b.switch_to_block(trampoline);
  // A trampoline starts with nothing pending; the branch flushed what the block had.
  const LazyFlagRecord saved = l.flags;
  const X87Cache saved_x87 = l.x87;
  const uint8_t saved_dirty = l.gpr_dirty;
  l.flags = LazyFlagRecord{};
  jump_to_external(l, address);
  l.flags = saved;
  l.x87 = saved_x87;
  l.gpr_dirty = saved_dirty;
  b.switch_to_block(here);
  return trampoline;
}

// The registers after a call that went on: what a register entry returned, else the context's.
void registers_after_call(FunctionLifter& l, const std::optional<Value>& returned) {
  if (!returned) {
    reload_gprs(l);
    return;
  }
  reload_gprs(l, /*written=*/0);  // the vector and x87 registers
  for (unsigned i = 0; i < 8; ++i) set_gpr(l, i, l.b().returned_register(*returned, i));
}

FlowOutcome continue_after_call(FunctionLifter& l, uint32_t return_address, const std::optional<Value>& returned) {
  auto& b = l.b();
  // Returned registers are values the context lacks: the return address's block is not clean.
  if (returned) l.clean_entries.erase(return_address);
  Value reason = load_ctx(l, Type::I32, ctx_offset::kExitReason);
  Value stop = b.icmp(cg::IntCC::Ne, reason, b.iconst(Type::I32, 0));
  // No branch weight here: marked rare, these tests turned a byte loop elsewhere in a caller
  // (mujs's string building) into one with a jump more per byte.
  // The registers are reloaded only on the way on: the exit path leaves them in the context.
  auto it = l.block_map.find(return_address);
  if (it != l.block_map.end()) {
    // Ordered just before the return address so that the jump on is no loop back edge.
    cg::Block reload = b.create_block(uint64_t(return_address) - 1);
    b.brif(stop, l.exit_block, reload);
    b.switch_to_block(reload);
    registers_after_call(l, returned);
    store_x87_before_edge(l, return_address);
    note_edge(l, return_address);
    b.jump(it->second);
    // A landing has no returned values: it reloads on its own way.
    if (!returned) l.call_reloads.emplace(return_address, reload);
    return FlowOutcome::Terminated;
  }
  cg::Block fresh = b.create_block(return_address);
  b.brif(stop, l.exit_block, fresh);
  b.switch_to_block(fresh);
  registers_after_call(l, returned);
  return FlowOutcome::Continue;
}

const JumpTable* switch_table(const Instruction& insn, const JumpTableMap& tables) {
  auto table = tables.find(insn.address);
  if (table == tables.end()) return nullptr;
  const Operand* mem = insn.memory_operand();
  const bool through_register = insn.operand_count > 0 && insn.operands[0].kind == OperandKind::Register;
  return through_register || (mem && mem->mem.index != Reg::None) ? &table->second : nullptr;
}

namespace {

FlowOutcome lift_halt(FunctionLifter& l, const Instruction&) {
  auto& b = l.b();
  write_back_state(l);
  store_ctx(l, b.iconst(Type::I32, static_cast<uint32_t>(ExitReason::Halt)), ctx_offset::kExitReason);
  b.ret();
  return FlowOutcome::Terminated;
}

// UD2 and INT3: the runtime reports the instruction and the thread stops.
FlowOutcome lift_trap(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  call_service_2args(l, ServiceSlot::UnsupportedInstruction, b.iconst(Type::I32, insn.address), b.iconst(Type::I32, 0));
  b.ret();
  return FlowOutcome::Terminated;
}

FlowOutcome lift_jcxz(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  Value counter = counter_is_cx(insn) ? read_register(l, Reg::CX) : read_register(l, Reg::ECX);
  Value zero = b.icmp(cg::IntCC::Eq, counter, b.iconst(b.type_of(counter), 0));
  emit_conditional_branch(l, zero, insn.target, saturating_next(insn));
  return FlowOutcome::Terminated;
}

// LOOP goes on while the decremented counter is not zero; LOOPE and LOOPNE also need ZF.
enum class LoopKind : uint8_t { Count, WhileEqual, WhileNotEqual };

FlowOutcome lift_loop(FunctionLifter& l, const Instruction& insn, LoopKind kind) {
  auto& b = l.b();
  const Reg reg = counter_is_cx(insn) ? Reg::CX : Reg::ECX;
  Value counter = read_register(l, reg);
  Value dec = b.sub(counter, b.iconst(b.type_of(counter), 1));
  write_register(l, reg, dec);
  Value taken = b.icmp(cg::IntCC::Ne, dec, b.iconst(b.type_of(dec), 0));
  if (kind == LoopKind::WhileEqual) taken = b.band(taken, evaluate_condition(l, Condition::E));
  if (kind == LoopKind::WhileNotEqual) taken = b.band(taken, evaluate_condition(l, Condition::NE));
  emit_conditional_branch(l, taken, insn.target, saturating_next(insn));
  return FlowOutcome::Terminated;
}

FlowOutcome lift_jcc(FunctionLifter& l, const Instruction& insn, Condition condition) {
  emit_conditional_branch(l, evaluate_condition(l, condition), insn.target, saturating_next(insn));
  return FlowOutcome::Terminated;
}

FlowOutcome lift_jmp(FunctionLifter& l, const Instruction& insn) {
  if (insn.flow == FlowClass::UnconditionalBranch) {
    if (l.block_map.count(insn.target)) {
      jump_within(l, insn.target);
    } else if (auto index = stub_import_index(*l.pe, insn.target)) {
      if (l.call_flags && !l.call_flags->returns_read) drop_flag_record(l);
      call_import_row(l, *index, /*tail=*/true);
    } else {
      jump_to_external(l, insn.target);
    }
    return FlowOutcome::Terminated;
  }
  if (auto index = import_index_of(*l.pe, insn)) {
    // The flags pass through the handler to this function's return.
    if (l.call_flags && !l.call_flags->returns_read) drop_flag_record(l);
    call_import_row(l, *index, /*tail=*/true);
    return FlowOutcome::Terminated;
  }
  if (const JumpTable* table = switch_table(insn, *l.jump_tables)) {
    jump_table_switch(l, insn, *table);
    return FlowOutcome::Terminated;
  }
  jump_to_run_time_target(l, read_operand(l, insn, 0, Type::I32));
  return FlowOutcome::Terminated;
}

// setjmp saves the ESP its caller returns with: the ESP before the return address is pushed.
void note_landing_esp(FunctionLifter& l, uint32_t return_address) {
  auto it = l.landing_esp.find(return_address);
  if (it != l.landing_esp.end()) l.b().def_var(it->second, gpr_value(l, kEsp));
}

// After a call that never returns the exit reason is never Running: the function leaves
// through its exit block (a longjmp landing in this function is found there).
FlowOutcome after_call(FunctionLifter& l, const Instruction& insn, const std::optional<Value>& returned = std::nullopt) {
  const uint32_t next = saturating_next(insn);
  if (!call_never_returns(*l.pe, insn)) return continue_after_call(l, next, returned);
  l.b().jump(l.exit_block);
  return FlowOutcome::Terminated;
}

FlowOutcome lift_call(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  const uint32_t next = saturating_next(insn);
  note_landing_esp(l, next);
  // The callee reads no flag at its entry and the code after the call none either.
  if (!l.status_flags_live && l.call_flags && l.call_flags->pass.count(insn.address)) drop_flag_record(l);
  const bool direct = insn.flow == FlowClass::Call;
  const auto index = direct ? stub_import_index(*l.pe, insn.target) : import_index_of(*l.pe, insn);
  if (direct && !index) {
    push32(l, b.iconst(Type::I32, next));
    const std::optional<Value> returned = direct_call(l, insn.target, *l.entries);
    return after_call(l, insn, returned);
  }
  if (index) {
    // The runtime's handlers never read the guest's flags; the code after the call may.
    if (!l.status_flags_live) drop_flag_record(l);
    push32(l, b.iconst(Type::I32, next));
    if (is_crt_strcmp(l.pe->imports[*index])) return call_strcmp_in_line(l, *index, next);
    if (CrtBlock kind = crt_block_of(l.pe->imports[*index]); kind != CrtBlock::None) {
      return call_block_in_line(l, *index, next, kind);
    }
    if (const CrtMath* m = crt_math_of(l.pe->imports[*index]); m && l.x87_used) {
      return call_math_in_line(l, *index, next, *m);
    }
    call_import_row(l, *index, /*tail=*/false);
  } else {
    // Read before pushing: CALL [ESP+n] sees the stack as it was before the CALL.
    Value target = read_operand(l, insn, 0, Type::I32);
    push32(l, b.iconst(Type::I32, next));
    call_run_time_target(l, target);
  }
  return after_call(l, insn);
}

// RET, RET imm16 and the other returns.
FlowOutcome lift_return(FunctionLifter& l, const Instruction& insn) {
  auto& b = l.b();
  Value ret_addr = pop32(l);
  store_ctx(l, ret_addr, ctx_offset::kEip);
  for (size_t i = 0; i < insn.operand_count; ++i) {
    if (insn.operands[i].kind != OperandKind::Imm16) continue;
    set_gpr(l, kEsp, b.add(gpr_value(l, kEsp), b.iconst(Type::I32, insn.operands[i].imm & 0xFFFF)));
    break;
  }
  if (l.call_flags && !l.call_flags->returns_read) drop_flag_record(l);
  return_now(l);
  return FlowOutcome::Terminated;
}

const LiftRow kRows[] = {
    {ZYDIS_MNEMONIC_JMP, bind<lift_jmp>},
    {ZYDIS_MNEMONIC_CALL, bind<lift_call>},
    {ZYDIS_MNEMONIC_RET, bind<lift_return>},
    {ZYDIS_MNEMONIC_IRET, bind<lift_return>},
    {ZYDIS_MNEMONIC_IRETD, bind<lift_return>},
    {ZYDIS_MNEMONIC_SYSEXIT, bind<lift_return>},
    {ZYDIS_MNEMONIC_SYSRET, bind<lift_return>},
    {ZYDIS_MNEMONIC_HLT, bind<lift_halt>},
    {ZYDIS_MNEMONIC_UD2, bind<lift_trap>},
    {ZYDIS_MNEMONIC_INT3, bind<lift_trap>},
    {ZYDIS_MNEMONIC_JCXZ, bind<lift_jcxz>},
    {ZYDIS_MNEMONIC_JECXZ, bind<lift_jcxz>},
    {ZYDIS_MNEMONIC_LOOP, bind<lift_loop, LoopKind::Count>},
    {ZYDIS_MNEMONIC_LOOPE, bind<lift_loop, LoopKind::WhileEqual>},
    {ZYDIS_MNEMONIC_LOOPNE, bind<lift_loop, LoopKind::WhileNotEqual>},
    {ZYDIS_MNEMONIC_JO, bind<lift_jcc, Condition::O>},
    {ZYDIS_MNEMONIC_JNO, bind<lift_jcc, Condition::NO>},
    {ZYDIS_MNEMONIC_JB, bind<lift_jcc, Condition::B>},
    {ZYDIS_MNEMONIC_JNB, bind<lift_jcc, Condition::AE>},
    {ZYDIS_MNEMONIC_JZ, bind<lift_jcc, Condition::E>},
    {ZYDIS_MNEMONIC_JNZ, bind<lift_jcc, Condition::NE>},
    {ZYDIS_MNEMONIC_JBE, bind<lift_jcc, Condition::BE>},
    {ZYDIS_MNEMONIC_JNBE, bind<lift_jcc, Condition::A>},
    {ZYDIS_MNEMONIC_JS, bind<lift_jcc, Condition::S>},
    {ZYDIS_MNEMONIC_JNS, bind<lift_jcc, Condition::NS>},
    {ZYDIS_MNEMONIC_JP, bind<lift_jcc, Condition::P>},
    {ZYDIS_MNEMONIC_JNP, bind<lift_jcc, Condition::NP>},
    {ZYDIS_MNEMONIC_JL, bind<lift_jcc, Condition::L>},
    {ZYDIS_MNEMONIC_JNL, bind<lift_jcc, Condition::GE>},
    {ZYDIS_MNEMONIC_JLE, bind<lift_jcc, Condition::LE>},
    {ZYDIS_MNEMONIC_JNLE, bind<lift_jcc, Condition::G>},
};

}  // namespace

std::span<const LiftRow> control_flow_rows() { return kRows; }

}  // namespace kavrin
