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
CrtMathPart& crt_math_of(Win32State& state);

}  // namespace kavrin
