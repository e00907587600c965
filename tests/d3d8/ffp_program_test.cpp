// The generated fixed-function texts, written out by hand from the generation rules.
#include <gtest/gtest.h>

#include "d3d8/shader_ffp.h"
#include "tests/d3d8/ffp_golden.h"

namespace kavrin::d3d8 {
namespace {

// The newline on both sides forces a whole-line match, so "v_tex0 = a_tex0;" cannot match inside a
// longer line. The argument may itself span several lines, but the first line of a text can never
// match.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(FfpProgramGolden, FourRecipesWhole) {
  for (const auto& g : ffp_golden_programs()) {
    FfpProgram p = generate_ffp_program(g.recipe);
    // Whole texts are compared, so statement order and spacing count as well as content.
    EXPECT_EQ(p.vertex, g.vertex) << g.name;
    EXPECT_EQ(p.fragment, g.fragment) << g.name;
  }
}

TEST(FfpProgram, StageListStopsAtTheFirstDisabledStage) {
  FfpRecipe r;
  r.stages[0] = FfpStage{4, 2, 1, 2, 2, 1, 0, 1, 0};
  r.stages[1] = FfpStage{1, 2, 1, 2, 2, 1, 1, 1, 0};
  // Stage 2 is fully set up and textured, yet must leave no trace, because stage 1 before it has
  // colour operation 1.
  r.stages[2] = FfpStage{7, 2, 1, 2, 2, 1, 2, 1, 0};
  std::string f = generate_ffp_program(r).fragment;
  EXPECT_TRUE(has_line(f, "    vec3 stage_rgb0 = (tex0.rgb * current.rgb);"));
  EXPECT_EQ(f.find("vec4 tex1 ="), std::string::npos);
  EXPECT_EQ(f.find("stage_rgb1"), std::string::npos);
  EXPECT_EQ(f.find("stage_rgb2"), std::string::npos);
  // The sampler u_tex2 is declared in any case, so the search is for a texture read and not for
  // the bare name.
  EXPECT_EQ(f.find("texture(u_tex2"), std::string::npos);
}

TEST(FfpProgram, LightingWithoutLightsHasNoLightUniforms) {
  FfpRecipe r;
  // Lighting is on but the light mask stays 0: only emissive and ambient remain, and the shared
  // prefix "u_light_" rules out all the light arrays at once.
  r.lighting = 1;
  r.stages[0].color_op = 1;
  std::string v = generate_ffp_program(r).vertex;
  EXPECT_EQ(v.find("u_light_"), std::string::npos);
  EXPECT_TRUE(has_line(v, "    vec3 lit_rgb = u_mat_emissive.rgb + u_ambient.rgb * u_mat_ambient.rgb;"));
  // Without a vertex normal a fixed unit vector stands in.
  EXPECT_TRUE(has_line(v, "    vec3 world_n = vec3(0.0, 1.0, 0.0);"));
  EXPECT_TRUE(has_line(v, "    v_diffuse = vec4(clamp(lit_rgb, 0.0, 1.0), clamp(u_mat_diffuse.a * base_diffuse.a, "
                          "0.0, 1.0));"));
}

TEST(FfpProgram, UnknownLightTypesAddNothing) {
  for (uint8_t type : {0, 4, 0xFF}) {
    FfpRecipe r;
    r.lighting = 1;
    // Bit 7 selects light 7, the last one, whose type is set on the next line.
    r.light_mask = 0x80;
    r.light_types[7] = type;
    std::string v = generate_ffp_program(r).vertex;
    // The light's block is still written, but with zero attenuation, so its terms multiply to
    // nothing. They still name the light arrays, which is why the ambient lookup is expected
    // below.
    EXPECT_TRUE(has_line(v, "    {\n        vec3 l_dir = vec3(0.0, 1.0, 0.0);\n        float atten = 0.0;\n"
                            "        float ndotl = max(dot(world_n, l_dir), 0.0);"))
        << int(type);
    EXPECT_NE(v.find("u_light_ambient[7]"), std::string::npos);
  }
}

TEST(FfpProgram, TextureSetsBeyondTheVertexGiveZero) {
  FfpRecipe r;
  r.texcoord_count = 1;
  // Set 2 does not exist on a vertex with one set, so stage 1 gets the constant.
  r.stages[1].texcoord_index = 2;
  r.stages[2].texcoord_index = 0;
  r.stages[2].texture_transform = 1;
  std::string v = generate_ffp_program(r).vertex;
  EXPECT_TRUE(has_line(v, "    v_tex0 = a_tex0;"));
  EXPECT_TRUE(has_line(v, "    v_tex1 = vec4(0.0, 0.0, 0.0, 1.0);"));
  // The matrix follows the stage number and the attribute follows the set number: stage 2 reading
  // set 0 uses u_tex_mats[2] with a_tex0.
  EXPECT_TRUE(has_line(v, "    v_tex2 = u_tex_mats[2] * a_tex0;"));
}

TEST(FfpProgram, AlphaTestLines) {
  // Indexed by the function number, these are conditions to discard, so each is the negation of
  // the passing comparison. 1 discards everything; 0 and 8 produce no test. Equality allows half
  // an 8-bit step: with reference 128 / 255 only alpha 128 is equal, since 129 is a whole step
  // away.
  const char* conds[] = {"",
                         "true",
                         "!(current.a < u_alpha_ref)",
                         "!(abs(current.a - u_alpha_ref) < (0.5 / 255.0))",
                         "!(current.a <= u_alpha_ref)",
                         "!(current.a > u_alpha_ref)",
                         "!(abs(current.a - u_alpha_ref) >= (0.5 / 255.0))",
                         "!(current.a >= u_alpha_ref)",
                         ""};
  for (uint8_t f = 0; f <= 8; ++f) {
    EXPECT_EQ(alpha_test_condition(f), conds[f]) << int(f);
    FfpRecipe r;
    r.alpha_func = f;
    std::string frag = generate_ffp_program(r).fragment;
    if (f == 0 || f == 8) {
      EXPECT_EQ(frag.find("discard"), std::string::npos) << int(f);
    } else {
      EXPECT_TRUE(has_line(frag, std::string("    if (") + conds[f] + ") { discard; }")) << int(f);
    }
  }
}

TEST(FfpProgram, StageArgumentTable) {
  struct Row {
    uint8_t arg;
    int stage;
    bool alpha;
    const char* text;
  };
  // The low bits choose the source, and unknown ones such as 5 and 15 read as current. 0x10 wraps
  // the value in a complement and 0x20 repeats alpha, which changes nothing in an alpha
  // expression. Higher bits are ignored: 0xC3 reads like 0x03. The stage number matters only for
  // the texture source.
  const Row rows[] = {
      {0x00, 0, false, "v_diffuse.rgb"},   {0x01, 0, false, "current.rgb"},
      {0x02, 2, false, "tex2.rgb"},        {0x03, 0, false, "u_tfactor.rgb"},
      {0x04, 0, false, "v_specular.rgb"},  {0x05, 0, false, "current.rgb"},
      {0x0F, 0, true, "current.a"},        {0x02, 1, true, "tex1.a"},
      {0x22, 3, false, "tex3.aaa"},        {0x22, 3, true, "tex3.a"},
      {0x12, 0, false, "(1.0 - tex0.rgb)"}, {0x32, 1, false, "(1.0 - tex1.aaa)"},
      {0x30, 0, true, "(1.0 - v_diffuse.a)"}, {0xC3, 0, false, "u_tfactor.rgb"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(stage_arg_expr(r.arg, r.stage, r.alpha), r.text) << int(r.arg) << " alpha " << r.alpha;
  }
}

TEST(FfpProgram, StageOperationTable) {
  struct Row {
    uint8_t op;
    const char* colour;
    const char* alpha;
  };
  // A and B stand for the argument texts, and stage 2 shows up only in operation 13, as tex2.a.
  // The blends put B first because mix(B, A, f) is B * (1 - f) + A * f, so a factor of 1 selects
  // A. Operations without a formula of their own return the first argument.
  const Row rows[] = {
      {0, "A", "a"},
      {1, "A", "a"},
      {2, "A", "a"},
      {3, "B", "b"},
      {4, "(A * B)", "(a * b)"},
      {5, "(A * B * 2.0)", "(a * b * 2.0)"},
      {6, "(A * B * 4.0)", "(a * b * 4.0)"},
      {7, "(A + B)", "(a + b)"},
      {8, "(A + B - vec3(0.5))", "(a + b - 0.5)"},
      {9, "((A + B - vec3(0.5)) * 2.0)", "((a + b - 0.5) * 2.0)"},
      {10, "(A - B)", "(a - b)"},
      {11, "A", "a"},
      {12, "mix(B, A, v_diffuse.a)", "mix(b, a, v_diffuse.a)"},
      {13, "mix(B, A, tex2.a)", "mix(b, a, tex2.a)"},
      {14, "mix(B, A, u_tfactor.a)", "mix(b, a, u_tfactor.a)"},
      {15, "A", "a"},
      {16, "mix(B, A, current.a)", "mix(b, a, current.a)"},
      {17, "A", "a"},
      {23, "A", "a"},
      {24, "vec3(clamp(dot(A - vec3(0.5), B - vec3(0.5)) * 4.0, 0.0, 1.0))", "clamp(dot(a - 0.5, b - 0.5) * 4.0, 0.0, 1.0)"},
      {25, "A", "a"},
      {26, "A", "a"},
      {27, "A", "a"},
      {255, "A", "a"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(stage_op_expr(r.op, "A", "B", 2, false), r.colour) << int(r.op);
    EXPECT_EQ(stage_op_expr(r.op, "a", "b", 2, true), r.alpha) << int(r.op);
  }
}

TEST(FfpProgram, OutOfRangeBytesAreReadAtTheCaps) {
  // Recipes from a shader cache file may hold anything.
  FfpRecipe wild;
  // Each value lies far past its range; the capped copy holds the largest one that counts: 200
  // sets become 4, fog mode 9 becomes 3, alpha function 77 becomes 8 and index 250 becomes 3.
  wild.texcoord_count = 200;
  wild.fog_mode = 9;
  wild.alpha_func = 77;
  for (auto& st : wild.stages) st.texcoord_index = 250;
  FfpRecipe capped = wild;
  capped.texcoord_count = 4;
  capped.fog_mode = 3;
  capped.alpha_func = 8;
  for (auto& st : capped.stages) st.texcoord_index = 3;
  FfpProgram a = generate_ffp_program(wild);
  FfpProgram b = generate_ffp_program(capped);
  EXPECT_EQ(a.vertex, b.vertex);
  EXPECT_EQ(a.fragment, b.fragment);
  // Texture sets start at location 4, so the fourth is at 7; a fifth would need location 8.
  EXPECT_TRUE(has_line(a.vertex, "layout(location = 7) in vec4 a_tex3;"));
  EXPECT_EQ(a.vertex.find("location = 8"), std::string::npos);
}

TEST(FfpProgram, EqualRecipesGiveEqualTexts) {
  for (const auto& g : ffp_golden_programs()) {
    FfpProgram a = generate_ffp_program(g.recipe);
    // The second recipe goes through its byte form and back, so a field lost on the way that
    // affects the text would show as a difference.
    FfpProgram b = generate_ffp_program(ffp_recipe_from_bytes(ffp_recipe_bytes(g.recipe)));
    EXPECT_EQ(a.vertex, b.vertex);
    EXPECT_EQ(a.fragment, b.fragment);
  }
}

}  // namespace
}  // namespace kavrin::d3d8
