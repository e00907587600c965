// Bink movies: the header, the FFmpeg binding, open and close, decoding with movie audio, pacing
// and the small state calls.
#include "runtime/win32/binkw32.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "core/bytes.h"
#include "core/host_io.h"
#include "core/utf8.h"
#include "runtime/settings.h"
#include "runtime/win32/dsound_state.h"
#include "runtime/win32/kernel32_state.h"
#include "runtime/win32/path.h"
#include "runtime/win32/user32_state.h"

namespace kavrin {

// The sample formats the conversion reads by number.
static_assert(AV_SAMPLE_FMT_S16 == 1 && AV_SAMPLE_FMT_FLT == 3 && AV_SAMPLE_FMT_S16P == 6 && AV_SAMPLE_FMT_FLTP == 8);

// Table of FFmpeg entry points resolved at run time. Each type is taken from the FFmpeg headers,
// so calls are type-checked although they go through looked-up pointers. That holds only while the
// loaded libraries have the headers' major versions, which load_library checks before anything is
// looked up.
struct FfmpegApi {
  decltype(&::avformat_open_input) avformat_open_input;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info;
  decltype(&::av_read_frame) av_read_frame;
  decltype(&::av_seek_frame) av_seek_frame;
  decltype(&::avformat_close_input) avformat_close_input;
  decltype(&::avcodec_find_decoder) avcodec_find_decoder;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::avcodec_flush_buffers) avcodec_flush_buffers;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_unref) av_packet_unref;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_unref) av_frame_unref;
  decltype(&::av_frame_free) av_frame_free;
  void* libavutil = nullptr;
  void* libavcodec = nullptr;
  void* libavformat = nullptr;
  // Copied from the loader that opened the handles, so the same loader closes them even if
  // set_ffmpeg_loader has switched to another since.
  void (*close)(void*) = nullptr;
};

// Closes in the reverse of the loading order, as avformat builds on avcodec and both build on
// avutil. Null handles come from a binding that stopped halfway. Movies must be freed before this
// runs, because their free functions live in these libraries.
void FfmpegApiDeleter::operator()(FfmpegApi* api) const {
  if (api == nullptr) return;
  for (void* lib : {api->libavformat, api->libavcodec, api->libavutil})
    if (lib != nullptr && api->close != nullptr) api->close(lib);
  delete api;
}

