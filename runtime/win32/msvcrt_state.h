// The C runtime part of the Win32 state: buffered host files, start-up cells, strtok positions
// and the rand state. No handler is declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kavrin {

inline constexpr size_t kHostFileBufferSize = 8192;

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

// The C runtime start-up area's part of the Win32 state.
struct CrtStartupPart {
  std::vector<uint32_t> exit_functions;  // kept, never run
  std::optional<uint32_t> fmode_cell;
  std::optional<uint32_t> commode_cell;
  std::optional<uint32_t> acmdln_text;  // the command line behind the _acmdln cells
};

// Where the next strtok call without a string goes on, per guest thread (by thread identity),
// so that two threads tokenising at once do not cut each other's strings.
struct CrtStringPart {
  std::unordered_map<uint64_t, uint32_t> strtok_next;
};

// The math area's part of the Win32 state.
struct CrtMathPart {
  uint32_t rand_state = 1;
};

struct Win32State;
CrtStartupPart& crt_startup_of(Win32State& state);
CrtStringPart& crt_string_of(Win32State& state);
CrtMathPart& crt_math_of(Win32State& state);

// The C runtime's open files, by guest FILE address.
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
