/*
 * Checks how settings are parsed from text, latched at first use and compared with the host's own
 * figures. The two parsers are called directly with sample values. Tests that latch a value,
 * change the environment or CPU mask, or install a signal handler do so in a child, whose lambda
 * returns 0 or a different number for each failed step.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

TEST(SettingsTest, PerfFlagIsOnForAnyValidValueButEmptyAndZero) {
  // The match is on the whole string: "00" and "0 " are on, while a lone 0xFF byte, which is not
  // valid UTF-8, is off.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true},  {"yes", true}, {"no", true},       {"00", true},      {" 0", true},
               {"0 ", true}, {"0", false},  {"", false},        {nullptr, false},  {"\xff", false}};
  for (const Case& c : cases) EXPECT_EQ(perf_flag_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(SettingsTest, PinningIsOffOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", false}, {"0", true}, {"true", true}, {"01", true}, {"", true}, {nullptr, true}};
  for (const Case& c : cases) EXPECT_EQ(pinning_flag_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(SettingsTest, ValuesAreReadOnceAtFirstUse) {
  // In a child, so that this process's own first use stays untouched.
  int status = test::status_of_child([] {
    setenv("KAVRIN_PERF", "yes", 1);
    setenv("KAVRIN_MULTICORE", "1", 1);
    if (!perf_enabled() || pinning_enabled()) return 1;
    // Read again, the unset variables would give perf off and pinning on, so code 2 means that a
    // value was not kept.
    unsetenv("KAVRIN_PERF");
    unsetenv("KAVRIN_MULTICORE");
    if (!perf_enabled() || pinning_enabled()) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SettingsTest, AllowedCpusAreTheMaskAtFirstUse) {
  // allowed_cpus() is avoided here, because its first use has to come in the child after the mask
  // is set.
  std::vector<int> now = read_allowed_cpus();
  bool has_2_and_5 = std::count(now.begin(), now.end(), 2) && std::count(now.begin(), now.end(), 5);
  if (!has_2_and_5) GTEST_SKIP() << "CPUs 2 and 5 are not both available";
  int status = test::status_of_child([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(2, &set);
    CPU_SET(5, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 10;
    // Many threads asking at once all see the one value.
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed. Comparing addresses proves that
    // they share one object.
    std::vector<const std::vector<int>*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &allowed_cpus(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) {
      if (s != seen[0]) return 1;
    }
    if (*seen[0] != std::vector<int>{2, 5}) return 2;
    CPU_ZERO(&set);
    CPU_SET(2, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 11;
    if (allowed_cpus() != std::vector<int>{2, 5}) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SettingsTest, HostFiguresComeFromTheSystem) {
  EXPECT_EQ(host_page_size(), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(clock_ticks_per_second(), static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

void first_handler(int) {}
void second_handler(int) {}

TEST(SettingsTest, SuspendHandlerIsInstalledOnce) {
  int status = test::status_of_child([] {
    install_suspend_handler(first_handler);
    install_suspend_handler(second_handler);
    // A null new action makes sigaction only report the current one, which must still be the first
    // handler.
    struct sigaction current;
    if (sigaction(SIGUSR2, nullptr, &current) != 0) return 1;
    if (current.sa_handler != first_handler) return 2;
    if ((current.sa_flags & SA_RESTART) == 0) return 3;
    for (int sig = 1; sig < 32; ++sig) {
      if (sigismember(&current.sa_mask, sig)) return 4;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kavrin
