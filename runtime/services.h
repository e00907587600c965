// The services compiled code calls through its ServiceTable, and the calls from host code back
// into guest code.
#pragma once

#include <cstdint>
#include <span>

#include "core/guest_abi.h"
#include "core/result.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/imports.h"

namespace kavrin {

// Slot 1: every transfer whose target is decided at run time.
void call_va(GuestContext* ctx, uint32_t va) noexcept;
// Slot 3: a COM method (Direct3D, DirectSound, DirectInput) by interface id and method index.
KAVRIN_SERVICE_ABI void call_com(GuestContext* ctx, uint32_t interface_id, uint32_t method) noexcept;

// Slots 4 to 11.
KAVRIN_SERVICE_ABI void materialize_flags(GuestContext* ctx) noexcept;
KAVRIN_SERVICE_ABI void x87_op(GuestContext* ctx, uint32_t op) noexcept;
KAVRIN_SERVICE_ABI void cpuid(GuestContext* ctx) noexcept;
KAVRIN_SERVICE_ABI void rdtsc(GuestContext* ctx) noexcept;
KAVRIN_SERVICE_ABI void unsupported_instruction(GuestContext* ctx, uint32_t va, uint32_t reason) noexcept;
KAVRIN_SERVICE_ABI void service_nop(GuestContext* ctx) noexcept;
KAVRIN_SERVICE_ABI void rep_movs(GuestContext* ctx, uint32_t width) noexcept;
KAVRIN_SERVICE_ABI void rep_stos(GuestContext* ctx, uint32_t width) noexcept;

// Runs the guest function at `target` on this thread's context and answers its EAX. A callee
// that ends its thread (ExitProcess, HLT, a trap ...) or longjmps out fails with CallbackStopped
// and leaves the context as it stopped, so that the calling handler's thread ends the same way,
// or the jump goes on from the handler's caller.
Result<uint32_t, RuntimeError> call_guest(HandlerEnv& env, GuestContext& ctx, uint32_t target,
                                          std::span<const uint32_t> args);
// Pushes the arguments (last first) and the return sentinel.
Result<Unit, ArenaError> push_guest_args(GuestContext& ctx, const GuestArena& arena,
                                         std::span<const uint32_t> args);

}  // namespace kavrin
