// The draw path of the GLES backend on Mesa: a backend from gles3_backend_new on EGL
// surfaceless, a 64x48 offscreen target, draws made as the draw operations will make them
// (prepare, bind, glDrawArrays) and pixels computed by hand, read with read_back_frame.
#include "d3d8/gles3_draw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "d3d8/shader_asm.h"
#include "tests/d3d8/gl_counter.h"
#include "tests/d3d8/gles3_backend_fixture.h"
#include "tests/d3d8/shader_assembler.h"
#include "tests/d3d8/vertices.h"

namespace kavrin::d3d8 {
namespace {

using test::GlCalls;
using test::rhw_quad;
using test::Vertices;
using ::testing::HasSubstr;

// ---- Tables, without GL ----------------------------------------------------------------------

TEST(DrawTables, DirectXValuesMapToGlWithTheirDefaults) {
  // A function pointer in each row lets one loop check all the maps. Rows with values outside a
  // map's range pin the default it falls back to, such as 0 and 9 for the compare function.
  struct Row {
    uint32_t (*map)(uint32_t);
    uint32_t d3d;
    uint32_t gl;
    const char* what;
  };
  const Row rows[] = {
      {gl_compare_func, 1, 0x0200, "NEVER"},          {gl_compare_func, 2, 0x0201, "LESS"},
      {gl_compare_func, 8, 0x0207, "ALWAYS"},         {gl_compare_func, 0, 0x0203, "0 is LEQUAL"},
      {gl_compare_func, 9, 0x0203, "9 is LEQUAL"},    {gl_blend_factor, 1, 0, "ZERO"},
      {gl_blend_factor, 2, 1, "ONE"},                 {gl_blend_factor, 5, 0x0302, "SRCALPHA"},
      {gl_blend_factor, 6, 0x0303, "INVSRCALPHA"},    {gl_blend_factor, 11, 0x0308, "SRCALPHASAT"},
      {gl_blend_factor, 0, 1, "0 is ONE"},            {gl_blend_factor, 12, 1, "BOTHSRCALPHA is ONE"},
      {gl_blend_factor, 13, 1, "BOTHINVSRCALPHA"},    {gl_blend_equation, 1, 0x8006, "ADD"},
      {gl_blend_equation, 2, 0x800A, "SUBTRACT"},     {gl_blend_equation, 3, 0x800B, "REVSUBTRACT"},
      {gl_blend_equation, 4, 0x8007, "MIN"},          {gl_blend_equation, 5, 0x8008, "MAX"},
      {gl_blend_equation, 6, 0x8006, "6 is ADD"},     {gl_stencil_op, 1, 0x1E00, "KEEP"},
      {gl_stencil_op, 2, 0, "ZERO"},                  {gl_stencil_op, 3, 0x1E01, "REPLACE"},
      {gl_stencil_op, 4, 0x1E02, "INCRSAT"},          {gl_stencil_op, 5, 0x1E03, "DECRSAT"},
      {gl_stencil_op, 6, 0x150A, "INVERT"},           {gl_stencil_op, 7, 0x8507, "INCR"},
      {gl_stencil_op, 8, 0x8508, "DECR"},             {gl_stencil_op, 0, 0x1E00, "0 is KEEP"},
      {gl_wrap_mode, 1, 0x2901, "WRAP"},              {gl_wrap_mode, 2, 0x8370, "MIRROR"},
      {gl_wrap_mode, 3, 0x812F, "CLAMP"},             {gl_wrap_mode, 4, 0x812F, "BORDER"},
      {gl_wrap_mode, 5, 0x8370, "MIRRORONCE"},        {gl_wrap_mode, 0, 0x2901, "0 is REPEAT"},
      {gl_mag_filter, 1, 0x2600, "POINT"},            {gl_mag_filter, 2, 0x2601, "LINEAR"},
      {gl_mag_filter, 3, 0x2601, "ANISOTROPIC"},      {gl_mag_filter, 0, 0x2600, "NONE"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.map(r.d3d), r.gl) << r.what;

  struct MinRow {
    uint32_t min, mip;
    bool mipmapped;
    uint32_t gl;
  };
  // The mip filter counts when the texture has mipmaps and the filter is not 0, otherwise the
  // plain minification filter is used. So (2, 2, false) gives the same value as (2, 0, true). A
  // minification filter of 3 is treated like 2, and 0 like 1.
  const MinRow min_rows[] = {
      {2, 1, true, 0x2701},  {3, 2, true, 0x2703}, {2, 0, true, 0x2601},  {2, 2, false, 0x2601},
      {1, 1, true, 0x2700},  {0, 3, true, 0x2702}, {1, 0, true, 0x2600},  {1, 2, false, 0x2600},
  };
  for (const auto& r : min_rows)
    EXPECT_EQ(gl_min_filter(r.min, r.mip, r.mipmapped), r.gl) << r.min << " " << r.mip << " " << r.mipmapped;

  // Registers 0, 3 and 5 to 10 get locations 0 to 7 in that order. A -1 means that the
  // fixed-function stage has no input for the register, so an element there is not bound.
  const int locations[16] = {0, -1, -1, 1, -1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1};
  for (uint32_t reg = 0; reg < 16; ++reg) EXPECT_EQ(fixed_function_location(reg), locations[reg]) << reg;
}

// Matrices are stored row by row, and element (r, c) is at r * 4 + c. The result starts at zero
// because the inner loop adds to it.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) out[r * 4 + c] += a[r * 4 + k] * b[k * 4 + c];
  return out;
}

TEST(DrawTables, InverseUndoesTheMatrixAndIsIdentityWhenSingular) {
  // A fixed seed gives the same fifty matrices on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (int n = 0; n < 50; ++n) {
    Matrix m;
    for (float& v : m) v = value(rng);
    Matrix product = multiply(m, inverse_matrix(m));
    // The tolerance allows for float rounding, which grows when a random matrix is close to
    // singular.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(product[i], kIdentity[i], 1e-3) << n << " " << i;
  }
  // The second row is twice the first, so the determinant is exactly 0.
  Matrix singular = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(inverse_matrix(singular), kIdentity);
  Matrix zero{};
  EXPECT_EQ(inverse_matrix(zero), kIdentity);
  Matrix nan = kIdentity;
  // Comparisons with NaN are false, so a test that looks just for a determinant near zero would
  // let this matrix through.
  nan[5] = std::nanf("");
  EXPECT_EQ(inverse_matrix(nan), kIdentity);
}

// ---- Mesa ------------------------------------------------------------------------------------

constexpr uint32_t kWidth = test::kTargetWidth;
constexpr uint32_t kHeight = test::kTargetHeight;

constexpr uint32_t kFvfXyz = 0x002;
constexpr uint32_t kFvfXyzrhw = 0x004;
constexpr uint32_t kFvfNormal = 0x010;
constexpr uint32_t kFvfDiffuse = 0x040;
constexpr uint32_t kFvfTex1 = 0x100;
constexpr gl::GLenum kTriangleStrip = 0x0005;

using test::no_close;
using test::no_library;

// Channels are held as int, so the difference of two of them can be negative and does not wrap.
struct Px {
  int r, g, b, a;
  bool operator==(const Px&) const = default;
};
// Lets the test library print a readable pixel in its failure messages.
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Px pixel(const Rgba8Image& image, uint32_t x, uint32_t y) {
  // Four bytes a pixel and image.width pixels a row, so pixel (2, 1) of a 64-wide image starts at
  // byte (64 + 2) * 4 = 264.
  size_t i = (size_t(y) * image.width + x) * 4;
  return {image.bytes[i], image.bytes[i + 1], image.bytes[i + 2], image.bytes[i + 3]};
}

::testing::AssertionResult near(Px got, Px want, int tolerance = 1) {
  // One step of difference is allowed by default, since blending and conversion to 8 bits may
  // round either way.
  auto close = [&](int a, int b) { return std::abs(a - b) <= tolerance; };
  if (close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b) && close(got.a, want.a))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want;
}

class DrawTest : public test::GlesBackendFixture {
 protected:
  // Safe to repeat inside a loop, as a target that already has this size and is bound makes no GL
  // call.
  void target() { ensure_offscreen_target(*b_, kWidth, kHeight); }

