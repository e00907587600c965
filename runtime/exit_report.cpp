// The exit report's reason line and the exit status it implies.
#include "runtime/runtime.h"

#include <cstdio>

namespace kavrin {

// Formats the final registers and exit reason as one line, and reduces the same record to a
// process exit status.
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
    // Only the low byte is kept: 0x102 gives 2, and a missing exit code gives 0.
    return static_cast<int>(exit_code.value_or(0) & 0xFF);
  }
  return 1;
}

}  // namespace kavrin
