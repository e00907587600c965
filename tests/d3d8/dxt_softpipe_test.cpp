// The DXT decoders against an independent one: Mesa's softpipe driver decodes the same random
// blocks uploaded with glCompressedTexImage2D, fetched texel by texel into an RGBA8 framebuffer
// on a surfaceless EGL context. (llvmpipe's sampler rounds interpolated values differently, so it
// is no reference.) Skipped where EGL, GLES 3 or S3TC are missing.
#if __has_include(<EGL/egl.h>) && __has_include(<GLES3/gl3.h>)
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "d3d8/texture.h"

namespace kavrin {
namespace {

#if __has_include(<EGL/egl.h>) && __has_include(<GLES3/gl3.h>) && !defined(__SANITIZE_ADDRESS__)

// The three S3TC formats are named here because GLES3/gl3.h does not declare them.
constexpr GLenum kCompressedRgbaDxt1 = 0x83F1;
constexpr GLenum kCompressedRgbaDxt3 = 0x83F2;
constexpr GLenum kCompressedRgbaDxt5 = 0x83F3;

struct Gl {
// Gives each pointer the type of the function the header declares, without linking to it. The
// names must match the list in make_context: one that is missing there stays null and crashes when
// called.
#define KAVRIN_GL(name) decltype(&::name) name = nullptr;
  KAVRIN_GL(glGetString)
  KAVRIN_GL(glGetError)
  KAVRIN_GL(glGenTextures)
  KAVRIN_GL(glBindTexture)
  KAVRIN_GL(glTexParameteri)
  KAVRIN_GL(glTexImage2D)
  KAVRIN_GL(glCompressedTexImage2D)
  KAVRIN_GL(glActiveTexture)
  KAVRIN_GL(glGenFramebuffers)
  KAVRIN_GL(glBindFramebuffer)
  KAVRIN_GL(glFramebufferTexture2D)
  KAVRIN_GL(glCheckFramebufferStatus)
  KAVRIN_GL(glCreateShader)
  KAVRIN_GL(glShaderSource)
  KAVRIN_GL(glCompileShader)
  KAVRIN_GL(glGetShaderiv)
  KAVRIN_GL(glCreateProgram)
  KAVRIN_GL(glAttachShader)
  KAVRIN_GL(glLinkProgram)
  KAVRIN_GL(glGetProgramiv)
  KAVRIN_GL(glUseProgram)
  KAVRIN_GL(glGetUniformLocation)
  KAVRIN_GL(glUniform1i)
  KAVRIN_GL(glGenVertexArrays)
  KAVRIN_GL(glBindVertexArray)
  KAVRIN_GL(glViewport)
  KAVRIN_GL(glDrawArrays)
  KAVRIN_GL(glReadPixels)
  KAVRIN_GL(glPixelStorei)
#undef KAVRIN_GL
};

// A softpipe context made current on this thread, or the reason there is none.
struct SoftpipeContext {
  Gl gl;
  // Empty once make_context has succeeded; otherwise the text the test is skipped with.
  std::string missing;
  GLuint program = 0;
};

// Builds the context step by step. Each failure uses a comma expression to store the reason and
// then return c, so the caller has to test missing before it touches gl or program. On success the
// context stays current, which softpipe_decode relies on.
SoftpipeContext make_context() {
  SoftpipeContext c;
  // Mesa reads these variables when it picks a driver, so they must be set before EGL is
  // initialised.
  setenv("GALLIUM_DRIVER", "softpipe", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return c.missing = "no libEGL.so.1", c;
  auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl, "eglGetProcAddress"));
  if (!get_proc) return c.missing = "no eglGetProcAddress", c;
#define KAVRIN_EGL(type, name) auto name = reinterpret_cast<type>(get_proc(#name))
  KAVRIN_EGL(PFNEGLGETPLATFORMDISPLAYEXTPROC, eglGetPlatformDisplayEXT);
  KAVRIN_EGL(PFNEGLINITIALIZEPROC, eglInitialize);
  KAVRIN_EGL(PFNEGLBINDAPIPROC, eglBindAPI);
  KAVRIN_EGL(PFNEGLCREATECONTEXTPROC, eglCreateContext);
  KAVRIN_EGL(PFNEGLMAKECURRENTPROC, eglMakeCurrent);
#undef KAVRIN_EGL
  if (!eglGetPlatformDisplayEXT || !eglInitialize || !eglBindAPI || !eglCreateContext || !eglMakeCurrent) {
    return c.missing = "EGL entry points missing", c;
  }
  // The surfaceless platform needs no window system. Without a surface there is no default
  // framebuffer to draw to, so softpipe_decode renders into a texture.
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return c.missing = "no EGL display", c;
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    return c.missing = "no GLES 3 context", c;
  }
// Expands to two statements, the second returning from make_context at the first function that
// cannot be found.
#define KAVRIN_GL(name)                                                      \
  c.gl.name = reinterpret_cast<decltype(c.gl.name)>(get_proc(#name));       \
  if (!c.gl.name) return c.missing = "no " #name, c;
  KAVRIN_GL(glGetString) KAVRIN_GL(glGetError) KAVRIN_GL(glGenTextures) KAVRIN_GL(glBindTexture)
  KAVRIN_GL(glTexParameteri) KAVRIN_GL(glTexImage2D) KAVRIN_GL(glCompressedTexImage2D) KAVRIN_GL(glActiveTexture)
  KAVRIN_GL(glGenFramebuffers) KAVRIN_GL(glBindFramebuffer) KAVRIN_GL(glFramebufferTexture2D)
  KAVRIN_GL(glCheckFramebufferStatus) KAVRIN_GL(glCreateShader) KAVRIN_GL(glShaderSource)
  KAVRIN_GL(glCompileShader) KAVRIN_GL(glGetShaderiv) KAVRIN_GL(glCreateProgram) KAVRIN_GL(glAttachShader)
  KAVRIN_GL(glLinkProgram) KAVRIN_GL(glGetProgramiv) KAVRIN_GL(glUseProgram) KAVRIN_GL(glGetUniformLocation)
  KAVRIN_GL(glUniform1i) KAVRIN_GL(glGenVertexArrays) KAVRIN_GL(glBindVertexArray) KAVRIN_GL(glViewport)
  KAVRIN_GL(glDrawArrays) KAVRIN_GL(glReadPixels) KAVRIN_GL(glPixelStorei)
#undef KAVRIN_GL
  const char* renderer = reinterpret_cast<const char*>(c.gl.glGetString(GL_RENDERER));
  // The environment variables are only a request, so the renderer string decides; another driver
  // may round differently and would give false mismatches.
  if (!renderer || std::string(renderer).find("softpipe") == std::string::npos) {
    return c.missing = std::string("renderer is not softpipe: ") + (renderer ? renderer : "?"), c;
  }
  const char* extensions = reinterpret_cast<const char*>(c.gl.glGetString(GL_EXTENSIONS));
  if (!extensions || !std::strstr(extensions, "GL_EXT_texture_compression_s3tc")) return c.missing = "no S3TC", c;

  // Three vertices without a buffer: ids 0, 1 and 2 give p = (0,0), (2,0) and (0,2), hence corners
  // (-1,-1), (3,-1) and (-1,3), one triangle that covers the whole viewport.
  const char* vs = "#version 300 es\n"
                   "void main() {\n"
                   "  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                   "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                   "}\n";
  // gl_FragCoord holds pixel centres, so 0.5 truncates to texel 0; texelFetch reads that texel
  // without filtering.
  const char* fs = "#version 300 es\n"
                   "precision highp float;\n"
                   "uniform highp sampler2D u_tex;\n"
                   "out vec4 o;\n"
                   "void main() { o = texelFetch(u_tex, ivec2(gl_FragCoord.xy), 0); }\n";
  // Returns 0 on failure, a value that is never a valid shader name.
  auto compile = [&](GLenum kind, const char* text) {
    GLuint s = c.gl.glCreateShader(kind);
    c.gl.glShaderSource(s, 1, &text, nullptr);
    c.gl.glCompileShader(s);
    GLint ok = 0;
    c.gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    return ok ? s : 0;
  };
  GLuint v = compile(GL_VERTEX_SHADER, vs), f = compile(GL_FRAGMENT_SHADER, fs);
  if (!v || !f) return c.missing = "shader compile failed", c;
  c.program = c.gl.glCreateProgram();
  c.gl.glAttachShader(c.program, v);
  c.gl.glAttachShader(c.program, f);
  c.gl.glLinkProgram(c.program);
  GLint linked = 0;
  c.gl.glGetProgramiv(c.program, GL_LINK_STATUS, &linked);
  if (!linked) return c.missing = "program link failed", c;
  return c;
}

// The RGBA8 bytes softpipe decodes from the blocks, top row first like ours.
std::vector<uint8_t> softpipe_decode(SoftpipeContext& c, GLenum internal_format, uint32_t width, uint32_t height,
                                     const std::vector<uint8_t>& blocks) {
  Gl& gl = c.gl;
  GLuint textures[2];
  gl.glGenTextures(2, textures);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, textures[0]);
  // The default minifying filter expects mipmaps; with one level uploaded the texture would be
  // incomplete and not yield its texels.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glCompressedTexImage2D(GL_TEXTURE_2D, 0, internal_format, GLsizei(width), GLsizei(height), 0,
                            GLsizei(blocks.size()), blocks.data());
  gl.glBindTexture(GL_TEXTURE_2D, textures[1]);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                  nullptr);
  GLuint framebuffer;
  gl.glGenFramebuffers(1, &framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[1], 0);
  EXPECT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  // Unit 0 still holds the target texture. Without this bind the shader would read the texture it
  // is drawing into.
  gl.glBindTexture(GL_TEXTURE_2D, textures[0]);
  GLuint vertex_array;
  gl.glGenVertexArrays(1, &vertex_array);
  gl.glBindVertexArray(vertex_array);
  gl.glUseProgram(c.program);
  gl.glUniform1i(gl.glGetUniformLocation(c.program, "u_tex"), 0);
  gl.glViewport(0, 0, GLsizei(width), GLsizei(height));
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Fragment row y fetched texel row y: the rows come back in image order.
  gl.glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
  return pixels;
}

