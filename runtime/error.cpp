// The exit reasons' names and the texts of the runtime's top-level errors.
#include "runtime/error.h"

#include <cstdio>

namespace kavrin {

// Turns exit reason numbers and the runtime's error variants into text. The reason indexes the
// name table directly, so the table's order must follow the numeric values of ExitReason.
// message() visits the variant, puts a prefix before a nested error's own text, and uses
// exit_reason_name for a callback that stopped its thread.
const char* exit_reason_name(uint32_t reason) {
  static constexpr const char* kNames[] = {"Running", "Returned", "Halt", "UnmappedTarget",
                                           "UnsupportedInstruction", "HostTrap", "GuestException",
                                           "Longjmp"};
  return reason < 8 ? kNames[reason] : "Unknown";
}

std::string RuntimeError::message() const {
  // Shared by the formatting cases, which name std::string as their result so that the text is
  // copied out before the buffer goes. The longest text, a stopped callback with
  // UnsupportedInstruction, takes 88 characters.
  char buf[160];
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.system_text; },
          [](const Pe& e) { return "PE32 parse error: " + e.error.message(); },
          [](const Loader& e) { return "AOT loader error: " + e.error.message(); },
          [](const Arena& e) { return "arena error: " + e.error.message(); },
          [](const Heap& e) { return "heap error: " + e.error.message(); },
          [&](const ImportCount& e) -> std::string {
            std::snprintf(buf, sizeof buf, "import count %llu exceeds thunk table capacity",
                          static_cast<unsigned long long>(e.count));
            return buf;
          },
          [&](const EntryVa& e) -> std::string {
            std::snprintf(buf, sizeof buf, "no recompiled function found at entry VA 0x%08x", e.address);
            return buf;
          },
          [&](const CallbackVa& e) -> std::string {
            std::snprintf(buf, sizeof buf, "no recompiled function found at callback VA 0x%08x", e.address);
            return buf;
          },
          [&](const CallbackStopped& e) -> std::string {
            std::snprintf(buf, sizeof buf, "guest callback 0x%08x stopped its thread (%s, detail 0x%08x)",
                          e.address, exit_reason_name(e.reason), e.detail);
            return buf;
          },
          [](const HandlerFailed& e) { return "import handler failed: " + e.message; },
      },
      kind);
}

}  // namespace kavrin
