// Runs compiled guest cases on this host: maps a flat 4 GiB guest memory and the code, calls
// the entry function of each case with a recording service table, and writes the results.
// A list of cases runs each on fresh memory; a batch runs all on one memory and one code copy.
//   guest_runner <cases or batch file> <results file>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/eflags.h"
#include "core/x87_ops.h"
#include "tests/harness/guest_case.h"

using namespace kavrin;
using namespace kavrin::harness;

namespace {

// The case being run, its growing result and the two mappings are global because a service
// receives only the guest context and its arguments. They must be set before the entry function is
// called.
GuestCase g_case;
GuestResult g_result;
uint8_t* g_code = nullptr;
uint8_t* g_memory = nullptr;

// The first match in list order wins, so a script for one argument has to stand before a wildcard
// script for the same slot.
const ServiceScript* find_script(uint32_t slot, uint32_t arg) {
  for (const auto& s : g_case.scripts) {
    if (s.slot == slot && (s.arg == kNoValue || s.arg == arg)) return &s;
  }
  return nullptr;
}

// Services call this before they change anything, so the call holds the exit reason and registers
// as the compiled code left them.
void record(GuestContext* ctx, ServiceSlot slot, uint32_t a, uint32_t b) {
  ServiceCall call;
  call.slot = static_cast<uint32_t>(slot);
  call.a = a;
  call.b = b;
  call.exit_reason = ctx->exit_reason;
  std::memcpy(call.gpr, ctx->gpr, sizeof call.gpr);
  g_result.calls.push_back(call);
}

uint32_t read_guest32(uint32_t address) {
  uint32_t v;
  std::memcpy(&v, g_memory + address, 4);
  return v;
}

// Applies a script; false when there was none.
bool apply_script(GuestContext* ctx, ServiceSlot slot, uint32_t arg) {
  const ServiceScript* s = find_script(static_cast<uint32_t>(slot), arg);
  if (!s) return false;
  // The simulated return comes first, so the explicit settings below override what it wrote. With
  // ret_pop 8, eip is read from the old stack top and esp rises by 12.
  if (s->ret_pop != kNoValue) {
    ctx->eip = read_guest32(ctx->gpr[kEsp]);
    ctx->gpr[kEsp] += 4 + s->ret_pop;
  }
  if (s->set_eip != kNoValue) ctx->eip = s->set_eip;
  if (s->set_esp != kNoValue) ctx->gpr[kEsp] = s->set_esp;
  if (s->set_eax != kNoValue) ctx->gpr[kEax] = s->set_eax;
  if (s->set_ebx != kNoValue) ctx->gpr[kEbx] = s->set_ebx;
  if (s->set_exit_reason != kNoValue) ctx->exit_reason = s->set_exit_reason;
  return true;
}

CompiledFn function_at(uint32_t va) {
  for (const auto& f : g_case.functions) {
    if (f.va == va) return reinterpret_cast<CompiledFn>(g_code + f.offset);
  }
  return nullptr;
}

// A call made while an exit is already pending is recorded but has no other effect. Otherwise a
// script takes precedence over the case's own function, which runs nested on the host stack with
// the same context; a target with neither ends in an UnmappedTarget exit.
void svc_call_va(GuestContext* ctx, uint32_t va) {
  if (!ctx) return;
  record(ctx, ServiceSlot::CallVa, va, 0);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::CallVa, va)) return;
  if (CompiledFn fn = function_at(va)) {
    fn(ctx);
    return;
  }
  ctx->exit_reason = static_cast<uint32_t>(ExitReason::UnmappedTarget);
  ctx->exit_detail = va;
}

// Without a matching script the import returns with the context unchanged.
KAVRIN_SERVICE_ABI void svc_call_import(GuestContext* ctx, uint32_t index) {
  if (!ctx) return;
  record(ctx, ServiceSlot::CallImport, index, 0);
  if (ctx->exit_reason != 0) return;
  apply_script(ctx, ServiceSlot::CallImport, index);
}

KAVRIN_SERVICE_ABI void svc_call_com(GuestContext* ctx, uint32_t a, uint32_t b) {
  if (!ctx) return;
  record(ctx, ServiceSlot::CallCom, a, b);
}

// Unlike the call services, this one does its work even when an exit reason is already set.
KAVRIN_SERVICE_ABI void svc_materialize_flags(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::MaterializeFlags, 0, 0);
  if (apply_script(ctx, ServiceSlot::MaterializeFlags, 0)) return;
  materialize_eflags(*ctx);
}

KAVRIN_SERVICE_ABI void svc_x87_op(GuestContext* ctx, uint32_t op) {
  if (!ctx) return;
  record(ctx, ServiceSlot::X87Op, op, 0);
  if (apply_script(ctx, ServiceSlot::X87Op, op)) return;
  // An operation that the shared x87 code does not accept becomes an exit, with the operation code
  // as its detail.
  if (!apply_x87_op(*ctx, op)) {
    ctx->exit_reason = static_cast<uint32_t>(ExitReason::UnsupportedInstruction);
    ctx->exit_detail = op;
  }
}

