// The GLES 3.0 backend's GL entry points, construction on a current context, and its programs and shader
// cache.
#include "d3d8/gles3.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/aot.h"
#include "core/environment.h"
#include "core/utf8.h"
#include "d3d8/shader_asm.h"

namespace kavrin::d3d8 {
namespace {

// Reaches the GL library, resolves its entry points, constructs the backend on a current context,
// and turns shader recipes into linked programs that are remembered for reuse. A recipe is first
// looked up among built and failed programs, then restored from a cached binary, and otherwise
// generated as source, compiled and linked. New results go into the shader cache, whose dirty flag
// and timestamps decide when it is written, either by the background writer or at destruction. GL
// calls need the backend's context current, and the library must stay open until the last GL
// object is deleted.
void* dl_open(const char* soname) { return dlopen(soname, RTLD_LAZY); }
void* dl_symbol(void* library, const char* name) { return dlsym(library, name); }
void dl_close(void* library) { dlclose(library); }

// GL strings may be null, for example after a failed query, and become an empty string here, so
// callers can search or concatenate the result without a check.
std::string gl_text(const uint8_t* s) {
  if (!s) return {};
  return utf8_lossy(s, std::strlen(reinterpret_cast<const char*>(s)));
}

// The written part of an info log, lossy UTF-8.
std::string log_text(const std::vector<char>& buffer, gl::GLsizei written) {
  // The driver's count is clamped on both sides: a negative one becomes 0 and one past the buffer
  // stops at its end. With a 64-byte buffer, -1 gives no text and 100 gives 64 bytes.
  size_t n = std::min<size_t>(size_t(std::max<gl::GLsizei>(written, 0)), buffer.size());
  return utf8_lossy(reinterpret_cast<const uint8_t*>(buffer.data()), n);
}

// Replaces in place from left to right. `from` must not be empty, because an empty match is found
// at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that itself contains `from` is not
    // replaced again.
    pos += to.size();
  }
}

// Pairs of varying names: the translated shaders' on the left, the fixed-function generator's on
// the right. GLSL ES matches vertex outputs to fragment inputs by name, so program_sources renames
// with this table when one stage comes from each side.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kVaryingNames = {{
    {"v_oD0", "v_diffuse"},
    {"v_oD1", "v_specular"},
    {"v_oT0", "v_tex0"},
    {"v_oT1", "v_tex1"},
    {"v_oT2", "v_tex2"},
    {"v_oT3", "v_tex3"},
    {"v_oFog", "v_fog_factor"},
}};

// Needs no vertex attributes: the corner comes from gl_VertexID. Ids 0, 1, 2 and 3 give (-1,-1),
// (1,-1), (-1,1) and (1,1), a triangle strip over the whole viewport. The v flip gives the bottom
// left corner uv (0,1) and the top left (0,0), so the texture's first row lands at the top.
constexpr char kPresentVertex[] =
    "#version 300 es\n"
    "precision highp float;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "    vec2 pos = vec2(float((gl_VertexID & 1) << 1) - 1.0, float(gl_VertexID & 2) - 1.0);\n"
    "    v_uv = pos * 0.5 + 0.5;\n"
    "    v_uv.y = 1.0 - v_uv.y;\n"
    "    gl_Position = vec4(pos, 0.0, 1.0);\n"
    "}\n";

constexpr char kPresentFragment[] =
    "#version 300 es\n"
    "precision mediump float;\n"
    "in vec2 v_uv;\n"
    "uniform sampler2D u_tex0;\n"
    "out vec4 frag_color;\n"
    "void main() {\n"
    "    frag_color = texture(u_tex0, v_uv);\n"
    "}\n";

// Compares whole names, as glGetStringi returns one extension per call. Either name is enough for
// detect_dxt.
bool dxt_extension(std::string_view name) {
  return name == "GL_EXT_texture_compression_s3tc" || name == "GL_ANGLE_texture_compression_dxt5";
}

