// Texture formats: every D3DFORMAT code against the per-pixel rules, the fast paths against an
// independent per-pixel converter, the DXT decoders against hand-computed blocks, halving, the
// upload choice, and seeded mutation of every argument (only the two messages may come back).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "d3d8/texture.h"

namespace kavrin {
namespace {

using Bytes = std::vector<uint8_t>;
using Px = std::array<uint8_t, 4>;

// The caller keeps x and y inside the image, as nothing is checked here. The offset is computed in
// 64 bits before the multiplication by 4.
Px pixel_at(const Rgba8Image& image, uint32_t x, uint32_t y) {
  Px p;
  std::memcpy(p.data(), image.bytes.data() + (uint64_t{y} * image.width + x) * 4, 4);
  return p;
}

// Passes pitch 0, which works because a pitch shorter than the row counts as the row's own length.
// A failed conversion is reported here and yields an empty image, so callers check the size before
// reading a pixel.
Rgba8Image convert_1x1(uint32_t format, const Bytes& pixel, const Palette* palette = nullptr) {
  auto r = convert_surface_to_rgba8(format, 0, pixel, 0, 0, 1, 1, palette, {});
  EXPECT_TRUE(r.ok()) << format << ": " << r.error();
  return r.ok() ? *r : Rgba8Image{};
}

// The code is expected in lower-case hex without leading zeros, as in 0x1b.
std::string unsupported(const char* hex) {
  return std::string("unsupported D3DFORMAT 0x") + hex + " for RGBA8 conversion";
}

TEST(TextureFormats, RowPitchCountsBlocksAndBytesPerPixel) {
  struct Case {
    uint32_t format, width, pitch;
  } cases[] = {
      {kFmtDxt1, 5, 16},   {kFmtDxt5, 1, 16},      {kFmtDxt2, 8, 32},    {kFmtR8G8B8, 10, 30},
      {99, 10, 40},        {kFmtR5G6B5, 3, 6},     {kFmtP8, 7, 7},       {kFmtA8R8G8B8, 2, 8},
      {kFmtR3G3B2, 4, 4},  {kFmtIndex16, 4, 8},    {kFmtD24S8, 4, 16},   {kFmtDxt1, 0, 0},
      {kFmtA8R8G8B8, 0, 0}, {0x36545844, 4, 16},  // "DXT6" is no DXT format
  };
  // DXT widths round up to whole blocks: DXT1 at 5 pixels is 2 blocks x 8 bytes = 16, and DXT2 at
  // 8 pixels is 2 x 16 = 32. Codes with no known size count as 4 bytes per pixel, so 99 at width
  // 10 gives 40.
  for (const Case& c : cases) EXPECT_EQ(row_pitch(c.format, c.width), c.pitch) << c.format << " x " << c.width;
  // Wide levels do not wrap in 32 bits where the pitch sizes a check.
  EXPECT_EQ(row_pitch64(kFmtA8R8G8B8, 0x80000000ull), 0x200000000ull);
}

// Inputs are in memory order with the low byte first, so blue comes first and the output swaps it
// with red. For A4R4G4B4 the bytes 0x34, 0x12 form 0x1234: alpha 1, red 2, green 3 and blue 4,
// each times 17.
TEST(TextureFormats, EverySupportedCodeConvertsByItsRule) {
  struct Case {
    uint32_t format;
    Bytes in;
    Px out;
  } cases[] = {
      {kFmtR8G8B8, {0x10, 0x20, 0x30}, {0x30, 0x20, 0x10, 255}},
      {kFmtA8R8G8B8, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 0x40}},
      {kFmtX8R8G8B8, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 255}},
      {kFmtR5G6B5, {0x00, 0xF8}, {255, 0, 0, 255}},
      {kFmtR5G6B5, {0xE0, 0x07}, {0, 255, 0, 255}},
      {kFmtR5G6B5, {0x10, 0x84}, {132, 130, 132, 255}},  // e5(16), e6(32), e5(16)
      {kFmtX1R5G5B5, {0xFF, 0x7F}, {255, 255, 255, 255}},
      {kFmtX1R5G5B5, {0x00, 0x80}, {0, 0, 0, 255}},
      {kFmtA1R5G5B5, {0xFF, 0x7F}, {255, 255, 255, 0}},
      {kFmtA1R5G5B5, {0x00, 0x80}, {0, 0, 0, 255}},
      {kFmtA1R5G5B5, {0x21, 0x04}, {8, 8, 8, 0}},  // 1 in every field: e5(1) = 8
      {kFmtA4R4G4B4, {0x34, 0x12}, {34, 51, 68, 17}},
      {kFmtX4R4G4B4, {0x34, 0x12}, {34, 51, 68, 255}},
      {kFmtA8, {0x80}, {255, 255, 255, 0x80}},
      {kFmtP8, {7}, {7, 7, 7, 255}},  // no palette
      {kFmtL8, {0x42}, {0x42, 0x42, 0x42, 255}},
      {kFmtA8L8, {0x42, 0x99}, {0x42, 0x42, 0x42, 0x99}},
      {kFmtV8U8, {0x80, 0x7F}, {0, 255, 255, 255}},
      {kFmtV8U8, {0x00, 0xFF}, {128, 127, 255, 255}},
  };
  for (const Case& c : cases) {
    Rgba8Image image = convert_1x1(c.format, c.in);
    // Stops here when the conversion failed, because pixel_at would read past the end of the empty
    // image.
    ASSERT_EQ(image.bytes.size(), 4u) << c.format;
    EXPECT_EQ(pixel_at(image, 0, 0), c.out) << "format " << c.format;
  }
}

