// GLSL ES 3.00 checks with glslangValidator: the language rules, not the implementation limits
// (compiling and linking on Mesa catches those).
#pragma once

#include <string>
#include <vector>

namespace kavrin::test {

enum class GlslStage { Vertex, Fragment };

struct GlslSource {
  GlslStage stage;
  std::string text;
};

// The validator's messages for each source, in order; an empty string means it passed.
std::vector<std::string> glsl_check(const std::vector<GlslSource>& sources);
std::string glsl_check(GlslStage stage, const std::string& text);

}  // namespace kavrin::test