  // Clears the whole target with every channel and buffer writable, as a clear would.
  void clear(float r, float g, float bl, float a) {
    // Calls GL directly, past the backend. The masks come first because glClear obeys them, and an
    // earlier draw may have closed one, which would leave old pixels, depth or stencil in place.
    const GlFunctions& gl = b_->gl;
    gl.glBindFramebuffer(0x8D40, b_->offscreen_framebuffer);
    gl.glColorMask(1, 1, 1, 1);
    gl.glDepthMask(1);
    gl.glStencilMask(0xFF);
    gl.glClearColor(r, g, bl, a);
    gl.glClearDepthf(1.0f);
    gl.glClearStencil(0);
    gl.glClear(0x4000 | 0x0100 | 0x0400);
    // The cache must now say what GL holds. Without these lines the next draw could trust an old
    // colour or depth mask and skip a call it needs. Stencil and the applied generation are
    // forgotten instead, so the draw sends that state afresh.
    b_->cache_state.framebuffer = b_->offscreen_framebuffer;
    b_->cache_state.color_mask = 0xFu;
    b_->cache_state.depth_mask = true;
    b_->cache_state.stencil.reset();
    b_->cache_state.applied_render_state_generation.reset();
  }

  // Returns a backend handle, which differs from the GL name stored in the record. The fvf is the
  // buffer's own layout, used when the device's vertex shader is 0.
  uint32_t vertex_buffer(const Vertices& v, uint32_t fvf = 0) {
    uint32_t name = 0;
    b_->gl.glGenBuffers(1, &name);
    b_->gl.glBindBuffer(gl::kArrayBuffer, name);
    b_->gl.glBufferData(gl::kArrayBuffer, gl::GLsizeiptr(v.bytes.size()), v.bytes.data(), 0x88E4);
    uint32_t handle = next_handle_++;
    b_->vertex_buffers[handle] = VertexBufferRecord{name, fvf};
    return handle;
  }

  // A 2x2 texture as an upload would leave it, rows top first.
  uint32_t texture_2x2(const std::array<uint32_t, 4>& rgba) {
    // Colours are written as 0xRRGGBBAA, and the shifts of 24, 16, 8 and 0 put red in the first
    // byte.
    std::vector<uint8_t> bytes;
    for (uint32_t c : rgba)
      for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(c >> (24 - 8 * i)));
    const GlFunctions& gl = b_->gl;
    uint32_t name = 0;
    gl.glGenTextures(1, &name);
    gl.glActiveTexture(0x84C0);
    gl.glBindTexture(0x0DE1, name);
    gl.glPixelStorei(0x0CF5, 1);
    gl.glTexImage2D(0x0DE1, 0, 0x8058, 2, 2, 0, 0x1908, 0x1401, bytes.data());
    // These values must equal the ones in the record below. A draw compares the state it wants
    // with the record, so a difference would make it skip a parameter that GL does not have.
    for (auto [pname, value] : {std::pair{0x2801u, 0x2600u}, {0x2800u, 0x2600u}, {0x2802u, 0x2901u}, {0x2803u, 0x2901u}})
      gl.glTexParameteri(0x0DE1, pname, gl::GLint(value));
    // Tells the cache about the bind just made on unit 0, so a later bind there is compared with
    // the right name.
    b_->cache_state.active_texture_unit = 0u;
    b_->cache_state.bound_textures[0] = name;
    uint32_t handle = next_handle_++;
    b_->textures[handle] = TextureRecord{name, 0, false, 0x2901, 0x2901, 0x2600, 0x2600};
    return handle;
  }

  // Prepare, bind and draw, as a draw operation does.
  bool draw(const Vertices& v, uint32_t fvf, uint32_t stride, const ActiveShaders& shaders = {}) {
    // Each call makes a new buffer, so the stream binding changes from draw to draw. The vertex
    // count follows from the data: 80 bytes at a stride of 20 are 4 vertices.
    set_vertex_shader(state_, fvf);
    set_stream_source(state_, 0, StreamBinding{vertex_buffer(v), stride});
    return draw_current(shaders, gl::GLsizei(v.bytes.size() / stride));
  }

  // A false result means one of the two steps refused and nothing was drawn. With the default
  // source, stream 0 comes from the device state, and a test can pass a streaming buffer instead.
  bool draw_current(const ActiveShaders& shaders, gl::GLsizei vertices, const StreamSource& source = {}) {
    if (!prepare_draw_program(*b_, state_, shaders)) return false;
    if (!bind_vertex_streams(*b_, state_, shaders, source, 0)) return false;
    b_->gl.glDrawArrays(kTriangleStrip, 0, vertices);
    return true;
  }

  // Every pixel: `inside` within [x0, x1) x [y0, y1), `outside` elsewhere.
  void expect_rect(const Rgba8Image& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Px inside,
                   Px outside) {
    // Stops printing after four pixels but keeps counting, so a fully wrong image stays readable
    // in the log.
    int wrong = 0;
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x) {
        bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
        auto r = near(pixel(image, x, y), in ? inside : outside);
        if (!r && ++wrong <= 4) ADD_FAILURE() << "pixel " << x << "," << y << ": " << r.message();
      }
    EXPECT_EQ(wrong, 0);
  }

  // Buffers and textures draw from this one counter, so a handle is not shared between the two
  // maps.
  uint32_t next_handle_ = 100;
};

const Px kBlack = {0, 0, 0, 255};

TEST_F(DrawTest, RhwQuadFillsExactlyItsPixelsTopRowFirst) {
  target();
  clear(0, 0, 0, 1);
  ASSERT_TRUE(draw(rhw_quad(8, 4, 24, 12, 0xFF336699), kFvfXyzrhw | kFvfDiffuse, 20));
  Rgba8Image image = frame();
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  ASSERT_EQ(image.bytes.size(), size_t(kWidth) * kHeight * 4);
  // The right and bottom edges are exclusive: columns 8 to 23 and rows 4 to 11 are filled. A shift
  // by half a pixel or a flipped image would show up at once, as all pixels are compared.
  expect_rect(image, 8, 4, 24, 12, {0x33, 0x66, 0x99, 0xFF}, kBlack);
  EXPECT_EQ(b_->gl.glGetError(), 0u);
}

