// Fixed-function programs drawn on Mesa: one quad into a 64 x 64 target, uniforms set by name,
// pixels compared with values worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "d3d8/shader_ffp.h"
#include "tests/support/gles_fixture.h"

namespace kavrin::d3d8 {
namespace {

using test::color_attrib;
using test::float_attrib;
using test::GlesContext;
using test::RenderTarget;
using Rgba = RenderTarget::Rgba;

// With 64 pixels, clip coordinates of -0.5 and 0.5 fall on the pixel borders 16 and 48.
constexpr int kSize = 64;

class FfpPixels : public ::testing::Test {
 protected:
  // Each test draws into its own cleared target. The assertions are fatal, so a test body does not
  // run without a context or a complete target.
  void SetUp() override {
    std::string error;
    ctx_ = GlesContext::get(&error);
    ASSERT_NE(ctx_, nullptr) << error;
    target_ = std::make_unique<RenderTarget>(*ctx_, kSize, kSize);
    ASSERT_TRUE(target_->complete());
    target_->clear();
  }

  // The program of the device's recipe, with the uniforms of an untransformed, unlit scene.
  unsigned program_for(const DeviceState& state) {
    // The device state must be final before this call, since the recipe is built here; later
    // setters would not reach the program.
    FfpProgram texts = generate_ffp_program(build_ffp_recipe(state));
    auto build = ctx_->build_program(texts.vertex, texts.fragment);
    EXPECT_NE(build.program, 0u) << build.log;
    unsigned p = build.program;
    // Tests override these values after program_for returns. Uniforms left unset are zero in a
    // newly linked program, so ambient and emissive light add nothing.
    for (const char* m : {"u_world", "u_view", "u_inv_view", "u_proj"}) ctx_->uniform_matrix(p, m, kIdentity.data());
    ctx_->uniform(p, "u_y_flip", -1.0f);  // as program building sets it
    ctx_->uniform(p, "u_viewport", 0, 0, kSize, kSize);
    for (int i = 0; i < 4; ++i) ctx_->uniform_sampler(p, ("u_tex" + std::to_string(i)).c_str(), i, 0);
    return p;
  }

  static void expect_near(Rgba got, Rgba want, const char* where) {
    // One step of tolerance covers rounding: half intensity is 127.5, which may be stored as 127
    // or 128.
    EXPECT_LE(std::abs(got.r - want.r), 1) << where;
    EXPECT_LE(std::abs(got.g - want.g), 1) << where;
    EXPECT_LE(std::abs(got.b - want.b), 1) << where;
    EXPECT_LE(std::abs(got.a - want.a), 1) << where;
  }

  // A pretransformed quad from (x0, y0) to (x1, y1) in target pixels, top left first.
  static test::VertexAttrib screen_quad(float x0, float y0, float x1, float y1) {
    // Corners run top left, top right, bottom left, bottom right, and per-vertex data such as
    // texture coordinates must follow the same order. The trailing 1 is 1/w, so no perspective is
    // applied.
    return float_attrib(0, 4, {x0, y0, 0.5f, 1, x1, y0, 0.5f, 1, x0, y1, 0.5f, 1, x1, y1, 0.5f, 1});
  }
  // A quad in clip space at depth z, covering the middle half of the target.
  static test::VertexAttrib middle_quad(float z) {
    // Covers pixels 16 to 47 in both directions, so (17, 17) is inside and (4, 4) is not.
    return float_attrib(0, 3, {-0.5f, 0.5f, z, 0.5f, 0.5f, z, -0.5f, -0.5f, z, 0.5f, -0.5f, z});
  }

  // Borrowed: the fixture does not free it.
  GlesContext* ctx_ = nullptr;
  std::unique_ptr<RenderTarget> target_;
};

TEST_F(FfpPixels, PretransformedQuadTakesTheVertexColour) {
  DeviceState s = device_state_new(kSize, kSize, false);
  set_vertex_shader(s, 0x044);  // XYZRHW | DIFFUSE
  // Colour operation 1 in stage 0 leaves no active stage, so the vertex colour reaches the target
  // unchanged.
  set_texture_stage_state(s, 0, tss::kColorOp, 1);
  unsigned p = program_for(s);
  // Rows 16-31 and columns 8-39 of the Direct3D image, whose top row the target keeps first.
  ctx_->draw(p, {screen_quad(8, 16, 40, 32), color_attrib(2, std::vector<uint32_t>(4, 0xFF336699))});
  auto px = target_->read();
  // The vertex colour is a 0xAARRGGBB word whose bytes lie in memory as blue, green, red, alpha;
  // the shader's .bgra swizzle restores red to 0x33.
  const Rgba colour{0x33, 0x66, 0x99, 0xFF};
  const Rgba none{0, 0, 0, 0};
  EXPECT_EQ(target_->pixel(px, 8, 16), colour);
  EXPECT_EQ(target_->pixel(px, 39, 31), colour);
  EXPECT_EQ(target_->pixel(px, 20, 24), colour);
  // These four pixels lie just outside each edge. The quad ends at x = 40, so the centre of column
  // 39, at 39.5, is covered and that of column 40 is not.
  EXPECT_EQ(target_->pixel(px, 7, 24), none);
  EXPECT_EQ(target_->pixel(px, 40, 24), none);
  EXPECT_EQ(target_->pixel(px, 20, 15), none);
  EXPECT_EQ(target_->pixel(px, 20, 32), none);
  int inside = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) inside += target_->pixel(px, x, y) == colour;
  }
  // The exact count also catches holes and stray pixels that the samples above would miss.
  EXPECT_EQ(inside, 32 * 16);
}