TEST(TextureFormats, UnsupportedCodesReportTheirCodeAfterTheSizeCheck) {
  struct Case {
    uint32_t format;
    uint32_t size;  // bytes per pixel; 0: no size, refused whatever the data
    const char* hex;
  } cases[] = {
      {kFmtR3G3B2, 1, "1b"},   {kFmtA8R3G3B2, 2, "1d"}, {kFmtA2B10G10R10, 4, "1f"}, {kFmtG16R16, 4, "22"},
      {kFmtA8P8, 2, "28"},     {kFmtA4L4, 1, "34"},     {kFmtL6V5U5, 2, "3d"},      {kFmtX8L8V8U8, 4, "3e"},
      {kFmtQ8W8V8U8, 4, "3f"}, {kFmtV16U16, 4, "40"},   {kFmtW11V11U10, 4, "41"},   {kFmtD16Lockable, 2, "46"},
      {kFmtD32, 4, "47"},      {kFmtD15S1, 2, "49"},    {kFmtD24S8, 4, "4b"},       {kFmtD24X8, 4, "4d"},
      {kFmtD24X4S4, 4, "4f"},  {kFmtD16, 2, "50"},      {kFmtIndex16, 2, "65"},     {kFmtIndex32, 4, "66"},
      {kFmtDxt1, 0, "31545844"}, {kFmtDxt5, 0, "35545844"}, {32, 0, "20"}, {99, 0, "63"}, {0, 0, "0"},
  };
  for (const Case& c : cases) {
    // 2 x 2 at pitch 8: need 8 x 1 + size x 2.
    const uint64_t need = 8 + 2 * uint64_t{c.size};
    // With exactly enough data the size check passes, so the refusal of the format itself must be
    // what comes back.
    auto enough = convert_surface_to_rgba8(c.format, 8, Bytes(need, 0), 0, 0, 2, 2, nullptr, {});
    ASSERT_FALSE(enough.ok()) << c.format;
    EXPECT_EQ(enough.error(), unsupported(c.hex));
    // One byte less tells the order of the checks. A format with a known size reports the short
    // buffer first: for size 2 the need is 8 + 4 = 12, and 11 bytes fail. A format without one has
    // nothing to measure and still reports its code.
    auto shorter = convert_surface_to_rgba8(c.format, 8, Bytes(need - 1, 0), 0, 0, 2, 2, nullptr, {});
    ASSERT_FALSE(shorter.ok());
    if (c.size == 0) {
      EXPECT_EQ(shorter.error(), unsupported(c.hex));
    } else {
      EXPECT_EQ(shorter.error(), "surface buffer too small: need " + std::to_string(need) + " bytes, got " +
                                     std::to_string(need - 1));
    }
    // An empty rectangle checks nothing.
    auto empty = convert_surface_to_rgba8(c.format, 8, {}, 0, 0, 0, 5, nullptr, Bytes(12, 9));
    // With width 0 even a refused format succeeds. The 12 bytes of the reused buffer must be gone,
    // and the height that was asked for is kept.
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->bytes.empty());
    EXPECT_EQ(empty->height, 5u);
  }
}

