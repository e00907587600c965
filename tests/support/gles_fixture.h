// OpenGL ES 3 for tests: Mesa on EGL surfaceless, loaded with dlopen, GL entry points through
// eglGetProcAddress, rendering into the test's own framebuffer. Mesa's shader cache goes to a
// folder the process owns and removes at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrin::test {

namespace gl {
using GLenum = uint32_t;
using GLuint = uint32_t;
using GLint = int32_t;
using GLsizei = int32_t;
using GLfloat = float;
using GLboolean = uint8_t;
using GLbitfield = uint32_t;
using GLchar = char;
using GLsizeiptr = intptr_t;

inline constexpr GLenum kVertexShader = 0x8B31;
inline constexpr GLenum kFragmentShader = 0x8B30;
inline constexpr GLenum kCompileStatus = 0x8B81;
inline constexpr GLenum kLinkStatus = 0x8B82;
inline constexpr GLenum kInfoLogLength = 0x8B84;
inline constexpr GLenum kFramebuffer = 0x8D40;
inline constexpr GLenum kRenderbuffer = 0x8D41;
inline constexpr GLenum kColorAttachment0 = 0x8CE0;
inline constexpr GLenum kDepthStencilAttachment = 0x821A;
inline constexpr GLenum kDepth24Stencil8 = 0x88F0;
inline constexpr GLenum kFramebufferComplete = 0x8CD5;
inline constexpr GLenum kTexture2D = 0x0DE1;
inline constexpr GLenum kTexture0 = 0x84C0;
inline constexpr GLenum kRgba = 0x1908;
inline constexpr GLenum kRgba8 = 0x8058;
inline constexpr GLenum kUnsignedByte = 0x1401;
inline constexpr GLenum kFloat = 0x1406;
inline constexpr GLenum kTextureMagFilter = 0x2800;
inline constexpr GLenum kTextureMinFilter = 0x2801;
inline constexpr GLenum kTextureWrapS = 0x2802;
inline constexpr GLenum kTextureWrapT = 0x2803;
inline constexpr GLenum kNearest = 0x2600;
inline constexpr GLenum kLinear = 0x2601;
inline constexpr GLenum kClampToEdge = 0x812F;
inline constexpr GLenum kArrayBuffer = 0x8892;
inline constexpr GLenum kStaticDraw = 0x88E4;
inline constexpr GLenum kTriangles = 0x0004;
inline constexpr GLenum kTriangleStrip = 0x0005;
inline constexpr GLenum kDepthTest = 0x0B71;
inline constexpr GLenum kBlend = 0x0BE2;
inline constexpr GLenum kCullFace = 0x0B44;
inline constexpr GLenum kPackAlignment = 0x0D05;
inline constexpr GLenum kUnpackAlignment = 0x0CF5;
inline constexpr GLenum kRenderer = 0x1F01;
inline constexpr GLenum kVersion = 0x1F02;
inline constexpr GLenum kMaxVertexAttribs = 0x8869;
inline constexpr GLbitfield kColorBufferBit = 0x4000;
inline constexpr GLbitfield kDepthBufferBit = 0x0100;
inline constexpr GLbitfield kStencilBufferBit = 0x0400;
}  // namespace gl

// The GLES entry points the tests use.
struct GlesApi {
  using GLenum = gl::GLenum;
  using GLuint = gl::GLuint;
  using GLint = gl::GLint;
  using GLsizei = gl::GLsizei;
  using GLfloat = gl::GLfloat;
  using GLboolean = gl::GLboolean;
  using GLchar = gl::GLchar;

