// The thread layer's parts on their own: pinning sets, the priority table, deferred waits and a
// host thread that cannot be started.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/threads.h"
#include "runtime/win32/mod.h"

namespace kavrin {
namespace {

// An empty result means the affinity is left alone. Without a split, Main and Guest share the
// first CPU and Helper gets the rest. With a split, Guest moves to the second: {1, 4, 6} gives 4
// to Guest and 6 to Helper, while {2, 5} has nothing left over, so Helper shares 5 with Guest.
TEST(Pinning, RolesGetTheirCpusFromTheAllowedList) {
  struct Case {
    PinRole role;
    std::vector<int> allowed;
    bool split;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {PinRole::Main, {3}, false, {}},  // one CPU: nothing changes
      {PinRole::Guest, {3}, true, {}},
      {PinRole::Main, {0, 1, 2, 3}, false, {0}},
      {PinRole::Guest, {0, 1, 2, 3}, false, {0}},
      {PinRole::Helper, {0, 1, 2, 3}, false, {1, 2, 3}},
      {PinRole::Main, {2, 5}, true, {2}},
      {PinRole::Guest, {2, 5}, true, {5}},
      {PinRole::Helper, {2, 5}, true, {5}},
      {PinRole::Guest, {1, 4, 6}, true, {4}},
      {PinRole::Helper, {1, 4, 6}, true, {6}},
      {PinRole::Helper, {2, 5}, false, {5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pin_cpus(c.role, c.allowed, c.split), c.expected) << int(c.role) << " split " << c.split;
  }
}

// The rows probe both ends of the bands: -14 and -2 share nice 15, 2 and 14 share -14, 15 and 31
// share -19. A lower nice value means a larger share of the CPU.
TEST(Priorities, WindowsPrioritiesMapToNiceValues) {
  const std::pair<int32_t, int> table[] = {{-14, 15}, {-2, 15}, {-1, 5}, {0, 0},     {1, -2},
                                           {2, -14},  {14, -14}, {15, -19}, {31, -19}};
  for (auto [priority, nice] : table) EXPECT_EQ(nice_for_priority(priority), nice) << priority;
}

TEST(ThreadNames, StartAddressInLowerCaseHex) {
  EXPECT_EQ(guest_thread_name(0x00401A30), "guest_401a30");
  EXPECT_EQ(guest_thread_name(0xFFFFFFFF), "guest_ffffffff");
  // Linux limits a thread name to 15 characters besides the terminator. The longest name here has
  // 6 + 8 = 14.
  EXPECT_LE(guest_thread_name(0xFFFFFFFF).size(), 15u);
}

// A runtime state with only the Win32 state: enough for waits and thread ends.
std::shared_ptr<RuntimeState> bare_state() {
  auto rs = std::make_shared<RuntimeState>();
  RuntimeOptions options;
  options.headless = true;
  rs->win32 = win32_state_new(options);
  return rs;
}

// The identity is what a wait stores as owner when it takes a mutex or a section, so the tests
// below look for 0x200 there.
GuestThreadState worker_thread(const std::shared_ptr<RuntimeState>& rs, uint64_t identity) {
  GuestThreadState t;
  t.runtime = rs;
  t.identity = identity;
  return t;
}

// Runs `change` under the state lock on another thread after a short delay.
std::thread later(RuntimeState& rs, std::function<void(Win32State&)> change, bool broadcast = true) {
  // The state is captured by reference, so callers must join the thread before their runtime state
  // goes away.
  return std::thread([&rs, change, broadcast] {
    // The delay gives the caller time to enter its wait first.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    {
      auto lock = state_lock(rs);
      change(rs.win32->state());
    }
    // Sent after the lock is released, so a woken waiter does not block on it at once. Without the
    // broadcast, the waiter has to notice the change by itself.
    if (broadcast) broadcast_wakeup(rs);
  });
}

TEST(DeferredWaits, APulseReleasesAWaiterThoughTheEventStaysUnsignalled) {
  auto rs = bare_state();
  uint32_t h = alloc_object_handle(rs->win32->state(), HandleEntry{EventObject{false, false, 0}});
  GuestThreadState t = worker_thread(rs, 0x200);
  GuestContext ctx{};
  // 258 is WAIT_TIMEOUT. Starting from it shows that the 0 expected below was written by the wait.
  ctx.gpr[kEax] = 258;
  std::thread pulse = later(*rs, [h](Win32State& w) { ++std::get<EventObject>(w.handles.at(h)).pulse_count; });
  run_deferred_wait(*rs, t, ctx, WaitEvent{0, h, 0xFFFFFFFF});
  // Joining first lets the checks read the state without the lock.
  pulse.join();
  EXPECT_EQ(ctx.gpr[kEax], 0u);
  EXPECT_FALSE(std::get<EventObject>(rs->win32->state().handles.at(h)).signalled);
}

TEST(DeferredWaits, AHandleClosedDuringAnInfiniteWaitFailsIt) {
  auto rs = bare_state();
  uint32_t h = alloc_object_handle(rs->win32->state(), HandleEntry{EventObject{false, false, 0}});
  GuestThreadState t = worker_thread(rs, 0x200);
  GuestContext ctx{};
  ctx.gpr[kEax] = 258;
  std::thread close = later(*rs, [h](Win32State& w) { close_object_handle(w, h); });
  run_deferred_wait(*rs, t, ctx, WaitEvent{0, h, 0xFFFFFFFF});
  close.join();
  EXPECT_EQ(ctx.gpr[kEax], kWaitFailed);
  // 6 is ERROR_INVALID_HANDLE.
  EXPECT_EQ(rs->last_error, 6u);
  EXPECT_EQ(ctx.exit_reason, 0u);
}

TEST(DeferredWaits, AFreedMutexAndASectionLeftWithoutWakeUpAreTaken) {
  auto rs = bare_state();
  // Identity 0x300 holds both objects at the start, so a waiter with identity 0x200 cannot take
  // either until the helper thread clears the record.
  uint32_t m = alloc_object_handle(rs->win32->state(), HandleEntry{MutexObject{0x300, 1}});
  rs->win32->state().sync.critical_sections[0x5000] = CriticalSectionRecord{0x300, 2};
  GuestThreadState t = worker_thread(rs, 0x200);
  GuestContext ctx{};
  ctx.gpr[kEax] = 258;
  std::thread release = later(*rs, [m](Win32State& w) { std::get<MutexObject>(w.handles.at(m)) = MutexObject{}; });
  run_deferred_wait(*rs, t, ctx, WaitObject{m, 5000});
  release.join();
  EXPECT_EQ(ctx.gpr[kEax], 0u);
  EXPECT_EQ(std::get<MutexObject>(rs->win32->state().handles.at(m)).owner, 0x200u);
  EXPECT_EQ(std::get<MutexObject>(rs->win32->state().handles.at(m)).count, 1u);

  // No broadcast at all: the section's 10 ms slices find it free.
  std::thread leave = later(
      *rs, [](Win32State& w) { w.sync.critical_sections[0x5000] = CriticalSectionRecord{}; }, false);
  run_deferred_wait(*rs, t, ctx, EnterSection{0x5000});
  leave.join();
  EXPECT_EQ(rs->win32->state().sync.critical_sections[0x5000].owner, 0x200u);
  EXPECT_EQ(rs->win32->state().sync.critical_sections[0x5000].count, 1u);
}

TEST(DeferredWaits, ShutdownHaltsAGuestThreadButNotTheMainThread) {
  auto rs = bare_state();
  uint32_t h = alloc_object_handle(rs->win32->state(), HandleEntry{EventObject{true, false, 0}});
  // Both kinds of thread go through the same steps and differ only in identity. The flag is
  // cleared on each pass because the previous one leaves it set.
  for (uint64_t identity : {uint64_t(0x200), kMainThreadId}) {
    rs->exiting = false;
    GuestThreadState t = worker_thread(rs, identity);
    GuestContext ctx{};
    ctx.gpr[kEax] = 258;
    std::thread stop([&rs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      // Set before the broadcast, so that a waiter woken by it already sees the flag.
      rs->exiting = true;
      broadcast_wakeup(*rs);
    });
    run_deferred_wait(*rs, t, ctx, WaitEvent{0, h, 0xFFFFFFFF});
    stop.join();
    EXPECT_EQ(ctx.exit_reason, identity == kMainThreadId ? 0u : uint32_t(ExitReason::Halt)) << identity;
    // The wait was neither satisfied nor failed, so EAX keeps its starting value.
    EXPECT_EQ(ctx.gpr[kEax], 258u);
  }
}

TEST(DeferredWaits, SleepZeroRecordsItsEndAndAnyOtherWaitResetsTheBackOff) {
  auto rs = bare_state();
  GuestThreadState t = worker_thread(rs, 0x200);
  GuestContext ctx{};
  run_deferred_wait(*rs, t, ctx, SleepFor{0});
  EXPECT_EQ(t.yield_count, 0u);
  // Must hold first, or the empty value checked after the next wait would not prove a reset.
  ASSERT_TRUE(t.yield_last.has_value());
  // Any other wait forgets the back-off.
  run_deferred_wait(*rs, t, ctx, SleepFor{1});
  EXPECT_FALSE(t.yield_last.has_value());
  EXPECT_EQ(t.yield_count, 0u);
}

// The setup builds by hand what a starting thread owns: a reserved and committed stack, a heap
// block and an unfinished handle. A failed start has no thread to clean these up at its end, so
// the spawning call must undo them all itself.
TEST(ThreadStart, AHostThreadThatCannotStartFinishesItsHandleAndReturnsItsStackAndBlock) {
  auto rs = bare_state();
  rs->arena = arena_new().value();
  const uint32_t stack = 0x40000000;
  // Keyed by the lowest address, while the request below carries the top, 0x40000000 plus the
  // size, because the stack grows down. The cleanup has to get from one to the other.
  rs->vmem.reservations[stack] = kGuestThreadStackSize;
  ASSERT_TRUE(arena_protect(rs->arena, stack, kGuestThreadStackSize, true).ok());
  const uint32_t block = heap_alloc(rs->heap, rs->arena, 4096, true).value();
  uint32_t h = alloc_object_handle(rs->win32->state(), HandleEntry{ThreadObject{}});
  testing::internal::CaptureStderr();
  // No host can give a thread a stack this large.
  spawn_guest_thread_with_stack(rs, ThreadStartRequest{h, 0x401000, 0, stack + kGuestThreadStackSize, block},
                                size_t(1) << 50);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rs->vmem.reservations.empty());
  EXPECT_FALSE(arena_is_committed(rs->arena, stack, 4096));
  EXPECT_EQ(rs->heap.live_blocks, 0u);
  const auto& t = std::get<ThreadObject>(rs->win32->state().handles.at(h));
  EXPECT_TRUE(t.finished);
  EXPECT_EQ(t.exit_code, kThreadStartFailedCode);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("guest thread"), std::string::npos) << err;
  // The failed thread still leaves one entry, with its flag already set.
  ASSERT_EQ(rs->threads.size(), 1u);
  EXPECT_TRUE(rs->threads[0]->load());
}

