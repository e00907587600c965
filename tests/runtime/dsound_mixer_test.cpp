// The software mixer: tables of hand-computed outputs for the mix, the aux stream, the sample
// fetch and the soft clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/win32/dsound_state.h"

namespace kavrin {
namespace {

std::vector<uint8_t> pcm16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Channels and bits stay at the MixBuffer defaults, which the tests need to be stereo and 16 bits.
// At 48000 the buffer moves one frame per output frame, so at full gain samples below the clip's
// knee come out unchanged.
MixBuffer stereo16(std::vector<int16_t> samples, uint32_t rate = 48000) {
  MixBuffer b;
  b.data = pcm16(samples);
  b.frequency = rate;
  b.playing = true;
  return b;
}

// count is in samples, not frames: 10 means five stereo frames. The 0x7777 fill marks what
// mix_into leaves alone, so an unwritten sample can be told from written silence.
std::vector<int16_t> mix(Mixer& m, size_t count) {
  std::vector<int16_t> out(count, 0x7777);
  mix_into(m, out.data(), count);
  return out;
}

// Below the knee the result is in * 32768, rounded: 0.85 gives 27852.8, hence 27853. Above it the
// curve flattens, so 1.0 gives 31596 and not 32768, and large inputs end at the int16 limits,
// which differ by sign.
TEST(SoftClip, ScalesBelowTheKneeAndBendsAboveIt) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},          {0.5f, 16384},     {-0.5f, -16384},  {0.85f, 27853},    {-0.85f, -27853},
      {1.0f, 31596},      {-1.0f, -31596},   {2.0f, 32767},    {-2.0f, -32768},   {100.0f, 32767},
      {0.1f, 3277},       {1.5f / 32768, 2},  // a half rounds away from zero
  };
  for (const Case& c : cases) EXPECT_EQ(soft_clip_sample(c.in), c.out) << c.in;
}

// The arguments are data, size in bytes, frame index, channels and bits. 8-bit samples are
// unsigned around 0x80, so 0xC0 is (192 - 128) / 128 = 0.5; 16-bit samples are signed and divided
// by 32768. Mono returns its one sample on both sides.
TEST(FetchFrame, ReadsEightAndSixteenBitMonoAndStereo) {
  const uint8_t u8[] = {0x80, 0xC0, 0x40, 0xFF, 0x00};
  EXPECT_EQ(fetch_frame(u8, 5, 1, 1, 8), std::make_pair(0.5f, 0.5f));
  EXPECT_EQ(fetch_frame(u8, 5, 0, 2, 8), std::make_pair(0.0f, 0.5f));
  EXPECT_EQ(fetch_frame(u8, 5, 1, 2, 8), std::make_pair(-0.5f, 127 / 128.0f));
  EXPECT_EQ(fetch_frame(u8, 5, 4, 1, 8), std::make_pair(-1.0f, -1.0f));
  const auto s16 = pcm16({16384, -32768, 100, 200});
  EXPECT_EQ(fetch_frame(s16.data(), s16.size(), 0, 2, 16), std::make_pair(0.5f, -1.0f));
  EXPECT_EQ(fetch_frame(s16.data(), s16.size(), 1, 1, 16), std::make_pair(-1.0f, -1.0f));
  // Six channels: only the first two are read.
  const auto six = pcm16({1, 2, 3, 4, 5, 6, 16384, 8192, 9, 9, 9, 9});
  EXPECT_EQ(fetch_frame(six.data(), six.size(), 1, 6, 16), std::make_pair(0.5f, 0.25f));
  // Past the data: nothing is read.
  EXPECT_EQ(fetch_frame(s16.data(), s16.size(), 2, 2, 16), std::make_pair(0.0f, 0.0f));
}

