/*
 * Assembles the expected GLSL texts from shared string pieces and pairs them with the recipes that
 * must yield them. A vertex text is a head that ends inside main, then colour inputs, position,
 * lighting and fog, the clip-space step and the texture coordinates that close main. A fragment
 * text starts from the shared head and adds stages, specular, fog and the alpha test in that
 * order. Because the texts are compared whole, a changed space or line order in the generator
 * needs the same change here.
 */
#include "tests/d3d8/ffp_golden.h"

namespace kavrin::d3d8 {
namespace {

// The raw strings start right after the opening parenthesis and end with a newline, so pieces join
// without blank lines.
const char* kVertexUniforms = R"(uniform mat4 u_world;
uniform mat4 u_view;
uniform mat4 u_inv_view;
uniform mat4 u_proj;
uniform mat4 u_tex_mats[4];
uniform vec4 u_viewport;
uniform float u_y_flip;
uniform vec4 u_ambient;
uniform vec4 u_mat_diffuse;
uniform vec4 u_mat_ambient;
uniform vec4 u_mat_specular;
uniform vec4 u_mat_emissive;
uniform float u_mat_power;
uniform vec4 u_fog_params;
)";

// Present only when a light is in the mask; its arrays have one element for each of the eight mask
// bits.
const char* kLightUniforms = R"(uniform vec4 u_light_pos[8];
uniform vec4 u_light_dir[8];
uniform vec4 u_light_diffuse[8];
uniform vec4 u_light_ambient[8];
uniform vec4 u_light_specular[8];
uniform vec4 u_light_params[8];
uniform vec4 u_light_atten[8];
)";

// Ends by opening main, so whatever follows it must be statements, and the last piece of the
// vertex text must supply the closing brace.
const char* kVertexOutputs = R"(out vec4 v_diffuse;
out vec4 v_specular;
out vec4 v_tex0;
out vec4 v_tex1;
out vec4 v_tex2;
out vec4 v_tex3;
out float v_fog_factor;
void main() {
)";

// All four samplers are declared whether or not a stage reads them. The running colour starts as
// the vertex colour, which is what a recipe without active stages writes out.
const char* kFragmentHead = R"(#version 300 es
precision highp float;
in vec4 v_diffuse;
in vec4 v_specular;
in vec4 v_tex0;
in vec4 v_tex1;
in vec4 v_tex2;
in vec4 v_tex3;
in float v_fog_factor;
uniform sampler2D u_tex0;
uniform sampler2D u_tex1;
uniform sampler2D u_tex2;
uniform sampler2D u_tex3;
uniform vec4 u_tfactor;
uniform vec4 u_fog_color;
uniform float u_alpha_ref;
out vec4 frag_color;
void main() {
    vec4 current = v_diffuse;
)";

// Closes main as well, so it has to be the last piece. A text with real coordinates writes its own
// four lines and brace instead.
const char* kNoTexcoords = R"(    v_tex0 = vec4(0.0, 0.0, 0.0, 1.0);
    v_tex1 = vec4(0.0, 0.0, 0.0, 1.0);
    v_tex2 = vec4(0.0, 0.0, 0.0, 1.0);
    v_tex3 = vec4(0.0, 0.0, 0.0, 1.0);
}
)";

// "#version", the attributes, the uniforms and the outputs, up to the opening of main.
std::string vertex_head(const char* attributes, bool lights) {
  // The leading std::string makes each + a string concatenation; two plain literals could not be
  // added.
  return std::string("#version 300 es\nprecision highp float;\n") + attributes + kVertexUniforms +
         (lights ? kLightUniforms : "") + kVertexOutputs;
}

// Lighting reads world_pos and fog reads view_pos, so this piece has to come before both.
const char* kWorldViewProjection = R"(    vec4 world_pos = u_world * vec4(a_pos.xyz, 1.0);
    vec4 view_pos = u_view * world_pos;
    gl_Position = u_proj * view_pos;
)";

// Moves depth from 0..w to the -w..w range of GL: z = 0 becomes -w and z = w stays w. It comes
// after the projection, since it rewrites gl_Position in place.
const char* kClipSpace = R"(    gl_Position.z = gl_Position.z * 2.0 - gl_Position.w;
    gl_Position.y *= u_y_flip;
)";

