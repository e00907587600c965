// The fault report: one line on stderr for a SIGSEGV, naming the guest address, the code offset,
// the guest EIP and the last import called.
#include "runtime/runtime.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "runtime/write_watch.h"

namespace kavrin {

namespace {

// Builds and writes one line to stderr on SIGSEGV, then raises the signal again. A signal handler
// gets no arguments of its own, so install_fault_report first publishes the arena start, the code
// range and the guest context in these atomics, and the handler reads them from there. The line is
// formatted by hand into a stack buffer, without stdio or allocation, which are not allowed in a
// signal handler. remove_fault_report puts the previous action back before it clears the values.
std::atomic<uint64_t> g_fault_arena_start{0};
std::atomic<uint64_t> g_fault_code_start{0};
std::atomic<uint64_t> g_fault_code_end{0};
std::atomic<GuestContext*> g_fault_context{nullptr};

// A piece that does not fit is dropped whole and sets full, so later pieces are dropped too and
// the line has no gap in the middle. The text is not zero-terminated; length tells where it ends.
struct LineBuffer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool full = false;

  void put(const char* text, size_t n) {
    if (full) return;
    if (length + n > capacity) {
      full = true;
      return;
    }
    std::memcpy(out + length, text, n);
    length += n;
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void hex16(uint64_t v) {
    char digits[16];
    // Filled from the last digit backwards, with leading zeros: 0x1f becomes 000000000000001f.
    for (int i = 15; i >= 0; --i) {
      digits[i] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    }
    put(digits, 16);
  }
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

void sigsegv_report(int signal, siginfo_t* info, void* context) {
  char line[320];
  uint64_t fault = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  uint64_t pc = 0;
  bool has_context = context != nullptr;
  if (has_context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    pc = uc->uc_mcontext.pc;
#endif
  }
  size_t n = format_fault_line(line, sizeof line, fault, has_context, pc);
  ssize_t ignored = ::write(2, line, n);
  (void)ignored;
  raise(signal);
}

}  // namespace

std::optional<uint32_t> guest_address_of_fault(uint64_t fault, uint64_t arena_start) {
  if (arena_start < kArenaGuard) return std::nullopt;
  const uint64_t low = arena_start - kArenaGuard;
  // Compares the distance from low rather than a computed end, so the test cannot overflow for an
  // arena high in the host's space.
  if (fault < low || fault - low >= kGuestSpaceSize + 2 * kArenaGuard) return std::nullopt;
  // The bands catch accesses whose guest address wrapped past an end: name the address meant.
  return static_cast<uint32_t>(fault - arena_start);
}

size_t format_fault_line(char* out, size_t capacity, uint64_t fault, bool has_context, uint64_t pc) {
  LineBuffer b{out, capacity};
  b.put("[SIGSEGV] host=0x");
  b.hex16(fault);
  if (auto guest = guest_address_of_fault(fault, g_fault_arena_start.load(std::memory_order_relaxed))) {
    b.put(" guest=0x");
    b.hex16(*guest);
  } else {
    b.put(" (outside guest arena)");
  }
  if (has_context) {
    b.put(" rip=0x");
    b.hex16(pc);
    uint64_t code_start = g_fault_code_start.load(std::memory_order_relaxed);
    uint64_t code_end = g_fault_code_end.load(std::memory_order_relaxed);
    if (code_start != 0 && pc >= code_start && pc < code_end) {
      b.put(" code_off=0x");
      b.hex16(pc - code_start);
    }
  }
  if (GuestContext* ctx = g_fault_context.load(std::memory_order_relaxed)) {
    b.put(" eip=0x");
    b.hex16(ctx->eip);
  }
  b.put(" last_import=");
  const LastImportText& last = *g_last_import.current;
  size_t len = last.length;
  b.put(last.text, len < kLastImportCapacity ? len : kLastImportCapacity);
  b.put("\n");
  return b.length;
}

namespace {

void publish_fault_values(const RuntimeState& rs, GuestContext* ctx) {
  uint64_t arena = reinterpret_cast<uint64_t>(rs.arena_base);
  g_fault_arena_start = arena;
  uint64_t code = reinterpret_cast<uint64_t>(rs.aot.code);
  g_fault_code_start = code;
  // Without code both bounds are 0 and the line leaves out code_off.
  g_fault_code_end = code == 0 ? 0 : saturating_add(code, rs.aot.code_size);
  g_fault_context = ctx;
}

void clear_fault_values() {
  g_fault_context = nullptr;
  g_fault_arena_start = 0;
  g_fault_code_start = 0;
  g_fault_code_end = 0;
}

}  // namespace

bool install_fault_report(const RuntimeState& rs, GuestContext* ctx, struct sigaction* previous) {
  publish_fault_values(rs, ctx);
  struct sigaction action {};
  action.sa_sigaction = sigsegv_report;
  // SA_SIGINFO passes the fault address and the machine context. SA_RESETHAND asks for a single
  // run: with the default action back in place, the raise at the handler's end stops the process
  // instead of reporting again.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // Through write watching, so that restoring the previous handler keeps watching for the
  // guest threads still running.
  return write_watch_sigaction(action, previous);
}

void remove_fault_report(bool installed, const struct sigaction& previous) {
  // `previous` holds the old action only if the installation succeeded.
  if (installed) write_watch_sigaction(previous, nullptr);
  clear_fault_values();
}

}  // namespace kavrin
