// The runtime's command line: the input is argv (NUL-separated) and goes through the whole
// parser, environment lookups answered from the last argument; `--script-keys` text alone too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kavrin::parse_script_keys(text);
  (void)kavrin::parse_u32_decimal(text);
  (void)kavrin::parse_max_frames(text);

  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string env_value = args.back();
  auto env = [&](const char*) -> std::optional<std::string> {
    if (env_value.empty()) return std::nullopt;
    return env_value;
  };
  (void)kavrin::parse_command_line(args, env);
  return 0;
}
