#include "recomp/compile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <sstream>

#include "core/aot_writer.h"
#include "recomp/cfg.h"
#include "recomp/cli.h"
#include "recomp/parallel.h"

namespace kavrin {

std::string RecompError::message() const {
  return std::visit(Overloaded{
                        [](const Pe& e) { return "PE parse error: " + e.error.message(); },
                        [](const Aot& e) { return "AOT write error: " + e.error.message(); },
                        [](const Lift& e) { return "lifter error: " + e.error.message(); },
                        [](const Io& e) { return "I/O error: " + e.os_text; },
                        [](const Rejected& e) { return "binary rejected: " + e.text; },
                    },
                    kind);
}

Result<std::unique_ptr<cg::Target>, LiftError> build_target_isa(AotArch arch) {
  auto target = cg::Target::create(arch);
  if (!target) return err(LiftError::IsaConfig{target.error()});
  return std::move(target.value());
}

std::optional<uint64_t> parse_vmhwm_kib(const std::string& text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream in(line.substr(6));
      std::string token;
      if (!(in >> token)) return std::nullopt;
      if (!token.empty() && token[0] == '+') token.erase(0, 1);
      if (token.empty() || token.size() > 20) return std::nullopt;
      uint64_t v = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
      }
      return v;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_vmhwm_kib(ss.str());
}

unsigned compile_jobs_from(const char* text) {
  if (!text || !*text) return 0;
  unsigned v = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(*c - '0');
    if (v > 1024) return 0;
  }
  return v;
}

std::string format_compile_summary(const CompileStats& s) {
  char buf[256];
  std::string out;
  auto line = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    out += buf;
  };
  line("Target arch: %s\n", s.arch == AotArch::X86_64 ? "X86_64" : "AArch64");
  line("Functions compiled: %" PRIu64 " / %" PRIu64 " (skipped: %" PRIu64 ")\n", s.functions_compiled,
       s.functions_total, s.functions_skipped);
  line("Unsupported instructions: %" PRIu64 "\n", s.unsupported_instructions);
  line("Patched relocations: %" PRIu64 "\n", s.patched_relocations);
  line("Imports recorded: %" PRIu64 "\n", s.imports_recorded);
  line("Code bytes: %" PRIu64 " (%.2f MiB)\n", s.code_bytes, static_cast<double>(s.code_bytes) / 1048576.0);
  line("Total AOT file size: %" PRIu64 " (%.2f MiB)\n", s.file_size, static_cast<double>(s.file_size) / 1048576.0);
  line("Elapsed time: %" PRIu64 " ms\n", s.elapsed_ms);
  if (s.peak_rss_kib) {
    line("Peak RSS: %" PRIu64 " KiB (%.2f MiB)\n", *s.peak_rss_kib, static_cast<double>(*s.peak_rss_kib) / 1024.0);
  }
  return out;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Writing the image over the executable would destroy the input before it is compiled.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// After a large function (one of the few that need tens of MB) the worker drops the code
// generator's tables, which stay at the size of the largest function each worker has compiled.
constexpr uint64_t kLargeFunctionBytes = 4096;
// After the largest it also gives the free memory back to the system. That walks every worker's
// heap, and the others then fault their pages in again: after every large function it cost a
// tenth of the wall time, for 10-15 MB less at the peak.
constexpr uint64_t kTrimFunctionBytes = 8192;

void release_after(uint64_t cost, cg::Target& target) {
  if (cost < kLargeFunctionBytes) return;
  target.release_pipeline();
  if (cost >= kTrimFunctionBytes) malloc_trim(0);
}

using LiftResult = Result<CompiledFunction, LiftError>;
using LiftOne = std::function<LiftResult(size_t, cg::Target&, cg::CompileContext&)>;
using TakeOne = std::function<std::optional<RecompError>(size_t, LiftResult)>;

