// Translated shaders drawn on Mesa into a 32x32 target; expected pixels computed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "d3d8/shader_asm.h"
#include "tests/d3d8/shader_assembler.h"
#include "tests/d3d8/shader_corpus.h"
#include "tests/support/gles_fixture.h"

namespace kavrin::d3d8 {
namespace {

using test::assemble_shader;
using test::color_attrib;
using test::float_attrib;
using test::GlesContext;
using test::ProgramBuild;
using test::RenderTarget;
using Rgba = RenderTarget::Rgba;
using gl_program_t = test::gl::GLuint;

// Small enough to check every pixel, and even, so that the middle of the target falls between
// pixels 15 and 16 and no pixel centre lies on it.
constexpr int kSize = 32;

// A full-target quad for the pass-through vertex shader: texture coordinates run from (0, 0) at
// the bottom-left to (1, 1) at the top-right.
const std::vector<float> kQuad = {-1, -1, 1, -1, -1, 1, 1, 1};
// Paired with kQuad by index: the corner at (-1, -1) gets (0, 0).
const std::vector<float> kQuadCoords = {0, 0, 1, 0, 0, 1, 1, 1};

::testing::AssertionResult near(Rgba got, Rgba want) {
  // One step of tolerance, because a value such as 0.5 * 255 = 127.5 may be stored as 127 or 128.
  auto close = [](int a, int b) { return std::abs(a - b) <= 1; };
  if (close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b) && close(got.a, want.a)) {
    return ::testing::AssertionSuccess();
  }
  // The casts make the 8-bit channels print as numbers and not as characters.
  return ::testing::AssertionFailure() << "got (" << int(got.r) << ", " << int(got.g) << ", " << int(got.b) << ", "
                                       << int(got.a) << ") want (" << int(want.r) << ", " << int(want.g) << ", "
                                       << int(want.b) << ", " << int(want.a) << ")";
}

// Gives each test a cleared, bound 32x32 target on the GLES context. A test builds a program, sets
// its uniforms, draws, and compares pixels read back from the target.
class ShaderPixels : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests use ctx_ and target_
  // without checking them.
  void SetUp() override {
    std::string error;
    ctx_ = GlesContext::get(&error);
    ASSERT_NE(ctx_, nullptr) << error;
    target_ = std::make_unique<RenderTarget>(*ctx_, kSize, kSize);
    ASSERT_TRUE(target_->complete());
    target_->bind();
    target_->clear();
  }

  // A translated pixel shader with the test's pass-through vertex shader; u_pc as given.
  gl_program_t pixel_program(const char* source, const std::vector<float>& pc = {}, uint8_t alpha = 0,
                             uint8_t fog = 0) {
    // Uses EXPECT and returns 0 on failure, because the ASSERT macros only work in functions that
    // return void.
    auto text = translate_ps_1_x(assemble_shader(source), alpha, fog);
    EXPECT_TRUE(text) << text.error();
    if (!text) return 0;
    const ProgramBuild build = ctx_->build_program(test::kTestVertexShader, *text);
    EXPECT_NE(build.program, 0u) << build.log << *text;
    // With pc left empty u_pc is not touched here; the alpha test relies on that and sets it
    // before each draw.
    if (!pc.empty()) EXPECT_TRUE(ctx_->uniform_vec4s(build.program, "u_pc", pc)) << source;
    return build.program;
  }

  // Draws over whatever the target holds and returns the whole of it. A caller that draws more
  // than once clears in between, or a discarded pixel would show the previous result. Location 1
  // is supplied only when diffuse is given.
  std::vector<uint8_t> draw_quad(gl_program_t program, const std::vector<float>& diffuse = {},
                                 const std::vector<float>& coords = kQuadCoords) {
    std::vector<test::VertexAttrib> attribs = {float_attrib(0, 2, kQuad), float_attrib(2, 2, coords)};
    if (!diffuse.empty()) attribs.push_back(float_attrib(1, 4, diffuse));
    ctx_->draw(program, attribs);
    return target_->read();
  }

