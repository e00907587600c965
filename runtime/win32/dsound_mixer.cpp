// The software mixer, the SDL2 audio device and the wall-clock advance without one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/settings.h"
#include "core/bytes.h"
#include "runtime/threads.h"
#include "runtime/win32/dsound_state.h"

namespace kavrin {

namespace {

constexpr uint16_t kAudioS16Sys = 0x8010;
// Lets SDL open the device at another rate than requested, while format and channel count stay as
// asked. That is why open_audio takes the rate from the obtained spec.
constexpr int kAllowFrequencyChange = 1;
// Samples, not bytes: 2048 stereo frames, 8192 bytes on the callback's stack. It must stay even,
// or a chunk would split a frame and mix_into would drop the odd sample.
constexpr size_t kCallbackChunk = 4096;
constexpr float kInv32768 = 1.0f / 32768.0f;

// Hundredths of a decibel to linear gain: -600 gives 10^(-0.3), about 0.5. From -10000 down the
// result is exact silence, and positive values do not amplify.
float volume_gain(int32_t volume) {
  if (volume < -9999) return 0.0f;
  if (volume < 0) return std::pow(10.0f, static_cast<float>(volume) / 2000.0f);
  return 1.0f;
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Left and right gains of one buffer from its volume, pan and 3D placement.
std::pair<float, float> buffer_gains(const MixBuffer& b, const Listener3D& listener, const Vec3& right_axis) {
  const float g = volume_gain(b.volume);
  float left = g, right = g;
  // Pan only weakens the opposite side: 600 halves the left gain roughly and leaves the right one
  // at full volume.
  if (b.pan > 0) left = g * (b.pan > 9999 ? 0.0f : std::pow(10.0f, static_cast<float>(-b.pan) / 2000.0f));
  if (b.pan < 0) right = g * (b.pan < -9999 ? 0.0f : std::pow(10.0f, static_cast<float>(b.pan) / 2000.0f));
  if (!b.has_3d || b.params.mode == kDs3dModeDisable) return {left, right};
  const Vec3& p = b.params.position;
  Vec3 rel = p;
  // A head-relative position is already measured from the listener, so nothing is subtracted from
  // it.
  if (b.params.mode != kDs3dModeHeadRelative) {
    rel = {p.x - listener.position.x, p.y - listener.position.y, p.z - listener.position.z};
  }
  // The floor keeps the division in the attenuation away from zero, and a maximum no smaller than
  // the minimum keeps the range term from going negative.
  const float min_d = std::max(b.params.min_distance, 0.001f);
  const float max_d = std::max(b.params.max_distance, min_d);
  const float dist = length(rel);
  float h = 0.0f;
  // A sound at the listener's own spot has no direction; h stays 0 and it plays centred instead of
  // dividing by zero.
  if (dist > 1e-6f) {
    const Vec3 unit{rel.x / dist, rel.y / dist, rel.z / dist};
    h = std::clamp(dot(unit, right_axis), -1.0f, 1.0f);
  }
  const float d = std::max(min_d, dist * std::max(listener.distance_factor, 1e-4f));
  // Example with minimum 1 and both factors 1: at distance 4 this is 1 / ((4 - 1) * 1 + 1) = 0.25.
  // With a maximum distance of 2 it stops falling at 0.5, and a rolloff of 0 gives 1 everywhere.
  const float att = min_d / ((std::min(max_d, d) - min_d) * std::max(listener.rolloff_factor, 0.0f) + min_d);
  // h runs from -1 (fully left) to 1 (fully right) and reduces just the far side: h = 1 silences
  // the left, h = -0.5 halves the right.
  return {left * (1.0f - std::max(h, 0.0f)) * att, right * (1.0f + std::min(h, 0.0f)) * att};
}

void stop(MixBuffer& b) {
  b.playing = false;
  b.play_pos = 0;
}

// Converting a double outside the integer's range is undefined behaviour, so both ends are caught
// first. The upper literal rounds to 2^64 as a double, hence the >= test.
uint64_t truncate_position(double pos) {
  if (!(pos > 0)) return 0;  // negative or NaN
  if (pos >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(pos);
}

int16_t read_i16(const uint8_t* p) {
  return static_cast<int16_t>(load_le16(p));
}

// 16-bit data at exactly the output rate: whole frames copied with gains.
void mix_fast(MixBuffer& b, float* scratch, uint64_t frames_out, float left, float right) {
  // Needs at least one frame, which mix_into checks; with zero frames the modulo below would
  // divide by zero.
  const uint64_t frames = b.frames();
  uint64_t p = truncate_position(b.play_pos);
  if (p >= frames) {
    if (!b.looping) return stop(b);
    p %= frames;
  }
  // The sample scale is folded into the gains once, so the inner loop needs a single
  // multiplication per sample.
  left *= kInv32768;
  right *= kInv32768;
  const uint32_t align = b.block_align();
  const bool stereo = b.channels >= 2;
  uint64_t filled = 0;
  while (filled < frames_out) {
    // Each run ends at the end of the data or of the output, whichever comes first. A looping
    // buffer of 100 frames at position 90, asked for 30, copies 10, wraps, copies 20 and ends at
    // 20.
    const uint64_t k = std::min(frames - p, frames_out - filled);
    const uint8_t* src = b.data.data() + p * align;
    float* dst = scratch + 2 * filled;
    // Stepping by the block size skips any channels after the second.
    for (uint64_t i = 0; i < k; ++i, src += align) {
      const float l = read_i16(src);
      const float r = stereo ? read_i16(src + 2) : l;
      dst[2 * i] += left * l;
      dst[2 * i + 1] += right * r;
    }
    filled += k;
    p += k;
    if (p == frames) {
      if (!b.looping) return stop(b);
      p = 0;
    }
  }
  b.play_pos = static_cast<double>(p);
}

// Any other format or rate: linear interpolation between neighbouring frames.
void mix_general(MixBuffer& b, float* scratch, uint64_t frames_out, uint32_t rate, float left, float right) {
  const uint64_t frames = b.frames();
  // Source frames per output frame: 22050 Hz into 48000 Hz gives about 0.459. A frequency of 0
  // counts as 1, so the position still moves.
  const double step = static_cast<double>(std::max<uint32_t>(b.frequency, 1)) / rate;
  const double fframes = static_cast<double>(frames);
  for (uint64_t i = 0; i < frames_out && b.playing; ++i) {
    if (b.play_pos >= fframes) {
      if (!b.looping) return stop(b);
      b.play_pos = std::fmod(b.play_pos, fframes);
    }
    const uint64_t i0 = std::min<uint64_t>(truncate_position(std::floor(b.play_pos)), frames - 1);
    uint64_t i1 = i0 + 1;
    // The last frame's neighbour is the first one in a loop, which keeps the seam smooth; a
    // one-shot sound holds its last frame instead of reading past the data.
    if (i1 >= frames) i1 = b.looping ? 0 : i0;
    const float frac = static_cast<float>(b.play_pos - static_cast<double>(i0));
    auto [l0, r0] = fetch_frame(b.data.data(), b.data.size(), i0, b.channels, b.bits);
    auto [l1, r1] = fetch_frame(b.data.data(), b.data.size(), i1, b.channels, b.bits);
    scratch[2 * i] += (l0 + (l1 - l0) * frac) * left;
    scratch[2 * i + 1] += (r0 + (r1 - r0) * frac) * right;
    b.play_pos += step;
    if (b.play_pos >= fframes) {
      if (b.looping) {
        // fmod keeps the fraction past the end, so loops do not drift, and it copes with a step
        // longer than the whole buffer.
        b.play_pos = std::fmod(b.play_pos, fframes);
      } else {
        stop(b);
      }
    }
  }
}

void mix_aux(Mixer& m, float* scratch, size_t n, uint64_t frames_out) {
  std::deque<int16_t>& ring = m.aux_ring;
  // With a ratio of 1 and no fraction pending, samples are added straight from the ring without
  // interpolation. The ring holds whole stereo frames and n is even, so take is even as well.
  if (std::fabs(m.aux_ratio - 1.0) < 1e-6 && m.aux_phase == 0) {
    const size_t take = std::min(n, ring.size());
    for (size_t i = 0; i < take; ++i) scratch[i] += static_cast<float>(ring[i]) * kInv32768;
    ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(take));
    m.aux_frames_consumed += take / 2;
    m.aux_frames_last_callback = take / 2;
    return;
  }
  uint64_t consumed = 0;
  for (uint64_t i = 0; i < frames_out; ++i) {
    // The ring ran dry: the rest of this block gets no aux sound, and the phase restarts at a
    // frame boundary for the next data.
    if (ring.size() < 2) {
      m.aux_phase = 0;
      break;
    }
    const bool next = ring.size() >= 4;
    const float l0 = ring[0], r0 = ring[1];
    const float l1 = next ? ring[2] : l0, r1 = next ? ring[3] : r0;
    const float frac = static_cast<float>(m.aux_phase);
    scratch[2 * i] += (l0 + (l1 - l0) * frac) * kInv32768;
    scratch[2 * i + 1] += (r0 + (r1 - r0) * frac) * kInv32768;
    // The whole part of the phase says how many frames to drop, the fraction carries over: phase
    // 0.5 with ratio 0.75 gives 1.25, so one frame is popped and 0.25 remains.
    m.aux_phase += m.aux_ratio;
    const uint64_t a = truncate_position(std::floor(m.aux_phase));
    m.aux_phase -= static_cast<double>(a);
    // A ratio above 1 can ask for more frames than are left, and erasing beyond the end would be
    // undefined.
    const uint64_t pop = std::min<uint64_t>(a, ring.size() / 2);
    ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(2 * pop));
    consumed += pop;
    m.aux_frames_consumed += pop;
  }
  m.aux_frames_last_callback = consumed;
  if (ring.size() < 2) m.aux_phase = 0;
}

void report(Mixer& m, MixClock::time_point now) {
  if (!perf_enabled() || now - m.last_report_at < std::chrono::seconds(10)) return;
  m.last_report_at = now;
  uint64_t playing = 0;
  for (const auto& [id, b] : m.buffers) playing += b.playing && !b.primary;
  std::fprintf(stderr, "[kavrin-dsound] playing=%llu total=%zu aux_frames=%llu\n",
               static_cast<unsigned long long>(playing), m.buffers.size(),
               static_cast<unsigned long long>(m.aux_frames_consumed));
}

// Appends one stereo frame, keeping the ring within its limit.
void ring_push_frame(std::deque<int16_t>& ring, int16_t l, int16_t r) {
  while (ring.size() >= kAuxRingLimit - 1) ring.erase(ring.begin(), ring.begin() + 2);
  // For a ring of even size the loop above leaves at most 383998 samples, so these two bring it to
  // 384000 at most.
  ring.push_back(l);
  ring.push_back(r);
}

// The cast truncates, so callers round first. The clamp matters at full scale, where 32768 would
// not fit and becomes 32767.
int16_t clamp_i16(float v) { return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)); }

}  // namespace

