// The runtime program: the import registry, loading and the exit report.
#include "runtime/win32/program.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/utf8.h"
#include "runtime/options.h"
#include "runtime/win32/d3d8.h"
#include "runtime/win32/mod.h"

namespace kavrin {

// Takes the runtime from command line to exit status. The registry is filled first, then loading
// consumes it together with the executable's bytes and yields a shared state, on which the guest's
// entry point runs. Once that returns a record, the report reads the state's counters, graphics
// backend and exit code under the state lock. The state must therefore outlive the report, and is
// released only afterwards.
void build_import_registry(ImportRegistry& registry) {
  register_kernel32_handlers(registry);
  register_msvcrt_handlers(registry);
  register_user32_handlers(registry);
  register_dinput8_handlers(registry);
  register_dsound_handlers(registry);
  register_bink_handlers(registry);
  register_d3d8_handlers(registry);
  register_extra_imports(registry);
}

Result<LoadedRuntime, RuntimeError> runtime_load_file(const std::string& exe_path, const std::string& aot_path,
                                                     ImportRegistry registry, RuntimeOptions options) {
  auto bytes = read_exe_file(exe_path);
  if (!bytes) return err(bytes.error());
  return runtime_load(std::move(*bytes), aot_path, std::move(registry), std::move(options));
}

Result<LoadedRuntime, RuntimeError> runtime_load(std::vector<uint8_t> exe_bytes, const std::string& aot_path,
                                                ImportRegistry registry, RuntimeOptions options) {
  // The factory borrows the `options` parameter, so it may be called only while this function is
  // still running.
  return runtime_load_with(std::move(exe_bytes), aot_path, std::move(registry),
                           [&options] { return win32_state_new(options); });
}

namespace {

// The backend's statistics, the shader-cache save and the frame dump; nothing on the null backend.
void report_gles(RuntimeState& rs, const std::optional<std::string>& dump_path) {
  // Held to the end of the function, so the backend cannot be changed by another holder of the
  // lock while its statistics, cache and frame are read. Callers must have let go of their own
  // lock scope first.
  auto lock = state_lock(rs);
  Win32State& w = rs.win32->state();
  GraphicsBackend* backend = w.d3d8.backend.get();
  if (!backend) return;
  std::optional<std::string> statistics = backend->exit_statistics();
  if (!statistics) return;
  std::printf("%s\n", statistics->c_str());
  if (const auto& path = w.options.shader_cache) {
    // The result is the failure text; an empty optional means the cache was written.
    if (auto failure = backend->save_program_cache(*path)) {
      std::fprintf(stderr, "Failed to write shader cache %s: %s\n", path->c_str(), failure->c_str());
    } else {
      std::printf("Saved shader recipe cache to %s\n", path->c_str());
    }
  }
  if (!dump_path) return;
  auto frame = backend->read_back_frame();
  if (!frame) return;
  std::string ppm = "P6\n" + std::to_string(frame->width) + " " + std::to_string(frame->height) + "\n255\n";
  // Copies three of every four bytes, dropping the fourth, since a P6 image has three per pixel: a
  // 2x1 frame of 8 bytes gives 6. The bound skips an incomplete last pixel.
  for (size_t i = 0; i + 4 <= frame->bytes.size(); i += 4)
    ppm.append(reinterpret_cast<const char*>(&frame->bytes[i]), 3);
  std::ofstream out(*dump_path, std::ios::binary | std::ios::trunc);
  out.write(ppm.data(), std::streamsize(ppm.size()));
  out.close();
  // Checked after close, because buffered data may fail to reach the disk only then.
  if (!out) {
    std::fprintf(stderr, "Failed to write frame dump %s: %s\n", dump_path->c_str(), "write failed");
    return;
  }
  std::printf("Dumped %ux%u frame to %s\n", frame->width, frame->height, dump_path->c_str());
}

}  // namespace

// Copies what it needs in short lock scopes, with report_gles taking the lock itself in between.
// The exit code is read last and is empty when the guest recorded none.
std::optional<uint32_t> print_exit_report(RuntimeState& rs, const ExitRecord& record,
                                          const std::optional<std::string>& dump_path) {
  std::string line = exit_reason_line(record) + "\n";
  std::fputs(line.c_str(), stdout);
  std::vector<uint32_t> versions;
  uint64_t frames = 0;
  {
    auto lock = state_lock(rs);
    versions = rs.win32->state().d3d8_sdk_versions;
    frames = rs.win32->state().presented_frames;
  }
  if (!versions.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < versions.size(); ++i) {
      if (i) list += ", ";
      list += std::to_string(versions[i]);
    }
    list += "]";
    std::printf("Direct3DCreate8 calls: %s, Present frames: %llu\n", list.c_str(),
                static_cast<unsigned long long>(frames));
  }
  report_gles(rs, dump_path);
  std::optional<uint32_t> exit_code;
  {
    auto lock = state_lock(rs);
    exit_code = rs.win32->state().process.exit_code;
  }
  if (exit_code) std::printf("Guest ExitProcess code: %u\n", *exit_code);
  // Flushed before the trap goes to stderr, so the trap text follows the report when both streams
  // share a terminal or log.
  std::fflush(stdout);
  if (auto trap = trap_message(record.trap)) {
    std::string text = *trap + "\n";
    std::fputs(text.c_str(), stderr);
  }
  return exit_code;
}

// Failures before or during the run print one message and return 1; otherwise exit_status_for
// weighs the record against the guest's exit code.
int runtime_main(const std::vector<std::string>& args) {
  std::string program = program_name(args);
  for (const std::string& a : args) {
    if (!is_valid_utf8(a)) {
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
  // The entry address comes from the loaded AOT header, so it is known only after loading
  // succeeds.
  uint32_t entry = state->aot.header.entry_va;
  auto record = run_entry(state, entry, {});
  if (!record) {
    std::fprintf(stderr, "Execution error: %s\n", record.error().message().c_str());
    return 1;
  }
  std::optional<uint32_t> exit_code = print_exit_report(*state, *record, cl.dump_frame);
  // Drops this function's hold on the state before the status is returned; the record and exit
  // code are separate values and stay usable.
  state.reset();
  return exit_status_for(*record, exit_code);
}

}  // namespace kavrin
