// `inspect` after the input is verified: function discovery and its report.
#include "recomp/cfg.h"
#include "recomp/cli.h"

namespace kavrin {

CliOutcome run_inspect(const InspectOptions& options, const LoadedInput& input, CliContext& ctx) {
  const CfgResult result = discover_functions(input.image);
  ctx.out << print_discovery(result, options.imports);
  return CliOutcome::Done;
}

}  // namespace kavrin