AudioDevice& AudioDevice::operator=(AudioDevice&& other) noexcept {
  if (this == &other) return *this;
  // The device held so far is closed before its fields are overwritten. The exchanges then empty
  // the source, whose destructor would otherwise close the same device a second time.
  shut();
  close = std::exchange(other.close, nullptr);
  release = std::exchange(other.release, nullptr);
  userdata = std::exchange(other.userdata, nullptr);
  device_id = other.device_id;
  freq = other.freq;
  samples = other.samples;
  opened_once = other.opened_once;
  return *this;
}

void AudioDevice::shut() {
  // The order matters: the callback reads userdata, so the device must be closed before the
  // reference is released. Clearing the pointers afterwards makes a repeated call do nothing.
  if (close) close(device_id);
  if (release) release(userdata);
  close = nullptr;
  release = nullptr;
  userdata = nullptr;
}

SoundState mixer_new() { return SoundState{}; }

// Takes no lock itself. Id 0 means no buffer in the guest objects, so the counter skips it when it
// wraps.
uint64_t mixer_add_buffer(Mixer& mixer, MixBuffer buffer) {
  const uint64_t id = mixer.next_id;
  mixer.next_id = id + 1 == 0 ? 1 : id + 1;
  mixer.buffers.insert_or_assign(id, std::move(buffer));
  return id;
}

