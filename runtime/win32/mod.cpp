// The state every import handler shares: the handle table, the buffered host files and the area parts.
#include "runtime/win32/mod.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/ascii.h"
#include "core/host_io.h"
#include "d3d8/backend.h"
#include "runtime/win32/com.h"
#include "runtime/win32/kernel32_sync.h"
#include "runtime/win32/kernel32_thread.h"

namespace kavrin {

// Holds the state behind the import handlers and the operations on it: object and module handles,
// TLS slots, and host files with a read buffer. Handlers reach their own area through small
// accessor functions, and handles map to variant entries that callers narrow to the type they
// expect. A file object owns its descriptor, and moving it leaves -1 behind so that it is closed
// once. Calls that affect threads or timers only queue work in the state, which take_after_call
// then hands over in one piece.
FileObject& FileObject::operator=(FileObject&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    host_path = std::move(other.host_path);
    other.fd = -1;
  }
  return *this;
}

FileObject::~FileObject() {
  if (fd >= 0) ::close(fd);
}

HostFile::HostFile(HostFile&& other) noexcept
    : buffer(std::move(other.buffer)),
      read_pos(other.read_pos),
      fill_end(other.fill_end),
      fd(other.fd),
      mode_flags(other.mode_flags),
      eof(other.eof),
      error(other.error) {
  // The moved-from file must give up the descriptor, or its destructor would close the one now
  // owned here.
  other.fd = -1;
}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  // Without this test, assigning a file to itself would close its own descriptor.
  if (this != &other) {
    // The old descriptor is closed before it is overwritten; after that nothing would refer to it.
    if (fd >= 0) ::close(fd);
    buffer = std::move(other.buffer);
    read_pos = other.read_pos;
    fill_end = other.fill_end;
    fd = other.fd;
    mode_flags = other.mode_flags;
    eof = other.eof;
    error = other.error;
    other.fd = -1;
  }
  return *this;
}

HostFile::~HostFile() {
  if (fd >= 0) ::close(fd);
}

// The accessors from here on let a handler work on one area of the state by reference, so changes
// made through them are seen by every other user of that state.
const RuntimeOptions& win32::options_of(const Win32State& state) { return state.options; }
D3d8Context& d3d8_of(Win32State& state) { return state.d3d8; }
// The returned count includes the frame just presented, so the first call gives 1 on a fresh
// count.
uint64_t count_presented_frame(Win32State& state) { return ++state.presented_frames; }
void note_d3d8_sdk_version(Win32State& state, uint32_t version) { state.d3d8_sdk_versions.push_back(version); }
uint64_t presented_frames(const Win32State& state) { return state.presented_frames; }
ProcessPart& process_of(Win32State& state) { return state.process; }
SyncPart& sync_of(Win32State& state) { return state.sync; }
ThreadPart& threads_of(Win32State& state) { return state.threads; }
TimePart& time_of(Win32State& state) { return state.time; }
DirectoryPart& directory_of(Win32State& state) { return state.directory; }
MappingPart& mapping_of(Win32State& state) { return state.mapping; }
CrtStartupPart& crt_startup_of(Win32State& state) { return state.crt_startup; }
CrtStringPart& crt_string_of(Win32State& state) { return state.crt_string; }
CrtMathPart& crt_math_of(Win32State& state) { return state.crt_math; }
UiState& ui_of(Win32State& state) { return state.ui; }
DirectInputPart& dinput_of(Win32State& state) { return state.dinput; }
BinkPart& bink_of(Win32State& state) { return state.bink; }
SoundState& sound_of(Win32State& state) { return state.sound; }