TEST_F(DrawTest, XyzQuadThroughWorldViewAndProjection) {
  target();
  clear(0, 0, 0, 1);
  // The offset sits in elements 12 to 14, the last row, because vectors are multiplied from the
  // left.
  auto translate = [](float x, float y, float z) {
    Matrix m = kIdentity;
    m[12] = x, m[13] = y, m[14] = z;
    return m;
  };
  // Pixels as units, y down: (0, 0) is the top-left corner.
  Matrix ortho = {2.0f / kWidth, 0, 0, 0, 0, -2.0f / kHeight, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
  // World and view add up to (10 - 2, 3 + 1) = (8, 4), which puts the 16 by 8 quad on the same
  // pixels as the test before. The view also moves z to 0.5, inside the depth range.
  set_transform(state_, ts::kWorld, translate(10, 3, 0));
  set_transform(state_, ts::kView, translate(-2, 1, 0.5f));
  set_transform(state_, ts::kProjection, ortho);
  Vertices v;
  const float xs[4] = {0, 16, 0, 16}, ys[4] = {0, 0, 8, 8};
  for (int i = 0; i < 4; ++i) v.f(xs[i]).f(ys[i]).f(0).u(0xFF336699);
  ASSERT_TRUE(draw(v, kFvfXyz | kFvfDiffuse, 16));
  expect_rect(frame(), 8, 4, 24, 12, {0x33, 0x66, 0x99, 0xFF}, kBlack);
}

TEST_F(DrawTest, ViewportConfinesAFullViewportQuad) {
  target();
  clear(0, 0, 0, 1);
  // The quad spans clip space from -1 to 1, so it fills exactly the viewport: columns 16 to 47 and
  // rows 8 to 23.
  set_viewport(state_, Viewport{16, 8, 32, 16, 0, 1});
  Vertices v;
  const float xs[4] = {-1, 1, -1, 1}, ys[4] = {1, 1, -1, -1};
  for (int i = 0; i < 4; ++i) v.f(xs[i]).f(ys[i]).f(0.5f).u(0xFF00FF00);
  ASSERT_TRUE(draw(v, kFvfXyz | kFvfDiffuse, 16));
  expect_rect(frame(), 16, 8, 48, 24, {0, 255, 0, 255}, kBlack);
  std::array<int32_t, 4> gl_viewport{};
  b_->gl.glGetIntegerv(0x0BA2, gl_viewport.data());
  // GL is given y = 8 as it stands, not 48 - 8 - 16 = 24, since the offscreen image keeps its top
  // row first.
  EXPECT_EQ(gl_viewport, (std::array<int32_t, 4>{16, 8, 32, 16}));
}

TEST_F(DrawTest, ViewportOfWidthZeroIsWidthOneInGlAndTheUniform) {
  target();
  set_viewport(state_, Viewport{3, 5, 0, 0, 0, 1});
  ASSERT_TRUE(draw(rhw_quad(0, 0, 1, 1, 0xFFFFFFFF), kFvfXyzrhw | kFvfDiffuse, 20));
  std::array<int32_t, 4> gl_viewport{};
  b_->gl.glGetIntegerv(0x0BA2, gl_viewport.data());
  EXPECT_EQ(gl_viewport, (std::array<int32_t, 4>{3, 5, 1, 1}));
  // The uniform must hold the same size as GL's viewport. A width left at 0 there would disagree
  // with GL and could end up as a divisor in the shader.
  EXPECT_EQ(b_->programs[0].last_viewport, (std::array<uint32_t, 4>{3, 5, 1, 1}));
}

TEST_F(DrawTest, ANewTargetDoesNotHideTheNextDrawsViewport) {
  target();
  set_viewport(state_, Viewport{16, 8, 32, 16, 0, 1});
  ASSERT_TRUE(draw(rhw_quad(16, 8, 48, 24, 0xFFFFFFFF), kFvfXyzrhw | kFvfDiffuse, 20));
  // The device's viewport has not changed, so a draw that compared it with the last device value
  // alone would leave GL at the size of the new target.
  ensure_offscreen_target(*b_, 32, 32);  // a Reset: GL's viewport is the whole target again
  ASSERT_TRUE(draw(rhw_quad(16, 8, 48, 24, 0xFFFFFFFF), kFvfXyzrhw | kFvfDiffuse, 20));
  std::array<int32_t, 4> gl_viewport{};
  b_->gl.glGetIntegerv(0x0BA2, gl_viewport.data());
  EXPECT_EQ(gl_viewport, (std::array<int32_t, 4>{16, 8, 32, 16}));
}

TEST_F(DrawTest, SourceAlphaBlendsRedOverBlue) {
  target();
  clear(0, 0, 0, 1);
  set_texture_stage_state(state_, 0, tss::kAlphaArg1, 0);  // alpha from the diffuse colour
  ASSERT_TRUE(draw(rhw_quad(0, 0, 64, 48, 0xFF0000FF), kFvfXyzrhw | kFvfDiffuse, 20));
  set_render_state(state_, rs::kAlphaBlendEnable, 1);
  set_render_state(state_, rs::kSrcBlend, 5);
  set_render_state(state_, rs::kDestBlend, 6);
  ASSERT_TRUE(draw(rhw_quad(8, 8, 24, 24, 0x80FF0000), kFvfXyzrhw | kFvfDiffuse, 20));
  Rgba8Image image = frame();
  // 0x80 / 255 of red over the rest of blue; alpha the same way over 1.
  double a = 128.0 / 255.0;
  // With a = 0.502 this is red 128, blue 127 and alpha 191. Alpha goes through the same factors as
  // colour: a * a from the source and 1 - a from the destination.
  Px want = {int(std::lround(255 * a)), 0, int(std::lround(255 * (1 - a))), int(std::lround(255 * (a * a + (1 - a))))};
  EXPECT_TRUE(near(pixel(image, 16, 16), want));
  EXPECT_TRUE(near(pixel(image, 30, 30), {0, 0, 255, 255}));
}

TEST_F(DrawTest, LessDepthKeepsTheNearerQuadInEitherOrder) {
  // Replaces the fixture's state, which was made without depth. Lighting has to be switched off
  // again, because the new state starts from its own defaults.
  state_ = device_state_new(kWidth, kHeight, true);
  set_render_state(state_, rs::kLighting, 0);
  set_render_state(state_, rs::kZFunc, 2);
  // With the nearer quad first, the farther one must fail the test in the overlap. With it second,
  // it must pass and overwrite. Drawing one order alone could succeed with no depth test at all.
  for (bool near_first : {true, false}) {
    target();
    clear(0, 0, 0, 1);
    Vertices nearer = rhw_quad(8, 8, 32, 32, 0xFFFF0000, 0.3f);
    // The two quads overlap in pixels 16 to 31 each way. Pixel (36, 36) belongs to the farther one
    // alone and (10, 10) to the nearer one.
    Vertices farther = rhw_quad(16, 16, 40, 40, 0xFF00FF00, 0.6f);
    ASSERT_TRUE(draw(near_first ? nearer : farther, kFvfXyzrhw | kFvfDiffuse, 20));
    ASSERT_TRUE(draw(near_first ? farther : nearer, kFvfXyzrhw | kFvfDiffuse, 20));
    Rgba8Image image = frame();
    EXPECT_TRUE(near(pixel(image, 20, 20), {255, 0, 0, 255})) << near_first;  // the overlap
    EXPECT_TRUE(near(pixel(image, 36, 36), {0, 255, 0, 255})) << near_first;
    EXPECT_TRUE(near(pixel(image, 10, 10), {255, 0, 0, 255})) << near_first;
  }
}

TEST_F(DrawTest, CullModeAgainstWinding) {
  struct Case {
    uint32_t cull;
    bool cw_drawn, ccw_drawn;
  };
  // Mode 0 is not a defined value and must act like 3, drawing the clockwise quad and hiding the
  // other.
  for (Case c : {Case{1, true, true}, Case{2, false, true}, Case{3, true, false}, Case{0, true, false}}) {
    target();
    clear(0, 0, 0, 1);
    set_render_state(state_, rs::kCullMode, c.cull);
    ASSERT_TRUE(draw(rhw_quad(0, 0, 16, 16, 0xFFFFFFFF), kFvfXyzrhw | kFvfDiffuse, 20));
    // The last argument reverses the vertex order, which makes this the counter-clockwise quad. It
    // stands apart from the first one, so one pixel for each is enough.
    ASSERT_TRUE(draw(rhw_quad(32, 0, 48, 16, 0xFFFFFFFF, 0.5f, true), kFvfXyzrhw | kFvfDiffuse, 20));
    Rgba8Image image = frame();
    EXPECT_EQ(pixel(image, 8, 8).r, c.cw_drawn ? 255 : 0) << c.cull;
    EXPECT_EQ(pixel(image, 40, 8).r, c.ccw_drawn ? 255 : 0) << c.cull;
  }
}

TEST_F(DrawTest, StencilWrittenThenTested) {
  target();
  clear(0, 0, 0, 1);
  set_render_state(state_, rs::kStencilEnable, 1);
  set_render_state(state_, rs::kStencilFunc, 8);  // ALWAYS
  set_render_state(state_, rs::kStencilPass, 3);  // REPLACE
  set_render_state(state_, rs::kStencilRef, 1);
  set_render_state(state_, rs::kStencilMask, 0xFF);
  set_render_state(state_, rs::kStencilWriteMask, 0xFF);
  // The first quad marks the stencil and must leave no colour. If it did, the green quad would
  // hide that inside the box, so the box edges are what the stencil alone has to produce.
  set_render_state(state_, rs::kColorWriteEnable, 0);
  ASSERT_TRUE(draw(rhw_quad(8, 4, 24, 12, 0xFFFFFFFF), kFvfXyzrhw | kFvfDiffuse, 20));
  // The clear left 0 in the stencil and the first quad wrote 1 into its box. The reference is
  // still 1, so the full-screen quad passes inside the box and nowhere else.
  set_render_state(state_, rs::kStencilFunc, 3);  // EQUAL
  set_render_state(state_, rs::kStencilPass, 1);  // KEEP
  set_render_state(state_, rs::kColorWriteEnable, 0xF);
  ASSERT_TRUE(draw(rhw_quad(0, 0, 64, 48, 0xFF00FF00), kFvfXyzrhw | kFvfDiffuse, 20));
  expect_rect(frame(), 8, 4, 24, 12, {0, 255, 0, 255}, kBlack);
}

TEST_F(DrawTest, ColorWriteEnableRedOnly) {
  target();
  clear(0, 0.4f, 0.6f, 1);
  set_render_state(state_, rs::kColorWriteEnable, 1);
  ASSERT_TRUE(draw(rhw_quad(8, 4, 24, 12, 0x00FFFFFF), kFvfXyzrhw | kFvfDiffuse, 20));
  // 0.4 and 0.6 of 255 are 102 and 153, and these keep their values under the white quad. Alpha
  // also stays at 255, because the mask shuts it as well.
  expect_rect(frame(), 8, 4, 24, 12, {255, 102, 153, 255}, {0, 102, 153, 255});
}

// XYZRHW|TEX1 rectangle with its own texture coordinates.
Vertices textured_quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
  // Vertices go top left, top right, bottom left, bottom right, the order a triangle strip needs
  // for a rectangle.
  Vertices v;
  const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  const float us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
  for (int i = 0; i < 4; ++i) v.f(xs[i]).f(ys[i]).f(0.5f).f(1.0f).f(us[i]).f(vs[i]);
  return v;
}