namespace {

// Not a failure of the decoder: it wants more input before it can give output, or its output taken
// before it accepts input.
constexpr int kEagain = AVERROR(EAGAIN);
// Largest accepted picture; read_movie_header takes exactly 7680x4800 and refuses anything wider
// or higher.
constexpr uint32_t kMaxWidth = 7680;
constexpr uint32_t kMaxHeight = 4800;

// RTLD_LOCAL keeps the symbols out of the global scope, so each function has to be looked up
// through its own library handle.
void* dl_open(const char* soname) { return dlopen(soname, RTLD_LAZY | RTLD_LOCAL); }
void* dl_symbol(void* library, const char* name) { return dlsym(library, name); }
void dl_close(void* library) { dlclose(library); }
constexpr FfmpegLoader kDlLoader{dl_open, dl_symbol, dl_close};
// Read only when bind_ffmpeg runs, so changing the loader has no effect on a BinkPart that has
// already tried to bind.
const FfmpegLoader* g_loader = &kDlLoader;

// The default problem text, used for an absent library as well as for a missing symbol; only a
// major version mismatch replaces it.
const char* kMissingLine = "kavrin: FFmpeg (libavcodec/libavformat/libavutil) not found; skipping Bink FMV playback\n";

struct LibraryWanted {
  const char* name;  // "avutil"
  unsigned header_major;
};

// Loads one library by the header's major, then unversioned; checks its version function.
// Empty text: loaded. Else: why not ("" when absent, the version line otherwise).
void* load_library(const FfmpegLoader& loader, const LibraryWanted& want, std::string& problem) {
  // For the name "avutil" and header major N this tries "libavutil.so.N", then "libavutil.so", and
  // later looks up "avutil_version".
  std::string versioned = "lib" + std::string(want.name) + ".so." + std::to_string(want.header_major);
  std::string plain = "lib" + std::string(want.name) + ".so";
  void* lib = loader.open(versioned.c_str());
  if (lib == nullptr) lib = loader.open(plain.c_str());
  if (lib == nullptr) return nullptr;
  std::string fn = std::string(want.name) + "_version";
  auto version = reinterpret_cast<unsigned (*)()>(loader.symbol(lib, fn.c_str()));
  // A library without its version function counts as absent: `problem` stays as it was and the
  // caller keeps its general message.
  if (version == nullptr) {
    loader.close(lib);
    return nullptr;
  }
  // FFmpeg packs its version as major << 16 | minor << 8 | micro. The major has to match because
  // this code reads structure fields such as codecpar, linesize and ch_layout directly, at the
  // offsets the headers gave, and the unversioned name can lead to any major.
  unsigned major = version() >> 16;
  if (major != want.header_major) {
    problem = "kavrin: FFmpeg lib" + std::string(want.name) + " major version " + std::to_string(major) +
              " found, " + std::to_string(want.header_major) + " needed; skipping Bink FMV playback\n";
    loader.close(lib);
    return nullptr;
  }
  return lib;
}

// T is deduced from the table field, so the untyped symbol is cast to exactly that field's
// function type. The false result for a missing symbol ends the && chain in bind_ffmpeg.
template <typename T>
bool look_up(const FfmpegLoader& loader, void* lib, const char* name, T& slot) {
  slot = reinterpret_cast<T>(loader.symbol(lib, name));
  return slot != nullptr;
}

// Binds FFmpeg once per run; on failure leaves the line to print in `problem`.
void bind_ffmpeg(BinkPart& bink, std::string& problem) {
  // Set before the attempt, so that a failure is final and later movies do not search for the
  // libraries again.
  bink.ffmpeg_tried = true;
  const FfmpegLoader& loader = *g_loader;
  std::unique_ptr<FfmpegApi, FfmpegApiDeleter> api(new FfmpegApi{});
  // Must come before the first load: the deleter skips closing when this is null, and every early
  // return below relies on it to close what has been loaded so far.
  api->close = loader.close;
  problem = kMissingLine;
  std::string why;
  // Each library is loaded only if the one before it succeeded, so a non-null libavformat at the
  // end proves that all three are there.
  api->libavutil = load_library(loader, {"avutil", LIBAVUTIL_VERSION_MAJOR}, why);
  if (api->libavutil != nullptr) api->libavcodec = load_library(loader, {"avcodec", LIBAVCODEC_VERSION_MAJOR}, why);
  if (api->libavcodec != nullptr)
    api->libavformat = load_library(loader, {"avformat", LIBAVFORMAT_VERSION_MAJOR}, why);
  if (api->libavformat == nullptr) {
    if (!why.empty()) problem = why;
    return;
  }
  void* f = api->libavformat;
  void* c = api->libavcodec;
  void* u = api->libavutil;
  // Stops at the first missing symbol. The half-filled table never leaves this function: the
  // return below destroys it, and `problem` still holds the general message.
  bool ok = look_up(loader, f, "avformat_open_input", api->avformat_open_input) &&
            look_up(loader, f, "avformat_find_stream_info", api->avformat_find_stream_info) &&
            look_up(loader, f, "av_read_frame", api->av_read_frame) &&
            look_up(loader, f, "av_seek_frame", api->av_seek_frame) &&
            look_up(loader, f, "avformat_close_input", api->avformat_close_input) &&
            look_up(loader, c, "avcodec_find_decoder", api->avcodec_find_decoder) &&
            look_up(loader, c, "avcodec_alloc_context3", api->avcodec_alloc_context3) &&
            look_up(loader, c, "avcodec_parameters_to_context", api->avcodec_parameters_to_context) &&
            look_up(loader, c, "avcodec_open2", api->avcodec_open2) &&
            look_up(loader, c, "avcodec_send_packet", api->avcodec_send_packet) &&
            look_up(loader, c, "avcodec_receive_frame", api->avcodec_receive_frame) &&
            look_up(loader, c, "avcodec_flush_buffers", api->avcodec_flush_buffers) &&
            look_up(loader, c, "avcodec_free_context", api->avcodec_free_context) &&
            look_up(loader, c, "av_packet_alloc", api->av_packet_alloc) &&
            look_up(loader, c, "av_packet_unref", api->av_packet_unref) &&
            look_up(loader, c, "av_packet_free", api->av_packet_free) &&
            look_up(loader, u, "av_frame_alloc", api->av_frame_alloc) &&
            look_up(loader, u, "av_frame_unref", api->av_frame_unref) &&
            look_up(loader, u, "av_frame_free", api->av_frame_free);
  if (!ok) return;
  problem.clear();
  // Published only when complete, so a non-null bink.ffmpeg means that every function pointer can
  // be called without a check.
  bink.ffmpeg = std::move(api);
}

// (opened, context)
std::pair<bool, AVCodecContext*> open_decoder(const FfmpegApi& api, const AVCodecParameters* params) {
  const AVCodec* codec = api.avcodec_find_decoder(params->codec_id);
  if (codec == nullptr) return {false, nullptr};
  AVCodecContext* context = api.avcodec_alloc_context3(codec);
  if (context == nullptr) return {false, nullptr};
  // The parameters have to be in the context before it is opened, since the decoder sets itself up
  // from them. If either step fails the context is freed here, so the caller owns one only when
  // the first member is true.
  if (api.avcodec_parameters_to_context(context, params) < 0 || api.avcodec_open2(context, codec, nullptr) < 0) {
    api.avcodec_free_context(&context);
    return {false, nullptr};
  }
  return {true, context};
}

// Works on local pointers and fills the movie in only at the end. Each earlier return releases
// what was opened and leaves kBinkNoDecoders, with which the movie still runs but shows a black
// picture. A missing or unusable audio decoder is no failure; it gives kBinkVideoOnly.
void open_decoders(const FfmpegApi& api, BinkMovie& movie, const std::string& path, uint32_t track_position) {
  movie.decoder_state = kBinkNoDecoders;
  // An embedded NUL would cut the path short in c_str() and could name another file.
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) return;
  AVFormatContext* context = nullptr;
  // avformat_open_input frees the context itself when it fails, so only the failures after this
  // point close it.
  if (api.avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0 || context == nullptr) return;
  if (api.avformat_find_stream_info(context, nullptr) < 0 || context->streams == nullptr) {
    api.avformat_close_input(&context);
    return;
  }
  std::optional<uint32_t> video;
  std::vector<uint32_t> audio;
  for (uint32_t i = 0; i < context->nb_streams; ++i) {
    const AVStream* s = context->streams[i];
    if (s == nullptr || s->codecpar == nullptr) continue;
    // The first video stream wins. Audio streams are listed in file order, so track_position
    // counts audio streams and not all streams: with video at 0 and audio at 1 and 2, position 1
    // selects stream 2.
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !video) video = i;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.push_back(i);
  }
  if (!video) {
    api.avformat_close_input(&context);
    return;
  }
  auto [video_ok, video_codec] = open_decoder(api, context->streams[*video]->codecpar);
  if (!video_ok) {
    api.avformat_close_input(&context);
    return;
  }
  AVCodecContext* audio_codec = nullptr;
  uint32_t audio_index = 0;
  if (!audio.empty()) {
    // A position beyond the list falls back to the first audio stream. Position 0 is also what
    // comes in when no track was chosen, so a decoder is opened even for a silent start and
    // BinkSetSoundOnOff can turn the sound on later.
    audio_index = track_position < audio.size() ? audio[track_position] : audio[0];
    auto [ok, codec] = open_decoder(api, context->streams[audio_index]->codecpar);
    if (ok) audio_codec = codec;
  }
  AVPacket* packet = api.av_packet_alloc();
  AVFrame* frame = api.av_frame_alloc();
  // Either allocation may have failed alone, so each is tested before it is freed, along with
  // everything opened above.
  if (packet == nullptr || frame == nullptr) {
    if (packet != nullptr) api.av_packet_free(&packet);
    if (frame != nullptr) api.av_frame_free(&frame);
    if (audio_codec != nullptr) api.avcodec_free_context(&audio_codec);
    api.avcodec_free_context(&video_codec);
    api.avformat_close_input(&context);
    return;
  }
  // From here the movie owns these raw pointers, and free_movie_objects has to release them.
  movie.decoder_state = audio_codec != nullptr ? kBinkVideoAudio : kBinkVideoOnly;
  movie.format_context = context;
  movie.video_codec = video_codec;
  movie.audio_codec = audio_codec;
  movie.audio_stream_index = audio_index;
  movie.video_stream_index = *video;
  movie.packet = packet;
  movie.av_frame = frame;
}

