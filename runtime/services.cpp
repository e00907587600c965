// The services compiled code calls, and host calls back into guest code.
#include "runtime/services.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "core/eflags.h"
#include "core/x87_ops.h"
#include "core/guest_map.h"
#include "runtime/runtime.h"
#include "runtime/threads.h"

namespace kavrin {

namespace {

// The thread that called a control-transfer service; none when the context has no thread.
GuestThreadState* calling_thread(GuestContext* ctx) {
  if (ctx == nullptr || ctx->services == nullptr) return nullptr;
  return ctx->services->thread_state;
}

// Other threads halt at their next transfer once the runtime is ending.
bool halts_for_shutdown(GuestThreadState& thread) {
  return thread.runtime->exiting.load() && thread.identity != kMainThreadId;
}

// The game's ADX lock or unlock routine, served by the host lock as its RET would leave it.
// Only the shim's own lock is taken, so a thread waiting here blocks no import call.
void adxm_call(GuestThreadState& thread, GuestContext& ctx, bool lock) {
  RuntimeState& rs = *thread.runtime;
  if (thread.perf) thread.perf->adxm_count += 1;
  if (thread.slot) thread_slot(*thread.slot).in_host.exchange(1);
  uint32_t result;
  if (lock) {
    result = adxm_lock(rs.adxm, thread.identity, rs.arena_base, rs.exiting);
    if (rs.exiting.load() && thread.identity != kMainThreadId) {
      ctx.exit_reason = static_cast<uint32_t>(ExitReason::Halt);
      if (thread.slot) thread_slot(*thread.slot).in_host.exchange(0);
      return;
    }
  } else {
    result = adxm_unlock(rs.adxm, thread.identity, rs.arena_base);
  }
  const uint32_t esp = ctx.gpr[kEsp];
  uint32_t return_address;
  std::memcpy(&return_address, rs.arena_base + esp, 4);
  ctx.gpr[kEsp] = esp + 4;
  ctx.eip = return_address;
  ctx.gpr[kEax] = result;
  if (thread.slot) {
    thread_slot(*thread.slot).in_host.exchange(0);
    park_while_suspended(*thread.slot, rs.exiting);
  }
}

}  // namespace

// ---- Transfers ------------------------------------------------------------------------------

void call_va(GuestContext* ctx, uint32_t va) noexcept {
  GuestThreadState* thread = calling_thread(ctx);
  if (thread == nullptr || ctx->exit_reason != 0) return;
  if (halts_for_shutdown(*thread)) return stop_thread(*ctx, ExitReason::Halt, ctx->exit_detail);
  if (va == kReturnSentinel) {
    thread->sentinel_reached = true;
    return stop_thread(*ctx, ExitReason::Halt, kReturnSentinel);
  }
  if (va >= kImportThunkBase && va < kImportThunkEnd && va % 4 == 0) {
    return host_call_import(*thread, *ctx, (va - kImportThunkBase) / 4);
  }
  if (va >= kComThunkBase && va < kComReservedEnd) {
    const uint32_t interface_id = (va - kComThunkBase) / kComBlockSize + 1;
    if (va % 4 == 0 && is_com_interface(interface_id)) {
      return host_call_com(*thread, *ctx, interface_id, (va >> 2) & 0xFF);
    }
    stop_thread(*ctx, ExitReason::HostTrap, va);
    thread->trap = ComCallTrap{0, 0};
    return;
  }
  RuntimeState& rs = *thread->runtime;
  if (rs.adxm.active && (va == rs.adxm.lock_va || va == rs.adxm.unlock_va)) {
    return adxm_call(*thread, *ctx, va == rs.adxm.lock_va);
  }
  const uint8_t* code;
  if (thread->perf) {
    PerfClock::time_point before = PerfClock::now();
    code = find_function(rs.aot, va);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(PerfClock::now() - before).count();
    thread->perf->indirect_count += 1;
    thread->perf->indirect_ns += static_cast<uint64_t>(ns);
  } else {
    code = find_function(rs.aot, va);
    // Counted calls keep coming here; so do all calls once the runtime is ending (the entry is
    // taken back when the ending began while it was recorded).
    if (code != nullptr) {
      record_call_entry(rs.aot, va, code);
      if (rs.exiting.load()) record_call_entry(rs.aot, va, nullptr);
    }
  }
  if (code != nullptr) {
    reinterpret_cast<CompiledFn>(const_cast<uint8_t*>(code))(ctx);
    return;
  }
  stop_thread(*ctx, ExitReason::UnmappedTarget, va);
  thread->trap = IndirectCallTrap{va};
}

KAVRIN_SERVICE_ABI void call_com(GuestContext* ctx, uint32_t interface_id, uint32_t method) noexcept {
  GuestThreadState* thread = calling_thread(ctx);
  if (thread == nullptr || ctx->exit_reason != 0) return;
  if (!is_com_interface(interface_id)) {
    stop_thread(*ctx, ExitReason::HostTrap, (interface_id << 16) | (method & 0xFFFF));
    thread->trap = ComCallTrap{interface_id, method};
    return;
  }
  host_call_com(*thread, *ctx, interface_id, method);
}

// ---- Computations ---------------------------------------------------------------------------

KAVRIN_SERVICE_ABI void materialize_flags(GuestContext* ctx) noexcept {
  if (ctx == nullptr) return;
  materialize_eflags(*ctx);
}

KAVRIN_SERVICE_ABI void x87_op(GuestContext* ctx, uint32_t op) noexcept {
  if (ctx == nullptr) return;
  if (!apply_x87_op(*ctx, op)) stop_thread(*ctx, ExitReason::UnsupportedInstruction, op);
}

KAVRIN_SERVICE_ABI void cpuid(GuestContext* ctx) noexcept {
  if (calling_thread(ctx) == nullptr || ctx->exit_reason != 0) return;
  uint32_t* r = ctx->gpr;
  if (r[kEax] == 0) {
    r[kEax] = 1;
    r[kEbx] = 0x756E6547;  // "Genu"
    r[kEdx] = 0x49656E69;  // "ineI"
    r[kEcx] = 0x6C65746E;  // "ntel"
  } else {
    r[kEax] = 0x680;
    r[kEbx] = 0;
    r[kEcx] = 0;
    r[kEdx] = 0x07808011;
  }
}

KAVRIN_SERVICE_ABI void rdtsc(GuestContext* ctx) noexcept {
  GuestThreadState* thread = calling_thread(ctx);
  if (thread == nullptr || ctx->exit_reason != 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec& start = thread->runtime->start;
  int64_t ns = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
  uint64_t t = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  ctx->gpr[kEax] = static_cast<uint32_t>(t);
  ctx->gpr[kEdx] = static_cast<uint32_t>(t >> 32);
}

KAVRIN_SERVICE_ABI void unsupported_instruction(GuestContext* ctx, uint32_t va, uint32_t reason) noexcept {
  GuestThreadState* thread = calling_thread(ctx);
  if (thread == nullptr || ctx->exit_reason != 0) return;
  stop_thread(*ctx, ExitReason::UnsupportedInstruction, va);
  thread->trap = InstructionTrap{va, reason};
}

KAVRIN_SERVICE_ABI void service_nop(GuestContext*) noexcept {}

// ---- Block operations -----------------------------------------------------------------------
//
// Guest addresses wrap modulo 2^32 from element to element. A range that crosses the top of the
// space takes the element loop, byte by byte, so nothing is touched above the 4 GiB arena.

namespace {

void copy_element(uint8_t* base, uint32_t dst, uint32_t src, uint32_t w) {
  uint8_t e[4];
  for (uint32_t k = 0; k < w; ++k) e[k] = base[static_cast<uint32_t>(src + k)];
  for (uint32_t k = 0; k < w; ++k) base[static_cast<uint32_t>(dst + k)] = e[k];
}

void store_element(uint8_t* base, uint32_t dst, const uint8_t* value, uint32_t w) {
  for (uint32_t k = 0; k < w; ++k) base[static_cast<uint32_t>(dst + k)] = value[k];
}

// A forward copy whose destination starts `distance` bytes into its source: the first
// `distance` bytes repeat through the destination, as the element loop leaves them when the
// distance is at least one element.
void replicate_forward(uint8_t* dst, const uint8_t* src, uint64_t bytes, uint64_t distance) {
  uint64_t done = distance < bytes ? distance : bytes;
  std::memcpy(dst, src, done);
  while (done < bytes) {
    uint64_t chunk = done < bytes - done ? done : bytes - done;
    std::memcpy(dst + done, dst, chunk);
    done += chunk;
  }
}

}  // namespace

KAVRIN_SERVICE_ABI void rep_movs(GuestContext* ctx, uint32_t w) noexcept {
  if (ctx == nullptr) return;
  uint32_t n = ctx->gpr[kEcx];
  if (n == 0 || ctx->memory_base == 0 || (w != 1 && w != 2 && w != 4)) return;
  auto* base = reinterpret_cast<uint8_t*>(ctx->memory_base);
  uint32_t src = ctx->gpr[kEsi], dst = ctx->gpr[kEdi];
  uint64_t bytes = static_cast<uint64_t>(n) * w;
  if ((ctx->eflags & flag_mask(Eflag::Df)) == 0) {
    uint64_t distance = static_cast<uint32_t>(dst - src);  // how far the destination starts into the source
    bool flat = src + bytes <= kGuestSpaceSize && dst + bytes <= kGuestSpaceSize;
    bool hazard = distance != 0 && distance < bytes;
    if (flat && !hazard) {
      std::memmove(base + dst, base + src, bytes);
    } else if (flat && distance >= w) {
      replicate_forward(base + dst, base + src, bytes, distance);
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        copy_element(base, static_cast<uint32_t>(dst + i * w), static_cast<uint32_t>(src + i * w), w);
      }
    }
    ctx->gpr[kEsi] = static_cast<uint32_t>(src + bytes);
    ctx->gpr[kEdi] = static_cast<uint32_t>(dst + bytes);
  } else {
    uint64_t span = bytes - w;  // from the lowest element's start to the first element's start
    bool flat = src >= span && dst >= span && src + uint64_t(w) <= kGuestSpaceSize && dst + uint64_t(w) <= kGuestSpaceSize;
    uint64_t distance = static_cast<uint32_t>(src - dst);  // destination below an overlapping source
    bool hazard = distance != 0 && distance < bytes;
    if (flat && !hazard) {
      std::memmove(base + (dst - span), base + (src - span), bytes);
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        copy_element(base, static_cast<uint32_t>(dst - i * w), static_cast<uint32_t>(src - i * w), w);
      }
    }
    ctx->gpr[kEsi] = static_cast<uint32_t>(src - bytes);
    ctx->gpr[kEdi] = static_cast<uint32_t>(dst - bytes);
  }
  ctx->gpr[kEcx] = 0;
}