  // Row 0 is the bottom of the target, as GL reads it back.
  Rgba at(const std::vector<uint8_t>& rgba, int x, int row) { return target_->pixel(rgba, x, row); }

  GlesContext* ctx_ = nullptr;
  std::unique_ptr<RenderTarget> target_;
};

TEST_F(ShaderPixels, M4x4PlacesTheQuadAndD3dColorKeepsItsChannels) {
  // One stream with a three-float position in v0 and a D3DCOLOR in v5, matching attribute
  // locations 0 and 5 in the draw below.
  const auto decl = parse_vertex_declaration(std::vector<uint32_t>{0x20000000, 0x40020000, 0x40040005, 0xFFFFFFFF});
  ASSERT_TRUE(decl);
  // m4x4 reads four consecutive registers, c4 to c7, one dot product for each output component. c0
  // to c3 are left zero, so a translation that started at the wrong register would not place the
  // quad.
  auto text = translate_vs_1_1(assemble_shader("vs_1_1\nm4x4 oPos, v0, c4\nmov oD0, v5"), *decl);
  ASSERT_TRUE(text) << text.error();
  const ProgramBuild build = ctx_->build_program(*text, test::kTestFragmentShader);
  ASSERT_NE(build.program, 0u) << build.log;
  ASSERT_TRUE(ctx_->uniform(build.program, "u_y_flip", -1.0f));
  // x' = x - 1, y' = y, z' = 0.5: the unit square lands on clip x -1..0, y 0..1, the top-left
  // quarter in Direct3D terms, which the y flip puts in GL rows 0-15.
  ASSERT_TRUE(ctx_->uniform_vec4s(build.program, "u_vc",
                                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // c0-c3
                                   1, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0, 1}));
  const uint32_t colour = 0x80C04020;  // A 0x80, R 0xC0, G 0x40, B 0x20
  // The position has three components and its w is filled in as 1. The x offset depends on this:
  // c4 = (1, 0, 0, -1) gives x * 1 + w * -1 = x - 1.
  ctx_->draw(build.program, {float_attrib(0, 3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}),
                             color_attrib(5, {colour, colour, colour, colour})});
  const auto rgba = target_->read();
  const Rgba inside{0xC0, 0x40, 0x20, 0x80};
  const Rgba clear{0, 0, 0, 0};
  for (int row = 0; row < kSize; ++row) {
    // Checks all 1024 pixels, so a quad that is shifted, flipped or one pixel too large fails as
    // surely as a wrong colour.
    for (int x = 0; x < kSize; ++x) {
      ASSERT_EQ(at(rgba, x, row), (x < 16 && row < 16) ? inside : clear) << x << ", " << row;
    }
  }
}

TEST_F(ShaderPixels, AddressRegisterRoundsHalfUp) {
  // mov a0.x rounds with floor(x + 0.5): 1.5 -> 2 selects c12, -1.5 -> -1 selects c9.
  auto text = translate_vs_1_1(assemble_shader("vs_1_1\nmov a0.x, c0.x\nmov oD0, c[a0.x + 10]\nmov oPos, v0"), {});
  ASSERT_TRUE(text) << text.error();
  const ProgramBuild build = ctx_->build_program(*text, test::kTestFragmentShader);
  ASSERT_NE(build.program, 0u) << build.log;
  ASSERT_TRUE(ctx_->uniform(build.program, "u_y_flip", -1.0f));
  // Sixteen registers, zeroed. c8 stays black and transparent, so rounding -1.5 down to -2 would
  // show up as a wrong pixel.
  std::vector<float> vc(4 * 16, 0.0f);
  for (int reg = 9; reg <= 12; ++reg) {
    // The red level identifies the register: c9 is 0.25, c10 is 0.5, c11 is 0.75 and c12 is 1.
    vc[4 * reg + 0] = (reg - 8) * 0.25f;
    vc[4 * reg + 3] = 1.0f;
  }
  // The third case, 0.49, gives floor(0.99) = 0 and selects c10, so plain rounding up would fail.
  // The offset of 10 in the shader keeps the negative index inside the filled registers.
  for (const auto& [x, selected] : {std::pair{1.5f, 12}, std::pair{-1.5f, 9}, std::pair{0.49f, 10}}) {
    vc[0] = x;
    ASSERT_TRUE(ctx_->uniform_vec4s(build.program, "u_vc", vc));
    target_->clear();
    ctx_->draw(build.program, {float_attrib(0, 2, kQuad)});
    EXPECT_TRUE(near(at(target_->read(), 5, 5), Rgba{uint8_t(std::lround((selected - 8) * 0.25 * 255)), 0, 0, 255}))
        << x;
  }
}