// Asks for the extensions one by one when glGetStringi was resolved, then falls back to searching
// the single space-separated string. The fallback also runs when the indexed list had no match, so
// false means that neither query showed a name.
bool detect_dxt(const GlFunctions& gl) {
  if (gl.glGetStringi) {
    gl::GLint count = 0;
    gl.glGetIntegerv(gl::kNumExtensions, &count);
    for (gl::GLint i = 0; i < count; ++i) {
      const uint8_t* name = gl.glGetStringi(gl::kExtensions, gl::GLuint(i));
      if (name && dxt_extension(gl_text(name))) return true;
    }
  }
  const uint8_t* all = gl.glGetString(gl::kExtensions);
  if (!all) return false;
  std::string text = gl_text(all);
  return text.find("GL_EXT_texture_compression_s3tc") != std::string::npos ||
         text.find("GL_ANGLE_texture_compression_dxt5") != std::string::npos;
}

ProgramUniforms lookup_uniforms(const GlFunctions& gl, uint32_t program) {
  ProgramUniforms u;
  // Yields -1 for a name that is not an active uniform, which includes one the linker dropped as
  // unused. Callers test for -1 before they set a value.
  auto loc = [&](const std::string& name) { return gl.glGetUniformLocation(program, name.c_str()); };
  for (int i = 0; i < 4; ++i) {
    // Array elements are looked up one at a time by their full name, such as "u_tex_mats[2]",
    // while samplers are separate uniforms, such as "u_tex2". No assumption is made that element
    // locations are consecutive.
    u.tex_mats[i] = loc("u_tex_mats[" + std::to_string(i) + "]");
    u.tex[i] = loc("u_tex" + std::to_string(i));
  }
  for (int j = 0; j < 8; ++j) {
    std::string idx = "[" + std::to_string(j) + "]";
    u.light_pos[j] = loc("u_light_pos" + idx);
    u.light_dir[j] = loc("u_light_dir" + idx);
    u.light_diffuse[j] = loc("u_light_diffuse" + idx);
    u.light_ambient[j] = loc("u_light_ambient" + idx);
    u.light_specular[j] = loc("u_light_specular" + idx);
    u.light_params[j] = loc("u_light_params" + idx);
    u.light_atten[j] = loc("u_light_atten" + idx);
  }
  u.world = loc("u_world");
  u.view = loc("u_view");
  u.inv_view = loc("u_inv_view");
  u.proj = loc("u_proj");
  u.viewport = loc("u_viewport");
  u.y_flip = loc("u_y_flip");
  u.ambient = loc("u_ambient");
  u.mat_diffuse = loc("u_mat_diffuse");
  u.mat_ambient = loc("u_mat_ambient");
  u.mat_specular = loc("u_mat_specular");
  u.mat_emissive = loc("u_mat_emissive");
  u.mat_power = loc("u_mat_power");
  u.fog_params = loc("u_fog_params");
  u.fog_color = loc("u_fog_color");
  u.alpha_ref = loc("u_alpha_ref");
  u.tfactor = loc("u_tfactor");
  u.vc = loc("u_vc");
  u.pc = loc("u_pc");
  return u;
}

// Failures of these two say nothing about the recipe, so it is tried again.
bool transient_failure(const std::string& message) {
  // Compares with the exact texts that compile_shader and link_program return. Rewording a message
  // there without changing it here would file the recipe as permanently failed.
  return message == "glCreateShader returned 0" || message == "glCreateProgram returned 0";
}

}  // namespace

#define KAVRIN_GL_ENTRY(name, ret, params, optional) GlEntryPoint{#name, optional},
// Expands the same list as the fields of GlFunctions and the resolve calls, so the three keep one
// order. The size is written out: a longer list fails to compile, while a shorter one would leave
// trailing entries with null names.
const std::array<GlEntryPoint, 80> kGlEntryPoints = {KAVRIN_GL_FUNCTIONS(KAVRIN_GL_ENTRY)};
#undef KAVRIN_GL_ENTRY

