// Process-wide values computed once, on first use.
#include "runtime/settings.h"

#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>


namespace kavrin {

// Answers questions about the host process and installs its suspend signal handler. The values sit
// in function-local statics, which the language initializes once even when threads race, so a
// later change of the affinity mask is not seen; only read_allowed_cpus asks the system again on
// each call.
std::vector<int> read_allowed_cpus() {
  cpu_set_t set;  // 1024 bits
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < 1024; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool perf_enabled() { return perf_flag(); }

bool pinning_enabled() { return pinning_flag(); }

const std::vector<int>& allowed_cpus() {
  static const std::vector<int> value = read_allowed_cpus();
  return value;
}

uint64_t host_page_size() {
  static const uint64_t value = [] {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
  }();
  return value;
}

uint64_t clock_ticks_per_second() {
  static const uint64_t value = [] {
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<uint64_t>(ticks) : uint64_t{100};
  }();
  return value;
}

void install_suspend_handler(void (*handler)(int)) {
  static std::once_flag once;
  // The first handler passed wins for the life of the process. SA_RESTART lets restartable system
  // calls resume after the signal instead of failing with EINTR.
  std::call_once(once, [handler] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
  });
}

}  // namespace kavrin