// Random blocks; half of them with colour0 <= colour1 (and a0 <= a1), some with equal values.
std::vector<uint8_t> random_blocks(uint32_t dxt, size_t count, std::mt19937& rng) {
  // A DXT1 block is 8 bytes of colour; DXT3 and DXT5 put 8 bytes of alpha before it, so their
  // colours begin at byte 8.
  const size_t size = dxt == 1 ? 8 : 16;
  std::vector<uint8_t> data(count * size);
  for (auto& b : data) b = uint8_t(rng());
  for (size_t i = 0; i < count; ++i) {
    uint8_t* block = data.data() + i * size;
    uint8_t* colour = size == 16 ? block + 8 : block;
    const uint16_t c0 = uint16_t(colour[0] | colour[1] << 8), c1 = uint16_t(colour[2] | colour[3] << 8);
    const bool low_first = i % 2 == 1;
    // Swaps when the order is not the wanted one: for odd i, c0 = 0x8000 and c1 = 0x1000 change
    // places. In DXT1 the order selects the mode, four colours when c0 > c1, otherwise three and
    // transparent black.
    if ((c0 > c1) == low_first) std::swap_ranges(colour, colour + 2, colour + 2);
    // Done after the swap, so blocks 3, 10, 17 and so on have equal colours whatever order was
    // asked for.
    if (i % 7 == 3) std::memcpy(colour + 2, colour, 2);
    if (dxt == 5) {
      // Blocks with i % 4 of 0 or 1 end with a0 <= a1, the others with a0 above a1 unless both are
      // equal. Together with the odd-even colour order, four neighbouring blocks aim at the four
      // combinations. DXT5 interpolates eight alphas when a0 > a1, else six plus 0 and 255.
      if ((block[0] > block[1]) == (i % 4 < 2)) std::swap(block[0], block[1]);
      if (i % 11 == 5) block[1] = block[0];
    }
  }
  return data;
}

