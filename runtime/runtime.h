// The loaded runtime: shared state, loading with import binding, the main-thread run with its
// fault report and shutdown, the host call frame around every handler, and the exit report.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guest_abi.h"
#include "core/pe.h"
#include "runtime/adxm.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/imports.h"
#include "runtime/loader.h"
#include "runtime/options.h"
#include "runtime/perf.h"
#include "runtime/system_layer.h"

namespace kavrin {

inline constexpr uint64_t kMainThreadId = 1;

// One pending multimedia timer of the timer thread.
struct TimerEntry {
  timespec period{};
  timespec deadline{};
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t id = 0;
  uint32_t callback = 0;
  uint32_t user = 0;
  bool periodic = false;
  TimerAction action = TimerAction::Call;
};

struct RuntimeState {
  AdxmMutex adxm;
  AotImage aot;
  timespec start{};
  ImportRegistry registry;
  uint8_t* arena_base = nullptr;
  std::mutex state;  // guards win32 and every field up to last_error
  std::unique_ptr<SystemLayer> win32;
  ImportTable imports;
  GuestArena arena;
  ImportKeyMap import_keys;
  GuestHeap heap;
  VirtualAllocator vmem;
  uint32_t last_error = 0;
  std::mutex threads_mutex;
  std::vector<std::shared_ptr<std::atomic<bool>>> threads;  // completion flags of guest threads
  std::shared_ptr<PerfThreadList> perf_threads = std::make_shared<PerfThreadList>();
  uint32_t image_base = 0;
  // By import index, made at load and never changed afterwards: read without the lock.
  std::vector<UnlockedImport> unlocked_imports;
  // The rows generated code calls through, by import index, made at load: `import_rows` with the
  // typed entries of unlocked handlers, `framed_import_rows` all call_import (timed threads).
  std::vector<ImportRow> import_rows;
  std::vector<ImportRow> framed_import_rows;
  std::atomic<uint32_t> signal_word{0};
  std::atomic<uint32_t> signal_sleepers{0};  // threads asleep on signal_word
  std::atomic<uint32_t> timer_word{0};
  std::atomic<bool> exiting{false};
  std::mutex timer_mutex;  // guards timers and timer_started
  std::vector<TimerEntry> timers;
  bool timer_started = false;
};

// Set once by loading when the guest's worker threads get their own CPU: only with the ADX
// lock routines found and KAVRIN_SPLIT_WORKERS exactly "1".
extern std::atomic<bool> g_split_workers;

struct LoadedRuntime {
  PeImage pe;
  std::shared_ptr<RuntimeState> state;
};

// Loads the executable and its AOT image and binds its imports against `registry`, with the layer
// `make_layer` builds answering for the Windows side once the image is accepted
// (runtime/win32/program.h puts the two together).
using MakeSystemLayer = std::function<std::unique_ptr<SystemLayer>()>;
Result<LoadedRuntime, RuntimeError> runtime_load_with(std::vector<uint8_t> exe_bytes, const std::string& aot_path,
                                                     ImportRegistry registry, const MakeSystemLayer& make_layer);
Result<std::vector<uint8_t>, RuntimeError> read_exe_file(const std::string& path);

// The state lock; a holder that died while holding it leaves the state as it was.
std::unique_lock<std::mutex> state_lock(RuntimeState& state);

// Per host thread that runs guest code; slot 0 of its service table.
struct GuestThreadState {
  uint32_t lock_held = 0;
  Win32State* held_state = nullptr;
  std::unique_lock<std::mutex>* held_lock = nullptr;  // the frame's lock, let go by nested calls
  std::optional<ThreadPerf> perf;
  TrapRecord trap;
  std::optional<timespec> yield_last;
  uint32_t yield_count = 0;
  std::optional<RuntimeError> first_error;
  std::shared_ptr<RuntimeState> runtime;
  uint64_t identity = kMainThreadId;
  std::optional<uint64_t> slot;  // suspend slot of a guest thread
  bool sentinel_reached = false;  // an indirect transfer reached the return sentinel
  std::optional<HandlerEnv> unlocked_env;  // made at the first unlocked import, kept after
  InlineImportData inline_imports;         // what this thread's service table points to
};

struct ExitRecord {
  TrapRecord trap;
  uint32_t reason = 0;
  uint32_t detail = 0;
  uint32_t eax = 0;
  uint32_t eip = 0;
  uint32_t esp = 0;
};

// A GuestContext ready to start at `eip` on the main stack.
GuestContext make_main_context(const RuntimeState& state, uint32_t eip);
// Every service slot filled for a thread whose state is `thread`.
void fill_service_table(ServiceTable& table, GuestThreadState& thread);

Result<ExitRecord, RuntimeError> run_entry(const std::shared_ptr<RuntimeState>& state, uint32_t entry,
                                           const std::vector<uint32_t>& args);

// Runs the import's handler (or the COM method) with the state lock held, then does the
// after-call work unlocked: in a frame of its own, or, when the thread already holds the lock
// (guest code a handler runs), letting that lock go for the work.
void host_call_import(GuestThreadState& thread, GuestContext& ctx, uint32_t index) noexcept;
void host_call_com(GuestThreadState& thread, GuestContext& ctx, uint32_t interface_id, uint32_t method) noexcept;

HandlerEnv make_handler_env(RuntimeState& state, GuestThreadState& thread);

// Services of generated code.
KAVRIN_SERVICE_ABI void call_import(GuestContext* ctx, uint32_t index) noexcept;

// The environment an unlocked import runs in: a running thread's, once made, and a guest thread's
// only while the process is not ending. None: call_import decides from the start.
[[gnu::always_inline]] inline HandlerEnv* unlocked_env_of(GuestContext* ctx) {
  if (ctx == nullptr || ctx->exit_reason != static_cast<uint32_t>(ExitReason::Running)) return nullptr;
  GuestThreadState& thread = *ctx->services->thread_state;
  if (!thread.unlocked_env || (thread.identity != kMainThreadId && thread.runtime->exiting.load())) return nullptr;
  return &*thread.unlocked_env;
}

// The guest address a host fault address stands for: inside the arena or its guard bands (which
// catch a guest address that wrapped past either end), nothing elsewhere.
std::optional<uint32_t> guest_address_of_fault(uint64_t fault, uint64_t arena_start);
// The fault report line for a SIGSEGV; exposed for tests. Returns its length.
size_t format_fault_line(char* out, size_t capacity, uint64_t fault_address, bool has_context, uint64_t pc);

// The exit report's first line, without the newline.
std::string exit_reason_line(const ExitRecord& record);
// The process status for a finished run.
int exit_status_for(const ExitRecord& record, std::optional<uint32_t> exit_code);

// Between the runtime's own files: import binding (binding.cpp) and the fault report's
// installation around the entry run (fault_report.cpp).
Result<Unit, RuntimeError> bind_imports(RuntimeState& rs, const PeImage& pe);
bool install_fault_report(const RuntimeState& rs, GuestContext* ctx, struct sigaction* previous);
void remove_fault_report(bool installed, const struct sigaction& previous);

}  // namespace kavrin