GlLoader default_gl_loader() { return GlLoader{dl_open, dl_symbol, dl_close}; }

// A null from the lookup is not final, since the library is asked next. With neither source the
// result is null, and load_gl_functions decides whether that matters.
void* lookup_gl_symbol(GlProcLookup lookup, void* library, const char* name, const GlLoader& loader) {
  if (lookup) {
    if (void* p = lookup(name)) return p;
  }
  if (library) return loader.symbol(library, name);
  return nullptr;
}

// On success the caller owns the open library through the `library` field and has to close it with
// the same loader, after the last GL call.
Result<GlFunctions, std::string> load_gl_functions(GlProcLookup lookup, const GlLoader& loader) {
  void* library = loader.open(kGlesSonames[0]);
  if (!library) library = loader.open(kGlesSonames[1]);
  // A missing library is acceptable when there is a lookup function, which then has to supply the
  // required entries alone.
  if (!library && !lookup) return err(std::string("failed to open libGLESv2.so.2 and no get_proc_address supplied"));

  GlFunctions gl;
  gl.library = library;
  std::string missing;
  auto resolve = [&](auto& field, const char* name, bool optional) {
    // After the first missing required entry the remaining calls do nothing, so the error names
    // the earliest one in list order.
    if (!missing.empty()) return;
    void* p = lookup_gl_symbol(lookup, library, name, loader);
    if (!p && !optional) {
      missing = name;
      return;
    }
    // An optional entry that was not found stores null here, so its users test the pointer before
    // calling, as detect_dxt and keep_program_binary do.
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(p);
  };
#define KAVRIN_GL_RESOLVE(name, ret, params, optional) resolve(gl.name, #name, optional);
  KAVRIN_GL_FUNCTIONS(KAVRIN_GL_RESOLVE)
#undef KAVRIN_GL_RESOLVE
  if (!missing.empty()) {
    if (library) loader.close(library);
    return err("missing GLES 3.0 symbol " + missing);
  }
  return gl;
}

// On success the caller owns the shader object and must delete it. Each failure after creation
// deletes it first. The compile error carries the full source behind the driver's log.
Result<uint32_t, std::string> compile_shader(const GlFunctions& gl, gl::GLenum type, const std::string& source) {
  gl::GLuint shader = gl.glCreateShader(type);
  if (shader == 0) return err(std::string("glCreateShader returned 0"));
  // Source text with an embedded NUL is refused before it reaches the driver. The message is not
  // one of the transient ones, so get_or_build_program remembers the recipe as failed.
  if (source.find('\0') != std::string::npos) {
    gl.glDeleteShader(shader);
    return err(std::string("shader source contains NUL"));
  }
  const gl::GLchar* text = source.c_str();
  gl::GLint length = gl::GLint(source.size());
  gl.glShaderSource(shader, 1, &text, &length);
  gl.glCompileShader(shader);
  gl::GLint status = 0;
  gl.glGetShaderiv(shader, gl::kCompileStatus, &status);
  if (status != 0) return shader;
  gl::GLint log_length = 0;
  gl.glGetShaderiv(shader, gl::kInfoLogLength, &log_length);
  // At least one byte, so that a driver reporting a log length of 0 still gets a valid buffer to
  // write its terminator into.
  std::vector<char> log(size_t(std::max<gl::GLint>(log_length, 1)), '\0');
  gl::GLsizei written = 0;
  gl.glGetShaderInfoLog(shader, gl::GLsizei(log.size()), &written, log.data());
  gl.glDeleteShader(shader);
  return err("shader compile failed: " + log_text(log, written) + "\n---SOURCE---\n" + source);
}

