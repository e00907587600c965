// KAVRIN_PERF reports: per-thread time accounting printed about once a second.
#include "runtime/perf.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace kavrin {
namespace {

// Adds up where a thread's time goes and turns it into a line on stderr about once a second.
// perf_count_import and perf_count_com add to a ThreadPerf; perf_report tests whether the period
// is over, and perf_close_period formats the totals and starts the next period. An unnamed record
// gives the full report, including the registered background threads, whose CPU use is read from
// /proc for a snapshot of PerfThreadList. That list is guarded by its mutex, but records are
// changed here without a lock.
constexpr uint64_t kNsPerMs = 1'000'000;

// Clamps at zero because the clocks are read at different moments and rounded, so a part can
// exceed its whole.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Ties go to the smallest key so that a report does not depend on hash order.
template <typename Map, typename Less>
const typename Map::value_type* busiest(const Map& stats, Less key_less) {
  // Stays null for an empty map; otherwise it points into the map, so the result must be used
  // before start_period clears the stats.
  const typename Map::value_type* best = nullptr;
  for (const auto& entry : stats) {
    if (!best || entry.second.ns > best->second.ns ||
        (entry.second.ns == best->second.ns && key_less(entry.first, best->first))) {
      best = &entry;
    }
  }
  return best;
}

std::string top_com_text(const ThreadPerf& r, const PerfComLookup& interfaces) {
  const auto* top = busiest(r.com_stats, [](const ComMethodKey& a, const ComMethodKey& b) {
    return std::pair(a.interface_id, a.method) < std::pair(b.interface_id, b.method);
  });
  if (!top) return "none:0(0.0ms/0)";
  // An empty std::function throws when called, so a missing lookup is tested for first and shows
  // as unknown.
  std::optional<std::string_view> name = interfaces ? interfaces(top->first.interface_id) : std::nullopt;
  return std::string(name.value_or("unknown")) + ":" +
         std::to_string(top->first.method) + "(" +
         one_decimal(double(top->second.ns) / double(kNsPerMs)) + "ms/" +
         std::to_string(top->second.count) + ")";
}

std::string import_text(uint32_t index, const PerfImportLookup& imports) {
  std::optional<PerfImportLabel> label = imports ? imports(index) : std::nullopt;
  if (!label || !label->name) return "slot#" + std::to_string(index);
  if (label->name->is_ordinal()) {
    return std::string(label->dll) + "#" + std::to_string(label->name->ordinal());
  }
  return label->name->name();
}

std::string top_import_text(const ThreadPerf& r, const PerfImportLookup& imports) {
  const auto* top = busiest(r.import_stats, std::less<uint32_t>());
  if (!top) return "none(0.0ms/0)";
  return import_text(top->first, imports) + "(" +
         one_decimal(double(top->second.ns) / double(kNsPerMs)) + "ms/" +
         std::to_string(top->second.count) + ")";
}

// The background threads' CPU use since the last report, busiest first; updates `bg_ticks`.
std::string background_text(ThreadPerf& r, const std::vector<PerfThread>& threads,
                            const PerfHost& host) {
  std::unordered_set<uint32_t> alive;
  for (const PerfThread& t : threads) alive.insert(t.tid);
  // Forgets threads that have left the list, so a thread id used again later is not compared with
  // the old thread's total.
  std::erase_if(r.bg_ticks, [&](const auto& e) { return !alive.count(e.first); });

  const uint64_t clk = host.clock_ticks ? host.clock_ticks : 1;
  struct Busy {
    const PerfThread* thread;
    uint64_t ms;
    int64_t nice;
  };
  std::vector<Busy> busy;
  for (const PerfThread& t : threads) {
    std::optional<ThreadCpuTime> cpu = host.read_cpu ? host.read_cpu(t.tid) : std::nullopt;
    // A thread may have ended since the snapshot. Its old tick count is kept, so a later
    // successful read covers the gap.
    if (!cpu) continue;
    auto prev = r.bg_ticks.find(t.tid);
    // A thread seen for the first time counts as 0 and just sets its baseline. At 100 ticks a
    // second, going from 250 to 256 gives 6 * 1000 / 100 = 60 ms.
    const uint64_t delta = prev == r.bg_ticks.end() ? 0 : sat_sub(cpu->ticks, prev->second);
    const uint64_t ms = delta * 1000 / clk;
    r.bg_ticks[t.tid] = cpu->ticks;
    if (ms >= 10) busy.push_back({&t, ms, cpu->nice});
  }
  std::stable_sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) { return a.ms > b.ms; });

  std::string out;
  for (const Busy& b : busy) {
    if (!out.empty()) out.push_back(' ');
    out += b.thread->name + ":" + std::to_string(b.ms) + "ms/n" + std::to_string(b.nice);
  }
  return out;
}

