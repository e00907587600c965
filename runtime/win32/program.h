// The runtime program: the import registry filled from the per-DLL handler tables, loading with
// the Windows layer answering for the core, and the exit report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/imports.h"
#include "runtime/runtime.h"

namespace kavrin {

void register_kernel32_handlers(ImportRegistry& registry);
void register_msvcrt_handlers(ImportRegistry& registry);
void register_user32_handlers(ImportRegistry& registry);
void register_dinput8_handlers(ImportRegistry& registry);
void register_dsound_handlers(ImportRegistry& registry);
void register_bink_handlers(ImportRegistry& registry);
void register_extra_imports(ImportRegistry& registry);
// All of the above, kernel32 first, then msvcrt, then user32, then the others.
void build_import_registry(ImportRegistry& registry);

Result<LoadedRuntime, RuntimeError> runtime_load_file(const std::string& exe_path, const std::string& aot_path,
                                                     ImportRegistry registry, RuntimeOptions options);
Result<LoadedRuntime, RuntimeError> runtime_load(std::vector<uint8_t> exe_bytes, const std::string& aot_path,
                                                ImportRegistry registry, RuntimeOptions options);

// Prints the exit report (stdout, trap on stderr) and answers the exit code the guest recorded.
std::optional<uint32_t> print_exit_report(RuntimeState& state, const ExitRecord& record,
                                          const std::optional<std::string>& dump_frame);

// The program: parses argv, loads, runs, reports; chooses the exit status.
int runtime_main(const std::vector<std::string>& args);

}  // namespace kavrin