KAVRIN_SERVICE_ABI void rep_stos(GuestContext* ctx, uint32_t w) noexcept {
  if (ctx == nullptr) return;
  uint32_t n = ctx->gpr[kEcx];
  if (n == 0 || ctx->memory_base == 0 || (w != 1 && w != 2 && w != 4)) return;
  auto* base = reinterpret_cast<uint8_t*>(ctx->memory_base);
  uint32_t dst = ctx->gpr[kEdi];
  uint32_t eax = ctx->gpr[kEax];
  uint8_t value[4] = {uint8_t(eax), uint8_t(eax >> 8), uint8_t(eax >> 16), uint8_t(eax >> 24)};
  uint64_t bytes = static_cast<uint64_t>(n) * w;
  bool down = (ctx->eflags & flag_mask(Eflag::Df)) != 0;
  uint64_t low = down ? static_cast<uint64_t>(dst) + w - bytes : dst;  // may go below 0
  bool flat = down ? (static_cast<uint64_t>(dst) + w >= bytes && static_cast<uint64_t>(dst) + w <= kGuestSpaceSize)
                   : dst + bytes <= kGuestSpaceSize;
  if (flat) {
    uint8_t* at = base + low;
    bool uniform = true;
    for (uint32_t k = 1; k < w; ++k) uniform = uniform && value[k] == value[0];
    if (uniform) {
      std::memset(at, value[0], bytes);
    } else {
      std::memcpy(at, value, w);
      replicate_forward(at + w, at, bytes - w, w);
    }
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t at = down ? static_cast<uint32_t>(dst - i * w) : static_cast<uint32_t>(dst + i * w);
      store_element(base, at, value, w);
    }
  }
  ctx->gpr[kEdi] = down ? static_cast<uint32_t>(dst - bytes) : static_cast<uint32_t>(dst + bytes);
  ctx->gpr[kEcx] = 0;
}