// Builds the state from the options, which are copied in first.
std::unique_ptr<Win32State> win32_state_new(const RuntimeOptions& options) {
  auto state = std::make_unique<Win32State>();
  state->options = options;
  state->directory.current_dir = options.game_dir;
  state->dinput.script_keys = options.script_keys;
  // Starts on the null backend. The trace option is set afterwards because this assignment
  // replaces the whole context.
  state->d3d8 = d3d8_context_new(std::make_unique<NullBackend>());
  state->d3d8.trace = options.trace_d3d8;
  // Each option adds its own flag, and the combined word goes to load_sdl through ui_state_new.
  uint32_t gamepad_flags = (options.no_gamepad ? kGamepadFlagNoGamepad : 0) |
                           (options.nintendo_buttons ? kGamepadFlagNintendoButtons : 0) |
                           (options.swap_shoulders ? kGamepadFlagSwapShoulders : 0);
  state->ui = ui_state_new(options.headless, gamepad_flags);
  state->sound = mixer_new();
  return state;
}

UiState ui_state_new(bool headless, uint32_t gamepad_flags) {
  UiState ui;
  ui.platform = load_sdl(headless, gamepad_flags);
  return ui;
}

// Takes the next number without looking for closed ones to reuse, so a stale guest handle does not
// soon name a new object.
uint32_t alloc_object_handle(Win32State& state, HandleEntry entry) {
  uint32_t handle = state.next_handle;
  // Steps from 0xFFFF straight to 0x10001, leaving out 0x10000.
  state.next_handle = handle == 0xFFFF ? 0x10001 : handle + 1;
  state.handles.insert_or_assign(handle, std::move(entry));
  return handle;
}

bool close_object_handle(Win32State& state, uint32_t handle) {
  auto it = state.handles.find(handle);
  if (it == state.handles.end()) return false;
  // The name must leave the module map as well, or module_handle_for_name would keep returning the
  // closed handle. It is read from the entry, so this comes before the erase.
  if (auto* module = std::get_if<ModuleObject>(&it->second)) state.process.modules.erase(module->name);
  state.handles.erase(it);
  return true;
}

HandleEntry* object_handle_get(Win32State& state, uint32_t handle) {
  auto it = state.handles.find(handle);
  return it == state.handles.end() ? nullptr : &it->second;
}

// Returns the same handle for every spelling of a module name: directory, letter case and a
// missing extension make no difference. "C:\Game\FOO" and "foo.dll" both look up "foo.dll".
std::optional<uint32_t> module_handle_for_name(Win32State& state, std::string_view name) {
  size_t sep = name.find_last_of("\\/");
  std::string base(sep == std::string_view::npos ? name : name.substr(sep + 1));
  base = ascii_lower(base);
  // A dot anywhere in the base name counts as an extension, so "foo.drv" stays as it is.
  if (base.find('.') == std::string::npos) base += ".dll";
  auto it = state.process.modules.find(base);
  if (it != state.process.modules.end()) return it->second;
  uint32_t handle = state.process.next_module_handle;
  // Module handles come from their own range; once it is used up, new names get none while known
  // names still resolve.
  if (handle >= kModuleHandleEnd) return std::nullopt;
  state.process.next_module_handle += kModuleHandleStep;
  state.process.modules.emplace(base, handle);
  // Entered in both maps, so that the name finds the handle and module_by_handle finds the name.
  state.handles.insert_or_assign(handle, HandleEntry{ModuleObject{base}});
  return handle;
}

std::optional<std::string> module_by_handle(const Win32State& state, uint32_t handle, uint32_t image_base) {
  // Handle 0 and the image base both mean the program itself, which needs no table entry.
  if (handle == 0 || handle == image_base) return state.options.module_name;
  auto it = state.handles.find(handle);
  if (it == state.handles.end()) return std::nullopt;
  if (const auto* module = std::get_if<ModuleObject>(&it->second)) return module->name;
  // The handle exists but belongs to an object that is not a module.
  return std::nullopt;
}

