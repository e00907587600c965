/*
 * Opens an OpenGL ES 3 context through EGL without any window, and gives tests the means to build
 * shaders, draw and read pixels back. GlesContext::get comes first: it creates the one context of
 * the process and loads the GL functions that everything else calls. A RenderTarget then supplies
 * the framebuffer, since the context has none of its own, and GlesContext::draw renders into
 * whichever target is bound. The helpers share GL's current state (program, texture unit,
 * framebuffer) and mostly leave it changed, so the order of calls matters.
 */
#include "tests/support/gles_fixture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <type_traits>

namespace kavrin::test {
namespace {

// The EGL 1.5 entry points and values the context needs.
using EGLDisplay = void*;
using EGLConfig = void*;
using EGLContext = void*;
using EGLSurface = void*;
using EGLint = int32_t;
using EGLBoolean = unsigned int;
using EGLenum = unsigned int;
using EGLAttrib = intptr_t;

constexpr EGLenum kEglPlatformSurfacelessMesa = 0x31DD;
constexpr EGLint kEglNone = 0x3038;
constexpr EGLenum kEglOpenGlEsApi = 0x30A0;
constexpr EGLint kEglRenderableType = 0x3040;
constexpr EGLint kEglOpenGlEs3Bit = 0x0040;
constexpr EGLint kEglContextMajorVersion = 0x3098;
constexpr EGLint kEglContextMinorVersion = 0x30FB;
constexpr EGLint kEglExtensions = 0x3055;

// Filled by load_symbol during init and dropped at its end; only GetProcAddress is kept, in
// proc_lookup_.
struct EglApi {
  void* (*GetProcAddress)(const char*);
  EGLDisplay (*GetPlatformDisplay)(EGLenum, void*, const EGLAttrib*);
  EGLBoolean (*Initialize)(EGLDisplay, EGLint*, EGLint*);
  EGLBoolean (*BindAPI)(EGLenum);
  EGLBoolean (*ChooseConfig)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
  EGLContext (*CreateContext)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
  EGLBoolean (*MakeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
  EGLint (*GetError)();
  const char* (*QueryString)(EGLDisplay, EGLint);
};

// Null counts as failure, so init can chain the calls with || and stop at the first absent symbol.
template <class F>
bool load_symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// The longest text is "0x", eight digits and the terminator, 11 bytes, so it fits the buffer.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Mesa writes its shader cache into a folder of this process, removed again at exit.
std::string& cache_dir() {
  static std::string dir;
  return dir;
}

// Runs at exit, where an exception would end the process abnormally, so errors go into ec and are
// dropped.
void remove_cache_dir() {
  std::error_code ec;
  if (!cache_dir().empty()) std::filesystem::remove_all(cache_dir(), ec);
}

// The process id in the path keeps test processes that run side by side out of each other's cache.
// The variable has to be set before EGL is loaded and starts using its cache, which is why init
// calls this first.
void use_private_shader_cache() {
  std::filesystem::path dir = std::filesystem::path(KAVRIN_BINARY_DIR) / "test-scratch" /
                              ("mesa-shader-cache-" + std::to_string(getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  cache_dir() = dir.string();
  setenv("MESA_SHADER_CACHE_DIR", cache_dir().c_str(), 1);
  // cache_dir()'s string was constructed before this registration, and exit work runs in reverse
  // order, so the handler still finds the string alive.
  std::atexit(remove_cache_dir);
}

// The length GL reports includes the terminating null, so `len` is the full buffer size to pass
// on. A shader without a log gives an empty string.
std::string shader_log(const GlesApi& gl, gl::GLuint shader) {
  gl::GLint len = 0;
  gl.GetShaderiv(shader, gl::kInfoLogLength, &len);
  std::string log(size_t(len > 0 ? len : 0), '\0');
  if (len > 0) gl.GetShaderInfoLog(shader, len, nullptr, log.data());
  return log;
}

}  // namespace

// The first call does the work and later calls return its outcome: a failure is not retried, and
// its text is handed out again each time. `error` is written only on failure and may be null. The
// context is never deleted, so pointers to it stay valid until the process ends. EGL makes a
// context current for one thread, the one whose call ran init, so GL work belongs on that thread.
GlesContext* GlesContext::get(std::string* error) {
  static std::once_flag once;
  static GlesContext* context = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    auto* c = new GlesContext();
    if (c->init(&failure)) {
      context = c;
    } else {
      delete c;
    }
  });
  if (!context && error) *error = failure;
  return context;
}

// Each step needs the one before it: library, entry points, display, API, config, context, and
// only then the GL functions. The first step that fails writes its reason to `error` and returns
// false.
bool GlesContext::init(std::string* error) {
  use_private_shader_cache();
  egl_lib_ = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl_lib_) {
    *error = std::string("cannot load libEGL.so.1: ") + dlerror();
    return false;
  }
  EglApi egl{};
  if (!load_symbol(egl_lib_, "eglGetProcAddress", egl.GetProcAddress) ||
      !load_symbol(egl_lib_, "eglGetPlatformDisplay", egl.GetPlatformDisplay) ||
      !load_symbol(egl_lib_, "eglInitialize", egl.Initialize) || !load_symbol(egl_lib_, "eglBindAPI", egl.BindAPI) ||
      !load_symbol(egl_lib_, "eglChooseConfig", egl.ChooseConfig) ||
      !load_symbol(egl_lib_, "eglCreateContext", egl.CreateContext) ||
      !load_symbol(egl_lib_, "eglMakeCurrent", egl.MakeCurrent) || !load_symbol(egl_lib_, "eglGetError", egl.GetError) ||
      !load_symbol(egl_lib_, "eglQueryString", egl.QueryString)) {
    *error = "libEGL.so.1 lacks an EGL 1.5 entry point";
    return false;
  }
  // The surfaceless platform needs no window system, so the native display argument is null and
  // tests can run on a machine without a screen.
  display_ = egl.GetPlatformDisplay(kEglPlatformSurfacelessMesa, nullptr, nullptr);
  EGLint major = 0, minor = 0;
  if (!display_ || !egl.Initialize(display_, &major, &minor)) {
    *error = "no surfaceless EGL display: EGL error " + hex(uint32_t(egl.GetError()));
    return false;
  }
  // EGL creates contexts for the API bound at that moment, so this has to come before
  // CreateContext.
  if (!egl.BindAPI(kEglOpenGlEsApi)) {
    *error = "eglBindAPI(OpenGL ES) failed";
    return false;
  }
  const EGLint config_attribs[] = {kEglRenderableType, kEglOpenGlEs3Bit, kEglNone};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // ChooseConfig can succeed and still match nothing, so the count is checked as well as the
  // result.
  if (!egl.ChooseConfig(display_, config_attribs, &config, 1, &configs) || configs == 0) {
    // Surfaceless rendering needs no config where EGL_KHR_no_config_context is offered.
    const char* ext = egl.QueryString(display_, kEglExtensions);
    if (!ext || !std::strstr(ext, "EGL_KHR_no_config_context")) {
      *error = "no EGL config for OpenGL ES 3";
      return false;
    }
    // A null config is how EGL_KHR_no_config_context asks for a context tied to no config.
    config = nullptr;
  }
  const EGLint context_attribs[] = {kEglContextMajorVersion, 3, kEglContextMinorVersion, 0, kEglNone};
  context_ = egl.CreateContext(display_, config, nullptr, context_attribs);
  if (!context_) {
    *error = "eglCreateContext(ES 3.0) failed: EGL error " + hex(uint32_t(egl.GetError()));
    return false;
  }
  // With no surface for drawing or reading, the default framebuffer cannot be used; a framebuffer
  // object must be bound before drawing.
  if (!egl.MakeCurrent(display_, nullptr, nullptr, context_)) {
    *error = "eglMakeCurrent without a surface failed: EGL error " + hex(uint32_t(egl.GetError()));
    return false;
  }