KAVRIN_SERVICE_ABI void svc_cpuid(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::Cpuid, 0, 0);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::Cpuid, 0)) return;
  // Fixed values instead of the host's own keep results equal from run to run.
  ctx->gpr[kEax] = 0x11111111;
  ctx->gpr[kEbx] = 0x22222222;
  ctx->gpr[kEcx] = 0x33333333;
  ctx->gpr[kEdx] = 0x44444444;
}

KAVRIN_SERVICE_ABI void svc_rdtsc(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::Rdtsc, 0, 0);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::Rdtsc, 0)) return;
  ctx->gpr[kEax] = 0x12345678;
  ctx->gpr[kEdx] = 0x9;
}

KAVRIN_SERVICE_ABI void svc_unsupported(GuestContext* ctx, uint32_t va, uint32_t zero) {
  if (!ctx) return;
  record(ctx, ServiceSlot::UnsupportedInstruction, va, zero);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::UnsupportedInstruction, va)) return;
  ctx->exit_reason = static_cast<uint32_t>(ExitReason::UnsupportedInstruction);
  ctx->exit_detail = va;
}

KAVRIN_SERVICE_ABI void svc_nop(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::ServiceNop, 0, 0);
}

// REP MOVS and REP STOS as the runtime performs them: element by element (which is what a
// block copy must be equivalent to), addresses wrapping at 4 GiB, ECX left 0.
void repeat_string(GuestContext* ctx, uint32_t width, bool move) {
  const uint32_t n = ctx->gpr[kEcx];
  // A zero count or another width leaves memory and all registers unchanged.
  if (n == 0 || (width != 1 && width != 2 && width != 4)) return;
  // Adding the step modulo 2^32 moves backwards when the direction flag is set: for width 4 it is
  // 0xFFFFFFFC, which is minus 4.
  const uint32_t step = (ctx->eflags & flag_mask(Eflag::Df)) ? 0u - width : width;
  // These are references into the context, so ESI and EDI keep their advanced values after the
  // loop.
  uint32_t& si = ctx->gpr[kEsi];
  uint32_t& di = ctx->gpr[kEdi];
  const uint32_t value = ctx->gpr[kEax];
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t element[4];
    // The whole element is read before any of it is written, as one load and one store would do.
    // For a store, the bytes come from EAX lowest first; the casts wrap each byte address at 4
    // GiB.
    for (uint32_t k = 0; k < width; ++k) element[k] = move ? g_memory[uint32_t(si + k)] : uint8_t(value >> (8 * k));
    for (uint32_t k = 0; k < width; ++k) g_memory[uint32_t(di + k)] = element[k];
    if (move) si += step;
    di += step;
  }
  ctx->gpr[kEcx] = 0;
}

KAVRIN_SERVICE_ABI void svc_rep_movs(GuestContext* ctx, uint32_t width) {
  if (!ctx) return;
  record(ctx, ServiceSlot::RepMovs, width, 0);
  if (apply_script(ctx, ServiceSlot::RepMovs, width)) return;
  repeat_string(ctx, width, true);
}

KAVRIN_SERVICE_ABI void svc_rep_stos(GuestContext* ctx, uint32_t width) {
  if (!ctx) return;
  record(ctx, ServiceSlot::RepStos, width, 0);
  if (apply_script(ctx, ServiceSlot::RepStos, width)) return;
  repeat_string(ctx, width, false);
}

ServiceTable* service_table() {
  static ServiceTable services;
  services.call_va = svc_call_va;
  services.call_import = svc_call_import;
  services.call_com = svc_call_com;
  services.materialize_flags = svc_materialize_flags;
  services.x87_op = svc_x87_op;
  services.cpuid = svc_cpuid;
  services.rdtsc = svc_rdtsc;
  services.unsupported_instruction = svc_unsupported;
  services.service_nop = svc_nop;
  services.rep_movs = svc_rep_movs;
  services.rep_stos = svc_rep_stos;
  // Every import row records its call as call_import; indices stay far below this.
  static std::vector<ImportRow> rows(1 << 16, ImportRow{svc_call_import, nullptr});
  services.import_rows = rows.data();
  return &services;
}

// Covers every 32-bit guest address, so base plus address needs no bounds check for a single byte.
constexpr size_t kGuestSize = size_t(1) << 32;

uint8_t* map_guest_memory() {
  // Pages start as zeros and take up memory only once touched, so reserving the full range is
  // cheap.
  void* memory = mmap(nullptr, kGuestSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("guest_runner: mmap guest memory");
    return nullptr;
  }
  return static_cast<uint8_t*>(memory);
}

size_t code_size_of(const std::vector<uint8_t>& code) {
  // Rounds up to 64 KiB, so 0x10001 bytes give 0x20000. Empty code still gets one unit, because
  // mmap rejects a length of zero. Unmapping uses the same function to get the same size.
  return code.empty() ? 0x10000 : (code.size() + 0xFFFF) & ~size_t(0xFFFF);
}

