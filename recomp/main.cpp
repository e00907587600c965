#include <iostream>
#include <string>
#include <vector>

#include "recomp/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = kavrin::run_cli(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
