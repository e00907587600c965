// The OpenGL ES 3.0 backend: its GL entry points, the GL state it remembers having set, its
// record, construction on a current context, the programs it builds for shader recipes and the
// shader cache it loads, warms up and saves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "d3d8/gl_surface.h"
#include "d3d8/shader_cache.h"

namespace kavrin::d3d8 {

namespace gl {
using GLenum = uint32_t;
using GLuint = uint32_t;
using GLint = int32_t;
using GLsizei = int32_t;
using GLfloat = float;
using GLboolean = uint8_t;
using GLbitfield = uint32_t;
using GLchar = char;
using GLintptr = intptr_t;
using GLsizeiptr = intptr_t;

inline constexpr GLenum kVertexShader = 0x8B31;
inline constexpr GLenum kFragmentShader = 0x8B30;
inline constexpr GLenum kCompileStatus = 0x8B81;
inline constexpr GLenum kLinkStatus = 0x8B82;
inline constexpr GLenum kInfoLogLength = 0x8B84;
inline constexpr GLenum kProgramBinaryLength = 0x8741;
inline constexpr GLenum kProgramBinaryRetrievableHint = 0x8257;
inline constexpr GLenum kRenderer = 0x1F01;
inline constexpr GLenum kVersion = 0x1F02;
inline constexpr GLenum kExtensions = 0x1F03;
inline constexpr GLenum kNumExtensions = 0x821D;
inline constexpr GLenum kMaxTextureSize = 0x0D33;
inline constexpr GLenum kArrayBuffer = 0x8892;
inline constexpr GLenum kElementArrayBuffer = 0x8893;
}  // namespace gl

// Name, return type, parameters, optional.
#define KAVRIN_GL_FUNCTIONS(X)                                                                             \
  X(glGetError, gl::GLenum, (), false)                                                                     \
  X(glGetIntegerv, void, (gl::GLenum, gl::GLint*), false)                                                  \
  X(glGetString, const uint8_t*, (gl::GLenum), false)                                                      \
  X(glGetStringi, const uint8_t*, (gl::GLenum, gl::GLuint), true)                                          \
  X(glEnable, void, (gl::GLenum), false)                                                                   \
  X(glDisable, void, (gl::GLenum), false)                                                                  \
  X(glViewport, void, (gl::GLint, gl::GLint, gl::GLsizei, gl::GLsizei), false)                             \
  X(glScissor, void, (gl::GLint, gl::GLint, gl::GLsizei, gl::GLsizei), false)                              \
  X(glClear, void, (gl::GLbitfield), false)                                                                \
  X(glClearColor, void, (gl::GLfloat, gl::GLfloat, gl::GLfloat, gl::GLfloat), false)                       \
  X(glClearDepthf, void, (gl::GLfloat), false)                                                             \
  X(glClearStencil, void, (gl::GLint), false)                                                              \
  X(glDepthFunc, void, (gl::GLenum), false)                                                                \
  X(glDepthMask, void, (gl::GLboolean), false)                                                             \
  X(glCullFace, void, (gl::GLenum), false)                                                                 \
  X(glFrontFace, void, (gl::GLenum), false)                                                                \
  X(glBlendFuncSeparate, void, (gl::GLenum, gl::GLenum, gl::GLenum, gl::GLenum), false)                    \
  X(glBlendEquationSeparate, void, (gl::GLenum, gl::GLenum), false)                                        \
  X(glColorMask, void, (gl::GLboolean, gl::GLboolean, gl::GLboolean, gl::GLboolean), false)                \
  X(glStencilFunc, void, (gl::GLenum, gl::GLint, gl::GLuint), false)                                       \
  X(glStencilOp, void, (gl::GLenum, gl::GLenum, gl::GLenum), false)                                        \
  X(glStencilMask, void, (gl::GLuint), false)                                                              \
  X(glPixelStorei, void, (gl::GLenum, gl::GLint), false)                                                   \
  X(glCreateShader, gl::GLuint, (gl::GLenum), false)                                                       \
  X(glShaderSource, void, (gl::GLuint, gl::GLsizei, const gl::GLchar* const*, const gl::GLint*), false)    \
  X(glCompileShader, void, (gl::GLuint), false)                                                            \
  X(glGetShaderiv, void, (gl::GLuint, gl::GLenum, gl::GLint*), false)                                      \
  X(glGetShaderInfoLog, void, (gl::GLuint, gl::GLsizei, gl::GLsizei*, gl::GLchar*), false)                 \
  X(glDeleteShader, void, (gl::GLuint), false)                                                             \
  X(glCreateProgram, gl::GLuint, (), false)                                                                \
  X(glAttachShader, void, (gl::GLuint, gl::GLuint), false)                                                 \
  X(glLinkProgram, void, (gl::GLuint), false)                                                              \
  X(glGetProgramiv, void, (gl::GLuint, gl::GLenum, gl::GLint*), false)                                     \
  X(glGetProgramInfoLog, void, (gl::GLuint, gl::GLsizei, gl::GLsizei*, gl::GLchar*), false)                \
  X(glDeleteProgram, void, (gl::GLuint), false)                                                            \
  X(glUseProgram, void, (gl::GLuint), false)                                                               \
  X(glProgramParameteri, void, (gl::GLuint, gl::GLenum, gl::GLint), true)                                  \
  X(glGetProgramBinary, void, (gl::GLuint, gl::GLsizei, gl::GLsizei*, gl::GLenum*, void*), true)           \
  X(glProgramBinary, void, (gl::GLuint, gl::GLenum, const void*, gl::GLsizei), true)                       \
  X(glGetUniformLocation, gl::GLint, (gl::GLuint, const gl::GLchar*), false)                               \
  X(glUniform1i, void, (gl::GLint, gl::GLint), false)                                                      \
  X(glUniform1f, void, (gl::GLint, gl::GLfloat), false)                                                    \
  X(glUniform4f, void, (gl::GLint, gl::GLfloat, gl::GLfloat, gl::GLfloat, gl::GLfloat), false)             \
  X(glUniform4fv, void, (gl::GLint, gl::GLsizei, const gl::GLfloat*), false)                               \
  X(glUniformMatrix4fv, void, (gl::GLint, gl::GLsizei, gl::GLboolean, const gl::GLfloat*), false)          \
  X(glGenBuffers, void, (gl::GLsizei, gl::GLuint*), false)                                                 \
  X(glDeleteBuffers, void, (gl::GLsizei, const gl::GLuint*), false)                                        \
  X(glBindBuffer, void, (gl::GLenum, gl::GLuint), false)                                                   \
  X(glBufferData, void, (gl::GLenum, gl::GLsizeiptr, const void*, gl::GLenum), false)                      \
  X(glBufferSubData, void, (gl::GLenum, gl::GLintptr, gl::GLsizeiptr, const void*), false)                 \
  X(glMapBufferRange, void*, (gl::GLenum, gl::GLintptr, gl::GLsizeiptr, gl::GLbitfield), true)             \
  X(glUnmapBuffer, gl::GLboolean, (gl::GLenum), true)                                                      \
  X(glGenVertexArrays, void, (gl::GLsizei, gl::GLuint*), false)                                            \
  X(glDeleteVertexArrays, void, (gl::GLsizei, const gl::GLuint*), false)                                   \
  X(glBindVertexArray, void, (gl::GLuint), false)                                                          \
  X(glEnableVertexAttribArray, void, (gl::GLuint), false)                                                  \
  X(glDisableVertexAttribArray, void, (gl::GLuint), false)                                                 \
  X(glVertexAttribPointer, void, (gl::GLuint, gl::GLint, gl::GLenum, gl::GLboolean, gl::GLsizei, const void*), \
    false)                                                                                                 \
  X(glDrawArrays, void, (gl::GLenum, gl::GLint, gl::GLsizei), false)                                       \
  X(glDrawElements, void, (gl::GLenum, gl::GLsizei, gl::GLenum, const void*), false)                       \
  X(glGenTextures, void, (gl::GLsizei, gl::GLuint*), false)                                                \
  X(glDeleteTextures, void, (gl::GLsizei, const gl::GLuint*), false)                                       \
  X(glActiveTexture, void, (gl::GLenum), false)                                                            \
  X(glBindTexture, void, (gl::GLenum, gl::GLuint), false)                                                  \
  X(glTexImage2D, void,                                                                                    \
    (gl::GLenum, gl::GLint, gl::GLint, gl::GLsizei, gl::GLsizei, gl::GLint, gl::GLenum, gl::GLenum, const void*), \
    false)                                                                                                 \
  X(glTexSubImage2D, void,                                                                                 \
    (gl::GLenum, gl::GLint, gl::GLint, gl::GLint, gl::GLsizei, gl::GLsizei, gl::GLenum, gl::GLenum, const void*), \
    false)                                                                                                 \
  X(glCompressedTexImage2D, void,                                                                          \
    (gl::GLenum, gl::GLint, gl::GLenum, gl::GLsizei, gl::GLsizei, gl::GLint, gl::GLsizei, const void*), false) \
  X(glCompressedTexSubImage2D, void,                                                                       \
    (gl::GLenum, gl::GLint, gl::GLint, gl::GLint, gl::GLsizei, gl::GLsizei, gl::GLenum, gl::GLsizei, const void*), \
    false)                                                                                                 \
  X(glTexParameteri, void, (gl::GLenum, gl::GLenum, gl::GLint), false)                                     \
  X(glGenFramebuffers, void, (gl::GLsizei, gl::GLuint*), false)                                            \
  X(glDeleteFramebuffers, void, (gl::GLsizei, const gl::GLuint*), false)                                   \
  X(glBindFramebuffer, void, (gl::GLenum, gl::GLuint), false)                                              \
  X(glFramebufferTexture2D, void, (gl::GLenum, gl::GLenum, gl::GLenum, gl::GLuint, gl::GLint), false)      \
  X(glGenRenderbuffers, void, (gl::GLsizei, gl::GLuint*), false)                                           \
  X(glDeleteRenderbuffers, void, (gl::GLsizei, const gl::GLuint*), false)                                  \
  X(glBindRenderbuffer, void, (gl::GLenum, gl::GLuint), false)                                             \
  X(glRenderbufferStorage, void, (gl::GLenum, gl::GLenum, gl::GLsizei, gl::GLsizei), false)                \
  X(glFramebufferRenderbuffer, void, (gl::GLenum, gl::GLenum, gl::GLenum, gl::GLuint), false)              \
  X(glCheckFramebufferStatus, gl::GLenum, (gl::GLenum), false)                                             \
  X(glReadPixels, void, (gl::GLint, gl::GLint, gl::GLsizei, gl::GLsizei, gl::GLenum, gl::GLenum, void*), false)

// One typed pointer per entry point; optional ones are null when the driver lacks them.
struct GlFunctions {
#define KAVRIN_GL_FIELD(name, ret, params, optional) ret(*name) params = nullptr;
  KAVRIN_GL_FUNCTIONS(KAVRIN_GL_FIELD)
#undef KAVRIN_GL_FIELD
  void* library = nullptr;  // the dlopen handle, null when only the lookup was used
};

struct GlEntryPoint {
  const char* name;
  bool optional;
};
// The entry points in lookup order.
extern const std::array<GlEntryPoint, 80> kGlEntryPoints;

inline constexpr const char* kGlesSonames[] = {"libGLESv2.so.2", "libGLESv2.so"};

// How the library and its symbols are reached; tests replace it.
struct GlLoader {
  void* (*open)(const char* soname);
  void* (*symbol)(void* library, const char* name);
  void (*close)(void* library);
};
GlLoader default_gl_loader();

void* lookup_gl_symbol(GlProcLookup lookup, void* library, const char* name, const GlLoader& loader);
// The 80 entry points, the procedure lookup first, then the library. The context must be
// current. On a missing required entry the library is closed again.
Result<GlFunctions, std::string> load_gl_functions(GlProcLookup lookup,
                                                   const GlLoader& loader = default_gl_loader());

// What the draw vertex array's attributes point at, compared before rebinding them.
struct VertexBinding {
  enum class Kind : uint8_t { Fvf, Declaration };
  Kind kind = Kind::Fvf;
  // Declaration read by the fixed-function vertex stage: registers sit at its locations.
  bool fixed_function_inputs = false;
  uint32_t vertex_shader = 0;  // FVF code or shader handle
  // FVF: the buffer, stride and first byte.
  uint32_t buffer = 0;
  uint32_t stride = 0;
  uint64_t start = 0;
  // Declaration: GL buffer and stride of each stream, and the base vertex.
  std::array<std::array<uint32_t, 2>, 16> streams{};
  uint64_t base_vertex = 0;
  bool operator==(const VertexBinding&) const = default;
};

// GL state the backend set itself; absent (or 2 in the tri-states) means unknown.
struct GlValueCache {
  std::optional<uint64_t> applied_render_state_generation;
  std::optional<uint32_t> program;
  std::optional<uint32_t> active_texture_unit;
  std::array<std::optional<uint32_t>, 4> bound_textures{};
  std::optional<uint32_t> framebuffer;
  std::optional<uint32_t> depth_func;
  std::optional<uint32_t> blend_equation;
  std::optional<uint32_t> cull_mode;
  std::optional<uint32_t> color_mask;
  std::optional<std::array<uint32_t, 7>> stencil;
  std::optional<uint32_t> vertex_array;
  std::optional<uint32_t> element_buffer;
  // Absent matches no binding.
  std::optional<VertexBinding> vertex_binding;
  std::optional<std::array<uint32_t, 4>> gl_viewport;
  std::optional<std::array<uint32_t, 2>> blend_func;
  std::optional<std::array<uint32_t, 4>> device_viewport;
  std::optional<uint16_t> enabled_attributes;
  std::optional<bool> depth_mask;
  uint8_t depth_test = 2;
  uint8_t blend = 2;
  uint8_t stencil_test = 2;
};

struct StreamBuffer {
  uint32_t buffer = 0;
  uint32_t target = 0;
  uint64_t storage_size = 0;
  uint64_t write_offset = 0;
  uint64_t minimum_size = 0;
  bool used_this_frame = false;
};

// Width, height and GL internal format of a level's last full specification.
struct GlLevelInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t internal_format = 0;
};