TEST_F(FfpPixels, DirectionalLightStraightOnWithHalfDiffuseMaterial) {
  DeviceState s = device_state_new(kSize, kSize, false);
  set_vertex_shader(s, 0x012);  // XYZ | NORMAL
  Light light;
  light.type = 3;
  light.direction = {0, 0, 1};
  light.diffuse = {1, 1, 1, 1};
  set_light(s, 0, light);
  light_enable(s, 0, true);
  unsigned p = program_for(s);
  // A bare array name addresses element 0, the enabled light. The direction is negated to point at
  // the light, giving (0, 0, -1), which equals the normal: the cosine is 1 and the result 1 * 1 *
  // 0.5, about 128.
  ctx_->uniform(p, "u_light_dir", 0, 0, 1, 0);
  ctx_->uniform(p, "u_light_diffuse", 1, 1, 1, 1);
  ctx_->uniform(p, "u_mat_diffuse", 0.5f, 0.5f, 0.5f, 1.0f);
  ctx_->draw(p, {middle_quad(0.5f), float_attrib(1, 3, {0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1})});
  auto px = target_->read();
  expect_near(target_->pixel(px, 32, 32), {128, 128, 128, 255}, "centre");
  expect_near(target_->pixel(px, 17, 17), {128, 128, 128, 255}, "corner");
  EXPECT_EQ(target_->pixel(px, 4, 4), (Rgba{0, 0, 0, 0}));
}

TEST_F(FfpPixels, ModulateTextureWithDiffuse) {
  DeviceState s = device_state_new(kSize, kSize, false);
  set_vertex_shader(s, 0x144);  // XYZRHW | DIFFUSE | TEX1
  // This makes the recipe sample stage 0; the GL texture itself is bound by uniform_sampler below.
  set_texture(s, 0, 1);
  unsigned p = program_for(s);
  unsigned tex = ctx_->texture_rgba(1, 1, {200, 100, 50, 255});
  ctx_->uniform_sampler(p, "u_tex0", 0, tex);
  ctx_->draw(p, {screen_quad(0, 0, 64, 64), color_attrib(2, std::vector<uint32_t>(4, 0xFF808080)),
                 float_attrib(4, 4, {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1})});
  auto px = target_->read();
  // 0x80 is 128, so red is 200 * 128 / 255, about 100. Alpha is the texture's 255.
  expect_near(target_->pixel(px, 10, 50), {100, 50, 25, 255}, "modulated");
}

TEST_F(FfpPixels, AlphaTestGreaterDiscardsAtOrBelowTheReference) {
  DeviceState s = device_state_new(kSize, kSize, false);
  set_vertex_shader(s, 0x044);
  set_render_state(s, rs::kAlphaTestEnable, 1);
  set_render_state(s, rs::kAlphaFunc, 5);  // GREATER
  set_render_state(s, rs::kAlphaRef, 0x80);
  // Stage 0 has no texture and an untextured stage reads as 1.0, so alpha taken from it would keep
  // both halves.
  set_texture_stage_state(s, 0, tss::kAlphaArg1, 0);  // alpha from the vertex colour
  unsigned p = program_for(s);
  // The shader compares normalised alpha: 0x7F / 255 is about 0.498 and is dropped, 0x81 / 255
  // about 0.506 and is kept, against a reference of about 0.502.
  ctx_->uniform(p, "u_alpha_ref", 0x80 / 255.0f);
  ctx_->draw(p, {screen_quad(0, 0, 32, 64), color_attrib(2, std::vector<uint32_t>(4, 0x7FFF0000))});
  ctx_->draw(p, {screen_quad(32, 0, 64, 64), color_attrib(2, std::vector<uint32_t>(4, 0x81FF0000))});
  auto px = target_->read();
  EXPECT_EQ(target_->pixel(px, 16, 32), (Rgba{0, 0, 0, 0}));
  expect_near(target_->pixel(px, 48, 32), {255, 0, 0, 0x81}, "kept");
}

TEST_F(FfpPixels, LinearFogHalfWay) {
  DeviceState s = device_state_new(kSize, kSize, false);
  set_vertex_shader(s, 0x042);  // XYZ | DIFFUSE
  set_render_state(s, rs::kLighting, 0);
  set_render_state(s, rs::kFogEnable, 1);
  set_render_state(s, rs::kFogVertexMode, 3);  // LINEAR
  unsigned p = program_for(s);
  Matrix view = kIdentity;
  view[14] = 5;  // row 3 moves z by 5: the quad lies at view depth 5
  Matrix proj = kIdentity;
  // Scales depth 5 to 0.5, which the clip-space step turns into 0. With an identity projection it
  // would become 5 * 2 - 1 = 9, beyond w = 1, and the quad would be clipped away.
  proj[10] = 0.1f;
  ctx_->uniform_matrix(p, "u_view", view.data());
  ctx_->uniform_matrix(p, "u_proj", proj.data());
  // Start 0 and end 10 at depth 5 give (10 - 5) / 10 = 0.5, so red fog and the blue vertex colour
  // mix to about (128, 0, 128).
  ctx_->uniform(p, "u_fog_params", 0, 10, 1, 0);
  ctx_->uniform(p, "u_fog_color", 1, 0, 0, 1);
  ctx_->draw(p, {middle_quad(0), color_attrib(2, std::vector<uint32_t>(4, 0xFF0000FF))});
  auto px = target_->read();
  expect_near(target_->pixel(px, 32, 32), {128, 0, 128, 255}, "fogged");
}

}  // namespace
}  // namespace kavrin::d3d8