// Safe to call again: the state set at the end turns a second call into a no-op. It needs the same
// FFmpeg binding that created the objects, still loaded.
void free_movie_objects(const FfmpegApi& api, BinkMovie& movie) {
  if (movie.decoder_state == kBinkNoDecoders) return;
  api.av_frame_free(&movie.av_frame);
  api.av_packet_free(&movie.packet);
  if (movie.audio_codec != nullptr) api.avcodec_free_context(&movie.audio_codec);
  if (movie.video_codec != nullptr) api.avcodec_free_context(&movie.video_codec);
  if (movie.format_context != nullptr) api.avformat_close_input(&movie.format_context);
  movie.decoder_state = kBinkNoDecoders;
}

// The caller holds the mixer lock. aux_frames_consumed is deliberately left running, so whoever
// starts new movie sound must take a fresh aux_baseline from it afterwards.
void reset_aux_stream(Mixer& m) {
  m.aux_ring.clear();
  m.aux_push_pos = 0;
  m.aux_phase = 0;
  m.aux_ratio = 1.0;
  m.aux_frames_last_callback = 0;
}

BinkPart& bink_of(win32::Call& call) { return bink_of(call.state()); }
Mixer& mixer_of(win32::Call& call) { return *sound_of(call.state()).mixer; }

// Movies are keyed by the guest address BinkOpen returned. An unknown address, such as one already
// closed, gives null, and the calls then answer without touching anything.
BinkMovie* find_movie(win32::Call& call, uint32_t address) {
  auto& movies = bink_of(call).movies;
  auto it = movies.find(address);
  return it == movies.end() ? nullptr : &it->second;
}

uint64_t ns_since(BinkClock::time_point from, BinkClock::time_point to) {
  // Times in the wrong order give 0; the negative difference would otherwise turn into a huge
  // unsigned number.
  return to > from ? uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) : 0;
}

// Copies the planes out of the decoder's frame, which is released right after, into vectors
// without row padding. A size of zero or less, another pixel format or an unusable Y, U or V plane
// gives no picture.
std::optional<BinkFrame> copy_frame_planes(const AVFrame* f) {
  if (f->width <= 0 || f->height <= 0) return std::nullopt;
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVA420P) return std::nullopt;
  BinkFrame out;
  out.width = uint32_t(f->width);
  out.height = uint32_t(f->height);
  const uint32_t w = out.width, h = out.height, cw = out.chroma_width(), ch = out.chroma_height();
  // A row may be padded but not shorter than the picture. At width 640 a linesize of 672 passes
  // and 32 bytes per row are skipped; a negative linesize is refused.
  auto plane_ok = [&](int i, uint32_t width) { return f->data[i] != nullptr && f->linesize[i] > 0 && uint32_t(f->linesize[i]) >= width; };
  if (!plane_ok(0, w) || !plane_ok(1, cw) || !plane_ok(2, cw)) return std::nullopt;
  auto copy = [&](int i, uint32_t width, uint32_t rows, std::vector<uint8_t>& dst) {
    dst.resize(size_t(width) * rows);
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(dst.data() + size_t(r) * width, f->data[i] + size_t(r) * f->linesize[i], width);
  };
  copy(0, w, h, out.y);
  copy(1, cw, ch, out.u);
  copy(2, cw, ch, out.v);
  // An unusable alpha plane only leaves `alpha` empty; the picture itself is still used.
  if (f->format == AV_PIX_FMT_YUVA420P && plane_ok(3, w)) {
    out.alpha.emplace();
    copy(3, w, h, *out.alpha);
  }
  return out;
}

