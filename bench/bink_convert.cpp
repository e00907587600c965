// Conversion of one 640x480 movie picture into a 32-bit (type 3) and a 16-bit R5G6B5 (type 8)
// surface. Prints the best and median time per picture. Built as kavrin-bink-bench; run by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/win32/binkw32.h"

int main(int argc, char** argv) {
  using namespace kavrin;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  BinkFrame picture = black_frame(640, 480);
  std::mt19937 rng(1);
  for (auto* plane : {&picture.y, &picture.u, &picture.v})
    for (auto& b : *plane) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> surface(640 * 480 * 4);
  for (uint32_t type : {3u, 8u}) {
    const uint32_t pitch = 640 * bink_bytes_per_pixel(type);
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (uint32_t row = 0; row < 480; ++row) convert_yuv_row(picture, row, 640, type, surface.data() + row * pitch);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("640x480 to type %u: best %.3f ms, median %.3f ms (check byte %u)\n", type, ms.front(),
                ms[ms.size() / 2], surface[12345]);
  }
  return 0;
}
