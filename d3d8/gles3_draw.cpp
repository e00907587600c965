// Draw preparation: the program of the draw's state, the GL state it needs and its uniforms.
#include "d3d8/gles3_draw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <span>

#include "d3d8/shader_asm.h"

namespace kavrin::d3d8 {
namespace {

constexpr gl::GLenum kFramebuffer = 0x8D40;
constexpr gl::GLenum kTexture2D = 0x0DE1;
constexpr gl::GLenum kTexture0 = 0x84C0;
constexpr gl::GLenum kDepthTest = 0x0B71;
constexpr gl::GLenum kBlend = 0x0BE2;
constexpr gl::GLenum kCullFace = 0x0B44;
constexpr gl::GLenum kStencilTest = 0x0B90;
constexpr gl::GLenum kCcw = 0x0901;
constexpr gl::GLenum kFront = 0x0404;
constexpr gl::GLenum kBack = 0x0405;
constexpr gl::GLenum kWrapS = 0x2802;
constexpr gl::GLenum kWrapT = 0x2803;
constexpr gl::GLenum kMagFilter = 0x2800;
constexpr gl::GLenum kMinFilter = 0x2801;

// Direct3D names the winding that is discarded, not the one that is kept.
constexpr uint32_t kCullNone = 1;
constexpr uint32_t kCullCw = 2;
constexpr uint32_t kCullCcw = 3;

// The program key of a draw, its token lists borrowed from the draw.
struct DrawKey {
  // Decides which half of the key counts. When true only ffp is hashed and compared, and the
  // fields below stay at their defaults.
  bool fixed_function = true;
  FfpRecipe ffp;
  // These spans point into the ActiveShaders of the current call, so a key must not outlive its
  // draw. Only recipe() makes owned copies.
  std::span<const uint32_t> declaration, vertex_shader, pixel_shader;
  uint8_t alpha_func = 0, fog_mode = 0;
  // Filled only for a vertex function without a pixel function. With a pixel function it stays
  // default, so texture stage changes do not split such programs into variants.
  std::array<FfpStage, 4> stages{};
  uint8_t specular_enable = 0;
  // The opposite case: filled only for a pixel function without a vertex function.
  FfpRecipe vertex_stage{};