// Receives what the audio decoder holds; a decoding error flushes it so that the next packet
// decodes again.
void decode_audio_frames(const FfmpegApi& api, BinkMovie& movie, std::vector<AudioBlock>& out) {
  if (!movie.sound_on) return;
  // This is the same AVFrame the pictures are received into, so a decoded picture must have been
  // copied out before this function is called.
  AVFrame* f = movie.av_frame;
  for (;;) {
    int rc = api.avcodec_receive_frame(movie.audio_codec, f);
    if (rc < 0) {
      // EAGAIN and end of stream are the normal ways for this loop to end; only other errors need
      // the flush.
      if (rc != kEagain && rc != AVERROR_EOF) api.avcodec_flush_buffers(movie.audio_codec);
      return;
    }
    append_audio_frame(out, f->format, f->nb_samples, f->ch_layout.nb_channels, f->sample_rate, f->data);
    api.av_frame_unref(f);
  }
}

// Runs the demuxer up to the next picture; audio met on the way goes to `audio`.
std::optional<BinkFrame> decode_next(const FfmpegApi& api, BinkMovie& movie, std::vector<AudioBlock>& audio) {
  AVCodecContext* v = movie.video_codec;
  AVFrame* f = movie.av_frame;
  AVPacket* p = movie.packet;
  const bool audio_handled = movie.decoder_state == kBinkVideoAudio && movie.audio_codec != nullptr && movie.sound_on;
  // The decoder may still hold a picture from packets sent earlier, so it is asked before more of
  // the file is read.
  bool got = api.avcodec_receive_frame(v, f) == 0;
  while (!got) {
    if (api.av_read_frame(movie.format_context, p) < 0) {
      // At the end of the file, or on a read error, the null packet puts the decoder into draining
      // so that it hands out delayed pictures. Later calls fetch the rest through the first
      // receive above. The decoder takes new packets only after a flush, which BinkNextFrame does
      // when the movie starts over.
      api.avcodec_send_packet(v, nullptr);
      got = api.avcodec_receive_frame(v, f) == 0;
      break;
    }
    if (uint32_t(p->stream_index) == movie.video_stream_index) {
      int rc = api.avcodec_send_packet(v, p);
      api.av_packet_unref(p);
      // EAGAIN means that output is waiting, so a receive is worth trying then too. A packet that
      // gives no picture just lets the loop read on.
      if ((rc >= 0 || rc == kEagain) && api.avcodec_receive_frame(v, f) == 0) got = true;
    } else if (audio_handled && uint32_t(p->stream_index) == movie.audio_stream_index) {
      int rc = api.avcodec_send_packet(movie.audio_codec, p);
      api.av_packet_unref(p);
      if (rc >= 0 || rc == kEagain) decode_audio_frames(api, movie, audio);
    } else {
      // Covers other streams, and audio while the sound is off; the packet must be released before
      // the next read.
      api.av_packet_unref(p);
    }
  }
  if (!got) return std::nullopt;
  // The order matters: copy, release, then decode audio, because the audio uses the same frame. An
  // unsupported picture comes back empty, and BinkDoFrame treats that like no picture at all.
  std::optional<BinkFrame> picture = copy_frame_planes(f);
  api.av_frame_unref(f);
  if (movie.audio_codec != nullptr) decode_audio_frames(api, movie, audio);
  return picture;
}

// The ring holds interleaved stereo samples, so two entries are one frame, the least that can be
// heard.
bool audio_playing(const Mixer& m, const BinkMovie&) { return m.device_open && m.aux_ring.size() >= 2; }

double clock_or_zero(const BinkMovie& movie, const Mixer& m, BinkClock::time_point now) {
  // Before any movie sound has been consumed the clock is 0. The test also keeps the subtraction
  // of the baseline in movie_audio_clock from going below zero.
  return m.aux_frames_consumed > movie.aux_baseline ? movie_audio_clock(movie, m, now) : 0.0;
}

// Nudges the resampling ratio so that the sound follows the pictures; the caller holds the mixer
// lock. With no second frame yet, no device, nothing consumed or an empty ring there is nothing to
// compare, and the ratio stays.
void rate_controller(BinkMovie& movie, Mixer& m, BinkClock::time_point now) {
  if (movie.current_frame < 2 || !m.device_open || m.aux_frames_consumed <= movie.aux_baseline || m.aux_ring.size() < 2)
    return;
  const double t = double(frame_period_ns(movie.header)) / 1e9;
  // Seconds the sound is ahead of the picture. Frames count from 1, so frame n belongs at (n - 1)
  // * t.
  const double q = movie_audio_clock(movie, m, now) - double(movie.current_frame - 1) * t;
  // The clamp keeps a long disturbance from piling up; the integral can shift the target by at
  // most 0.0324.
  movie.pace_integral = std::clamp(t * q + movie.pace_integral, -1.0, 1.0);
  // Sound that is ahead gets a ratio below 1 and is consumed more slowly. At 30 frames per second,
  // with q = 0.05 and an integral of 0 before, the integral becomes 0.00167, the target about
  // 0.9819, and pace_rate moves from 1.0 to about 0.9964.
  const double target = std::clamp(1.0 - 0.36 * q - 0.0324 * movie.pace_integral, 0.975, 1.025);
  // Only a fifth of the way per call, so that the pitch does not jump.
  movie.pace_rate = movie.pace_rate + (target - movie.pace_rate) * 0.2;
  // clamp lets a NaN through, so a rate that is not finite is replaced by normal speed.
  m.aux_ratio = std::isfinite(movie.pace_rate) ? std::clamp(movie.pace_rate, 0.975, 1.025) : 1.0;
}