// Slots belong to the process and not to a runtime state, so this test must give back each one it
// claims or later tests would find fewer.
TEST(ThreadSlots, ClaimedInOrderReleasedForReuseAndResumeIgnoresHighIndices) {
  std::vector<uint64_t> taken;
  for (int32_t tid = 1000; tid < 1000 + int32_t(kThreadSlotCount); ++tid) {
    auto slot = register_thread_slot(tid);
    if (slot) taken.push_back(*slot);
  }
  EXPECT_FALSE(register_thread_slot(2000).has_value());  // all 32 in use
  EXPECT_FALSE(register_thread_slot(0).has_value());
  ASSERT_FALSE(taken.empty());
  // Marks a slot as suspended by hand, so that the resume has something to clear.
  thread_slot(taken[0]).suspend_word = 1;
  resume_all_threads();
  EXPECT_EQ(thread_slot(taken[0]).suspend_word.load(), 0u);
  // Index 40 is past the 32 slots, so the call must return without touching the table.
  resume_thread_slot(40);
  for (uint64_t s : taken) release_thread_slot(s);
  auto again = register_thread_slot(3000);
  ASSERT_TRUE(again.has_value());
  // With all claimed slots free again, the first one claimed is the first handed out.
  EXPECT_EQ(*again, taken[0]);
  release_thread_slot(*again);
}

}  // namespace
}  // namespace kavrin