std::optional<MixBuffer> duplicate_mix_buffer(Mixer& mixer, uint64_t id) {
  MixBuffer copy;
  const MixBuffer* source = nullptr;
  {
    MixerGuard m(mixer);
    auto it = m->buffers.find(id);
    if (it == m->buffers.end()) return std::nullopt;
    // The pointer outlives the lock because std::map keeps its elements in place when others are
    // added or removed.
    source = &it->second;
    // The data stands aside (a move) while the settings are copied, all inside the lock.
    std::vector<uint8_t> data = std::move(it->second.data);
    copy = it->second;
    // The data must be back before the lock is released; mix_into would see a buffer with zero
    // frames and clear its playing flag.
    it->second.data = std::move(data);
  }
  copy.data = source->data;
  copy.play_pos = 0;
  copy.playing = false;
  copy.looping = false;
  return copy;
}

std::pair<float, float> fetch_frame(const uint8_t* data, size_t length, uint64_t frame, uint16_t channels,
                                    uint16_t bits) {
  // Index of the frame's first sample, in samples and not bytes; the 16-bit branch doubles it for
  // byte offsets.
  const uint64_t index = frame * std::max<uint16_t>(channels, 1);
  if (bits < 9) {
    if (index >= length) return {0.0f, 0.0f};
    // Eight-bit samples are unsigned around 128: 192 gives 0.5 and 0 gives -1.
    const float left = (static_cast<float>(data[index]) - 128.0f) * 0.0078125f;
    if (channels < 2 || index + 1 >= length) return {left, left};
    return {left, (static_cast<float>(data[index + 1]) - 128.0f) * 0.0078125f};
  }
  // A frame past the end is silence. If just the right sample is missing, as in mono or cut-off
  // data, the left one is used for both sides.
  if (2 * index + 2 > length) return {0.0f, 0.0f};
  const float left = static_cast<float>(read_i16(data + 2 * index)) / 32768.0f;
  if (channels < 2 || 2 * index + 4 > length) return {left, left};
  return {left, static_cast<float>(read_i16(data + 2 * index + 2)) / 32768.0f};
}

