// Finding the ADX lock routines by their machine code, and the host recursive lock that replaces
// them.
#include "runtime/adxm.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/runtime/adxm_routines.h"

namespace kavrin {
namespace {

using namespace test;

// Checks two halves of the lock replacement. The detection tests join routine bytes with this
// operator, wrap them in a hand-made PE image and compare the addresses that the search reports.
// The lock tests call the host lock directly, with invented thread ids and a small array as guest
// memory, and look at three things that must agree: the returned depth, the guest's depth variable
// and the shim's own owner and depth. Where a thread has to block, the test releases it by a last
// unlock, a forced release or the exit flag with a notification.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> fill(size_t n) { return std::vector<uint8_t>(n, 0xCC); }
// Takes the bytes by value, so the routine shared by the other cases stays intact.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

struct SectionSpec {
  std::vector<uint8_t> bytes;
  uint32_t rva = 0x1000;
  bool executable = true;
  std::optional<uint32_t> raw_size = std::nullopt;  // default: the bytes' length
};

// Lays the sections' bytes one after another behind 0x200 header bytes. The rva is independent of
// that file order, so a section can claim an address near 4 GiB without any padding.
PeImage image_of(const std::vector<SectionSpec>& specs, uint32_t image_base = 0x400000) {
  PeImage pe;
  pe.image_base = image_base;
  pe.data.assign(0x200, 0);  // headers
  for (const SectionSpec& s : specs) {
    PeSection section;
    section.virtual_address = s.rva;
    // Must be read before the bytes are appended, while the data's end is still this section's
    // start. The first section gets 0x200; after 58 bytes the second gets 0x23A.
    section.raw_offset = uint32_t(pe.data.size());
    // An override changes only the declared size, not the bytes stored, so a section can claim
    // less or more than it has.
    section.raw_size = s.raw_size.value_or(uint32_t(s.bytes.size()));
    section.virtual_size = uint32_t(s.bytes.size());
    section.characteristics = s.executable ? 0x60000020u : 0xC0000040u;
    pe.data.insert(pe.data.end(), s.bytes.begin(), s.bytes.end());
    pe.sections.push_back(section);
  }
  return pe;
}

class AdxmDetection : public ::testing::Test {
 protected:
  // A value inherited from the shell could turn the search off, so each test starts with the
  // variable unset.
  void SetUp() override { unsetenv("KAVRIN_ADXM_MUTEX"); }
  void TearDown() override { unsetenv("KAVRIN_ADXM_MUTEX"); }
};

// Expected addresses are image base plus rva plus offset. In the first case the lock is at
// 0x400000 + 0x1000 + 3 = 0x401003, and the unlock follows 3 + 69 + 5 = 77 bytes in, at 0x40104D.
TEST_F(AdxmDetection, FindsTheFirstLockRoutineThatHasAMatchingUnlockRoutine) {
  const auto lock = lock_routine(), unlock = unlock_routine();
  RoutineFields other_any;
  other_any.any = 0x00407000;
  RoutineFields other_m;
  other_m.m = kM + 0x100;
  struct Case {
    const char* what;
    std::vector<SectionSpec> sections;
    std::optional<AdxmRoutines> expected;
    // With rva 0xFFFFF000 the sum passes 32 bits, and the expected result is 0xFFFFFFFF for both
    // routines rather than a wrapped low address.
    uint32_t image_base = 0x400000;
  } cases[] = {
      {"both in one section", {{fill(3) + lock + fill(5) + unlock}}, AdxmRoutines{0x401003, 0x40104D, kL}},
      {"unlock in an earlier section",
       {{fill(8) + unlock, 0x1000}, {lock, 0x2000}},
       AdxmRoutines{0x402000, 0x401008, kL}},
      {"ignored fields may differ", {{lock_routine(other_any) + unlock}}, AdxmRoutines{0x401000, 0x401045, kL}},
      {"a lock without its unlock is passed over",
       {{lock_routine(other_m) + lock + unlock}},
       AdxmRoutines{0x401045, 0x40108A, kL}},
      {"the first of two unlocks", {{lock + unlock + unlock}}, AdxmRoutines{0x401000, 0x401045, kL}},
      {"after bytes that open as they do",
       {{std::vector<uint8_t>(3, 0xA1) + lock + std::vector<uint8_t>(2, 0xA1) + unlock}},
       AdxmRoutines{0x401003, 0x40104A, kL}},
      {"addresses saturate at the top", {{lock + unlock, 0xFFFFF000}}, AdxmRoutines{0xFFFFFFFF, 0xFFFFFFFF, kL},
       0x00400000},
      {"lock alone", {{lock + fill(60)}}, std::nullopt},
      {"unlock alone", {{unlock + fill(80)}}, std::nullopt},
      {"unlock with another function pointer", {{lock + unlock_routine(other_m)}}, std::nullopt},
      {"lock increments another variable", {{[] {
                                               // Only the second mention of the variable moves, so
                                               // the lock disagrees with itself as well as with the
                                               // unlock.
                                               RoutineFields f;
                                               f.l_again = kL + 4;
                                               return lock_routine(f);
                                             }() + unlock}},
       std::nullopt},
      {"unlock stores another variable", {{lock + [] {
                                             RoutineFields f;
                                             f.l_again = kL + 4;
                                             return unlock_routine(f);
                                           }()}},
       std::nullopt},
      {"lock jumps elsewhere", {{patched(lock, 8, 0x36) + unlock}}, std::nullopt},
      {"lock ends without RET", {{patched(lock, 68, 0xC2) + unlock}}, std::nullopt},
      {"unlock pops another register", {{lock + patched(unlock, 48, 0x5F)}}, std::nullopt},
      {"unlock increments", {{lock + patched(unlock, 5, 0x40)}}, std::nullopt},
      {"in a data section", {{lock + unlock, 0x1000, false}}, std::nullopt},
      {"unlock cut by the raw size", {{lock + unlock, 0x1000, true, uint32_t(lock.size() + unlock.size() - 1)}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_adxm_lock_functions(image_of(c.sections, c.image_base)), c.expected) << c.what;
  }
}

TEST_F(AdxmDetection, RawDataIsCutAtTheEndOfTheFile) {
  const auto both = lock_routine() + unlock_routine();
  // Declares 0x10000 raw bytes where the file holds 119 after the headers; the routines must still
  // be found in what is there.
  PeImage whole = image_of({{both, 0x1000, true, 0x10000}});
  EXPECT_TRUE(find_adxm_lock_functions(whole).has_value());
  PeImage cut = whole;
  cut.data.pop_back();  // the unlock routine's RET
  EXPECT_FALSE(find_adxm_lock_functions(cut).has_value());
  PeImage past_end = whole;
  // The section now starts exactly at the end of the data, which leaves no bytes to search.
  past_end.sections[0].raw_offset = uint32_t(past_end.data.size());
  EXPECT_FALSE(find_adxm_lock_functions(past_end).has_value());
}

TEST_F(AdxmDetection, OnlyExactlyZeroTurnsTheSearchOff) {
  PeImage pe = image_of({{lock_routine() + unlock_routine()}});
  // An empty value counts as set but not as zero, so the search stays on.
  for (const char* value : {"1", "00", "", "no"}) {
    setenv("KAVRIN_ADXM_MUTEX", value, 1);
    EXPECT_TRUE(find_adxm_lock_functions(pe).has_value()) << '"' << value << '"';
  }
  setenv("KAVRIN_ADXM_MUTEX", "0", 1);
  EXPECT_FALSE(find_adxm_lock_functions(pe).has_value());
}

// ---- The host lock ---------------------------------------------------------------------------

constexpr uint32_t kDepthVa = 0x40;

// Drives the shim without a guest program: memory_ plays the arena's base, so the depth variable
// is the four bytes at memory_ + 0x40. The ids are plain numbers chosen by the test and need not
// match the host thread that makes the call.
class AdxmLock : public ::testing::Test {
 protected:
  void SetUp() override {
    shim_.active = true;
    shim_.depth_va = kDepthVa;
    shim_.lock_va = 0x401000;
    shim_.unlock_va = 0x401050;
  }
  uint32_t depth_variable() {
    uint32_t v;
    std::memcpy(&v, memory_ + kDepthVa, 4);
    return v;
  }
  uint32_t lock(uint64_t id) { return adxm_lock(shim_, id, memory_, exiting_); }
  uint32_t unlock(uint64_t id) { return adxm_unlock(shim_, id, memory_); }
  // Polls until `done` holds; false after a generous bound.
  template <typename Fn>
  static bool eventually(Fn done) {
    // The steady clock keeps the bound unaffected by changes to the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  AdxmMutex shim_;
  uint8_t memory_[0x100] = {};
  std::atomic<bool> exiting_{false};
};

TEST_F(AdxmLock, NestedLocksCountUpAndDownInTheGuestVariable) {
  for (uint32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(lock(7), n);
    EXPECT_EQ(depth_variable(), n);
  }
  for (uint32_t n : {2u, 1u, 0u}) {
    EXPECT_EQ(unlock(7), n);
    EXPECT_EQ(depth_variable(), n);
  }
  // Owner 0 means free, so the ids used for threads must not be 0.
  EXPECT_EQ(shim_.owner, 0u);
  // Unlocks without the lock change nothing.
  EXPECT_EQ(unlock(7), 0u);
  EXPECT_EQ(lock(8), 1u);
  // A pattern the lock would not write shows whether the refused unlock touches the variable. The
  // shim's own depth must stay 1 whatever the guest memory holds.
  std::memcpy(memory_ + kDepthVa, "\x55\x55\x55\x55", 4);
  EXPECT_EQ(unlock(9), 0u);
  EXPECT_EQ(depth_variable(), 0x55555555u);
  EXPECT_EQ(shim_.owner, 8u);
  EXPECT_EQ(shim_.depth, 1u);
}

TEST_F(AdxmLock, AWaiterGetsTheLockOnlyAfterTheHoldersLastUnlock) {
  ASSERT_EQ(lock(2), 1u);
  ASSERT_EQ(lock(2), 2u);
  std::atomic<bool> started{false};
  std::atomic<uint32_t> got{0};
  std::thread waiter([&] {
    started = true;
    got = lock(3);
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The flag shows only that the thread runs, so this gives it time to reach the wait. A slow
  // start cannot fail the test, as got stays 0 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0u);
  EXPECT_EQ(unlock(2), 1u);
  // One of two levels is still held, so the waiter must not have been let in.
  EXPECT_EQ(got.load(), 0u);
  EXPECT_EQ(unlock(2), 0u);
  waiter.join();
  EXPECT_EQ(got.load(), 1u);
  // Safe to read without synchronisation because the join has ended the other thread.
  EXPECT_EQ(shim_.owner, 3u);
  EXPECT_EQ(depth_variable(), 1u);
}

TEST_F(AdxmLock, ThreadsTakingItRecursivelyNeverOverlap) {
  constexpr int kThreads = 4, kRounds = 2000;
  uint64_t counter = 0;  // guarded by the shim alone
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The id is copied at creation, since t moves on while the thread runs.
    threads.emplace_back([&, id = uint64_t(0x100 + t)] {
      for (int i = 0; i < kRounds; ++i) {
        // The variable is read while the lock is held at depth 2; another value means that a
        // second thread got in.
        if (lock(id) != 1 || lock(id) != 2 || depth_variable() != 2) overlaps++;
        // The increment is split into a read and a write, with a yield between them every 64
        // rounds, so two threads inside at once could lose a count. The total must be 4 * 2000 =
        // 8000.
        uint64_t v = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = v + 1;
        if (unlock(id) != 1 || unlock(id) != 0) overlaps++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(depth_variable(), 0u);
}

TEST_F(AdxmLock, AForcedReleaseFreesItForAWaiterAndOnlyForItsHolder) {
  ASSERT_EQ(lock(5), 1u);
  ASSERT_EQ(lock(5), 2u);
  // Thread 6 does not hold the lock, so its release must leave owner 5 at depth 2.
  adxm_force_release(shim_, 6, memory_);
  EXPECT_EQ(shim_.owner, 5u);
  EXPECT_EQ(depth_variable(), 2u);
  std::atomic<uint32_t> got{0};
  std::thread waiter([&] { got = lock(6); });
  // One call drops both levels. Whether the waiter is already blocked or arrives later, it must
  // end up with a fresh depth of 1.
  adxm_force_release(shim_, 5, memory_);
  waiter.join();
  EXPECT_EQ(got.load(), 1u);
  EXPECT_EQ(shim_.owner, 6u);
  EXPECT_EQ(depth_variable(), 1u);
}

TEST_F(AdxmLock, ShutdownReleasesWaitersAndLetsTheMainThreadIn) {
  ASSERT_EQ(lock(2), 1u);
  std::atomic<int> returned{0};
  std::atomic<uint32_t> results{0};
  std::vector<std::thread> waiters;
  for (uint64_t id : {3, 4}) {
    waiters.emplace_back([&, id] {
      // Summing the answers lets a single zero check cover both waiters.
      results += lock(id);
      returned++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them reach the wait
  // The flag is set before the notification, so that a woken waiter already sees it.
  exiting_ = true;
  adxm_notify_all(shim_);
  ASSERT_TRUE(eventually([&] { return returned.load() == 2; }));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(results.load(), 0u);  // neither got the lock
  EXPECT_EQ(lock(3), 0u);         // nor does any later guest thread
  EXPECT_EQ(shim_.owner, 2u);
  // Id 1 is treated as the main thread. It takes over at the holder's depth of 1 and adds its own
  // level, hence 2 and not 1.
  EXPECT_EQ(lock(1), 2u);  // the main thread takes it from its holder
  EXPECT_EQ(shim_.owner, 1u);
  EXPECT_EQ(depth_variable(), 2u);
}

// The nice value belongs to the host thread on Linux, so each case runs in a thread of its own and
// makes all its lock calls there.
TEST_F(AdxmLock, TheFirstAcquireRaisesTheHoldersPriorityUntilTheLastRelease) {
  struct Case {
    const char* what;
    int start_nice;
    int boosted_nice;  // while held
    // The -5 tells restoring from leaving alone: a thread raised from 0 or -18 gets that value
    // back, while one that was already at -19 keeps the -5.
    int after_nice;    // after the last unlock, having been set to -5 while held
  } cases[] = {
      {"normal thread", 0, -19, 0},
      {"already at -19", -19, -19, -5},
      {"at -18", -18, -19, -18},
  };
  bool can_raise = false;
  // Tried in a throwaway thread so that the test's own thread keeps its priority.
  std::thread([&] { can_raise = setpriority(PRIO_PROCESS, 0, -19) == 0; }).join();
  if (!can_raise) GTEST_SKIP() << "no permission to raise thread priorities";
  for (const Case& c : cases) {
    // 99 lies outside the range of nice values, so a reading that was not taken cannot pass for a
    // result.
    int held = 99, after = 99;
    std::thread([&] {
      setpriority(PRIO_PROCESS, 0, c.start_nice);
      lock(11);
      lock(11);
      // Leaves depth 1, so the raised priority must still be in force when it is read next.
      unlock(11);
      held = getpriority(PRIO_PROCESS, 0);
      setpriority(PRIO_PROCESS, 0, -5);
      unlock(11);
      after = getpriority(PRIO_PROCESS, 0);
    }).join();
    EXPECT_EQ(held, c.boosted_nice) << c.what;
    EXPECT_EQ(after, c.after_nice) << c.what;
  }
}

}  // namespace
}  // namespace kavrin
