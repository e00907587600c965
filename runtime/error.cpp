#include "runtime/error.h"

#include <cstdio>

namespace kavrin {

const char* exit_reason_name(uint32_t reason) {
  static constexpr const char* kNames[] = {"Running", "Returned", "Halt", "UnmappedTarget",
                                           "UnsupportedInstruction", "HostTrap", "GuestException",
                                           "Longjmp"};
  return reason < 8 ? kNames[reason] : "Unknown";
}

std::string RuntimeError::message() const {
  char buf[160];
  switch (kind) {
    case RuntimeErrorKind::Io:
      return "I/O error: " + text;
    case RuntimeErrorKind::Pe:
      return "PE32 parse error: " + text;
    case RuntimeErrorKind::Loader:
      return "AOT loader error: " + text;
    case RuntimeErrorKind::Arena:
      return "arena error: " + arena.message();
    case RuntimeErrorKind::Heap:
      return "heap error: " + text;
    case RuntimeErrorKind::ImportCount:
      std::snprintf(buf, sizeof buf, "import count %llu exceeds thunk table capacity",
                    static_cast<unsigned long long>(count));
      return buf;
    case RuntimeErrorKind::EntryVa:
      std::snprintf(buf, sizeof buf, "no recompiled function found at entry VA 0x%08x", address);
      return buf;
    case RuntimeErrorKind::CallbackVa:
      std::snprintf(buf, sizeof buf, "no recompiled function found at callback VA 0x%08x", address);
      return buf;
    case RuntimeErrorKind::CallbackExited:
      std::snprintf(buf, sizeof buf, "guest callback 0x%08x exited unexpectedly (%s, detail 0x%08x)",
                    address, exit_reason_name(reason), detail);
      return buf;
    case RuntimeErrorKind::CallbackStopped:
      std::snprintf(buf, sizeof buf, "guest callback 0x%08x stopped its thread (%s, detail 0x%08x)", address,
                    exit_reason_name(reason), detail);
      return buf;
    case RuntimeErrorKind::HandlerFailed:
      return "import handler failed: " + text;
  }
  return text;
}

}  // namespace kavrin
