// Every generated fixed-function text must be valid GLSL ES 3.00 and compile and link on Mesa:
// the recipes of the tables, the golden ones and seeded random bytes (a shader cache file can
// hold any 54 bytes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "d3d8/shader_ffp.h"
#include "tests/d3d8/ffp_cases.h"
#include "tests/d3d8/ffp_golden.h"
#include "tests/support/gles_fixture.h"
#include "tests/support/glsl_check.h"

namespace kavrin::d3d8 {
namespace {

using test::GlesContext;
using test::GlslSource;
using test::GlslStage;

constexpr size_t kRandomRecipes = 3000;

std::vector<FfpRecipe> table_recipes() {
  std::vector<FfpRecipe> out;
  for (const auto& c : ffp_recipe_cases()) {
    DeviceState s = device_state_new(640, 480, true);
    c.setup(s);
    out.push_back(build_ffp_recipe(s, c.declaration_registers));
  }
  for (const auto& g : ffp_golden_programs()) out.push_back(g.recipe);
  return out;
}

// Random bytes, with the shape-deciding fields biased towards the values that matter so that
// lights, fog modes, stage lists and texture sets all come up often.
std::vector<FfpRecipe> random_recipes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<FfpRecipe> out;
  for (size_t i = 0; i < count; ++i) {
    std::array<uint8_t, kFfpRecipeSize> bytes;
    for (auto& b : bytes) b = uint8_t(rng());
    FfpRecipe r = ffp_recipe_from_bytes(bytes);
    if (rng() % 2) r.xyzrhw = 0;
    if (rng() % 2) r.texcoord_count = uint8_t(rng() % 5);
    if (rng() % 2) r.fog_mode = uint8_t(rng() % 4);
    if (rng() % 2) r.alpha_func = uint8_t(rng() % 9);
    for (auto& t : r.light_types) {
      if (rng() % 2) t = uint8_t(rng() % 5);
    }
    for (auto& st : r.stages) {
      if (rng() % 4 == 0) st.color_op = 1;
      if (rng() % 2) st.color_op = uint8_t(rng() % 27);
      if (rng() % 2) st.alpha_op = uint8_t(rng() % 27);
      if (rng() % 2) st.texcoord_index = uint8_t(rng() % 4);
    }
    out.push_back(r);
  }
  return out;
}

void expect_valid_and_linked(const std::vector<FfpRecipe>& recipes, const char* what) {
  std::vector<FfpProgram> programs;
  std::vector<GlslSource> sources;
  for (const auto& r : recipes) {
    programs.push_back(generate_ffp_program(r));
    sources.push_back({GlslStage::Vertex, programs.back().vertex});
    sources.push_back({GlslStage::Fragment, programs.back().fragment});
  }
  auto verdicts = test::glsl_check(sources);
  int failures = 0;
  for (size_t i = 0; i < verdicts.size() && failures < 5; ++i) {
    if (verdicts[i].empty()) continue;
    ++failures;
    ADD_FAILURE() << what << " recipe " << i / 2 << ": " << verdicts[i] << "\n" << sources[i].text;
  }

  std::string error;
  GlesContext* ctx = GlesContext::get(&error);
  ASSERT_NE(ctx, nullptr) << error;
  failures = 0;
  for (size_t i = 0; i < programs.size() && failures < 5; ++i) {
    auto build = ctx->build_program(programs[i].vertex, programs[i].fragment, false);
    if (build.program) continue;
    ++failures;
    ADD_FAILURE() << what << " recipe " << i << " does not build on Mesa: " << build.log << "\n"
                  << programs[i].vertex << programs[i].fragment;
  }
}

TEST(FfpCompile, TableAndGoldenRecipes) { expect_valid_and_linked(table_recipes(), "table"); }

// Shards so that ctest can run them side by side (each takes a while under qemu).
class FfpCompileRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FfpCompileRandom, SeededRecipes) {
  expect_valid_and_linked(random_recipes(kRandomRecipes / 8, 0x5EED0000u + GetParam()), "random");
}

INSTANTIATE_TEST_SUITE_P(Shards, FfpCompileRandom, ::testing::Range(0u, 8u));

}  // namespace
}  // namespace kavrin::d3d8
