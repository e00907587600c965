// kavrin-recomp's command line: `verify`, `inspect` and `compile`. Reports go to `out`, errors
// and usage to `err`; the return value is the exit status (0 ok, 1 usage or processing error,
// 2 an executable that verification refuses).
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

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run_cli(const std::vector<std::string>& args, CliContext& ctx);

// Argument grammar of `inspect` and `compile` (args[1] is the command); on a usage error the
// message and usage are printed and the error is the exit status.
Result<InspectOptions, int> parse_inspect_args(const std::vector<std::string>& args, CliContext& ctx);
Result<CompileOptions, int> parse_compile_args(const std::vector<std::string>& args, CliContext& ctx);

void print_usage(const std::vector<std::string>& args, std::ostream& err);

// Reads, parses and verifies; prints the report to ctx.out. The error is the exit status (1 or 2).
Result<LoadedInput, int> load_and_verify(const std::string& path, CliContext& ctx);

// The commands' work after their arguments are parsed (inspect: and the input verified).
int run_inspect(const InspectOptions& options, const LoadedInput& input, CliContext& ctx);
int run_compile(const CompileOptions& options, CliContext& ctx);

// The whole file, or the OS error text.
Result<std::vector<uint8_t>, std::string> read_input_file(const std::string& path);

}  // namespace kavrin