int16_t soft_clip_sample(float y) {
  constexpr float kKnee = 0.85f;
  const float c = 1.0f - kKnee;
  const float a = std::fabs(y);
  // The curve leaves the straight line at 0.85 with the same slope, so there is no audible corner,
  // and it approaches 1 without passing it. Example: 1.0 becomes 0.85 + 0.15 * tanh(1), about
  // 0.964, or sample 31596.
  if (a > kKnee) y = std::copysign(kKnee + c * std::tanh((a - kKnee) / c), y);
  return clamp_i16(std::round(y * 32768.0f));
}

void mix_into(Mixer& m, int16_t* out, size_t count) {
  const MixClock::time_point now = MixClock::now();
  // advance_without_device measures from this moment, so time covered by a mix is not counted
  // again.
  m.last_advance_at = now;
  m.last_callback_at = now;
  if (count < 2) return;
  const size_t n = count & ~size_t{1};
  const uint64_t frames_out = count / 2;
  m.scratch.resize(n);
  // Voices are added onto the scratch buffer, which is reused between calls, so old contents must
  // be cleared.
  std::fill(m.scratch.begin(), m.scratch.end(), 0.0f);
  float* scratch = m.scratch.data();
  const uint32_t rate = std::max<uint32_t>(m.out_rate, 1);

  // With the default top (0,1,0) and front (0,0,1) this gives (1,0,0). Parallel or zero vectors
  // have no usable cross product and fall back to the x axis.
  Vec3 right = cross(m.listener.top, m.listener.front);
  const float len = length(right);
  right = len > 1e-6f ? Vec3{right.x / len, right.y / len, right.z / len} : Vec3{1, 0, 0};

  for (auto& [id, b] : m.buffers) {
    if (!b.playing || b.primary) continue;
    // Both mix routines rely on at least one frame, so an empty buffer is stopped here.
    if (b.frames() == 0) {
      b.playing = false;
      continue;
    }
    auto [left, right_gain] = buffer_gains(b, m.listener, right);
    if (b.bits == 16 && b.frequency == rate) {
      mix_fast(b, scratch, frames_out, left, right_gain);
    } else {
      mix_general(b, scratch, frames_out, rate, left, right_gain);
    }
  }
  // Movie audio joins before the clipping stage, so the soft knee acts on the full sum and not on
  // single voices.
  mix_aux(m, scratch, n, frames_out);
  for (size_t i = 0; i < n; ++i) out[i] = soft_clip_sample(scratch[i]);
  report(m, now);
}

