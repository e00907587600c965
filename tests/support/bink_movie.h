// Writes small Bink movies that FFmpeg decodes to known pictures and audio levels: every 8x8
// block a fill block of one byte per plane, audio blocks of constant level.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin::test {

// One picture: a byte per block of each plane, row-major over the block grid (luma and alpha
// blocks cover 8x8 pixels, chroma blocks 16x16).
struct MoviePicture {
  std::vector<uint8_t> y, u, v, alpha;
};

struct MovieTrack {
  uint16_t rate = 48000;
  bool stereo = true;
  bool dct = false;
  uint32_t id = 0;
};

// The audio of one frame of one track: `blocks` blocks at the level (left, right); a right level
// is ignored for mono. An empty packet when blocks is 0.
struct MovieAudio {
  int blocks = 1;
  int left = 0;
  int right = 0;
  uint32_t trailing = 0;  // zero bytes after the last block: the decoder fails on them
};

struct MovieSpec {
  char revision = 'i';
  uint32_t width = 32;
  uint32_t height = 16;
  uint32_t fps_num = 25;
  uint32_t fps_den = 1;
  bool alpha = false;
  std::vector<MoviePicture> frames;
  std::vector<MovieTrack> tracks;
  // audio[frame][track]; missing entries are no packet.
  std::vector<std::vector<MovieAudio>> audio;
};

// Block grid sizes of a movie.
uint32_t luma_blocks_x(const MovieSpec& spec);
uint32_t luma_blocks_y(const MovieSpec& spec);
uint32_t chroma_blocks_x(const MovieSpec& spec);
uint32_t chroma_blocks_y(const MovieSpec& spec);
// A picture of one byte per plane everywhere.
MoviePicture flat_picture(const MovieSpec& spec, uint8_t y, uint8_t u, uint8_t v, uint8_t alpha = 255);

std::vector<uint8_t> bink_audio_packet(const MovieTrack& track, const MovieAudio& audio);
// Audio frames one block gives.
uint32_t bink_audio_block_frames(const MovieTrack& track);
std::vector<uint8_t> write_bink_movie(const MovieSpec& spec);
// Offset of frame i's data in a movie written by write_bink_movie.
uint32_t bink_frame_offset(const std::vector<uint8_t>& movie, uint32_t frame);

}  // namespace kavrin::test