// Rows before the last count a full pitch, the skipped ones included, while the last row counts
// only up to its final pixel. A surface may thus end without the padding of its last row.
TEST(TextureFormats, SizeCheckCountsTheOffsetsAndAWiderPitch) {
  // (x, y) = (1, 2), 3 x 2 pixels of R5G6B5 at pitch 20: need 20 x 3 + 2 x 4 = 68.
  auto short_data = convert_surface_to_rgba8(kFmtR5G6B5, 20, Bytes(67, 0), 1, 2, 3, 2, nullptr, {});
  ASSERT_FALSE(short_data.ok());
  EXPECT_EQ(short_data.error(), "surface buffer too small: need 68 bytes, got 67");
  // A pitch below the row's own length counts as the row's length: 4 pixels x 2 = 8.
  auto narrow = convert_surface_to_rgba8(kFmtR5G6B5, 1, Bytes(15, 0), 0, 0, 4, 2, nullptr, {});
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error(), "surface buffer too small: need 16 bytes, got 15");
  // 65536 x 16384 A8R8G8B8 needs 4 GiB: no 32-bit wrap lets a short buffer through.
  auto huge = convert_surface_to_rgba8(kFmtA8R8G8B8, 0, Bytes(64, 0), 0, 0, 65536, 16384, nullptr, {});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "surface buffer too small: need 4294967296 bytes, got 64");
  // The row length 4 x (x + width) exceeds the pitch and replaces it, so the need is 16 x (2^32 -
  // 1)^2. That is more than 64 bits can hold, so both the comparison and the printed number need
  // wider arithmetic.
  auto widest = convert_surface_to_rgba8(kFmtA8R8G8B8, 0xFFFFFFFF, Bytes(64, 0), 0xFFFFFFFF, 0xFFFFFFFF,
                                         0xFFFFFFFF, 0xFFFFFFFF, nullptr, {});
  ASSERT_FALSE(widest.ok());
  EXPECT_EQ(widest.error(), "surface buffer too small: need 295147905041913872400 bytes, got 64");
}

TEST(TextureFormats, PaletteAlphaIsUsedOnlyWhenSomeFlagsByteIsSet) {
  Palette palette{};
  // Entries are four bytes: red, green, blue and flags. Entry 5 becomes 5, 250, 7 with flags 0,
  // which is the pixel expected below.
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = uint8_t(i);
    palette[4 * i + 1] = uint8_t(255 - i);
    palette[4 * i + 2] = 7;
  }
  const Bytes indices = {0, 5, 200, 255};
  auto plain = convert_surface_to_rgba8(kFmtP8, 4, indices, 0, 0, 4, 1, &palette, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(pixel_at(*plain, 1, 0), (Px{5, 250, 7, 255}));
  EXPECT_EQ(pixel_at(*plain, 3, 0), (Px{255, 0, 7, 255}));
  palette[4 * 77 + 3] = 1;  // one flags byte of an entry no pixel uses
  auto with_alpha = convert_surface_to_rgba8(kFmtP8, 4, indices, 0, 0, 4, 1, &palette, {});
  ASSERT_TRUE(with_alpha.ok());
  // A single set flag switches the whole palette to using its flags bytes as alpha. Entry 5 has
  // flags 0, so its alpha drops from 255 to 0.
  EXPECT_EQ(pixel_at(*with_alpha, 1, 0), (Px{5, 250, 7, 0}));
  EXPECT_EQ(pixel_at(*with_alpha, 3, 0), (Px{255, 0, 7, 0}));
}

// ---- The fast paths against an independent per-pixel converter ------------------------------

uint8_t e5(uint32_t x) { return uint8_t((x << 3) | (x >> 2)); }
// Repeats the top bits in the low ones so that the full range is reached: 63 gives 252 | 3 = 255
// and 32 gives 128 | 2 = 130. e5 does the same for five bits, where 16 gives 132.
uint8_t e6(uint32_t x) { return uint8_t((x << 2) | (x >> 4)); }

// The default stands for the 16-bit formats in the list of the test below. It is no general answer
// for other codes.
uint32_t bytes_per_pixel(uint32_t format) {
  switch (format) {
    case kFmtR8G8B8: return 3;
    case kFmtA8R8G8B8:
    case kFmtX8R8G8B8: return 4;
    case kFmtA8:
    case kFmtP8:
    case kFmtL8: return 1;
    default: return 2;
  }
}