  GLuint (*CreateShader)(GLenum);
  void (*ShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*);
  void (*CompileShader)(GLuint);
  void (*GetShaderiv)(GLuint, GLenum, GLint*);
  void (*GetShaderInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*);
  void (*DeleteShader)(GLuint);
  GLuint (*CreateProgram)();
  void (*AttachShader)(GLuint, GLuint);
  void (*LinkProgram)(GLuint);
  void (*GetProgramiv)(GLuint, GLenum, GLint*);
  void (*GetProgramInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*);
  void (*DeleteProgram)(GLuint);
  void (*UseProgram)(GLuint);
  GLint (*GetUniformLocation)(GLuint, const GLchar*);
  void (*Uniform1i)(GLint, GLint);
  void (*Uniform1f)(GLint, GLfloat);
  void (*Uniform4fv)(GLint, GLsizei, const GLfloat*);
  void (*UniformMatrix4fv)(GLint, GLsizei, GLboolean, const GLfloat*);
  void (*GenFramebuffers)(GLsizei, GLuint*);
  void (*DeleteFramebuffers)(GLsizei, const GLuint*);
  void (*BindFramebuffer)(GLenum, GLuint);
  void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
  void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
  GLenum (*CheckFramebufferStatus)(GLenum);
  void (*GenRenderbuffers)(GLsizei, GLuint*);
  void (*DeleteRenderbuffers)(GLsizei, const GLuint*);
  void (*BindRenderbuffer)(GLenum, GLuint);
  void (*RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei);
  void (*GenTextures)(GLsizei, GLuint*);
  void (*DeleteTextures)(GLsizei, const GLuint*);
  void (*BindTexture)(GLenum, GLuint);
  void (*ActiveTexture)(GLenum);
  void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
  void (*TexParameteri)(GLenum, GLenum, GLint);
  void (*PixelStorei)(GLenum, GLint);
  void (*GenBuffers)(GLsizei, GLuint*);
  void (*DeleteBuffers)(GLsizei, const GLuint*);
  void (*BindBuffer)(GLenum, GLuint);
  void (*BufferData)(GLenum, gl::GLsizeiptr, const void*, GLenum);
  void (*GenVertexArrays)(GLsizei, GLuint*);
  void (*DeleteVertexArrays)(GLsizei, const GLuint*);
  void (*BindVertexArray)(GLuint);
  void (*VertexAttribPointer)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*);
  void (*EnableVertexAttribArray)(GLuint);
  void (*DisableVertexAttribArray)(GLuint);
  void (*VertexAttrib4f)(GLuint, GLfloat, GLfloat, GLfloat, GLfloat);
  void (*DrawArrays)(GLenum, GLint, GLsizei);
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*Clear)(gl::GLbitfield);
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
  void (*Finish)();
  GLenum (*GetError)();
  void (*GetIntegerv)(GLenum, GLint*);
  const uint8_t* (*GetString)(GLenum);
};

// One vertex attribute of a draw: `bytes` holds one value per vertex, tightly packed.
struct VertexAttrib {
  uint32_t location = 0;
  int components = 4;
  gl::GLenum type = gl::kFloat;
  bool normalized = false;
  std::vector<uint8_t> bytes;
};
VertexAttrib float_attrib(uint32_t location, int components, const std::vector<float>& values);
// D3DCOLOR values as a shader sees them: four normalized bytes in memory order B, G, R, A.
VertexAttrib color_attrib(uint32_t location, const std::vector<uint32_t>& colors);

struct ProgramBuild {
  gl::GLuint program = 0;  // 0 when compiling or linking failed
  std::string log;         // the failing stage and GL's log
};

// An RGBA8 colour texture with a depth-stencil buffer, bound as the draw framebuffer.
class RenderTarget;

class GlesContext {
 public:
  // The process's context, made current on the calling thread at the first call. Null, with
  // the reason in `error`, when EGL or GLES 3 cannot be had.
  static GlesContext* get(std::string* error = nullptr);

  const GlesApi& api() const { return gl_; }
  // eglGetProcAddress, for code that loads its own entry points.
  void* (*proc_lookup() const)(const char*) { return proc_lookup_; }
  std::string renderer() const;

  // Compiles and links; the program is deleted again unless `keep`.
  ProgramBuild build_program(const std::string& vertex, const std::string& fragment, bool keep = true);
  // An RGBA texture of width x height (rows bottom-up as GL takes them).
  gl::GLuint texture_rgba(int width, int height, const std::vector<uint8_t>& rgba, bool linear = false);
  // Draws vertex_count vertices as a triangle strip with `program` into the bound framebuffer.
  void draw(gl::GLuint program, const std::vector<VertexAttrib>& attribs, int vertex_count = 4,
            gl::GLenum mode = gl::kTriangleStrip);

  // Uniform setters by name; false when the program has no such active uniform.
  bool uniform(gl::GLuint program, const char* name, float x);
  bool uniform(gl::GLuint program, const char* name, float x, float y, float z, float w);
  bool uniform_vec4s(gl::GLuint program, const char* name, const std::vector<float>& values);
  bool uniform_matrix(gl::GLuint program, const char* name, const float* row_major_16, int count = 1);
  bool uniform_sampler(gl::GLuint program, const char* name, int unit, gl::GLuint texture);

 private:
  GlesContext() = default;
  bool init(std::string* error);

  GlesApi gl_{};
  void* (*proc_lookup_)(const char*) = nullptr;
  void* egl_lib_ = nullptr;
  void* display_ = nullptr;
  void* context_ = nullptr;
  gl::GLuint vao_ = 0;
  gl::GLuint vbo_ = 0;
};

class RenderTarget {
 public:
  RenderTarget(GlesContext& ctx, int width, int height);
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  bool complete() const { return complete_; }
  void bind();
  // Clears colour to (r, g, b, a), depth to 1 and stencil to 0.
  void clear(float r = 0, float g = 0, float b = 0, float a = 0);
  // RGBA bytes, rows in the order GL reads them (row 0 is GL's bottom row).
  std::vector<uint8_t> read();
  struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
  };
  Rgba pixel(const std::vector<uint8_t>& rgba, int x, int row) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  GlesContext& ctx_;
  int width_;
  int height_;
  gl::GLuint fbo_ = 0;
  gl::GLuint color_ = 0;
  gl::GLuint depth_ = 0;
  bool complete_ = false;
};

}  // namespace kavrin::test
