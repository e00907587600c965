// Fixed-function emulation: the recipe of a fixed-function program and its generated shaders.
#include "d3d8/shader_ffp.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kavrin::d3d8 {
namespace {

// Condenses the fixed-function part of a DeviceState into an FfpRecipe of single bytes and turns a
// recipe into GLSL vertex and fragment text. build_ffp_recipe fills the recipe, the two byte
// functions copy it in and out as raw memory, and generate_ffp_program caps a copy before passing
// it to vertex_shader and fragment_shader. Those append lines to a Text, with helper blocks
// relying on GLSL locals that earlier lines declared, so the order of emission matters. Matrices,
// colours and light parameters stay uniforms, so changing them needs no new recipe. The raw copies
// depend on the layout asserted here.
static_assert(std::is_trivially_copyable_v<FfpRecipe> && std::is_standard_layout_v<FfpRecipe>);

// The position type is a value within these bits, not a flag, so it is compared after masking: 0xC
// also has bit 0x4 set but is not XYZRHW.
constexpr uint32_t kFvfPositionMask = 0xE;
constexpr uint32_t kFvfXyzrhw = 0x4;
constexpr uint32_t kFvfNormal = 0x10;
constexpr uint32_t kFvfDiffuse = 0x40;
constexpr uint32_t kFvfSpecular = 0x80;

// Vertex input registers a declaration feeds the fixed-function inputs from.
constexpr int kDeclNormal = 3;
constexpr int kDeclDiffuse = 5;
constexpr int kDeclSpecular = 6;
constexpr int kDeclTexcoord0 = 7;
constexpr int kDeclTexcoordLast = 10;

// Clamps before narrowing: 256 with limit 4 gives 4, while narrowing first would give 0.
uint8_t cap(uint32_t value, uint32_t limit) { return uint8_t(std::min(value, limit)); }

// Collects shader source line by line. take() moves the string out, so it comes last in a
// generator.
class Text {
 public:
  Text() { s_.reserve(2048); }
  Text& line(const std::string& l) {
    s_ += l;
    s_ += '\n';
    return *this;
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

std::string n(int v) { return std::to_string(v); }

// The recipe as the generator reads it: any bytes, at the caps build_ffp_recipe applies.
FfpRecipe capped(const FfpRecipe& in) {
  // Works on a copy so the caller's recipe keeps its bytes. A texcoord_count of 200 would
  // otherwise declare inputs up to location 203. Operations, arguments and light types need no cap
  // because their generators have a default branch.
  FfpRecipe r = in;
  r.texcoord_count = std::min<uint8_t>(r.texcoord_count, 4);
  r.fog_mode = std::min<uint8_t>(r.fog_mode, 3);
  r.alpha_func = std::min<uint8_t>(r.alpha_func, 8);
  for (auto& st : r.stages) st.texcoord_index = std::min<uint8_t>(st.texcoord_index, 3);
  return r;
}

// Emits one light inside its own braces, so that l_dir, atten and the rest can be declared again
// for the next light. It reads world_pos, world_n and to_eye and adds to lit_rgb and spec_rgb,
// which must already be in scope. Types 1, 2 and 3 are point, spot and directional.
void light_block(Text& t, int i, uint8_t type, bool specular) {
  std::string li = n(i);
  t.line("    {");
  if (type == 1 || type == 2) {
    t.line("        vec3 to_light = u_light_pos[" + li + "].xyz - world_pos.xyz;");
    t.line("        float dist = length(to_light);");
    // A vertex lying on the light has no direction to it, so up is used instead of dividing by
    // zero.
    t.line("        vec3 l_dir = (dist > 1e-6) ? (to_light / dist) : vec3(0.0, 1.0, 0.0);");
    // Stays 0 beyond the range in u_light_params.x, which removes the light's ambient and specular
    // parts as well.
    t.line("        float atten = 0.0;");
    t.line("        if (dist <= u_light_params[" + li + "].x) {");
    t.line("            float denom = u_light_atten[" + li + "].x + u_light_atten[" + li + "].y * dist + u_light_atten[" +
           li + "].z * dist * dist;");
    // With factors 1, 0.5, 0 at distance 2 the denominator is 2 and the light counts half. Factors
    // that sum to about zero mean no attenuation, not a division by zero.
    t.line("            atten = (denom > 1e-6) ? (1.0 / denom) : 1.0;");
    // rho is the cosine between the spot's axis and the ray to the vertex; l_dir points at the
    // light, hence the minus. Larger cosines are nearer the axis: with cos_theta 0.9 and cos_phi
    // 0.7, a rho of 0.8 gives 0.5 raised to the falloff in u_light_params.y.
    if (type == 2) {
      t.line("            float rho = dot(-l_dir, normalize(u_light_dir[" + li + "].xyz));");
      t.line("            float cos_theta = u_light_params[" + li + "].z;");
      t.line("            float cos_phi = u_light_params[" + li + "].w;");
      t.line("            float spot = (rho <= cos_phi) ? 0.0 : ((rho >= cos_theta) ? 1.0 : pow((rho - cos_phi) / "
             "max(cos_theta - cos_phi, 1e-5), u_light_params[" + li + "].y));");
      t.line("            atten *= spot;");
    }
    t.line("        }");
  } else if (type == 3) {
    // The stored direction is the way the light travels, so it is negated to point towards the
    // light like the other types.
    t.line("        vec3 l_dir = normalize(-u_light_dir[" + li + "].xyz);");
    t.line("        float atten = 1.0;");
  } else {
    // An unknown type still declares both names, since the lines below use them, and contributes
    // nothing.
    t.line("        vec3 l_dir = vec3(0.0, 1.0, 0.0);");
    t.line("        float atten = 0.0;");
  }
  t.line("        float ndotl = max(dot(world_n, l_dir), 0.0);");
  t.line("        lit_rgb += atten * (u_light_ambient[" + li + "].rgb * u_mat_ambient.rgb + ndotl * u_light_diffuse[" + li +
         "].rgb * u_mat_diffuse.rgb);");
  // Blinn highlight from the half vector, skipped for surfaces facing away. The exponent is held
  // at 1 or more because GLSL leaves pow(0, 0) undefined.
  if (specular) {
    t.line("        if (ndotl > 0.0) {");
    t.line("            vec3 h = normalize(l_dir + to_eye);");
    t.line("            float spec_pow = pow(max(dot(world_n, h), 0.0), max(u_mat_power, 1.0));");
    t.line("            spec_rgb += atten * spec_pow * u_light_specular[" + li + "].rgb * u_mat_specular.rgb;");
    t.line("        }");
  }
  t.line("    }");
}

// Lights in world space, so it must follow the line declaring world_pos. It sets up the sums and
// vectors that light_block uses, then writes both colour varyings.
void lighting_block(Text& t, const FfpRecipe& r) {
  if (r.has_normal) {
    // A world matrix that scales by 2 doubles the normal's length, so it is normalised again, with
    // up standing in for a zero normal.
    t.line("    vec3 n_raw = mat3(u_world) * a_normal;");
    t.line("    float n_len = length(n_raw);");
    t.line("    vec3 world_n = (n_len > 1e-6) ? (n_raw / n_len) : vec3(0.0, 1.0, 0.0);");
  } else {
    t.line("    vec3 world_n = vec3(0.0, 1.0, 0.0);");
  }
  t.line("    vec3 lit_rgb = u_mat_emissive.rgb + u_ambient.rgb * u_mat_ambient.rgb;");
  t.line("    vec3 spec_rgb = vec3(0.0);");
  // The camera sits at the view-space origin, so the inverse view matrix takes that point to the
  // eye's world position.
  t.line("    vec3 eye_pos = (u_inv_view * vec4(0.0, 0.0, 0.0, 1.0)).xyz;");
  t.line("    vec3 to_eye = normalize(eye_pos - world_pos.xyz);");
  for (int i = 0; i < 8; ++i) {
    // Bit i matches uniform element i without packing: mask 0x05 emits lights 0 and 2, which read
    // elements 0 and 2.
    if (r.light_mask & (1u << i)) light_block(t, i, r.light_types[size_t(i)], r.specular_enable != 0);
  }
  // Lights do not affect alpha: it is the material's alpha times the vertex's, where a missing
  // vertex colour counts as 1.
  t.line("    v_diffuse = vec4(clamp(lit_rgb, 0.0, 1.0), clamp(u_mat_diffuse.a * base_diffuse.a, 0.0, 1.0));");
  t.line("    v_specular = vec4(clamp(spec_rgb, 0.0, 1.0), base_specular.a);");
}

// Inputs by the recipe's vertex layout, the uniforms (lights only when lit) and the varyings.
void vertex_declarations(Text& t, const FfpRecipe& r) {
  // These locations are not the declaration's register numbers: registers 3, 5, 6 and 7-10
  // correspond to locations 1, 2, 3 and 4-7. The code binding vertex data has to use the
  // locations.
  t.line("layout(location = 0) in vec4 a_pos;");
  if (r.has_normal) t.line("layout(location = 1) in vec3 a_normal;");
  if (r.has_diffuse) t.line("layout(location = 2) in vec4 a_diffuse;");
  if (r.has_specular) t.line("layout(location = 3) in vec4 a_specular;");
  for (int i = 0; i < r.texcoord_count; ++i) t.line("layout(location = " + n(i + 4) + ") in vec4 a_tex" + n(i) + ";");
  for (const char* u : {"uniform mat4 u_world;", "uniform mat4 u_view;", "uniform mat4 u_inv_view;",
                        "uniform mat4 u_proj;", "uniform mat4 u_tex_mats[4];", "uniform vec4 u_viewport;",
                        "uniform float u_y_flip;", "uniform vec4 u_ambient;", "uniform vec4 u_mat_diffuse;",
                        "uniform vec4 u_mat_ambient;", "uniform vec4 u_mat_specular;", "uniform vec4 u_mat_emissive;",
                        "uniform float u_mat_power;", "uniform vec4 u_fog_params;"}) {
    t.line(u);
  }
  // Matches what lighting_block emits: with lighting off or an empty mask no line names a light
  // array, so the arrays can be left out.
  const bool lights = r.lighting && r.light_mask != 0;
  if (lights) {
    for (const char* u : {"uniform vec4 u_light_pos[8];", "uniform vec4 u_light_dir[8];",
                          "uniform vec4 u_light_diffuse[8];", "uniform vec4 u_light_ambient[8];",
                          "uniform vec4 u_light_specular[8];", "uniform vec4 u_light_params[8];",
                          "uniform vec4 u_light_atten[8];"}) {
      t.line(u);
    }
  }
  t.line("out vec4 v_diffuse;").line("out vec4 v_specular;");
  // All four are declared whatever the vertex supplies, because fragment_shader declares the same
  // four inputs.
  for (int i = 0; i < 4; ++i) t.line("out vec4 v_tex" + n(i) + ";");
  t.line("out float v_fog_factor;");
}

// The fog factor from the view-space depth.
void vertex_fog(Text& t, const FfpRecipe& r) {
  // A factor of 1 means no fog and 0 full fog. Depth comes from view_pos, so this block belongs to
  // the untransformed path.
  switch (r.fog_mode) {
    case 1:
      t.line("    float fog_d = abs(view_pos.z);");
      t.line("    v_fog_factor = clamp(exp(-u_fog_params.z * fog_d), 0.0, 1.0);");
      break;
    case 2:
      t.line("    float fog_fd = u_fog_params.z * abs(view_pos.z);");
      t.line("    v_fog_factor = clamp(exp(-(fog_fd * fog_fd)), 0.0, 1.0);");
      break;
    // x is the start and y the end: with 10 and 50, depth 20 gives (50 - 20) / 40 = 0.75. The max
    // avoids dividing by zero when the two are equal.
    case 3:
      t.line("    float fog_d = abs(view_pos.z);");
      t.line("    v_fog_factor = clamp((u_fog_params.y - fog_d) / max(u_fog_params.y - u_fog_params.x, 1e-5), 0.0, "
             "1.0);");
      break;
    default:
      t.line("    v_fog_factor = 1.0;");
      break;
  }
}

// Each stage's coordinates: its set, through the stage's matrix when it transforms them.
void vertex_texcoords(Text& t, const FfpRecipe& r) {
  // The set is chosen by texcoord_index but the matrix by the stage, so two stages can share one
  // set under different matrices.
  for (int s = 0; s < 4; ++s) {
    const FfpStage& st = r.stages[size_t(s)];
    int idx = st.texcoord_index;
    if (idx < r.texcoord_count && st.texture_transform != 0) {
      t.line("    v_tex" + n(s) + " = u_tex_mats[" + n(s) + "] * a_tex" + n(idx) + ";");
    } else if (idx < r.texcoord_count) {
      t.line("    v_tex" + n(s) + " = a_tex" + n(idx) + ";");
    } else {
      // The vertex lacks this set; a constant keeps the varying written without naming an
      // undeclared input.
      t.line("    v_tex" + n(s) + " = vec4(0.0, 0.0, 0.0, 1.0);");
    }
  }
}

// Builds main() in dependency order: base colours, position, lighting, fog, then texture
// coordinates. Vertices already in screen space skip the matrices, lighting and fog.
std::string vertex_shader(const FfpRecipe& r) {
  Text t;
  t.line("#version 300 es").line("precision highp float;");
  vertex_declarations(t, r);
  t.line("void main() {");
  // A D3DCOLOR lies in memory as B, G, R, A, so the swizzle puts the channels back in order.
  // Without the input, diffuse is white and specular black.
  t.line(r.has_diffuse ? "    vec4 base_diffuse = a_diffuse.bgra;" : "    vec4 base_diffuse = vec4(1.0);");
  t.line(r.has_specular ? "    vec4 base_specular = a_specular.bgra;"
                        : "    vec4 base_specular = vec4(0.0, 0.0, 0.0, 1.0);");
  if (r.xyzrhw) {
    // Pixels become clip-space units: in a viewport at 0 and 640 wide, x = 320 gives 0 and x = 640
    // gives 1. Y is mirrored because it grows downwards in pixels. The max keeps an empty viewport
    // from dividing by zero.
    t.line("    float nx = ((a_pos.x - u_viewport.x) / max(u_viewport.z, 1.0)) * 2.0 - 1.0;");
    t.line("    float ny = 1.0 - ((a_pos.y - u_viewport.y) / max(u_viewport.w, 1.0)) * 2.0;");
    t.line("    float nz = a_pos.z * 2.0 - 1.0;");
    // a_pos.w holds 1/w, so inv_w is w itself: 0.5 gives 2. Multiplying the position by w cancels
    // the later perspective divide, leaving the pixel position unchanged while varyings still
    // interpolate with perspective.
    t.line("    float inv_w = (a_pos.w != 0.0) ? (1.0 / a_pos.w) : 1.0;");
    t.line("    gl_Position = vec4(nx * inv_w, ny * inv_w * u_y_flip, nz * inv_w, inv_w);");
    t.line("    v_diffuse = base_diffuse;").line("    v_specular = base_specular;").line("    v_fog_factor = 1.0;");
  } else {
    t.line("    vec4 world_pos = u_world * vec4(a_pos.xyz, 1.0);");
    t.line("    vec4 view_pos = u_view * world_pos;");
    t.line("    gl_Position = u_proj * view_pos;");
    if (r.lighting) {
      lighting_block(t, r);
    } else {
      t.line("    v_diffuse = base_diffuse;").line("    v_specular = base_specular;");
    }
    vertex_fog(t, r);
    // Direct3D depth runs from 0 to w and GL's from -w to w: z = 0 becomes -w and z = w stays w.
    // Fog reads view_pos, so this does not disturb it.
    t.line("    gl_Position.z = gl_Position.z * 2.0 - gl_Position.w;");
    t.line("    gl_Position.y *= u_y_flip;");
  }
  vertex_texcoords(t, r);
  t.line("}");
  return t.take();
}

// Threads one colour, current, through the texture stages, then specular, fog and the alpha test.
// It starts as the diffuse colour, which is the result when stage 0 is disabled.
std::string fragment_shader(const FfpRecipe& r) {
  Text t;
  t.line("#version 300 es").line("precision highp float;");
  t.line("in vec4 v_diffuse;").line("in vec4 v_specular;");
  for (int i = 0; i < 4; ++i) t.line("in vec4 v_tex" + n(i) + ";");
  t.line("in float v_fog_factor;");
  for (int i = 0; i < 4; ++i) t.line("uniform sampler2D u_tex" + n(i) + ";");
  t.line("uniform vec4 u_tfactor;").line("uniform vec4 u_fog_color;").line("uniform float u_alpha_ref;");
  t.line("out vec4 frag_color;").line("void main() {").line("    vec4 current = v_diffuse;");
  for (int j = 0; j < 4; ++j) {
    const FfpStage& st = r.stages[size_t(j)];
    // Operation 1 is DISABLE and ends the chain, so later stages emit nothing whatever their
    // settings.
    if (st.color_op == 1) break;
    std::string sj = n(j);
    // texN is declared even without a texture because arguments and operation 13 may name it.
    // White leaves a modulate unchanged.
    t.line(st.texture_bound ? "    vec4 tex" + sj + " = texture(u_tex" + sj + ", v_tex" + sj + ".xy);"
                            : "    vec4 tex" + sj + " = vec4(1.0);");
    std::string c = stage_op_expr(st.color_op, stage_arg_expr(st.color_arg1, j, false),
                                  stage_arg_expr(st.color_arg2, j, false), j, false);
    t.line("    vec3 stage_rgb" + sj + " = " + c + ";");
    // DISABLE for alpha keeps the running alpha. It is handled here because stage_op_expr would
    // return argument 1 for it.
    std::string a = st.alpha_op == 1 ? std::string("current.a")
                                     : stage_op_expr(st.alpha_op, stage_arg_expr(st.alpha_arg1, j, true),
                                                     stage_arg_expr(st.alpha_arg2, j, true), j, true);
    t.line("    float stage_a" + sj + " = " + a + ";");
    // Assigned after both halves are computed, so the alpha expression still sees the previous
    // stage's colour. Clamping between stages matters: 0.8 * 0.8 * 2 = 1.28 goes on as 1.0.
    t.line("    current = vec4(clamp(stage_rgb" + sj + ", 0.0, 1.0), clamp(stage_a" + sj + ", 0.0, 1.0));");
  }
  if (r.specular_enable) t.line("    current.rgb = clamp(current.rgb + v_specular.rgb, 0.0, 1.0);");
  // Comes after specular so that highlights are fogged too. It changes rgb and leaves the alpha
  // tested below alone.
  if (r.fog_mode != 0) t.line("    current.rgb = mix(u_fog_color.rgb, current.rgb, clamp(v_fog_factor, 0.0, 1.0));");
  std::string cond = alpha_test_condition(r.alpha_func);
  if (!cond.empty()) t.line("    if (" + cond + ") { discard; }");
  t.line("    frag_color = current;").line("}");
  return t.take();
}

}  // namespace

// Every field is a byte, so there is no padding and equal recipes give equal bytes.
std::array<uint8_t, kFfpRecipeSize> ffp_recipe_bytes(const FfpRecipe& recipe) {
  std::array<uint8_t, kFfpRecipeSize> out;
  std::memcpy(out.data(), &recipe, kFfpRecipeSize);
  return out;
}

// Takes the bytes as they are; out-of-range values survive here and are capped when shaders are
// generated.
FfpRecipe ffp_recipe_from_bytes(std::span<const uint8_t, kFfpRecipeSize> bytes) {
  FfpRecipe r;
  std::memcpy(&r, bytes.data(), kFfpRecipeSize);
  return r;
}

FfpRecipe build_ffp_recipe(const DeviceState& state, std::optional<uint16_t> declaration_registers) {
  FfpRecipe r;
  if (declaration_registers) {
    uint16_t regs = *declaration_registers;
    r.has_normal = (regs >> kDeclNormal) & 1;
    r.has_diffuse = (regs >> kDeclDiffuse) & 1;
    r.has_specular = (regs >> kDeclSpecular) & 1;
    // The highest coordinate register fed sets the count, gaps included: registers 7 and 9 give 9
    // - 6 = 3 sets.
    for (int reg = kDeclTexcoordLast; reg >= kDeclTexcoord0; --reg) {
      if (regs & (1u << reg)) {
        r.texcoord_count = uint8_t(reg - (kDeclTexcoord0 - 1));
        break;
      }
    }
  } else {
    uint32_t fvf = state.vertex_shader;
    r.xyzrhw = (fvf & kFvfPositionMask) == kFvfXyzrhw;
    r.has_normal = (fvf & kFvfNormal) != 0;
    r.has_diffuse = (fvf & kFvfDiffuse) != 0;
    r.has_specular = (fvf & kFvfSpecular) != 0;
    // Bits 8-11 hold the number of sets: 0x142 has a position, a diffuse colour and one set. The
    // field can say up to 15, but the shaders take four.
    r.texcoord_count = cap((fvf >> 8) & 0xF, 4);
  }
  const auto& rs_ = state.render_states;
  r.lighting = !r.xyzrhw && rs_[rs::kLighting] != 0;
  r.specular_enable = rs_[rs::kSpecularEnable] != 0;
  // With lighting off the mask and types stay 0, so states that differ just in their lights share
  // a recipe. Slots past the eighth are ignored.
  if (r.lighting) {
    size_t count = std::min<size_t>(state.lights.size(), 8);
    for (size_t i = 0; i < count; ++i) {
      if (!state.lights[i].enabled) continue;
      r.light_mask |= uint8_t(1u << i);
      r.light_types[i] = uint8_t(state.lights[i].light.type);
    }
  }
  // The table mode wins over the vertex mode; fog enabled with neither set is linear.
  if (rs_[rs::kFogEnable] != 0) {
    uint32_t mode = rs_[rs::kFogTableMode] != 0    ? rs_[rs::kFogTableMode]
                    : rs_[rs::kFogVertexMode] != 0 ? rs_[rs::kFogVertexMode]
                                                   : 3;
    r.fog_mode = cap(mode, 3);
  }
  if (rs_[rs::kAlphaTestEnable] != 0) {
    uint32_t func = rs_[rs::kAlphaFunc];
    // 0 in the recipe means no test, so an enabled test with function 0 is stored as 1, NEVER.
    r.alpha_func = cap(func == 0 ? 1 : func, 8);
  }
  for (size_t s = 0; s < r.stages.size(); ++s) {
    const auto& tss_ = state.stage_states[s];
    FfpStage& st = r.stages[s];
    st.color_op = uint8_t(tss_[tss::kColorOp]);
    st.color_arg1 = uint8_t(tss_[tss::kColorArg1]);
    st.color_arg2 = uint8_t(tss_[tss::kColorArg2]);
    st.alpha_op = uint8_t(tss_[tss::kAlphaOp]);
    st.alpha_arg1 = uint8_t(tss_[tss::kAlphaArg1]);
    st.alpha_arg2 = uint8_t(tss_[tss::kAlphaArg2]);
    // The low four bits are the set number; higher flag bits are dropped, so 0x10002 gives 2.
    // Numbers above 3 become 3.
    st.texcoord_index = cap(tss_[tss::kTexCoordIndex] & 0xF, 3);
    st.texture_bound = state.textures[s].has_value();
    st.texture_transform = cap(tss_[tss::kTextureTransformFlags] & 0xFF, 4);
  }
  return r;
}

FfpProgram generate_ffp_program(const FfpRecipe& recipe) {
  FfpRecipe r = capped(recipe);
  return {vertex_shader(r), fragment_shader(r)};
}

// The low four bits pick the source, 0x10 complements it and 0x20 spreads its alpha over rgb. For
// stage 1, 0x12 gives (1.0 - tex1.rgb) and 0x22 gives tex1.aaa.
std::string stage_arg_expr(uint8_t arg, int stage, bool alpha) {
  std::string text;
  switch (arg & 0xF) {
    case 0: text = "v_diffuse"; break;
    case 2: text = "tex" + n(stage); break;
    case 3: text = "u_tfactor"; break;
    case 4: text = "v_specular"; break;
    default: text = "current"; break;  // CURRENT, and TEMP and above read as current
  }
  if (alpha) {
    text += ".a";
  } else if (arg & 0x20) {
    text += ".aaa";
  } else {
    text += ".rgb";
  }
  // GLSL subtracts a vector from a scalar per component, so one text serves both types. The
  // parentheses keep it whole inside a product.
  if (arg & 0x10) text = "(1.0 - " + text + ")";
  return text;
}

// Combines argument texts without clamping; results above 1 or below 0 are clamped by
// fragment_shader. The constants must match the type, float for alpha and vec3 for colour.
std::string stage_op_expr(uint8_t op, const std::string& a1, const std::string& a2, int stage, bool alpha) {
  const std::string h = alpha ? "0.5" : "vec3(0.5)";
  switch (op) {
    case 2: return a1;
    case 3: return a2;
    case 4: return "(" + a1 + " * " + a2 + ")";
    case 5: return "(" + a1 + " * " + a2 + " * 2.0)";
    case 6: return "(" + a1 + " * " + a2 + " * 4.0)";
    case 7: return "(" + a1 + " + " + a2 + ")";
    case 8: return "(" + a1 + " + " + a2 + " - " + h + ")";
    case 9: return "((" + a1 + " + " + a2 + " - " + h + ") * 2.0)";
    case 10: return "(" + a1 + " - " + a2 + ")";
    // mix(a2, a1, f) is a1 * f + a2 * (1 - f), so the arguments go in reversed: a factor of 0.25
    // takes a quarter of argument 1.
    case 12: return "mix(" + a2 + ", " + a1 + ", v_diffuse.a)";
    case 13: return "mix(" + a2 + ", " + a1 + ", tex" + n(stage) + ".a)";
    case 14: return "mix(" + a2 + ", " + a1 + ", u_tfactor.a)";
    case 16: return "mix(" + a2 + ", " + a1 + ", current.a)";
    // Expanding both arguments from 0..1 to -1..1 doubles each, hence the 4. The scalar result is
    // spread over three channels for colour.
    case 24:
      if (alpha) return "clamp(dot(" + a1 + " - 0.5, " + a2 + " - 0.5) * 4.0, 0.0, 1.0)";
      return "vec3(clamp(dot(" + a1 + " - vec3(0.5), " + a2 + " - vec3(0.5)) * 4.0, 0.0, 1.0))";
    default: return a1;  // unemulated operations pass argument 1 through
  }
}

// Each text negates the comparison that lets a pixel pass, since it guards a discard.
std::string alpha_test_condition(uint8_t alpha_func) {
  switch (alpha_func) {
    case 1: return "true";
    case 2: return "!(current.a < u_alpha_ref)";
    // Equality allows half an 8-bit step, because interpolated alpha seldom equals the reference
    // exactly.
    case 3: return "!(abs(current.a - u_alpha_ref) < (0.5 / 255.0))";
    case 4: return "!(current.a <= u_alpha_ref)";
    case 5: return "!(current.a > u_alpha_ref)";
    case 6: return "!(abs(current.a - u_alpha_ref) >= (0.5 / 255.0))";
    case 7: return "!(current.a >= u_alpha_ref)";
    default: return "";  // 0 no test, 8 ALWAYS
  }
}

}  // namespace kavrin::d3d8
