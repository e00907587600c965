// Vertex bytes for draw tests of the GLES backend.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kavrin::d3d8::test {

// Vertex bytes, value by value.
struct Vertices {
  std::vector<uint8_t> bytes;
  Vertices& f(float v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    bytes.insert(bytes.end(), b, b + 4);
    return *this;
  }
  Vertices& u(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
};

// XYZRHW|DIFFUSE: a screen-space rectangle as a strip, clockwise on screen (drawn under the
// default culling); `ccw` reverses it.
inline Vertices rhw_quad(float x0, float y0, float x1, float y1, uint32_t color, float z = 0.5f, bool ccw = false) {
  Vertices v;
  float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  if (ccw) std::swap(xs[1], xs[2]), std::swap(ys[1], ys[2]);
  for (int i = 0; i < 4; ++i) v.f(xs[i]).f(ys[i]).f(z).f(1.0f).u(color);
  return v;
}

}  // namespace kavrin::d3d8::test