// Compiles both stages and links them; on success the caller owns the program. Every early return
// deletes the objects made so far, so a failure leaves nothing behind in the context.
Result<uint32_t, std::string> link_program(const GlFunctions& gl, const std::string& vertex,
                                           const std::string& fragment, bool retrievable) {
  auto vs = compile_shader(gl, gl::kVertexShader, vertex);
  if (!vs) return err(vs.error());
  auto fs = compile_shader(gl, gl::kFragmentShader, fragment);
  if (!fs) {
    gl.glDeleteShader(*vs);
    return err(fs.error());
  }
  gl::GLuint program = gl.glCreateProgram();
  if (program == 0) {
    gl.glDeleteShader(*vs);
    gl.glDeleteShader(*fs);
    return err(std::string("glCreateProgram returned 0"));
  }
  // The hint takes effect at the next link, so it has to come before glLinkProgram. It is skipped
  // when the optional entry point is null.
  if (retrievable && gl.glProgramParameteri) gl.glProgramParameteri(program, gl::kProgramBinaryRetrievableHint, 1);
  gl.glAttachShader(program, *vs);
  gl.glAttachShader(program, *fs);
  gl.glLinkProgram(program);
  gl::GLint status = 0;
  gl.glGetProgramiv(program, gl::kLinkStatus, &status);
  // The shaders are no longer needed on their own once the link is done. While still attached they
  // are only flagged for deletion, and GL frees them together with the program.
  gl.glDeleteShader(*vs);
  gl.glDeleteShader(*fs);
  if (status != 0) return program;
  gl::GLint log_length = 0;
  gl.glGetProgramiv(program, gl::kInfoLogLength, &log_length);
  std::vector<char> log(size_t(std::max<gl::GLint>(log_length, 1)), '\0');
  gl::GLsizei written = 0;
  // The log has to be read before the program is deleted, since deletion takes the log with it.
  gl.glGetProgramInfoLog(program, gl::GLsizei(log.size()), &written, log.data());
  gl.glDeleteProgram(program);
  return err("program link failed: " + log_text(log, written));
}

Result<FfpProgram, std::string> program_sources(const ShaderRecipe& recipe) {
  // A pure fixed-function recipe produces both texts in one go. The rest of the function handles
  // recipes that carry shader fields, with or without a vertex or pixel shader.
  if (const auto* ffp = std::get_if<FfpRecipe>(&recipe)) return generate_ffp_program(*ffp);
  const auto& f = std::get<ShaderFields>(recipe);
  // Stays empty when the recipe has no declaration. Both the vertex shader translator and the
  // fallback without any shader work from this list.
  std::vector<VertexElement> elements;
  if (!f.declaration.empty()) {
    auto parsed = parse_vertex_declaration(f.declaration);
    if (!parsed) return err(parsed.error());
    elements = std::move(*parsed);
  }
  bool has_vs = !f.vertex_shader.empty();
  bool has_ps = !f.pixel_shader.empty();
  FfpProgram out;
  if (has_vs) {
    auto text = translate_vs_1_1(f.vertex_shader, elements);
    if (!text) return err(text.error());
    out.vertex = std::move(*text);
  } else if (has_ps) {
    // The draw's own fixed-function vertex stage, so colours and coordinates reach the shader.
    out.vertex = generate_ffp_program(f.vertex_stage).vertex;
  } else {
    // With neither shader the vertex stage is derived from the declaration: register 5 turns on
    // the diffuse colour, and each register from 7 up adds a texture coordinate set, with a cap of
    // 4. Registers 0, 5, 7 and 8, for instance, set has_diffuse and raise the count twice.
    FfpRecipe vertex;
    for (const auto& e : elements) {
      if (e.reg == 5) vertex.has_diffuse = 1;
      if (e.reg >= 7) vertex.texcoord_count = uint8_t(std::min(vertex.texcoord_count + 1, 4));
    }
    out.vertex = generate_ffp_program(vertex).vertex;
  }
  if (has_ps) {
    auto text = translate_ps_1_x(f.pixel_shader, f.alpha_func, f.fog_mode);
    if (!text) return err(text.error());
    out.fragment = std::move(*text);
  } else {
    // Only the fields that shape the fragment text are copied from the recipe; the vertex half of
    // this generated program is discarded.
    FfpRecipe fragment;
    fragment.specular_enable = f.specular_enable;
    fragment.stages = f.stages;
    fragment.fog_mode = f.fog_mode;
    fragment.alpha_func = f.alpha_func;
    out.fragment = generate_ffp_program(fragment).fragment;
  }
  // Renaming is needed just for mixed pairs, and it is the vertex text that adapts to the fragment
  // text. When both stages are translated or both generated, the names already agree.
  if (has_vs && !has_ps) {
    for (auto [shader_name, ffp_name] : kVaryingNames) replace_all(out.vertex, shader_name, ffp_name);
  } else if (has_ps && !has_vs) {
    for (auto [shader_name, ffp_name] : kVaryingNames) replace_all(out.vertex, ffp_name, shader_name);
  }
  return out;
}

