// The texts of guest memory access failures.
#include "core/arena_error.h"

#include <cinttypes>
#include <cstdio>

namespace kavrin {

// Turns the active alternative of an `ArenaError` into one line of text, formatting its fields
// through a shared local buffer.
std::string ArenaError::message() const {
  char buf[160];
  // The declared return type makes `return buf` copy the characters into a string; a deduced one
  // would hand back a pointer into this frame. Text beyond 159 characters would be cut, not
  // overrun the buffer.
  auto text = [&](const char* format, auto... args) -> std::string {
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
  };
  // The visitor needs a case for each alternative of `Kind`, all returning the same type, so a new
  // failure kind does not compile until it has a text here.
  return std::visit(
      Overloaded{
          [&](const UnsupportedPageSize& e) { return text("unsupported host page size %" PRIu64 " bytes", e.page_size); },
          [](const PointerWidth&) -> std::string { return "host pointer width cannot map a 4 GiB guest arena"; },
          [&](const MmapFailed& e) { return text("mmap(4 GiB) failed with errno %d", e.err_no); },
          [&](const MprotectFailed& e) { return text("mprotect failed with errno %d", e.err_no); },
          [&](const MadviseFailed& e) { return text("madvise(MADV_DONTNEED) failed with errno %d", e.err_no); },
          [&](const NullGuard& e) {
            return text("guest address 0x%08" PRIx32 " falls inside the 64 KiB null guard", e.address);
          },
          [&](const Overflow& e) {
            // Address 0xFFFFFFF0 with length 0x20 prints as "0xfffffff0 + 0x20".
            return text("guest range 0x%08" PRIx32 " + 0x%" PRIx64 " overflows 32-bit address space", e.address,
                        e.length);
          },
          [&](const Unmapped& e) { return text("unmapped guest memory access at 0x%08" PRIx32, e.address); },
          [&](const ReadOnly& e) { return text("write to read-only guest memory at 0x%08" PRIx32, e.address); },
          [&](const UnterminatedString& e) {
            return text("unterminated guest C string at 0x%08" PRIx32 " within %" PRIu64 " bytes", e.address,
                        e.limit);
          },
      },
      kind);
}

}  // namespace kavrin