  // Must cover the same fields as matches(). A field compared there but missing here only costs
  // collisions, while one hashed here but not compared would let equal recipes miss each other.
  uint64_t hash() const {
    if (fixed_function) return hash_ffp_recipe(ffp);
    return hash_shader_recipe(declaration, vertex_shader, pixel_shader, alpha_func, fog_mode, stages,
                              specular_enable, vertex_stage);
  }
  // Settles hash collisions by comparing the full contents, without allocating. A recipe of the
  // other kind makes get_if return null and so never matches.
  bool matches(const ShaderRecipe& recipe) const {
    if (fixed_function) {
      const auto* r = std::get_if<FfpRecipe>(&recipe);
      return r && *r == ffp;
    }
    const auto* f = std::get_if<ShaderFields>(&recipe);
    return f && std::ranges::equal(f->declaration, declaration) && std::ranges::equal(f->vertex_shader, vertex_shader) &&
           std::ranges::equal(f->pixel_shader, pixel_shader) && f->alpha_func == alpha_func &&
           f->fog_mode == fog_mode && f->stages == stages && f->specular_enable == specular_enable &&
           f->vertex_stage == vertex_stage;
  }
  // Copies the token lists into vectors, so it is called only once both lookups have missed, not
  // on each draw.
  ShaderRecipe recipe() const {
    if (fixed_function) return ffp;
    ShaderFields f;
    f.declaration.assign(declaration.begin(), declaration.end());
    f.vertex_shader.assign(vertex_shader.begin(), vertex_shader.end());
    f.pixel_shader.assign(pixel_shader.begin(), pixel_shader.end());
    f.alpha_func = alpha_func;
    f.fog_mode = fog_mode;
    f.stages = stages;
    f.specular_enable = specular_enable;
    f.vertex_stage = vertex_stage;
    return f;
  }
};

// Input registers a declaration feeds, for a fixed-function vertex stage reading them.
uint16_t declaration_registers(const std::vector<VertexElement>& elements) {
  // One bit per register: registers 0, 3 and 7 give 1 + 8 + 128 = 0x89. Registers from 16 up have
  // no bit and are left out.
  uint16_t regs = 0;
  for (const auto& e : elements)
    if (e.reg < 16) regs = uint16_t(regs | (1u << e.reg));
  return regs;
}

// Reduces the state to what can change the generated program. Fields that do not matter for the
// combination of functions keep their defaults, so that draws differing only there share one
// program.
DrawKey draw_key(const DeviceState& state, const ActiveShaders& shaders) {
  DrawKey key;
  bool has_vs = shaders.vertex_function.has_value();
  bool has_ps = shaders.pixel_function.has_value();
  // Without function tokens a declaration feeds the fixed-function vertex stage.
  std::optional<uint16_t> registers;
  if (shaders.vertex_elements && !has_vs) registers = declaration_registers(*shaders.vertex_elements);
  // Built for shader draws too, since their alpha test, fog mode and any fixed-function half are
  // taken from it.
  FfpRecipe ffp = build_ffp_recipe(state, registers);
  if (!has_vs && !has_ps) {
    key.ffp = ffp;
    return key;
  }
  key.fixed_function = false;
  if (shaders.vertex_declaration) key.declaration = *shaders.vertex_declaration;
  if (has_vs) key.vertex_shader = *shaders.vertex_function;
  if (has_ps) key.pixel_shader = *shaders.pixel_function;
  key.alpha_func = ffp.alpha_func;
  key.fog_mode = ffp.fog_mode;
  if (has_vs && !has_ps) {
    key.stages = ffp.stages;
    key.specular_enable = ffp.specular_enable;
  }
  if (has_ps && !has_vs) key.vertex_stage = vertex_stage_recipe(ffp);
  return key;
}

// Each failing recipe is reported once; its draws are then skipped silently.
void report_failure(FailedProgram& failed) {
  if (failed.reported) return;
  failed.reported = true;
  std::fprintf(stderr, "[gles3] shader compilation failed: %s\n", failed.message.c_str());
}

// Returns an index into b.programs, or nothing when the draw must be skipped. Known programs are
// tried first, then known failures, and only then is a new one built.
std::optional<uint32_t> draw_program(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders) {
  DrawKey key = draw_key(state, shaders);
  uint64_t hash = key.hash();
  if (auto found = find_in_index(b.program_index, hash, [&](uint32_t i) { return key.matches(b.programs[i].recipe); }))
    return *found;
  // Remembered failures end here, so a broken shader is not compiled again on each draw that uses
  // it.
  if (auto failed = find_in_index(b.failed_index, hash,
                                  [&](uint32_t i) { return key.matches(b.failed_programs[i].recipe); })) {
    report_failure(b.failed_programs[*failed]);
    return std::nullopt;
  }
  // The count before the build tells the two kinds of failure apart: if the list has grown, the
  // recipe was remembered and its new entry is the last one.
  size_t failures = b.failed_programs.size();
  auto built = get_or_build_program(b, key.recipe());
  if (built) return *built;
  if (b.failed_programs.size() > failures) {
    report_failure(b.failed_programs.back());
  } else {
    // Not remembered (the driver handed out no object): tried again at the next draw.
    std::fprintf(stderr, "[gles3] shader compilation failed: %s\n", built.error().c_str());
  }
  return std::nullopt;
}

// The cached value is 0 or 1 once set here. Any other value equals neither, so it forces the call.
void set_capability(Gles3Backend& b, uint8_t& cached, gl::GLenum cap, bool on) {
  uint8_t want = on ? 1 : 0;
  if (cached == want) return;
  if (on) {
    b.gl.glEnable(cap);
  } else {
    b.gl.glDisable(cap);
  }
  cached = want;
}

// Brings the GL context in line with the render states, comparing each with the value last sent.
// Code that changes one of these GL states elsewhere must update cache_state too, or the next
// comparison will wrongly skip the call.
void apply_render_states(Gles3Backend& b, const DeviceState& state) {
  const GlFunctions& gl = b.gl;
  GlValueCache& c = b.cache_state;
  const auto& rs_ = state.render_states;

  set_capability(b, c.depth_test, kDepthTest, rs_[rs::kZEnable] != 0);
  bool depth_mask = rs_[rs::kZWriteEnable] != 0;
  if (c.depth_mask != depth_mask) {
    // The depth, colour and stencil masks set in this function also limit glClear, not only draws.
    gl.glDepthMask(depth_mask ? 1 : 0);
    c.depth_mask = depth_mask;
  }
  uint32_t depth_func = gl_compare_func(rs_[rs::kZFunc]);
  if (c.depth_func != depth_func) {
    gl.glDepthFunc(depth_func);
    c.depth_func = depth_func;
  }

  bool blend = rs_[rs::kAlphaBlendEnable] != 0;
  set_capability(b, c.blend, kBlend, blend);
  // While blending is off, changed factors and equations are not sent. The cache still holds what
  // GL really has, so the next draw that enables blending sends whatever differs.
  if (blend) {
    std::array<uint32_t, 2> factors = {gl_blend_factor(rs_[rs::kSrcBlend]), gl_blend_factor(rs_[rs::kDestBlend])};
    if (c.blend_func != factors) {
      // Direct3D 8 has no separate alpha blending, so colour and alpha get the same factors.
      gl.glBlendFuncSeparate(factors[0], factors[1], factors[0], factors[1]);
      c.blend_func = factors;
    }
    uint32_t equation = gl_blend_equation(rs_[rs::kBlendOp]);
    if (c.blend_equation != equation) {
      gl.glBlendEquationSeparate(equation, equation);
      c.blend_equation = equation;
    }
  }

  // 0 and unknown values cull like CCW, so they share its cache value.
  uint32_t cull = rs_[rs::kCullMode] == kCullNone || rs_[rs::kCullMode] == kCullCw ? rs_[rs::kCullMode] : kCullCcw;
  // Needed only while no cull mode has been cached. The front face then stays counter-clockwise,
  // and the choice below varies only the culled side.
  if (!c.cull_mode) gl.glFrontFace(kCcw);
  if (c.cull_mode != cull) {
    if (cull == kCullNone) {
      gl.glDisable(kCullFace);
    } else {
      gl.glEnable(kCullFace);
      // Front faces are the counter-clockwise ones in GL's window space, so culling clockwise
      // triangles by dropping the front means that a triangle's winding is expected to arrive in
      // GL reversed. A change to the vertex stage that flips y must swap these two.
      gl.glCullFace(cull == kCullCw ? kFront : kBack);
    }
    c.cull_mode = cull;
  }

  // The low four bits are red, green, blue and alpha, in the order of glColorMask's arguments: 0x7
  // writes colour and keeps alpha. Higher bits are cut off so that they cannot cause a needless
  // call.
  uint32_t mask = rs_[rs::kColorWriteEnable] & 0xF;
  if (c.color_mask != mask) {
    gl.glColorMask(mask & 1, (mask >> 1) & 1, (mask >> 2) & 1, (mask >> 3) & 1);
    c.color_mask = mask;
  }

  bool stencil = rs_[rs::kStencilEnable] != 0;
  set_capability(b, c.stencil_test, kStencilTest, stencil);
  if (stencil) {
    // Compared as one group: a change to a single value, such as the reference, sends all three
    // stencil calls again.
    std::array<uint32_t, 7> values = {gl_compare_func(rs_[rs::kStencilFunc]), rs_[rs::kStencilRef],
                                      rs_[rs::kStencilMask],                  gl_stencil_op(rs_[rs::kStencilFail]),
                                      gl_stencil_op(rs_[rs::kStencilZFail]),  gl_stencil_op(rs_[rs::kStencilPass]),
                                      rs_[rs::kStencilWriteMask]};
    if (c.stencil != values) {
      gl.glStencilFunc(values[0], gl::GLint(values[1]), values[2]);
      gl.glStencilOp(values[3], values[4], values[5]);
      gl.glStencilMask(values[6]);
      c.stencil = values;
    }
  }
  // Set last, after all states have been handled. While the generation stays the same,
  // prepare_draw_program skips this whole function.
  c.applied_render_state_generation = state.render_state_generation;
}

// glBindTexture acts on the active unit, so the unit is switched first. When the texture is
// already bound, the active unit is left as it was, and callers cannot rely on it.
void bind_texture(Gles3Backend& b, uint32_t unit, uint32_t texture) {
  if (b.cache_state.bound_textures[unit] == texture) return;
  activate_texture_unit(b, unit);
  b.gl.glBindTexture(kTexture2D, texture);
  b.cache_state.bound_textures[unit] = texture;
}

// Requires the texture to be bound to this unit already, since glTexParameteri changes whatever is
// bound there. The setting belongs to the texture object, which is why the recorded value sits in
// the texture's record and not in the unit cache.
void set_sampler(Gles3Backend& b, uint32_t unit, uint32_t& recorded, gl::GLenum pname, uint32_t value) {
  if (recorded == value) return;
  activate_texture_unit(b, unit);
  b.gl.glTexParameteri(kTexture2D, pname, gl::GLint(value));
  recorded = value;
}

void bind_textures(Gles3Backend& b, const DeviceState& state, const ProgramUniforms& uniforms) {
  for (uint32_t i = 0; i < 4; ++i) {
    // A location of -1 means the program does not sample this unit, so its old binding can stay.
    if (uniforms.tex[i] == -1) continue;
    TextureRecord* record = nullptr;
    if (state.textures[i]) {
      auto it = b.textures.find(*state.textures[i]);
      if (it != b.textures.end()) record = &it->second;
    }
    // With no texture set, or a handle that is not in the map, the unit is emptied so that the
    // draw does not sample an earlier draw's texture.
    if (!record) {
      bind_texture(b, i, 0);
      continue;
    }
    bind_texture(b, i, record->texture);
    record->used_for_drawing = true;
    const auto& tss_ = state.stage_states[i];
    set_sampler(b, i, record->wrap_s, kWrapS, gl_wrap_mode(tss_[tss::kAddressU]));
    set_sampler(b, i, record->wrap_t, kWrapT, gl_wrap_mode(tss_[tss::kAddressV]));
    set_sampler(b, i, record->mag_filter, kMagFilter, gl_mag_filter(tss_[tss::kMagFilter]));
    // Mipmap filters are allowed only for a texture with levels above 0.
    set_sampler(b, i, record->min_filter, kMinFilter,
                gl_min_filter(tss_[tss::kMinFilter], tss_[tss::kMipFilter], record->max_level > 0));
  }
}

// D3DCOLOR is packed as ARGB and the result is ordered RGBA: 0x80FF0000 becomes {1, 0, 0, 0.502}.
Vec4 color_of(uint32_t d3dcolor) {
  return {float((d3dcolor >> 16) & 0xFF) / 255.0f, float((d3dcolor >> 8) & 0xFF) / 255.0f,
          float(d3dcolor & 0xFF) / 255.0f, float(d3dcolor >> 24) / 255.0f};
}

// Like the other send functions, writes to the program in use, so use_program must have run
// before.
void send_vec4(const GlFunctions& gl, int32_t location, const Vec4& v) {
  if (location != -1) gl.glUniform4f(location, v[0], v[1], v[2], v[3]);
}

void send_float(const GlFunctions& gl, int32_t location, float v) {
  if (location != -1) gl.glUniform1f(location, v);
}

void send_matrix(const GlFunctions& gl, int32_t location, const Matrix& m) {
  // Sent untransposed. Direct3D's row-vector matrices, read by columns in GLSL, make matrix times
  // vector there equal to vector times matrix in Direct3D.
  if (location != -1) gl.glUniformMatrix4fv(location, 1, 0, m.data());
}

// The reference points into the state's map or to kIdentity, so use it before the transforms
// change.
const Matrix& transform_or_identity(const DeviceState& state, uint32_t type) {
  auto it = state.transforms.find(type);
  return it == state.transforms.end() ? kIdentity : it->second;
}

// Element by element; a NaN never equals, so such a matrix is inverted every time.
bool same_matrix(const Matrix& a, const std::array<float, 16>& b) {
  for (size_t i = 0; i < 16; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

void send_transforms(Gles3Backend& b, const DeviceState& state, const ProgramUniforms& u) {
  const GlFunctions& gl = b.gl;
  const Matrix& view = transform_or_identity(state, ts::kView);
  send_matrix(gl, u.world, transform_or_identity(state, ts::kWorld));
  send_matrix(gl, u.view, view);
  if (u.inv_view != -1) {
    // The inverse is kept in the backend and shared by all programs. The transform generation
    // covers the other matrices too, so comparing the view itself avoids a new inversion when only
    // the world matrix has moved.
    if (!b.inverse_view_valid || !same_matrix(view, b.inverse_view_source)) {
      b.inverse_view = inverse_matrix(view);
      b.inverse_view_source = view;
      b.inverse_view_valid = true;
    }
    gl.glUniformMatrix4fv(u.inv_view, 1, 0, b.inverse_view.data());
  }
  send_matrix(gl, u.proj, transform_or_identity(state, ts::kProjection));
  for (uint32_t i = 0; i < 4; ++i) send_matrix(gl, u.tex_mats[i], transform_or_identity(state, ts::kTexture0 + i));
}

void send_render_state_uniforms(const GlFunctions& gl, const DeviceState& state, const ProgramUniforms& u) {
  const auto& rs_ = state.render_states;
  send_vec4(gl, u.ambient, color_of(rs_[rs::kAmbient]));
  // Render states are 32-bit integers, and the fog distances and density are float bits stored in
  // them: 0x3F800000 is 1.0. A numeric conversion would give a huge number instead.
  send_vec4(gl, u.fog_params,
            {std::bit_cast<float>(rs_[rs::kFogStart]), std::bit_cast<float>(rs_[rs::kFogEnd]),
             std::bit_cast<float>(rs_[rs::kFogDensity]), 0.0f});
  send_vec4(gl, u.fog_color, color_of(rs_[rs::kFogColor]));
  // Only the low byte counts, scaled to the 0 to 1 range of a shader's alpha.
  send_float(gl, u.alpha_ref, float(rs_[rs::kAlphaRef] & 0xFF) / 255.0f);
  send_vec4(gl, u.tfactor, color_of(rs_[rs::kTextureFactor]));
}

void send_material(const GlFunctions& gl, const Material& m, const ProgramUniforms& u) {
  send_vec4(gl, u.mat_diffuse, m.diffuse);
  send_vec4(gl, u.mat_ambient, m.ambient);
  send_vec4(gl, u.mat_specular, m.specular);
  send_vec4(gl, u.mat_emissive, m.emissive);
  send_float(gl, u.mat_power, m.power);
}

// Disabled lights and slots past the list keep what the program had.
void send_lights(const GlFunctions& gl, const DeviceState& state, const ProgramUniforms& u) {
  // Lights from index 8 on are not sent.
  size_t count = std::min<size_t>(state.lights.size(), 8);
  for (size_t j = 0; j < count; ++j) {
    if (!state.lights[j].enabled) continue;
    const Light& l = state.lights[j].light;
    // With w at 1 a position is moved by a matrix's translation. The direction below has w at 0
    // and is only rotated and scaled.
    send_vec4(gl, u.light_pos[j], {l.position[0], l.position[1], l.position[2], 1.0f});
    send_vec4(gl, u.light_dir[j], {l.direction[0], l.direction[1], l.direction[2], 0.0f});
    send_vec4(gl, u.light_diffuse[j], l.diffuse);
    send_vec4(gl, u.light_ambient[j], l.ambient);
    send_vec4(gl, u.light_specular[j], l.specular);
    // Theta and phi are full cone angles, so half of each is measured from the axis. The cosines
    // can be compared directly with a dot product: a phi of 90 degrees gives cos(45°), about
    // 0.707.
    send_vec4(gl, u.light_params[j], {l.range, l.falloff, std::cos(l.theta * 0.5f), std::cos(l.phi * 0.5f)});
    send_vec4(gl, u.light_atten[j], {l.attenuation0, l.attenuation1, l.attenuation2, 0.0f});
  }
}

// Sends only the groups that changed since this program last received them. GL keeps uniforms per
// program, so the generations are kept in each program's record, and a program that was idle for a
// while catches up at its next draw.
void send_uniforms(Gles3Backend& b, const DeviceState& state, ProgramRecord& r,
                   const std::array<uint32_t, 4>& viewport) {
  const GlFunctions& gl = b.gl;
  const ProgramUniforms& u = r.uniforms;
  if (r.transforms_generation != state.transform_generation) {
    send_transforms(b, state, u);
    r.transforms_generation = state.transform_generation;
  }
  // The viewport is compared by value. The flag covers the first draw, when last_viewport holds
  // nothing that was sent.
  if (!r.viewport_sent || r.last_viewport != viewport) {
    if (u.viewport != -1)
      gl.glUniform4f(u.viewport, float(viewport[0]), float(viewport[1]), float(viewport[2]), float(viewport[3]));
    r.viewport_sent = true;
    r.last_viewport = viewport;
  }
  if (r.render_states_generation != state.render_state_generation) {
    send_render_state_uniforms(gl, state, u);
    r.render_states_generation = state.render_state_generation;
  }
  if (r.material_generation != state.material_generation) {
    send_material(gl, state.material, u);
    r.material_generation = state.material_generation;
  }
  if (r.lights_generation != state.light_generation) {
    send_lights(gl, state, u);
    r.lights_generation = state.light_generation;
  }
  if (r.vs_constants_generation != state.vs_constant_generation) {
    // The upload is limited to the count recorded for the program, and never exceeds
    // kVsConstantCount. The generation is recorded even if the program takes no constants, so the
    // test is not repeated.
    if (r.vs_constant_count != 0 && u.vc != -1)
      gl.glUniform4fv(u.vc, gl::GLsizei(std::min<uint32_t>(r.vs_constant_count, kVsConstantCount)),
                      state.vs_constants[0].data());
    r.vs_constants_generation = state.vs_constant_generation;
  }
  if (r.ps_constants_generation != state.ps_constant_generation) {
    if (u.pc != -1) gl.glUniform4fv(u.pc, gl::GLsizei(kPsConstantCount), state.ps_constants[0].data());
    r.ps_constants_generation = state.ps_constant_generation;
  }
}

}  // namespace

// Framebuffer binds have to go through here, or the cached value goes stale and a needed bind is
// skipped.
void bind_framebuffer(Gles3Backend& b, uint32_t framebuffer) {
  if (b.cache_state.framebuffer == framebuffer) return;
  b.gl.glBindFramebuffer(kFramebuffer, framebuffer);
  b.cache_state.framebuffer = framebuffer;
}

void activate_texture_unit(Gles3Backend& b, uint32_t unit) {
  if (b.cache_state.active_texture_unit == unit) return;
  b.gl.glActiveTexture(kTexture0 + unit);
  b.cache_state.active_texture_unit = unit;
}

// Both APIs list the eight comparisons in the same order, from never to always, so an offset is
// enough: 4, less or equal, becomes 0x0203. That is also the result for values out of range.
uint32_t gl_compare_func(uint32_t d3d_cmp) { return d3d_cmp >= 1 && d3d_cmp <= 8 ? 0x0200 + d3d_cmp - 1 : 0x0203; }

// From 3 to 11 the two lists run in parallel, GL's value being 0x2FD higher: source alpha, 5,
// becomes 0x0302.
uint32_t gl_blend_factor(uint32_t d3d_blend) {
  switch (d3d_blend) {
    case 1: return 0;  // GL_ZERO
    case 2: return 1;  // GL_ONE
    case 3: return 0x0300;
    case 4: return 0x0301;
    case 5: return 0x0302;
    case 6: return 0x0303;
    case 7: return 0x0304;
    case 8: return 0x0305;
    case 9: return 0x0306;
    case 10: return 0x0307;
    case 11: return 0x0308;
    default: return 1;  // BOTHSRCALPHA, BOTHINVSRCALPHA and unknown values
  }
}

uint32_t gl_blend_equation(uint32_t d3d_blend_op) {
  switch (d3d_blend_op) {
    case 2: return 0x800A;
    case 3: return 0x800B;
    case 4: return 0x8007;
    case 5: return 0x8008;
    default: return 0x8006;
  }
}

// The names cross over: Direct3D's saturating increment and decrement, 4 and 5, are GL's plain
// INCR and DECR, while its plain ones, 7 and 8, are GL's wrapping variants.
uint32_t gl_stencil_op(uint32_t d3d_stencil_op) {
  switch (d3d_stencil_op) {
    case 2: return 0;  // GL_ZERO
    case 3: return 0x1E01;
    case 4: return 0x1E02;
    case 5: return 0x1E03;
    case 6: return 0x150A;
    case 7: return 0x8507;
    case 8: return 0x8508;
    default: return 0x1E00;  // KEEP
  }
}

// OpenGL ES 3.0 has neither border colours nor mirror once in its core, so these use the nearest
// mode: clamp to edge and mirrored repeat.
uint32_t gl_wrap_mode(uint32_t d3d_address) {
  switch (d3d_address) {
    case 2:
    case 5: return 0x8370;  // mirror, mirror once
    case 3:
    case 4: return 0x812F;  // clamp, border
    default: return 0x2901;
  }
}

// Linear and anisotropic both become GL_LINEAR, everything else GL_NEAREST.
uint32_t gl_mag_filter(uint32_t d3d_filter) { return d3d_filter == 2 || d3d_filter == 3 ? 0x2601 : 0x2600; }

// Combines Direct3D's two filters into GL's single one. Linear minification with point mip
// selection, 2 and 1, gives 0x2701, GL_LINEAR_MIPMAP_NEAREST. Without mip levels or with mip
// filter 0, only the base level is sampled.
uint32_t gl_min_filter(uint32_t min_filter, uint32_t mip_filter, bool mipmapped) {
  bool linear = min_filter == 2 || min_filter == 3;
  if (!mipmapped || mip_filter == 0) return linear ? 0x2601 : 0x2600;
  if (mip_filter == 1) return linear ? 0x2701 : 0x2700;
  return linear ? 0x2703 : 0x2702;
}

// Works for row and column layouts alike, because the inverse of a transposed matrix is the
// transposed inverse.
Matrix inverse_matrix(const Matrix& m) {
  // Cofactor expansion through 2x2 sub-determinants.
  double a[16];
  for (int i = 0; i < 16; ++i) a[i] = m[i];
  // The s values come from the first two rows and the c values from the last two. Each is used
  // several times, in the determinant and in the cofactors.
  double s0 = a[0] * a[5] - a[4] * a[1], s1 = a[0] * a[6] - a[4] * a[2], s2 = a[0] * a[7] - a[4] * a[3];
  double s3 = a[1] * a[6] - a[5] * a[2], s4 = a[1] * a[7] - a[5] * a[3], s5 = a[2] * a[7] - a[6] * a[3];
  double c5 = a[10] * a[15] - a[14] * a[11], c4 = a[9] * a[15] - a[13] * a[11], c3 = a[9] * a[14] - a[13] * a[10];
  double c2 = a[8] * a[15] - a[12] * a[11], c1 = a[8] * a[14] - a[12] * a[10], c0 = a[8] * a[13] - a[12] * a[9];
  double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  // Written as a negation so that a NaN determinant also yields the identity. The limit is
  // absolute: a uniform scale of 0.001 has determinant 1e-9 and is inverted, while 0.00005 gives
  // 1.25e-13 and is not.
  if (!(std::fabs(det) > 1e-12)) return kIdentity;
  double k = 1.0 / det;
  // The adjugate, already transposed. Dividing by the determinant below turns it into the inverse.
  double r[16] = {
      (a[5] * c5 - a[6] * c4 + a[7] * c3),   (-a[1] * c5 + a[2] * c4 - a[3] * c3),
      (a[13] * s5 - a[14] * s4 + a[15] * s3), (-a[9] * s5 + a[10] * s4 - a[11] * s3),
      (-a[4] * c5 + a[6] * c2 - a[7] * c1),  (a[0] * c5 - a[2] * c2 + a[3] * c1),
      (-a[12] * s5 + a[14] * s2 - a[15] * s1), (a[8] * s5 - a[10] * s2 + a[11] * s1),
      (a[4] * c4 - a[5] * c2 + a[7] * c0),   (-a[0] * c4 + a[1] * c2 - a[3] * c0),
      (a[12] * s4 - a[13] * s2 + a[15] * s0), (-a[8] * s4 + a[9] * s2 - a[11] * s0),
      (-a[4] * c3 + a[5] * c1 - a[6] * c0),  (a[0] * c3 - a[1] * c1 + a[2] * c0),
      (-a[12] * s3 + a[13] * s1 - a[14] * s0), (a[8] * s3 - a[9] * s1 + a[10] * s0),
  };
  Matrix out;
  for (int i = 0; i < 16; ++i) out[i] = float(r[i] * k);
  return out;
}

// Makes everything but the vertex data ready for a draw. On false there is no usable program and
// the draw must be skipped; the framebuffer, viewport and render states have not been touched
// then.
bool prepare_draw_program(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders) {
  auto index = draw_program(b, state, shaders);
  if (!index) return false;

  bind_framebuffer(b, b.offscreen_framebuffer);

  const Viewport& vp = state.viewport;
  // An empty viewport is widened to one pixel, both for GL and for the viewport uniform.
  std::array<uint32_t, 4> viewport = {vp.x, vp.y, std::max<uint32_t>(vp.width, 1), std::max<uint32_t>(vp.height, 1)};
  // Compared with the GL viewport itself, not only the last draw's: a new offscreen target
  // resets GL's to the whole target in between.
  if (b.cache_state.gl_viewport != viewport) {
    b.gl.glViewport(gl::GLint(viewport[0]), gl::GLint(viewport[1]), gl::GLsizei(viewport[2]),
                    gl::GLsizei(viewport[3]));
    b.cache_state.gl_viewport = viewport;
  }
  // Recorded for each prepared draw, even if GL already had this viewport.
  b.cache_state.device_viewport = viewport;

  if (b.cache_state.applied_render_state_generation != state.render_state_generation) apply_render_states(b, state);

  // Taken only after draw_program, which may add a program to the list and so move its elements.
  ProgramRecord& record = b.programs[*index];
  bind_textures(b, state, record.uniforms);
  // Must come before send_uniforms, whose glUniform calls write to the program in use. Otherwise
  // the values would land in the previous program while this record marks them as sent.
  use_program(b, record.program);
  send_uniforms(b, state, record, viewport);
  return true;
}

}  // namespace kavrin::d3d8
