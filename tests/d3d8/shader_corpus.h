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

const std::vector<CorpusVertexShader>& vertex_corpus();
const std::vector<CorpusPixelShader>& pixel_corpus();

}  // namespace kavrin::test
