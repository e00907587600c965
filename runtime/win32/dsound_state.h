// The DirectSound part of the Win32 state: the software mixer (every sound buffer and the movie
// audio mixed into one SDL2 audio stream, interleaved S16 stereo), its lock and the audio device.
// No handler is declared here; the handlers change the mixer's records under the mixer lock and
// the SDL2 audio thread reads them in its callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/win32/sdl2.h"

namespace kavrin {

using MixClock = std::chrono::steady_clock;

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

struct Listener3D {
  Vec3 position;
  Vec3 velocity;
  Vec3 front{0, 0, 1};
  Vec3 top{0, 1, 0};
  float distance_factor = 1.0f;
  float rolloff_factor = 1.0f;
  float doppler_factor = 1.0f;
};

inline constexpr uint32_t kDs3dModeNormal = 0;
inline constexpr uint32_t kDs3dModeHeadRelative = 1;
inline constexpr uint32_t kDs3dModeDisable = 2;

// The 3D settings of one buffer, as the guest wrote them.
struct Buffer3dParams {
  Vec3 position;
  Vec3 velocity;
  float min_distance = 1.0f;
  float max_distance = 1e9f;
  uint32_t mode = kDs3dModeNormal;
  uint32_t cone_inside = 360;
  uint32_t cone_outside = 360;
  Vec3 cone_orientation{0, 0, 1};
  int32_t cone_outside_volume = 0;
};

// One DirectSound buffer: the host copy of its sound data and how it plays.
struct MixBuffer {
  std::vector<uint8_t> data;
  Buffer3dParams params;
  bool has_3d = false;
  double play_pos = 0;  // in sample frames
  uint32_t frequency = 48000;
  uint32_t flags = 0;  // DSBUFFERDESC dwFlags
  int32_t volume = 0;  // hundredths of a decibel, -10000..0
  int32_t pan = 0;     // -10000 (left)..10000 (right)
  uint16_t channels = 2;
  uint16_t bits = 16;
  bool playing = false;
  bool looping = false;
  bool primary = false;

  uint32_t block_align() const { return (bits >= 9 ? bits / 8u : 1u) * (channels > 1 ? channels : 1u); }
  uint64_t frames() const { return data.size() / block_align(); }
};

inline constexpr size_t kAuxRingLimit = 384000;  // samples: 192000 stereo frames, 4 s at 48 kHz

struct Mixer {
  // The mixer lock; `broken` is set when a holder ends by an exception unwinding through it.
  std::mutex mutex;
  bool broken = false;

  std::map<uint64_t, MixBuffer> buffers;
  uint64_t next_id = 1;
  Listener3D listener;           // applied: what the mix uses
  Listener3D listener_deferred;  // collects every setting until a commit
  std::deque<int16_t> aux_ring;  // interleaved stereo at the output rate
  double aux_push_pos = 0;
  double aux_phase = 0;
  double aux_ratio = 1.0;
  uint64_t aux_frames_consumed = 0;
  uint64_t aux_frames_last_callback = 0;
  std::vector<float> scratch;
  MixClock::time_point last_advance_at = MixClock::now();
  MixClock::time_point last_callback_at = last_advance_at;
  MixClock::time_point last_report_at = last_advance_at;
  uint32_t out_rate = 48000;
  uint32_t out_samples = 2048;
  bool device_open = false;
};

// Holds the mixer lock; an exception unwinding through it marks the lock broken. A handler that
// meets a guest fault under the lock releases the lock before it raises the fault.
class MixerGuard {
 public:
  explicit MixerGuard(Mixer& mixer) : mixer_(mixer), lock_(mixer.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~MixerGuard() {
    if (std::uncaught_exceptions() > exceptions_) mixer_.broken = true;
  }
  MixerGuard(const MixerGuard&) = delete;
  MixerGuard& operator=(const MixerGuard&) = delete;

  Mixer* operator->() const { return &mixer_; }
  Mixer& operator*() const { return mixer_; }
  bool broken() const { return mixer_.broken; }

 private:
  Mixer& mixer_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The SDL2 audio device; closing it (when opened) releases the callback's mixer reference.
struct AudioDevice {
  void (*close)(uint32_t) = nullptr;
  void (*release)(std::shared_ptr<Mixer>*) = nullptr;
  std::shared_ptr<Mixer>* userdata = nullptr;
  uint32_t device_id = 0;
  uint32_t freq = 0;
  uint32_t samples = 0;
  bool opened_once = false;

  AudioDevice() = default;
  AudioDevice(AudioDevice&& other) noexcept { *this = std::move(other); }
  AudioDevice& operator=(AudioDevice&& other) noexcept;
  ~AudioDevice() { shut(); }
  void shut();
};

// A sound buffer object handed to the guest.
struct BufferObject {
  uint64_t mixer_id = 0;
  uint32_t data_region = 0;  // guest address of its data block, 0 for none
  uint32_t size = 0;         // bytes
  uint32_t ref_count = 1;
};
// A 3D buffer object: names the sound buffer whose 3D fields it reads and writes (0: none).
struct Buffer3dObject {
  uint64_t mixer_id = 0;
  uint32_t ref_count = 1;
};

struct SoundState {
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>();
  std::unordered_map<uint32_t, BufferObject> buffer_objects;      // by guest object address
  std::unordered_map<uint32_t, Buffer3dObject> buffer3d_objects;  // by guest object address
  // Last: the device goes (and stops calling back) before anything else of the sound part.
  AudioDevice device;
};

SoundState mixer_new();
uint64_t mixer_add_buffer(Mixer& mixer, MixBuffer buffer);
// A copy of buffer `id` (data and settings), stopped at position 0; none without such a buffer.
// Takes the mixer lock. The data, up to 256 MiB, is copied after the lock is released, so that
// the audio callback never waits for it: the caller holds the runtime state lock, and only
// handlers, under that lock, change a buffer's data or remove it.
std::optional<MixBuffer> duplicate_mix_buffer(Mixer& mixer, uint64_t id);
// Appends decoded movie audio (`count` samples of `channels` interleaved) to the aux stream.
void push_aux_audio(Mixer& mixer, const int16_t* samples, size_t count, uint32_t rate, uint16_t channels);
// Advances playing buffers by the wall-clock time since the last advance; nothing while a device
// is open.
void advance_without_device(Mixer& mixer);
void advance_without_device(Mixer& mixer, MixClock::time_point now);
// Mixes `count` (rounded down to even) interleaved samples into `out`.
void mix_into(Mixer& mixer, int16_t* out, size_t count);
// One sample frame normalised to [-1, 1); only the first two channels are read.
std::pair<float, float> fetch_frame(const uint8_t* data, size_t length, uint64_t frame, uint16_t channels,
                                    uint16_t bits);
// The final stage of the mix: soft knee above 0.85, then rounding to S16.
int16_t soft_clip_sample(float y);
// Opens the SDL2 audio device once per run (platform absent: never).
void open_audio(SoundState& sound, SdlPlatform* platform);
void audio_callback(void* userdata, uint8_t* stream, int length);

struct Win32State;
SoundState& sound_of(Win32State& state);

}  // namespace kavrin