// Lifts functions 0..count-1 on `jobs` threads (0: one per core) and hands every result to
// `take` on this thread in index order, so the image is the same whatever the thread count.
// A result waits for its turn as machine code, which is small next to what compiling it takes.
// Each worker has its own target: an LLVM context and target machine serve one thread.
std::optional<RecompError> compile_in_order(const std::vector<uint64_t>& cost, AotArch arch, unsigned jobs,
                                            const LiftOne& lift, const TakeOne& take) {
  const size_t count = cost.size();
  const unsigned workers = worker_count(jobs, count);
  if (workers <= 1) {
    auto target = build_target_isa(arch);
    if (!target) return RecompError::Lift{target.error()};
    cg::CompileContext cctx;
    for (size_t i = 0; i < count; ++i) {
      LiftResult result = lift(i, *target.value(), cctx);
      release_after(cost[i], *target.value());
      if (auto failed = take(i, std::move(result))) return failed;
    }
    return std::nullopt;
  }
  // Largest first: what is left for the end is small, so no worker compiles alone there while
  // the others wait. (In address order, a run of large functions late in the program kept one
  // worker busy for a tenth of the wall time after the rest were done.) Results arriving out of
  // order wait as machine code: at most the whole image's code, about three bytes per byte of
  // guest code (2 MB for a 700 KB executable).
  std::vector<size_t> schedule(count);
  for (size_t i = 0; i < count; ++i) schedule[i] = i;
  std::stable_sort(schedule.begin(), schedule.end(), [&](size_t a, size_t b) { return cost[a] > cost[b]; });
  std::vector<std::optional<LiftResult>> slots(count);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;
  bool stop = false;
  std::optional<LiftError> setup_error;

  auto work = [&] {
    auto target = build_target_isa(arch);
    std::unique_lock lock(mutex);
    if (!target) {
      if (!setup_error) setup_error = target.error();
      stop = true;
      changed.notify_all();
      return;
    }
    cg::CompileContext cctx;
    while (!stop && next < count) {
      const size_t i = schedule[next++];
      lock.unlock();
      LiftResult result = lift(i, *target.value(), cctx);
      release_after(cost[i], *target.value());
      lock.lock();
      slots[i].emplace(std::move(result));
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);

  std::optional<RecompError> failed;
  for (size_t i = 0; i < count && !failed; ++i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return slots[i].has_value() || setup_error.has_value(); });
    if (setup_error) {
      failed = RecompError::Lift{*setup_error};
      break;
    }
    LiftResult result = std::move(*slots[i]);
    slots[i].reset();
    lock.unlock();
    failed = take(i, std::move(result));
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
  return failed;
}

}  // namespace