// pc is packed four floats to a register from c0 on; want is compared through near.
struct ColourCase {
  const char* source;
  std::vector<float> pc;
  Rgba want;
};

TEST_F(ShaderPixels, ArithmeticGivesHandComputedColours) {
  // In the lrp row, red is 0 + 0.25 * (1 - 0) = 0.25, stored as 64, and green is 0.5 + 0.5 * 0.5 =
  // 0.75, stored as 191. In the dp3 row the sum is 0.25 + 0.25 + 0.25 = 0.75, copied to all four
  // channels; the 9s in w would saturate it if they were counted.
  const ColourCase cases[] = {
      {"ps_1_1\nmov r0, c0", {1, 0.5f, 0, 1}, {255, 128, 0, 255}},
      // mix(c2, c1, c0) = c2 + c0 * (c1 - c2)
      {"ps_1_1\nlrp r0, c0, c1, c2", {0.25f, 0.5f, 0.75f, 1, 1, 1, 1, 1, 0, 0.5f, 1, 0}, {64, 191, 255, 255}},
      // Components above 0.5 take c1; 0.5 itself takes c2.
      {"ps_1_1\ncnd r0, c0, c1, c2", {0.25f, 0.75f, 0.5f, 0.6f, 1, 1, 1, 1, 0, 0, 0, 0}, {0, 255, 0, 255}},
      // Components at or above 0 take c1.
      {"ps_1_2\ncmp r0, c0, c1, c2", {-0.1f, 0, 0.3f, -1, 1, 1, 1, 1, 0.2f, 0, 0, 0.2f}, {51, 255, 255, 51}},
      {"ps_1_1\nmov r0.rg, c0\nmov r0.ba, c1", {1, 0.5f, 1, 1, 0, 0, 0.25f, 0.75f}, {255, 128, 64, 191}},
      {"ps_1_1\ndp3 r0, c0, c1", {0.5f, 0.25f, 0.5f, 9, 0.5f, 1, 0.5f, 9}, {191, 191, 191, 191}},
  };
  for (const ColourCase& c : cases) {
    const auto program = pixel_program(c.source, c.pc);
    // The colour is the same over the whole quad, so one pixel is enough; clearing first keeps the
    // previous case from standing in for a draw that produced nothing.
    target_->clear();
    EXPECT_TRUE(near(at(draw_quad(program), 10, 20), c.want)) << c.source;
  }
}