// ---- Calls from host into guest -------------------------------------------------------------

namespace {

Result<Unit, ArenaError> push_word(GuestContext& ctx, const GuestArena& arena, uint32_t word) {
  uint32_t esp = ctx.gpr[kEsp];
  if (esp < 4) return err(ArenaError::NullGuard{0});
  uint32_t next = esp - 4;
  auto writable = arena_check_writable(arena, next, 4);
  if (!writable) return err(writable.error());
  std::memcpy(arena.host(next), &word, 4);
  ctx.gpr[kEsp] = next;
  return Unit{};
}

}  // namespace

Result<Unit, ArenaError> push_guest_args(GuestContext& ctx, const GuestArena& arena,
                                         std::span<const uint32_t> args) {
  for (size_t i = args.size(); i-- > 0;) {
    auto pushed = push_word(ctx, arena, args[i]);
    if (!pushed) return err(pushed.error());
  }
  return push_word(ctx, arena, kReturnSentinel);
}

Result<uint32_t, RuntimeError> call_guest(HandlerEnv& env, GuestContext& ctx, uint32_t target,
                                          std::span<const uint32_t> args) {
  // Guest code may call any import and wait: never from a handler that runs without the lock.
  if (env.unlocked) return err(RuntimeError::HandlerFailed{std::string(kUnlockedRefusal)});
  const uint8_t* code = find_function(env.aot, target);
  if (code == nullptr) return err(RuntimeError::CallbackVa{target});
  const uint32_t saved_esp = ctx.gpr[kEsp], saved_eip = ctx.eip;
  const uint32_t saved_reason = ctx.exit_reason, saved_detail = ctx.exit_detail;
  auto pushed = push_guest_args(ctx, env.arena, args);
  if (!pushed) return err(RuntimeError::Arena{pushed.error()});
  ctx.eip = target;
  ctx.exit_reason = 0;
  ctx.exit_detail = 0;

  GuestThreadState* thread = calling_thread(&ctx);
  bool outer_sentinel = false;
  if (thread != nullptr) outer_sentinel = std::exchange(thread->sentinel_reached, false);
  reinterpret_cast<CompiledFn>(const_cast<uint8_t*>(code))(&ctx);
  bool returned_through_sentinel = false;
  if (thread != nullptr) returned_through_sentinel = std::exchange(thread->sentinel_reached, outer_sentinel);

  if (env.first_error) {
    RuntimeError inner = std::move(*env.first_error);
    env.first_error.reset();
    return err(std::move(inner));
  }
  uint32_t reason = ctx.exit_reason;
  if (reason > 7) reason = static_cast<uint32_t>(ExitReason::HostTrap);
  bool came_back = reason == static_cast<uint32_t>(ExitReason::Running) ||
                   reason == static_cast<uint32_t>(ExitReason::Returned) ||
                   (reason == static_cast<uint32_t>(ExitReason::Halt) && returned_through_sentinel);
  if (came_back) {
    uint32_t eax = ctx.gpr[kEax];
    ctx.gpr[kEsp] = saved_esp;
    ctx.eip = saved_eip;
    ctx.exit_reason = saved_reason;
    ctx.exit_detail = saved_detail;
    return eax;
  }
  // HLT, an exit of the process or thread, a trap or an uncaught throw: the thread ends here. A
  // longjmp goes on in the calling handler's caller, whose generated code lands or returns.
  ctx.exit_reason = reason;
  return err(RuntimeError::CallbackStopped{target, reason, ctx.exit_detail});
}

}  // namespace kavrin