struct TextureRecord {
  uint32_t texture = 0;
  uint32_t max_level = 0;
  // Bound by a draw since a level was last specified in full: the next upload respecifies.
  bool used_for_drawing = false;
  uint32_t wrap_s = 0;
  uint32_t wrap_t = 0;
  uint32_t mag_filter = 0;
  uint32_t min_filter = 0;
  std::unordered_map<uint32_t, GlLevelInfo> levels;
};

struct VertexBufferRecord {
  uint32_t buffer = 0;
  uint32_t fvf = 0;
  uint64_t size = 0;        // bytes of the last glBufferData
  uint32_t usage_hint = 0;  // GL usage of the last glBufferData, 0 before one
};

struct IndexBufferRecord {
  uint32_t buffer = 0;
  uint32_t format = 0;  // D3DFMT_INDEX16 or D3DFMT_INDEX32
  uint64_t size = 0;
  uint32_t usage_hint = 0;
};

// Uniform locations of a program, -1 where it has no such active uniform.
struct ProgramUniforms {
  std::array<int32_t, 4> tex_mats{};
  std::array<int32_t, 4> tex{};
  std::array<int32_t, 8> light_pos{}, light_dir{}, light_diffuse{}, light_ambient{}, light_specular{},
      light_params{}, light_atten{};
  int32_t world = -1, view = -1, inv_view = -1, proj = -1, viewport = -1, y_flip = -1, ambient = -1,
          mat_diffuse = -1, mat_ambient = -1, mat_specular = -1, mat_emissive = -1, mat_power = -1,
          fog_params = -1, fog_color = -1, alpha_ref = -1, tfactor = -1, vc = -1, pc = -1;
};

