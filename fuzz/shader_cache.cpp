// The shader cache file: whatever parses must write back to bytes that parse to the same cache.
#include <cstdlib>
#include <span>

#include "d3d8/shader_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cache = kavrin::d3d8::parse_shader_cache(std::span<const uint8_t>(data, size));
  if (!cache) return 0;
  const auto written = kavrin::d3d8::serialize_shader_cache(cache.value());
  auto again = kavrin::d3d8::parse_shader_cache(written);
  if (!again || again->recipes != cache->recipes || again->driver_id != cache->driver_id) std::abort();
  return 0;
}
