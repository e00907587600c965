// The GL test set-up itself: a context on Mesa, a program drawn into the test's framebuffer, and
// the validator's verdicts.
#include "tests/support/gles_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/glsl_check.h"

namespace kavrin::test {
namespace {

// Location 0 is where the test below feeds its attribute. It gives two floats per vertex, and GL
// fills the missing z with 0 and w with 1.
const char* kVertex = R"(#version 300 es
layout(location = 0) in vec4 a_pos;
void main() { gl_Position = a_pos; }
)";
const char* kFragment = R"(#version 300 es
precision highp float;
uniform vec4 u_color;
out vec4 frag_color;
void main() { frag_color = u_color; }
)";

TEST(GlesFixture, DrawsIntoItsOwnFramebufferOnMesa) {
  std::string error;
  GlesContext* ctx = GlesContext::get(&error);
  ASSERT_NE(ctx, nullptr) << error;
  EXPECT_NE(ctx->renderer().find("OpenGL ES 3"), std::string::npos) << ctx->renderer();
  RenderTarget target(*ctx, 16, 8);
  ASSERT_TRUE(target.complete());
  target.clear();
  ProgramBuild build = ctx->build_program(kVertex, kFragment);
  ASSERT_NE(build.program, 0u) << build.log;
  // Chosen to land on whole bytes: 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153.
  ASSERT_TRUE(ctx->uniform(build.program, "u_color", 0.2f, 0.4f, 0.6f, 1.0f));
  EXPECT_FALSE(ctx->uniform(build.program, "u_missing", 1.0f));
  // The left half of the target.
  ctx->draw(build.program, {float_attrib(0, 2, {-1, -1, 0, -1, -1, 1, 0, 1})});
  auto rgba = target.read();
  EXPECT_EQ(target.pixel(rgba, 0, 0), (RenderTarget::Rgba{51, 102, 153, 255}));
  EXPECT_EQ(target.pixel(rgba, 7, 7), (RenderTarget::Rgba{51, 102, 153, 255}));
  EXPECT_EQ(target.pixel(rgba, 8, 0), (RenderTarget::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(ctx->api().GetError(), 0u);
}

TEST(GlesFixture, CompileErrorsAndLimitsAreReported) {
  std::string error;
  GlesContext* ctx = GlesContext::get(&error);
  ASSERT_NE(ctx, nullptr) << error;
  ProgramBuild bad = ctx->build_program("#version 300 es\nvoid main() { gl_Position = x; }\n", kFragment);
  EXPECT_EQ(bad.program, 0u);
  // The log says which stage failed, as the fragment shader passed here is a good one.
  EXPECT_NE(bad.log.find("vertex shader"), std::string::npos) << bad.log;
  // The language allows any location; only the implementation's limit refuses this one.
  std::string far = "#version 300 es\nlayout(location = 4000) in vec4 a;\nvoid main() { gl_Position = a; }\n";
  EXPECT_EQ(glsl_check(GlslStage::Vertex, far), "");
  // The pair of checks shows that the validator judges the language alone; a shader it accepts can
  // still be refused by the driver.
  EXPECT_EQ(ctx->build_program(far, kFragment).program, 0u);
}

TEST(GlslCheck, ReportsEachFileOnItsOwn) {
  // Good and bad sources alternate, so an error that leaked into a neighbour's result would show.
  // Results come back in input order, with an empty string for a source that passed.
  auto results = glsl_check({{GlslStage::Vertex, kVertex},
                             {GlslStage::Fragment, "#version 300 es\nvoid main() { y = 1; }\n"},
                             {GlslStage::Fragment, kFragment},
                             {GlslStage::Vertex, "#version 300 es\nvoid main() { discard; }\n"}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "");
  EXPECT_NE(results[1].find("'y' : undeclared identifier"), std::string::npos) << results[1];
  EXPECT_EQ(results[2], "");
  EXPECT_NE(results[3].find("discard"), std::string::npos) << results[3];
}

}  // namespace
}  // namespace kavrin::test