uint8_t* map_code(const std::vector<uint8_t>& bytes) {
  const size_t size = code_size_of(bytes);
  void* code = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (code == MAP_FAILED) {
    std::perror("guest_runner: mmap code");
    return nullptr;
  }
  std::memcpy(code, bytes.data(), bytes.size());
  // The code is copied while the pages are writable; from here on they are executable and no
  // longer writable.
  if (mprotect(code, size, PROT_READ | PROT_EXEC) != 0) {
    std::perror("guest_runner: mprotect");
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(code);
  // Needed on AArch64, where the instruction cache may not see freshly written data by itself.
  __builtin___clear_cache(reinterpret_cast<char*>(p), reinterpret_cast<char*>(p + bytes.size()));
  return p;
}

// Runs g_case on the mapped memory and code: its memory blocks are written first.
bool run_mapped(GuestResult& result) {
  // Starts empty so that calls recorded for an earlier case do not appear in this result.
  g_result = GuestResult{};
  for (const auto& m : g_case.memory) {
    // The sum is taken in 64 bits, so a block near the top of guest memory cannot wrap past the
    // check.
    if (uint64_t(m.address) + m.bytes.size() > kGuestSize) return false;
    std::memcpy(g_memory + m.address, m.bytes.data(), m.bytes.size());
  }
  static GuestContext ctx;
  ctx = g_case.context;
  ctx.memory_base = reinterpret_cast<uint64_t>(g_memory);
  ctx.services = service_table();
  // The case's range of run-time call entries holds each of its functions there.
  static std::vector<uint64_t> entries;
  // The extra element keeps the vector non-empty when the range is empty, and clearing it all
  // drops entries from the case before.
  entries.assign(size_t{ctx.call_count} + 1, 0);
  for (const auto& f : g_case.functions) {
    // Unsigned subtraction checks both ends at once: with call_first 0x401000, address 0x400FFF
    // gives 0xFFFFFFFF, which is not below the count.
    if (f.va - ctx.call_first < ctx.call_count) entries[f.va - ctx.call_first] = reinterpret_cast<uint64_t>(g_code + f.offset);
  }
  ctx.call_entries = entries.data();
  CompiledFn entry = function_at(g_case.entry_va);
  if (!entry) {
    std::fprintf(stderr, "guest_runner: no function at 0x%08x\n", g_case.entry_va);
    return false;
  }
  entry(&ctx);

  g_result.context = ctx;
  // Host pointers are replaced so that the saved context does not depend on where this process
  // mapped things.
  g_result.context.memory_base = 0;
  g_result.context.services = nullptr;
  g_result.context.call_entries = g_case.context.call_entries;
  // Watched ranges are copied only after the entry function returns, in the order of the watch
  // list.
  for (const auto& w : g_case.watches) {
    MemoryBlock m;
    m.address = w.address;
    m.bytes.assign(g_memory + w.address, g_memory + w.address + w.length);
    g_result.memory.push_back(std::move(m));
  }
  result = std::move(g_result);
  return true;
}

// Runs one case on fresh guest memory and fresh code pages; false on a set-up failure.
bool run_one(const GuestCase& c, GuestResult& result) {
  g_case = c;
  g_memory = map_guest_memory();
  g_code = g_memory ? map_code(g_case.code) : nullptr;
  if (!g_code) return false;
  const bool ok = run_mapped(result);
  munmap(g_code, code_size_of(g_case.code));
  munmap(g_memory, kGuestSize);
  return ok;
}

// Runs a batch on one guest memory and one copy of the code.
bool run_batch(GuestBatch& batch, std::vector<GuestResult>& results) {
  g_memory = map_guest_memory();
  g_code = g_memory ? map_code(batch.code) : nullptr;
  if (!g_code) return false;
  results.resize(batch.cases.size());
  for (size_t i = 0; i < batch.cases.size(); ++i) {
    // Moving the case out empties it in the batch, so a batch can be run only once.
    g_case = std::move(batch.cases[i]);
    // Both the entry lookup and call_va search the case's list, so it must hold the batch's
    // functions before the run.
    g_case.functions = batch.functions;
    if (!run_mapped(results[i])) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: guest_runner <cases or batch> <results>\n");
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!read_file(argv[1], bytes)) {
    std::fprintf(stderr, "guest_runner: cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<GuestResult> results;
  GuestBatch batch;
  // The batch format is tried first because its magic number tells it apart; a list starts with
  // its item count and fails that test at once.
  if (deserialize(bytes, batch)) {
    if (!run_batch(batch, results)) return 2;
  } else {
    std::vector<GuestCase> cases;
    if (!deserialize(bytes, cases)) {
      std::fprintf(stderr, "guest_runner: cannot read cases %s\n", argv[1]);
      return 2;
    }
    results.resize(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!run_one(cases[i], results[i])) return 2;
    }
  }
  // Reached only when every case ran, so a set-up failure in one leaves no results file from this
  // run.
  if (!write_file(argv[2], serialize(results))) {
    std::fprintf(stderr, "guest_runner: cannot write %s\n", argv[2]);
    return 2;
  }
  return 0;
}
