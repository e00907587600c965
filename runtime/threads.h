// Guest threads on host threads, signal suspension through 32 slots, priorities, CPU pinning,
// the deferred waits of the host call frame and the multimedia timer thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace kavrin {

inline constexpr size_t kThreadSlotCount = 32;
inline constexpr uint32_t kGuestThreadStackSize = 0x40000;
inline constexpr uint32_t kTimerStackSize = 0x10000;
inline constexpr size_t kHostThreadStackSize = 2 * 1024 * 1024;
inline constexpr uint32_t kStillActive = 259;
// Exit code of a guest thread whose host thread could not be started.
inline constexpr uint32_t kThreadStartFailedCode = 0xFFFFFFFF;

struct ThreadSlot {
  std::atomic<int32_t> tid{0};  // 0 free, -1 being claimed, else the owner's Linux thread id
  std::atomic<uint32_t> suspend_word{0};
  std::atomic<uint8_t> in_host{0};
};

ThreadSlot& thread_slot(size_t index);
int32_t current_tid();

std::optional<uint64_t> register_thread_slot(int32_t tid);
void release_thread_slot(uint64_t index);
// suspend_word := 0 and wake its sleepers; indices of 32 and above are ignored.
void resume_thread_slot(uint64_t index);
void resume_all_threads();
// Sleeps while the slot's suspend word is set and the run is not exiting.
void park_while_suspended(uint64_t index, const std::atomic<bool>& exiting);

// The nice value for a Windows thread priority above THREAD_PRIORITY_IDLE.
int nice_for_priority(int32_t priority);
void apply_thread_priority(int32_t tid, int32_t priority);

// The CPUs a role is pinned to, from the allowed CPUs (ascending); empty: leave it alone.
enum class PinRole { Main, Guest, Helper };
std::vector<int> pin_cpus(PinRole role, const std::vector<int>& allowed, bool split_workers);
void pin_main_thread();
void pin_guest_thread();
void pin_helper_thread();

// Host thread name of a guest thread: "guest_" and the start address in lower-case hex.
std::string guest_thread_name(uint32_t start);

void spawn_guest_thread(std::shared_ptr<RuntimeState> state, ThreadStartRequest request);
// The same with a chosen host stack size (tests make the start fail with an impossible one).
void spawn_guest_thread_with_stack(std::shared_ptr<RuntimeState> state, ThreadStartRequest request,
                                   size_t host_stack_bytes);

// One wait left by a handler, entered without the state lock: sleeps in slices and asks the wait,
// under the lock, whether it is over, until then, its timeout or the run's exit.
void run_deferred_wait(RuntimeState& state, GuestThreadState& thread, GuestContext& ctx, const DeferredWait& wait);

void apply_timer_requests(const std::shared_ptr<RuntimeState>& state, std::vector<TimerStartRequest> starts,
                          std::vector<uint32_t> kills);

// Wake-up condition of the state lock (signal_word): one wait of at most `timeout_ns`.
void wait_wakeup(RuntimeState& state, std::unique_lock<std::mutex>& lock, int64_t timeout_ns);
void broadcast_wakeup(RuntimeState& state);

}  // namespace kavrin