void push_aux_audio(Mixer& m, const int16_t* samples, size_t count, uint32_t rate, uint16_t channels) {
  if (rate == 0 || count == 0 || channels == 0 || count < channels) return;
  const uint64_t frames = count / channels;
  const uint32_t out_rate = std::max<uint32_t>(m.out_rate, 1);
  std::deque<int16_t>& ring = m.aux_ring;
  constexpr uint64_t kRingFrames = kAuxRingLimit / 2;
  if (rate == out_rate) {
    // Drops the fraction left by an earlier resampled push; it has no meaning at equal rates.
    m.aux_push_pos = 0;
    const uint64_t u = 2 * frames;
    // A push that fills the ring by itself replaces everything; otherwise the oldest frames make
    // room until the new ones fit.
    if (u > kAuxRingLimit - 1) {
      ring.clear();
    } else {
      while (ring.size() + u > kAuxRingLimit) ring.erase(ring.begin(), ring.begin() + 2);
    }
    // Only the newest 192000 frames can be kept: a push of 200000 starts at frame 8000.
    const uint64_t first = frames >= kRingFrames ? frames - kRingFrames : 0;
    if (channels == 2) {
      ring.insert(ring.end(), samples + 2 * first, samples + 2 * frames);
      return;
    }
    for (uint64_t f = first; f < frames; ++f) {
      const int16_t l = samples[f * channels];
      ring.push_back(l);
      ring.push_back(channels == 1 ? l : samples[f * channels + 1]);
    }
    return;
  }
  const double step = static_cast<double>(rate) / out_rate;
  double t = m.aux_push_pos;
  const double fframes = static_cast<double>(frames);
  // At very low input rates one push makes far more outputs than the ring keeps: only its last
  // 192000 outputs are computed, the position moves over the others.
  if (t < fframes) {
    const double outputs = std::ceil((fframes - t) / step);
    // The jump is a whole number of steps, so the outputs still computed fall on the positions
    // they would have had anyway.
    if (outputs > static_cast<double>(kRingFrames) + 1) t += (outputs - static_cast<double>(kRingFrames) - 1) * step;
  }
  while (std::floor(t) < fframes) {
    const uint64_t p = static_cast<uint64_t>(std::floor(t));
    // The last frame has no successor within this push, so it interpolates with itself.
    const uint64_t q = std::min(p + 1, frames - 1);
    const float frac = static_cast<float>(t - static_cast<double>(p));
    const float a = samples[p * channels], b = samples[q * channels];
    const int16_t left = clamp_i16(std::round(a + (b - a) * frac));
    int16_t right = left;
    if (channels >= 2) {
      const float c = samples[p * channels + 1], d = samples[q * channels + 1];
      right = clamp_i16(std::round(c + (d - c) * frac));
    }
    ring_push_frame(ring, left, right);
    t += step;
  }
  // What overshoots the end carries into the next push: 3 frames at step 2 visit 0 and 2, stop at
  // 4, and the next push starts at its frame 1.
  m.aux_push_pos = std::max(t - fframes, 0.0);
}

void advance_without_device(Mixer& m) { advance_without_device(m, MixClock::now()); }

void advance_without_device(Mixer& m, MixClock::time_point now) {
  // With a device open the callback moves the positions; advancing here too would run the sounds
  // at double speed.
  if (m.device_open) return;
  double elapsed = 0;
  if (now > m.last_advance_at) elapsed = std::chrono::duration<double>(now - m.last_advance_at).count();
  m.last_advance_at = now;
  if (elapsed <= 0) return;
  for (auto& [id, b] : m.buffers) {
    if (!b.playing || b.primary || b.frames() == 0) continue;
    const double frames = static_cast<double>(b.frames());
    // Half a second at 48000 Hz adds 24000 frames; in a looping buffer of 10000 frames, starting
    // from 0, the wrap below leaves position 4000.
    b.play_pos += std::max<uint32_t>(b.frequency, 1) * elapsed;
    if (b.play_pos >= frames) {
      if (b.looping) {
        b.play_pos = std::fmod(b.play_pos, frames);
      } else {
        stop(b);
      }
    }
  }
}