// Written red first and alpha last, as texture_2x2 expects, unlike the vertex colours, which have
// alpha on top.
constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0x00FF00FF, kBlue = 0x0000FFFF, kWhite = 0xFFFFFFFF;

TEST_F(DrawTest, TextureAddressModesAndMagnificationFilters) {
  target();
  // The top row of the texture is red and green, the bottom row blue and white.
  set_texture(state_, 0, texture_2x2({kRed, kGreen, kBlue, kWhite}));
  const Px red = {255, 0, 0, 255}, green = {0, 255, 0, 255};
  // 48 pixels over u 0..3 on texel row 0 (v at its centre): 8-pixel bands of one texel each.
  struct Address {
    uint32_t mode;
    std::array<Px, 6> bands;
  };
  // Two texels for each unit of u give six bands. Wrapping repeats the pair, mirroring turns each
  // second pair round (red, green, green, red, red, green), and clamping holds green from the
  // second band on.
  for (const Address& a : {Address{1, {red, green, red, green, red, green}},
                           Address{2, {red, green, green, red, red, green}},
                           Address{3, {red, green, green, green, green, green}}}) {
    clear(0, 0, 0, 1);
    set_texture_stage_state(state_, 0, tss::kAddressU, a.mode);
    ASSERT_TRUE(draw(textured_quad(0, 0, 48, 4, 0, 0.25f, 3, 0.25f), kFvfXyzrhw | kFvfTex1, 24));
    Rgba8Image image = frame();
    for (uint32_t band = 0; band < 6; ++band)
      EXPECT_TRUE(near(pixel(image, band * 8 + 4, 2), a.bands[band])) << "address " << a.mode << " band " << band;
  }

  // 8 pixels over u 0..1, clamped: texel centres at u 0.25 and 0.75.
  set_texture_stage_state(state_, 0, tss::kAddressU, 3);
  // Point filtering switches from red to green at u = 0.5. Linear filtering mixes between the
  // texel centres: at x = 3, u is 0.4375 and the green weight 0.375, which makes red 159 and green
  // 96.
  for (uint32_t filter : {1u, 2u}) {
    clear(0, 0, 0, 1);
    set_texture_stage_state(state_, 0, tss::kMagFilter, filter);
    ASSERT_TRUE(draw(textured_quad(0, 0, 8, 4, 0, 0.25f, 1, 0.25f), kFvfXyzrhw | kFvfTex1, 24));
    Rgba8Image image = frame();
    for (uint32_t x = 0; x < 8; ++x) {
      double u = (x + 0.5) / 8.0;
      double w = filter == 1 ? (u < 0.5 ? 0 : 1) : std::clamp((u - 0.25) / 0.5, 0.0, 1.0);
      Px want = {int(std::lround(255 * (1 - w))), int(std::lround(255 * w)), 0, 255};
      EXPECT_TRUE(near(pixel(image, x, 1), want, 2)) << "filter " << filter << " x " << x;
    }
  }
  // This test made a single texture, so the first record is the one drawn. It must hold the last
  // address mode and filter set, since later draws compare against it.
  const TextureRecord& record = b_->textures.begin()->second;
  EXPECT_TRUE(record.used_for_drawing);
  EXPECT_EQ(record.wrap_s, 0x812Fu);
  EXPECT_EQ(record.mag_filter, 0x2601u);
}

TEST_F(DrawTest, TextureWithoutARecordDrawsWithTextureZero) {
  target();
  set_texture(state_, 0, 12345u);
  // A made-up name is planted, so the test can see the draw change the entry to 0. A draw that
  // skipped the unit would leave 77 behind.
  b_->cache_state.bound_textures[0] = 77u;
  ASSERT_TRUE(draw(textured_quad(0, 0, 8, 8, 0, 0, 1, 1), kFvfXyzrhw | kFvfTex1, 24));
  EXPECT_EQ(b_->cache_state.bound_textures[0], 0u);
}

TEST_F(DrawTest, VertexAndPixelShaderOverADeclarationWithAColourElement) {
  target();
  clear(0, 0, 0, 1);
  // Stream 0 holds a three-float position for register 0 and a packed colour for register 5. That
  // is 12 + 4 = 16 bytes, the stride set below.
  std::vector<uint32_t> decl = {0x20000000, 0x40000000 | (2u << 16) | 0, 0x40000000 | (4u << 16) | 5, kDeclEndToken};
  auto elements = parse_vertex_declaration(decl);
  ASSERT_TRUE(elements);
  auto vs = ::kavrin::test::assemble_shader("vs_1_1; mov oPos, v0; mov oD0, v5");
  auto ps = ::kavrin::test::assemble_shader("ps_1_1; mov r0, v0");
  ActiveShaders shaders{decl, &*elements, vs, ps};
  // Clip space of pixels 8-23 x 4-11.
  Vertices v;
  // On a 64 by 48 target x = -0.75 is column (1 - 0.75) * 32 = 8 and -0.25 is column 24. In y, 1 -
  // 8/48 is row 4 and 0.5 is row 12.
  const float xs[4] = {-0.75f, -0.25f, -0.75f, -0.25f}, ys[4] = {1 - 8.0f / 48, 1 - 8.0f / 48, 0.5f, 0.5f};
  for (int i = 0; i < 4; ++i) v.f(xs[i]).f(ys[i]).f(0.5f).u(0xFF336699);
  set_vertex_shader(state_, 7);  // a shader handle
  set_stream_source(state_, 0, StreamBinding{vertex_buffer(v), 16});
  ASSERT_TRUE(draw_current(shaders, 4));
  // Colour reaches the target in red, green, blue order although the vertex stores it as packed
  // 0xAARRGGBB, so the colour element must have been reordered on the way to the shader.
  expect_rect(frame(), 8, 4, 24, 12, {0x33, 0x66, 0x99, 0xFF}, kBlack);
}

TEST_F(DrawTest, PixelShaderOverAnFvfQuadSamplesItsCoordinates) {
  target();
  clear(0, 0, 0, 1);
  set_texture(state_, 0, texture_2x2({kRed, kGreen, kBlue, kWhite}));
  auto ps = ::kavrin::test::assemble_shader("ps_1_1; tex t0; mov r0, t0");
  // No declaration and no vertex shader, so the fixed-function vertex stage feeds the pixel
  // shader.
  ActiveShaders shaders{std::nullopt, nullptr, std::nullopt, ps};
  ASSERT_TRUE(draw(textured_quad(0, 0, 16, 16, 0, 0, 1, 1), kFvfXyzrhw | kFvfTex1, 24, shaders));
  Rgba8Image image = frame();
  // The quad is 16 pixels wide over a 2x2 texture, so each texel covers 8 by 8 pixels. The four
  // points are taken at their centres, away from the borders, and show that both directions are
  // the right way round.
  EXPECT_TRUE(near(pixel(image, 4, 4), {255, 0, 0, 255}));
  EXPECT_TRUE(near(pixel(image, 12, 4), {0, 255, 0, 255}));
  EXPECT_TRUE(near(pixel(image, 4, 12), {0, 0, 255, 255}));
  EXPECT_TRUE(near(pixel(image, 12, 12), {255, 255, 255, 255}));
  EXPECT_TRUE(near(pixel(image, 20, 4), kBlack));
}