// Reuses the lowest free slot before growing. With slots 0 and 2 in use, the next index is 1.
uint32_t tls_alloc(Win32State& state) {
  for (size_t i = 0; i < state.threads.tls_in_use.size(); ++i) {
    if (!state.threads.tls_in_use[i]) {
      state.threads.tls_in_use[i] = true;
      // A reused slot must read as 0, as a new one does.
      state.threads.tls_values[i] = 0;
      return static_cast<uint32_t>(i);
    }
  }
  // This is the value TlsAlloc compares with to report failure. Reaching it means that all
  // kTlsMaxSlots slots are in use.
  if (state.threads.tls_in_use.size() >= kTlsMaxSlots) return 0xFFFFFFFF;
  state.threads.tls_in_use.push_back(true);
  // Both vectors grow together, because one index is used for the two of them.
  state.threads.tls_values.push_back(0);
  return static_cast<uint32_t>(state.threads.tls_in_use.size() - 1);
}

void file_handle_insert(Win32State& state, uint32_t key, HostFile file) {
  // A file already stored under the key is replaced, and the move assignment closes its
  // descriptor.
  state.crt_files.insert_or_assign(key, std::move(file));
}

HostFile* file_handle_get(Win32State& state, uint32_t key) {
  auto it = state.crt_files.find(key);
  return it == state.crt_files.end() ? nullptr : &it->second;
}

bool close_file_handle(Win32State& state, uint32_t key) {
  // Erasing the entry runs the destructor of HostFile, which closes the descriptor. False means
  // that the key was unknown.
  return state.crt_files.erase(key) != 0;
}

namespace {

// Allocates on first use, so a file read only in large blocks has no buffer.
void ensure_buffer(HostFile& file) {
  if (file.buffer.size() != kHostFileBufferSize) file.buffer.assign(kHostFileBufferSize, 0);
}

std::atomic<uint64_t> g_host_file_reads{0};

// One host read, repeated when a signal interrupts it.
ssize_t read_once(int fd, uint8_t* to, size_t n) {
  // Counts one per request, including those that fail or hit the end of the file. Relaxed order is
  // enough, as the counter guards no other data.
  g_host_file_reads.fetch_add(1, std::memory_order_relaxed);
  return read_retrying(fd, to, n);
}

}  // namespace

uint64_t host_file_reads() { return g_host_file_reads.load(std::memory_order_relaxed); }

// Serves buffered bytes first and then reads from the host until n bytes are there or the file
// ends. The unread bytes lie between read_pos and fill_end, and the host offset is ahead of the
// guest's position by that many. The result is below n only after an end of file or an error,
// which is noted in the file.
size_t file_read(HostFile& file, uint8_t* destination, size_t n) {
  size_t delivered = 0;
  uint64_t unread = file.fill_end - file.read_pos;
  if (unread > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, unread));
    std::copy_n(file.buffer.data() + file.read_pos, take, destination);
    file.read_pos += take;
    delivered = take;
    if (delivered == n) return n;
  } else if (n == 0) {
    return 0;
  }
  while (delivered < n) {
    size_t remaining = n - delivered;
    ssize_t got;
    // A large remainder goes straight to the destination and skips a copy. The buffer is empty by
    // now, so read_pos and fill_end stay equal and still correct.
    if (remaining >= kHostFileBufferSize) {
      got = read_once(file.fd, destination + delivered, remaining);
      if (got > 0) {
        delivered += static_cast<size_t>(got);
        continue;
      }
    } else {
      ensure_buffer(file);
      got = read_once(file.fd, file.buffer.data(), kHostFileBufferSize);
      if (got > 0) {
        // Only what is asked for is copied out and the rest stays for the next read. With 4 bytes
        // unread and 10 wanted, a full refill gives the other 6 and leaves read_pos at 6.
        size_t take = std::min(remaining, static_cast<size_t>(got));
        std::copy_n(file.buffer.data(), take, destination + delivered);
        file.read_pos = take;
        file.fill_end = static_cast<uint64_t>(got);
        delivered += take;
        continue;
      }
    }
    if (got < 0) {
      file.error = 1;
    } else {
      file.eof = 1;
    }
    // Bytes delivered before the error or the end still count for the caller.
    return delivered;
  }
  return n;
}

