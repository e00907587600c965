// The state every import handler shares behind the runtime state lock, with the kernel object
// handle table, module handles, TLS slots and the C runtime's buffered host files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "d3d8/context.h"
#include "runtime/options.h"
#include "runtime/win32/sdl2.h"

namespace kavrin {

inline constexpr uint32_t kFirstObjectHandle = 0x100;
inline constexpr uint32_t kProcessHeapHandle = 0x10000;
inline constexpr uint32_t kFirstModuleHandle = 0x76000000;
inline constexpr uint32_t kModuleHandleStep = 0x10000;
inline constexpr size_t kTlsInitialSlots = 64;
inline constexpr size_t kTlsMaxSlots = 1088;
inline constexpr size_t kHostFileBufferSize = 8192;

// Waits a handler leaves for the host call frame to perform once the lock is released.
struct SleepFor {
  uint32_t ms = 0;
};
struct WaitObject {
  uint32_t handle = 0;
  uint32_t timeout = 0;  // 0xFFFFFFFF = infinite
};
struct WaitEvent {
  uint64_t generation = 0;
  uint32_t handle = 0;
  uint32_t timeout = 0;
};
struct EnterSection {
  uint32_t address = 0;
};
struct SuspendSelf {
  uint32_t handle = 0;
};
using PendingWait = std::variant<std::monostate, SleepFor, WaitObject, WaitEvent, EnterSection, SuspendSelf>;

struct ThreadStartRequest {
  uint32_t handle = 0;
  uint32_t start_address = 0;
  uint32_t parameter = 0;
  uint32_t stack_top = 0;
  uint32_t thread_block = 0;
};

struct TimerStartRequest {
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t id = 0;
  uint32_t delay = 0;
  uint32_t callback = 0;
  uint32_t user_value = 0;
  bool periodic = false;
};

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

// One open C runtime file with its read-ahead buffer.
struct HostFile {
  std::vector<uint8_t> buffer;
  uint64_t read_pos = 0;
  uint64_t fill_end = 0;
  int fd = -1;
  uint32_t mode_flags = 0;
  uint8_t eof = 0;
  uint8_t error = 0;

  HostFile() = default;
  explicit HostFile(int f, uint32_t flags = 0) : fd(f), mode_flags(flags) {}
  HostFile(HostFile&& other) noexcept;
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile();
};

struct CriticalSectionRecord {
  uint64_t owner = 0;
  uint32_t count = 0;
};

// The parts of other areas the core reads; they grow with the areas that own them.
struct DirectInputPart {
  std::vector<ScriptKey> script_keys;
};
struct BinkPart {};
struct SoundPart {};
struct UiState {
  std::unique_ptr<SdlPlatform> platform;  // absent headless or without SDL2
  std::deque<std::array<uint32_t, 6>> messages;
  std::optional<uint32_t> main_window;
  std::optional<uint32_t> focus_window;
  std::array<uint8_t, 256> key_states{};
  uint32_t next_window = 0x20000;
  uint32_t quit_code = 0;
  int32_t cursor_counter = 0;
  uint32_t current_cursor = 0;
  uint16_t next_atom = 1;
  bool quit_posted = false;
};

struct Win32State {
  RuntimeOptions options;
  DirectInputPart dinput;
  UiState ui;
  PendingWait pending_wait;
  std::string current_dir;
  std::vector<bool> tls_in_use;
  std::vector<uint32_t> tls_values;
  D3d8Context d3d8;
  BinkPart bink;
  std::vector<uint32_t> d3d8_sdk_versions;
  std::vector<uint32_t> exit_callbacks;
  std::vector<ThreadStartRequest> thread_starts;
  std::vector<TimerStartRequest> timer_starts;
  std::vector<uint32_t> timer_kills;
  std::vector<uint64_t> resumes;
  std::optional<uint32_t> exit_code;
  std::optional<uint32_t> command_line_ptr;
  std::optional<uint32_t> environment_ptr;
  std::optional<uint32_t> fmode_ptr;
  std::optional<uint32_t> commode_ptr;
  std::optional<uint32_t> strtok_ptr;
  SoundPart sound;
  std::unordered_map<uint32_t, HandleEntry> handles;
  std::unordered_map<std::string, uint32_t> module_handles;
  std::unordered_map<uint32_t, HostFile> files;
  std::unordered_map<uint32_t, uint32_t> mapped_views;
  std::unordered_map<uint32_t, CriticalSectionRecord> critical_sections;
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<bool>>> timers;
  uint64_t presented_frames = 0;
  uint32_t next_handle = kFirstObjectHandle;
  uint32_t next_module_handle = kFirstModuleHandle;
  uint32_t unhandled_exception_filter = 0;
  uint32_t rand_state = 1;
  uint32_t next_timer_id = 1;
  int32_t main_thread_priority = 0;
  bool wake = false;
};

std::unique_ptr<Win32State> win32_state_new(const RuntimeOptions& options);
// The windowing part; loads SDL2 unless headless.
UiState ui_state_new(bool headless, uint32_t gamepad_flags);

uint32_t alloc_object_handle(Win32State& state, HandleEntry entry);
bool close_object_handle(Win32State& state, uint32_t handle);
HandleEntry* object_handle_get(Win32State& state, uint32_t handle);
uint32_t module_handle_for_name(Win32State& state, std::string_view name);
std::optional<std::string> module_by_handle(const Win32State& state, uint32_t handle, uint32_t image_base);
uint32_t tls_alloc(Win32State& state);

void file_handle_insert(Win32State& state, uint32_t key, HostFile file);
HostFile* file_handle_get(Win32State& state, uint32_t key);
bool close_file_handle(Win32State& state, uint32_t key);

size_t file_read(HostFile& file, uint8_t* destination, size_t n);
std::optional<uint8_t> file_getc(HostFile& file);
bool file_write(HostFile& file, const uint8_t* bytes, size_t n);
// 0 on success, else errno.
int file_sync_position(HostFile& file);

}  // namespace kavrin
