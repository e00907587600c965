// The state every import handler shares behind the runtime state lock: the kernel object handle
// table, module handles, TLS slots and the C runtime's buffered host files, and one part per
// area, declared in the area's header.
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
#include "runtime/system_layer.h"
#include "runtime/win32/binkw32.h"
#include "runtime/win32/dinput8_state.h"
#include "runtime/win32/dsound_state.h"
#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/kernel32_file.h"
#include "runtime/win32/kernel32_find.h"
#include "runtime/win32/kernel32_locale.h"
#include "runtime/win32/kernel32_mapping.h"
#include "runtime/win32/kernel32_process.h"
#include "runtime/win32/kernel32_sync.h"
#include "runtime/win32/kernel32_thread.h"
#include "runtime/win32/kernel32_time.h"
#include "runtime/win32/msvcrt_math.h"
#include "runtime/win32/msvcrt_startup.h"
#include "runtime/win32/msvcrt_string.h"
#include "runtime/win32/sdl2.h"
#include "runtime/win32/user32_window.h"

namespace kavrin {

inline constexpr uint32_t kFirstObjectHandle = 0x100;
inline constexpr uint32_t kProcessHeapHandle = 0x10000;
inline constexpr size_t kHostFileBufferSize = 8192;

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

// The state behind the runtime state lock that every handler shares: the kernel object handle
// table and the C runtime's host files, then one part per area, each owned by its area. It is the
// Windows layer the runtime core holds.
struct Win32State final : SystemLayer {
  Win32State& state() override { return *this; }
  bool traces_imports() const override { return options.trace_imports; }
  AfterCall take_after_call() override;
  void call_com(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t method) override;
  void thread_started(uint32_t handle, std::optional<uint64_t> slot, uint32_t host_tid) override;
  std::optional<int32_t> start_priority(uint32_t handle) override;
  void thread_finished(uint32_t handle, uint32_t exit_code) override;
  bool signal_timer_event(uint32_t handle, TimerAction action) override;

  RuntimeOptions options;
  std::unordered_map<uint32_t, HandleEntry> handles;
  uint32_t next_handle = kFirstObjectHandle;
  std::unordered_map<uint32_t, HostFile> crt_files;  // by guest FILE address

  ProcessPart process;
  SyncPart sync;
  ThreadPart threads;
  TimePart time;
  FilePart file;
  DirectoryPart directory;
  FindPart find;
  MappingPart mapping;
  LocalePart locale;
  CrtStartupPart crt_startup;
  CrtStringPart crt_string;
  CrtMathPart crt_math;
  UiState ui;
  DirectInputPart dinput;
  D3d8Context d3d8;
  std::vector<uint32_t> d3d8_sdk_versions;  // of every Direct3DCreate8 call
  uint64_t presented_frames = 0;
  BinkPart bink;
  SoundState sound;  // last: its audio device stops before the rest goes
};

std::unique_ptr<Win32State> win32_state_new(const RuntimeOptions& options);

uint32_t alloc_object_handle(Win32State& state, HandleEntry entry);
bool close_object_handle(Win32State& state, uint32_t handle);
HandleEntry* object_handle_get(Win32State& state, uint32_t handle);
// The handle of a module by name, handed out at first ask; none once the handle region is full.
std::optional<uint32_t> module_handle_for_name(Win32State& state, std::string_view name);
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
// Host reads made by file_read and file_getc in this process so far (a test seam).
uint64_t host_file_reads();

}  // namespace kavrin