// None stands for both end of file and error; the eof and error fields tell them apart.
std::optional<uint8_t> file_getc(HostFile& file) {
  if (file.read_pos < file.fill_end) return file.buffer[file.read_pos++];
  ensure_buffer(file);
  ssize_t got = read_once(file.fd, file.buffer.data(), kHostFileBufferSize);
  if (got < 0) {
    file.error = 1;
    return std::nullopt;
  }
  if (got == 0) {
    file.eof = 1;
    return std::nullopt;
  }
  // Byte 0 is returned right away, so the unread part starts at 1.
  file.read_pos = 1;
  file.fill_end = static_cast<uint64_t>(got);
  return file.buffer[0];
}

// Moves the host offset back over the bytes read ahead but not yet consumed. With fill_end 4096
// and read_pos 100 it seeks back by 3996. If the seek fails, errno is returned and the buffer
// stays as it was.
int file_sync_position(HostFile& file) {
  if (file.fill_end > file.read_pos) {
    off_t back = -static_cast<off_t>(file.fill_end - file.read_pos);
    if (::lseek(file.fd, back, SEEK_CUR) < 0) return errno;
  }
  file.read_pos = 0;
  file.fill_end = 0;
  return 0;
}

bool file_write(HostFile& file, const uint8_t* bytes, size_t n) {
  // The host offset is past the guest's position while unread bytes remain; writing without the
  // seek would put the data too far into the file.
  if (file.fill_end > file.read_pos) {
    if (file_sync_position(file) != 0) {
      file.error = 1;
      return false;
    }
  }
  file.read_pos = 0;
  file.fill_end = 0;
  size_t done = 0;
  while (done < n) {
    ssize_t put = write_retrying(file.fd, bytes + done, n - done);
    // A result of 0 counts as an error too, since retrying without progress could loop forever.
    if (put <= 0) {
      file.error = 1;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// Moves out everything the last call left for the runtime: a wait, thread and timer starts, timer
// kills, resumes and the wake flag. The lists in the state are empty afterwards, so nothing is
// handed over twice.
AfterCall Win32State::take_after_call() {
  AfterCall after;
  // Most calls leave nothing: a few loads instead of four swaps and an exchange.
  if (std::holds_alternative<std::monostate>(sync.pending_wait) && !sync.wake && threads.thread_starts.empty() &&
      time.timer_starts.empty() && time.timer_kills.empty() && threads.resumes.empty()) {
    return after;
  }
  after.wait = take_pending_wait(sync);
  after.starts.swap(threads.thread_starts);
  after.timer_starts.swap(time.timer_starts);
  after.timer_kills.swap(time.timer_kills);
  after.resumes.swap(threads.resumes);
  // Reads and clears the flag in one step, so one wake request is reported once.
  after.wake = std::exchange(sync.wake, false);
  return after;
}

void Win32State::call_com(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t method) {
  win32::com_call(env, ctx, interface_id, method);
}

std::optional<std::string_view> Win32State::com_interface_name(uint32_t interface_id) const {
  return win32::com_interface_name(interface_id);
}

// These members forward the thread events to the kernel32 functions, which find the thread by its
// handle.
void Win32State::thread_started(uint32_t handle, std::optional<uint64_t> slot, uint32_t host_tid) {
  kernel32::thread_started(*this, handle, slot, host_tid);
}
std::optional<int32_t> Win32State::start_priority(uint32_t handle) { return kernel32::start_priority(*this, handle); }
void Win32State::thread_finished(uint32_t handle, uint32_t exit_code) {
  kernel32::thread_finished(*this, handle, exit_code);
}
bool Win32State::signal_timer_event(uint32_t handle, TimerAction action) {
  return kernel32::signal_timer_event(*this, handle, action);
}

}  // namespace kavrin
