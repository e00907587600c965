/*
 * Pins the byte layout of a recipe and checks that device states lead to the expected recipes,
 * comparing bytes so that a failure covers any field. Table cases each start from a new device and
 * list only their changes from the default recipe.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "d3d8/shader_ffp.h"
#include "tests/d3d8/ffp_cases.h"

namespace kavrin::d3d8 {
namespace {

TEST(FfpRecipe, BytesAreTheFieldsInOrder) {
  std::array<uint8_t, kFfpRecipeSize> bytes;
  // The byte at offset n holds n + 1. Stages start at offset 18 and take 9 bytes, so stage 3
  // starts at 18 + 27 = 45 and its first field reads 46.
  std::iota(bytes.begin(), bytes.end(), uint8_t(1));
  FfpRecipe r = ffp_recipe_from_bytes(bytes);
  EXPECT_EQ(r.xyzrhw, 1);
  EXPECT_EQ(r.light_mask, 8);
  EXPECT_EQ(r.light_types[0], 9);
  EXPECT_EQ(r.light_types[7], 16);
  EXPECT_EQ(r.fog_mode, 17);
  EXPECT_EQ(r.alpha_func, 18);
  EXPECT_EQ(r.stages[0].color_op, 19);
  EXPECT_EQ(r.stages[0].texture_transform, 27);
  EXPECT_EQ(r.stages[3].color_op, 46);
  EXPECT_EQ(r.stages[3].texture_transform, 54);
  EXPECT_EQ(ffp_recipe_bytes(r), bytes);
}

TEST(FfpRecipe, TableOfDeviceStates) {
  for (const auto& c : ffp_recipe_cases()) {
    DeviceState s = device_state_new(640, 480, true);
    c.setup(s);
    FfpRecipe expected = default_ffp_recipe();
    c.expect(expected);
    EXPECT_EQ(ffp_recipe_bytes(build_ffp_recipe(s, c.declaration_registers)), ffp_recipe_bytes(expected))
        << c.name;
  }
}

TEST(FfpRecipe, NeverLooksAtTheBlockBeingRecorded) {
  DeviceState s = device_state_new(640, 480, true);
  FfpRecipe before = build_ffp_recipe(s);
  // From here the setters run while a block is being recorded, so the recipe must stay as it was.
  s.recording = begin_state_block_record();
  set_vertex_shader(s, 0x44);
  set_render_state(s, rs::kFogEnable, 1);
  set_texture_stage_state(s, 0, tss::kColorOp, 7);
  set_texture(s, 0, 1);
  EXPECT_EQ(build_ffp_recipe(s), before);
}

}  // namespace
}  // namespace kavrin::d3d8
