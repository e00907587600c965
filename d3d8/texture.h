// D3DFORMAT sizes and the conversion of surface and texture-level pixels to tightly packed RGBA8,
// with the software DXT decoders, halving to the GPU's size limit and the compressed-or-RGBA8
// choice of an upload. Pure computation on byte buffers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "d3d8/backend.h"

namespace kavrin {

inline constexpr uint32_t kFmtR8G8B8 = 20;
inline constexpr uint32_t kFmtA8R8G8B8 = 21;
inline constexpr uint32_t kFmtX8R8G8B8 = 22;
inline constexpr uint32_t kFmtR5G6B5 = 23;
inline constexpr uint32_t kFmtX1R5G5B5 = 24;
inline constexpr uint32_t kFmtA1R5G5B5 = 25;
inline constexpr uint32_t kFmtA4R4G4B4 = 26;
inline constexpr uint32_t kFmtR3G3B2 = 27;
inline constexpr uint32_t kFmtA8 = 28;
inline constexpr uint32_t kFmtA8R3G3B2 = 29;
inline constexpr uint32_t kFmtX4R4G4B4 = 30;
inline constexpr uint32_t kFmtA2B10G10R10 = 31;
inline constexpr uint32_t kFmtG16R16 = 34;
inline constexpr uint32_t kFmtA8P8 = 40;
inline constexpr uint32_t kFmtP8 = 41;
inline constexpr uint32_t kFmtL8 = 50;
inline constexpr uint32_t kFmtA8L8 = 51;
inline constexpr uint32_t kFmtA4L4 = 52;
inline constexpr uint32_t kFmtV8U8 = 60;
inline constexpr uint32_t kFmtL6V5U5 = 61;
inline constexpr uint32_t kFmtX8L8V8U8 = 62;
inline constexpr uint32_t kFmtQ8W8V8U8 = 63;
inline constexpr uint32_t kFmtV16U16 = 64;
inline constexpr uint32_t kFmtW11V11U10 = 65;
inline constexpr uint32_t kFmtD16Lockable = 70;
inline constexpr uint32_t kFmtD32 = 71;
inline constexpr uint32_t kFmtD15S1 = 73;
inline constexpr uint32_t kFmtD24S8 = 75;
inline constexpr uint32_t kFmtD24X8 = 77;
inline constexpr uint32_t kFmtD24X4S4 = 79;
inline constexpr uint32_t kFmtD16 = 80;
inline constexpr uint32_t kFmtVertexData = 100;
inline constexpr uint32_t kFmtIndex16 = 101;
inline constexpr uint32_t kFmtIndex32 = 102;
inline constexpr uint32_t kFmtDxt1 = 0x31545844;
inline constexpr uint32_t kFmtDxt2 = 0x32545844;
inline constexpr uint32_t kFmtDxt3 = 0x33545844;
inline constexpr uint32_t kFmtDxt4 = 0x34545844;
inline constexpr uint32_t kFmtDxt5 = 0x35545844;

// 256 PALETTEENTRY records {red, green, blue, flags}.
using Palette = std::array<uint8_t, 1024>;

// 0 to 4 for DXT1 to DXT5.
std::optional<uint32_t> dxt_index(uint32_t format);

// Bytes of one row of `width` pixels (of 4x4 blocks for DXT); unknown formats count 4 per pixel.
uint64_t row_pitch64(uint32_t format, uint64_t width);
uint32_t row_pitch(uint32_t format, uint32_t width);

// The rectangle at (x, y) of width x height pixels of a surface whose rows lie pitch bytes apart.
// `buffer` is reused for the output.
Result<Rgba8Image, std::string> convert_surface_to_rgba8(uint32_t format, uint32_t pitch,
                                                         std::span<const uint8_t> data, uint32_t x, uint32_t y,
                                                         uint32_t width, uint32_t height, const Palette* palette,
                                                         std::vector<uint8_t> buffer);

// A whole level: DXT blocks tightly packed (short data decodes to transparent black), anything
// else through convert_surface_to_rgba8.
Result<Rgba8Image, std::string> decode_to_rgba8(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                                                std::span<const uint8_t> data, const Palette* palette,
                                                std::vector<uint8_t> buffer);

// Halves (2x2 box) until neither side exceeds max_side.
Rgba8Image downscale_to_fit(Rgba8Image image, uint32_t max_side);

// DXT1, DXT3 and DXT5 stay compressed when the backend takes them at this size; everything else
// is decoded and halved to fit.
PreparedUpload prepare_texture_upload(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                                      std::span<const uint8_t> data, const Palette* palette, uint32_t max_side,
                                      bool dxt_supported, std::vector<uint8_t> buffer);

}  // namespace kavrin
