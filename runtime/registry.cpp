#include "runtime/registry.h"

#include <cstring>

#include "runtime/win32/d3d8.h"
#include "runtime/win32/mod.h"

namespace kavrin {

void register_rows(ImportRegistry& registry, std::string_view dll, std::initializer_list<HandlerRow> rows) {
  for (const HandlerRow& row : rows) {
    registry.insert_or_assign(make_import_key(dll, row.name), row.handler);
  }
}

namespace {

template <uint32_t kPops, uint32_t kEax>
void fixed_stub(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto r = stdcall_return(ctx, env.arena, kPops, kEax);
  if (!r) result.fail(r.error());
}

}  // namespace

void stub_ret0_1arg(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<1, 0>(r, e, c); }
void stub_ret1_1arg(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<1, 1>(r, e, c); }
void stub_ret0_2args(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<2, 0>(r, e, c); }
void stub_ret0_3args(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<3, 0>(r, e, c); }
void stub_ret0_4args(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<4, 0>(r, e, c); }
void stub_ret0_5args(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<5, 0>(r, e, c); }
void stub_ret0_6args(HandlerResult& r, HandlerEnv& e, GuestContext& c) { fixed_stub<6, 0>(r, e, c); }

namespace {

// The process-exit step: record the code, halt this thread, return with `pops` arguments.
void process_exit(HandlerResult& result, HandlerEnv& env, GuestContext& ctx, uint32_t code, uint32_t pops) {
  env.win32.exit_code = code;
  ctx.exit_reason = static_cast<uint32_t>(ExitReason::Halt);
  ctx.exit_detail = code;
  auto r = stdcall_return(ctx, env.arena, pops, code);
  if (!r) result.fail(r.error());
}

}  // namespace

void ExitProcess(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto code = stack_arg(ctx, env.arena, 0);
  if (!code) return result.fail(code.error());
  process_exit(result, env, ctx, *code, 1);
}

namespace msvcrt {

void exit(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto code = stack_arg(ctx, env.arena, 0);
  if (!code) return result.fail(code.error());
  process_exit(result, env, ctx, *code, 0);
}

void terminate(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  process_exit(result, env, ctx, 1, 0);
}

}  // namespace msvcrt

void RegOpenKeyA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto out = stack_arg(ctx, env.arena, 2);
  if (!out) return result.fail(out.error());
  if (*out != 0) {
    auto writable = arena_check_writable(env.arena, *out, 4);
    if (!writable) return result.fail(writable.error());
    std::memset(env.arena.host(*out), 0, 4);
  }
  auto r = stdcall_return(ctx, env.arena, 3, 2);
  if (!r) result.fail(r.error());
}

void RegQueryValueExA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto r = stdcall_return(ctx, env.arena, 6, 2);
  if (!r) result.fail(r.error());
}

void register_kernel32_handlers(ImportRegistry& registry) {
  register_rows(registry, "kernel32.dll",
                {
                    {"GlobalUnlock", stub_ret1_1arg},
                    {"InitializeCriticalSection", stub_ret0_1arg},
                    {"FreeLibrary", stub_ret1_1arg},
                    {"FreeEnvironmentStringsA", stub_ret1_1arg},
                    {"ExitProcess", ExitProcess},
                    {"GetProcAddress", GetProcAddress},
                    {"LoadResource", stub_ret0_2args},
                    {"LockResource", stub_ret0_1arg},
                    {"SizeofResource", stub_ret0_2args},
                    {"CreateThread", CreateThread},
                    {"ExitThread", ExitThread},
                    {"GetExitCodeThread", GetExitCodeThread},
                    {"SuspendThread", SuspendThread},
                    {"ResumeThread", ResumeThread},
                    {"SetThreadPriority", SetThreadPriority},
                    {"Sleep", Sleep},
                    {"WaitForSingleObject", WaitForSingleObject},
                    {"CreateEventA", CreateEventA},
                    {"SetEvent", SetEvent},
                    {"ResetEvent", ResetEvent},
                    {"PulseEvent", PulseEvent},
                    {"CreateMutexA", CreateMutexA},
                    {"ReleaseMutex", ReleaseMutex},
                    {"EnterCriticalSection", EnterCriticalSection},
                    {"LeaveCriticalSection", LeaveCriticalSection},
                    {"DeleteCriticalSection", DeleteCriticalSection},
                    {"CloseHandle", CloseHandle},
                    {"GetTickCount", GetTickCount},
                });
  register_rows(registry, "gdi32.dll", {{"DeleteObject", stub_ret1_1arg}});
  register_rows(registry, "winmm.dll", {{"timeGetTime", GetTickCount},
                                        {"timeBeginPeriod", stub_ret0_1arg},
                                        {"timeEndPeriod", stub_ret0_1arg},
                                        {"timeSetEvent", timeSetEvent},
                                        {"timeKillEvent", timeKillEvent}});
}

