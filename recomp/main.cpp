/*
 * Passes the arguments and the standard streams to run_cli and turns the outcome into an exit
 * status: 0 for done, 1 for failed, 2 for refused.
 */
#include <iostream>
#include <string>
#include <vector>

#include "recomp/cli.h"

namespace {

int exit_status(kavrin::CliOutcome outcome) {
  switch (outcome) {
    case kavrin::CliOutcome::Done: return 0;
    case kavrin::CliOutcome::Failed: return 1;
    case kavrin::CliOutcome::Refused: return 2;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kavrin::CliOutcome outcome = kavrin::run_cli(args, std::cout, std::cerr);
  std::cout.flush();
  return exit_status(outcome);
}