TEST_F(ShaderPixels, ModifiersShiftsAndDefGiveHandComputedColours) {
  // For add_sat, red is min(0.5 + 0.75, 1) - 0.5 = 0.5, stored as 128; without the clamp it would
  // be 191. _bx2 is 2 * (x - 0.5), so 0.625 becomes 0.25, or 64. In the 1-c0, -c1_bias row, green
  // is (1 - 1) - (0.25 - 0.5) = 0.25, or 64.
  const ColourCase cases[] = {
      {"ps_1_1\nmov_x2 r0, c0", {0.25f, 0.1f, 0.6f, 0.5f}, {128, 51, 255, 255}},
      {"ps_1_1\nmov_d2 r0, c0", {1, 0.5f, 0, 1}, {128, 64, 0, 128}},
      // Saturated 1.25 is 1 before the subtraction.
      {"ps_1_1\nadd_sat r1, c0, c1\nsub r0, r1, c2", {0.5f, 0.5f, 0.5f, 0.5f, 0.75f, -0.75f, 0.25f, 0, 0.5f, 0, 0, 0},
       {128, 0, 191, 128}},
      {"ps_1_1\nmov r0, c0_bx2", {0.75f, 0.5f, 1, 0.625f}, {128, 0, 255, 64}},
      {"ps_1_1\nadd r0, 1-c0, -c1_bias", {0.25f, 1, 0.5f, 0, 0.5f, 0.25f, 0.75f, 0.5f}, {191, 64, 64, 255}},
      // def replaces the uniform value for the rest of the shader.
      {"ps_1_1\ndef c0, 0, 1, 0.5, 1\nadd r0, c0, c1", {1, 0, 0, 1, 0, 0, 0, 0}, {0, 255, 128, 255}},
  };
  for (const ColourCase& c : cases) {
    const auto program = pixel_program(c.source, c.pc);
    target_->clear();
    EXPECT_TRUE(near(at(draw_quad(program), 10, 20), c.want)) << c.source;
  }
}

TEST_F(ShaderPixels, TextureStagesSampleTheirTexels) {
  // 2x2, nearest: texel rows bottom-up.
  const std::vector<uint8_t> texels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  const auto texture = ctx_->texture_rgba(2, 2, texels);
  // Indexed [row][column] with the bottom row first, the order in which the texels are uploaded.
  const Rgba want[2][2] = {{{255, 0, 0, 255}, {0, 255, 0, 255}}, {{0, 0, 255, 255}, {255, 255, 255, 128}}};
  // Both forms must sample stage 0 at t0: tex writes the colour into t0 itself, while texld names
  // a separate destination.
  for (const char* source : {"ps_1_1\ntex t0\nmov r0, t0", "ps_1_4\ntexld r0, t0"}) {
    const auto program = pixel_program(source);
    ASSERT_TRUE(ctx_->uniform_sampler(program, "u_tex0", 0, texture));
    target_->clear();
    const auto rgba = draw_quad(program);
    for (int ty = 0; ty < 2; ++ty) {
      for (int tx = 0; tx < 2; ++tx) {
        EXPECT_EQ(at(rgba, 8 + 16 * tx, 8 + 16 * ty), want[ty][tx]) << source << " texel " << tx << ", " << ty;
        // Each texel covers 16x16 pixels. The line above reads the middle of a block; this one
        // reads close to its edges, where linear filtering would blend in the neighbours.
        EXPECT_EQ(at(rgba, 1 + 16 * tx, 14 + 16 * ty), want[ty][tx]) << source << " texel " << tx << ", " << ty;
      }
    }
  }
}

TEST_F(ShaderPixels, Ps14TexcrdCopiesTheInterpolatedCoordinates) {
  const auto program = pixel_program("ps_1_4\ntexcrd r0.rgb, t0\nmov r0.a, c0", {0, 0, 0, 1});
  // The quad supplies two coordinates, so the third is 0 and blue is expected to be 0. Alpha comes
  // from c0, because texcrd writes only rgb here.
  const auto rgba = draw_quad(program);
  for (const auto& [x, row] : {std::pair{8, 24}, std::pair{0, 0}, std::pair{31, 17}}) {
    // Interpolation is evaluated at the pixel centre: for x = 8 it is 8.5 / 32 * 255 = 67.7,
    // stored as 68.
    const auto coord = [](int p) { return uint8_t(std::lround((p + 0.5) / kSize * 255)); };
    EXPECT_TRUE(near(at(rgba, x, row), Rgba{coord(x), coord(row), 0, 255})) << x << ", " << row;
  }
}

