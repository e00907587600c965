// The kavrin-runtime program: the Windows layer's runtime_main, ended without static destructors.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/win32/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 1;
  try {
    status = kavrin::runtime_main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Execution error: %s\n", e.what());
    status = 1;
  }
  // Guest threads may still be running and using the runtime: end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