// Volume and pan are in hundredths of a decibel: -2000 is 10^(-2000 / 2000) = 0.1. In the 3D rows
// the gain is 1 / distance, so 5 units turn 10000 into 2000, and a source straight to one side is
// silent on the other. Mode 0 measures from the listener, 1 takes the position as already
// relative, and 2 turns the 3D gains off.
TEST(MixInto, GainsOfVolumePanAnd3d) {
  struct Case {
    const char* what;
    int32_t volume, pan;
    bool has_3d;
    Vec3 position;
    uint32_t mode;
    Vec3 listener;
    int16_t left, right;
  } cases[] = {
      {"unchanged", 0, 0, false, {}, 0, {}, 10000, 10000},
      {"volume -2000 is 0.1", -2000, 0, false, {}, 0, {}, 1000, 1000},
      {"volume -10000 silences", -10000, 0, false, {}, 0, {}, 0, 0},
      {"pan 2000 lowers the left", 0, 2000, false, {}, 0, {}, 1000, 10000},
      {"pan -10000 silences the right", 0, -10000, false, {}, 0, {}, 10000, 0},
      {"3D on the right at 5", 0, 0, true, {5, 0, 0}, 0, {}, 0, 2000},
      {"3D on the left at 2", 0, 0, true, {-2, 0, 0}, 0, {}, 5000, 0},
      {"3D at the listener", 0, 0, true, {5, 0, 0}, 0, {5, 0, 0}, 10000, 10000},
      {"3D head-relative ignores the listener", 0, 0, true, {5, 0, 0}, 1, {5, 0, 0}, 0, 2000},
      {"3D disabled", 0, 0, true, {5, 0, 0}, 2, {}, 10000, 10000},
      {"3D fields without 3D", 0, 0, false, {5, 0, 0}, 0, {}, 10000, 10000},
  };
  for (const Case& c : cases) {
    Mixer m;
    MixBuffer b = stereo16({10000, 10000, 10000, 10000});
    b.volume = c.volume;
    b.pan = c.pan;
    b.has_3d = c.has_3d;
    b.params.position = c.position;
    b.params.mode = c.mode;
    m.listener.position = c.listener;
    mixer_add_buffer(m, std::move(b));
    auto out = mix(m, 4);
    EXPECT_EQ(out, (std::vector<int16_t>{c.left, c.right, c.left, c.right})) << c.what;
  }
}

// Ten samples are five frames, but the buffer has three. The rest of the call must be written as
// silence, and reaching the end clears playing and rewinds play_pos.
TEST(MixInto, NonLoopingBufferStopsInTheMiddleOfACall) {
  Mixer m;
  const uint64_t id = mixer_add_buffer(m, stereo16({1000, -1000, 2000, -2000, 3000, -3000}));
  auto out = mix(m, 10);
  EXPECT_EQ(out, (std::vector<int16_t>{1000, -1000, 2000, -2000, 3000, -3000, 0, 0, 0, 0}));
  EXPECT_FALSE(m.buffers.at(id).playing);
  EXPECT_EQ(m.buffers.at(id).play_pos, 0.0);
}

// With 1.75 cut to 1, the five output frames read indexes 1, 2, 0, 1, 2 and the position ends at
// (1 + 5) mod 3 = 0. A kept fraction would leave 0.75.
TEST(MixInto, FastPathLoopsAndDropsTheFraction) {
  Mixer m;
  MixBuffer b = stereo16({1000, 1000, 2000, 2000, 3000, 3000});
  b.looping = true;
  b.play_pos = 1.75;  // left by an earlier rate
  const uint64_t id = mixer_add_buffer(m, std::move(b));
  auto out = mix(m, 10);
  EXPECT_EQ(out, (std::vector<int16_t>{2000, 2000, 3000, 3000, 1000, 1000, 2000, 2000, 3000, 3000}));
  EXPECT_TRUE(m.buffers.at(id).playing);
  EXPECT_EQ(m.buffers.at(id).play_pos, 0.0);
}

