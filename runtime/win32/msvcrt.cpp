// msvcrt handlers: C runtime start-up and _beginthread.
#include "runtime/registry.h"
#include "runtime/services.h"

namespace kavrin {

namespace msvcrt {

// Runs the static initialisers of [begin, end) in ascending order.
void initterm(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto begin = stack_arg(ctx, env.arena, 0);
  if (!begin) return result.fail(begin.error());
  auto end = stack_arg(ctx, env.arena, 1);
  if (!end) return result.fail(end.error());
  for (uint32_t p = *begin; p < *end; p = p > 0xFFFFFFFB ? 0xFFFFFFFF : p + 4) {
    auto entry = arena_read_u32(env.arena, p);
    if (!entry) return result.fail(entry.error());
    if (*entry == 0) continue;
    auto called = call_guest(env, ctx, *entry, {});
    if (!called) return result.fail(called.error());
  }
  auto r = stdcall_return(ctx, env.arena, 0, 0);
  if (!r) result.fail(r.error());
}

// f(arg) on a new guest thread with the standard stack, whatever size was asked for.
void beginthread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto start = stack_arg(ctx, env.arena, 0);
  if (!start) return result.fail(start.error());
  auto arg = stack_arg(ctx, env.arena, 2);
  if (!arg) return result.fail(arg.error());
  auto handle = create_guest_thread(env, *start, *arg, false);
  if (!handle) return result.fail(handle.error());
  auto r = stdcall_return(ctx, env.arena, 0, handle->value_or(0xFFFFFFFF));
  if (!r) result.fail(r.error());
}

}  // namespace msvcrt

}  // namespace kavrin