// Works out one pixel directly from its bytes, sharing no conversion code with the function under
// test. The pointer must have bytes_per_pixel(format) readable bytes.
Px reference_pixel(uint32_t format, const uint8_t* b, const Palette* palette) {
  // One-byte formats must not read b[1], since the last pixel can sit at the very end of the data.
  const uint32_t v16 = bytes_per_pixel(format) >= 2 ? b[0] | b[1] << 8 : 0;
  switch (format) {
    case kFmtR8G8B8: return {b[2], b[1], b[0], 255};
    case kFmtA8R8G8B8: return {b[2], b[1], b[0], b[3]};
    case kFmtX8R8G8B8: return {b[2], b[1], b[0], 255};
    case kFmtR5G6B5: return {e5(v16 >> 11), e6((v16 >> 5) & 63), e5(v16 & 31), 255};
    case kFmtX1R5G5B5: return {e5((v16 >> 10) & 31), e5((v16 >> 5) & 31), e5(v16 & 31), 255};
    case kFmtA1R5G5B5:
      return {e5((v16 >> 10) & 31), e5((v16 >> 5) & 31), e5(v16 & 31), uint8_t((v16 & 0x8000) ? 255 : 0)};
    case kFmtA4R4G4B4:
      // A four-bit value times 17 repeats its bits in both halves of the byte, so 15 becomes 255
      // and 1 becomes 17.
      return {uint8_t(((v16 >> 8) & 15) * 17), uint8_t(((v16 >> 4) & 15) * 17), uint8_t((v16 & 15) * 17),
              uint8_t((v16 >> 12) * 17)};
    case kFmtX4R4G4B4:
      return {uint8_t(((v16 >> 8) & 15) * 17), uint8_t(((v16 >> 4) & 15) * 17), uint8_t((v16 & 15) * 17), 255};
    case kFmtA8: return {255, 255, 255, b[0]};
    case kFmtL8: return {b[0], b[0], b[0], 255};
    case kFmtA8L8: return {b[0], b[0], b[0], b[1]};
    // The bytes are signed values moved up by 128: 0x80, or -128, becomes 0, and 0x7F, or 127,
    // becomes 255.
    case kFmtV8U8: return {uint8_t((b[0] + 128) % 256), uint8_t((b[1] + 128) % 256), 255, 255};
    case kFmtP8: {
      if (!palette) return {b[0], b[0], b[0], 255};
      bool any = false;
      // Looks at all 256 flags bytes and not just that of the entry in use, because one set flag
      // anywhere decides the alpha of every pixel.
      for (int i = 0; i < 256; ++i) any = any || (*palette)[4 * i + 3] != 0;
      const uint8_t* e = palette->data() + 4 * b[0];
      return {e[0], e[1], e[2], any ? e[3] : uint8_t(255)};
    }
    default: ADD_FAILURE() << "no reference for " << format; return {};
  }
}

TEST(TextureFormats, FastPathsGiveThePerPixelBytesOnRandomSurfaces) {
  const uint32_t formats[] = {kFmtR8G8B8, kFmtA8R8G8B8, kFmtX8R8G8B8, kFmtR5G6B5, kFmtX1R5G5B5, kFmtA1R5G5B5,
                              kFmtA4R4G4B4, kFmtX4R4G4B4, kFmtA8,      kFmtP8,     kFmtL8,       kFmtA8L8,
                              kFmtV8U8};
  // The fixed seed repeats the same draws, so the round number in a failure message is enough to
  // find the case again.
  std::mt19937 rng(20261214);
  auto below = [&](uint32_t n) { return uint32_t(rng() % n); };
  Palette palette;
  for (auto& b : palette) b = uint8_t(rng());
  // Same colours with all flags cleared, to reach the branch that makes every pixel opaque.
  Palette opaque = palette;
  for (int i = 0; i < 256; ++i) opaque[4 * i + 3] = 0;
  // Starts with an odd size and non-zero content. Later rounds hand in the previous image, so the
  // converter meets buffers both too small and too large, and bytes it failed to write would show
  // up as mismatches.
  Bytes reused(37, 0xEE);
  for (int round = 0; round < 400; ++round) {
    // There are 13 formats, and 13 shares no factor with 2 or 3. Over 400 rounds each format
    // therefore meets contiguous and padded rows, and P8 meets all three palette choices.
    const uint32_t format = formats[round % std::size(formats)];
    const uint32_t size = bytes_per_pixel(format);
    const uint32_t width = 1 + below(40), height = 1 + below(20);
    // Half the rounds at x = 0 with contiguous rows (the whole-surface paths).
    const bool contiguous = round % 2 == 0;
    const uint32_t x = contiguous ? 0 : below(9), y = below(5);
    // A padded row adds up to 12 bytes, often no multiple of the pixel size, so rows can start at
    // unaligned addresses.
    const uint32_t pitch = contiguous ? size * width : size * (x + width) + below(13);
    const Palette* pal = format != kFmtP8 ? nullptr : round % 3 == 0 ? nullptr : round % 3 == 1 ? &palette : &opaque;
    // The same rule as the size check: full pitches for the rows before the last, then the last
    // row up to its final pixel. Half the rounds would reject a buffer computed any shorter, and a
    // few spare bytes must do no harm.
    const uint64_t need = uint64_t{pitch} * (y + height - 1) + uint64_t{size} * (x + width);
    Bytes data(need + below(5));
    for (auto& b : data) b = uint8_t(rng());
    auto image = convert_surface_to_rgba8(format, pitch, data, x, y, width, height, pal, std::move(reused));
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->bytes.size(), uint64_t{width} * height * 4);
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t c = 0; c < width; ++c) {
        const uint8_t* src = data.data() + uint64_t{y + r} * pitch + uint64_t{x + c} * size;
        // Asserts rather than expects, so a broken path stops at its first wrong pixel instead of
        // reporting hundreds.
        ASSERT_EQ(pixel_at(*image, c, r), reference_pixel(format, src, pal))
            << "format " << format << " round " << round << " at " << c << "," << r;
      }
    }
    reused = std::move(image->bytes);
  }
}