void use_program(Gles3Backend& backend, uint32_t program) {
  // The remembered program is absent at first, which equals no value, so the first call reaches
  // GL. Any direct glUseProgram elsewhere must update cache_state.program too, or a needed switch
  // would be skipped here.
  if (backend.cache_state.program == program) return;
  backend.gl.glUseProgram(program);
  backend.cache_state.program = program;
}

void mark_cache_dirty(Gles3Backend& backend) {
  backend.cache_dirty = true;
  // Restarts the quiet period on each change, so a run of new programs postpones the background
  // save until it has settled.
  backend.cache_dirty_since = Clock::now();
}

namespace {

// The program a cached binary links to; 0 when the driver refuses it.
gl::GLuint restore_program(const GlFunctions& gl, const ProgramBinary& binary) {
  gl::GLuint program = gl.glCreateProgram();
  if (program == 0) return 0;
  // A driver may refuse a binary, for example one made by another driver build. The refusal shows
  // up as a failed link status, and the caller then builds from source.
  gl.glProgramBinary(program, binary.format, binary.bytes.data(), gl::GLsizei(binary.bytes.size()));
  gl::GLint status = 0;
  gl.glGetProgramiv(program, gl::kLinkStatus, &status);
  if (status != 0) return program;
  gl.glDeleteProgram(program);
  return 0;
}

// A freshly linked program's binary, kept in the cache for the next run when the driver gives one.
void keep_program_binary(Gles3Backend& backend, const ShaderRecipe& recipe, gl::GLuint program) {
  const GlFunctions& gl = backend.gl;
  if (!gl.glGetProgramBinary) return;
  gl::GLint length = 0;
  gl.glGetProgramiv(program, gl::kProgramBinaryLength, &length);
  // A length of 0 means the driver has no binary to offer. The program still works, and only its
  // recipe is cached.
  if (length <= 0) return;
  std::vector<uint8_t> bytes(size_t(length), 0);
  gl::GLsizei written = 0;
  gl::GLenum format = 0;
  gl.glGetProgramBinary(program, length, &written, &format, bytes.data());
  if (written < 1) return;
  // Trims the buffer to what was actually written, so no padding zeros end up in the cache as part
  // of the binary.
  bytes.resize(std::min<size_t>(bytes.size(), size_t(written)));
  shader_cache_set_binary(backend.shader_cache, recipe, ProgramBinary{format, std::move(bytes)});
}

// The program's sampler units and y flip, set once on the program.
ProgramUniforms set_up_uniforms(Gles3Backend& backend, gl::GLuint program) {
  const GlFunctions& gl = backend.gl;
  ProgramUniforms uniforms = lookup_uniforms(gl, program);
  // glUniform calls act on the current program, so it has to be bound first. Going through
  // use_program keeps the remembered state correct.
  use_program(backend, program);
  // Sampler i reads texture unit i. Linking or loading a binary resets uniforms to their defaults,
  // so this runs for built and restored programs alike.
  for (int i = 0; i < 4; ++i)
    if (uniforms.tex[i] != -1) gl.glUniform1i(uniforms.tex[i], i);
  if (uniforms.y_flip != -1) gl.glUniform1f(uniforms.y_flip, -1.0f);
  return uniforms;
}

}  // namespace