Result<CompileStats, RecompError> compile_to_aot(const std::string& input, const std::string& output, AotArch arch,
                                                 bool strict, const Sha1Digest& supported, unsigned jobs) {
  if (same_file(input, output)) {
    return err(RecompError::Io{"output path '" + output + "' is the input executable itself"});
  }
  auto bytes = read_input_file(input);
  if (!bytes) return err(RecompError::Io{bytes.error()});
  auto parsed = parse_pe32(std::move(bytes).value());
  if (!parsed) return err(RecompError::Pe{parsed.error()});
  const PeImage& pe = parsed.value();

  CompileStats stats;
  stats.arch = arch;
  stats.report = verify_pe(pe, supported);
  if (auto refusal = compile_refusal(stats.report, strict)) return err(RecompError::Rejected{*refusal});

  const CfgResult cfg = discover_functions(pe);

  if (output.find('\0') != std::string::npos) return err(RecompError::Io{std::strerror(EINVAL)});
  Fd out;
  out.fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return err(RecompError::Io{std::strerror(errno)});

  const auto start = std::chrono::steady_clock::now();
  auto writer = AotWriter::create(out.fd, arch, pe.sha1, pe.entry_va(), pe.image_base);
  if (!writer) return err(RecompError::Aot{writer.error()});
  writer->record_imports(pe.imports);

  JumpTableMap tables;
  for (const auto& t : cfg.jump_tables) tables[t.jump_va] = t;
  // Code several functions reach gets one entry of its own; these are compiled in address
  // order with the discovered functions but are not counted among them. Their block maps are
  // copies of another function's, made only while each is lifted.
  std::optional<ProgramGraphs> graphs = program_graphs(pe, cfg.functions, tables, jobs);
  const std::vector<SharedEntry> shared = shared_entries(*graphs, tables, jobs);
  EntrySet entries;
  for (const auto& [va, f] : cfg.functions) entries.insert(va);
  struct Job {
    uint32_t entry;
    const DiscoveredFunction* discovered;  // null for a shared entry
    const SharedEntry* shared;
  };
  std::vector<Job> order;
  order.reserve(cfg.functions.size() + shared.size());
  for (const auto& [va, function] : cfg.functions) order.push_back(Job{va, &function, nullptr});
  for (const SharedEntry& s : shared) {
    entries.insert(s.entry);
    order.push_back(Job{s.entry, nullptr, &s});
  }
  std::sort(order.begin(), order.end(), [](const Job& a, const Job& b) { return a.entry < b.entry; });
  const ProgramFlags program = program_flags(pe, *graphs, shared, tables, entries, jobs);
  // The guest code an entry compiles stands for what compiling it costs (a shared entry takes
  // only some of the blocks of the function it is made from).
  std::vector<uint64_t> cost(order.size());
  parallel_for(order.size(), jobs, [&](size_t i) {
    const BlockGraph& graph = graphs->of(order[i].discovered ? order[i].entry : order[i].shared->blocks_of);
    const auto compiled = compiled_blocks(graph, order[i].entry, entries, tables);
    for (size_t b = 0; compiled && b < graph.starts.size(); ++b) {
      if ((*compiled)[b] && graph.codes[b]) cost[i] += graph.codes[b]->end - graph.codes[b]->start;
    }
  });
  graphs.reset();  // the lifter decodes each function again, one at a time
  malloc_trim(0);  // the graphs were built on other threads, whose arenas would keep their pages

  stats.functions_total = cfg.functions.size();
  auto lift_one = [&](size_t i, cg::Target& target, cg::CompileContext& cctx) {
    if (order[i].discovered) return lift_function(target, cctx, pe, *order[i].discovered, tables, entries, nullptr, &program);
    return lift_function(target, cctx, pe, shared_function(cfg.functions, *order[i].shared), tables, entries,
                         nullptr, &program);
  };
  auto take = [&](size_t i, Result<CompiledFunction, LiftError> lifted) -> std::optional<RecompError> {
    if (!lifted) {
      if (std::holds_alternative<LiftError::NoDecodableInstructions>(lifted.error().kind)) {
        if (order[i].discovered) stats.functions_skipped += 1;
        return std::nullopt;
      }
      return RecompError::Lift{lifted.error()};
    }
    const uint32_t va = order[i].entry;
    auto appended = writer->append_function(va, va == pe.entry_va(), lifted.value());
    if (!appended) return RecompError::Aot{appended.error()};
    if (order[i].discovered) stats.functions_compiled += 1;
    stats.unsupported_instructions += lifted->unsupported_count;
    return std::nullopt;
  };
  if (auto failed = compile_in_order(cost, arch, jobs, lift_one, take)) return err(std::move(*failed));

  auto finished = writer->finish();
  if (!finished) return err(RecompError::Aot{finished.error()});
  stats.patched_relocations = finished->patched_relocations;
  stats.imports_recorded = finished->import_count;
  stats.code_bytes = finished->code_bytes;
  stats.file_size = finished->file_size;

  const auto elapsed = std::chrono::steady_clock::now() - start;
  stats.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  stats.peak_rss_kib = peak_rss_kib();
  return stats;
}

}  // namespace kavrin
