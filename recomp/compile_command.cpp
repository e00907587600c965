// `compile` after its arguments are parsed: the compile driver, its report and summary.
#include "core/environment.h"
#include "recomp/cli.h"
#include "recomp/compile.h"

namespace kavrin {

CliOutcome run_compile(const CompileOptions& options, CliContext& ctx) {
  // The text stays in a local because compile_jobs_from is handed a pointer into it; when there is
  // no text it gets null.
  const std::optional<std::string> jobs = recomp_jobs_text();
  auto stats = compile_to_aot(options.input, options.output, options.arch, options.strict, ctx.supported,
                              compile_jobs_from(jobs ? jobs->c_str() : nullptr));
  if (!stats) {
    // A refusal's text is printed as it stands, while the other error kinds get a prefix, and the
    // two outcomes let the caller tell a rejected input from a failed compile.
    if (const auto* refused = std::get_if<RecompError::Rejected>(&stats.error().kind)) {
      ctx.err << refused->text << "\n";
      return CliOutcome::Refused;
    }
    ctx.err << "Compilation failed: " << stats.error().message() << "\n";
    return CliOutcome::Failed;
  }
  ctx.out << format_report(stats->report) << format_compile_summary(stats.value());
  return CliOutcome::Done;
}

}  // namespace kavrin