// ---- DXT ------------------------------------------------------------------------------------

Bytes colour_block(uint16_t c0, uint16_t c1, uint32_t indices) {
  // Both colours and the index word are stored low byte first. Each pixel takes two index bits,
  // with pixel 0 in the lowest, so a ramp byte 0xE4, binary 11 10 01 00, gives one row the indices
  // 0, 1, 2, 3.
  return {uint8_t(c0), uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8),
          uint8_t(indices), uint8_t(indices >> 8), uint8_t(indices >> 16), uint8_t(indices >> 24)};
}

// Pixel i of a 4x4 image gets index i's entry: indices 0, 1, 2, 3, 0, 1, ...
constexpr uint32_t kIndexRamp = 0xE4E4E4E4;

Rgba8Image decode_4x4(uint32_t format, const Bytes& block) {
  // A failed decode is reported here and returned as an empty image, so this helper suits only
  // formats and blocks that are known to decode.
  auto r = decode_to_rgba8(format, 4, 4, 0, block, nullptr, {});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Rgba8Image{};
}

// When colour0 is greater, indices 2 and 3 are thirds, rounded down: (2 x 255 + 0) / 3 = 170 and
// 255 / 3 = 85. When it is smaller or equal, index 2 is the half, 255 / 2 = 127, and index 3 is
// transparent black.
TEST(DxtDecode, Dxt1ChoosesFourOrThreeColoursByTheOrderOfTheColours) {
  struct Case {
    uint16_t c0, c1;
    Px entries[4];
  } cases[] = {
      {0xF800, 0x001F, {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}},
      {0x001F, 0xF800, {{0, 0, 255, 255}, {255, 0, 0, 255}, {127, 0, 127, 255}, {0, 0, 0, 0}}},
      {0xF800, 0xF800, {{255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 0}}},
      // Unequal green: e6(63) = 255, e6(1) = 4 -> thirds 171 and 87.
      {0x07E0, 0x0020, {{0, 255, 0, 255}, {0, 4, 0, 255}, {0, 171, 0, 255}, {0, 87, 0, 255}}},
  };
  for (const Case& c : cases) {
    Rgba8Image image = decode_4x4(kFmtDxt1, colour_block(c.c0, c.c1, kIndexRamp));
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(pixel_at(image, i % 4, i / 4), c.entries[i % 4]) << std::hex << c.c0 << "/" << c.c1 << " px " << i;
    }
  }
}

TEST(DxtDecode, Dxt3TakesExplicitAlphaAndAlwaysFourColours) {
  Bytes block(8);
  // The low nibble belongs to the earlier pixel. Byte 0 is 0x10, for alphas 0 and 1, and byte 7 is
  // 0xFE, for 14 and 15.
  for (int i = 0; i < 8; ++i) block[i] = uint8_t(0x10 * (2 * i + 1) + 2 * i);  // nibbles 0, 1, 2, ... 15
  Bytes colours = colour_block(0x001F, 0xF800, kIndexRamp);  // colour0 < colour1: still thirds
  block.insert(block.end(), colours.begin(), colours.end());
  Rgba8Image image = decode_4x4(kFmtDxt3, block);
  const Px entries[4] = {{0, 0, 255, 0}, {255, 0, 0, 0}, {85, 0, 170, 0}, {170, 0, 85, 0}};
  for (uint32_t i = 0; i < 16; ++i) {
    Px want = entries[i % 4];
    // The zero alphas in the table are only placeholders. The real alpha of pixel i is its nibble
    // i times 17, so pixel 15 reaches 255.
    want[3] = uint8_t(i * 17);
    EXPECT_EQ(pixel_at(image, i % 4, i / 4), want) << "px " << i;
  }
}