TEST_F(DrawTest, DeclarationOnlyDrawFeedsTheFixedFunctionStage) {
  target();
  clear(0, 0, 0, 1);
  // Position in register 0, colour in register 5: the fixed-function stage reads location 2.
  std::vector<uint32_t> decl = {0x20000000, 0x40000000 | (2u << 16) | 0, 0x40000000 | (4u << 16) | 5, kDeclEndToken};
  auto elements = parse_vertex_declaration(decl);
  ASSERT_TRUE(elements);
  // The declaration is given without a vertex shader, so it describes the data while the
  // fixed-function stage does the work.
  ActiveShaders shaders{decl, &*elements, std::nullopt, std::nullopt};
  Vertices v;
  const float xs[4] = {-0.75f, -0.25f, -0.75f, -0.25f}, ys[4] = {1 - 8.0f / 48, 1 - 8.0f / 48, 0.5f, 0.5f};
  for (int i = 0; i < 4; ++i) v.f(xs[i]).f(ys[i]).f(0.5f).u(0xFF336699);
  set_vertex_shader(state_, 7);
  set_stream_source(state_, 0, StreamBinding{vertex_buffer(v), 16});
  ASSERT_TRUE(draw_current(shaders, 4));
  expect_rect(frame(), 8, 4, 24, 12, {0x33, 0x66, 0x99, 0xFF}, kBlack);
  ASSERT_EQ(b_->programs.size(), 1u);
  // The program is built from a fixed-function recipe although the device names a shader handle
  // and not an FVF code.
  EXPECT_TRUE(std::holds_alternative<FfpRecipe>(b_->programs[0].recipe));
  ASSERT_TRUE(b_->cache_state.vertex_binding);
  // The same declaration lands at other locations when a vertex shader is present, so the cached
  // binding has to remember which of the two it was made for.
  EXPECT_TRUE(b_->cache_state.vertex_binding->fixed_function_inputs);
  EXPECT_EQ(*b_->cache_state.enabled_attributes, 0b101);  // locations 0 and 2 only
}

TEST_F(DrawTest, StreamingBufferAtAnOffset) {
  target();
  clear(0, 0, 0, 1);
  Vertices v = rhw_quad(8, 4, 24, 12, 0xFF336699);
  const GlFunctions& gl = b_->gl;
  // Fills the backend's own streaming buffer by hand, with the vertices at byte 256, so a draw
  // that ignored the offset would read other bytes.
  gl.glBindBuffer(gl::kArrayBuffer, b_->vertex_stream.buffer);
  gl.glBufferData(gl::kArrayBuffer, 1024, nullptr, 0x88E0);
  gl.glBufferSubData(gl::kArrayBuffer, 256, gl::GLsizeiptr(v.bytes.size()), v.bytes.data());
  set_vertex_shader(state_, kFvfXyzrhw | kFvfDiffuse);
  // No stream source is set on the device. The one passed here supplies stream 0 with its buffer,
  // stride and offset.
  ASSERT_TRUE(draw_current({}, 4, StreamSource{true, b_->vertex_stream.buffer, 20, 256}));
  expect_rect(frame(), 8, 4, 24, 12, {0x33, 0x66, 0x99, 0xFF}, kBlack);
}

// ---- GL calls ---------------------------------------------------------------------------------

bool has_call(const std::string& name) { return GlCalls::count(name) > 0; }

TEST_F(DrawTest, RepeatedDrawMakesNoGlCallAndChangesSendOnlyWhatChanged) {
  target();
  set_vertex_shader(state_, kFvfXyz | kFvfDiffuse);
  // The contents do not matter, since these checks prepare and bind but draw nothing.
  set_stream_source(state_, 0, StreamBinding{vertex_buffer(rhw_quad(0, 0, 1, 1, 0)), 16});
  // Clears the log first, so after each call it holds the GL calls of that one prepare and bind.
  auto draw_once = [&] {
    GlCalls::clear();
    EXPECT_TRUE(prepare_draw_program(*b_, state_, {}));
    EXPECT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  };
  // The first run builds the program and sends everything, and the second, with nothing changed,
  // must be silent.
  draw_once();
  draw_once();
  EXPECT_THAT(GlCalls::names, ::testing::IsEmpty());

  // One transform: the transform group and nothing else.
  set_transform(state_, ts::kWorld, kIdentity);
  draw_once();
  EXPECT_FALSE(GlCalls::names.empty());
  // The names are checked one by one, so a stray program switch or a buffer bind fails as well as
  // an uploaded uniform of another group.
  EXPECT_THAT(GlCalls::names, ::testing::Each(std::string("glUniformMatrix4fv")));

  // A render state: GL state once, with the render-state uniforms.
  set_render_state(state_, rs::kAlphaBlendEnable, 1);
  draw_once();
  EXPECT_EQ(GlCalls::count("glEnable"), 1u);
  EXPECT_EQ(GlCalls::count("glBlendFuncSeparate"), 1u);
  EXPECT_EQ(GlCalls::count("glBlendEquationSeparate"), 1u);
  EXPECT_FALSE(has_call("glUniformMatrix4fv"));
  // Shows that the change was recorded as applied and is not sent again.
  draw_once();
  EXPECT_THAT(GlCalls::names, ::testing::IsEmpty());

  // With blending off, blend factors are left alone.
  set_render_state(state_, rs::kAlphaBlendEnable, 0);
  // Turns blending off in GL before the factor changes, so the run after it has just the new
  // factor to deal with.
  draw_once();
  set_render_state(state_, rs::kSrcBlend, 5);
  draw_once();
  EXPECT_FALSE(has_call("glBlendFuncSeparate"));
  EXPECT_FALSE(has_call("glDisable"));
  set_render_state(state_, rs::kAlphaBlendEnable, 1);
  // The factor set while blending was off has to go out now, or the draw would blend with the old
  // one.
  draw_once();
  EXPECT_EQ(GlCalls::count("glBlendFuncSeparate"), 1u);

  // After the reset a present makes, everything is set again.
  b_->cache_state = GlValueCache{};
  // An empty cache means that nothing about GL is known, so each kind of state is sent once more.
  // The program records are kept apart from it and survive.
  draw_once();
  for (const char* call : {"glBindFramebuffer", "glViewport", "glFrontFace", "glDepthMask", "glDepthFunc",
                           "glColorMask", "glUseProgram", "glBindVertexArray", "glBindBuffer",
                           "glVertexAttribPointer"})
    EXPECT_TRUE(has_call(call)) << call;
  // With the enabled set unknown, all sixteen locations are switched off, and the ones this layout
  // uses are then switched on.
  EXPECT_EQ(GlCalls::count("glDisableVertexAttribArray"), 16u + 0u);
  EXPECT_FALSE(has_call("glUniformMatrix4fv"));  // uniforms stay in the program
}

TEST_F(DrawTest, ProgramsDrawnInTurnDoNotResendUnchangedGroups) {
  target();
  // One buffer serves both layouts. Its data need not match either, because nothing is drawn.
  uint32_t rhw = vertex_buffer(rhw_quad(0, 0, 1, 1, 0));
  auto draw_with = [&](uint32_t fvf) {
    set_vertex_shader(state_, fvf);
    set_stream_source(state_, 0, StreamBinding{rhw, 20});
    GlCalls::clear();
    EXPECT_TRUE(prepare_draw_program(*b_, state_, {}));
    EXPECT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  };
  // These two runs build the programs and send their uniforms, so the rounds below start from a
  // settled state.
  draw_with(kFvfXyzrhw | kFvfDiffuse);
  draw_with(kFvfXyz | kFvfDiffuse | kFvfNormal);
  ASSERT_EQ(b_->programs.size(), 2u);
  for (int round = 0; round < 2; ++round) {
    for (uint32_t fvf : {kFvfXyzrhw | kFvfDiffuse, kFvfXyz | kFvfDiffuse | kFvfNormal}) {
      draw_with(fvf);
      // Changing programs costs one glUseProgram. Uniform values live in the GL program, so each
      // record has to track what it last received. A single tracker for all programs would resend
      // here, or worse, skip a value that the other program got.
      EXPECT_EQ(GlCalls::count("glUseProgram"), 1u);
      for (const auto& name : GlCalls::names) EXPECT_THAT(name, ::testing::Not(::testing::StartsWith("glUniform")));
    }
  }
}

TEST_F(DrawTest, FailingShaderIsReportedAndBuiltOnce) {
  target();
  // The next test's setup turns this off again.
  GlCalls::fail_compiles = true;
  auto ps = ::kavrin::test::assemble_shader("ps_1_1; mov r0, v0");
  ActiveShaders shaders{std::nullopt, nullptr, std::nullopt, ps};
  set_vertex_shader(state_, kFvfXyzrhw | kFvfDiffuse);
  GlCalls::clear();
  ::testing::internal::CaptureStderr();
  // Each of the three tries is refused, but the failure is remembered, so the later ones neither
  // compile nor print. Without that a broken shader would cost a compile on each draw.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(prepare_draw_program(*b_, state_, shaders));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(GlCalls::count("glCompileShader"), 1u);
  size_t first = err.find("[gles3] shader compilation failed: ");
  ASSERT_NE(first, std::string::npos);
  // The search starts one character after the first message, so it finds a second one if there is
  // any.
  EXPECT_EQ(err.find("[gles3] shader compilation failed: ", first + 1), std::string::npos) << err;
  EXPECT_TRUE(b_->programs.empty());
}

