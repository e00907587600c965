/*
 * Pins down what the user and the parent process learn when a guest run ends or crashes. An
 * ExitRecord holds the reason, registers and optional trap; print_exit_report writes it out with
 * counters from the Win32 state and returns the guest's exit code, which exit_status_for weighs
 * against reason and trap to give the process status. Runtime errors become text through
 * message(). For a crash, the host fault address is mapped back to a guest address, and a line is
 * formatted into a fixed buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "runtime/win32/mod.h"
#include "runtime/win32/program.h"

namespace kavrin {
namespace {

// The recorded code counts for reasons 1 and 2 and is cut to its low byte, so 256 becomes 0. The
// other reasons in the table give 1, even with a recorded 0.
TEST(ExitReport, StatusFollowsReasonTrapAndRecordedCode) {
  struct Case {
    uint32_t reason;
    bool trap;
    std::optional<uint32_t> code;
    int status;
  };
  const Case cases[] = {
      {1, false, std::nullopt, 0},  // returned, nothing recorded
      {1, false, 3u, 3},            // returned after a recorded exit on another thread
      {2, false, 256u, 0},          // only the low byte reaches the parent
      {2, false, 0x1FFu, 0xFF},
      {2, true, 3u, 1},             // a trap wins over a recorded code
      {5, false, std::nullopt, 1},  // HostTrap from a handler error
      {3, false, 0u, 1},            // UnmappedTarget
      {0, false, std::nullopt, 1},  // still Running (the entry stopped elsewhere)
  };
  for (const Case& c : cases) {
    ExitRecord r;
    r.reason = c.reason;
    if (c.trap) r.trap = UnresolvedImportTrap{"k.dll", ImportName{std::string("f")}, 0};
    EXPECT_EQ(exit_status_for(r, c.code), c.status) << c.reason;
  }
}

TEST(ExitReport, PrintsReasonDirect3DCallsAndExitCodeInOrder) {
  RuntimeState rs;
  RuntimeOptions options;
  options.headless = true;
  rs.win32 = win32_state_new(options);
  // Falling values show that the versions are printed in the order recorded, not sorted.
  rs.win32->state().d3d8_sdk_versions = {220, 120};
  rs.win32->state().presented_frames = 42;
  rs.win32->state().process.exit_code = 3;
  ExitRecord r;
  r.reason = 2;
  r.detail = 3;
  r.eax = 3;
  r.eip = 0x401000;
  r.esp = 0x7F7FFFEC;
  r.trap = IndirectCallTrap{0x1234};
  // The streams are captured apart because the trap line goes to stderr while the report goes to
  // stdout.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<uint32_t> exit_code = print_exit_report(rs, r, std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "Exit reason: Halt (detail=0x00000003, EAX=0x00000003, EIP=0x00401000, ESP=0x7f7fffec)\n"
            "Direct3DCreate8 calls: [220, 120], Present frames: 42\n"
            "Guest ExitProcess code: 3\n");
  EXPECT_EQ(err, "Trap: unresolved indirect call target 0x00001234\n");
  EXPECT_EQ(exit_code, std::optional<uint32_t>(3));
  EXPECT_EQ(exit_status_for(r, exit_code), 1);  // the trap outweighs the guest's code
}

TEST(ExitReport, ReasonNamesAndRuntimeErrorMessages) {
  EXPECT_STREQ(exit_reason_name(7), "Longjmp");
  EXPECT_STREQ(exit_reason_name(4), "UnsupportedInstruction");
  EXPECT_STREQ(exit_reason_name(8), "Unknown");
  // Nested errors build their text from the outside in, each level adding its prefix: the loader
  // row joins three parts. CallbackStopped turns its reason 2 into Halt, the name the exit report
  // uses too.
  const struct {
    RuntimeError error;
    const char* message;
  } rows[] = {
      {RuntimeError::Io{"No such file or directory"}, "I/O error: No such file or directory"},
      {RuntimeError::Pe{PeError{PeError::UnsupportedMachine{0x8664}}},
       "PE32 parse error: unsupported COFF machine 0x8664 (expected x86 0x014c)"},
      {RuntimeError::Loader{LoaderError{LoaderError::Invalid{AotError{AotError::BadMagic{}}}}},
       "AOT loader error: invalid AOT image: invalid AOT file magic"},
      {RuntimeError::Arena{ArenaError::Unmapped{0x100}},
       "arena error: unmapped guest memory access at 0x00000100"},
      {RuntimeError::Heap{HeapError::InvalidPointer{0x1234}},
       "heap error: invalid guest allocation pointer 0x00001234"},
      {RuntimeError::ImportCount{2097153}, "import count 2097153 exceeds thunk table capacity"},
      {RuntimeError::EntryVa{0x401000}, "no recompiled function found at entry VA 0x00401000"},
      {RuntimeError::CallbackVa{0x5}, "no recompiled function found at callback VA 0x00000005"},
      {RuntimeError::CallbackStopped{0x401000, 2, 0x7},
       "guest callback 0x00401000 stopped its thread (Halt, detail 0x00000007)"},
      {RuntimeError::HandlerFailed{"bad call"}, "import handler failed: bad call"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
}

TEST(FaultReport, LineFitsItsBufferAndNamesTheLastImport) {
  char line[320];
  // The name after last_import= is left open; the prefix and the closing newline are checked. The
  // returned length bounds the text, so no terminator is needed.
  size_t n = format_fault_line(line, sizeof line, 0x1234, true, 0x99);
  std::string text(line, n);
  EXPECT_EQ(text.rfind("[SIGSEGV] host=0x0000000000001234 (outside guest arena) rip=0x0000000000000099 last_import=", 0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // The host part takes 33 characters. The next part needs 22 more, does not fit in 40 and is left
  // out whole instead of being cut.
  char small[40];
  n = format_fault_line(small, sizeof small, 0x1234, false, 0);
  EXPECT_EQ(std::string(small, n), "[SIGSEGV] host=0x0000000000001234");  // the rest is dropped
}

TEST(FaultReport, GuestAddressesIncludeTheWrapAroundBands) {
  // A guest address is the offset from the arena base modulo 2^32, and faults within kArenaGuard
  // bytes of either end still count: arena - 4 becomes 0xFFFFFFFC. One byte beyond either band
  // gives nullopt.
  constexpr uint64_t arena = 0x7f0000000000;
  struct Row {
    uint64_t fault;
    std::optional<uint32_t> guest;
  };
  const Row rows[] = {
      {arena, 0u},
      {arena + 0xFFFFFFFF, 0xFFFFFFFFu},
      {arena - 4, 0xFFFFFFFCu},             // [ecx-4] with ecx = 0
      {arena - kArenaGuard, 0xFFFF0000u},
      {arena + kGuestSpaceSize + 0x10, 0x10u},  // [ecx+0x20] with ecx = 0xFFFFFFF0
      {arena + kGuestSpaceSize + kArenaGuard - 1, 0xFFFFu},
      {arena - kArenaGuard - 1, std::nullopt},
      {arena + kGuestSpaceSize + kArenaGuard, std::nullopt},
      {0x1234, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(guest_address_of_fault(row.fault, arena), row.guest) << std::hex << row.fault;
  // With a base of 0 the offset would be 0x1234 and pass as a guest address, so a zero base is
  // refused.
  EXPECT_EQ(guest_address_of_fault(0x1234, 0), std::nullopt);  // no arena published
}

}  // namespace
}  // namespace kavrin
