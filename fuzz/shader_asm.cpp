// Shader tokens: vertex declarations, vs_1_1 and ps_1_x token streams to GLSL text.
#include <cstring>
#include <vector>

#include "d3d8/shader_asm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint32_t> tokens((size - 1) / 4);
  if (!tokens.empty()) std::memcpy(tokens.data(), data + 1, tokens.size() * 4);
  switch (data[0] % 3) {
    case 0: (void)kavrin::d3d8::parse_vertex_declaration(tokens); break;
    case 1: {
      // A declaration up to the first end token, the shader after it.
      size_t split = 0;
      while (split < tokens.size() && tokens[split] != 0xFFFFFFFF) ++split;
      auto elements = kavrin::d3d8::parse_vertex_declaration(std::span(tokens).first(std::min(split + 1, tokens.size())));
      std::vector<kavrin::d3d8::VertexElement> none;
      const auto shader = std::span(tokens).subspan(std::min(split + 1, tokens.size()));
      (void)kavrin::d3d8::translate_vs_1_1(shader, elements ? std::span(elements.value()) : std::span(none));
      break;
    }
    default: (void)kavrin::d3d8::translate_ps_1_x(tokens, data[0] >> 2 & 15, data[0] >> 6); break;
  }
  return 0;
}