TEST_F(DrawTest, PixelShaderKeyFollowsTheVertexStageNotTheColourStages) {
  target();
  auto ps = ::kavrin::test::assemble_shader("ps_1_1; mov r0, v0");
  ActiveShaders shaders{std::nullopt, nullptr, std::nullopt, ps};
  set_vertex_shader(state_, kFvfXyzrhw | kFvfDiffuse);
  ASSERT_TRUE(prepare_draw_program(*b_, state_, shaders));
  // While a pixel shader is active the colour stages have no effect on the result, so changing
  // them must not build another program.
  set_texture_stage_state(state_, 0, tss::kColorOp, 7);
  set_texture_stage_state(state_, 1, tss::kColorArg1, 0);
  ASSERT_TRUE(prepare_draw_program(*b_, state_, shaders));
  EXPECT_EQ(b_->programs.size(), 1u);
  // One texture set gives the vertex stage another output, which needs a second program. Choosing
  // a different coordinate set below changes the vertex stage again and makes the third.
  set_vertex_shader(state_, kFvfXyzrhw | kFvfDiffuse | kFvfTex1);
  ASSERT_TRUE(prepare_draw_program(*b_, state_, shaders));
  set_texture_stage_state(state_, 0, tss::kTexCoordIndex, 1);
  ASSERT_TRUE(prepare_draw_program(*b_, state_, shaders));
  EXPECT_EQ(b_->programs.size(), 3u);
}

TEST_F(DrawTest, UniformGroupsCarryTheDeviceValues) {
  target();
  set_vertex_shader(state_, kFvfXyz | kFvfNormal);
  set_render_state(state_, rs::kLighting, 1);
  set_render_state(state_, rs::kSpecularEnable, 1);
  Light light;
  light.type = 3;
  light.diffuse = {0.25f, 0.5f, 0.75f, 1};
  for (uint32_t i : {0u, 1u, 2u}) {
    set_light(state_, i, light);
    light_enable(state_, i, true);
  }
  // Lights 0 and 2 stay on with a gap between them, which shows that slots follow the light's
  // number and are not packed together.
  light_enable(state_, 1, false);
  // The second row is twice the first, so this view has no inverse and the uniform must fall back
  // to identity.
  Matrix singular = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  set_transform(state_, ts::kView, singular);
  ASSERT_TRUE(prepare_draw_program(*b_, state_, {}));
  const ProgramRecord& r = b_->programs[0];
  // Fetched from the driver's own lookup, past the counting wrappers, so these reads do not appear
  // in the log.
  auto get = reinterpret_cast<void (*)(gl::GLuint, gl::GLint, float*)>(ctx_->proc_lookup()("glGetUniformfv"));
  // Starts at zero, so a read that wrote nothing could not pass as identity.
  std::array<float, 16> m{};
  ASSERT_NE(r.uniforms.inv_view, -1);
  get(r.program, r.uniforms.inv_view, m.data());
  EXPECT_EQ(m, kIdentity);
  std::array<float, 4> v{};
  for (uint32_t j : {0u, 2u}) {
    ASSERT_NE(r.uniforms.light_diffuse[j], -1);
    get(r.program, r.uniforms.light_diffuse[j], v.data());
    EXPECT_EQ(v, (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1})) << j;
  }
  // A location of -1 means the driver dropped the uniform. When it exists, the disabled light must
  // read as zeros.
  if (r.uniforms.light_diffuse[1] != -1) {
    get(r.program, r.uniforms.light_diffuse[1], v.data());
    EXPECT_EQ(v, (std::array<float, 4>{0, 0, 0, 0}));
  }
  // Disabled lights keep their old values when they change.
  light.diffuse = {1, 1, 1, 1};
  // Changing a light marks the whole light group, so the enabled lights are sent again.
  set_light(state_, 1, light);
  GlCalls::clear();
  ASSERT_TRUE(prepare_draw_program(*b_, state_, {}));
  // Counts the uniforms of lights 0 and 2 that exist in this program. An equal number of
  // glUniform4f calls then leaves no room for one that belongs to light 1.
  size_t sent = 0;
  for (uint32_t j : {0u, 2u})
    for (const auto* slot : {&r.uniforms.light_pos, &r.uniforms.light_dir, &r.uniforms.light_diffuse,
                             &r.uniforms.light_ambient, &r.uniforms.light_specular, &r.uniforms.light_params,
                             &r.uniforms.light_atten})
      sent += (*slot)[j] != -1;
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(GlCalls::count("glUniform4f"), sent);
}

TEST_F(DrawTest, ShaderConstantsGoOutWhole) {
  target();
  std::vector<uint32_t> decl = {0x20000000, 0x40000000 | (2u << 16) | 0, kDeclEndToken};
  auto elements = parse_vertex_declaration(decl);
  ASSERT_TRUE(elements);
  auto vs = ::kavrin::test::assemble_shader("vs_1_1; mov oPos, v0");
  auto ps = ::kavrin::test::assemble_shader("ps_1_1; mov r0, c1");
  ActiveShaders shaders{decl, &*elements, vs, ps};
  set_vertex_shader(state_, 9);
  std::array<Vec4, 8> pc;
  // The first component carries the register number, so reading c1 back as (1, 0, 0, 1) proves it
  // went to the right place.
  for (uint32_t i = 0; i < 8; ++i) pc[i] = {float(i), 0, 0, 1};
  set_ps_constants(state_, 0, pc);
  GlCalls::clear();
  ASSERT_TRUE(prepare_draw_program(*b_, state_, shaders));
  const ProgramRecord& r = b_->programs[0];
  // The vertex shader reads no constant, so its count is 0 and no upload is made for it. All eight
  // pixel constants go out in one call.
  EXPECT_EQ(r.vs_constant_count, 0u);
  EXPECT_EQ(GlCalls::count("glUniform4fv"), 1u);  // u_pc only: no constants read, no u_vc
  auto get = reinterpret_cast<void (*)(gl::GLuint, gl::GLint, float*)>(ctx_->proc_lookup()("glGetUniformfv"));
  std::array<float, 4> v{};
  get(r.program, ctx_->api().GetUniformLocation(r.program, "u_pc[1]"), v.data());
  EXPECT_EQ(v, (std::array<float, 4>{1, 0, 0, 1}));
}

// ---- Vertex streams --------------------------------------------------------------------------

struct Attrib {
  // The offset is in bytes from the start of the buffer and already includes the base vertex.
  uint32_t location;
  int size;
  uint32_t type;
  bool normalized;
  uint64_t offset;
  uint32_t stride = 0;  // 0: the case's stride
};

class StreamTest : public DrawTest {
 protected:
  // What GL holds for every location: the listed ones enabled exactly so, all others disabled.
  void expect_attributes(const std::vector<Attrib>& want, uint32_t stride, uint32_t buffer) {
    // Asked from the driver directly. This checks what GL holds and not what the cache believes,
    // and adds nothing to the call log.
    auto get_iv = reinterpret_cast<void (*)(uint32_t, uint32_t, int32_t*)>(ctx_->proc_lookup()("glGetVertexAttribiv"));
    auto get_pv =
        reinterpret_cast<void (*)(uint32_t, uint32_t, void**)>(ctx_->proc_lookup()("glGetVertexAttribPointerv"));
    for (uint32_t loc = 0; loc < 16; ++loc) {
      int32_t enabled = 0;
      get_iv(loc, 0x8622, &enabled);
      auto it = std::find_if(want.begin(), want.end(), [&](const Attrib& a) { return a.location == loc; });
      // A location that is not listed must be off. One left on from an earlier layout would read
      // memory the current draw does not describe.
      if (it == want.end()) {
        EXPECT_EQ(enabled, 0) << "location " << loc;
        continue;
      }
      EXPECT_EQ(enabled, 1) << "location " << loc;
      int32_t size = 0, type = 0, normalized = 0, s = 0, bound = 0;
      void* pointer = nullptr;
      get_iv(loc, 0x8623, &size);
      get_iv(loc, 0x8625, &type);
      get_iv(loc, 0x886A, &normalized);
      get_iv(loc, 0x8624, &s);
      get_iv(loc, 0x889F, &bound);
      get_pv(loc, 0x8645, &pointer);
      EXPECT_EQ(size, it->size) << "location " << loc;
      EXPECT_EQ(uint32_t(type), it->type) << "location " << loc;
      EXPECT_EQ(normalized != 0, it->normalized) << "location " << loc;
      EXPECT_EQ(uint32_t(s), it->stride ? it->stride : stride) << "location " << loc;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), it->offset) << "location " << loc;
      // Zero skips this check, for layouts whose elements come from more than one buffer.
      if (buffer) {
        EXPECT_EQ(uint32_t(bound), buffer) << "location " << loc;
      }
    }
  }
  // Throws for an unknown handle, where the index operator would quietly add an empty record.
  uint32_t gl_buffer(uint32_t handle) { return b_->vertex_buffers.at(handle).buffer; }
};

