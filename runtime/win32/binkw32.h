// Bink movies on FFmpeg: the file header, the movie records, decoding with movie audio into the
// mixer's aux stream and pacing by its clock, and the copy of a picture into a guest surface.
// FFmpeg is loaded at run time; only opaque pointers to its objects appear here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/win32/handler.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace kavrin {

struct Mixer;

using BinkClock = std::chrono::steady_clock;

struct BinkTrack {
  uint32_t id = 0;
  uint16_t rate = 0;
  uint16_t channels = 1;
};

struct BinkHeader {
  std::vector<BinkTrack> tracks;
  uint8_t signature[4] = {};
  uint32_t size = 0;
  uint32_t frames = 1;
  uint32_t largest_frame = 0;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t fps_num = 30;
  uint32_t fps_den = 1;
  uint32_t flags = 0;
};

std::optional<BinkHeader> parse_bink_header(const uint8_t* bytes, size_t length);
// Nanoseconds per frame, at least 1.
uint64_t frame_period_ns(const BinkHeader& header);

// One picture in planar 4:2:0 form, rows packed.
struct BinkFrame {
  std::vector<uint8_t> y, u, v;
  std::optional<std::vector<uint8_t>> alpha;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t chroma_width() const { return width - width / 2; }
  uint32_t chroma_height() const { return height - height / 2; }
};

BinkFrame black_frame(uint32_t width, uint32_t height);

inline constexpr uint32_t kBinkVideoOnly = 0;
inline constexpr uint32_t kBinkVideoAudio = 1;
inline constexpr uint32_t kBinkNoDecoders = 2;

struct BinkMovie {
  BinkHeader header;
  std::optional<BinkFrame> picture;
  uint32_t decoder_state = kBinkNoDecoders;
  uint32_t audio_stream_index = 0;
  AVFormatContext* format_context = nullptr;
  AVCodecContext* video_codec = nullptr;
  AVCodecContext* audio_codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* av_frame = nullptr;
  uint32_t video_stream_index = 0;
  BinkClock::time_point deadline;
  BinkClock::time_point opened_at;
  std::optional<BinkClock::time_point> play_started_at;
  uint64_t aux_baseline = 0;
  double pace_integral = 0.0;
  double pace_rate = 1.0;
  uint64_t decode_ns = 0;
  uint64_t convert_ns = 0;
  std::optional<BinkTrack> track;
  uint32_t open_flags = 0;
  uint32_t current_frame = 1;
  uint32_t last_frame = 0;
  uint32_t waits_true = 0;
  uint32_t waits_false = 0;
  bool paused = false;
  bool sound_on = false;
};

// The run-time FFmpeg binding (defined with the FFmpeg headers).
struct FfmpegApi;
struct FfmpegApiDeleter {
  void operator()(FfmpegApi* api) const;
};

// How the binding reaches the dynamic loader; tests replace it.
struct FfmpegLoader {
  void* (*open)(const char* soname);
  void* (*symbol)(void* library, const char* name);
  void (*close)(void* library);
};
// null goes back to dlopen.
void set_ffmpeg_loader(const FfmpegLoader* loader);

struct BinkPart {
  std::map<uint32_t, BinkMovie> movies;  // by guest record address
  std::vector<uint32_t> sound_track_ids;
  bool movie_sound_off = false;
  std::unique_ptr<FfmpegApi, FfmpegApiDeleter> ffmpeg;
  bool ffmpeg_tried = false;
  bool ffmpeg_missing_reported = false;
  std::string ffmpeg_problem;  // the line printed once when the binding failed

  BinkPart() = default;
  BinkPart(const BinkPart&) = delete;
  BinkPart& operator=(const BinkPart&) = delete;
  ~BinkPart();
};

// Frees the FFmpeg objects of every open movie; guest records and the mixer are left alone.
void free_bink_movies(BinkPart& bink);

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