// Clears the period's totals but keeps calls and bg_ticks: the first paces the checks, and the
// second holds the running tick counts that the next report subtracts from.
void start_period(ThreadPerf& r, PerfClock::time_point now, uint64_t cpu_now) {
  r.period_start = now;
  r.cpu_start = cpu_now;
  r.lock_ns = r.import_ns = r.import_count = r.com_ns = r.com_count = 0;
  r.indirect_count = r.indirect_ns = r.adxm_count = r.wait_ns = 0;
  r.import_stats.clear();
  r.com_stats.clear();
}

bool parse_u64(std::string_view s, uint64_t& out) {
  // std::from_chars accepts no leading plus, so one is dropped here; comparing end with the end of
  // the text rejects trailing characters.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_i64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this, "+-5" would lose its plus and pass as -5.
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void PerfThreadList::append(uint32_t tid, std::string name) {
  std::lock_guard lock(mutex_);
  threads_.push_back({tid, std::move(name)});
}

void PerfThreadList::remove(uint32_t tid) {
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [&](const PerfThread& t) { return t.tid == tid; });
}

std::vector<PerfThread> PerfThreadList::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy so that a report can read /proc for each thread without holding the lock.
  return threads_;
}

PerfThreadRegistration::~PerfThreadRegistration() { unregister_perf_thread(*this); }

std::optional<PerfThreadRegistration> register_perf_thread(std::shared_ptr<PerfThreadList> list,
                                                           bool perf_on, uint32_t tid,
                                                           std::string name) {
  if (!perf_on || tid == 0 || !list) return std::nullopt;
  // Appends before the list pointer is moved into the registration, which then keeps the list
  // alive until it unregisters.
  list->append(tid, std::move(name));
  return PerfThreadRegistration(std::move(list), tid);
}

void unregister_perf_thread(PerfThreadRegistration& registration) {
  if (!registration.list_) return;
  registration.list_->remove(registration.tid_);
  // Dropping the list marks the registration as done, so an explicit call followed by the
  // destructor removes the id once.
  registration.list_.reset();
}

uint64_t thread_cpu_time_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// The kernel's thread id, which names the directory under /proc/self/task; a pthread_t would not
// work there.
uint32_t host_thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

ThreadPerf new_thread_perf_at(std::optional<std::string> name, PerfClock::time_point now,
                              uint64_t cpu_ns, uint32_t tid) {
  ThreadPerf r;
  r.name = std::move(name);
  r.period_start = now;
  r.cpu_start = cpu_ns;
  r.tid = tid;
  return r;
}

// Must run on the thread being measured, since the CPU clock and the thread id are both those of
// the caller.
ThreadPerf new_thread_perf(std::optional<std::string> name) {
  return new_thread_perf_at(std::move(name), PerfClock::now(), thread_cpu_time_ns(),
                            host_thread_id());
}

void perf_count_import(ThreadPerf& record, uint32_t import_index, uint64_t ns) {
  record.import_ns = sat_add(record.import_ns, ns);
  record.import_count += 1;
  PerfTotal& t = record.import_stats[import_index];
  t.ns = sat_add(t.ns, ns);
  t.count += 1;
}

void perf_count_com(ThreadPerf& record, uint32_t interface_id, uint32_t method, uint64_t ns) {
  record.com_ns = sat_add(record.com_ns, ns);
  record.com_count += 1;
  PerfTotal& t = record.com_stats[ComMethodKey{interface_id, method}];
  t.ns = sat_add(t.ns, ns);
  t.count += 1;
}

std::optional<ThreadCpuTime> parse_thread_stat(std::string_view text) {
  // The command name sits in parentheses and may itself hold blanks and parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(text.substr(close + 1))};
  std::vector<std::string> fields;
  // Index 0 is the state, field 3 of the stat line, so utime (field 14) is index 11, stime is 12
  // and nice (field 19) is 16. Reading stops at 17 fields because nothing later is used.
  for (std::string f; in >> f && fields.size() < 17;) fields.push_back(std::move(f));
  // state .. cmajflt (11), utime, stime, cutime, cstime, priority, nice
  if (fields.size() < 17) return std::nullopt;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t nice = 0;
  if (!parse_u64(fields[11], utime) || !parse_u64(fields[12], stime) ||
      !parse_i64(fields[16], nice)) {
    return std::nullopt;
  }
  return ThreadCpuTime{sat_add(utime, stime), nice};
}

std::optional<ThreadCpuTime> read_thread_cpu_time(uint32_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return parse_thread_stat(text.str());
}

