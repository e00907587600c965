// The copy of a movie picture into a guest surface: clipping, row placement and the integer
// BT.601 conversion into the ten packed layouts.
#include <algorithm>
#include <cstring>

#include "runtime/win32/binkw32.h"

namespace kavrin {

namespace {

// Turns a planar 4:2:0 picture into packed pixels written straight into guest memory.
// copy_frame_to_guest clips the picture to the surface, checks that the target is writable and
// passes convert_yuv_row one row at a time, which takes the four-byte path or the per-pixel writer
// by type. Both paths share one integer conversion. Clipping has to come first, because the row
// code checks no bounds.
struct Rgb {
  uint8_t r, g, b;
};

inline uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The chroma terms shared by a pixel pair.
struct Chroma {
  int r, g, b;
};
// Folds the offsets into one constant per channel: 16 off luma, 128 off chroma and 128 for
// rounding, so red's -56992 is -409 * 128 - 298 * 16 + 128. With u = v = 128, y = 16 sums to 4768
// - 4640 = 128, which shifts down to 0, and y = 235 sums to 65390, which gives 255.
inline Chroma chroma(int u, int v) { return {409 * v - 56992, -100 * u - 208 * v + 34784, 516 * u - 70688}; }
inline Rgb pixel(int y, const Chroma& c) {
  const int l = 298 * y;
  return {clamp8((l + c.r) >> 8), clamp8((l + c.g) >> 8), clamp8((l + c.b) >> 8)};
}

inline void store16(uint8_t* out, uint16_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
}

// Types 7 and 9 pack 5-5-5 bits and leave the top bit clear, types 8 and 10 pack 5-6-5: white is
// 0x7FFF in the first pair and 0xFFFF in the second.
void write_pixel(uint8_t* out, uint32_t type, const Rgb& p) {
  switch (type) {
    case 1: out[0] = p.b, out[1] = p.g, out[2] = p.r; break;
    case 2: out[0] = p.r, out[1] = p.g, out[2] = p.b; break;
    case 7: store16(out, uint16_t((p.b >> 3) << 10 | (p.g >> 3) << 5 | p.r >> 3)); break;
    case 8: store16(out, uint16_t((p.b >> 3) << 11 | (p.g >> 2) << 5 | p.r >> 3)); break;
    case 9: store16(out, uint16_t((p.r >> 3) << 10 | (p.g >> 3) << 5 | p.b >> 3)); break;
    case 10: store16(out, uint16_t((p.r >> 3) << 11 | (p.g >> 2) << 5 | p.b >> 3)); break;
    default: break;
  }
}

// Types 3 to 6: two pixels per chroma sample, then an odd last pixel. `rgba` picks R first.
template <bool kRgba>
void yuv_row_4(const uint8_t* ys, const uint8_t* us, const uint8_t* vs, const uint8_t* as, uint32_t cols,
               uint8_t* out) {
  auto put = [&](uint32_t j, const Rgb& p) {
    uint8_t* o = out + 4 * j;
    o[0] = kRgba ? p.r : p.b;
    o[1] = p.g;
    o[2] = kRgba ? p.b : p.r;
    o[3] = as != nullptr ? as[j] : 255;
  };
  uint32_t j = 0;
  for (; j + 1 < cols; j += 2) {
    const Chroma c = chroma(us[j / 2], vs[j / 2]);
    put(j, pixel(ys[j], c));
    put(j + 1, pixel(ys[j + 1], c));
  }
  // With cols = 5 the pairs stop at j = 4, and the last pixel takes chroma sample 2, which exists
  // because chroma_width rounds up.
  if (j < cols) put(j, pixel(ys[j], chroma(us[j / 2], vs[j / 2])));
}

}  // namespace

uint32_t bink_bytes_per_pixel(uint32_t type) {
  static constexpr uint8_t kBpp[11] = {0, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2};
  return type <= 10 ? kBpp[type] : 0;
}

void convert_yuv_row(const BinkFrame& f, uint32_t row, uint32_t cols, uint32_t type, uint8_t* out) {
  const uint32_t cw = f.chroma_width();
  const uint8_t* ys = f.y.data() + size_t(row) * f.width;
  const uint8_t* us = f.u.data() + size_t(row / 2) * cw;
  const uint8_t* vs = f.v.data() + size_t(row / 2) * cw;
  const uint8_t* as = (type == 5 || type == 6) && f.alpha ? f.alpha->data() + size_t(row) * f.width : nullptr;
  switch (type) {
    case 3:
    case 5: yuv_row_4<false>(ys, us, vs, as, cols, out); return;
    case 4:
    case 6: yuv_row_4<true>(ys, us, vs, as, cols, out); return;
    default: break;
  }
  const uint32_t bpp = bink_bytes_per_pixel(type);
  uint32_t j = 0;
  if (type == 10) {
    for (; j + 1 < cols; j += 2) {
      const Chroma c = chroma(us[j / 2], vs[j / 2]);
      write_pixel(out + 2 * j, 10, pixel(ys[j], c));
      write_pixel(out + 2 * j + 2, 10, pixel(ys[j + 1], c));
    }
  }
  for (; j < cols; ++j) write_pixel(out + size_t(bpp) * j, type, pixel(ys[j], chroma(us[j / 2], vs[j / 2])));
}

uint32_t copy_frame_to_guest(const win32::Call& call, const BinkFrame& picture, const CopyParams& p) {
  const uint32_t type = p.flags & 0xF;
  if (type < 1 || type > 10 || p.dest == 0 || p.pitch == 0 || p.height == 0) return 1;
  const int64_t bpp = bink_bytes_per_pixel(type);
  const int64_t w = picture.width, h = picture.height;
  // A negative y raises the count, since rows above the surface are dropped later: y = -2, height
  // 10 and a 20-row picture give 12 rows, and the loop skips the first two.
  const int64_t rows = std::min(std::max(int64_t(p.height) - p.y, int64_t{0}), h);
  const int64_t x0 = std::max<int64_t>(p.x, 0);
  const int64_t pitch_abs = p.pitch < 0 ? -int64_t(p.pitch) : int64_t(p.pitch);
  // The pitch bounds the columns, so a row cannot run into the next: pitch 2560 at 4 bytes with x
  // = 100 leaves 540.
  const int64_t cols = std::min(std::max(pitch_abs / bpp - x0, int64_t{0}), w);
  if (rows == 0 || cols == 0) return 0;
  const int64_t row_bytes = cols * bpp;
  auto row_start = [&](int64_t i) { return int64_t(p.dest) + (p.y + i) * int64_t(p.pitch) + x0 * bpp; };
  constexpr int64_t kTop = int64_t{1} << 32;
  const int64_t first = row_start(0);
  if (p.pitch > 0 && p.x >= 0 && p.y >= 0 && first >= 1 && first < kTop &&
      first + (rows - 1) * p.pitch + row_bytes < kTop) {
    // One check serves all rows here; the span ends at the last row's last pixel, leaving out the
    // padding behind it.
    const uint64_t span = uint64_t((rows - 1) * p.pitch + row_bytes);
    call.check_writable(uint32_t(first), span);
    uint8_t* base = call.arena().host(uint32_t(first));
    for (int64_t i = 0; i < rows; ++i)
      convert_yuv_row(picture, uint32_t(i), uint32_t(cols), type, base + i * p.pitch);
    return 0;
  }
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t surface_row = p.y + i;
    if (surface_row < 0 || surface_row >= int64_t(p.height)) continue;
    const int64_t start = row_start(i);
    if (start < 1 || start >= kTop) continue;
    call.check_writable(uint32_t(start), uint64_t(row_bytes));
    convert_yuv_row(picture, uint32_t(i), uint32_t(cols), type, call.arena().host(uint32_t(start)));
  }
  return 0;
}

}  // namespace kavrin
