// The kernel32 part of the Win32 state: the kernel objects behind handles, the waits a handler
// may leave, and the records of the process, threads, timers, directories and file mappings.
// No handler is declared here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/guest_map.h"
#include "runtime/system_layer.h"

namespace kavrin {

inline constexpr uint32_t kFirstObjectHandle = 0x100;
inline constexpr uint32_t kProcessHeapHandle = 0x10000;

struct FindEntry {
  std::string name;
  uint64_t size = 0;
  bool directory = false;
};

// Kernel objects, one kind per alternative.
struct ThreadObject {
  uint32_t exit_code = 259;
  bool finished = false;
  bool suspended = false;
  int32_t priority = 0;
  std::optional<uint64_t> slot;
  std::optional<uint32_t> host_tid;
};
struct FileObject {
  int fd = -1;
  std::string host_path;
  FileObject() = default;
  FileObject(int f, std::string p) : fd(f), host_path(std::move(p)) {}
  FileObject(FileObject&& other) noexcept : fd(other.fd), host_path(std::move(other.host_path)) { other.fd = -1; }
  FileObject& operator=(FileObject&& other) noexcept;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  ~FileObject();
};
struct FileMappingObject {
  std::vector<uint8_t> bytes;
  uint64_t zero_length = 0;  // a mapping without a file: its length in zero bytes, none held
};
struct FindObject {
  std::vector<FindEntry> entries;
  size_t next = 0;
};
struct EventObject {
  bool manual_reset = false;
  bool signalled = false;
  uint64_t pulse_count = 0;
};
struct MutexObject {
  uint64_t owner = 0;  // 0 = free
  uint32_t count = 0;
};
struct ModuleObject {
  std::string name;  // lower-cased
};
struct HeapObject {};
using HandleEntry = std::variant<ThreadObject, FileObject, FileMappingObject, FindObject, EventObject,
                                 MutexObject, ModuleObject, HeapObject>;

// What WaitForSingleObject answers.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// The kinds of wait a handler may leave; each completes itself under the state lock.
struct SleepFor final : DeferredWait {
  explicit SleepFor(uint32_t milliseconds) : ms(milliseconds) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  std::optional<uint32_t> timeout_ms() const override { return ms; }
  bool yields() const override { return ms == 0; }
  uint32_t ms = 0;
};
// A Thread or Mutex that was not ready.
struct WaitObject final : DeferredWait {
  WaitObject(uint32_t h, uint32_t t) : handle(h), timeout(t) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  std::optional<uint32_t> timeout_ms() const override;
  uint32_t handle = 0;
  uint32_t timeout = 0;  // 0xFFFFFFFF = infinite
};
// An Event that was not signalled: a pulse after `generation` ends it too.
struct WaitEvent final : DeferredWait {
  WaitEvent(uint64_t g, uint32_t h, uint32_t t) : generation(g), handle(h), timeout(t) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  std::optional<uint32_t> timeout_ms() const override;
  uint64_t generation = 0;
  uint32_t handle = 0;
  uint32_t timeout = 0;
};
struct EnterSection final : DeferredWait {
  explicit EnterSection(uint32_t a) : address(a) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  uint32_t address = 0;
};
// SuspendThread of the calling thread: until another thread resumes it.
struct SuspendSelf final : DeferredWait {
  explicit SuspendSelf(uint32_t h) : handle(h) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  uint32_t handle = 0;
};
// GetMessageA with nothing to take: it waits for a matching message with the lock released.
struct MessageWait final : DeferredWait {
  MessageWait(uint32_t m, uint32_t h, uint32_t lo, uint32_t hi) : msg(m), hwnd(h), min(lo), max(hi) {}
  bool try_complete(HandlerEnv& env, GuestContext& ctx) const override;
  int64_t slice_ns() const override;
  uint32_t msg = 0;  // where the MSG goes
  uint32_t hwnd = 0;
  uint32_t min = 0;
  uint32_t max = 0;
};
using PendingWait =
    std::variant<std::monostate, SleepFor, WaitObject, WaitEvent, EnterSection, SuspendSelf, MessageWait>;

struct CriticalSectionRecord {
  uint64_t owner = 0;
  uint32_t count = 0;
};

// The synchronisation area's part of the Win32 state.
struct SyncPart {
  PendingWait pending_wait;
  std::unordered_map<uint32_t, CriticalSectionRecord> critical_sections;  // by guest address
  bool wake = false;  // raise the wake signal after the call
};

// The wait the last handler left, taken out of the slot; none when it left none.
std::unique_ptr<DeferredWait> take_pending_wait(SyncPart& sync);

inline constexpr size_t kTlsInitialSlots = 64;
inline constexpr size_t kTlsMaxSlots = 1088;

// The threads area's part of the Win32 state.
struct ThreadPart {
  std::vector<ThreadStartRequest> thread_starts;  // started by the host call frame
  std::vector<uint64_t> resumes;                  // suspend slots to wake after the call
  std::vector<bool> tls_in_use = std::vector<bool>(kTlsInitialSlots, false);
  std::vector<uint32_t> tls_values = std::vector<uint32_t>(kTlsInitialSlots, 0);
  int32_t main_thread_priority = 0;
};

// The process area's part of the Win32 state.
struct ProcessPart {
  std::unordered_map<std::string, uint32_t> modules;  // normalised name -> module handle
  uint32_t next_module_handle = kFirstModuleHandle;
  std::optional<uint32_t> exit_code;
  std::optional<uint32_t> command_line_cache;
  std::optional<uint32_t> environment_cache;
  uint32_t unhandled_exception_filter = 0;
};

// Time since the runtime's start instant (0 when the clock reads earlier): the one time base of
// tick counts and message times.
int64_t elapsed_ns(const timespec& start);
uint32_t ms_since_start(const timespec& start);

// The time area's part of the Win32 state.
struct TimePart {
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<bool>>> timers;  // live timers by id
  std::vector<TimerStartRequest> timer_starts;  // handed to the timer thread after the call
  std::vector<uint32_t> timer_kills;
  uint32_t next_timer_id = 1;
};

// The directories area's part of the Win32 state.
struct DirectoryPart {
  std::string current_dir;  // host path, the game directory at start
};

// The file mappings area's part of the Win32 state.
struct MappingPart {
  std::unordered_map<uint32_t, uint32_t> mapped_views;  // view address -> size of its reservation
};

struct Win32State;
ProcessPart& process_of(Win32State& state);
SyncPart& sync_of(Win32State& state);
ThreadPart& threads_of(Win32State& state);
TimePart& time_of(Win32State& state);
DirectoryPart& directory_of(Win32State& state);
MappingPart& mapping_of(Win32State& state);

uint32_t alloc_object_handle(Win32State& state, HandleEntry entry);
bool close_object_handle(Win32State& state, uint32_t handle);
HandleEntry* object_handle_get(Win32State& state, uint32_t handle);
// The handle of a module by name, handed out at first ask; none once the handle region is full.
std::optional<uint32_t> module_handle_for_name(Win32State& state, std::string_view name);
std::optional<std::string> module_by_handle(const Win32State& state, uint32_t handle, uint32_t image_base);
uint32_t tls_alloc(Win32State& state);

}  // namespace kavrin
