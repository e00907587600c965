// Texture conversion throughput on 1024 x 1024 levels: the fast paths of the common formats and
// the DXT decoders, each into one reused output buffer as uploads use it. Prints Mpixel/s (the
// best of several runs) per format. Built as kavrin-texture-bench; run by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "d3d8/texture.h"

namespace {

using kavrin::Palette;
using kavrin::Rgba8Image;

struct Case {
  const char* name;
  uint32_t format;
  uint32_t bytes_per_pixel;  // 0: DXT
};

}  // namespace

int main(int argc, char** argv) {
  const uint32_t side = 1024;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const Case cases[] = {
      {"A8R8G8B8", kavrin::kFmtA8R8G8B8, 4}, {"X8R8G8B8", kavrin::kFmtX8R8G8B8, 4},
      {"R5G6B5", kavrin::kFmtR5G6B5, 2},     {"A1R5G5B5", kavrin::kFmtA1R5G5B5, 2},
      {"A4R4G4B4", kavrin::kFmtA4R4G4B4, 2}, {"P8", kavrin::kFmtP8, 1},
      {"L8", kavrin::kFmtL8, 1},             {"DXT1", kavrin::kFmtDxt1, 0},
      {"DXT3", kavrin::kFmtDxt3, 0},         {"DXT5", kavrin::kFmtDxt5, 0},
  };
  std::mt19937 rng(1);
  std::vector<uint8_t> source(size_t{side} * side * 4);
  for (auto& b : source) b = uint8_t(rng());
  Palette palette;
  for (auto& b : palette) b = uint8_t(rng());
  std::vector<uint8_t> buffer;
  uint64_t checksum = 0;
  std::printf("%-10s %10s\n", "format", "Mpixel/s");
  for (const Case& c : cases) {
    const uint32_t pitch = kavrin::row_pitch(c.format, side);
    const std::span<const uint8_t> data(source.data(), size_t{pitch} * (c.bytes_per_pixel ? side : side / 4));
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto image = kavrin::decode_to_rgba8(c.format, side, side, pitch, data, &palette, std::move(buffer));
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!image.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.name, image.error().c_str());
        return 1;
      }
      best = std::min(best, seconds);
      checksum += image->bytes[size_t(run) * 4099 % image->bytes.size()];
      buffer = std::move(image->bytes);
    }
    std::printf("%-10s %10.0f\n", c.name, double(side) * side / best / 1e6);
  }
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return 0;
}
