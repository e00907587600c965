// msvcrt handlers: C runtime start-up.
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

}  // namespace msvcrt

}  // namespace kavrin