void bink_perf_report(const BinkMovie& movie, Mixer& mixer) {
  const auto now = BinkClock::now();
  const uint64_t a = ns_since(movie.opened_at, now) / 1000000;
  const uint64_t b = movie.play_started_at ? ns_since(*movie.play_started_at, now) / 1000000 : 0;
  // Frame 0 is handled apart because current_frame - 1 is unsigned and would wrap.
  const uint64_t c =
      movie.current_frame == 0 ? 0 : uint64_t(movie.current_frame - 1) * frame_period_ns(movie.header) / 1000000;
  uint64_t d = 0, e = 0, f = 0;
  {
    // The lock covers only the reading of the mixer; the line is printed after it is released.
    // With a broken guard the three sound values stay 0.
    MixerGuard g(mixer);
    if (!g.broken()) {
      const uint64_t rate = std::max<uint32_t>(mixer.out_rate, 1);
      const uint64_t heard = mixer.aux_frames_consumed > movie.aux_baseline ? mixer.aux_frames_consumed - movie.aux_baseline : 0;
      d = heard * 1000 / rate;
      if (mixer.device_open && mixer.aux_ring.size() >= 2 && mixer.aux_frames_consumed > movie.aux_baseline)
        e = uint64_t(std::llround(movie_audio_clock(movie, mixer, now) * 1000));
      f = uint64_t(mixer.aux_ring.size() / 2) * 1000 / rate;
    }
  }
  std::fprintf(stderr,
               "[kavrin-bink-perf] frame=%u/%u open_ms=%llu play_ms=%llu vid_ms=%llu aud_ms=%llu est_ms=%llu "
               "aud_q_ms=%llu wait_t=%u wait_f=%u dec_ms=%.1f yuv_ms=%.1f rate=%.4f\n",
               movie.current_frame, movie.header.frames, (unsigned long long)a, (unsigned long long)b,
               (unsigned long long)c, (unsigned long long)d, (unsigned long long)e, (unsigned long long)f,
               movie.waits_true, movie.waits_false, double(movie.decode_ns) / 1e6, double(movie.convert_ns) / 1e6,
               movie.pace_rate);
}

}  // namespace

void set_ffmpeg_loader(const FfmpegLoader* loader) { g_loader = loader != nullptr ? loader : &kDlLoader; }

// Estimates how many seconds of movie sound have been heard. It takes the position where the last
// callback's buffer began, adds the time passed since, and subtracts 1.5 buffers for output delay.
// At 48000 Hz with 1024 samples, 48000 frames consumed since the baseline, 1024 in the last
// callback, 10 ms elapsed and ratio 1: 48000 - 1024 + 480 - 1536 = 45920 frames, or 0.957 s.
// Callers check first that the consumed count is above the baseline.
double movie_audio_clock(const BinkMovie& movie, const Mixer& m, BinkClock::time_point now) {
  const double elapsed = double(ns_since(m.last_callback_at, now)) / 1e9;
  const double s = std::max<uint32_t>(m.out_samples, 1), r = std::max<uint32_t>(m.out_rate, 1);
  // At most one buffer's length is added, so the clock stands still when callbacks stop coming.
  const double lead = std::isnan(elapsed) ? s / r : std::min(elapsed, s / r);
  const double frames = double(m.aux_frames_consumed - movie.aux_baseline) - double(m.aux_frames_last_callback) +
                        lead * r * m.aux_ratio - 1.5 * s;
  // Right after the start the delay is larger than what was consumed; the clock waits at 0 instead
  // of going negative.
  return std::max(frames, 0.0) / r;
}

void free_bink_movies(BinkPart& bink) {
  if (!bink.ffmpeg) return;
  for (auto& [address, movie] : bink.movies) free_movie_objects(*bink.ffmpeg, movie);
  bink.movies.clear();
}

// The body runs before the members are destroyed, so the FFmpeg libraries are still loaded while
// the movies are freed.
BinkPart::~BinkPart() { free_bink_movies(*this); }

}  // namespace kavrin

