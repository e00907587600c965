// Device states and the fixed-function recipes they must give; shared by the recipe tests and
// the compile tests of the generated programs.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "d3d8/shader_ffp.h"

namespace kavrin::d3d8 {

struct FfpRecipeCase {
  const char* name;
  std::function<void(DeviceState&)> setup;      // on a new 640 x 480 device
  std::function<void(FfpRecipe&)> expect;       // changes from default_ffp_recipe()
  std::optional<uint16_t> declaration_registers = std::nullopt;
};

// The recipe of a new device.
FfpRecipe default_ffp_recipe();
std::vector<FfpRecipeCase> ffp_recipe_cases();

}  // namespace kavrin::d3d8