TEST(MixInto, GeneralPathInterpolatesAcrossTheLoopEnd) {
  // 8-bit mono at 24000 Hz: every other output lies halfway between two frames.
  Mixer m;
  // Each output moves 24000 / 48000 = 0.5 frame. The frames are worth 16384 and -16384, so
  // position 0.5 gives 0. Position 1.5 blends the last frame with frame 0 because of the loop, and
  // gives 0 too.
  MixBuffer b;
  b.data = {0xC0, 0x40};
  b.channels = 1;
  b.bits = 8;
  b.frequency = 24000;
  b.playing = true;
  b.looping = true;
  mixer_add_buffer(m, std::move(b));
  EXPECT_EQ(mix(m, 10), (std::vector<int16_t>{16384, 16384, 0, 0, -16384, -16384, 0, 0, 16384, 16384}));

  // Not looping: the last frame is held, then the buffer ends.
  Mixer once;
  // Without the loop, position 1.5 has no next frame and repeats -16384; position 2 is the end, so
  // the fifth output frame is silent.
  MixBuffer c;
  c.data = {0xC0, 0x40};
  c.channels = 1;
  c.bits = 8;
  c.frequency = 24000;
  c.playing = true;
  const uint64_t id = mixer_add_buffer(once, std::move(c));
  EXPECT_EQ(mix(once, 10), (std::vector<int16_t>{16384, 16384, 0, 0, -16384, -16384, -16384, -16384, 0, 0}));
  EXPECT_FALSE(once.buffers.at(id).playing);
}

TEST(MixInto, LoopingTwentyTwoKilohertzStepsAndWraps) {
  Mixer m;
  MixBuffer b;
  b.data.assign(100, 0x80);
  b.channels = 1;
  b.bits = 8;
  b.frequency = 22050;
  b.playing = true;
  b.looping = true;
  const uint64_t id = mixer_add_buffer(m, std::move(b));
  mix(m, 2 * 300);
  // 300 steps of 22050 / 48000 = 0.459375 cover 137.8125 frames, and one wrap at 100 leaves
  // 37.8125.
  EXPECT_NEAR(m.buffers.at(id).play_pos, std::fmod(300 * 0.459375, 100.0), 1e-9);
}

TEST(MixInto, OddCountsAndSilentBuffers) {
  Mixer m;
  MixBuffer empty;
  empty.data = {1};  // less than one frame: stopped, not read
  empty.playing = true;
  const uint64_t id = mixer_add_buffer(m, std::move(empty));
  // A primary buffer adds nothing to the mix even while playing: its 9000 is absent from the
  // output below.
  MixBuffer primary = stereo16({9000, 9000});
  primary.primary = true;
  mixer_add_buffer(m, std::move(primary));
  mixer_add_buffer(m, stereo16({5, 6, 7, 8}));
  // Three samples hold one whole frame, so the odd third keeps the fill value. The later count of
  // 1 holds no whole frame and writes nothing.
  EXPECT_EQ(mix(m, 3), (std::vector<int16_t>{5, 6, 0x7777}));
  EXPECT_FALSE(m.buffers.at(id).playing);
  EXPECT_EQ(mix(m, 1), (std::vector<int16_t>{0x7777}));
}

// The sum 0.5 + 0.5 = 1.0 is formed before the clip, which maps it to 31596. Clipping each buffer
// first would add up to 32768, too large for an int16.
TEST(MixInto, TwoBuffersAtHalfScaleSumThroughTheSoftClip) {
  Mixer m;
  mixer_add_buffer(m, stereo16({16384, -16384}));
  mixer_add_buffer(m, stereo16({16384, -16384}));
  EXPECT_EQ(mix(m, 2), (std::vector<int16_t>{31596, -31596}));
}

TEST(MixInto, AuxStreamPassesThroughOrResamples) {
  Mixer m;
  const std::vector<int16_t> block = {100, -100, 200, -200, 300, -300};
  // The count is in samples: six make three frames. The mix asks for four, so the last is silence,
  // and the counters take the three real frames.
  push_aux_audio(m, block.data(), block.size(), 48000, 2);
  EXPECT_EQ(mix(m, 8), (std::vector<int16_t>{100, -100, 200, -200, 300, -300, 0, 0}));
  EXPECT_EQ(m.aux_frames_consumed, 3u);
  EXPECT_EQ(m.aux_frames_last_callback, 3u);

  Mixer slow;
  // Half an aux frame per output frame: positions 0, 0.5, 1, 1.5 and 2 give 100, 150, 200, 250 and
  // 300. The position then stands at 2.5, so two whole frames leave the ring and 0.5 stays as the
  // phase.
  slow.aux_ratio = 0.5;
  push_aux_audio(slow, block.data(), block.size(), 48000, 2);
  EXPECT_EQ(mix(slow, 10), (std::vector<int16_t>{100, -100, 150, -150, 200, -200, 250, -250, 300, -300}));
  EXPECT_EQ(slow.aux_frames_consumed, 2u);
  EXPECT_EQ(slow.aux_ring.size(), 2u);
  EXPECT_EQ(slow.aux_phase, 0.5);  // one frame is left, so the phase stays
}