// Returns an index into backend.programs. Both lookups compare whole recipes after the hash, so
// two recipes with the same hash stay apart. Apart from transient GL failures, an outcome is
// recorded either way, so a recipe is compiled at most once per backend.
Result<uint32_t, std::string> get_or_build_program(Gles3Backend& backend, ShaderRecipe recipe,
                                                   std::optional<ProgramBinary> binary) {
  const GlFunctions& gl = backend.gl;
  uint64_t hash = hash_recipe(recipe);
  if (auto found = find_in_index(backend.program_index, hash,
                                 [&](uint32_t i) { return backend.programs[i].recipe == recipe; }))
    return *found;
  if (auto failed = find_in_index(backend.failed_index, hash,
                                  [&](uint32_t i) { return backend.failed_programs[i].recipe == recipe; }))
    return err(backend.failed_programs[*failed].message);

  Clock::time_point start{};
  if (backend.perf_enabled) start = Clock::now();

  gl::GLuint program = 0;
  // An absent or empty binary, a missing glProgramBinary and a refused binary all leave `program`
  // at 0, which leads to the build from source below.
  if (binary && !binary->bytes.empty() && gl.glProgramBinary) program = restore_program(gl, *binary);
  const bool restored = program != 0;
  if (!restored) {
    auto sources = program_sources(recipe);
    Result<uint32_t, std::string> linked =
        sources ? link_program(gl, sources->vertex, sources->fragment, true) : Result<uint32_t, std::string>(err(sources.error()));
    if (!linked) {
      if (!transient_failure(linked.error())) {
        // The index is the vector's size before the push, so this line must come before the record
        // is appended.
        backend.failed_index[hash].push_back(uint32_t(backend.failed_programs.size()));
        backend.failed_programs.push_back(FailedProgram{std::move(recipe), linked.error(), false});
      }
      return err(linked.error());
    }
    program = *linked;
  }

  // Stays 0 for fixed-function recipes and for shader recipes without a vertex shader.
  uint32_t constants = 0;
  if (const auto* f = std::get_if<ShaderFields>(&recipe); f && !f->vertex_shader.empty())
    constants = vs_constant_count(f->vertex_shader);
  const ProgramUniforms uniforms = set_up_uniforms(backend, program);

  // The recipe is still needed for the cache here; it is moved into the program record only
  // further down.
  bool added = shader_cache_insert(backend.shader_cache, recipe);
  if (!restored) {
    keep_program_binary(backend, recipe, program);
    // A program built from source always makes the cache dirty, even if its recipe was already
    // listed, because it may have gained a new binary. A restored one does so only when its recipe
    // was new to the cache.
    mark_cache_dirty(backend);
  } else if (added) {
    mark_cache_dirty(backend);
  }

  backend.perf.progs += 1;
  // Lookups that hit return earlier, so the time covers only real builds and restores, including
  // uniform setup and fetching the binary.
  if (backend.perf_enabled) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    backend.perf.program_us += uint64_t(elapsed.count());
  }

  // Indices are handed to callers and stored in program_index, so records must not be removed or
  // reordered while the backend lives.
  uint32_t index = uint32_t(backend.programs.size());
  ProgramRecord record;
  record.recipe = std::move(recipe);
  record.program = program;
  record.vs_constant_count = constants;
  record.uniforms = uniforms;
  backend.programs.push_back(std::move(record));
  backend.program_index[hash].push_back(index);
  return index;
}