// Lays out a block as two alpha endpoints, six bytes of alpha indices and then the colour block.
// An index must stay below 8, or its bits would run into those of the next pixel.
Bytes dxt5_block(uint8_t a0, uint8_t a1, const uint8_t (&alpha_indices)[16], Bytes colours) {
  uint64_t bits = 0;
  // Sixteen indices of 3 bits make 48 bits, pixel 0 lowest, which is why the value is shifted as
  // 64 bits. Pixel 5 sits at bits 15 to 17 and so crosses from the second byte into the third.
  for (int i = 0; i < 16; ++i) bits |= uint64_t(alpha_indices[i]) << (3 * i);
  Bytes block = {a0, a1};
  for (int i = 0; i < 6; ++i) block.push_back(uint8_t(bits >> (8 * i)));
  block.insert(block.end(), colours.begin(), colours.end());
  return block;
}

// If a0 is greater, indices 2 to 7 step in sevenths: (6 x 255 + 0) / 7 = 218. Otherwise indices 2
// to 5 step in fifths, 255 / 5 = 51, and 6 and 7 are fixed at 0 and 255. Equal endpoints take the
// second form, as the case with 100 twice shows.
TEST(DxtDecode, Dxt5InterpolatesSevenOrFiveAlphas) {
  const uint8_t ramp[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    uint8_t a0, a1;
    uint8_t alphas[8];
  } cases[] = {
      {255, 0, {255, 0, 218, 182, 145, 109, 72, 36}},
      {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
      {100, 100, {100, 100, 100, 100, 100, 100, 0, 255}},
      {10, 3, {10, 3, 9, 8, 7, 6, 5, 4}},
  };
  for (const Case& c : cases) {
    // White endpoints and zero colour indices hold the colour still, so only the alpha can differ
    // between pixels.
    Rgba8Image image = decode_4x4(kFmtDxt5, dxt5_block(c.a0, c.a1, ramp, colour_block(0xFFFF, 0xFFFF, 0)));
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(pixel_at(image, i % 4, i / 4), (Px{255, 255, 255, c.alphas[i % 8]})) << int(c.a0) << " px " << i;
    }
  }
}

TEST(DxtDecode, Dxt2AndDxt4ComeBackStraightFromPremultipliedColour) {
  const uint8_t zero[16] = {};
  // colour0: e5(8) = 66, e6(32) = 130, e5(31) = 255; alpha 128 -> 66 x 255 / 128 = 131, the rest clamps.
  const Bytes colours = colour_block(8 << 11 | 32 << 5 | 31, 0, 0);
  Rgba8Image half = decode_4x4(kFmtDxt4, dxt5_block(128, 128, zero, colours));
  EXPECT_EQ(pixel_at(half, 3, 3), (Px{131, 255, 255, 128}));
  // Alpha 255 divides out to no change, so the decoded colour must come back exactly.
  Rgba8Image opaque = decode_4x4(kFmtDxt4, dxt5_block(255, 255, zero, colours));
  EXPECT_EQ(pixel_at(opaque, 0, 0), (Px{66, 130, 255, 255}));
  // Alpha 0 has nothing to divide by. The colour must pass through as stored instead of causing a
  // division by zero.
  Rgba8Image clear = decode_4x4(kFmtDxt4, dxt5_block(0, 0, zero, colours));
  EXPECT_EQ(pixel_at(clear, 0, 0), (Px{66, 130, 255, 0}));
  Bytes dxt2(16, 0x88);  // alpha 8 x 17 = 136 everywhere
  // Only the second half is overwritten, so the first eight bytes stay as the explicit alpha
  // nibbles of 8.
  std::copy(colours.begin(), colours.end(), dxt2.begin() + 8);
  Rgba8Image explicit_alpha = decode_4x4(kFmtDxt2, dxt2);
  EXPECT_EQ(pixel_at(explicit_alpha, 1, 2), (Px{123, 243, 255, 136}));  // 66 x 255 / 136, 130 x 255 / 136
}

