// Function discovery and jump-table recovery over random code, and `inspect`'s report of it.
#include <cstdlib>

#include "fuzz/synthetic.h"
#include "recomp/cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = kavrin::fuzz::synthetic_executable(data, size, 16384);
  if (!image) std::abort();  // the wrapper is always a valid executable
  const kavrin::CfgResult result = kavrin::discover_functions(*image);
  (void)kavrin::print_discovery(result, true);
  for (const auto& table : result.jump_tables) {
    for (uint32_t target : table.targets) {
      if (!kavrin::in_executable_data(*image, target)) std::abort();  // a table never leaves the code
    }
  }
  return 0;
}
