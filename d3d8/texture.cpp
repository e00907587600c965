// D3DFORMAT sizes and the conversion of guest pixels to RGBA8, with the DXT decoders.
#include "d3d8/texture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kavrin {

namespace {

using u128 = unsigned __int128;

// How a format's pixels become RGBA8.
enum class PixelKind {
  Unsupported,
  R8G8B8,
  A8R8G8B8,
  X8R8G8B8,
  R5G6B5,
  X1R5G5B5,
  A1R5G5B5,
  A4R4G4B4,
  X4R4G4B4,
  A8,
  P8,
  L8,
  A8L8,
  V8U8,
};

// A format may have a size and still be Unsupported. Its surfaces can then be measured and
// bounds-checked, but not converted.
struct FormatInfo {
  uint32_t size = 0;  // bytes per pixel; 0: rejected before the size check
  PixelKind kind = PixelKind::Unsupported;
};

FormatInfo format_info(uint32_t format) {
  switch (format) {
    case kFmtR8G8B8: return {3, PixelKind::R8G8B8};
    case kFmtA8R8G8B8: return {4, PixelKind::A8R8G8B8};
    case kFmtX8R8G8B8: return {4, PixelKind::X8R8G8B8};
    case kFmtR5G6B5: return {2, PixelKind::R5G6B5};
    case kFmtX1R5G5B5: return {2, PixelKind::X1R5G5B5};
    case kFmtA1R5G5B5: return {2, PixelKind::A1R5G5B5};
    case kFmtA4R4G4B4: return {2, PixelKind::A4R4G4B4};
    case kFmtX4R4G4B4: return {2, PixelKind::X4R4G4B4};
    case kFmtA8: return {1, PixelKind::A8};
    case kFmtP8: return {1, PixelKind::P8};
    case kFmtL8: return {1, PixelKind::L8};
    case kFmtA8L8: return {2, PixelKind::A8L8};
    case kFmtV8U8: return {2, PixelKind::V8U8};
    case kFmtR3G3B2:
    // Only the size is given here and in the groups below, so kind keeps its default and
    // convert_surface_to_rgba8 refuses the format after the size check.
    case kFmtA4L4: return {1};
    case kFmtA8R3G3B2:
    case kFmtA8P8:
    case kFmtL6V5U5:
    case kFmtD16Lockable:
    case kFmtD15S1:
    case kFmtD16:
    case kFmtIndex16: return {2};
    case kFmtA2B10G10R10:
    case kFmtG16R16:
    case kFmtX8L8V8U8:
    case kFmtQ8W8V8U8:
    case kFmtV16U16:
    case kFmtW11V11U10:
    case kFmtD32:
    case kFmtD24S8:
    case kFmtD24X8:
    case kFmtD24X4S4:
    case kFmtIndex32: return {4};
    default: return {};
  }
}

std::string unsupported_message(uint32_t format) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "unsupported D3DFORMAT 0x%x for RGBA8 conversion", format);
  return buf;
}

// Written out by hand because std::to_string has no 128-bit overload. Digits are filled in from
// the end of the buffer. The largest u128 has 39 digits, so 48 bytes also hold the terminator, and
// the do-while makes 0 print as "0".
std::string decimal(u128 n) {
  char digits[48];
  size_t i = sizeof digits;
  digits[--i] = 0;
  do {
    digits[--i] = char('0' + unsigned(n % 10));
    n /= 10;
  } while (n != 0);
  return digits + i;
}

std::string too_small_message(u128 need, size_t got) {
  return "surface buffer too small: need " + decimal(need) + " bytes, got " + decimal(got);
}

// width x height x 4, refused (as an allocation failure) when no buffer can hold it.
size_t image_bytes(uint32_t width, uint32_t height) {
  // Two full 32-bit sides times 4 come close to 2^66, so the product is formed in 128 bits before
  // it is compared.
  u128 n = u128{width} * height * 4;
  if (n > std::vector<uint8_t>().max_size()) throw std::length_error("RGBA8 image too large");
  return static_cast<size_t>(n);
}

