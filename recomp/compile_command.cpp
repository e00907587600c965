// `compile` after its arguments are parsed: the compile driver, its report and summary.
#include <cstdlib>

#include "recomp/cli.h"
#include "recomp/compile.h"

namespace kavrin {

int run_compile(const CompileOptions& options, CliContext& ctx) {
  auto stats = compile_to_aot(options.input, options.output, options.arch, options.strict, ctx.supported,
                              compile_jobs_from(std::getenv("KAVRIN_RECOMP_JOBS")));
  if (!stats) {
    if (stats.error().kind == RecompErrorKind::Rejected) {
      ctx.err << stats.error().text() << "\n";
      return 2;
    }
    ctx.err << "Compilation failed: " << stats.error().message() << "\n";
    return 1;
  }
  ctx.out << format_report(stats->report) << format_compile_summary(stats.value());
  return 0;
}

}  // namespace kavrin
