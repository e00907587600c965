// The compile driver: from the game's executable to a finished AOT image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/aot.h"
#include "core/pe.h"
#include "core/result.h"
#include "recomp/codegen.h"
#include "recomp/lifter/mod.h"
#include "recomp/verify.h"

namespace kavrin {

struct CompileStats {
  VerifyReport report;
  std::optional<uint64_t> peak_rss_kib;
  uint64_t elapsed_ms = 0;
  uint64_t functions_total = 0;
  uint64_t functions_compiled = 0;
  uint64_t functions_skipped = 0;
  uint64_t unsupported_instructions = 0;
  uint64_t patched_relocations = 0;
  uint64_t imports_recorded = 0;
  uint64_t code_bytes = 0;
  uint64_t file_size = 0;
  AotArch arch = AotArch::X86_64;
};

enum class RecompErrorKind : uint8_t { Pe = 0, Aot = 1, Lift = 2, Io = 3, Rejected = 4 };

struct RecompError {
  RecompErrorKind kind = RecompErrorKind::Io;
  std::variant<PeError, AotError, LiftError, std::string> value;  // Io and Rejected: text

  static RecompError pe(PeError e) { return {RecompErrorKind::Pe, std::move(e)}; }
  static RecompError aot(AotError e) { return {RecompErrorKind::Aot, std::move(e)}; }
  static RecompError lift(LiftError e) { return {RecompErrorKind::Lift, std::move(e)}; }
  static RecompError io(std::string text) { return {RecompErrorKind::Io, std::move(text)}; }
  static RecompError rejected(std::string text) { return {RecompErrorKind::Rejected, std::move(text)}; }
  std::string message() const;
  // The refusal text of a Rejected error.
  const std::string& text() const { return std::get<std::string>(value); }
};

// Compiles `input` into the AOT image `output`. `supported` is the digest of the supported build.
// Functions are compiled on `jobs` threads (0: one per core); the image is the same for any count.
Result<CompileStats, RecompError> compile_to_aot(const std::string& input, const std::string& output, AotArch arch,
                                                 bool strict, const Sha1Digest& supported, unsigned jobs = 0);
inline Result<CompileStats, RecompError> compile_to_aot(const std::string& input, const std::string& output,
                                                        AotArch arch, bool strict) {
  return compile_to_aot(input, output, arch, strict, supported_sha1());
}

Result<std::unique_ptr<cg::Target>, LiftError> build_target_isa(AotArch arch);

// The thread count named by KAVRIN_RECOMP_JOBS: 1 to 1024, or 0 (one per core) for anything else.
unsigned compile_jobs_from(const char* text);

std::string format_compile_summary(const CompileStats& stats);

std::optional<uint64_t> peak_rss_kib();
// The VmHWM figure of a /proc/self/status text.
std::optional<uint64_t> parse_vmhwm_kib(const std::string& status_text);

}  // namespace kavrin