constexpr uint32_t kFloat = 0x1406, kUbyte = 0x1401, kShort = 0x1402;

TEST_F(StreamTest, FvfLayouts) {
  struct Case {
    const char* what;
    uint32_t fvf;
    std::vector<Attrib> attributes;
  };
  const uint64_t base = 2 * 64;  // base vertex 2, stride 64
  // Offsets add up over the parts that are present, bound or not. Two blend weights put the normal
  // at 12 + 8 = 20, and a skipped point size still takes 4 bytes, so the diffuse colour is at 16.
  // The size codes 0, 1, 2 and 3 mean 2, 3, 4 and 1 floats, so the coordinate sets of the XYZRHW
  // case start at 16, 20, 36 and 44.
  const Case cases[] = {
      {"XYZB2 with a normal", 0x008 | 0x010, {{0, 4, kFloat, false, base}, {1, 3, kFloat, false, base + 20}}},
      {"XYZ, point size skipped, both colours, sets of 2 and 3",
       0x002 | 0x020 | 0x040 | 0x080 | 0x200 | (1u << 18),
       {{0, 3, kFloat, false, base},
        {2, 4, kUbyte, true, base + 16},
        {3, 4, kUbyte, true, base + 20},
        {4, 2, kFloat, false, base + 24},
        {5, 3, kFloat, false, base + 32}}},
      {"XYZRHW, six sets of which four are bound",
       0x004 | 0x600 | (3u << 16) | (2u << 18) | (0u << 20) | (1u << 22),
       {{0, 4, kFloat, false, base},
        {4, 1, kFloat, false, base + 16},
        {5, 4, kFloat, false, base + 20},
        {6, 2, kFloat, false, base + 36},
        {7, 3, kFloat, false, base + 44}}},
      {"XYZB5, no position weight beyond the first", 0x00E | 0x040,
       {{0, 4, kFloat, false, base}, {2, 4, kUbyte, true, base + 32}}},
      {"no position", 0x040, {{2, 4, kUbyte, true, base}}},
  };
  // Zeros are enough, because only the attribute setup is examined and nothing is drawn.
  uint32_t vb = vertex_buffer(Vertices{std::vector<uint8_t>(1024)});
  set_stream_source(state_, 0, StreamBinding{vb, 64});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_vertex_shader(state_, c.fvf);
    ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 2));
    expect_attributes(c.attributes, 64, gl_buffer(vb));
  }
}

TEST_F(StreamTest, FvfZeroTakesTheBuffersOwnAndStrideZeroIsOne) {
  uint32_t vb = next_handle_;
  vertex_buffer(Vertices{std::vector<uint8_t>(64)}, kFvfXyz | kFvfDiffuse);
  set_stream_source(state_, 0, StreamBinding{vb, 0});
  set_vertex_shader(state_, 0);
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 3));
  // A stride of 0 counts as 1, so base vertex 3 starts at byte 3 and the colour, 12 bytes further,
  // at 15. The layout comes from the buffer because the device's code is 0.
  expect_attributes({{0, 3, kFloat, false, 3}, {2, 4, kUbyte, true, 15}}, 1, gl_buffer(vb));
}

TEST_F(StreamTest, FvfDrawWithoutAUsableStreamZeroIsRefused) {
  set_vertex_shader(state_, kFvfXyz);
  // Nothing is bound to stream 0 at first, and then a handle the backend does not know. Both must
  // be refused here, as a draw would otherwise run on whatever attributes were left over.
  EXPECT_FALSE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  set_stream_source(state_, 0, StreamBinding{4242u, 12});  // no record
  EXPECT_FALSE(bind_vertex_streams(*b_, state_, {}, {}, 0));
}

TEST_F(StreamTest, UnchangedStreamsAreNotReboundUntilAUserDataDraw) {
  uint32_t vb = vertex_buffer(Vertices{std::vector<uint8_t>(64)});
  set_stream_source(state_, 0, StreamBinding{vb, 16});
  set_vertex_shader(state_, kFvfXyz | kFvfDiffuse);
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  GlCalls::clear();
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  EXPECT_THAT(GlCalls::names, ::testing::IsEmpty());
  // This bind points the attributes at the streaming buffer, so what was known about the device's
  // own stream no longer holds.
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, StreamSource{true, b_->vertex_stream.buffer, 16, 32}, 0));
  GlCalls::clear();
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  // Position and diffuse colour are both pointed back at the vertex buffer, though the device
  // state did not change in between.
  EXPECT_EQ(GlCalls::count("glVertexAttribPointer"), 2u);
  // Without the diffuse colour, location 2 is disabled again and reads the current value.
  set_vertex_shader(state_, kFvfXyz);
  GlCalls::clear();
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, {}, {}, 0));
  EXPECT_THAT(GlCalls::names, ::testing::Contains("glDisableVertexAttribArray"));
  expect_attributes({{0, 3, kFloat, false, 0}}, 16, gl_buffer(vb));
}

TEST_F(StreamTest, DeclarationElementsByRegisterWithTheirFormats) {
  uint32_t vb0 = vertex_buffer(Vertices{std::vector<uint8_t>(256)});
  uint32_t vb1 = vertex_buffer(Vertices{std::vector<uint8_t>(256)});
  set_stream_source(state_, 0, StreamBinding{vb0, 32});
  set_stream_source(state_, 1, StreamBinding{vb1, 8});
  set_vertex_shader(state_, 5);
  // Each element gives its stream, its byte offset, its register and its data type.
  std::vector<VertexElement> elements = {
      {0, 0, 0, kDeclFloat3},  {0, 12, 5, kDeclD3dColor}, {0, 16, 6, kDeclUbyte4}, {1, 0, 7, kDeclShort2},
      {1, 4, 8, kDeclShort4},  {0, 20, 16, kDeclFloat1},  {0, 24, 9, 8},            {2, 0, 10, kDeclFloat2},
      {0, 28, 11, kDeclFloat1},
  };
  // A version and an end token are enough, because binding is tested without building a program.
  // What matters is that a vertex shader is present, as this makes registers map straight to
  // locations.
  std::vector<uint32_t> vs = {kVsVersion11, kShaderEndToken};
  ActiveShaders shaders{std::nullopt, &elements, vs, std::nullopt};
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, shaders, {}, 1));
  // Register 16, data type 8 and the unset stream 2 are skipped.
  expect_attributes({{0, 3, kFloat, false, 32},
                     {5, 4, kUbyte, true, 44},
                     {6, 4, kUbyte, false, 48},
                     {7, 2, kShort, false, 8, 8},
                     {8, 4, kShort, false, 12, 8},
                     {11, 1, kFloat, false, 60}},
                    32, 0);
  // Declaration layouts are cached like FVF ones, so the same bind again makes no call.
  GlCalls::clear();
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, shaders, {}, 1));
  EXPECT_THAT(GlCalls::names, ::testing::IsEmpty());

  // The same elements for the fixed-function stage: 5 at 2, 6 at 3, 7 at 4, 8 at 5, 11 nowhere.
  ActiveShaders fixed{std::nullopt, &elements, std::nullopt, std::nullopt};
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, fixed, {}, 1));
  expect_attributes({{0, 3, kFloat, false, 32},
                     {2, 4, kUbyte, true, 44},
                     {3, 4, kUbyte, false, 48},
                     {4, 2, kShort, false, 8, 8},
                     {5, 4, kShort, false, 12, 8}},
                    32, 0);

  // Stream 0 from the streaming buffer.
  ASSERT_TRUE(bind_vertex_streams(*b_, state_, shaders, StreamSource{true, b_->vertex_stream.buffer, 32, 64}, 0));
  // A layout that reads the streaming buffer is not remembered, so the next draw from the device's
  // streams binds again.
  EXPECT_FALSE(b_->cache_state.vertex_binding);
  expect_attributes({{0, 3, kFloat, false, 64},
                     {5, 4, kUbyte, true, 76},
                     {6, 4, kUbyte, false, 80},
                     {7, 2, kShort, false, 0, 8},
                     {8, 4, kShort, false, 4, 8},
                     {11, 1, kFloat, false, 92}},
                    32, 0);
}

