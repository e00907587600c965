// Runs compiled guest cases on this host: maps a flat 4 GiB guest memory and the code, calls
// the entry function of each case with a recording service table, and writes the results.
//   guest_runner <case or batch file> <result file>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "core/eflags.h"
#include "tests/harness/guest_case.h"

using namespace kavrin;
using namespace kavrin::harness;

namespace {

GuestCase g_case;
GuestResult g_result;
uint8_t* g_code = nullptr;
uint8_t* g_memory = nullptr;

const ServiceScript* find_script(uint32_t slot, uint32_t arg) {
  for (const auto& s : g_case.scripts) {
    if (s.slot == slot && (s.arg == kNoValue || s.arg == arg)) return &s;
  }
  return nullptr;
}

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

void svc_call_import(GuestContext* ctx, uint32_t index) {
  if (!ctx) return;
  record(ctx, ServiceSlot::CallImport, index, 0);
  if (ctx->exit_reason != 0) return;
  apply_script(ctx, ServiceSlot::CallImport, index);
}

void svc_call_com(GuestContext* ctx, uint32_t a, uint32_t b) {
  if (!ctx) return;
  record(ctx, ServiceSlot::CallCom, a, b);
}

void svc_materialize_flags(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::MaterializeFlags, 0, 0);
  if (apply_script(ctx, ServiceSlot::MaterializeFlags, 0)) return;
  materialize_eflags(*ctx);
}

void svc_x87_op(GuestContext* ctx, uint32_t op) {
  if (!ctx) return;
  record(ctx, ServiceSlot::X87Op, op, 0);
  apply_script(ctx, ServiceSlot::X87Op, op);
}

void svc_cpuid(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::Cpuid, 0, 0);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::Cpuid, 0)) return;
  ctx->gpr[kEax] = 0x11111111;
  ctx->gpr[kEbx] = 0x22222222;
  ctx->gpr[kEcx] = 0x33333333;
  ctx->gpr[kEdx] = 0x44444444;
}

void svc_rdtsc(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::Rdtsc, 0, 0);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::Rdtsc, 0)) return;
  ctx->gpr[kEax] = 0x12345678;
  ctx->gpr[kEdx] = 0x9;
}

void svc_unsupported(GuestContext* ctx, uint32_t va, uint32_t zero) {
  if (!ctx) return;
  record(ctx, ServiceSlot::UnsupportedInstruction, va, zero);
  if (ctx->exit_reason != 0) return;
  if (apply_script(ctx, ServiceSlot::UnsupportedInstruction, va)) return;
  ctx->exit_reason = static_cast<uint32_t>(ExitReason::UnsupportedInstruction);
  ctx->exit_detail = va;
}

void svc_nop(GuestContext* ctx) {
  if (!ctx) return;
  record(ctx, ServiceSlot::ServiceNop, 0, 0);
}

// REP MOVS and REP STOS as the runtime performs them: element by element (which is what a
// block copy must be equivalent to), addresses wrapping at 4 GiB, ECX left 0.
void repeat_string(GuestContext* ctx, uint32_t width, bool move) {
  const uint32_t n = ctx->gpr[kEcx];
  if (n == 0 || (width != 1 && width != 2 && width != 4)) return;
  const uint32_t step = (ctx->eflags & eflags_bit::kDf) ? 0u - width : width;
  uint32_t& si = ctx->gpr[kEsi];
  uint32_t& di = ctx->gpr[kEdi];
  const uint32_t value = ctx->gpr[kEax];
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t element[4];
    for (uint32_t k = 0; k < width; ++k) element[k] = move ? g_memory[uint32_t(si + k)] : uint8_t(value >> (8 * k));
    for (uint32_t k = 0; k < width; ++k) g_memory[uint32_t(di + k)] = element[k];
    if (move) si += step;
    di += step;
  }
  ctx->gpr[kEcx] = 0;
}

void svc_rep_movs(GuestContext* ctx, uint32_t width) {
  if (!ctx) return;
  record(ctx, ServiceSlot::RepMovs, width, 0);
  if (apply_script(ctx, ServiceSlot::RepMovs, width)) return;
  repeat_string(ctx, width, true);
}

void svc_rep_stos(GuestContext* ctx, uint32_t width) {
  if (!ctx) return;
  record(ctx, ServiceSlot::RepStos, width, 0);
  if (apply_script(ctx, ServiceSlot::RepStos, width)) return;
  repeat_string(ctx, width, false);
}

// Runs g_case on the mapped memory and code; the outcome is in g_result.
bool run_current(ServiceTable* services) {
  g_result = GuestResult{};
  for (const auto& m : g_case.memory) {
    if (uint64_t(m.address) + m.bytes.size() > (uint64_t(1) << 32)) return false;
    std::memcpy(g_memory + m.address, m.bytes.data(), m.bytes.size());
  }
  static GuestContext ctx;
  ctx = g_case.context;
  ctx.memory_base = reinterpret_cast<uint64_t>(g_memory);
  ctx.services = services;
  CompiledFn entry = function_at(g_case.entry_va);
  if (!entry) {
    std::fprintf(stderr, "guest_runner: no function at 0x%08x\n", g_case.entry_va);
    return false;
  }
  entry(&ctx);
  g_result.context = ctx;
  g_result.context.memory_base = 0;
  g_result.context.services = nullptr;
  for (const auto& w : g_case.watches) {
    MemoryBlock m;
    m.address = w.address;
    m.bytes.assign(g_memory + w.address, g_memory + w.address + w.length);
    g_result.memory.push_back(std::move(m));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: guest_runner <case> <result>\n");
    return 2;
  }
  std::vector<uint8_t> bytes;
  GuestBatch batch;
  const bool is_batch = read_file(argv[1], bytes) && deserialize(bytes, batch);
  if (!is_batch) {
    if (!deserialize(bytes, g_case)) {
      std::fprintf(stderr, "guest_runner: cannot read case %s\n", argv[1]);
      return 2;
    }
    batch.arch = g_case.arch;
    batch.functions = g_case.functions;
    batch.code = g_case.code;
    batch.cases.push_back(g_case);
  }
  const size_t guest_size = size_t(1) << 32;
  void* memory = mmap(nullptr, guest_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("guest_runner: mmap guest memory");
    return 2;
  }
  g_memory = static_cast<uint8_t*>(memory);
  const size_t code_size = (batch.code.size() + 0xFFFF) & ~size_t(0xFFFF);
  void* code = mmap(nullptr, code_size ? code_size : 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (code == MAP_FAILED) {
    std::perror("guest_runner: mmap code");
    return 2;
  }
  std::memcpy(code, batch.code.data(), batch.code.size());
  if (mprotect(code, code_size ? code_size : 0x10000, PROT_READ | PROT_EXEC) != 0) {
    std::perror("guest_runner: mprotect");
    return 2;
  }
  g_code = static_cast<uint8_t*>(code);
  __builtin___clear_cache(reinterpret_cast<char*>(g_code), reinterpret_cast<char*>(g_code + batch.code.size()));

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

  std::vector<GuestResult> results;
  for (auto& c : batch.cases) {
    g_case = std::move(c);
    g_case.functions = batch.functions;
    if (!run_current(&services)) return 2;
    results.push_back(std::move(g_result));
  }
  const std::vector<uint8_t> out = is_batch ? serialize(results) : serialize(results.front());
  if (!write_file(argv[2], out)) {
    std::fprintf(stderr, "guest_runner: cannot write %s\n", argv[2]);
    return 2;
  }
  return 0;
}
