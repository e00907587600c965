// Write-watched memory: read-only ranges whose first write is caught and recorded.
#include "runtime/write_watch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "runtime/arena.h"
#include "runtime/settings.h"

namespace kavrin {

namespace {

// The fault handler reads slots without the lock: end and written are stored before start, so a
// non-zero start always comes with a valid range.
struct Slot {
  std::atomic<uint64_t> start{0};  // 0: free
  std::atomic<uint64_t> end{0};
  std::atomic<uint8_t> written{0};
};

// A table of fixed size lets the fault handler walk it without allocating or locking. Registration
// fails once all 64 slots are in use.
Slot g_slots[kWriteWatchSlots];
std::mutex g_lock;  // serialises changes to the slots, the protections and the chain

// The handler faults outside every watched range go to. Records are never freed, so the fault
// handler can use one it loaded while a newer one is being published.
std::deque<struct sigaction> g_chain_records;
std::atomic<const struct sigaction*> g_chain{nullptr};

// An atomic that hid a lock could hang the handler when the signal interrupts the thread holding
// that lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free);

void* handler_of(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return reinterpret_cast<void*>(action.sa_sigaction);
  return reinterpret_cast<void*>(action.sa_handler);
}

bool is_ours(const struct sigaction& action) {
  return handler_of(action) == reinterpret_cast<void*>(&write_watch_fault);
}

// Caller holds g_lock.
void set_chain(const struct sigaction& action) {
  g_chain_records.push_back(action);
  // The record is complete before the release store publishes it; pass_on loads the pointer with
  // acquire and so sees its fields. push_back on a deque leaves earlier records where they are.
  g_chain.store(&g_chain_records.back(), std::memory_order_release);
}

struct sigaction default_action() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return action;
}

// Caller holds g_lock.
void ensure_installed() {
  struct sigaction current {};
  if (sigaction(SIGSEGV, nullptr, &current) == 0 && is_ours(current)) return;
  struct sigaction ours {};
  ours.sa_sigaction = write_watch_fault;
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  struct sigaction replaced {};
  // Our own handler must not enter the chain: pass_on would call write_watch_fault, which would
  // call pass_on again without end.
  if (sigaction(SIGSEGV, &ours, &replaced) == 0 && !is_ours(replaced)) set_chain(replaced);
}

// Stores the exclusive end. Address 0 is refused because a start of 0 marks a free slot, and a
// range that wraps is refused too: 0xFFFFFFFFFFFFF000 with length 0x1000 would end at 0.
bool range_of(uint64_t address, uint64_t length, uint64_t* end) {
  if (address == 0 || length == 0) return false;
  return !__builtin_add_overflow(address, length, end);
}

// Signal-safe: hands a fault that is not a watched write on.
void pass_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction* chain = g_chain.load(std::memory_order_acquire);
  void* fn = chain ? handler_of(*chain) : nullptr;
  // Neither constant is a function to call. SIG_IGN is treated as the default action because a
  // SIGSEGV raised by a faulting access cannot be ignored; returning would only repeat the fault.
  if (fn == reinterpret_cast<void*>(SIG_DFL) || fn == reinterpret_cast<void*>(SIG_IGN)) {
    fn = nullptr;
  }
  if (fn == nullptr || (chain->sa_flags & SA_RESETHAND)) {
    // What the kernel would have done on delivery. Without it, a handler relying on
    // SA_RESETHAND that re-raises (the fault report) would come back here for ever.
    struct sigaction reset = default_action();
    sigaction(SIGSEGV, &reset, nullptr);
  }
  if (fn == nullptr) return;  // the retried access now meets the default action
  if (chain->sa_flags & SA_SIGINFO) {
    chain->sa_sigaction(signal, info, context);
  } else {
    chain->sa_handler(signal);
  }
}

}  // namespace

bool write_watch_register(uint64_t address, uint64_t length) {
  uint64_t end = 0;
  if (!range_of(address, length, &end)) return false;
  uint64_t page = host_page_size();
  if (address % page != 0 || length % page != 0) return false;

  std::lock_guard guard(g_lock);
  ensure_installed();
  Slot* slot = nullptr;
  // An exact match is looked for first, so that re-arming a range reuses its slot instead of
  // filling a second one that write_watch_query might never reach.
  for (Slot& s : g_slots) {
    if (s.start.load(std::memory_order_relaxed) == address &&
        s.end.load(std::memory_order_relaxed) == end) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    for (Slot& s : g_slots) {
      if (s.start.load(std::memory_order_relaxed) == 0) {
        slot = &s;
        break;
      }
    }
  }
  if (slot == nullptr) return false;
  slot->end.store(end, std::memory_order_relaxed);
  slot->written.store(0, std::memory_order_relaxed);
  // The slot is published before the pages are protected: a write that faults right after mprotect
  // must find it, or the fault would be passed on as a crash. The flag is cleared before that too,
  // so the mark of such a write is not erased.
  slot->start.store(address, std::memory_order_release);
  if (mprotect(reinterpret_cast<void*>(address), length, PROT_READ) == 0) return true;
  slot->start.store(0, std::memory_order_release);
  slot->end.store(0, std::memory_order_relaxed);
  return false;
}