TEST(DxtDecode, MissingBlocksAndCutEdgesStayTransparentBlack) {
  // 6 x 6 DXT3: 2 x 2 blocks of 16 bytes, only three present.
  Bytes block(8, 0xFF);
  Bytes colours = colour_block(0xF800, 0xF800, 0);
  block.insert(block.end(), colours.begin(), colours.end());
  Bytes data;
  for (int i = 0; i < 3; ++i) data.insert(data.end(), block.begin(), block.end());
  data.push_back(0xFF);  // a partial fourth block counts as missing
  // The data is 3 x 16 + 1 = 49 bytes. The reused buffer already has the right size and is filled
  // with 0x77, so pixels that the decoder skips without clearing would show that value.
  auto image = decode_to_rgba8(kFmtDxt3, 6, 6, 0, data, nullptr, Bytes(6 * 6 * 4, 0x77));
  ASSERT_TRUE(image.ok());
  ASSERT_EQ(image->bytes.size(), 6u * 6 * 4);
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 6; ++x) {
      // Blocks run left to right, then down, so the missing fourth one begins at pixel (4, 4). The
      // image edge cuts it to 2 x 2 pixels.
      const Px want = x >= 4 && y >= 4 ? Px{0, 0, 0, 0} : Px{255, 0, 0, 255};
      EXPECT_EQ(pixel_at(*image, x, y), want) << x << "," << y;
    }
  }
  // No data at all: the whole reused buffer is cleared.
  auto none = decode_to_rgba8(kFmtDxt1, 3, 2, 0, {}, nullptr, Bytes(100, 0x55));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->bytes, Bytes(3 * 2 * 4, 0));
  // Huge levels with no data fail as an allocation would, never by wrapping to a small size.
  EXPECT_THROW((void)decode_to_rgba8(kFmtDxt1, 0xFFFFFFFF, 0xFFFFFFFF, 0, {}, nullptr, {}), std::length_error);
}

TEST(TextureUpload, DownscaleHalvesWithClampedBoxes) {
  Rgba8Image row{{10, 20, 30, 40, 50, 60, 70, 80, 255, 255, 255, 255}, 3, 1};
  // Halving 3 x 1 gives 1 x 1. The box wants a second row, which is clamped to row 0, so the first
  // byte is (10 + 50 + 10 + 50) / 4 = 30. The white third pixel is in no box.
  Rgba8Image one = downscale_to_fit(row, 1);
  ASSERT_EQ(one.width, 1u);
  ASSERT_EQ(one.height, 1u);
  EXPECT_EQ(one.bytes, (Bytes{30, 40, 50, 60}));  // pixels 0, 1, 0, 1
  Rgba8Image five{Bytes(5 * 5 * 4), 5, 5};
  // Only red is set, to four times the pixel number, so the expected sums can be read off: pixel
  // (0, 1) is number 5 and holds 20.
  for (uint32_t i = 0; i < 25; ++i) five.bytes[4 * i] = uint8_t(i * 4);
  Rgba8Image two = downscale_to_fit(five, 2);
  ASSERT_EQ(two.width, 2u);
  EXPECT_EQ(two.bytes[0], (0 + 4 + 20 + 24) >> 2);   // columns 0-1, rows 0-1
  EXPECT_EQ(two.bytes[4], (8 + 12 + 28 + 32) >> 2);  // columns 2-3: column 4 is dropped
  // A limit above both sides leaves the image at its size.
  Rgba8Image fits = downscale_to_fit(five, 0x10000);
  EXPECT_EQ(fits.width, 5u);
}

TEST(TextureUpload, KeepsDxt1Dxt3Dxt5CompressedOnlyWhenTheBackendTakesThem) {
  // 1024 x 256 blocks of 8 bytes, 2 MiB, which is the complete level, so no missing block can
  // influence the choice.
  const Bytes level(4096 / 4 * 1024 / 4 * 8, 0);
  // The level is wider than the limit of 2048. Shrinking works on pixels, so the blocks are
  // decoded to RGBA8 although the backend takes them, and both sides are halved once.
  PreparedUpload halved = prepare_texture_upload(kFmtDxt1, 4096, 1024, 0, level, nullptr, 2048, true, {});
  ASSERT_TRUE(std::holds_alternative<Rgba8Image>(halved));
  EXPECT_EQ(std::get<Rgba8Image>(halved).width, 2048u);
  EXPECT_EQ(std::get<Rgba8Image>(halved).height, 512u);
  // The limit is inclusive: a side of exactly 4096 fits, and the blocks go through unchanged.
  PreparedUpload kept = prepare_texture_upload(kFmtDxt1, 4096, 1024, 0, level, nullptr, 4096, true, {});
  ASSERT_TRUE(std::holds_alternative<CompressedUpload>(kept));
  EXPECT_EQ(std::get<CompressedUpload>(kept).bytes.size(), level.size());
  EXPECT_EQ(std::get<CompressedUpload>(kept).format, kFmtDxt1);
  const Bytes block16(16, 0);
  EXPECT_TRUE(std::holds_alternative<Rgba8Image>(
      prepare_texture_upload(kFmtDxt3, 4, 4, 0, block16, nullptr, 4096, false, {})));
  EXPECT_TRUE(std::holds_alternative<CompressedUpload>(
      prepare_texture_upload(kFmtDxt5, 4, 4, 0, block16, nullptr, 4096, true, {})));
  // Both are decoded even with compressed support on, because their colours need converting from
  // premultiplied to straight alpha first.
  for (uint32_t premultiplied : {kFmtDxt2, kFmtDxt4}) {
    EXPECT_TRUE(std::holds_alternative<Rgba8Image>(
        prepare_texture_upload(premultiplied, 4, 4, 0, block16, nullptr, 4096, true, {})));
  }
  // The four bytes are enough for one pixel, so the converter gets past its size check and its
  // refusal of the format arrives here as an UploadError with the same text.
  PreparedUpload bad = prepare_texture_upload(kFmtD24S8, 1, 1, 4, Bytes(4), nullptr, 4096, true, {});
  ASSERT_TRUE(std::holds_alternative<UploadError>(bad));
  EXPECT_EQ(std::get<UploadError>(bad).message, unsupported("4b"));
}