uint32_t warm_loaded_cache(Gles3Backend& backend, ShaderCache loaded) {
  // The cache must carry this driver's identity before any binary in it is tried. A change of
  // identity makes the cache dirty, so the file is rewritten.
  bool same_driver = set_driver_id(loaded, backend.driver_id);
  backend.shader_cache = std::move(loaded);
  if (!same_driver) mark_cache_dirty(backend);
  uint32_t count = 0;
  // Building may not add entries (every recipe is already there), so the count is stable.
  for (size_t i = 0; i < backend.shader_cache.recipes.size(); ++i) {
    // Recipe and binary are copied, since building a program can modify the cache they come from.
    // Both lists are read with the same index.
    ShaderRecipe recipe = backend.shader_cache.recipes[i];
    std::optional<ProgramBinary> binary = backend.shader_cache.binaries[i];
    // A recipe that fails is skipped without stopping the loop, and the failure is remembered for
    // later draws.
    if (get_or_build_program(backend, std::move(recipe), std::move(binary))) ++count;
  }
  return count;
}

Result<uint32_t, std::string> warm_shader_cache(Gles3Backend& backend, const std::string& path) {
  auto loaded = load_shader_cache(path);
  if (!loaded) return err(loaded.error());
  return warm_loaded_cache(backend, std::move(*loaded));
}

Result<Unit, std::string> save_shader_cache(Gles3Backend& backend, const std::string& path) {
  // The writer is stopped first, so an older queued job cannot land on the file after this newer
  // content.
  stop_shader_cache_writer(backend.writer);
  if (backend.cache_path_foreign && backend.cache_path == path)
    return err(std::string("not a shader cache file, left untouched"));
  std::vector<uint8_t> bytes = serialize_shader_cache(backend.shader_cache);
  return write_shader_cache(path, bytes);
}

void queue_background_cache_save(Gles3Backend& backend, Clock::time_point now) {
  if (!backend.cache_dirty || !backend.cache_path || backend.cache_path_foreign) return;
  constexpr auto kQuiet = std::chrono::seconds(3);
  // Both intervals must have passed. With the last change at 10 s and the last save at 12 s,
  // nothing happens at 14 s, and the job is queued from 15 s on.
  if (now - backend.cache_dirty_since < kQuiet || now - backend.last_cache_save < kQuiet) return;
  // The cache is serialized on the calling thread, so the writer gets its own bytes and never
  // reads the live cache while programs are being added.
  queue_shader_cache_job(backend.writer, ShaderCacheJob{*backend.cache_path, serialize_shader_cache(backend.shader_cache)});
  // Cleared when the job is queued, not when the file is written. A later change sets it again and
  // leads to another save.
  backend.cache_dirty = false;
  backend.last_cache_save = now;
}

