/*
 * Runs one of three commands on an argument vector laid out like main's: program name, command,
 * then operands from index 2. `verify` and `inspect` share one path that reads the file, parses it
 * as PE32, verifies it and prints the report, and either command ends with that path's error if a
 * stage fails. `compile` only has its arguments parsed here and hands the rest to its own runner.
 * Errors are printed where they are found, so callers just pass an outcome up.
 */
#include "recomp/cli.h"

#include <cerrno>
#include <cstring>

#include "core/ascii.h"
#include "core/host_io.h"

namespace kavrin {
namespace {

// A lone "-" counts as an option; an empty argument does not, so the parsers take it as a path.
bool is_option(const std::string& arg) { return !arg.empty() && arg[0] == '-'; }

// Prints the message and the usage text; the argument parsers give up with its result.
std::nullopt_t usage_error(const std::vector<std::string>& args, CliContext& ctx, const std::string& message = {}) {
  // Nothing is added to the message, so callers end it with a newline; the default empty one
  // leaves just the usage text.
  ctx.err << message;
  print_usage(args, ctx.err);
  return std::nullopt;
}

CliOutcome usage_failure(const std::vector<std::string>& args, CliContext& ctx, const std::string& message = {}) {
  usage_error(args, ctx, message);
  return CliOutcome::Failed;
}

// Arguments are checked left to right, so `verify --x y` complains about --x, not y.
CliOutcome verify_command(const std::vector<std::string>& args, CliContext& ctx) {
  if (args.size() < 3) return usage_failure(args, ctx);
  if (is_option(args[2])) return usage_failure(args, ctx, "Unknown option: " + args[2] + "\n");
  if (args.size() > 3) {
    const std::string& extra = args[3];
    return usage_failure(args, ctx, (is_option(extra) ? "Unknown option: " : "Unexpected argument: ") + extra + "\n");
  }
  // The image and report are dropped here: the report is already printed, and just the outcome
  // matters.
  auto loaded = load_and_verify(args[2], ctx);
  return loaded.ok() ? CliOutcome::Done : loaded.error();
}

}  // namespace

std::optional<InspectOptions> parse_inspect_args(const std::vector<std::string>& args, CliContext& ctx) {
  if (args.size() < 3) return usage_error(args, ctx);
  InspectOptions options;
  // Optional, so that an empty argument still counts as a path given and a second path is
  // rejected.
  std::optional<std::string> path;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--imports") {
      options.imports = true;
    } else if (is_option(a)) {
      return usage_error(args, ctx, "Unknown option: " + a + "\n");
    } else if (path) {
      return usage_error(args, ctx, "Unexpected argument: " + a + "\n");
    } else {
      path = a;
    }
  }
  // `inspect --imports` has three arguments and passes the size check above, yet names no path.
  if (!path) return usage_error(args, ctx);
  options.path = *path;
  return options;
}

// Options and the input may come in any order; a repeated -o or --arch replaces the earlier value.
std::optional<CompileOptions> parse_compile_args(const std::vector<std::string>& args, CliContext& ctx) {
  if (args.size() < 3) return usage_error(args, ctx);
  CompileOptions options;
  std::optional<std::string> input, output;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "--output") {
      // For `compile a.exe -o`, i is 3 and size is 4, so there is no value to read.
      if (i + 1 >= args.size()) return usage_error(args, ctx, "Missing path after " + a + "\n");
      // The increment consumes the value, so the loop does not see it as an argument. It is taken
      // as it stands: `-o --strict` names an output "--strict" and leaves strict off.
      output = args[++i];
    } else if (a == "--strict") {
      options.strict = true;
    } else if (a == "--arch") {
      if (i + 1 >= args.size()) return usage_error(args, ctx, "Missing architecture after --arch\n");
      const std::string& name = args[++i];
      std::string lower = ascii_lower(name);
      if (lower == "x86_64" || lower == "x64" || lower == "amd64") {
        options.arch = AotArch::X86_64;
      } else if (lower == "aarch64" || lower == "arm64") {
        options.arch = AotArch::AArch64;
      } else {
        // The user's own spelling is printed, not the lowered one, and no usage text follows.
        ctx.err << "Unsupported architecture '" << name << "' (expected x86_64 or aarch64)\n";
        return std::nullopt;
      }
    } else if (is_option(a)) {
      return usage_error(args, ctx, "Unknown option: " + a + "\n");
    } else if (input) {
      return usage_error(args, ctx, "Unexpected argument: " + a + "\n");
    } else {
      input = a;
    }
  }
  if (!input || !output) return usage_error(args, ctx);
  options.input = *input;
  options.output = *output;
  return options;
}

void print_usage(const std::vector<std::string>& args, std::ostream& err) {
  const std::string program = args.empty() ? "kavrin-recomp" : args[0];
  err << "Usage:\n"
      << "  " << program << " verify <path-to-exe>\n"
      << "  " << program << " inspect <path-to-exe> [--imports]\n"
      << "  " << program << " compile <path-to-exe> -o <output.bin> [--arch x86_64|aarch64] [--strict]\n";
}

Result<std::vector<uint8_t>, std::string> read_input_file(const std::string& path) {
  // Arguments are taken as raw bytes: a path need not be valid UTF-8, but cannot hold a NUL.
  if (path.find('\0') != std::string::npos) return err(std::string(std::strerror(EINVAL)));
  auto bytes = read_whole_file(path);
  if (!bytes) return err(std::string(std::strerror(bytes.error())));
  return std::move(*bytes);
}

Result<LoadedInput, CliOutcome> load_and_verify(const std::string& path, CliContext& ctx) {
  auto bytes = read_input_file(path);
  if (!bytes.ok()) {
    ctx.err << "Failed to read '" << path << "': " << bytes.error() << "\n";
    return err(CliOutcome::Failed);
  }
  auto image = parse_pe32(std::move(bytes).value());
  if (!image.ok()) {
    ctx.err << "Failed to parse PE32 '" << path << "': " << image.error().message() << "\n";
    return err(CliOutcome::Failed);
  }
  VerifyReport report = verify_pe(*image, ctx.supported);
  // Printed before the verdict is tested, so a refused executable still gets its report.
  ctx.out << format_report(report);
  if (report.verdict.refused()) return err(CliOutcome::Refused);
  // The image is moved last, since verification reads it in place.
  return LoadedInput{std::move(image).value(), std::move(report)};
}

CliOutcome run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // `supported` keeps its default digest; the other overload lets a caller supply one.
  CliContext ctx{out, err};
  return run_cli(args, ctx);
}

CliOutcome run_cli(const std::vector<std::string>& args, CliContext& ctx) {
  if (args.size() < 2) return usage_failure(args, ctx);
  const std::string& command = args[1];
  if (command == "verify") return verify_command(args, ctx);
  if (command == "inspect") {
    auto options = parse_inspect_args(args, ctx);
    if (!options) return CliOutcome::Failed;
    auto loaded = load_and_verify(options->path, ctx);
    // Passes Refused through as distinct from Failed.
    if (!loaded.ok()) return loaded.error();
    return run_inspect(*options, *loaded, ctx);
  }
  if (command == "compile") {
    auto options = parse_compile_args(args, ctx);
    if (!options) return CliOutcome::Failed;
    return run_compile(*options, ctx);
  }
  return usage_failure(args, ctx);
}

}  // namespace kavrin
