// Process-wide values computed once, on first use by any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/environment.h"

namespace kavrin {

// KAVRIN_PERF at first use (core/environment.h holds its rule).
bool perf_enabled();
// CPU pinning unless KAVRIN_MULTICORE is exactly "1".
bool pinning_enabled();
// The CPUs of the affinity mask at first use, ascending; empty when it cannot be read.
const std::vector<int>& allowed_cpus();
// The system page size; 4096 when the system reports none.
uint64_t host_page_size();
// Unit of /proc CPU times; 100 when the system reports none.
uint64_t clock_ticks_per_second();
// Installs `handler` for SIGUSR2 (SA_RESTART, empty mask) the first time; later calls do nothing.
void install_suspend_handler(void (*handler)(int));

std::vector<int> read_allowed_cpus();

}  // namespace kavrin