struct ProgramRecord {
  ShaderRecipe recipe;
  uint32_t program = 0;
  uint32_t vs_constant_count = 0;
  ProgramUniforms uniforms;
  uint64_t transforms_generation = 0;
  uint64_t lights_generation = 0;
  uint64_t material_generation = 0;
  uint64_t vs_constants_generation = 0;
  uint64_t ps_constants_generation = 0;
  uint64_t render_states_generation = 0;
  bool viewport_sent = false;
  std::array<uint32_t, 4> last_viewport{};
};

// A recipe whose program cannot be made here: kept with its message so that it is not built
// again on every draw, and reported once.
struct FailedProgram {
  ShaderRecipe recipe;
  std::string message;
  bool reported = false;
};

struct PerfCounters {
  uint64_t upload_us = 0;
  uint64_t draw_us = 0;
  uint64_t swap_us = 0;
  uint64_t program_us = 0;
  uint32_t frames = 0, draws = 0, up_draws = 0, tex_full = 0, tex_sub = 0, tex_skip = 0, tex_new = 0,
           vb_up = 0, ib_up = 0, progs = 0, max_tex_width = 0, max_tex_height = 0;
};

using Clock = std::chrono::steady_clock;

struct Gles3Backend {
  Gles3Backend() = default;
  Gles3Backend(const Gles3Backend&) = delete;
  Gles3Backend& operator=(const Gles3Backend&) = delete;
  // Stops the writer, saves a dirty cache, deletes every GL object, closes the library and
  // releases the surface. The context must still be current.
  ~Gles3Backend();