void register_msvcrt_handlers(ImportRegistry& registry) {
  for (std::string_view dll : {"msvcrt.dll", "msvcr70.dll"}) {
    register_rows(registry, dll,
                  {
                      {"_initterm", msvcrt::initterm},
                      {"exit", msvcrt::exit},
                      {"_exit", msvcrt::exit},
                      {"_amsg_exit", msvcrt::exit},
                      {"__security_error_handler", msvcrt::exit},
                      {"?terminate@@YAXXZ", msvcrt::terminate},
                      {"_beginthread", msvcrt::beginthread},
                  });
  }
}

void register_user32_handlers(ImportRegistry& registry) {
  register_rows(registry, "user32.dll",
                {
                    {"UpdateWindow", stub_ret1_1arg},
                    {"IsIconic", stub_ret0_1arg},
                    {"TranslateMessage", stub_ret0_1arg},
                });
}

void register_dinput8_com_handlers(ImportRegistry& registry) {
  register_rows(registry, "__dinput8_com__",
                {
                    {"Std0_1", stub_ret0_1arg},
                    {"Std0_2", stub_ret0_2args},
                    {"Std0_3", stub_ret0_3args},
                    {"Std0_4", stub_ret0_4args},
                    {"Std0_5", stub_ret0_5args},
                    {"Std0_6", stub_ret0_6args},
                });
}

void register_dsound_handlers(ImportRegistry& registry) {
  register_rows(registry, "__dsound_com__",
                {
                    {"AddRef", stub_ret1_1arg},
                    {"Release", stub_ret0_1arg},
                    {"Std0_1", stub_ret0_1arg},
                    {"Std0_2", stub_ret0_2args},
                    {"Std0_3", stub_ret0_3args},
                    {"Std0_4", stub_ret0_4args},
                });
}

void register_extra_imports(ImportRegistry& registry) {
  register_rows(registry, "msvcp70.dll",
                {
                    {"??0?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@PBD@Z",
                     basic_string_from_cstr},
                    {"??0?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@ABV01@@Z",
                     basic_string_copy},
                    {"??1?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@QAE@XZ",
                     basic_string_destroy},
                    {"??Mstd@@YA_NABV?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@0@0@Z",
                     basic_string_less},
                });
  register_rows(registry, "advapi32.dll",
                {
                    {"RegOpenKeyA", RegOpenKeyA},
                    {"RegQueryValueExA", RegQueryValueExA},
                    {"RegCloseKey", stub_ret0_1arg},
                });
  register_rows(registry, "ole32.dll", {{"CoInitialize", stub_ret0_1arg}});
}

void build_import_registry(ImportRegistry& registry) {
  register_kernel32_handlers(registry);
  register_msvcrt_handlers(registry);
  register_user32_handlers(registry);
  register_dinput8_com_handlers(registry);
  register_dsound_handlers(registry);
  register_d3d8_handlers(registry);
  register_extra_imports(registry);
}

}  // namespace kavrin
