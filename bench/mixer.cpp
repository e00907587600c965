// One 2048-frame audio callback with 32 playing buffers of mixed formats (16-bit stereo at the
// output rate, 16-bit mono at 44100 Hz, 8-bit mono at 22050 Hz, some 3D) plus the movie stream
// resampled. Prints the best and median time per callback. Built as kavrin-mixer-bench; run by
// hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "runtime/win32/dsound.h"

int main(int argc, char** argv) {
  using namespace kavrin;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  auto mixer = std::make_shared<Mixer>();
  std::mt19937 rng(1);
  for (int i = 0; i < 32; ++i) {
    MixBuffer b;
    const int kind = i % 3;
    b.channels = kind == 0 ? 2 : 1;
    b.bits = kind == 2 ? 8 : 16;
    b.frequency = kind == 0 ? 48000 : kind == 1 ? 44100 : 22050;
    b.data.resize(size_t{b.frequency} * b.block_align());  // one second
    for (auto& byte : b.data) byte = static_cast<uint8_t>(rng());
    b.volume = -static_cast<int32_t>(rng() % 3000);
    b.pan = static_cast<int32_t>(rng() % 4001) - 2000;
    b.has_3d = i % 4 == 0;
    b.params.position = {static_cast<float>(i % 7) - 3.0f, 0.0f, 2.0f};
    b.playing = true;
    b.looping = true;
    mixer_add_buffer(*mixer, std::move(b));
  }
  mixer->aux_ratio = 1.01;
  std::vector<int16_t> movie(2 * 2205);
  for (auto& s : movie) s = static_cast<int16_t>(rng());
  auto* userdata = new std::shared_ptr<Mixer>(mixer);
  std::vector<uint8_t> stream(2048 * 4);
  std::vector<double> us;
  for (int r = 0; r < runs; ++r) {
    {
      MixerGuard m(*mixer);
      if (m->aux_ring.size() < 2 * 4096) push_aux_audio(*m, movie.data(), movie.size(), 44100, 2);
    }
    const auto t0 = std::chrono::steady_clock::now();
    audio_callback(userdata, stream.data(), static_cast<int>(stream.size()));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("mix of 32 buffers + movie stream, 2048 frames: best %.1f us, median %.1f us\n", us.front(),
              us[us.size() / 2]);
  drop_audio_userdata(userdata);
  return 0;
}
