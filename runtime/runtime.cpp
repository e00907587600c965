// Loading the executable and its AOT image into a runtime, and the program itself.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host_io.h"
#include "runtime/options.h"
#include "runtime/registry.h"
#include "runtime/settings.h"

namespace kavrin {

std::atomic<bool> g_split_workers{false};

namespace {

timespec monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

Result<std::vector<uint8_t>, RuntimeError> read_exe_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return err(RuntimeError::Io{std::strerror(bytes.error())});
  return std::move(*bytes);
}

}  // namespace

std::unique_lock<std::mutex> state_lock(RuntimeState& state) {
  return std::unique_lock<std::mutex>(state.state);
}

Result<LoadedRuntime, RuntimeError> runtime_load_file(const std::string& exe_path, const std::string& aot_path,
                                                     ImportRegistry registry, RuntimeOptions options) {
  auto bytes = read_exe_file(exe_path);
  if (!bytes) return err(bytes.error());
  return runtime_load(std::move(*bytes), aot_path, std::move(registry), std::move(options));
}

Result<LoadedRuntime, RuntimeError> runtime_load(std::vector<uint8_t> exe_bytes, const std::string& aot_path,
                                                ImportRegistry registry, RuntimeOptions options) {
  auto pe = parse_pe32(std::move(exe_bytes));
  if (!pe) return err(RuntimeError::Pe{pe.error()});
  auto aot = load_aot_image(aot_path);
  if (!aot) return err(RuntimeError::Loader{aot.error()});
  if (aot->header.source_sha1 != pe->sha1) {
    return err(RuntimeError::Loader{LoaderError::Sha1Mismatch{}});
  }
  auto arena = arena_new();
  if (!arena) return err(RuntimeError::Arena{arena.error()});
  if (auto mapped = map_image(*arena, *pe, pe->data); !mapped) return err(RuntimeError::Arena{mapped.error()});
  if (auto teb = setup_teb_peb(*arena, pe->image_base); !teb) return err(RuntimeError::Arena{teb.error()});

  auto rs = std::make_shared<RuntimeState>();
  rs->aot = std::move(*aot);
  rs->registry = std::move(registry);
  rs->arena = std::move(*arena);
  rs->arena_base = rs->arena.base;
  rs->image_base = pe->image_base;
  rs->win32 = win32_state_new(options);
  if (pe->imports.size() > kMaxImports) return err(RuntimeError::ImportCount{pe->imports.size()});
  if (auto bound = bind_imports(*rs, *pe); !bound) return err(bound.error());
  std::optional<AdxmRoutines> adxm = find_adxm_lock_functions(*pe);
  if (adxm) {
    if (perf_enabled()) {
      std::fprintf(stderr, "[kavrin-rt] CRI ADXM_Lock mutex shim active: lock=0x%08x unlock=0x%08x depth=0x%08x\n",
                   adxm->lock_va, adxm->unlock_va, adxm->depth_va);
    }
    rs->adxm.active = true;
    rs->adxm.lock_va = adxm->lock_va;
    rs->adxm.unlock_va = adxm->unlock_va;
    rs->adxm.depth_va = adxm->depth_va;
  }
  const char* split = adxm ? std::getenv("KAVRIN_SPLIT_WORKERS") : nullptr;
  g_split_workers = split != nullptr && std::strcmp(split, "1") == 0;
  rs->start = monotonic_now();
  return LoadedRuntime{std::move(*pe), std::move(rs)};
}

int runtime_main(const std::vector<std::string>& args) {
  std::string program = program_name(args);
  for (const std::string& a : args) {
    if (!is_valid_utf8({reinterpret_cast<const uint8_t*>(a.data()), a.size()})) {
      std::fprintf(stderr, "Argument is not valid UTF-8: %s\n", a.c_str());
      return 1;
    }
  }
  auto parsed = parse_command_line(args, process_env);
  if (auto* failure = std::get_if<CommandLineFailure>(&parsed)) {
    std::fputs(failure->message.c_str(), stderr);
    write_usage(program);
    return 1;
  }
  CommandLine& cl = std::get<CommandLine>(parsed);
  ImportRegistry registry;
  build_import_registry(registry);
  auto loaded = runtime_load_file(cl.exe_path, cl.aot_path, std::move(registry), cl.options);
  if (!loaded) {
    std::fprintf(stderr, "Failed to load runtime: %s\n", loaded.error().message().c_str());
    return 1;
  }
  std::shared_ptr<RuntimeState> state = std::move(loaded->state);
  uint32_t entry = state->aot.header.entry_va;
  auto record = run_entry(state, entry, {});
  if (!record) {
    std::fprintf(stderr, "Execution error: %s\n", record.error().message().c_str());
    return 1;
  }
  std::optional<uint32_t> exit_code = print_exit_report(*state, *record, cl.dump_frame);
  state.reset();
  return exit_status_for(*record, exit_code);
}

}  // namespace kavrin
