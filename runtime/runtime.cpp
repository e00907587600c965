#include "runtime/runtime.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>

#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "runtime/win32/write_watch.h"
#include "runtime/win32/d3d8.h"

namespace kavrin {

std::atomic<bool> g_split_workers{false};

namespace {

void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

timespec monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

Result<std::vector<uint8_t>, RuntimeError> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(RuntimeError::io(std::strerror(errno)));
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int e = errno;
      ::close(fd);
      return err(RuntimeError::io(std::strerror(e)));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  ::close(fd);
  return bytes;
}

// The loaded image's compiled code, by guest address.
CompiledFn aot_compiled_function(const AotImage& aot, uint32_t va) {
  return reinterpret_cast<CompiledFn>(const_cast<uint8_t*>(find_function(aot, va)));
}
const uint8_t* aot_code_start(const AotImage& aot) { return aot.code; }
uint64_t aot_code_size(const AotImage& aot) { return aot.code_size; }
uint32_t aot_entry_va(const AotImage& aot) { return aot.header.entry_va; }

bool is_data_import_dll(const std::string& dll) {
  std::string lower = ascii_lower(dll);
  return lower == "msvcrt.dll" || lower == "msvcr70.dll";
}

Result<uint32_t, RuntimeError> alloc_cell(RuntimeState& rs, uint64_t size) {
  auto block = heap_alloc(rs.heap, rs.arena, size, true);
  if (!block) return err(RuntimeError::heap(block.error().message()));
  return *block;
}

Result<Unit, RuntimeError> bind_imports(RuntimeState& rs, const PeImage& pe) {
  std::optional<uint32_t> cmdline_string;
  for (size_t i = 0; i < pe.imports.size(); ++i) {
    const PeImport& imp = pe.imports[i];
    uint32_t slot_value = import_thunk_address(i);
    bool by_name = !imp.name.is_ordinal();
    if (by_name && is_data_import_dll(imp.dll) && imp.name.name() == "_adjust_fdiv") {
      auto cell = alloc_cell(rs, 4);
      if (!cell) return err(cell.error());
      slot_value = *cell;
    } else if (by_name && is_data_import_dll(imp.dll) && imp.name.name() == "_acmdln") {
      if (!cmdline_string) {
        const std::string& text = rs.win32->options.command_line;
        auto block = alloc_cell(rs, text.size() + 1);
        if (!block) return err(block.error());
        auto written = arena_write_cstr(rs.arena, *block,
                                        {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        if (!written) return err(RuntimeError::from_arena(written.error()));
        cmdline_string = *block;
      }
      auto cell = alloc_cell(rs, 4);
      if (!cell) return err(cell.error());
      auto writable = arena_check_writable(rs.arena, *cell, 4);
      if (!writable) return err(RuntimeError::from_arena(writable.error()));
      std::memcpy(rs.arena.host(*cell), &*cmdline_string, 4);
      slot_value = *cell;
    }
    auto written = arena_write_u32_force(rs.arena, imp.iat_va, slot_value);
    if (!written) return err(RuntimeError::from_arena(written.error()));
    ImportHandler handler = lookup_import_handler(rs.registry, imp.dll, imp.name);
    rs.import_keys.try_emplace(ImportKey{ascii_lower(imp.dll), imp.name}, i);
    rs.imports.push_back(ImportEntry{imp.dll, imp.name, handler});
  }
  return Unit{};
}

}  // namespace

std::unique_lock<std::mutex> state_lock(RuntimeState& state) {
  return std::unique_lock<std::mutex>(state.state);
}

Result<LoadedRuntime, RuntimeError> runtime_load_file(const std::string& exe_path, const std::string& aot_path,
                                                     ImportRegistry registry, RuntimeOptions options) {
  auto bytes = read_whole_file(exe_path);
  if (!bytes) return err(bytes.error());
  return runtime_load(std::move(*bytes), aot_path, std::move(registry), std::move(options));
}

Result<LoadedRuntime, RuntimeError> runtime_load(std::vector<uint8_t> exe_bytes, const std::string& aot_path,
                                                ImportRegistry registry, RuntimeOptions options) {
  auto pe = parse_pe32(std::move(exe_bytes));
  if (!pe) return err(RuntimeError::pe(pe.error().message()));
  auto aot = load_aot_image(aot_path);
  if (!aot) return err(RuntimeError::loader(aot.error().message()));
  if (aot->header.source_sha1 != pe->sha1) {
    return err(RuntimeError::loader(LoaderError{LoaderErrorKind::Sha1Mismatch}.message()));
  }
  auto arena = arena_new();
  if (!arena) return err(RuntimeError::from_arena(arena.error()));
  if (auto mapped = map_image(*arena, *pe, pe->data); !mapped) return err(RuntimeError::from_arena(mapped.error()));
  if (auto teb = setup_teb_peb(*arena, pe->image_base); !teb) return err(RuntimeError::from_arena(teb.error()));

  auto rs = std::make_shared<RuntimeState>();
  rs->aot = std::move(*aot);
  rs->registry = std::move(registry);
  rs->arena = std::move(*arena);
  rs->arena_base = rs->arena.base;
  rs->image_base = pe->image_base;
  rs->win32 = win32_state_new(options);
  if (pe->imports.size() > kMaxImports) return err(RuntimeError::import_count(pe->imports.size()));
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

// ---- Services -------------------------------------------------------------------------------

HandlerEnv make_handler_env(RuntimeState& rs, GuestThreadState& thread) {
  Win32State& win32 = thread.held_state != nullptr ? *thread.held_state : *rs.win32;
  return HandlerEnv{rs.start,   rs.arena,        rs.heap,     rs.vmem,         win32,
                    rs.last_error, rs.aot,       rs.imports,  rs.import_keys,  rs.registry,
                    thread.trap, thread.first_error, thread.identity, rs.image_base};
}

namespace {

uint64_t ns_between(PerfClock::time_point a, PerfClock::time_point b) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

PerfImportLookup perf_lookup(const ImportTable& imports) {
  return [&imports](uint32_t index) -> std::optional<PerfImportLabel> {
    if (index >= imports.size()) return std::nullopt;
    return PerfImportLabel{imports[index].dll, &imports[index].name};
  };
}

}  // namespace

namespace {

// What one host call frame runs: an import by index, or a Direct3D COM method.
struct HostCall {
  bool com = false;
  uint32_t index = 0;
  uint32_t interface_id = 0;
  uint32_t method = 0;
};

void host_call_frame(GuestThreadState& thread, GuestContext& ctx, const HostCall& call) noexcept {
  RuntimeState& rs = *thread.runtime;
  if (thread.slot) thread_slot(*thread.slot).in_host.exchange(1);
  bool wake = false;
  PendingWait wait;
  std::vector<ThreadStartRequest> starts;
  std::vector<TimerStartRequest> timer_starts;
  std::vector<uint32_t> timer_kills;
  std::vector<uint64_t> resumes;
  bool had_wait = false;
  {
    PerfClock::time_point before_lock{};
    if (thread.perf) before_lock = PerfClock::now();
    auto lock = state_lock(rs);
    PerfClock::time_point locked{};
    if (thread.perf) locked = PerfClock::now();
    thread.lock_held = 1;
    thread.held_state = rs.win32.get();
    HandlerEnv env = make_handler_env(rs, thread);
    if (call.com) {
      d3d8_com_call(env, ctx, call.interface_id, call.method);
    } else {
      invoke_import(env, ctx, call.index);
    }
    Win32State& w = *rs.win32;
    wait = std::exchange(w.pending_wait, PendingWait{});
    had_wait = !std::holds_alternative<std::monostate>(wait);
    starts.swap(w.thread_starts);
    timer_starts.swap(w.timer_starts);
    timer_kills.swap(w.timer_kills);
    resumes.swap(w.resumes);
    wake = std::exchange(w.wake, false);
    thread.lock_held = 0;
    thread.held_state = nullptr;
    if (thread.perf) {
      try {
        ThreadPerf& perf = *thread.perf;
        perf.lock_ns += ns_between(before_lock, locked);
        uint64_t ns = ns_between(locked, PerfClock::now());
        if (call.com) {
          perf_count_com(perf, call.interface_id, call.method, ns);
        } else {
          perf_count_import(perf, call.index, ns);
        }
        if (!had_wait) perf_report(perf, *rs.perf_threads, perf_lookup(rs.imports), false, clock_ticks_per_second());
      } catch (...) {
        // A report that cannot be built is dropped; the guest goes on.
      }
    }
  }
  if (wake) broadcast_wakeup(rs);
  for (uint64_t index : resumes) resume_thread_slot(index);
  for (const auto& request : starts) spawn_guest_thread(thread.runtime, request);
  if (!timer_starts.empty() || !timer_kills.empty()) {
    apply_timer_requests(thread.runtime, std::move(timer_starts), std::move(timer_kills));
  }
  if (had_wait) {
    PerfClock::time_point before_wait{};
    if (thread.perf) before_wait = PerfClock::now();
    run_deferred_wait(rs, thread, ctx, wait);
    if (thread.perf) {
      try {
        ThreadPerf& perf = *thread.perf;
        const PerfClock::time_point after_wait = PerfClock::now();
        perf.wait_ns += ns_between(before_wait, after_wait);
        // A thread that mostly waits makes few calls: it reports by time, under the lock only
        // when a report is due.
        if (after_wait - perf.period_start >= std::chrono::seconds(1)) {
          auto lock = state_lock(rs);
          perf_report(perf, *rs.perf_threads, perf_lookup(rs.imports), true, clock_ticks_per_second());
        }
      } catch (...) {
      }
    }
  }
  if (thread.slot) {
    thread_slot(*thread.slot).in_host.exchange(0);
    park_while_suspended(*thread.slot, rs.exiting);
  }
}

}  // namespace

void host_call_frame_import(GuestThreadState& thread, GuestContext& ctx, uint32_t index) noexcept {
  host_call_frame(thread, ctx, HostCall{false, index, 0, 0});
}

void host_call_frame_com(GuestThreadState& thread, GuestContext& ctx, uint32_t interface_id,
                         uint32_t method) noexcept {
  host_call_frame(thread, ctx, HostCall{true, 0, interface_id, method});
}

void call_import(GuestContext* ctx, uint32_t index) noexcept {
  if (ctx == nullptr || ctx->services == nullptr || ctx->services->thread_state == nullptr) return;
  if (ctx->exit_reason != static_cast<uint32_t>(ExitReason::Running)) return;
  GuestThreadState& thread = *ctx->services->thread_state;
  RuntimeState& rs = *thread.runtime;
  if (rs.exiting.load() && thread.identity != kMainThreadId) {
    ctx->exit_reason = static_cast<uint32_t>(ExitReason::Halt);
    return;
  }
  if (thread.lock_held == 1) {
    HandlerEnv env = make_handler_env(rs, thread);
    invoke_import(env, *ctx, index);
    return;
  }
  host_call_frame_import(thread, *ctx, index);
}

void fill_service_table(ServiceTable& table, GuestThreadState& thread) {
  table.thread_state = &thread;
  table.call_va = call_va;
  table.call_import = call_import;
  table.call_com = call_com;
  table.materialize_flags = materialize_flags;
  table.x87_op = x87_op;
  table.cpuid = cpuid;
  table.rdtsc = rdtsc;
  table.unsupported_instruction = unsupported_instruction;
  table.service_nop = service_nop;
  table.rep_movs = rep_movs;
  table.rep_stos = rep_stos;
}

GuestContext make_main_context(const RuntimeState& state, uint32_t eip) {
  GuestContext ctx{};
  ctx.memory_base = reinterpret_cast<uint64_t>(state.arena_base);
  ctx.gpr[kEsp] = kMainStackPointer;
  ctx.eip = eip;
  ctx.fs_base = kTebAddress;
  ctx.gs_base = 0;
  ctx.eflags = 0x2;
  ctx.mxcsr = 0x1F80;
  ctx.x87_fcw = 0x027F;
  ctx.x87_ftw = 0xFFFF;
  return ctx;
}

// ---- Fault report ---------------------------------------------------------------------------

namespace {

std::atomic<uint64_t> g_fault_arena_start{0};
std::atomic<uint64_t> g_fault_arena_end{0};
std::atomic<uint64_t> g_fault_code_start{0};
std::atomic<uint64_t> g_fault_code_end{0};
std::atomic<GuestContext*> g_fault_context{nullptr};

struct LineBuffer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool full = false;

  void put(const char* text, size_t n) {
    if (full) return;
    if (length + n > capacity) {
      full = true;
      return;
    }
    std::memcpy(out + length, text, n);
    length += n;
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void hex16(uint64_t v) {
    char digits[16];
    for (int i = 15; i >= 0; --i) {
      digits[i] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    }
    put(digits, 16);
  }
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

void sigsegv_report(int signal, siginfo_t* info, void* context) {
  char line[320];
  uint64_t fault = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  uint64_t pc = 0;
  bool has_context = context != nullptr;
  if (has_context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    pc = uc->uc_mcontext.pc;
#endif
  }
  size_t n = format_fault_line(line, sizeof line, fault, has_context, pc);
  ssize_t ignored = ::write(2, line, n);
  (void)ignored;
  raise(signal);
}

}  // namespace

size_t format_fault_line(char* out, size_t capacity, uint64_t fault, bool has_context, uint64_t pc) {
  LineBuffer b{out, capacity};
  b.put("[SIGSEGV] host=0x");
  b.hex16(fault);
  uint64_t arena_start = g_fault_arena_start.load(std::memory_order_relaxed);
  uint64_t arena_end = g_fault_arena_end.load(std::memory_order_relaxed);
  if (arena_start != 0 && fault >= arena_start && fault < arena_end) {
    b.put(" guest=0x");
    b.hex16(fault - arena_start);
  } else {
    b.put(" (outside guest arena)");
  }
  if (has_context) {
    b.put(" rip=0x");
    b.hex16(pc);
    uint64_t code_start = g_fault_code_start.load(std::memory_order_relaxed);
    uint64_t code_end = g_fault_code_end.load(std::memory_order_relaxed);
    if (code_start != 0 && pc >= code_start && pc < code_end) {
      b.put(" code_off=0x");
      b.hex16(pc - code_start);
    }
  }
  if (GuestContext* ctx = g_fault_context.load(std::memory_order_relaxed)) {
    b.put(" eip=0x");
    b.hex16(ctx->eip);
  }
  b.put(" last_import=");
  size_t len = g_last_import.length;
  b.put(g_last_import.text, len < kLastImportCapacity ? len : kLastImportCapacity);
  b.put("\n");
  return b.length;
}

namespace {

void publish_fault_values(const RuntimeState& rs, GuestContext* ctx) {
  uint64_t arena = reinterpret_cast<uint64_t>(rs.arena_base);
  g_fault_arena_start = arena;
  g_fault_arena_end = saturating_add(arena, kGuestSpaceSize);
  uint64_t code = reinterpret_cast<uint64_t>(aot_code_start(rs.aot));
  g_fault_code_start = code;
  g_fault_code_end = code == 0 ? 0 : saturating_add(code, aot_code_size(rs.aot));
  g_fault_context = ctx;
}

void clear_fault_values() {
  g_fault_context = nullptr;
  g_fault_arena_start = 0;
  g_fault_arena_end = 0;
  g_fault_code_start = 0;
  g_fault_code_end = 0;
}

void shutdown(RuntimeState& rs) {
  rs.exiting = true;
  if (rs.adxm.active) adxm_notify_all(rs.adxm);
  resume_all_threads();
  rs.signal_word.fetch_add(1);
  futex_wake_all(rs.signal_word);
  rs.timer_word.fetch_add(1);
  futex_wake_all(rs.timer_word);
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  {
    std::lock_guard<std::mutex> guard(rs.threads_mutex);
    flags.swap(rs.threads);
  }
  for (int scan = 0; scan < 10; ++scan) {
    bool all = true;
    for (const auto& f : flags) {
      if (!f->load()) {
        all = false;
        break;
      }
    }
    if (all) break;
    timespec rest{0, 5'000'000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

Result<ExitRecord, RuntimeError> run_entry(const std::shared_ptr<RuntimeState>& state, uint32_t entry,
                                           const std::vector<uint32_t>& args) {
  RuntimeState& rs = *state;
  CompiledFn fn = aot_compiled_function(rs.aot, entry);
  if (fn == nullptr) return err(RuntimeError::entry_va(entry));
  rs.exiting = false;

  GuestContext ctx = make_main_context(rs, entry);
  {
    auto lock = state_lock(rs);
    std::vector<uint32_t> words(args.rbegin(), args.rend());
    words.push_back(kReturnSentinel);
    for (uint32_t word : words) {
      uint32_t esp = ctx.gpr[kEsp];
      if (esp < 4) return err(RuntimeError::from_arena(ArenaError{ArenaErrorKind::NullGuard, 0}));
      esp -= 4;
      auto ok = arena_check_writable(rs.arena, esp, 4);
      if (!ok) return err(RuntimeError::from_arena(ok.error()));
      std::memcpy(rs.arena.host(esp), &word, 4);
      ctx.gpr[kEsp] = esp;
    }
  }

  GuestThreadState thread;
  thread.runtime = state;
  thread.identity = kMainThreadId;
  if (perf_enabled()) thread.perf = new_thread_perf(std::nullopt);
  ServiceTable table;
  fill_service_table(table, thread);
  ctx.services = &table;

  publish_fault_values(rs, &ctx);
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = sigsegv_report;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // Through write watching, so that restoring the previous handler keeps watching for the
  // guest threads still running.
  bool installed = write_watch_sigaction(action, &previous);

  pin_main_thread();
  fn(&ctx);

  if (installed) write_watch_sigaction(previous, nullptr);
  clear_fault_values();
  shutdown(rs);

  if (thread.first_error) return err(std::move(*thread.first_error));
  uint32_t reason = ctx.exit_reason;
  if (reason > 7) {
    reason = static_cast<uint32_t>(ExitReason::HostTrap);
  } else if (reason == 0) {
    reason = ctx.eip == kReturnSentinel ? static_cast<uint32_t>(ExitReason::Returned) : 0;
  }
  ExitRecord record{thread.trap, reason, ctx.exit_detail, ctx.gpr[kEax], ctx.eip, ctx.gpr[kEsp]};
  thread.runtime.reset();
  return record;
}

// ---- Exit report and the program ------------------------------------------------------------

std::string exit_reason_line(const ExitRecord& r) {
  char buf[192];
  std::snprintf(buf, sizeof buf, "Exit reason: %s (detail=0x%08x, EAX=0x%08x, EIP=0x%08x, ESP=0x%08x)",
                exit_reason_name(r.reason), r.detail, r.eax, r.eip, r.esp);
  return buf;
}

int exit_status_for(const ExitRecord& record, std::optional<uint32_t> exit_code) {
  if (!std::holds_alternative<std::monostate>(record.trap)) return 1;
  if (record.reason == static_cast<uint32_t>(ExitReason::Returned) ||
      record.reason == static_cast<uint32_t>(ExitReason::Halt)) {
    return static_cast<int>(exit_code.value_or(0) & 0xFF);
  }
  return 1;
}

int print_exit_report(RuntimeState& rs, const ExitRecord& record, const std::optional<std::string>&) {
  std::string line = exit_reason_line(record) + "\n";
  std::fputs(line.c_str(), stdout);
  std::vector<uint32_t> versions;
  uint64_t frames = 0;
  {
    auto lock = state_lock(rs);
    versions = rs.win32->d3d8_sdk_versions;
    frames = rs.win32->presented_frames;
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
  // The GLES statistics, shader-cache save and frame dump need the GLES backend, which this
  // build never starts: the null backend is in use for the whole run.
  std::optional<uint32_t> exit_code;
  {
    auto lock = state_lock(rs);
    exit_code = rs.win32->exit_code;
  }
  if (exit_code) std::printf("Guest ExitProcess code: %u\n", *exit_code);
  std::fflush(stdout);
  if (auto trap = trap_message(record.trap)) {
    std::string text = *trap + "\n";
    std::fputs(text.c_str(), stderr);
  }
  return exit_status_for(record, exit_code);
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
    return failure->status;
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
  uint32_t entry = aot_entry_va(state->aot);
  auto record = run_entry(state, entry, {});
  if (!record) {
    std::fprintf(stderr, "Execution error: %s\n", record.error().message().c_str());
    return 1;
  }
  int status = print_exit_report(*state, *record, cl.dump_frame);
  state.reset();
  return status;
}

}  // namespace kavrin
