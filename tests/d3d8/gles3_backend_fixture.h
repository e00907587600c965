// A GLES backend on Mesa (EGL surfaceless) for the backend and draw tests: made through the
// counting lookup with a fresh device state, and GL put back to its defaults afterwards, so the
// tests of either file can run after one another in one process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "d3d8/gles3_backend.h"
#include "d3d8/gles3_draw.h"
#include "d3d8/state.h"
#include "tests/d3d8/gl_counter.h"
#include "tests/support/gles_fixture.h"

namespace kavrin::d3d8::test {

inline constexpr uint32_t kTargetWidth = 64;
inline constexpr uint32_t kTargetHeight = 48;

// The backend's loader of its own GL library: none here, GL comes through the lookup.
inline void* no_library(const char*) { return nullptr; }
inline void no_close(void*) {}

class GlesBackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ctx_ = ::kavrin::test::GlesContext::get(&why);
    if (!ctx_) GTEST_SKIP() << "no GLES 3 context: " << why;
    set_counted_lookup_target(ctx_->proc_lookup());
    GlCalls::max_texture_size = GlCalls::max_renderbuffer_size = 0;
    GlCalls::fail_compiles = false;
    auto made = gles3_backend_new(counting_lookup, nullptr, std::nullopt, GlLoader{no_library, nullptr, no_close});
    ASSERT_TRUE(made) << made.error();
    b_ = std::move(*made);
    state_ = device_state_new(kTargetWidth, kTargetHeight, false);
    set_render_state(state_, rs::kLighting, 0);
    GlCalls::logging = true;
    GlCalls::clear();
  }

  void TearDown() override {
    GlCalls::record_args = false;
    GlCalls::context_thread = {};
    if (!ctx_) return;
    b_.reset();
    // Back to the GL defaults: capabilities off, every write mask open, nothing bound, no error
    // pending.
    const auto& gl = ctx_->api();
    for (gl::GLenum cap : {0x0B71u, 0x0BE2u, 0x0B44u, 0x0B90u, 0x0C11u}) gl.Disable(cap);
    auto lookup = ctx_->proc_lookup();
    reinterpret_cast<void (*)(uint8_t, uint8_t, uint8_t, uint8_t)>(lookup("glColorMask"))(1, 1, 1, 1);
    reinterpret_cast<void (*)(uint8_t)>(lookup("glDepthMask"))(1);
    reinterpret_cast<void (*)(uint32_t)>(lookup("glStencilMask"))(0xFFFFFFFF);
    gl.ActiveTexture(0x84C0);
    gl.BindFramebuffer(0x8D40, 0);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    while (gl.GetError() != 0) continue;
  }

  Rgba8Image frame() {
    auto image = read_back_frame(*b_);
    EXPECT_TRUE(image);
    return image ? *image : Rgba8Image{};
  }

  ::kavrin::test::GlesContext* ctx_ = nullptr;
  std::unique_ptr<Gles3Backend> b_;
  DeviceState state_;
};

}  // namespace kavrin::d3d8::test
