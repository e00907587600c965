// KAVRIN_PERF reports: per-thread accounting of where guest threads spend their time, printed
// on stderr about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pe.h"

namespace kavrin {

using PerfClock = std::chrono::steady_clock;

struct PerfTotal {
  uint64_t ns = 0;
  uint64_t count = 0;
};

struct ComMethodKey {
  uint32_t interface_id = 0;
  uint32_t method = 0;
  bool operator==(const ComMethodKey&) const = default;
};

struct ComMethodKeyHash {
  size_t operator()(const ComMethodKey& k) const {
    return std::hash<uint64_t>()((uint64_t(k.interface_id) << 32) | k.method);
  }
};

// One thread's figures for the current report period; touched only by its own thread.
struct ThreadPerf {
  std::optional<std::string> name;  // none for the main thread
  PerfClock::time_point period_start{};
  std::unordered_map<uint32_t, PerfTotal> import_stats;
  std::unordered_map<ComMethodKey, PerfTotal, ComMethodKeyHash> com_stats;
  std::unordered_map<uint32_t, uint64_t> bg_ticks;  // main record only
  uint64_t cpu_start = 0;
  uint64_t lock_ns = 0;
  uint64_t import_ns = 0;
  uint64_t import_count = 0;
  uint64_t com_ns = 0;
  uint64_t com_count = 0;
  uint64_t indirect_count = 0;
  uint64_t indirect_ns = 0;
  uint64_t adxm_count = 0;
  uint64_t wait_ns = 0;
  uint32_t tid = 0;
  uint32_t calls = 0;
};

// A thread whose CPU time the main line reports.
struct PerfThread {
  uint32_t tid = 0;
  std::string name;
};

// The runtime's list of reported threads, under its own mutex.
class PerfThreadList {
 public:
  void append(uint32_t tid, std::string name);
  void remove(uint32_t tid);  // every entry with that id
  std::vector<PerfThread> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PerfThread> threads_;
};

// Keeps a thread in the list until destroyed. The shared pointer may alias the runtime state
// that owns the list, so a registration keeps the runtime alive.
class PerfThreadRegistration {
 public:
  PerfThreadRegistration(std::shared_ptr<PerfThreadList> list, uint32_t tid)
      : list_(std::move(list)), tid_(tid) {}
  PerfThreadRegistration(PerfThreadRegistration&& other) noexcept
      : list_(std::move(other.list_)), tid_(other.tid_) {}
  PerfThreadRegistration& operator=(PerfThreadRegistration&&) = delete;
  ~PerfThreadRegistration();

 private:
  friend void unregister_perf_thread(PerfThreadRegistration& registration);
  std::shared_ptr<PerfThreadList> list_;
  uint32_t tid_;
};

// None when reporting is off or the id is 0.
std::optional<PerfThreadRegistration> register_perf_thread(std::shared_ptr<PerfThreadList> list,
                                                           bool perf_on, uint32_t tid,
                                                           std::string name);
void unregister_perf_thread(PerfThreadRegistration& registration);

// The calling thread's record, starting its first period now.
ThreadPerf new_thread_perf(std::optional<std::string> name);
ThreadPerf new_thread_perf_at(std::optional<std::string> name, PerfClock::time_point now,
                              uint64_t cpu_ns, uint32_t tid);

void perf_count_import(ThreadPerf& record, uint32_t import_index, uint64_t ns);
void perf_count_com(ThreadPerf& record, uint32_t interface_id, uint32_t method, uint64_t ns);

// CPU time (utime + stime, in clock ticks) and nice value of one thread of this process.
struct ThreadCpuTime {
  uint64_t ticks = 0;
  int64_t nice = 0;
};

std::optional<ThreadCpuTime> read_thread_cpu_time(uint32_t tid);
// The parser behind it, for the text of /proc/self/task/<tid>/stat.
std::optional<ThreadCpuTime> parse_thread_stat(std::string_view text);

// An import's dll and name by index; none beyond the table.
struct PerfImportLabel {
  std::string_view dll;
  const ImportName* name = nullptr;
};
using PerfImportLookup = std::function<std::optional<PerfImportLabel>(uint32_t)>;
PerfImportLookup perf_imports_of(const std::vector<PeImport>& imports);
// A COM interface's name by interface id; none for an id of no interface.
using PerfComLookup = std::function<std::optional<std::string_view>(uint32_t)>;

// Host figures a report reads, replaceable in tests.
struct PerfHost {
  PerfClock::time_point now;
  uint64_t cpu_now_ns = 0;    // this thread's CPU time
  uint64_t clock_ticks = 0;   // per second, of /proc CPU times
  std::function<std::optional<ThreadCpuTime>(uint32_t)> read_cpu;
};

// Counts the call (unless forced) and says whether a report is due now: every 256th call, or
// when forced, and only once a whole second has passed since the period started.
bool perf_report_due(ThreadPerf& record, bool force, PerfClock::time_point now);

// Builds the period's line (none when nothing is to be printed) and starts the next period.
std::optional<std::string> perf_close_period(ThreadPerf& record, const PerfThreadList& threads,
                                             const PerfImportLookup& imports,
                                             const PerfComLookup& interfaces, const PerfHost& host);

// The dispatcher's entry: checks, builds and prints the line on stderr.
void perf_report(ThreadPerf& record, const PerfThreadList& threads,
                 const PerfImportLookup& imports, const PerfComLookup& interfaces, bool force,
                 uint64_t clock_ticks);

// This thread's CPU time in ns; 0 when the clock fails.
uint64_t thread_cpu_time_ns();
uint32_t host_thread_id();

}  // namespace kavrin
