// Fixed-function emulation: the 54-byte recipe that keys a fixed-function program, and the
// GLSL ES 3.00 vertex and fragment shaders generated for a recipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "d3d8/state.h"

namespace kavrin::d3d8 {

struct FfpStage {
  uint8_t color_op = 0;
  uint8_t color_arg1 = 0;
  uint8_t color_arg2 = 0;
  uint8_t alpha_op = 0;
  uint8_t alpha_arg1 = 0;
  uint8_t alpha_arg2 = 0;
  uint8_t texcoord_index = 0;
  uint8_t texture_bound = 0;
  uint8_t texture_transform = 0;
  bool operator==(const FfpStage&) const = default;
};

// Fields in the order they are compared, hashed and stored in the shader cache.
struct FfpRecipe {
  uint8_t xyzrhw = 0;
  uint8_t has_normal = 0;
  uint8_t has_diffuse = 0;
  uint8_t has_specular = 0;
  uint8_t texcoord_count = 0;
  uint8_t lighting = 0;
  uint8_t specular_enable = 0;
  uint8_t light_mask = 0;
  std::array<uint8_t, 8> light_types{};
  uint8_t fog_mode = 0;   // 0 none, 1 EXP, 2 EXP2, 3 LINEAR
  uint8_t alpha_func = 0; // 0 no alpha test, else a D3DCMPFUNC 1-8
  std::array<FfpStage, 4> stages{};
  bool operator==(const FfpRecipe&) const = default;
};

inline constexpr size_t kFfpRecipeSize = 54;
static_assert(sizeof(FfpRecipe) == kFfpRecipeSize);

std::array<uint8_t, kFfpRecipeSize> ffp_recipe_bytes(const FfpRecipe& recipe);
FfpRecipe ffp_recipe_from_bytes(std::span<const uint8_t, kFfpRecipeSize> bytes);

// The recipe of the live state. `declaration_registers` is for a vertex stage described by a
// declaration without function tokens: bit r is set when an element feeds input register r, and
// the vertex fields come from it instead of reading `vertex_shader` (then a handle) as an FVF.
FfpRecipe build_ffp_recipe(const DeviceState& state, std::optional<uint16_t> declaration_registers = std::nullopt);

struct FfpProgram {
  std::string vertex;
  std::string fragment;
};

// The two shader texts of a recipe. Any 54 bytes give text that compiles: counts and modes
// beyond what build_ffp_recipe makes are read at its caps.
FfpProgram generate_ffp_program(const FfpRecipe& recipe);

// A texture-stage argument (D3DTA) of stage `stage` as GLSL: vec3 for colour, float for alpha.
std::string stage_arg_expr(uint8_t arg, int stage, bool alpha);
// A texture-stage operation (D3DTOP) of two argument texts.
std::string stage_op_expr(uint8_t op, const std::string& a1, const std::string& a2, int stage, bool alpha);
// The condition under which the alpha test discards, for alpha_func 1-7; empty for 0 and 8.
std::string alpha_test_condition(uint8_t alpha_func);

}  // namespace kavrin::d3d8
