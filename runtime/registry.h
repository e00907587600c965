// What the runtime serves: the import registry's contents and the generic stub handlers.
#pragma once

#include <string_view>

#include "runtime/imports.h"

namespace kavrin {

// One row of a per-DLL handler table.
struct HandlerRow {
  std::string_view name;
  ImportHandler handler;
};

void register_rows(ImportRegistry& registry, std::string_view dll, std::initializer_list<HandlerRow> rows);

// Stubs that pop a fixed number of argument words and return a fixed EAX.
void stub_ret0_1arg(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void stub_ret1_1arg(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void stub_ret0_2args(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void stub_ret0_3args(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void stub_ret0_4args(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void stub_ret0_5args(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void stub_ret0_6args(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);

void register_kernel32_handlers(ImportRegistry& registry);
void register_msvcrt_handlers(ImportRegistry& registry);
void register_user32_handlers(ImportRegistry& registry);
void register_dinput8_com_handlers(ImportRegistry& registry);
void register_dsound_handlers(ImportRegistry& registry);
void register_extra_imports(ImportRegistry& registry);
void build_import_registry(ImportRegistry& registry);

// Handlers the tables above bind.
void ExitProcess(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void GetProcAddress(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
namespace msvcrt {
void initterm(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
// exit, _exit, _amsg_exit and __security_error_handler; ?terminate@@YAXXZ exits with 1.
void exit(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void terminate(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
}  // namespace msvcrt
void RegOpenKeyA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void RegQueryValueExA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void basic_string_from_cstr(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void basic_string_copy(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void basic_string_destroy(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void basic_string_less(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);

// The msvcp70 basic_string layout in guest memory.
Result<Unit, RuntimeError> write_guest_std_string(HandlerEnv& env, uint32_t self, std::string_view bytes);
Result<std::string, RuntimeError> read_guest_std_string(HandlerEnv& env, uint32_t self);

}  // namespace kavrin