// Red sits in the lowest byte, which store32 puts first in memory on a little-endian host. Nothing
// is masked, so each argument must already be within 0 to 255 or it spills into the next channel.
inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
// The top bits are repeated in the freed low bits so that the full range is reached: 31 gives 248
// | 7 = 255, 16 gives 128 | 4 = 132, and 0 stays 0.
inline uint32_t e5(uint32_t x) { return (x << 3) | (x >> 2); }
inline uint32_t e6(uint32_t x) { return (x << 2) | (x >> 4); }
inline uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
// memcpy is used because src may have any alignment, for instance when a rectangle starts at an
// odd offset.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Every format row has its own loop, so the per-pixel work has no branch on the format.
template <size_t kSize, typename F>
void convert_pixels(const uint8_t* src, uint8_t* dst, uint64_t n, F f) {
  for (uint64_t i = 0; i < n; ++i) store32(dst + 4 * i, f(src + kSize * i));
}

void swap_bgra_to_rgba(const uint8_t* src, uint8_t* dst, uint64_t n) {
  convert_pixels<4>(src, dst, n, [](const uint8_t* p) {
    uint32_t v = load32(p);
    // Alpha and green stay in place while red and blue trade places: 0x80112233 becomes
    // 0x80332211.
    return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
  });
}