// ---- Seeded mutation of every argument ------------------------------------------------------

TEST(TextureMutation, OnlyTheTwoMessagesComeBackAndOutputsHaveTheirSize) {
  std::vector<uint32_t> formats = {0, 1, 99, 0xFFFFFFFF, kFmtDxt1, kFmtDxt2, kFmtDxt3, kFmtDxt4, kFmtDxt5};
  // Consecutive codes mix supported, sized but refused, and unknown formats. The values added
  // above lie outside this range, apart from 99.
  for (uint32_t f = 20; f <= 102; ++f) formats.push_back(f);
  std::mt19937_64 rng(77);
  auto below = [&](uint64_t n) { return rng() % n; };
  Bytes source(1 << 16);
  for (auto& b : source) b = uint8_t(rng());
  Palette palette;
  for (auto& b : palette) b = uint8_t(rng());
  const std::string too_small = "surface buffer too small: need ";
  const std::string unsupported_prefix = "unsupported D3DFORMAT 0x";
  for (int round = 0; round < 3000; ++round) {
    const uint32_t format = formats[below(formats.size())];
    // Mostly small sizes; one round in 50 up to 4096 x 4096 (then the data is always short).
    const bool large = round % 50 == 0;
    const uint32_t width = uint32_t(large ? below(4097) : below(70));
    const uint32_t height = uint32_t(large ? below(4097) : below(40));
    // Every fourth pitch on average is any 32-bit value. The offsets below do the same one time in
    // eight, to push the size arithmetic towards its limits.
    const uint32_t pitch = uint32_t(below(4) == 0 ? rng() : below(300));
    const uint32_t x = uint32_t(below(8) == 0 ? rng() : below(10));
    const uint32_t y = uint32_t(below(8) == 0 ? rng() : below(10));
    // The length runs from 0 to the whole 65536 bytes, both ends included, so short, exact and
    // generous buffers all occur.
    const std::span<const uint8_t> data(source.data(), below(source.size() + 1));
    const Palette* pal = below(2) ? &palette : nullptr;
    // A success must have exactly 4 bytes for each requested pixel, and a failure must begin with
    // one of the two prefixes. rfind with position 0 tests for a prefix without searching the rest
    // of the string.
    auto check = [&](const Result<Rgba8Image, std::string>& r, uint32_t w, uint32_t h) {
      if (r.ok()) {
        EXPECT_EQ(r->bytes.size(), uint64_t{w} * h * 4);
        return;
      }
      const std::string& m = r.error();
      EXPECT_TRUE(m.rfind(too_small, 0) == 0 || m.rfind(unsupported_prefix, 0) == 0) << m;
    };
    // DXT formats return a full image even when the data is short, so large ones get a single
    // decode and skip the calls below.
    if (large && dxt_index(format)) {
      // Short DXT data is no error; only the big allocation is made.
      check(decode_to_rgba8(format, width, height, pitch, data, pal, {}), width, height);
      continue;
    }
    // The reused buffer of up to 63 bytes of value 1 must not affect the size of the result.
    check(convert_surface_to_rgba8(format, pitch, data, x, y, width, height, pal, Bytes(below(64), 1)), width,
          height);
    check(decode_to_rgba8(format, width, height, pitch, data, pal, {}), width, height);
    // The size limit is drawn from 0 to 4999, so zero and limits far below the level's size are
    // tried too.
    PreparedUpload up = prepare_texture_upload(format, width, height, pitch, data, pal, uint32_t(below(5000)),
                                               below(2) == 0, {});
    // An image or compressed upload passes without a further check. Only the error text is held to
    // the two prefixes.
    if (auto* e = std::get_if<UploadError>(&up)) {
      EXPECT_TRUE(e->message.rfind(too_small, 0) == 0 || e->message.rfind(unsupported_prefix, 0) == 0);
    }
  }
}

}  // namespace
}  // namespace kavrin
