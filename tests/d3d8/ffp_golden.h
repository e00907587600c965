// Four fixed-function recipes with their whole program texts, written by hand.
#pragma once

#include <string>
#include <vector>

#include "d3d8/shader_ffp.h"

namespace kavrin::d3d8 {

struct FfpGolden {
  const char* name;
  FfpRecipe recipe;
  std::string vertex;
  std::string fragment;
};

// The pretransformed untextured quad; the default stage 0 with a texture; point, spot and
// directional lights with specular and linear fog; four stages with eight operations, EXP2 fog
// and an alpha test.
std::vector<FfpGolden> ffp_golden_programs();

}  // namespace kavrin::d3d8