PerfImportLookup perf_imports_of(const std::vector<PeImport>& imports) {
  // Captures the vector by reference and hands out pointers into it, so imports must outlive the
  // lookup and its labels.
  return [&imports](uint32_t index) -> std::optional<PerfImportLabel> {
    if (index >= imports.size()) return std::nullopt;
    return PerfImportLabel{imports[index].dll, &imports[index].name};
  };
}

bool perf_report_due(ThreadPerf& record, bool force, PerfClock::time_point now) {
  if (!force) {
    record.calls += 1;
    // Unforced calls get past this once in 256, so a thread that calls rarely may have periods
    // well over a second. Force skips the count but not the one-second test.
    if (record.calls % 256 != 0) return false;
  }
  return now - record.period_start >= std::chrono::seconds(1);
}

std::optional<std::string> perf_close_period(ThreadPerf& r, const PerfThreadList& threads,
                                             const PerfImportLookup& imports,
                                             const PerfComLookup& interfaces, const PerfHost& host) {
  using std::to_string;
  const auto elapsed = host.now - r.period_start;
  const uint64_t wall =
      elapsed.count() < 0
          ? 0
          : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const uint64_t cpu = sat_sub(host.cpu_now_ns, r.cpu_start) / kNsPerMs;
  const uint64_t wait = r.wait_ns / kNsPerMs;
  const uint64_t lock = r.lock_ns / kNsPerMs;
  const uint64_t imp = r.import_ns / kNsPerMs;
  const uint64_t com = r.com_ns / kNsPerMs;
  // Adds nanoseconds before dividing, so the result can exceed the printed parts: 0.6 ms of
  // imports and 0.6 ms of COM show as 0 and 0, but host shows 1.
  const uint64_t hostms = sat_add(r.import_ns, r.com_ns) / kNsPerMs;
  // Time spent neither waiting nor on a CPU. With wall 1000, wait 300 and cpu 600 this is 100, and
  // 150 ms of host work leaves guest at 450.
  const uint64_t preempt = sat_sub(sat_sub(wall, wait), cpu);
  const uint64_t guest = sat_sub(cpu, hostms);
  const std::string ind = one_decimal(double(r.indirect_ns) / double(kNsPerMs));
  const std::string top_com = top_com_text(r, interfaces);
  const std::string top_imp = top_import_text(r, imports);
  const std::string host_part = "host=" + to_string(hostms) + "ms(lock=" + to_string(lock) +
                                "ms imp=" + to_string(imp) + "ms/" + to_string(r.import_count) +
                                " com=" + to_string(com) + "ms/" + to_string(r.com_count) +
                                ") guest=" + to_string(guest) + "ms ind=" +
                                to_string(r.indirect_count) + "(" + ind + "ms)";

  std::optional<std::string> line;
  // An unnamed record gets a line each period and lists the background threads; a named one gets a
  // line from 50 ms of CPU time up.
  if (!r.name) {
    std::optional<ThreadCpuTime> own = host.read_cpu ? host.read_cpu(r.tid) : std::nullopt;
    const int64_t mn = own ? own->nice : 0;
    const std::string bg = background_text(r, threads.snapshot(), host);
    const std::string adxm = r.adxm_count ? " adxm=" + to_string(r.adxm_count) : "";
    line = "[kavrin-rt] wall=" + to_string(wall) + "ms cpu=" + to_string(cpu) +
           "ms preempt=" + to_string(preempt) + "ms wait=" + to_string(wait) + "ms " +
           host_part + adxm + " top_com=" + top_com + " top_imp=" + top_imp +
           " mn=" + to_string(mn) + " bg=[" + bg + "]\n";
  } else if (cpu >= 50) {
    line = "[kavrin-bg-rt] thread=" + *r.name + " wall=" + to_string(wall) + "ms cpu=" +
           to_string(cpu) + "ms " + host_part + " adxm=" + to_string(r.adxm_count) +
           " top_com=" + top_com + " top_imp=" + top_imp + "\n";
  }
  // Runs even without a line, so a quiet thread's time does not pile up into a later report. It
  // must come after the texts above, which read the stats it clears.
  start_period(r, host.now, host.cpu_now_ns);
  return line;
}

void perf_report(ThreadPerf& record, const PerfThreadList& threads,
                 const PerfImportLookup& imports, const PerfComLookup& interfaces, bool force,
                 uint64_t clock_ticks) {
  // One reading serves both the test and the start of the new period, so no time falls between
  // periods.
  const PerfClock::time_point now = PerfClock::now();
  if (!perf_report_due(record, force, now)) return;
  PerfHost host{now, thread_cpu_time_ns(), clock_ticks, read_thread_cpu_time};
  if (std::optional<std::string> line = perf_close_period(record, threads, imports, interfaces, host)) {
    std::fputs(line->c_str(), stderr);
  }
}

}  // namespace kavrin