void audio_callback(void* userdata, uint8_t* stream, int length) {
  if (userdata == nullptr || stream == nullptr || length <= 0) return;
  Mixer& mixer = **static_cast<std::shared_ptr<Mixer>*>(userdata);
  MixerGuard m(mixer);
  // A holder ended by an exception may have left records half changed, so the stream gets silence
  // instead of a mix.
  if (m.broken()) {
    std::memset(stream, 0, static_cast<size_t>(length));
    return;
  }
  const uint64_t before = m->aux_frames_consumed;
  const size_t total = static_cast<size_t>(length) / 2;
  int16_t chunk[kCallbackChunk];
  for (size_t done = 0; done < total;) {
    const size_t count = std::min(kCallbackChunk, total - done);
    std::memset(chunk, 0, sizeof chunk);
    mix_into(*m, chunk, count);
    std::memcpy(stream + 2 * done, chunk, 2 * count);
    done += count;
  }
  // mix_into sets this count anew for each chunk, so the figure for the whole callback is taken
  // from the running total.
  m->aux_frames_last_callback = m->aux_frames_consumed > before ? m->aux_frames_consumed - before : 0;
  m->last_callback_at = MixClock::now();
}

void open_audio(SoundState& sound, SdlPlatform* p) {
  AudioDevice& device = sound.device;
  if (device.opened_once) return;
  // Set before anything can fail, so a failed attempt is not repeated.
  device.opened_once = true;
  if (p == nullptr) return;
  // The callback gets its own heap-held reference to the mixer. give_up deletes it on failure; on
  // success the device takes it over and releases it after closing.
  auto* userdata = new std::shared_ptr<Mixer>(sound.mixer);
  // Paired with pin_main_thread on both ways out, through give_up and after the device has
  // started.
  pin_helper_thread();
  auto give_up = [&] {
    pin_main_thread();
    delete userdata;
  };
  if (!p->SDL_OpenAudioDevice || !p->SDL_PauseAudioDevice || !p->SDL_CloseAudioDevice) return give_up();
  if (!p->audio_initialised) {
    if (!p->SDL_InitSubSystem || p->SDL_InitSubSystem(sdl::kInitAudio) != 0) return give_up();
    p->audio_initialised = true;
  }
  SdlAudioSpec desired{};
  desired.freq = 48000;
  desired.format = kAudioS16Sys;
  desired.channels = 2;
  desired.samples = 2048;
  desired.callback = audio_callback;
  desired.userdata = userdata;
  SdlAudioSpec obtained{};
  const uint32_t id = p->SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, kAllowFrequencyChange);
  if (id == 0) return give_up();
  const uint32_t freq = obtained.freq > 0 ? static_cast<uint32_t>(obtained.freq) : 48000;
  const uint32_t samples = obtained.samples != 0 ? obtained.samples : 2048;
  const uint32_t channels = obtained.channels != 0 ? obtained.channels : 2;
  if (perf_flag_now()) {
    std::fprintf(stderr, "[kavrin-audio] opened freq=%u samples=%u ch=%u\n", freq, samples, channels);
    report_alsa_params();
  }
  // SDL opens devices paused; 0 starts the callbacks.
  p->SDL_PauseAudioDevice(id, 0);
  pin_main_thread();
  {
    MixerGuard m(*sound.mixer);
    if (!m.broken()) {
      // From here advance_without_device stands still, and out_rate makes the mix resample to the
      // rate the device really runs at.
      m->device_open = true;
      m->out_rate = freq;
      m->out_samples = samples;
    }
  }
  device.shut();
  device.close = p->SDL_CloseAudioDevice;
  device.release = drop_audio_userdata;
  device.userdata = userdata;
  device.device_id = id;
  device.freq = freq;
  device.samples = samples;
}

}  // namespace kavrin
