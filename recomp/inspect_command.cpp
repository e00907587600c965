// `inspect` after the input is verified: function discovery and its report go here.
#include "recomp/cli.h"

namespace kavrin {

int run_inspect(const InspectOptions&, const LoadedInput&, CliContext& ctx) {
  ctx.err << "inspect: function discovery is not available in this build\n";
  return 1;
}

}  // namespace kavrin
