// Vertex and pixel shaders written with the test assembler: every opcode row, modifier and
// version. The corpus tests compile them; the mutation test starts from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "d3d8/shader_asm.h"

namespace kavrin::test {

struct CorpusVertexShader {
  const char* name;
  std::vector<uint32_t> declaration;
  std::vector<uint32_t> tokens;
};

struct CorpusPixelShader {
  const char* name;
  std::vector<uint32_t> tokens;
  uint8_t alpha_test;
  uint8_t fog;
};

// The other stage of a test program: a pass-through vertex shader for translated pixel shaders
// (a_pos at location 0, v_oD0 from location 1, v_oT0 to v_oT3 from location 2, v_oFog from
// location 3) and a fragment shader for translated vertex shaders that reads v_oD0 and v_oT0.
extern const char* const kTestVertexShader;
extern const char* const kTestFragmentShader;

const std::vector<CorpusVertexShader>& vertex_corpus();
const std::vector<CorpusPixelShader>& pixel_corpus();

}  // namespace kavrin::test
