// kernel32 handlers: modules.
#include <string>

#include "runtime/registry.h"
#include "runtime/win32/mod.h"

namespace kavrin {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint64_t kNameLimit = 512;

}  // namespace

// Procedure addresses are import thunks: no DLL code exists, only handlers.
void GetProcAddress(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto module = stack_arg(ctx, env.arena, 0);
  if (!module) return result.fail(module.error());
  auto proc = stack_arg(ctx, env.arena, 1);
  if (!proc) return result.fail(proc.error());
  uint32_t eax = 0;
  std::optional<std::string> module_name = module_by_handle(env.win32, *module, env.image_base);
  if (!module_name) {
    env.last_error = kErrorInvalidHandle;
  } else {
    ImportName name{uint16_t(*proc & 0xFFFF)};
    if (*proc > 0xFFFF) {
      auto text = arena_read_cstr(env.arena, *proc, kNameLimit);
      if (!text) return result.fail(text.error());
      name = ImportName{std::move(*text)};
    }
    auto thunk = import_thunk_for(env.imports, env.import_keys, env.registry, *module_name, name);
    eax = thunk.value_or(0);
    env.last_error = thunk ? 0 : kErrorProcNotFound;
  }
  auto r = stdcall_return(ctx, env.arena, 2, eax);
  if (!r) result.fail(r.error());
}

}  // namespace kavrin
