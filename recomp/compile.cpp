#include "recomp/compile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/aot_writer.h"
#include "recomp/cfg.h"
#include "recomp/cli.h"

namespace kavrin {

std::string RecompError::message() const {
  switch (kind) {
    case RecompErrorKind::Pe: return "PE parse error: " + std::get<PeError>(value).message();
    case RecompErrorKind::Aot: return "AOT write error: " + std::get<AotError>(value).message();
    case RecompErrorKind::Lift: return "lifter error: " + std::get<LiftError>(value).message();
    case RecompErrorKind::Io: return "I/O error: " + std::get<std::string>(value);
    case RecompErrorKind::Rejected: return "binary rejected: " + std::get<std::string>(value);
  }
  return {};
}

Result<std::unique_ptr<cg::Target>, LiftError> build_target_isa(AotArch arch) {
  auto target = cg::Target::create(arch == AotArch::X86_64 ? cg::Arch::X86_64 : cg::Arch::AArch64);
  if (!target) return err(LiftError::isa_config(target.error()));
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

}  // namespace

Result<CompileStats, RecompError> compile_to_aot(const std::string& input, const std::string& output, AotArch arch,
                                                 bool strict, const Sha1Digest& supported) {
  if (same_file(input, output)) {
    return err(RecompError::io("output path '" + output + "' is the input executable itself"));
  }
  auto bytes = read_input_file(input);
  if (!bytes) return err(RecompError::io(bytes.error()));
  auto parsed = parse_pe32(std::move(bytes).value());
  if (!parsed) return err(RecompError::pe(parsed.error()));
  const PeImage& pe = parsed.value();

  CompileStats stats;
  stats.arch = arch;
  stats.report = verify_pe(pe, supported);
  if (auto refusal = compile_refusal(stats.report, strict)) return err(RecompError::rejected(*refusal));

  const CfgResult cfg = discover_functions(pe);

  if (output.find('\0') != std::string::npos) return err(RecompError::io(std::strerror(EINVAL)));
  Fd out;
  out.fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return err(RecompError::io(std::strerror(errno)));

  const auto start = std::chrono::steady_clock::now();
  auto target = build_target_isa(arch);
  if (!target) return err(RecompError::lift(target.error()));
  cg::CompileContext cctx;
  cg::BuilderContext bctx;

  auto writer = AotWriter::create(out.fd, arch, pe.sha1, pe.entry_va(), pe.image_base);
  if (!writer) return err(RecompError::aot(writer.error()));
  writer->record_imports(pe.imports);

  JumpTableMap tables;
  for (const auto& t : cfg.jump_tables) tables[t.jump_va] = t;
  EntrySet entries;
  for (const auto& [va, f] : cfg.functions) entries.insert(va);

  stats.functions_total = cfg.functions.size();
  for (const auto& [va, function] : cfg.functions) {
    auto lifted = lift_function(*target.value(), cctx, bctx, pe, function, tables, entries);
    if (!lifted) {
      if (lifted.error().kind == LiftErrorKind::NoDecodableInstructions) {
        stats.functions_skipped += 1;
        continue;
      }
      return err(RecompError::lift(lifted.error()));
    }
    auto appended = writer->append_function(va, va == pe.entry_va(), lifted.value());
    if (!appended) return err(RecompError::aot(appended.error()));
    stats.functions_compiled += 1;
    stats.unsupported_instructions += lifted->unsupported_count;
  }
  auto finished = writer->finish();
  if (!finished) return err(RecompError::aot(finished.error()));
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
