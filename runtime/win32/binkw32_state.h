// The binkw32 part of the Win32 state: the open movies with their FFmpeg objects and pacing, and
// the run-time FFmpeg binding. Only opaque pointers to FFmpeg's objects appear here; no handler
// is declared here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace kavrin {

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

// One picture in planar 4:2:0 form, rows packed.
struct BinkFrame {
  std::vector<uint8_t> y, u, v;
  std::optional<std::vector<uint8_t>> alpha;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t chroma_width() const { return width - width / 2; }
  uint32_t chroma_height() const { return height - height / 2; }
};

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

struct Win32State;
BinkPart& bink_of(Win32State& state);

}  // namespace kavrin
