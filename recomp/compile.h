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

// One struct per kind; the variant's index is the error's code.
struct RecompError {
  struct Pe {
    PeError error;
  };
  struct Aot {
    AotError error;
  };
  struct Lift {
    LiftError error;
  };
  struct Io {
    std::string os_text;
  };
  // The refusal: the verification report, or the strict message.
  struct Rejected {
    std::string text;
  };

  using Kind = std::variant<Pe, Aot, Lift, Io, Rejected>;
  Kind kind;

  template <AlternativeOf<Kind> K>
  RecompError(K k) : kind(std::move(k)) {}

  int code() const { return static_cast<int>(kind.index()); }
  std::string message() const;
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
