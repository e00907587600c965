// The offscreen target and its read-back.
#include <algorithm>
#include <cstdio>

#include "d3d8/gles3_draw.h"

namespace kavrin::d3d8 {
namespace {

// Owns the life of the offscreen framebuffer, with its colour texture and depth-stencil
// renderbuffer, and copies its pixels out. ensure_offscreen_target keeps a target of the right
// size; otherwise it deletes the old objects, builds new ones and stores their names and size in
// the backend. read_back_frame relies on that stored size. Binds that go through cache_state must
// keep it true, and deletion has to clear entries for names that are going away.
constexpr gl::GLenum kFramebuffer = 0x8D40;
constexpr gl::GLenum kRenderbuffer = 0x8D41;
constexpr gl::GLenum kTexture2D = 0x0DE1;
constexpr gl::GLenum kRgba8 = 0x8058;
constexpr gl::GLenum kRgba = 0x1908;
constexpr gl::GLenum kUnsignedByte = 0x1401;
constexpr gl::GLenum kLinear = 0x2601;
constexpr gl::GLenum kClampToEdge = 0x812F;
constexpr gl::GLenum kMinFilter = 0x2801;
constexpr gl::GLenum kMagFilter = 0x2800;
constexpr gl::GLenum kWrapS = 0x2802;
constexpr gl::GLenum kWrapT = 0x2803;
constexpr gl::GLenum kDepth24Stencil8 = 0x88F0;
constexpr gl::GLenum kColorAttachment0 = 0x8CE0;
constexpr gl::GLenum kDepthStencilAttachment = 0x821A;
constexpr gl::GLenum kFramebufferComplete = 0x8CD5;
constexpr gl::GLenum kMaxRenderbufferSize = 0x84E8;
constexpr gl::GLenum kPackAlignment = 0x0D05;

// The largest side both the texture and the renderbuffer can take.
uint32_t target_side_limit(const Gles3Backend& b) {
  // Both start at 0 so that a query which writes nothing counts as no answer. With answers of 8192
  // and 4096 the limit is 4096; with neither, the backend's own texture limit is used.
  gl::GLint texture = 0, renderbuffer = 0;
  b.gl.glGetIntegerv(gl::kMaxTextureSize, &texture);
  b.gl.glGetIntegerv(kMaxRenderbufferSize, &renderbuffer);
  uint32_t limit = UINT32_MAX;
  if (texture > 0) limit = std::min(limit, uint32_t(texture));
  if (renderbuffer > 0) limit = std::min(limit, uint32_t(renderbuffer));
  return limit == UINT32_MAX ? std::max<uint32_t>(b.max_texture_side, 1) : limit;
}

// Whether the current target already has this size; binds it when so.
bool reuse_offscreen_target(Gles3Backend& b, uint32_t width, uint32_t height) {
  if (b.offscreen_framebuffer == 0 || b.offscreen_width != width || b.offscreen_height != height) return false;
  bind_framebuffer(b, b.offscreen_framebuffer);
  return true;
}

// GL may hand a deleted name out again. A cache entry still holding it would then match the new
// object and its bind would be skipped, so entries are cleared before the delete. The stored size
// stays, but a framebuffer name of 0 marks it as void.
void delete_offscreen_target(Gles3Backend& b) {
  const GlFunctions& gl = b.gl;
  if (b.offscreen_framebuffer != 0) {
    if (b.cache_state.framebuffer == b.offscreen_framebuffer) b.cache_state.framebuffer.reset();
    gl.glDeleteFramebuffers(1, &b.offscreen_framebuffer);
    b.offscreen_framebuffer = 0;
  }
  if (b.offscreen_color != 0) {
    for (auto& bound : b.cache_state.bound_textures)
      if (bound == b.offscreen_color) bound.reset();
    gl.glDeleteTextures(1, &b.offscreen_color);
    b.offscreen_color = 0;
  }
  if (b.offscreen_depth_stencil != 0) {
    gl.glDeleteRenderbuffers(1, &b.offscreen_depth_stencil);
    b.offscreen_depth_stencil = 0;
  }
}

// Leaves texture unit 0 active with nothing bound to it, and the cache says so.
uint32_t make_offscreen_color(Gles3Backend& b, uint32_t width, uint32_t height) {
  const GlFunctions& gl = b.gl;
  uint32_t color = 0;
  gl.glGenTextures(1, &color);
  activate_texture_unit(b, 0);
  if (b.cache_state.bound_textures[0] != color) {
    gl.glBindTexture(kTexture2D, color);
    b.cache_state.bound_textures[0] = color;
  }
  // GL's default minifying filter expects mipmaps, and without them this single-level texture
  // would be incomplete when sampled.
  gl.glTexParameteri(kTexture2D, kMinFilter, gl::GLint(kLinear));
  gl.glTexParameteri(kTexture2D, kMagFilter, gl::GLint(kLinear));
  gl.glTexParameteri(kTexture2D, kWrapS, gl::GLint(kClampToEdge));
  gl.glTexParameteri(kTexture2D, kWrapT, gl::GLint(kClampToEdge));
  // A null pointer reserves storage without filling it, so the contents are undefined until
  // something is drawn or cleared.
  gl.glTexImage2D(kTexture2D, 0, gl::GLint(kRgba8), gl::GLsizei(width), gl::GLsizei(height), 0, kRgba,
                  kUnsignedByte, nullptr);
  // Unbinding keeps the texture from staying on a sampling unit while draws render into it.
  if (b.cache_state.bound_textures[0] != 0u) {
    activate_texture_unit(b, 0);
    gl.glBindTexture(kTexture2D, 0);
    b.cache_state.bound_textures[0] = 0u;
  }
  return color;
}

// The renderbuffer binding is set directly, without the cache, and put back to 0 afterwards. One
// packed image serves both depth and stencil.
uint32_t make_offscreen_depth_stencil(Gles3Backend& b, uint32_t width, uint32_t height) {
  const GlFunctions& gl = b.gl;
  uint32_t depth_stencil = 0;
  gl.glGenRenderbuffers(1, &depth_stencil);
  gl.glBindRenderbuffer(kRenderbuffer, depth_stencil);
  gl.glRenderbufferStorage(kRenderbuffer, kDepth24Stencil8, gl::GLsizei(width), gl::GLsizei(height));
  gl.glBindRenderbuffer(kRenderbuffer, 0);
  return depth_stencil;
}

}  // namespace

void ensure_offscreen_target(Gles3Backend& b, uint32_t width, uint32_t height) {
  const GlFunctions& gl = b.gl;
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  if (reuse_offscreen_target(b, width, height)) return;
  // A back buffer beyond the driver's limits would get no storage at all, and a read-back of
  // its nominal size could ask for gigabytes.
  uint32_t limit = target_side_limit(b);
  if (width > limit || height > limit) {
    uint32_t w = std::min(width, limit), h = std::min(height, limit);
    std::fprintf(stderr, "[gles3] offscreen target %ux%u clamped to %ux%u\n", width, height, w, h);
    width = w;
    height = h;
    // A request for 10000x600 under a limit of 4096 fails the first size test on every call, since
    // the stored size is 4096x600. Without this second test the target would be rebuilt each time
    // and its contents lost.
    if (reuse_offscreen_target(b, width, height)) return;
  }

  delete_offscreen_target(b);
  const uint32_t color = make_offscreen_color(b, width, height);
  const uint32_t depth_stencil = make_offscreen_depth_stencil(b, width, height);

  uint32_t framebuffer = 0;
  gl.glGenFramebuffers(1, &framebuffer);
  // The attachment calls below act on the bound framebuffer, so this must come first.
  bind_framebuffer(b, framebuffer);
  gl.glFramebufferTexture2D(kFramebuffer, kColorAttachment0, kTexture2D, color, 0);
  gl.glFramebufferRenderbuffer(kFramebuffer, kDepthStencilAttachment, kRenderbuffer, depth_stencil);
  gl::GLenum status = gl.glCheckFramebufferStatus(kFramebuffer);
  // An incomplete framebuffer is only reported; its names are still stored below.
  if (status != kFramebufferComplete) std::fprintf(stderr, "[gles3] offscreen FBO incomplete: 0x%04x\n", status);

  // A new target starts with a viewport covering all of it. The reuse paths return earlier and
  // leave the viewport as it was.
  std::array<uint32_t, 4> full = {0, 0, width, height};
  if (b.cache_state.gl_viewport != full) {
    gl.glViewport(0, 0, gl::GLsizei(width), gl::GLsizei(height));
    b.cache_state.gl_viewport = full;
  }
  b.offscreen_framebuffer = framebuffer;
  b.offscreen_color = color;
  b.offscreen_depth_stencil = depth_stencil;
  b.offscreen_width = width;
  b.offscreen_height = height;
}

std::optional<Rgba8Image> read_back_frame(Gles3Backend& b) {
  if (b.offscreen_framebuffer == 0 || b.offscreen_width == 0 || b.offscreen_height == 0) return std::nullopt;
  Rgba8Image image;
  image.width = b.offscreen_width;
  image.height = b.offscreen_height;
  // The product is taken in 64 bits because 32768 * 32768 * 4 already overflows 32. The zero fill
  // defines the pixels even if the read fails.
  image.bytes.assign(uint64_t(image.width) * uint64_t(image.height) * 4, 0);
  // Only at exit: the cache is neither asked nor told.
  b.gl.glBindFramebuffer(kFramebuffer, b.offscreen_framebuffer);
  // Rows must follow each other without padding to fit the buffer. Under an alignment of 8, a
  // width of 3 would take 16 bytes a row instead of 12.
  b.gl.glPixelStorei(kPackAlignment, 1);
  b.gl.glReadPixels(0, 0, gl::GLsizei(image.width), gl::GLsizei(image.height), kRgba, kUnsignedByte,
                    image.bytes.data());
  return image;
}

}  // namespace kavrin::d3d8