TEST(PushAuxAudio, SameRateKeepsTheNewestFourSeconds) {
  Mixer m;
  // 200000 frames meet room for 4 * 48000 = 192000, so the first 8000 are dropped. Both samples of
  // a frame carry its number, wrapped to int16 as in the expected values.
  std::vector<int16_t> big(2 * 200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int16_t>(i / 2);
  push_aux_audio(m, big.data(), big.size(), 48000, 2);
  ASSERT_EQ(m.aux_ring.size(), 384000u);
  EXPECT_EQ(m.aux_ring.front(), static_cast<int16_t>(8000));
  EXPECT_EQ(m.aux_ring.back(), static_cast<int16_t>(199999));

  // Mono is doubled, more channels give their first two.
  Mixer mono;
  const std::vector<int16_t> one = {7, 8};
  push_aux_audio(mono, one.data(), 2, 48000, 1);
  EXPECT_EQ(std::vector<int16_t>(mono.aux_ring.begin(), mono.aux_ring.end()), (std::vector<int16_t>{7, 7, 8, 8}));
  Mixer four;
  const std::vector<int16_t> quad = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  push_aux_audio(four, quad.data(), quad.size(), 48000, 4);
  EXPECT_EQ(std::vector<int16_t>(four.aux_ring.begin(), four.aux_ring.end()), (std::vector<int16_t>{1, 2, 5, 6}));
  // Nothing for empty, rateless or short input.
  push_aux_audio(four, quad.data(), 3, 48000, 4);
  push_aux_audio(four, quad.data(), quad.size(), 0, 2);
  EXPECT_EQ(four.aux_ring.size(), 4u);
}

TEST(PushAuxAudio, ResamplingCarriesThePositionAndHoldsTheLastFrame) {
  Mixer m;
  const std::vector<int16_t> in = {0, 0, 1000, -1000, 2000, -2000};
  // The step is 0.5, so three frames yield six. Position 2.5 has no next frame and repeats 2000;
  // the end falls exactly on 3, the input length, so 0 is carried over.
  push_aux_audio(m, in.data(), in.size(), 24000, 2);
  EXPECT_EQ(std::vector<int16_t>(m.aux_ring.begin(), m.aux_ring.end()),
            (std::vector<int16_t>{0, 0, 500, -500, 1000, -1000, 1500, -1500, 2000, -2000, 2000, -2000}));
  EXPECT_EQ(m.aux_push_pos, 0.0);

  Mixer r;
  // 440 / 0.459375 is about 957.8, so 958 outputs are needed to pass the end. They reach
  // 440.08125, and the 0.08125 beyond the input is kept as the start of the next resampled push.
  std::vector<int16_t> ramp(2 * 440);
  for (size_t f = 0; f < 440; ++f) ramp[2 * f] = ramp[2 * f + 1] = static_cast<int16_t>(f);
  push_aux_audio(r, ramp.data(), ramp.size(), 22050, 2);
  EXPECT_EQ(r.aux_ring.size(), 2u * 958);
  EXPECT_NEAR(r.aux_push_pos, 958 * (22050.0 / 48000) - 440, 1e-9);
  // A push at the mixer's own rate needs no resampling and clears the carried position.
  push_aux_audio(r, ramp.data(), ramp.size(), 48000, 2);
  EXPECT_EQ(r.aux_push_pos, 0.0);
}

TEST(PushAuxAudio, FullRingDropsOneOldFrameForEachNew) {
  Mixer m;
  // This is one stereo frame short of the limit of 384000 samples.
  m.aux_ring.assign(383998, 1);
  const std::vector<int16_t> in = {5, 5, 5, 5};
  push_aux_audio(m, in.data(), in.size(), 24000, 2);
  // Four outputs: the first fits, each later one pushes out one old frame.
  EXPECT_EQ(m.aux_ring.size(), 384000u);
  EXPECT_EQ(std::count(m.aux_ring.begin(), m.aux_ring.end(), 5), 8);
  EXPECT_EQ(m.aux_ring.front(), 1);
}

TEST(PushAuxAudio, OneHertzComputesOnlyWhatTheRingKeeps) {
  // 480 frames at 1 Hz would be 23 million outputs; the ring keeps its last 192000 frames.
  Mixer m;
  std::vector<int16_t> in(2 * 480);
  // Values are ten times the frame number, so a ring value shows its source position: 4785 is
  // frame 478.5. At 48000 outputs per input frame, the 192000 kept frames span the last four
  // inputs.
  for (size_t f = 0; f < 480; ++f) in[2 * f] = in[2 * f + 1] = static_cast<int16_t>(10 * f);
  push_aux_audio(m, in.data(), in.size(), 1, 2);
  ASSERT_EQ(m.aux_ring.size(), 384000u);
  // The ring holds the last four seconds of output: input frames 476 to 479, the last held.
  EXPECT_EQ(m.aux_ring.front(), 4760);
  EXPECT_EQ(m.aux_ring[2 * (48000 * 2 + 24000)], 4785);  // halfway from frame 478 to 479
  EXPECT_EQ(m.aux_ring[2 * 48000 * 3 + 2], 4790);
  EXPECT_EQ(m.aux_ring.back(), 4790);
  EXPECT_LT(m.aux_push_pos, 1.0 / 48000 + 1e-9);
}

TEST(AdvanceWithoutDevice, MovesByTheWallClockAndStopsAtTheEnd) {
  Mixer m;
  MixBuffer loop = stereo16(std::vector<int16_t>(2 * 1000));
  loop.looping = true;
  const uint64_t a = mixer_add_buffer(m, std::move(loop));
  MixBuffer once = stereo16(std::vector<int16_t>(2 * 1000), 22050);
  const uint64_t b = mixer_add_buffer(m, std::move(once));
  const auto t0 = m.last_advance_at;
  // Each buffer moves at its own rate, fraction included: 10 ms is 480 frames at 48000 and 220.5
  // at 22050. Later calls add the time since the previous call, not since t0.
  advance_without_device(m, t0 + std::chrono::milliseconds(10));
  EXPECT_NEAR(m.buffers.at(a).play_pos, 480.0, 1e-6);
  EXPECT_NEAR(m.buffers.at(b).play_pos, 220.5, 1e-6);
  advance_without_device(m, t0 + std::chrono::milliseconds(30));
  EXPECT_NEAR(m.buffers.at(a).play_pos, 440.0, 1e-6);  // 1440 mod 1000
  EXPECT_NEAR(m.buffers.at(b).play_pos, 661.5, 1e-6);
  // By 50 ms the one-shot would be at 1102.5 of its 1000 frames, so it stops and rewinds; the loop
  // has gone 2400 frames and stands at 400.
  advance_without_device(m, t0 + std::chrono::milliseconds(50));
  EXPECT_FALSE(m.buffers.at(b).playing);
  EXPECT_EQ(m.buffers.at(b).play_pos, 0.0);
  // An earlier instant moves nothing; an open device stops the advance.
  advance_without_device(m, t0);
  EXPECT_NEAR(m.buffers.at(a).play_pos, 400.0, 1e-6);
  m.device_open = true;
  advance_without_device(m, t0 + std::chrono::seconds(5));
  EXPECT_NEAR(m.buffers.at(a).play_pos, 400.0, 1e-6);
}

TEST(AudioCallback, MixesInChunksAndAnswersSilenceOnceTheLockIsBroken) {
  auto mixer = std::make_shared<Mixer>();
  // 6000 frames outlast the 5000 asked for, and values up to 11999 stay below the knee, so they
  // must come through unchanged.
  std::vector<int16_t> ramp(2 * 6000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 20000);
  mixer_add_buffer(*mixer, stereo16(ramp));
  // The callback gets its own heap-held shared_ptr, which keeps the mixer alive for the device.
  // drop_audio_userdata gives that reference back, hence the final use_count of 1.
  auto* userdata = new std::shared_ptr<Mixer>(mixer);
  std::vector<int16_t> stream(2 * 5000, 0x5555);
  audio_callback(userdata, reinterpret_cast<uint8_t*>(stream.data()), static_cast<int>(stream.size() * 2));
  EXPECT_EQ(stream, std::vector<int16_t>(ramp.begin(), ramp.begin() + 10000));

  // A holder that ends by an exception marks the lock; the device then plays silence.
  try {
    MixerGuard g(*mixer);
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(mixer->broken);
  // 8 bytes are four samples. The buffer still has 1000 frames to play, so these zeros come from
  // the broken lock and not from its end.
  audio_callback(userdata, reinterpret_cast<uint8_t*>(stream.data()), 8);
  EXPECT_EQ(std::vector<int16_t>(stream.begin(), stream.begin() + 4), (std::vector<int16_t>{0, 0, 0, 0}));
  drop_audio_userdata(userdata);
  EXPECT_EQ(mixer.use_count(), 1);
}

// A binding whose device opens (or not) as the test says; SDL2 cannot be made to refuse here.
struct FakeAudio {
  // The platform table takes plain function pointers, so the fakes keep their state in static
  // members, which persist across the blocks of the test. A result of 0 is SDL's sign of a failed
  // open.
  static inline uint32_t open_result = 0;
  static inline SdlAudioSpec desired{};
  static inline int init_calls = 0, paused = -1, closed = 0;
  static int init(uint32_t) { return ++init_calls, 0; }
  static uint32_t open(const char*, int, const SdlAudioSpec* want, SdlAudioSpec* got, int) {
    desired = *want;
    *got = *want;
    // The rate and buffer size differ from those asked for, which shows that the mixer adopts the
    // obtained values.
    got->freq = 44100;
    got->samples = 1024;
    return open_result;
  }
  static void pause(uint32_t, int on) { paused = on; }
  static void close(uint32_t) { ++closed; }
};

TEST(OpenAudio, OpensOnceAndAFailedOpenLeavesTheMixerDeviceless) {
  SdlPlatform p;
  p.SDL_InitSubSystem = FakeAudio::init;
  p.SDL_OpenAudioDevice = FakeAudio::open;
  p.SDL_PauseAudioDevice = FakeAudio::pause;
  p.SDL_CloseAudioDevice = FakeAudio::close;
  {
    FakeAudio::open_result = 0;
    SoundState failed = mixer_new();
    open_audio(failed, &p);
    EXPECT_TRUE(failed.device.opened_once);
    EXPECT_FALSE(failed.mixer->device_open);
    EXPECT_EQ(failed.mixer.use_count(), 1);  // the callback's reference went back
    EXPECT_EQ(FakeAudio::desired.freq, 48000);
    EXPECT_EQ(FakeAudio::desired.format, 0x8010);
    EXPECT_EQ(FakeAudio::desired.channels, 2);
    EXPECT_EQ(FakeAudio::desired.samples, 2048);
    EXPECT_EQ(FakeAudio::desired.callback, &audio_callback);
    // A second attempt would now succeed, so device_open staying false shows that none is made.
    FakeAudio::open_result = 7;
    open_audio(failed, &p);  // never tried twice
    EXPECT_FALSE(failed.mixer->device_open);
  }
  {
    SoundState sound = mixer_new();
    open_audio(sound, &p);
    EXPECT_TRUE(sound.mixer->device_open);
    EXPECT_EQ(sound.mixer->out_rate, 44100u);
    EXPECT_EQ(sound.mixer->out_samples, 1024u);
    EXPECT_EQ(sound.device.device_id, 7u);
    EXPECT_EQ(FakeAudio::paused, 0);
    EXPECT_EQ(FakeAudio::init_calls, 1);  // the audio subsystem started once for both
    EXPECT_EQ(sound.mixer.use_count(), 2);
  }
  // The count is one because the failed open left no device to close.
  EXPECT_EQ(FakeAudio::closed, 1);  // released with the sound state

  SoundState none = mixer_new();
  open_audio(none, nullptr);
  EXPECT_TRUE(none.device.opened_once);
  EXPECT_FALSE(none.mixer->device_open);
}

}  // namespace
}  // namespace kavrin