// n consecutive source pixels to n output pixels.
void convert_run(PixelKind kind, const uint8_t* src, uint8_t* dst, uint64_t n, const uint32_t* lut) {
  // The caller must have checked that src holds n pixels and dst 4 * n bytes. lut is read for P8
  // only and may be uninitialised for the other kinds.
  switch (kind) {
    case PixelKind::R8G8B8:
      return convert_pixels<3>(src, dst, n, [](const uint8_t* p) { return rgba(p[2], p[1], p[0], 255); });
    case PixelKind::A8R8G8B8:
      return swap_bgra_to_rgba(src, dst, n);
    case PixelKind::X8R8G8B8:
      return convert_pixels<4>(src, dst, n, [](const uint8_t* p) {
        uint32_t v = load32(p);
        return (v & 0x0000FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | 0xFF000000u;
      });
    case PixelKind::R5G6B5:
      return convert_pixels<2>(src, dst, n, [](const uint8_t* p) {
        uint32_t v = load16(p);
        return rgba(e5(v >> 11), e6((v >> 5) & 63), e5(v & 31), 255);
      });
    case PixelKind::X1R5G5B5:
      return convert_pixels<2>(src, dst, n, [](const uint8_t* p) {
        uint32_t v = load16(p);
        return rgba(e5((v >> 10) & 31), e5((v >> 5) & 31), e5(v & 31), 255);
      });
    case PixelKind::A1R5G5B5:
      return convert_pixels<2>(src, dst, n, [](const uint8_t* p) {
        uint32_t v = load16(p);
        return rgba(e5((v >> 10) & 31), e5((v >> 5) & 31), e5(v & 31), (v & 0x8000) ? 255 : 0);
      });
    case PixelKind::A4R4G4B4:
      return convert_pixels<2>(src, dst, n, [](const uint8_t* p) {
        uint32_t v = load16(p);
        // Multiplying by 17 repeats the nibble, so 15 gives 255 and 8 gives 136. The alpha nibble
        // needs no mask, as load16 leaves the upper half of v zero.
        return rgba(((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17, (v >> 12) * 17);
      });
    case PixelKind::X4R4G4B4:
      return convert_pixels<2>(src, dst, n, [](const uint8_t* p) {
        uint32_t v = load16(p);
        return rgba(((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17, 255);
      });
    case PixelKind::A8:
      return convert_pixels<1>(src, dst, n, [](const uint8_t* p) { return 0x00FFFFFFu | uint32_t(p[0]) << 24; });
    case PixelKind::P8:
      return convert_pixels<1>(src, dst, n, [lut](const uint8_t* p) { return lut[p[0]]; });
    case PixelKind::L8:
      // The multiplication copies the byte into red, green and blue: 0x40 becomes 0x404040, to
      // which full alpha is added.
      return convert_pixels<1>(src, dst, n, [](const uint8_t* p) { return uint32_t(p[0]) * 0x010101u | 0xFF000000u; });
    case PixelKind::A8L8:
      return convert_pixels<2>(src, dst, n,
                               [](const uint8_t* p) { return uint32_t(p[0]) * 0x010101u | uint32_t(p[1]) << 24; });
    case PixelKind::V8U8:
      return convert_pixels<2>(src, dst, n, [](const uint8_t* p) {
        // The two signed bytes are shifted to unsigned: -128 becomes 0, 0 becomes 128 and 127
        // becomes 255. The sum is an int, so the cast back to uint8_t must wrap it before rgba
        // packs it.
        return rgba(uint8_t(p[0] + 128), uint8_t(p[1] + 128), 255, 255);
      });
    case PixelKind::Unsupported:
      return;
  }
}

// The 256 RGBA8 values of P8 indices; the alpha rule is decided once for the whole palette.
void build_palette_lut(const Palette* palette, uint32_t* lut) {
  if (palette == nullptr) {
    // Without a palette the index itself serves as a grey level.
    for (uint32_t i = 0; i < 256; ++i) lut[i] = rgba(i, i, i, 255);
    return;
  }
  const Palette& p = *palette;
  bool any_flags = false;
  // If every flags byte is zero, the palette is taken to carry no alpha and all entries become
  // opaque. A single non-zero flags byte makes all 256 bytes count as alpha, so entries with 0 are
  // then transparent.
  for (uint32_t i = 0; i < 256; ++i) any_flags |= p[4 * i + 3] != 0;
  for (uint32_t i = 0; i < 256; ++i) {
    lut[i] = rgba(p[4 * i], p[4 * i + 1], p[4 * i + 2], any_flags ? p[4 * i + 3] : 255);
  }
}

// ---- DXT ------------------------------------------------------------------------------------

// Entries 0 to 3 of a colour block, alpha 255 (entry 3 of the three-colour rule is 0).
void colour_entries(const uint8_t* block, bool four_colour, uint32_t* entries) {
  uint32_t c0 = load16(block), c1 = load16(block + 2);
  uint32_t r0 = e5(c0 >> 11), g0 = e6((c0 >> 5) & 63), b0 = e5(c0 & 31);
  uint32_t r1 = e5(c1 >> 11), g1 = e6((c1 >> 5) & 63), b1 = e5(c1 & 31);
  entries[0] = rgba(r0, g0, b0, 255);
  entries[1] = rgba(r1, g1, b1, 255);
  // The order of the two raw 16-bit colours selects the rule, and equal colours fall to the
  // three-colour one. Mixing is done on the expanded 8-bit channels with truncation: 255 and 0
  // give 170 and 85 here, or 127 as the midpoint below.
  if (four_colour || c0 > c1) {
    entries[2] = rgba((2 * r0 + r1) / 3, (2 * g0 + g1) / 3, (2 * b0 + b1) / 3, 255);
    entries[3] = rgba((r0 + 2 * r1) / 3, (g0 + 2 * g1) / 3, (b0 + 2 * b1) / 3, 255);
  } else {
    entries[2] = rgba((r0 + r1) / 2, (g0 + g1) / 2, (b0 + b1) / 2, 255);
    entries[3] = 0;
  }
}

uint32_t unpremultiply(uint32_t pixel) {
  uint32_t a = pixel >> 24;
  // Zero alpha would divide by zero, and at 255 the division changes nothing.
  if (a == 0 || a == 255) return pixel;
  // At alpha 128 a channel of 64 becomes 16320 / 128 = 127. A channel above its alpha, such as
  // 200, would give 398 and is held at 255.
  auto channel = [a](uint32_t c) { return std::min<uint32_t>(c * 255 / a, 255); };
  return rgba(channel(pixel & 0xFF), channel((pixel >> 8) & 0xFF), channel((pixel >> 16) & 0xFF), a);
}

// The 16 pixels of one block, row by row.
void decode_block(uint32_t dxt, const uint8_t* block, uint32_t* out) {
  uint32_t entries[4];
  if (dxt == 0) {
    colour_entries(block, false, entries);
    uint32_t indices = load32(block + 4);
    // Two index bits per pixel, lowest bits first: pixel 5, the second of the second row, uses
    // bits 10 and 11.
    for (int i = 0; i < 16; ++i) out[i] = entries[(indices >> (2 * i)) & 3];
    return;
  }
  // In the 16-byte formats alpha fills the first 8 bytes and colour the last 8. The four-colour
  // rule is forced, because transparency comes from the alpha half and not from the order of the
  // colours.
  colour_entries(block + 8, true, entries);
  uint32_t indices = load32(block + 12);
  uint32_t alpha[16];
  if (dxt <= 2) {  // DXT2, DXT3: explicit 4-bit alpha
    uint64_t bits;
    std::memcpy(&bits, block, 8);
    for (int i = 0; i < 16; ++i) alpha[i] = uint32_t((bits >> (4 * i)) & 15) * 17;
  } else {  // DXT4, DXT5: interpolated alpha
    uint32_t a0 = block[0], a1 = block[1];
    uint32_t table[8] = {a0, a1};
    // With a0 above a1, entries 2 to 7 are six steps between them: 255 and 0 give 218 down to 36.
    // Otherwise there are only four steps, 0 and 255 giving 51, 102, 153 and 204, and the last two
    // entries are fixed at 0 and 255.
    if (a0 > a1) {
      for (uint32_t k = 1; k <= 6; ++k) table[k + 1] = ((7 - k) * a0 + k * a1) / 7;
    } else {
      for (uint32_t k = 1; k <= 4; ++k) table[k + 1] = ((5 - k) * a0 + k * a1) / 5;
      table[6] = 0;
      table[7] = 255;
    }
    uint64_t bits = 0;
    // The sixteen 3-bit indices fill 48 bits and cross byte borders (pixel 5 uses bits 15 to 17),
    // so the six bytes are joined into one integer first.
    for (int i = 0; i < 6; ++i) bits |= uint64_t(block[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) alpha[i] = table[(bits >> (3 * i)) & 7];
  }
  const bool premultiplied = dxt == 1 || dxt == 3;
  for (int i = 0; i < 16; ++i) {
    // The colour entries carry alpha 255, which must be masked off before the block's own alpha is
    // merged in.
    uint32_t pixel = (entries[(indices >> (2 * i)) & 3] & 0x00FFFFFFu) | alpha[i] << 24;
    out[i] = premultiplied ? unpremultiply(pixel) : pixel;
  }
}

Rgba8Image decode_dxt(uint32_t dxt, uint32_t width, uint32_t height, std::span<const uint8_t> data,
                      std::vector<uint8_t> buffer) {
  const uint64_t block_size = dxt == 0 ? 8 : 16;
  // Partly covered blocks count as whole ones: a width of 5 takes 2 blocks. Widening to 64 bits
  // first keeps the + 3 from wrapping.
  const uint64_t blocks_wide = (uint64_t{width} + 3) / 4, blocks_high = (uint64_t{height} + 3) / 4;
  buffer.resize(image_bytes(width, height));
  // A reused buffer still holds old pixels after resize. Complete data overwrites all of them, so
  // clearing is needed only when blocks are missing.
  if (u128{blocks_wide} * blocks_high * block_size > data.size()) std::fill(buffer.begin(), buffer.end(), 0);
  uint8_t* out = buffer.data();
  const uint64_t row_bytes = uint64_t{width} * 4;
  uint32_t pixels[16];
  for (uint64_t by = 0; by < blocks_high; ++by) {
    for (uint64_t bx = 0; bx < blocks_wide; ++bx) {
      const uint64_t offset = (by * blocks_wide + bx) * block_size;
      // Later blocks lie further on: the first missing one ends the image.
      if (offset + block_size > data.size()) return Rgba8Image{std::move(buffer), width, height};
      decode_block(dxt, data.data() + offset, pixels);
      const uint64_t x0 = 4 * bx, y0 = 4 * by;
      // Blocks on the right and bottom edges are cropped to the image. At width 5 the second block
      // starts at x0 = 4 and gives one column, and copying all four would run into the next row.
      const uint64_t cols = std::min<uint64_t>(4, width - x0), rows = std::min<uint64_t>(4, height - y0);
      for (uint64_t py = 0; py < rows; ++py) {
        std::memcpy(out + (y0 + py) * row_bytes + x0 * 4, pixels + 4 * py, cols * 4);
      }
    }
  }
  return Rgba8Image{std::move(buffer), width, height};
}

}  // namespace

std::optional<uint32_t> dxt_index(uint32_t format) {
  uint32_t d = format - kFmtDxt1;
  // The five codes differ only in their top byte, which this rotation moves to the bottom: DXT3
  // minus DXT1 is 0x02000000 and becomes 2. A difference in the other three bytes lands at bit 8
  // or above, so the result exceeds 4.
  uint32_t r = (d << 8) | (d >> 24);
  if (r <= 4) return r;
  return std::nullopt;
}

uint64_t row_pitch64(uint32_t format, uint64_t width) {
  if (width == 0) return 0;
  if (auto dxt = dxt_index(format)) return (width + 3) / 4 * (*dxt == 0 ? 8 : 16);
  uint32_t size = format_info(format).size;
  return width * (size == 0 ? 4 : size);
}

// Only the low 32 bits are kept. convert_surface_to_rgba8 takes the larger of the pitch it is
// given and the 64-bit value, so a truncated pitch does not shorten its rows.
uint32_t row_pitch(uint32_t format, uint32_t width) { return static_cast<uint32_t>(row_pitch64(format, width)); }

Result<Rgba8Image, std::string> convert_surface_to_rgba8(uint32_t format, uint32_t pitch,
                                                         std::span<const uint8_t> data, uint32_t x, uint32_t y,
                                                         uint32_t width, uint32_t height, const Palette* palette,
                                                         std::vector<uint8_t> buffer) {
  // An empty rectangle succeeds before the format is looked at, even for a format that could not
  // be converted.
  if (width == 0 || height == 0) {
    buffer.clear();
    return Rgba8Image{std::move(buffer), width, height};
  }
  const FormatInfo info = format_info(format);
  if (info.size == 0) return err(unsupported_message(format));
  const uint64_t right = uint64_t{x} + width;
  // A pitch too short for x + width pixels is raised to that length, so a pitch of 0 means rows
  // without gaps.
  const uint64_t used_pitch = std::max<uint64_t>(pitch, row_pitch64(format, right));
  // The last row needs to reach only the right edge, not the full pitch: 4x2 pixels of 2 bytes at
  // (0, 0) with pitch 16 need 16 + 8 = 24 bytes. The height is at least 1 here, so the subtraction
  // cannot wrap.
  const u128 need = u128{used_pitch} * (uint64_t{y} + height - 1) + u128{info.size} * right;
  if (data.size() < need) return err(too_small_message(need, data.size()));
  // The first pixel already fails.
  if (info.kind == PixelKind::Unsupported) return err(unsupported_message(format));
  // Within the data, so every size below fits in 64 bits.
  buffer.resize(image_bytes(width, height));
  uint32_t lut[256];
  if (info.kind == PixelKind::P8) build_palette_lut(palette, lut);
  const uint8_t* src = data.data() + uint64_t{y} * used_pitch + uint64_t{x} * info.size;
  uint8_t* dst = buffer.data();
  // used_pitch covers x + width pixels, so equality implies x = 0 and rows without gaps. The whole
  // rectangle can then be converted as one run.
  if (uint64_t{info.size} * width == used_pitch) {
    convert_run(info.kind, src, dst, uint64_t{width} * height, lut);
  } else {
    for (uint64_t r = 0; r < height; ++r) {
      convert_run(info.kind, src + r * used_pitch, dst + r * width * 4, width, lut);
    }
  }
  return Rgba8Image{std::move(buffer), width, height};
}

Result<Rgba8Image, std::string> decode_to_rgba8(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                                                std::span<const uint8_t> data, const Palette* palette,
                                                std::vector<uint8_t> buffer) {
  auto dxt = dxt_index(format);
  // Only this path uses pitch and palette and can return an error; the DXT path ignores both.
  if (!dxt) return convert_surface_to_rgba8(format, pitch, data, 0, 0, width, height, palette, std::move(buffer));
  if (width == 0 || height == 0) {
    buffer.clear();
    return Rgba8Image{std::move(buffer), width, height};
  }
  return decode_dxt(*dxt, width, height, data, std::move(buffer));
}

Rgba8Image downscale_to_fit(Rgba8Image image, uint32_t max_side) {
  // A limit of at least 1 lets the loop end, since sides stop shrinking at 1.
  const uint32_t limit = std::max<uint32_t>(max_side, 1);
  while (image.width > limit || image.height > limit) {
    const uint32_t w = image.width, h = image.height;
    // Both sides are halved even if only one is too long. An odd side rounds down and its last row
    // or column is not sampled: 5 pixels become 2, made from columns 0 to 3.
    const uint32_t nw = std::max<uint32_t>(w / 2, 1), nh = std::max<uint32_t>(h / 2, 1);
    std::vector<uint8_t> out(image_bytes(nw, nh), 0);
    const uint8_t* src = image.bytes.data();
    for (uint64_t oy = 0; oy < nh; ++oy) {
      // The clamp takes effect only for a side of length 1, where the same row or column is
      // sampled twice.
      const uint64_t y0 = std::min<uint64_t>(2 * oy, h - 1), y1 = std::min<uint64_t>(2 * oy + 1, h - 1);
      for (uint64_t ox = 0; ox < nw; ++ox) {
        const uint64_t x0 = std::min<uint64_t>(2 * ox, w - 1), x1 = std::min<uint64_t>(2 * ox + 1, w - 1);
        const uint8_t* p[4] = {src + (y0 * w + x0) * 4, src + (y0 * w + x1) * 4, src + (y1 * w + x0) * 4,
                               src + (y1 * w + x1) * 4};
        uint8_t* o = out.data() + (oy * nw + ox) * 4;
        // The mean of the four samples is truncated, alpha included: 10, 20, 30 and 41 add up to
        // 101 and give 25.
        for (int c = 0; c < 4; ++c) o[c] = uint8_t((p[0][c] + p[1][c] + p[2][c] + p[3][c]) >> 2);
      }
    }
    image = Rgba8Image{std::move(out), nw, nh};
  }
  return image;
}

PreparedUpload prepare_texture_upload(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                                      std::span<const uint8_t> data, const Palette* palette, uint32_t max_side,
                                      bool dxt_supported, std::vector<uint8_t> buffer) {
  const uint32_t limit = std::max<uint32_t>(max_side, 1);
  auto dxt = dxt_index(format);
  // DXT2 and DXT4 hold premultiplied colour, which the GPU formats do not.
  const bool keepable = dxt && (*dxt == 0 || *dxt == 2 || *dxt == 4);
  // Blocks are passed on only if they fit as they are. A larger level has to be decoded, because
  // downscale_to_fit works on RGBA8 pixels.
  if (dxt_supported && keepable && width <= limit && height <= limit) {
    buffer.assign(data.begin(), data.end());
    return CompressedUpload{std::move(buffer), format, width, height};
  }
  auto image = decode_to_rgba8(format, width, height, pitch, data, palette, std::move(buffer));
  if (!image) return UploadError{image.error()};
  return downscale_to_fit(std::move(*image), limit);
}

}  // namespace kavrin
