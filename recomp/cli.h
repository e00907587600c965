// kavrin-recomp's command line: `verify`, `inspect` and `compile`. Reports go to `out`, errors
// and usage to `err`; the outcome says how the command ended and main turns it into the exit
// status.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/aot.h"
#include "core/pe.h"
#include "core/result.h"
#include "recomp/verify.h"

namespace kavrin {

enum class CliOutcome {
  Done,
  Failed,   // a usage or processing error, already printed
  Refused,  // verification refused the executable
};

struct CompileOptions {
  std::string input;
  std::string output;
  AotArch arch = AotArch::X86_64;
  bool strict = false;
};

struct InspectOptions {
  std::string path;
  bool imports = false;
};

struct LoadedInput {
  PeImage image;
  VerifyReport report;
};

struct CliContext {
  std::ostream& out;
  std::ostream& err;
  Sha1Digest supported = supported_sha1();
};

CliOutcome run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
CliOutcome run_cli(const std::vector<std::string>& args, CliContext& ctx);

// Argument grammar of `inspect` and `compile` (args[1] is the command); on a usage error the
// message and usage are printed and nothing is returned.
std::optional<InspectOptions> parse_inspect_args(const std::vector<std::string>& args, CliContext& ctx);
std::optional<CompileOptions> parse_compile_args(const std::vector<std::string>& args, CliContext& ctx);

void print_usage(const std::vector<std::string>& args, std::ostream& err);

// Reads, parses and verifies; prints the report to ctx.out. The error is Failed or Refused.
Result<LoadedInput, CliOutcome> load_and_verify(const std::string& path, CliContext& ctx);

// The commands' work after their arguments are parsed (inspect: and the input verified).
CliOutcome run_inspect(const InspectOptions& options, const LoadedInput& input, CliContext& ctx);
CliOutcome run_compile(const CompileOptions& options, CliContext& ctx);

// The whole file, or the OS error text.
Result<std::vector<uint8_t>, std::string> read_input_file(const std::string& path);

}  // namespace kavrin
