// `compile` after its arguments are parsed. Until the compile driver takes over this file, it
// reads and verifies the input (refusals exit 2, as they will then) and stops there.
#include "recomp/cli.h"

namespace kavrin {

int run_compile(const CompileOptions& options, CliContext& ctx) {
  auto bytes = read_whole_file(options.input);
  if (!bytes.ok()) {
    ctx.err << "Compilation failed: I/O error: " << bytes.error() << "\n";
    return 1;
  }
  auto image = parse_pe32(std::move(bytes).value());
  if (!image.ok()) {
    ctx.err << "Compilation failed: PE parse error: " << image.error().message() << "\n";
    return 1;
  }
  if (auto refusal = compile_refusal(verify_pe(*image, ctx.supported), options.strict)) {
    ctx.err << *refusal << "\n";
    return 2;
  }
  ctx.err << "Compilation failed: the compile driver is not available in this build\n";
  return 1;
}

}  // namespace kavrin