// ---- Offscreen target ------------------------------------------------------------------------

TEST_F(DrawTest, ReadBackBeforeATargetIsNoneAndSizesFollowTheTarget) {
  // Without a target there is nothing to read, and the caller gets an empty result and not an
  // image of size 0.
  EXPECT_FALSE(read_back_frame(*b_));
  ensure_offscreen_target(*b_, 640, 480);
  auto image = read_back_frame(*b_);
  ASSERT_TRUE(image);
  // 640 * 480 * 4 bytes.
  EXPECT_EQ(image->bytes.size(), 1228800u);

  // A size of zero is raised to one, and asking for 1 by 1 afterwards therefore counts as the same
  // size and makes no call.
  ensure_offscreen_target(*b_, 0, 0);
  EXPECT_EQ(b_->offscreen_width, 1u);
  EXPECT_EQ(b_->offscreen_height, 1u);
  GlCalls::clear();
  ensure_offscreen_target(*b_, 1, 1);
  EXPECT_THAT(GlCalls::names, ::testing::IsEmpty());
  // Forgetting which framebuffer is bound costs one bind. The target itself is kept, as its size
  // still fits.
  b_->cache_state.framebuffer.reset();
  ensure_offscreen_target(*b_, 1, 1);
  EXPECT_THAT(GlCalls::names, ::testing::ElementsAre("glBindFramebuffer"));
}

TEST_F(DrawTest, RecreatingForgetsTheOldColourTextureOnEveryUnit) {
  ensure_offscreen_target(*b_, 32, 32);
  uint32_t old = b_->offscreen_color;
  // Planted on unit 2, which making a target does not use. GL can hand out the old texture name
  // again, and a stale entry would then hide a bind that is needed.
  b_->cache_state.bound_textures[2] = old;
  ensure_offscreen_target(*b_, 16, 16);
  EXPECT_FALSE(b_->cache_state.bound_textures[2]);
  EXPECT_EQ(b_->cache_state.bound_textures[0], 0u);
  EXPECT_EQ(b_->cache_state.framebuffer, b_->offscreen_framebuffer);
  // The cache holds the new target's full size, so a draw with another viewport sees the
  // difference and sets its own.
  EXPECT_EQ(b_->cache_state.gl_viewport, (std::array<uint32_t, 4>{0, 0, 16, 16}));
  EXPECT_EQ(b_->gl.glCheckFramebufferStatus(0x8D40), 0x8CD5u);
}

TEST_F(DrawTest, OversizedTargetIsClampedToTheDriverLimit) {
  // Set after the backend was made, so the limits must be asked for when the target is created.
  // The smaller one counts, as the target has both a texture and a renderbuffer. The width drops
  // to 96, and the height of 80 fits and stays.
  GlCalls::max_texture_size = 200;
  GlCalls::max_renderbuffer_size = 96;
  ::testing::internal::CaptureStderr();
  ensure_offscreen_target(*b_, 100000, 80);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[gles3] offscreen target 100000x80 clamped to 96x80\n");
  auto image = read_back_frame(*b_);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 96u);
  EXPECT_EQ(image->height, 80u);
  EXPECT_EQ(image->bytes.size(), 96u * 80u * 4u);
}

// ---- Benchmark ------------------------------------------------------------------------------

// By hand: d3d8_tests --gtest_also_run_disabled_tests --gtest_filter='*DrawPathBenchmark*'
// Steady-state prepare plus bind against GL stubs that only count, so the figure is this code's.
TEST(DrawPathBenchmark, DISABLED_PrepareAndBindPerDraw) {
  Gles3Backend b;
  // The stubs forward to no driver, so no context is needed here.
  b.gl = test::counting_stubs();
  b.loader = GlLoader{no_library, nullptr, no_close};
  // The object names are made up by hand and nonzero, so the backend takes its objects as
  // existing.
  b.draw_vertex_array = 1;
  b.offscreen_framebuffer = 2;
  b.vertex_buffers[1] = VertexBufferRecord{3, 0};
  // Names are not stored, which would add memory work to the timing, but the total is still
  // counted.
  GlCalls::logging = false;

  DeviceState state = device_state_new(640, 480, true);
  set_stream_source(state, 0, StreamBinding{1u, 36});
  set_texture(state, 0, 10u);
  b.textures[10] = TextureRecord{4, 0, false, 0x2901, 0x2901, 0x2600, 0x2600};

  // In tokens this is 1 for the version, 4 for m4x4, 12 * 4 for the dot products, 3 for each mov
  // and 1 for the end, 60 in all. The pixel shader comes to 1 + 2 + 4 + 8 * 4 + 1 = 40. The sizes
  // are checked below because the printed labels name them.
  std::string vs_text = "vs_1_1; m4x4 oPos, v0, c0";
  for (int i = 0; i < 12; ++i) vs_text += "; dp4 r0.x, v0, c" + std::to_string(i + 4);
  vs_text += "; mov oD0, v5; mov oT0, v7";
  std::string ps_text = "ps_1_1; tex t0; mul r0, t0, v0";
  for (int i = 0; i < 8; ++i) ps_text += "; add r0, r0, c" + std::to_string(i);
  std::vector<uint32_t> vs = ::kavrin::test::assemble_shader(vs_text);
  std::vector<uint32_t> ps = ::kavrin::test::assemble_shader(ps_text);
  ASSERT_EQ(vs.size(), 60u);
  ASSERT_EQ(ps.size(), 40u);
  std::vector<uint32_t> decl = {0x20000000, 0x40000000 | (2u << 16) | 0, 0x40000000 | (4u << 16) | 5,
                                0x40000000 | (1u << 16) | 7, kDeclEndToken};
  auto elements = parse_vertex_declaration(decl);
  ASSERT_TRUE(elements);
  ActiveShaders fixed{};
  ActiveShaders shaders{decl, &*elements, vs, ps};

  // The change callback runs before each draw and decides what differs from the last one. Its own
  // cost is part of the figure.
  auto measure = [&](const char* what, uint32_t vertex_shader, const ActiveShaders& sh, auto&& change) {
    set_vertex_shader(state, vertex_shader);
    constexpr int kDraws = 200000;
    // The first thousand draws build the program and fill the caches, so the timed part measures
    // the steady state. They also check the results, which the timed loop leaves out.
    for (int i = 0; i < 1000; ++i) {
      change(i);
      ASSERT_TRUE(prepare_draw_program(b, state, sh));
      ASSERT_TRUE(bind_vertex_streams(b, state, sh, {}, 0));
    }
    // Reset after the warm-up, or its calls would be divided into the figure per draw.
    GlCalls::total = 0;
    auto start = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
      change(i);
      prepare_draw_program(b, state, sh);
      bind_vertex_streams(b, state, sh, {}, 0);
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kDraws;
    std::printf("%-52s %.3f us per draw, %.1f GL calls per draw\n", what, us, double(GlCalls::total) / kDraws);
  };
  Matrix world = kIdentity;
  measure("fixed function, identical draws", 0x002 | 0x010 | 0x100, fixed, [](int) {});
  measure("fixed function, new world matrix each draw", 0x002 | 0x010 | 0x100, fixed, [&](int i) {
    // A different value each time, so the transform group is really stale on each draw.
    world[12] = float(i);
    set_transform(state, ts::kWorld, world);
  });
  std::array<Vec4, 4> constants{};
  measure("shaders (60 + 40 tokens), identical draws", 7, shaders, [](int) {});
  measure("shaders (60 + 40 tokens), new constants each draw", 7, shaders, [&](int i) {
    // Changes one component, while all four vectors are set again.
    constants[0][0] = float(i);
    set_vs_constants(state, 0, constants);
  });
  // The flag is shared by the whole process, and tests that look at call names need it on.
  GlCalls::logging = true;
}

}  // namespace
}  // namespace kavrin::d3d8
