#include "runtime/win32/kernel32_process.h"

#include <string>

#include "runtime/win32/errors.h"
#include "runtime/win32/mod.h"

namespace kavrin::kernel32 {

namespace {

constexpr uint64_t kNameLimit = PathA::limit;

}  // namespace

uint32_t process_exit(Call& call, uint32_t code) {
  call.state().process.exit_code = code;
  call.halt(code);
  return code;
}

uint32_t ExitProcess(Call& call, uint32_t uExitCode) { return process_exit(call, uExitCode); }

// Procedure addresses are import thunks: no DLL code exists, only handlers.
uint32_t GetProcAddress(Call& call, uint32_t hModule, uint32_t lpProcName) {
  std::optional<std::string> module_name = module_by_handle(call.state(), hModule, call.env.image_base);
  if (!module_name) {
    call.set_last_error(kErrorInvalidHandle);
    return 0;
  }
  ImportName name{uint16_t(lpProcName & 0xFFFF)};
  if (lpProcName > 0xFFFF) name = ImportName{call.read_cstr(lpProcName, kNameLimit)};
  auto thunk = import_thunk_for(call.env.imports, call.env.import_keys, call.env.registry, *module_name, name);
  call.set_last_error(thunk ? kErrorSuccess : kErrorProcNotFound);
  return thunk.value_or(0);
}

}  // namespace kavrin::kernel32