Result<std::unique_ptr<Gles3Backend>, std::string> gles3_backend_new(GlProcLookup lookup,
                                                                     std::unique_ptr<GlSurface> surface,
                                                                     std::optional<std::string> cache_path,
                                                                     const GlLoader& loader) {
  auto loaded = load_gl_functions(lookup, loader);
  if (!loaded) return err(loaded.error());
  const GlFunctions& gl = *loaded;

  // Renderer and version joined by a bar identify the driver that cached binaries belong to; a
  // null string counts as empty.
  std::string driver_id = gl_text(gl.glGetString(gl::kRenderer)) + "|" + gl_text(gl.glGetString(gl::kVersion));
  // The starting value stays in place if the query writes nothing, and the result is never taken
  // below 256.
  gl::GLint max_size = 2048;
  gl.glGetIntegerv(gl::kMaxTextureSize, &max_size);
  uint32_t max_side = uint32_t(std::max<gl::GLint>(max_size, 256));
  bool dxt = detect_dxt(gl);

  auto present = link_program(gl, kPresentVertex, kPresentFragment, false);
  if (!present) {
    // No backend exists yet whose destructor would close the library, so it is closed by hand.
    // From the construction below onward, the destructor takes over.
    if (loaded->library) loader.close(loaded->library);
    return err(present.error());
  }

  auto backend = std::make_unique<Gles3Backend>();
  backend->gl = *loaded;
  backend->loader = loader;
  backend->surface = std::move(surface);
  backend->driver_id = driver_id;
  backend->max_texture_side = max_side;
  backend->dxt_supported = dxt;
  backend->present_program = *present;
  backend->present_tex0_location = gl.glGetUniformLocation(*present, "u_tex0");
  gl.glGenVertexArrays(1, &backend->present_vertex_array);
  gl.glGenVertexArrays(1, &backend->draw_vertex_array);
  // Only the descriptions are set up here, with buffer name 0 and no storage. The names are filled
  // in by glGenBuffers just after.
  backend->vertex_stream = StreamBuffer{0, gl::kArrayBuffer, 0, 0, kVertexStreamMinimum, false};
  backend->index_stream = StreamBuffer{0, gl::kElementArrayBuffer, 0, 0, kIndexStreamMinimum, false};
  gl.glGenBuffers(1, &backend->vertex_stream.buffer);
  gl.glGenBuffers(1, &backend->index_stream.buffer);

  Clock::time_point now = Clock::now();
  // The clocks, the empty cache and the perf flag have to be set before the warm-up below, which
  // may mark the cache dirty and add to the timing.
  backend->cache_dirty_since = now;
  backend->last_cache_save = now;
  backend->perf_window_start = now;
  backend->shader_cache = shader_cache_new();
  backend->shader_cache.driver_id = driver_id;
  backend->cache_path = std::move(cache_path);
  backend->perf_enabled = perf_flag_now();

  if (backend->cache_path) {
    const std::string& path = *backend->cache_path;
    CacheFileRead file = read_shader_cache_file(path);
    if (file.kind == CacheFileKind::Foreign) {
      // Blocks every later write to this path: the background save, the exit save and the one in
      // the destructor. Programs are still cached in memory.
      backend->cache_path_foreign = true;
      std::fprintf(stderr, "[gles3] shader cache %s is not a shader cache file; not saving\n", path.c_str());
    } else if (file.kind == CacheFileKind::Cache) {
      // What was read is parsed: reading the path again could meet another file.
      if (auto parsed = parse_shader_cache(file.bytes)) (void)warm_loaded_cache(*backend, std::move(*parsed));
    }
  }
  return backend;
}

Gles3Backend::~Gles3Backend() {
  // Stopping the writer before the final save keeps the two from writing the same file at once,
  // and leaves the newest content on disk.
  stop_shader_cache_writer(writer);
  if (cache_dirty && cache_path && !cache_path_foreign)
    (void)write_shader_cache(*cache_path, serialize_shader_cache(shader_cache));
  if (!gl.glDeleteProgram) return;  // never constructed
  if (offscreen_framebuffer) gl.glDeleteFramebuffers(1, &offscreen_framebuffer);
  if (offscreen_color) gl.glDeleteTextures(1, &offscreen_color);
  if (offscreen_depth_stencil) gl.glDeleteRenderbuffers(1, &offscreen_depth_stencil);
  if (present_program) gl.glDeleteProgram(present_program);
  uint32_t arrays[2] = {present_vertex_array, draw_vertex_array};
  // GL ignores the name 0 in these delete calls, so arrays and buffers need no check of their own.
  gl.glDeleteVertexArrays(2, arrays);
  uint32_t streams[2] = {vertex_stream.buffer, index_stream.buffer};
  gl.glDeleteBuffers(2, streams);
  for (auto& [handle, record] : textures) gl.glDeleteTextures(1, &record.texture);
  for (auto& [handle, record] : vertex_buffers) gl.glDeleteBuffers(1, &record.buffer);
  for (auto& [handle, record] : index_buffers) gl.glDeleteBuffers(1, &record.buffer);
  for (auto& record : programs) gl.glDeleteProgram(record.program);
  // The function pointers used above lead into this library, so it is closed only after the last
  // GL call. The surface goes after it, as the deletions need its context.
  if (gl.library) loader.close(gl.library);
  surface.reset();
}

}  // namespace kavrin::d3d8