void write_watch_unregister(uint64_t address, uint64_t length) {
  uint64_t end = 0;
  if (!range_of(address, length, &end)) return;
  std::lock_guard guard(g_lock);
  for (Slot& s : g_slots) {
    if (s.start.load(std::memory_order_relaxed) != address ||
        s.end.load(std::memory_order_relaxed) != end) {
      continue;
    }
    // The pages are opened while the slot still stands, so a write that faults in the meantime is
    // still recognised as a watched one.
    mprotect(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE);
    s.written.store(0, std::memory_order_relaxed);
    s.start.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_relaxed);
    return;
  }
}

std::optional<bool> write_watch_query(uint64_t address, uint64_t length) {
  uint64_t end = 0;
  if (!range_of(address, length, &end)) return std::nullopt;
  for (const Slot& s : g_slots) {
    // The acquire load pairs with the release store in write_watch_register, so that a matching
    // start comes with the end and flag stored before it.
    if (s.start.load(std::memory_order_acquire) == address &&
        s.end.load(std::memory_order_relaxed) == end) {
      return s.written.load(std::memory_order_relaxed) != 0;
    }
  }
  return std::nullopt;
}

void write_watch_mark_written(uint64_t address, uint64_t length) {
  uint64_t end = 0;
  if (!range_of(address, length, &end)) return;
  std::lock_guard guard(g_lock);
  for (Slot& s : g_slots) {
    uint64_t start = s.start.load(std::memory_order_relaxed);
    uint64_t stop = s.end.load(std::memory_order_relaxed);
    // Half-open overlap test: a watched [0x2000, 0x3000) is hit by address 0x2FFF with length 1,
    // but not by 0x3000 or by a range ending at 0x2000.
    if (start == 0 || stop <= address || end <= start) continue;
    s.written.store(1, std::memory_order_relaxed);
    mprotect(reinterpret_cast<void*>(start), stop - start, PROT_READ | PROT_WRITE);
  }
}

void write_watch_fault(int signal, siginfo_t* info, void* context) {
  uint64_t at = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  if (at != 0) {
    for (Slot& s : g_slots) {
      uint64_t start = s.start.load(std::memory_order_acquire);
      if (start == 0 || at < start || at >= s.end.load(std::memory_order_relaxed)) continue;
      s.written.store(1, std::memory_order_relaxed);
      // mprotect may change errno, and the interrupted code may be about to read the value its own
      // call left there.
      int saved_errno = errno;
      mprotect(reinterpret_cast<void*>(start), s.end.load(std::memory_order_relaxed) - start,
               PROT_READ | PROT_WRITE);
      errno = saved_errno;
      return;
    }
  }
  pass_on(signal, info, context);
}

bool write_watch_sigaction(const struct sigaction& action, struct sigaction* previous) {
  std::lock_guard guard(g_lock);
  struct sigaction current {};
  bool watching = sigaction(SIGSEGV, nullptr, &current) == 0 && is_ours(current);
  // An action that is write_watch_fault itself is installed directly; putting it in the chain
  // would make it pass faults to itself.
  if (!watching || is_ours(action)) {
    struct sigaction replaced {};
    if (sigaction(SIGSEGV, &action, &replaced) != 0) return false;
    if (is_ours(action) && !is_ours(replaced)) set_chain(replaced);
    if (previous) *previous = replaced;
    return true;
  }
  const struct sigaction* chain = g_chain.load(std::memory_order_relaxed);
  // With nothing chained yet, the caller is told the default action, which is what pass_on would
  // apply.
  if (previous) *previous = chain ? *chain : default_action();
  set_chain(action);
  return true;
}

bool watch_writes(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (!arena_check_mapped(arena, address, length).ok()) return false;
  // A length of 0 needs no test here because range_of refuses it in write_watch_register, which
  // also demands page alignment of the host address rather than the guest one.
  return write_watch_register(reinterpret_cast<uint64_t>(arena.host(address)), length);
}

std::optional<bool> is_written(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (length == 0 || !arena_check_mapped(arena, address, length).ok()) return std::nullopt;
  uint64_t end = 0;
  uint64_t host = reinterpret_cast<uint64_t>(arena.host(address));
  if (__builtin_add_overflow(host, length, &end)) return std::nullopt;
  return write_watch_query(host, length);
}

void unwatch_writes(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (length == 0 || !arena_check_mapped(arena, address, length).ok()) return;
  write_watch_unregister(reinterpret_cast<uint64_t>(arena.host(address)), length);
}

void mark_written(const GuestArena& arena, uint32_t address, uint64_t length) {
  if (length == 0 || length > arena.size - address) return;
  write_watch_mark_written(reinterpret_cast<uint64_t>(arena.host(address)), length);
}

}  // namespace kavrin
