// What the runtime serves: the import registry's contents and the generic stub handlers.
#pragma once

#include <cstdint>
#include <optional>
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
void CreateThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void ExitThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void GetExitCodeThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void SuspendThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void ResumeThread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void SetThreadPriority(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void Sleep(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void WaitForSingleObject(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void CreateEventA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void SetEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void ResetEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void PulseEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void CreateMutexA(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void ReleaseMutex(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void EnterCriticalSection(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void LeaveCriticalSection(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void DeleteCriticalSection(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void CloseHandle(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void GetTickCount(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void timeSetEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void timeKillEvent(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
// Prepares a guest thread (stack, thread block, handle) and queues its start; none when no stack
// range is free (last error 8).
Result<std::optional<uint32_t>, RuntimeError> create_guest_thread(HandlerEnv& env, uint32_t start,
                                                                 uint32_t parameter, bool suspended);
namespace msvcrt {
void initterm(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
// exit, _exit, _amsg_exit and __security_error_handler; ?terminate@@YAXXZ exits with 1.
void exit(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void terminate(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
void beginthread(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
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