// Light `i` at a position: direction, distance and attenuation within its range, the block left open.
std::string positional_light(int i) {
  // Two braces stay open: the light's own block, which keeps l_dir and atten from clashing between
  // lights, and the range test. The caller may add a spot factor before closing the range test;
  // light_terms closes the outer block. Beyond the range atten keeps its 0.0.
  const std::string n = std::to_string(i);
  return "    {\n"
         "        vec3 to_light = u_light_pos[" + n + "].xyz - world_pos.xyz;\n"
         "        float dist = length(to_light);\n"
         "        vec3 l_dir = (dist > 1e-6) ? (to_light / dist) : vec3(0.0, 1.0, 0.0);\n"
         "        float atten = 0.0;\n"
         "        if (dist <= u_light_params[" + n + "].x) {\n"
         "            float denom = u_light_atten[" + n + "].x + u_light_atten[" + n + "].y * dist + u_light_atten[" + n +
         "].z * dist * dist;\n"
         "            atten = (denom > 1e-6) ? (1.0 / denom) : 1.0;\n";
}

// What light `i` adds once its direction and attenuation are known.
std::string light_terms(int i) {
  const std::string n = std::to_string(i);
  // The ambient part does not depend on the angle, but atten still scales it. The highlight is
  // added only on the lit side, and its power is at least 1.
  return "        float ndotl = max(dot(world_n, l_dir), 0.0);\n"
         "        lit_rgb += atten * (u_light_ambient[" + n + "].rgb * u_mat_ambient.rgb + ndotl * u_light_diffuse[" + n +
         "].rgb * u_mat_diffuse.rgb);\n"
         "        if (ndotl > 0.0) {\n"
         "            vec3 h = normalize(l_dir + to_eye);\n"
         "            float spec_pow = pow(max(dot(world_n, h), 0.0), max(u_mat_power, 1.0));\n"
         "            spec_rgb += atten * spec_pow * u_light_specular[" + n + "].rgb * u_mat_specular.rgb;\n"
         "        }\n"
         "    }\n";
}

// Stage `i` of the fragment program: its colour and alpha texts, then the clamped result.
std::string stage(int i, const std::string& rgb, const std::string& alpha) {
  const std::string n = std::to_string(i);
  // Both expressions are stored before current is replaced, so the alpha text still reads the
  // previous stage's result. The stage number in the names lets several stages share one main.
  // Clamping here means a sum of 1.4 enters the next stage as 1.0.
  return "    vec3 stage_rgb" + n + " = " + rgb + ";\n    float stage_a" + n + " = " + alpha +
         ";\n    current = vec4(clamp(stage_rgb" + n + ", 0.0, 1.0), clamp(stage_a" + n + ", 0.0, 1.0));\n";
}

FfpRecipe disabled_stages(FfpRecipe r, int first) {
  // Colour operation 1 ends the stage list. The remaining bytes are filled in too, with the
  // stage's own number as its texture coordinate index.
  for (int s = first; s < 4; ++s) r.stages[size_t(s)] = FfpStage{1, 2, 1, 1, 2, 1, uint8_t(s), 0, 0};
  return r;
}

FfpGolden pretransformed_quad() {
  FfpRecipe r;
  r.xyzrhw = 1;
  r.has_diffuse = 1;
  r = disabled_stages(r, 0);
  // Positions arrive in pixels, so the viewport is undone: with x = 8 in a viewport 64 wide
  // starting at 0, nx = 8 / 64 * 2 - 1 = -0.75. The fourth component is 1/w; multiplying by inv_w
  // cancels the later division by w but keeps perspective interpolation. A zero there counts as w
  // = 1.
  std::string v = vertex_head(R"(layout(location = 0) in vec4 a_pos;
layout(location = 2) in vec4 a_diffuse;
)", false) +
                  R"(    vec4 base_diffuse = a_diffuse.bgra;
    vec4 base_specular = vec4(0.0, 0.0, 0.0, 1.0);
    float nx = ((a_pos.x - u_viewport.x) / max(u_viewport.z, 1.0)) * 2.0 - 1.0;
    float ny = 1.0 - ((a_pos.y - u_viewport.y) / max(u_viewport.w, 1.0)) * 2.0;
    float nz = a_pos.z * 2.0 - 1.0;
    float inv_w = (a_pos.w != 0.0) ? (1.0 / a_pos.w) : 1.0;
    gl_Position = vec4(nx * inv_w, ny * inv_w * u_y_flip, nz * inv_w, inv_w);
    v_diffuse = base_diffuse;
    v_specular = base_specular;
    v_fog_factor = 1.0;
)" + kNoTexcoords;
  std::string f = std::string(kFragmentHead) + R"(    frag_color = current;
}
)";
  return {"pretransformed quad", r, v, f};
}

