// One 2048-frame audio callback with 32 playing buffers of mixed formats (16-bit stereo at the
// output rate, 16-bit mono at 44100 Hz, 8-bit mono at 22050 Hz, some 3D) plus the movie stream
// resampled. Prints the best and median time per callback, then the longest callback while a
// 64 MiB buffer is duplicated (callbacks back to back on a second thread). Built as
// kavrin-mixer-bench; run by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/win32/dsound_state.h"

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

  // DuplicateSoundBuffer of a 64 MiB buffer while the audio thread mixes.
  MixBuffer big;
  big.data.assign(size_t{64} << 20, 1);
  uint64_t big_id;
  {
    MixerGuard m(*mixer);
    big_id = mixer_add_buffer(*m, std::move(big));
  }
  // Callbacks back to back on a second thread, as the audio thread would run them, while `work`
  // runs here; their times, sorted.
  const auto callbacks_during = [&](const auto& work) {
    std::atomic<bool> stop{false};
    std::vector<double> times;
    times.reserve(1 << 20);  // no allocation on the audio thread while it is timed
    std::thread audio([&] {
      while (!stop.load()) {
        // Timed from before the movie audio is pushed: that waits for the mixer lock too.
        const auto t0 = std::chrono::steady_clock::now();
        {
          MixerGuard m(*mixer);
          if (m->aux_ring.size() < 2 * 4096) push_aux_audio(*m, movie.data(), movie.size(), 44100, 2);
        }
        audio_callback(userdata, stream.data(), static_cast<int>(stream.size()));
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    work();
    stop = true;
    audio.join();
    std::sort(times.begin(), times.end());
    return times;
  };
  const int copies = 5;
  double copy_ms = 0;
  bool copied = true;
  const std::vector<double> during = callbacks_during([&] {
    for (int i = 0; i < copies; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<MixBuffer> copy = duplicate_mix_buffer(*mixer, big_id);
      copy_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      copied = copied && copy && copy->data.size() == size_t{64} << 20;
    }
  });
  if (!copied) return 1;
  // The same time without a copy: what the machine's scheduling alone costs.
  const std::vector<double> idle = callbacks_during(
      [&] { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(copy_ms)); });
  std::printf("while a 64 MiB buffer is duplicated %d times (%.1f ms each): %zu callbacks, longest %.1f us, "
              "median %.1f us; as long without copies: longest %.1f us, median %.1f us\n",
              copies, copy_ms / copies, during.size(), during.back(), during[during.size() / 2], idle.back(),
              idle[idle.size() / 2]);
  drop_audio_userdata(userdata);
  return 0;
}
