// Bink movies on FFmpeg: the file header, decoding with movie audio into the mixer's aux stream
// and pacing by its clock, and the copy of a picture into a guest surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/win32/binkw32_state.h"
#include "runtime/win32/handler.h"

namespace kavrin {

struct Mixer;

std::optional<BinkHeader> parse_bink_header(const uint8_t* bytes, size_t length);
// Nanoseconds per frame, at least 1.
uint64_t frame_period_ns(const BinkHeader& header);

BinkFrame black_frame(uint32_t width, uint32_t height);

// How the binding reaches the dynamic loader; tests replace it.
struct FfmpegLoader {
  void* (*open)(const char* soname);
  void* (*symbol)(void* library, const char* name);
  void (*close)(void* library);
};
// null goes back to dlopen.
void set_ffmpeg_loader(const FfmpegLoader* loader);

// One block of decoded movie audio: interleaved S16 of at most two channels.
struct AudioBlock {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  uint16_t channels = 0;
};
// Appends one decoded audio frame (FFmpeg sample format `format`, `n` frames of `channels`
// channels in `planes`: one interleaved plane, or one plane per channel) to `out`; keeps at most
// two channels. Formats other than S16, S16P, FLT and FLTP add nothing.
void append_audio_frame(std::vector<AudioBlock>& out, int format, int n, int channels, int rate,
                        const uint8_t* const* planes);
// clamp to [-1, 1], x 32767, rounded half away from zero.
int16_t float_to_i16(float x);

// Seconds of movie audio heard since the baseline (mixer lock held).
double movie_audio_clock(const BinkMovie& movie, const Mixer& mixer, BinkClock::time_point now);

// Colour conversion into guest surfaces.
struct CopyParams {
  uint32_t dest = 0;
  int32_t pitch = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t flags = 0;
};
uint32_t bink_bytes_per_pixel(uint32_t type);
// Converts picture row `row`, `cols` pixels, into `out` in the layout of `type` (1 to 10).
void convert_yuv_row(const BinkFrame& picture, uint32_t row, uint32_t cols, uint32_t type, uint8_t* out);
// 0 done, 1 skipped; a guest fault stops the thread.
uint32_t copy_frame_to_guest(const win32::Call& call, const BinkFrame& picture, const CopyParams& params);

}  // namespace kavrin

namespace kavrin::bink {

using namespace kavrin::win32;

void write_guest_bink(const Call& call, uint32_t address, const BinkHeader& header, uint32_t current,
                      uint32_t last, uint32_t open_flags);

uint32_t BinkOpen(Call& call, uint32_t name, uint32_t flags);
uint32_t BinkClose(Call& call, uint32_t bink);
uint32_t BinkDoFrame(Call& call, uint32_t bink);
uint32_t BinkNextFrame(Call& call, uint32_t bink);
uint32_t BinkWait(Call& call, uint32_t bink);
uint32_t BinkPause(Call& call, uint32_t bink, uint32_t pause);
uint32_t BinkSetSoundOnOff(Call& call, uint32_t bink, uint32_t on);
uint32_t BinkSetSoundTrack(Call& call, uint32_t count, uint32_t ids);
uint32_t BinkOpenDirectSound(Call& call, uint32_t unused);
uint32_t BinkCopyToBuffer(Call& call, uint32_t bink, uint32_t dest, uint32_t pitch, uint32_t height, uint32_t x,
                          uint32_t y, uint32_t flags);

}  // namespace kavrin::bink