FfpGolden textured_stage0() {
  FfpRecipe r;
  r.has_diffuse = 1;
  r.texcoord_count = 1;
  // Colour is texture times current and alpha is the texture's alone. The last three bytes are
  // coordinate index 0, a bound texture and no coordinate transform.
  r.stages[0] = FfpStage{4, 2, 1, 2, 2, 1, 0, 1, 0};
  r = disabled_stages(r, 1);
  std::string v = vertex_head(R"(layout(location = 0) in vec4 a_pos;
layout(location = 2) in vec4 a_diffuse;
layout(location = 4) in vec4 a_tex0;
)", false) +
                  R"(    vec4 base_diffuse = a_diffuse.bgra;
    vec4 base_specular = vec4(0.0, 0.0, 0.0, 1.0);
)" + kWorldViewProjection +
                  R"(    v_diffuse = base_diffuse;
    v_specular = base_specular;
    v_fog_factor = 1.0;
)" + kClipSpace +
                  R"(    v_tex0 = a_tex0;
    v_tex1 = vec4(0.0, 0.0, 0.0, 1.0);
    v_tex2 = vec4(0.0, 0.0, 0.0, 1.0);
    v_tex3 = vec4(0.0, 0.0, 0.0, 1.0);
}
)";
  std::string f = kFragmentHead + std::string("    vec4 tex0 = texture(u_tex0, v_tex0.xy);\n") +
                  stage(0, "(tex0.rgb * current.rgb)", "tex0.a") + "    frag_color = current;\n}\n";
  return {"default stage 0 with a texture", r, v, f};
}

FfpGolden three_lights() {
  FfpRecipe r;
  r.has_normal = 1;
  r.lighting = 1;
  r.specular_enable = 1;
  // Bits 0 to 2 select the lights whose types follow: 1 is the point light, 2 the spot and 3 the
  // directional one.
  r.light_mask = 0b111;
  r.light_types = {1, 2, 3, 0, 0, 0, 0, 0};
  r.fog_mode = 3;
  r.stages[0] = FfpStage{4, 2, 1, 2, 2, 1, 0, 0, 0};
  r = disabled_stages(r, 1);
  // The spot factor sits inside light 1's range test. With cos_phi 0.5, cos_theta 0.9 and rho 0.7
  // it is 0.5 raised to the falloff; at or below cos_phi it is 0. The directional light opens its
  // own block with full attenuation, because it has neither position nor range. Without a vertex
  // colour base_diffuse is white, so alpha comes from the material.
  std::string v = vertex_head(R"(layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec3 a_normal;
)", true) +
                  R"(    vec4 base_diffuse = vec4(1.0);
    vec4 base_specular = vec4(0.0, 0.0, 0.0, 1.0);
)" + kWorldViewProjection +
                  R"(    vec3 n_raw = mat3(u_world) * a_normal;
    float n_len = length(n_raw);
    vec3 world_n = (n_len > 1e-6) ? (n_raw / n_len) : vec3(0.0, 1.0, 0.0);
    vec3 lit_rgb = u_mat_emissive.rgb + u_ambient.rgb * u_mat_ambient.rgb;
    vec3 spec_rgb = vec3(0.0);
    vec3 eye_pos = (u_inv_view * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
    vec3 to_eye = normalize(eye_pos - world_pos.xyz);
)" + positional_light(0) +
                  R"(        }
)" + light_terms(0) + positional_light(1) +
                  R"(            float rho = dot(-l_dir, normalize(u_light_dir[1].xyz));
            float cos_theta = u_light_params[1].z;
            float cos_phi = u_light_params[1].w;
            float spot = (rho <= cos_phi) ? 0.0 : ((rho >= cos_theta) ? 1.0 : pow((rho - cos_phi) / max(cos_theta - cos_phi, 1e-5), u_light_params[1].y));
            atten *= spot;
        }
)" + light_terms(1) +
                  R"(    {
        vec3 l_dir = normalize(-u_light_dir[2].xyz);
        float atten = 1.0;
)" + light_terms(2) +
                  R"(    v_diffuse = vec4(clamp(lit_rgb, 0.0, 1.0), clamp(u_mat_diffuse.a * base_diffuse.a, 0.0, 1.0));
    v_specular = vec4(clamp(spec_rgb, 0.0, 1.0), base_specular.a);
    float fog_d = abs(view_pos.z);
    v_fog_factor = clamp((u_fog_params.y - fog_d) / max(u_fog_params.y - u_fog_params.x, 1e-5), 0.0, 1.0);
)" + kClipSpace + kNoTexcoords;
  // An untextured stage reads white, so the modulation leaves current unchanged. Specular is added
  // before fog, so highlights fade with distance too.
  std::string f = kFragmentHead + std::string("    vec4 tex0 = vec4(1.0);\n") +
                  stage(0, "(tex0.rgb * current.rgb)", "tex0.a") + R"(    current.rgb = clamp(current.rgb + v_specular.rgb, 0.0, 1.0);
    current.rgb = mix(u_fog_color.rgb, current.rgb, clamp(v_fog_factor, 0.0, 1.0));
    frag_color = current;
}
)";
  return {"point, spot and directional lights with specular and fog", r, v, f};
}