TEST_F(ShaderPixels, TexkillDiscardsWhereACoordinateIsNegative) {
  // Left half negative: ps_1_4 tests the interpolated set, ps_1_1 the register written before.
  const std::vector<float> coords = {-1, 0, 1, 0, -1, 1, 1, 1};
  // Red runs from 0 at the left to 1 at the right. Subtracting c1.r = 0.5 makes t1 change sign at
  // the middle, the same place where the coordinates of the ps_1_4 case do.
  const std::vector<float> diffuse = {0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1};
  for (const char* source : {"ps_1_4\ntexkill t0\nmov r0, c0", "ps_1_1\nsub t1, v0, c1\ntexkill t1\nmov r0, c0"}) {
    const auto program = pixel_program(source, {0, 1, 0, 1, 0.5f, 0, 0, 0});
    // Cleared to blue and drawn in green, so a discarded pixel differs from both a drawn one and a
    // black target.
    target_->clear(0, 0, 1, 1);
    const auto rgba = draw_quad(program, diffuse, coords);
    EXPECT_EQ(at(rgba, 4, 10), (Rgba{0, 0, 255, 255})) << source;
    EXPECT_EQ(at(rgba, 27, 10), (Rgba{0, 255, 0, 255})) << source;
  }
}

TEST_F(ShaderPixels, AlphaTestKeepsAndDiscardsAroundTheReference) {
  // One 8-bit step is 1 / 255. The third value lies 0.4 of a step above the reference and the
  // fourth 0.6, one on each side of the half-step tolerance.
  const float alphas[] = {0.25f, 0.5f, 0.5f + 0.4f / 255, 0.5f + 0.6f / 255, 0.75f};
  struct Case {
    uint8_t func;
    bool kept[5];
  };
  // Only EQUAL and NOTEQUAL use the tolerance. The ordered functions compare exactly, so at 0.4 of
  // a step above the reference both EQUAL and GREATER keep the pixel while LESSEQUAL drops it.
  const Case cases[] = {
      {2, {true, false, false, false, false}},  // LESS
      {3, {false, true, true, false, false}},   // EQUAL, within half a step
      {4, {true, true, false, false, false}},   // LESSEQUAL
      {5, {false, false, true, true, true}},    // GREATER
      {6, {true, false, false, true, true}},    // NOTEQUAL
      {7, {false, true, true, true, true}},     // GREATEREQUAL
  };
  for (const Case& c : cases) {
    const auto program = pixel_program("ps_1_1\nmov r0, c0", {}, c.func);
    ASSERT_TRUE(ctx_->uniform(program, "u_alpha_ref", 0.5f));
    for (size_t k = 0; k < std::size(alphas); ++k) {
      ASSERT_TRUE(ctx_->uniform_vec4s(program, "u_pc", {1, 1, 1, alphas[k]}));
      target_->clear();
      const Rgba got = at(draw_quad(program), 16, 16);
      // Red is read because a kept pixel writes 1 there whatever its alpha, while a discarded one
      // leaves the cleared 0.
      EXPECT_EQ(got.r, c.kept[k] ? 255 : 0) << "function " << int(c.func) << " alpha " << alphas[k];
    }
  }
}

TEST_F(ShaderPixels, FogBlendsTowardsTheFogColour) {
  const auto program = pixel_program("ps_1_1\nmov r0, c0", {1, 1, 1, 1}, 0, 1);
  ASSERT_TRUE(ctx_->uniform(program, "u_fog_color", 0, 0, 1, 1));
  // Drawn directly because draw_quad does not supply the fog factor at location 3.
  ctx_->draw(program, {float_attrib(0, 2, kQuad), float_attrib(3, 1, {0.25f, 0.25f, 0.25f, 0.25f})});
  // The factor is the share of the shader's colour: red is 0.25 * 1 + 0.75 * 0 = 0.25, stored as
  // 64, and blue is 0.25 + 0.75 = 1.
  EXPECT_TRUE(near(at(target_->read(), 16, 16), Rgba{64, 64, 255, 255}));
}

}  // namespace
}  // namespace kavrin::d3d8