namespace kavrin::bink {

// Mirrors the movie into the guest's block as 13 words in a row, 52 bytes: the current frame lies
// at +12, the last decoded one at +16 and the open flags at +32. All of them are rewritten on each
// call, so guest changes to these words do not last.
void write_guest_bink(const Call& call, uint32_t address, const BinkHeader& h, uint32_t current, uint32_t last,
                      uint32_t open_flags) {
  const uint32_t fields[13] = {h.width,      h.height, h.frames,       current,         last,
                               h.fps_num,    h.fps_den, 0,             open_flags,      load_le32(h.signature),
                               h.size,       h.largest_frame, 0};
  for (uint32_t i = 0; i < 13; ++i) call.write_u32(address + 4 * i, fields[i]);
}

namespace {

// The header of the movie file at `host`, from its first 4 KiB; none when it cannot be read.
std::optional<BinkHeader> read_movie_header(const std::string& host) {
  int fd = open_retrying(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes(4096, 0);
  ssize_t got = read_retrying(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (got < 0) return std::nullopt;
  // Only the bytes really read are passed on; a file shorter than 4 KiB is left for the parser to
  // judge.
  auto header = parse_bink_header(bytes.data(), size_t(got));
  // Beyond the format's largest picture the black picture alone could exhaust host memory.
  if (!header || header->width > kMaxWidth || header->height > kMaxHeight) return std::nullopt;
  return header;
}

struct ChosenTrack {
  std::optional<BinkTrack> track;
  uint32_t position = 0;  // its index in the header
};

// The first track of the ids BinkSetSoundTrack named that the movie has, else its first; none with
// movie sound off.
ChosenTrack choose_sound_track(const BinkPart& bink, const BinkHeader& header) {
  ChosenTrack chosen;
  if (bink.movie_sound_off || header.tracks.empty()) return chosen;
  // The order of the requested ids decides, not the order in the file: ids 3, 1 with header tracks
  // 1, 3 choose track 3 at position 1.
  for (uint32_t id : bink.sound_track_ids) {
    for (size_t i = 0; i < header.tracks.size() && !chosen.track; ++i)
      if (header.tracks[i].id == id) {
        chosen.track = header.tracks[i];
        chosen.position = uint32_t(i);
      }
    if (chosen.track) break;
  }
  if (!chosen.track) chosen.track = header.tracks[0];
  return chosen;
}

// Binds FFmpeg on the first movie; without it the problem is said once, in a windowed run.
void bind_ffmpeg_once(BinkPart& bink, bool headless) {
  if (!bink.ffmpeg_tried) {
    std::string problem;
    bind_ffmpeg(bink, problem);
    if (!bink.ffmpeg) bink.ffmpeg_problem = problem;
  }
  // Attempt and report have separate flags: the binding is tried once, and its message is kept in
  // ffmpeg_problem until it may be printed.
  if (!bink.ffmpeg && !headless && !bink.ffmpeg_missing_reported) {
    bink.ffmpeg_missing_reported = true;
    std::fputs(bink.ffmpeg_problem.c_str(), stderr);
  }
}

// The movie's clocks start now; its sound, if any, from a fresh auxiliary stream.
void start_movie(Call& call, BinkMovie& movie, const ChosenTrack& chosen, uint32_t flags) {
  movie.aux_baseline = 0;
  if (chosen.track) {
    MixerGuard g(mixer_of(call));
    if (!g.broken()) {
      reset_aux_stream(*g);
      // The consumed count runs on across movies, so this movie's sound is measured from its value
      // now. It is read under the same lock as the reset, so that no callback falls in between.
      movie.aux_baseline = g->aux_frames_consumed;
    }
  }
  const auto now = BinkClock::now();
  // The first picture is due one period from now; BinkWait falls back on this deadline while no
  // movie sound is playing.
  movie.deadline = now + std::chrono::nanoseconds(frame_period_ns(movie.header));
  movie.opened_at = now;
  movie.track = chosen.track;
  movie.open_flags = flags;
  movie.sound_on = chosen.track.has_value();
}

}  // namespace

// Returns the guest address of a new block, which is the handle for the other calls, or 0 when
// there is no name or the header cannot be read or is refused. Missing FFmpeg does not make it
// fail: the movie opens without decoders, and the guest can step through all its frames.
uint32_t BinkOpen(Call& call, uint32_t name_address, uint32_t flags) {
  if (name_address == 0) return 0;
  const std::string name = call.read_cstr(name_address, 512);
  Win32State& state = call.state();
  BinkPart& bink = bink_of(state);
  const std::string host = guest_to_host_path(options_of(state).game_dir, directory_of(state).current_dir, name);
  auto header = read_movie_header(host);
  if (!header) return 0;

  const ChosenTrack chosen = choose_sound_track(bink, *header);
  if (perf_enabled())
    std::fprintf(stderr, "[kavrin-bink] open file=%s %ux%u fps=%u/%u track_rate=%u ch=%u\n", name.c_str(),
                 header->width, header->height, header->fps_num, header->fps_den,
                 chosen.track ? chosen.track->rate : 0u, chosen.track ? chosen.track->channels : 0u);

  bind_ffmpeg_once(bink, options_of(state).headless);
  BinkMovie movie;
  movie.header = *header;
  if (bink.ffmpeg) open_decoders(*bink.ffmpeg, movie, host, chosen.position);
  // From here on a fault must not leak the decoders.
  struct Owner {
    // Guards the local movie while the heap call and the guest writes below can still fail; the
    // pointer is cleared once the map has taken over.
    BinkPart& bink;
    BinkMovie* movie;
    ~Owner() {
      if (movie != nullptr && bink.ffmpeg) free_movie_objects(*bink.ffmpeg, *movie);
    }
  } owner{bink, &movie};

  auto block = heap_alloc(call.heap(), call.arena(), 256, true);
  if (!block) fail(RuntimeError::Heap{block.error()});
  const uint32_t address = *block;
  write_guest_bink(call, address, *header, 1, 0, flags);

  start_movie(call, movie, chosen, flags);
  // The heap can hand out an address that still has an entry if the guest freed the block without
  // BinkClose. The old decoders are freed and the entry erased first, as emplace would not replace
  // it.
  auto it = bink.movies.find(address);
  if (it != bink.movies.end()) {
    if (bink.ffmpeg) free_movie_objects(*bink.ffmpeg, it->second);
    bink.movies.erase(it);
  }
  bink.movies.emplace(address, std::move(movie));
  // The map entry owns the decoders now; otherwise the guard would run its cleanup on the
  // moved-from movie.
  owner.movie = nullptr;
  return address;
}

uint32_t BinkClose(Call& call, uint32_t address) {
  BinkPart& bink = bink_of(call);
  auto it = bink.movies.find(address);
  if (it == bink.movies.end()) return 0;
  // Taken out of the map first, so the handle is already invalid while the rest is torn down. The
  // report comes before the free, while the movie's values are intact.
  BinkMovie movie = std::move(it->second);
  bink.movies.erase(it);
  if (perf_enabled()) bink_perf_report(movie, mixer_of(call));
  if (bink.ffmpeg) free_movie_objects(*bink.ffmpeg, movie);
  {
    MixerGuard g(mixer_of(call));
    // Drops sound still queued, so that it does not play on after the movie is closed.
    if (!g.broken()) reset_aux_stream(*g);
  }
  (void)heap_free(call.heap(), call.arena(), address);
  return 0;
}

// Decodes the picture for the current frame and queues the sound met on the way. It does not
// advance: the guest calls BinkNextFrame for that and BinkCopyToBuffer to get the pixels.
uint32_t BinkDoFrame(Call& call, uint32_t address) {
  BinkMovie* movie = find_movie(call, address);
  if (movie == nullptr) return 0;
  const bool perf = perf_enabled();
  const auto t0 = BinkClock::now();
  if (perf && !movie->play_started_at) movie->play_started_at = t0;
  BinkPart& bink = bink_of(call);
  std::vector<AudioBlock> audio;
  std::optional<BinkFrame> picture;
  if (movie->decoder_state != kBinkNoDecoders && bink.ffmpeg) picture = decode_next(*bink.ffmpeg, *movie, audio);
  if (perf) movie->decode_ns += ns_since(t0, BinkClock::now());
  if (picture) {
    // A new picture replaces the old one. When decoding gives none the previous picture stays, and
    // black is used only if there has never been one.
    movie->picture = std::move(picture);
  } else if (!movie->picture) {
    movie->picture = black_frame(movie->header.width, movie->header.height);
  }
  if (movie->sound_on) {
    // Taken only after decoding, so the mixer is not held up while FFmpeg works.
    MixerGuard g(mixer_of(call));
    if (!g.broken()) {
      for (const AudioBlock& block : audio)
        push_aux_audio(*g, block.samples.data(), block.samples.size(), block.rate, block.channels);
      // Runs after the push, so its check for queued sound sees the blocks just added.
      rate_controller(*movie, *g, BinkClock::now());
    }
  }
  movie->last_frame = movie->current_frame;
  write_guest_bink(call, address, movie->header, movie->current_frame, movie->current_frame, movie->open_flags);
  // Reports on frames 1 and 2 and on every 30th. Only the latter clear the counters, so the report
  // at frame 60 covers frames 31 to 60.
  if (perf && (movie->current_frame <= 2 || movie->current_frame % 30 == 0)) {
    bink_perf_report(*movie, mixer_of(call));
    if (movie->current_frame % 30 == 0) {
      movie->waits_true = movie->waits_false = 0;
      movie->decode_ns = movie->convert_ns = 0;
    }
  }
  return 0;
}

// Moves on to the next frame number and deadline without decoding. Numbers run from 1 to
// header.frames, and after the last one the movie starts over at 1.
uint32_t BinkNextFrame(Call& call, uint32_t address) {
  BinkMovie* movie = find_movie(call, address);
  if (movie == nullptr) return 0;
  BinkPart& bink = bink_of(call);
  if (movie->current_frame < movie->header.frames) {
    movie->current_frame += 1;
  } else {
    movie->current_frame = 1;
    movie->pace_integral = 0.0;
    movie->pace_rate = 1.0;
    if (movie->decoder_state != kBinkNoDecoders && bink.ffmpeg) {
      const FfmpegApi& api = *bink.ffmpeg;
      // Stream -1 with time 0 seeks the whole file back to its start. The flushes have to follow:
      // the decoders may hold old pictures or be in the drained state, in which they refuse
      // packets.
      api.av_seek_frame(movie->format_context, -1, 0, AVSEEK_FLAG_BACKWARD);
      api.avcodec_flush_buffers(movie->video_codec);
      if (movie->audio_codec != nullptr) api.avcodec_flush_buffers(movie->audio_codec);
    }
    MixerGuard g(mixer_of(call));
    if (!g.broken()) {
      // The sound clock has to restart together with the frame number, or rate_controller would
      // see the sound a whole movie ahead.
      if (movie->sound_on) movie->aux_baseline = g->aux_frames_consumed;
      g->aux_ratio = 1.0;
    }
  }
  const auto period = std::chrono::nanoseconds(frame_period_ns(movie->header));
  const auto now = BinkClock::now();
  // Two periods ago, or now itself when the clock is so young that this would lie before its
  // epoch.
  const auto floor = now.time_since_epoch() < 2 * period ? now : now - 2 * period;
  // Adding to the old deadline keeps the average rate exact, while the floor limits how much is
  // caught up after a stall. With a 40 ms period, a deadline of 100 ms and now at 500 ms, the new
  // deadline is 420 ms, not 140.
  movie->deadline = std::max(movie->deadline + period, floor);
  write_guest_bink(call, address, movie->header, movie->current_frame, movie->last_frame, movie->open_flags);
  return 0;
}

// Answers 1 while the guest should wait and 0 when the next picture is due. Headless runs and runs
// with a frame limit are not paced, nor is a movie without decoders.
uint32_t BinkWait(Call& call, uint32_t address) {
  const RuntimeOptions& options = options_of(call.state());
  if (options.headless || options.max_frames) return 0;
  BinkMovie* movie = find_movie(call, address);
  if (movie == nullptr || movie->decoder_state == kBinkNoDecoders) return 0;
  const auto now = BinkClock::now();
  std::optional<uint32_t> answer;
  if (movie->paused) {
    answer = 1;
  } else if (movie->sound_on) {
    MixerGuard g(mixer_of(call));
    if (!g.broken() && audio_playing(*g, *movie)) {
      const double t = double(frame_period_ns(movie->header)) / 1e9;
      const double video = double(movie->current_frame > 0 ? movie->current_frame - 1 : 0) * t;
      // Waits while the picture is more than 50 ms ahead of the sound. At 30 frames per second
      // frame 31 belongs at 1.0 s: a sound clock of 0.94 s gives 1, one of 0.96 s gives 0.
      answer = video - clock_or_zero(*movie, *g, now) > 0.05 ? 1 : 0;
    }
  }
  // Paced by the deadline when the movie's sound is off, has run dry or cannot be read.
  if (!answer) answer = now < movie->deadline ? 1 : 0;
  if (perf_enabled()) {
    uint32_t& counter = *answer == 1 ? movie->waits_true : movie->waits_false;
    // Stops at the maximum instead of wrapping to 0.
    if (counter != 0xFFFFFFFF) ++counter;
  }
  return *answer;
}

uint32_t BinkPause(Call& call, uint32_t address, uint32_t pause) {
  BinkMovie* movie = find_movie(call, address);
  if (movie == nullptr) return 0;
  movie->paused = pause != 0;
  return movie->paused ? 1 : 0;
}

uint32_t BinkSetSoundOnOff(Call& call, uint32_t address, uint32_t on) {
  BinkMovie* movie = find_movie(call, address);
  if (movie == nullptr) return 0;
  const bool want = on != 0;
  // A repeated call with the same state must not get further, as the reset below would throw away
  // queued sound.
  if (want == movie->sound_on) return want ? 1 : 0;
  movie->sound_on = want;
  // The controller's history belongs to the sound before the switch, so pacing starts again at
  // normal speed.
  movie->pace_integral = 0.0;
  movie->pace_rate = 1.0;
  MixerGuard g(mixer_of(call));
  if (!g.broken()) {
    if (want) {
      reset_aux_stream(*g);
      movie->aux_baseline = g->aux_frames_consumed;
    }
    g->aux_ratio = 1.0;
  }
  return want ? 1 : 0;
}

// Takes effect at the next BinkOpen; movies already open keep their track. A count of 0 turns
// movie sound off, while a count with a null list leaves no ids, so the first track is chosen. At
// most 32 ids are read, whatever the count.
uint32_t BinkSetSoundTrack(Call& call, uint32_t count, uint32_t ids) {
  BinkPart& bink = bink_of(call);
  bink.sound_track_ids.clear();
  bink.movie_sound_off = count == 0;
  if (count != 0 && ids != 0) {
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 32); ++i) bink.sound_track_ids.push_back(call.read_u32(ids + 4 * i));
  }
  return 1;
}

// The guest's argument is ignored; movie sound goes through the runtime's own mixer, whose device
// is opened here.
uint32_t BinkOpenDirectSound(Call& call, uint32_t) {
  open_audio(sound_of(call.state()), ui_of(call.state()).platform.get());
  return 1;
}

// Converts the picture BinkDoFrame left behind and does not change it, so the guest may copy it
// more than once. Without a movie or picture it returns 1 and writes nothing.
uint32_t BinkCopyToBuffer(Call& call, uint32_t address, uint32_t dest, uint32_t pitch, uint32_t height, uint32_t x,
                          uint32_t y, uint32_t flags) {
  BinkMovie* movie = find_movie(call, address);
  if (movie == nullptr || !movie->picture) return 1;
  const bool perf = perf_enabled();
  const auto t0 = BinkClock::now();
  // Pitch and position arrive as unsigned words but are signed: 0xFFFFFFFF for x means -1.
  const CopyParams params{dest, int32_t(pitch), height, int32_t(x), int32_t(y), flags};
  const uint32_t result = copy_frame_to_guest(call, *movie->picture, params);
  if (perf) movie->convert_ns += ns_since(t0, BinkClock::now());
  return result;
}

}  // namespace kavrin::bink