TEST(DxtSoftpipe, RandomBlocksDecodeByteForByteAsSoftpipeDecodesThem) {
  SoftpipeContext c = make_context();
  if (!c.missing.empty()) GTEST_SKIP() << c.missing;
  // A fixed seed makes a mismatch repeatable; the three formats draw from it in turn, so their
  // blocks depend on this order.
  std::mt19937 rng(0xD7C5);
  struct Case {
    uint32_t dxt;
    uint32_t format;
    GLenum gl_format;
  } cases[] = {{1, kFmtDxt1, kCompressedRgbaDxt1}, {3, kFmtDxt3, kCompressedRgbaDxt3}, {5, kFmtDxt5, kCompressedRgbaDxt5}};
  for (const Case& k : cases) {
    const uint32_t width = 64, height = 48;
    // Blocks are 4 x 4 pixels, so 64 x 48 needs 16 * 12 = 192 of them.
    std::vector<uint8_t> blocks = random_blocks(k.dxt, (width / 4) * (height / 4), rng);
    auto ours = decode_to_rgba8(k.format, width, height, 0, blocks, nullptr, {});
    ASSERT_TRUE(ours.ok());
    std::vector<uint8_t> theirs = softpipe_decode(c, k.gl_format, width, height, blocks);
    ASSERT_EQ(ours->bytes.size(), theirs.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < theirs.size(); i += 4) {
      if (std::memcmp(ours->bytes.data() + i, theirs.data() + i, 4) == 0) continue;
      // Only the first five differing pixels per format are printed; the total is still counted
      // for the check below.
      if (++mismatches <= 5) {
        ADD_FAILURE() << "DXT" << k.dxt << " pixel " << (i / 4) % width << "," << (i / 4) / width << ": ours "
                      << int(ours->bytes[i]) << " " << int(ours->bytes[i + 1]) << " " << int(ours->bytes[i + 2])
                      << " " << int(ours->bytes[i + 3]) << ", softpipe " << int(theirs[i]) << " "
                      << int(theirs[i + 1]) << " " << int(theirs[i + 2]) << " " << int(theirs[i + 3]);
      }
    }
    EXPECT_EQ(mismatches, 0u) << "DXT" << k.dxt;
  }
}

#else

// Keeps the same test name, so that builds without the comparison show it as skipped instead of
// lacking it.
TEST(DxtSoftpipe, RandomBlocksDecodeByteForByteAsSoftpipeDecodesThem) {
  GTEST_SKIP() << "no EGL and GLES 3 headers in this build, or a sanitizer build";
}

#endif

}  // namespace
}  // namespace kavrin