  uint32_t max_texture_size() const { return max_texture_side; }
  bool supports_dxt() const { return dxt_supported; }

  GlFunctions gl{};
  GlLoader loader = default_gl_loader();  // closes gl.library
  std::unique_ptr<GlSurface> surface;
  GlValueCache cache_state;
  std::string driver_id;
  uint32_t max_texture_side = 0;
  bool dxt_supported = false;
  uint32_t present_program = 0;
  int32_t present_tex0_location = -1;
  uint32_t present_vertex_array = 0;
  uint32_t draw_vertex_array = 0;
  uint32_t offscreen_framebuffer = 0;
  uint32_t offscreen_color = 0;
  uint32_t offscreen_depth_stencil = 0;
  uint32_t offscreen_width = 0;
  uint32_t offscreen_height = 0;
  StreamBuffer vertex_stream;
  StreamBuffer index_stream;
  std::vector<ProgramRecord> programs;
  std::unordered_map<uint64_t, std::vector<uint32_t>> program_index;
  std::vector<FailedProgram> failed_programs;
  std::unordered_map<uint64_t, std::vector<uint32_t>> failed_index;
  std::unordered_map<uint32_t, TextureRecord> textures;
  std::unordered_map<uint32_t, VertexBufferRecord> vertex_buffers;
  std::unordered_map<uint32_t, IndexBufferRecord> index_buffers;
  ShaderCache shader_cache;
  std::optional<std::string> cache_path;
  // The path holds something that is not a shader cache: it is never written.
  bool cache_path_foreign = false;
  bool cache_dirty = false;
  Clock::time_point cache_dirty_since{};
  Clock::time_point last_cache_save{};
  ShaderCacheWriter writer;
  bool perf_enabled = false;
  Clock::time_point perf_window_start{};
  PerfCounters perf;
  uint64_t total_draw_calls = 0;
  uint64_t total_presents = 0;
  std::array<float, 16> inverse_view_source{};
  bool inverse_view_valid = false;
  std::array<float, 16> inverse_view{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  uint8_t aspect_mode = 0;
};

inline constexpr uint32_t kVertexStreamMinimum = 128 * 1024;
inline constexpr uint32_t kIndexStreamMinimum = 32 * 1024;

// Builds the backend on the current context; the surface and path are handed over. Shader
// cache problems never fail it.
Result<std::unique_ptr<Gles3Backend>, std::string> gles3_backend_new(GlProcLookup lookup,
                                                                     std::unique_ptr<GlSurface> surface,
                                                                     std::optional<std::string> cache_path,
                                                                     const GlLoader& loader = default_gl_loader());

Result<uint32_t, std::string> compile_shader(const GlFunctions& gl, gl::GLenum type, const std::string& source);
Result<uint32_t, std::string> link_program(const GlFunctions& gl, const std::string& vertex,
                                           const std::string& fragment, bool retrievable);

// The two texts of a recipe's program, or the message of the translator that refused it.
Result<FfpProgram, std::string> program_sources(const ShaderRecipe& recipe);

// The index of the program record for an equal recipe, made (or restored from `binary`) when
// there is none. A recipe that failed before answers its remembered message.
// The first record filed under `hash` in a program index that `matches` accepts.
std::optional<uint32_t> find_in_index(const std::unordered_map<uint64_t, std::vector<uint32_t>>& index, uint64_t hash,
                                      auto&& matches) {
  auto it = index.find(hash);
  if (it == index.end()) return std::nullopt;
  for (uint32_t i : it->second)
    if (matches(i)) return i;
  return std::nullopt;
}

Result<uint32_t, std::string> get_or_build_program(Gles3Backend& backend, ShaderRecipe recipe,
                                                   std::optional<ProgramBinary> binary = std::nullopt);

// glUseProgram unless the program is already current.
void use_program(Gles3Backend& backend, uint32_t program);

void mark_cache_dirty(Gles3Backend& backend);

// Takes a loaded cache with the driver identity and makes or restores every program it
// records; the count of programs made.
uint32_t warm_loaded_cache(Gles3Backend& backend, ShaderCache loaded);
// Loads the file, takes the driver identity, and makes or restores every program it records.
Result<uint32_t, std::string> warm_shader_cache(Gles3Backend& backend, const std::string& path);
// The exit save: stops the writer (after it wrote a queued job) and writes the cache.
Result<Unit, std::string> save_shader_cache(Gles3Backend& backend, const std::string& path);
// The background save after a frame: at most every 3 seconds, and only 3 seconds after the
// cache last changed; the writer thread does the file work.
void queue_background_cache_save(Gles3Backend& backend, Clock::time_point now = Clock::now());

}  // namespace kavrin::d3d8