FfpGolden four_stages() {
  FfpRecipe r;
  r.has_diffuse = 1;
  r.has_specular = 1;
  r.texcoord_count = 2;
  r.fog_mode = 2;
  r.alpha_func = 5;
  // In an argument byte 0x10 takes the complement and 0x20 repeats alpha. So 0x12 in stage 1 gives
  // 1.0 - tex1.rgb and 0x21 gives current.aaa.
  r.stages[0] = FfpStage{2, 0x02, 0x01, 3, 0x02, 0x00, 0, 1, 2};
  r.stages[1] = FfpStage{5, 0x12, 0x21, 6, 0x03, 0x14, 1, 1, 0};
  r.stages[2] = FfpStage{9, 0x04, 0x00, 13, 0x02, 0x01, 1, 0, 0};
  // Alpha operation 11 falls back to its first argument, and source 5 reads as current, hence the
  // plain current.a. Coordinate index 3 lies past the two sets of the vertex, so v_tex3 is
  // constant.
  r.stages[3] = FfpStage{24, 0x02, 0x03, 11, 0x05, 0x02, 3, 1, 0};
  // Only stage 0 has a transform, so only v_tex0 goes through a matrix. Stages 1 and 2 both name
  // set 1 and share a_tex1.
  std::string v = vertex_head(R"(layout(location = 0) in vec4 a_pos;
layout(location = 2) in vec4 a_diffuse;
layout(location = 3) in vec4 a_specular;
layout(location = 4) in vec4 a_tex0;
layout(location = 5) in vec4 a_tex1;
)", false) +
                  R"(    vec4 base_diffuse = a_diffuse.bgra;
    vec4 base_specular = a_specular.bgra;
)" + kWorldViewProjection +
                  R"(    v_diffuse = base_diffuse;
    v_specular = base_specular;
    float fog_fd = u_fog_params.z * abs(view_pos.z);
    v_fog_factor = clamp(exp(-(fog_fd * fog_fd)), 0.0, 1.0);
)" + kClipSpace +
                  R"(    v_tex0 = u_tex_mats[0] * a_tex0;
    v_tex1 = a_tex1;
    v_tex2 = a_tex1;
    v_tex3 = vec4(0.0, 0.0, 0.0, 1.0);
}
)";
  // Fog changes only rgb, so the alpha test after it still sees the alpha of the last stage.
  std::string f =
      kFragmentHead + std::string("    vec4 tex0 = texture(u_tex0, v_tex0.xy);\n") +
      stage(0, "tex0.rgb", "v_diffuse.a") + "    vec4 tex1 = texture(u_tex1, v_tex1.xy);\n" +
      stage(1, "((1.0 - tex1.rgb) * current.aaa * 2.0)", "(u_tfactor.a * (1.0 - v_specular.a) * 4.0)") +
      "    vec4 tex2 = vec4(1.0);\n" +
      stage(2, "((v_specular.rgb + v_diffuse.rgb - vec3(0.5)) * 2.0)", "mix(current.a, tex2.a, tex2.a)") +
      "    vec4 tex3 = texture(u_tex3, v_tex3.xy);\n" +
      stage(3, "vec3(clamp(dot(tex3.rgb - vec3(0.5), u_tfactor.rgb - vec3(0.5)) * 4.0, 0.0, 1.0))", "current.a") +
      R"(    current.rgb = mix(u_fog_color.rgb, current.rgb, clamp(v_fog_factor, 0.0, 1.0));
    if (!(current.a > u_alpha_ref)) { discard; }
    frag_color = current;
}
)";
  return {"four stages", r, v, f};
}

}  // namespace

std::vector<FfpGolden> ffp_golden_programs() {
  return {pretransformed_quad(), textured_stage0(), three_lights(), four_stages()};
}

}  // namespace kavrin::d3d8