  proc_lookup_ = egl.GetProcAddress;
  std::string missing;
  // Collects absent names instead of stopping at the first, so one error message lists them all.
  // `fn` is a reference to a member of gl_, and the cast needs the plain pointer type, hence
  // remove_reference_t.
  auto load = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(egl.GetProcAddress(name));
    if (!fn) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  load(gl_.CreateShader, "glCreateShader");
  load(gl_.ShaderSource, "glShaderSource");
  load(gl_.CompileShader, "glCompileShader");
  load(gl_.GetShaderiv, "glGetShaderiv");
  load(gl_.GetShaderInfoLog, "glGetShaderInfoLog");
  load(gl_.DeleteShader, "glDeleteShader");
  load(gl_.CreateProgram, "glCreateProgram");
  load(gl_.AttachShader, "glAttachShader");
  load(gl_.LinkProgram, "glLinkProgram");
  load(gl_.GetProgramiv, "glGetProgramiv");
  load(gl_.GetProgramInfoLog, "glGetProgramInfoLog");
  load(gl_.DeleteProgram, "glDeleteProgram");
  load(gl_.UseProgram, "glUseProgram");
  load(gl_.GetUniformLocation, "glGetUniformLocation");
  load(gl_.Uniform1i, "glUniform1i");
  load(gl_.Uniform1f, "glUniform1f");
  load(gl_.Uniform4fv, "glUniform4fv");
  load(gl_.UniformMatrix4fv, "glUniformMatrix4fv");
  load(gl_.GenFramebuffers, "glGenFramebuffers");
  load(gl_.DeleteFramebuffers, "glDeleteFramebuffers");
  load(gl_.BindFramebuffer, "glBindFramebuffer");
  load(gl_.FramebufferTexture2D, "glFramebufferTexture2D");
  load(gl_.FramebufferRenderbuffer, "glFramebufferRenderbuffer");
  load(gl_.CheckFramebufferStatus, "glCheckFramebufferStatus");
  load(gl_.GenRenderbuffers, "glGenRenderbuffers");
  load(gl_.DeleteRenderbuffers, "glDeleteRenderbuffers");
  load(gl_.BindRenderbuffer, "glBindRenderbuffer");
  load(gl_.RenderbufferStorage, "glRenderbufferStorage");
  load(gl_.GenTextures, "glGenTextures");
  load(gl_.DeleteTextures, "glDeleteTextures");
  load(gl_.BindTexture, "glBindTexture");
  load(gl_.ActiveTexture, "glActiveTexture");
  load(gl_.TexImage2D, "glTexImage2D");
  load(gl_.TexParameteri, "glTexParameteri");
  load(gl_.PixelStorei, "glPixelStorei");
  load(gl_.GenBuffers, "glGenBuffers");
  load(gl_.DeleteBuffers, "glDeleteBuffers");
  load(gl_.BindBuffer, "glBindBuffer");
  load(gl_.BufferData, "glBufferData");
  load(gl_.GenVertexArrays, "glGenVertexArrays");
  load(gl_.DeleteVertexArrays, "glDeleteVertexArrays");
  load(gl_.BindVertexArray, "glBindVertexArray");
  load(gl_.VertexAttribPointer, "glVertexAttribPointer");
  load(gl_.EnableVertexAttribArray, "glEnableVertexAttribArray");
  load(gl_.DisableVertexAttribArray, "glDisableVertexAttribArray");
  load(gl_.VertexAttrib4f, "glVertexAttrib4f");
  load(gl_.DrawArrays, "glDrawArrays");
  load(gl_.Viewport, "glViewport");
  load(gl_.ClearColor, "glClearColor");
  load(gl_.Clear, "glClear");
  load(gl_.Enable, "glEnable");
  load(gl_.Disable, "glDisable");
  load(gl_.ReadPixels, "glReadPixels");
  load(gl_.Finish, "glFinish");
  load(gl_.GetError, "glGetError");
  load(gl_.GetIntegerv, "glGetIntegerv");
  load(gl_.GetString, "glGetString");
  if (!missing.empty()) {
    *error = "GL entry points missing: " + missing;
    return false;
  }
  // One vertex array and one buffer serve every draw call, which refills them each time.
  gl_.GenVertexArrays(1, &vao_);
  gl_.GenBuffers(1, &vbo_);
  // Rows are packed without padding in both directions, so a buffer of width * height * pixel size
  // is enough for formats whose rows are not a multiple of four bytes too.
  gl_.PixelStorei(gl::kPackAlignment, 1);
  gl_.PixelStorei(gl::kUnpackAlignment, 1);
  return true;
}

// Needs the context to be current; a string GL does not return shows as "?".
std::string GlesContext::renderer() const {
  const uint8_t* r = gl_.GetString(gl::kRenderer);
  const uint8_t* v = gl_.GetString(gl::kVersion);
  return std::string(r ? reinterpret_cast<const char*>(r) : "?") + " / " +
         (v ? reinterpret_cast<const char*>(v) : "?");
}

// Compiles both stages and links them, stopping at the first failure, with a log that starts with
// the stage at fault. With `keep` the caller owns the program and has to delete it. Without it the
// program is deleted at once and out.program is 1, which only says that the build worked and must
// not be used as a program name.
ProgramBuild GlesContext::build_program(const std::string& vertex, const std::string& fragment, bool keep) {
  ProgramBuild out;
  gl::GLuint shaders[2] = {0, 0};
  const std::string* texts[2] = {&vertex, &fragment};
  const gl::GLenum kinds[2] = {gl::kVertexShader, gl::kFragmentShader};
  const char* names[2] = {"vertex", "fragment"};
  bool ok = true;
  // When the vertex shader fails, the fragment shader is not created and its entry stays 0, which
  // the cleanup below skips.
  for (int i = 0; i < 2 && ok; ++i) {
    shaders[i] = gl_.CreateShader(kinds[i]);
    const char* src = texts[i]->c_str();
    gl_.ShaderSource(shaders[i], 1, &src, nullptr);
    gl_.CompileShader(shaders[i]);
    gl::GLint status = 0;
    gl_.GetShaderiv(shaders[i], gl::kCompileStatus, &status);
    if (!status) {
      out.log = std::string(names[i]) + " shader: " + shader_log(gl_, shaders[i]);
      ok = false;
    }
  }
  if (ok) {
    gl::GLuint program = gl_.CreateProgram();
    gl_.AttachShader(program, shaders[0]);
    gl_.AttachShader(program, shaders[1]);
    gl_.LinkProgram(program);
    gl::GLint status = 0;
    gl_.GetProgramiv(program, gl::kLinkStatus, &status);
    if (status) {
      out.program = program;
    } else {
      gl::GLint len = 0;
      gl_.GetProgramiv(program, gl::kInfoLogLength, &len);
      std::string log(size_t(len > 0 ? len : 0), '\0');
      if (len > 0) gl_.GetProgramInfoLog(program, len, nullptr, log.data());
      out.log = "link: " + log;
      gl_.DeleteProgram(program);
    }
  }
  // GL keeps a deleted shader alive while it is attached to a program, so this is right after a
  // successful link too.
  for (gl::GLuint s : shaders) {
    if (s) gl_.DeleteShader(s);
  }
  if (out.program && !keep) {
    gl_.DeleteProgram(out.program);
    out.program = 1;  // built; the name is gone
  }
  return out;
}

// `rgba` must hold width * height * 4 bytes, and its first row lands at texture coordinate t = 0.
// The texture stays bound to the active unit, replacing what was there, and the caller has to
// delete it.
gl::GLuint GlesContext::texture_rgba(int width, int height, const std::vector<uint8_t>& rgba, bool linear) {
  gl::GLuint tex = 0;
  gl_.GenTextures(1, &tex);
  gl_.BindTexture(gl::kTexture2D, tex);
  gl_.TexImage2D(gl::kTexture2D, 0, gl::GLint(gl::kRgba8), width, height, 0, gl::kRgba, gl::kUnsignedByte,
                 rgba.data());
  // Only level 0 exists. GL's default minifying filter expects mipmaps and would leave the texture
  // incomplete, so the filter has to be set even for plain sampling.
  gl::GLint filter = gl::GLint(linear ? gl::kLinear : gl::kNearest);
  gl_.TexParameteri(gl::kTexture2D, gl::kTextureMinFilter, filter);
  gl_.TexParameteri(gl::kTexture2D, gl::kTextureMagFilter, filter);
  gl_.TexParameteri(gl::kTexture2D, gl::kTextureWrapS, gl::GLint(gl::kClampToEdge));
  gl_.TexParameteri(gl::kTexture2D, gl::kTextureWrapT, gl::GLint(gl::kClampToEdge));
  return tex;
}

// Lays the attribute arrays end to end in one buffer. For three vertices, a position of four
// floats fills bytes 0 to 47 and a packed colour starts at 48. Each array must hold at least
// vertex_count entries, since the draw reads that many from it. The target, textures and uniforms
// have to be set beforehand.
void GlesContext::draw(gl::GLuint program, const std::vector<VertexAttrib>& attribs, int vertex_count,
                       gl::GLenum mode) {
  std::vector<uint8_t> data;
  std::vector<size_t> offsets;
  for (const auto& a : attribs) {
    offsets.push_back(data.size());
    data.insert(data.end(), a.bytes.begin(), a.bytes.end());
  }
  gl_.BindVertexArray(vao_);
  gl_.BindBuffer(gl::kArrayBuffer, vbo_);
  gl_.BufferData(gl::kArrayBuffer, gl::GLsizeiptr(data.size()), data.data(), gl::kStaticDraw);
  for (size_t i = 0; i < attribs.size(); ++i) {
    const auto& a = attribs[i];
    gl_.EnableVertexAttribArray(a.location);
    // The stride of 0 means tightly packed entries, and the pointer is a byte offset into the
    // buffer bound above, so vbo_ must be bound before this call.
    gl_.VertexAttribPointer(a.location, a.components, a.type, a.normalized ? 1 : 0, 0,
                            reinterpret_cast<const void*>(offsets[i]));
  }
  gl_.UseProgram(program);
  gl_.DrawArrays(mode, 0, vertex_count);
  // The vertex array is shared, so an attribute left enabled would make the next draw read from an
  // offset that belongs to this one.
  for (const auto& a : attribs) gl_.DisableVertexAttribArray(a.location);
  gl_.BindVertexArray(0);
}

// Uniform calls write to the current program, so it is selected first and stays selected. False
// means the name is not an active uniform, which is also the case for one that is declared but
// unused and dropped by the linker.
bool GlesContext::uniform(gl::GLuint program, const char* name, float x) {
  gl_.UseProgram(program);
  gl::GLint loc = gl_.GetUniformLocation(program, name);
  if (loc < 0) return false;
  gl_.Uniform1f(loc, x);
  return true;
}

bool GlesContext::uniform(gl::GLuint program, const char* name, float x, float y, float z, float w) {
  return uniform_vec4s(program, name, {x, y, z, w});
}

bool GlesContext::uniform_vec4s(gl::GLuint program, const char* name, const std::vector<float>& values) {
  gl_.UseProgram(program);
  gl::GLint loc = gl_.GetUniformLocation(program, name);
  if (loc < 0) return false;
  // Counts whole groups of four and ignores a remainder: 8 floats set two array elements, 6 set
  // one.
  gl_.Uniform4fv(loc, gl::GLsizei(values.size() / 4), values.data());
  return true;
}

// `row_major_16` points to `count` matrices of 16 floats each, one after another.
bool GlesContext::uniform_matrix(gl::GLuint program, const char* name, const float* row_major_16, int count) {
  gl_.UseProgram(program);
  gl::GLint loc = gl_.GetUniformLocation(program, name);
  if (loc < 0) return false;
  // Direct3D rows are GL columns: the shader's M * v is v * M of row vectors.
  gl_.UniformMatrix4fv(loc, count, 0, row_major_16);
  return true;
}

// The sampler receives the unit's number, not the texture's name: unit 2 binds at kTexture0 + 2
// and stores 2. That unit stays active, so a later texture_rgba or RenderTarget binds its own
// texture there and displaces this one. Create textures and targets first, then assign the
// samplers.
bool GlesContext::uniform_sampler(gl::GLuint program, const char* name, int unit, gl::GLuint texture) {
  gl_.UseProgram(program);
  gl::GLint loc = gl_.GetUniformLocation(program, name);
  if (loc < 0) return false;
  gl_.ActiveTexture(gl::kTexture0 + gl::GLenum(unit));
  gl_.BindTexture(gl::kTexture2D, texture);
  gl_.Uniform1i(loc, unit);
  return true;
}

// `values` holds `components` floats per vertex, copied as raw bytes.
VertexAttrib float_attrib(uint32_t location, int components, const std::vector<float>& values) {
  VertexAttrib a;
  a.location = location;
  a.components = components;
  a.bytes.resize(values.size() * sizeof(float));
  std::memcpy(a.bytes.data(), values.data(), a.bytes.size());
  return a;
}

// Bytes are normalized to 0..1, and the low byte comes first: 0xFF336699 reaches the shader as
// (0.6, 0.4, 0.2, 1.0), with blue in x and red in z, so the shader has to swap them.
VertexAttrib color_attrib(uint32_t location, const std::vector<uint32_t>& colors) {
  VertexAttrib a;
  a.location = location;
  a.components = 4;
  a.type = gl::kUnsignedByte;
  a.normalized = true;
  for (uint32_t c : colors) {
    for (int i = 0; i < 4; ++i) a.bytes.push_back(uint8_t(c >> (8 * i)));  // little-endian: B, G, R, A
  }
  return a;
}

// Pairs a colour texture with one renderbuffer that serves both depth and stencil. Nothing is
// thrown when GL rejects the combination; complete_ records the result. The new target is left
// bound with its viewport set. It holds a reference to the context and uses it again in the
// destructor.
RenderTarget::RenderTarget(GlesContext& ctx, int width, int height) : ctx_(ctx), width_(width), height_(height) {
  const GlesApi& gl = ctx_.api();
  gl.GenFramebuffers(1, &fbo_);
  gl.BindFramebuffer(gl::kFramebuffer, fbo_);
  gl.GenTextures(1, &color_);
  gl.BindTexture(gl::kTexture2D, color_);
  gl.TexImage2D(gl::kTexture2D, 0, gl::GLint(gl::kRgba8), width, height, 0, gl::kRgba, gl::kUnsignedByte, nullptr);
  gl.TexParameteri(gl::kTexture2D, gl::kTextureMinFilter, gl::GLint(gl::kNearest));
  gl.TexParameteri(gl::kTexture2D, gl::kTextureMagFilter, gl::GLint(gl::kNearest));
  gl.FramebufferTexture2D(gl::kFramebuffer, gl::kColorAttachment0, gl::kTexture2D, color_, 0);
  gl.GenRenderbuffers(1, &depth_);
  gl.BindRenderbuffer(gl::kRenderbuffer, depth_);
  gl.RenderbufferStorage(gl::kRenderbuffer, gl::kDepth24Stencil8, width, height);
  gl.FramebufferRenderbuffer(gl::kFramebuffer, gl::kDepthStencilAttachment, gl::kRenderbuffer, depth_);
  complete_ = gl.CheckFramebufferStatus(gl::kFramebuffer) == gl::kFramebufferComplete;
  gl.Viewport(0, 0, width, height);
}

// Unbinds whichever framebuffer is current, even another target's, so a target still in use needs
// bind() again before the next draw.
RenderTarget::~RenderTarget() {
  const GlesApi& gl = ctx_.api();
  gl.BindFramebuffer(gl::kFramebuffer, 0);
  gl.DeleteFramebuffers(1, &fbo_);
  gl.DeleteTextures(1, &color_);
  gl.DeleteRenderbuffers(1, &depth_);
}

// The viewport is not part of a framebuffer's state, so it is set again here for targets of
// different sizes.
void RenderTarget::bind() {
  ctx_.api().BindFramebuffer(gl::kFramebuffer, fbo_);
  ctx_.api().Viewport(0, 0, width_, height_);
}

// Binds the target first and leaves it bound. GL applies the current scissor and write masks to a
// clear, so a test that changes them has to restore them before this.
void RenderTarget::clear(float r, float g, float b, float a) {
  const GlesApi& gl = ctx_.api();
  bind();
  gl.ClearColor(r, g, b, a);
  gl.Clear(gl::kColorBufferBit | gl::kDepthBufferBit | gl::kStencilBufferBit);
}

// Waits for the drawing to finish and returns four bytes per pixel, with the bottom row first, as
// GL orders them.
std::vector<uint8_t> RenderTarget::read() {
  bind();
  std::vector<uint8_t> out(size_t(width_) * size_t(height_) * 4);
  ctx_.api().ReadPixels(0, 0, width_, height_, gl::kRgba, gl::kUnsignedByte, out.data());
  return out;
}

// `rgba` is a result of read(), so row 0 is the bottom of the image. At width 4, x = 1 and row = 2
// start at byte (2 * 4 + 1) * 4 = 36. Nothing checks the range: x and row must lie inside the
// target.
RenderTarget::Rgba RenderTarget::pixel(const std::vector<uint8_t>& rgba, int x, int row) const {
  size_t i = (size_t(row) * size_t(width_) + size_t(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

}  // namespace kavrin::test
