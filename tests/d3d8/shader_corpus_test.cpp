// The corpus covers every opcode row, modifier and version, and every text it gives passes
// glslangValidator and compiles and links on Mesa.
#include "tests/d3d8/shader_corpus.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/gles_fixture.h"
#include "tests/support/glsl_check.h"

namespace kavrin::test {
namespace {

using d3d8::translate_ps_1_x;
using d3d8::translate_vs_1_1;

// What the corpus uses, found by walking its streams with the translators' instruction lengths.
struct Coverage {
  std::set<uint32_t> opcodes;
  std::set<uint32_t> modifiers;
  std::set<uint32_t> shifts;
  std::set<uint32_t> versions;
  // Set by a 0xFFFD token, which divides a ps_1_4 shader into its two phases and is not entered in
  // opcodes.
  bool phase = false;
  bool relative = false;
  bool partial_mask = false;
};

// Number of tokens an instruction takes, its opcode token included, so that cover can step
// straight to the next one. The default of 4 is opcode, destination and two sources; opcode 81
// takes 6, with four floats after its destination. Opcodes 64 and 66 gain a source token in
// ps_1_4. A wrong row here makes the walk read operands as opcodes.
uint32_t instruction_length(uint32_t opcode, bool v14) {
  switch (opcode) {
    case 4: case 18: case 80: case 88: return 5;
    case 81: return 6;
    case 64: case 66: return v14 ? 3 : 2;
    case 65: return 2;
    case 1: case 6: case 7: case 14: case 15: case 16: case 19: case 67: case 71: case 72: case 73:
    case 74: case 77: case 78: case 79: return 3;
    default: return 4;
  }
}

void cover(const std::vector<uint32_t>& tokens, Coverage& c) {
  c.versions.insert(tokens[0]);
  const bool v14 = tokens[0] == d3d8::kPsVersion14;
  for (size_t i = 1; i < tokens.size() && tokens[i] != 0xFFFF;) {
    const uint32_t opcode = tokens[i] & 0xFFFF;
    // A comment block holds its length in the upper 16 bits: 0x0003FFFE skips four tokens, itself
    // and three of content.
    if (opcode == 0xFFFE) {
      i += 1 + (tokens[i] >> 16);
      continue;
    }
    // Phase and nop are single tokens without operands. Reading a destination after them would
    // take the next instruction's opcode token instead.
    if (opcode == 0xFFFD || opcode == 0) {
      c.phase |= opcode == 0xFFFD;
      ++i;
      continue;
    }
    const uint32_t length = instruction_length(opcode, v14);
    c.opcodes.insert(opcode);
    const uint32_t dst = tokens[i + 1];
    // The shift is a signed four-bit number: 1 doubles the result, 15 is -1 and halves it, 13 is
    // -3 and divides it by eight.
    c.shifts.insert((dst >> 24) & 0xF);
    const uint32_t mask = (dst >> 16) & 0xF;
    c.partial_mask |= mask != 0xF && mask != 0;
    // The last four tokens of opcode 81 are float constants, not sources. 1.0f is 0x3F800000,
    // which would be recorded as modifier 15.
    if (opcode != 81) {
      for (size_t k = i + 2; k < i + length; ++k) {
        c.modifiers.insert((tokens[k] >> 24) & 0xF);
        c.relative |= ((tokens[k] >> 13) & 1) != 0;
      }
    }
    i += length;
  }
}

TEST(ShaderCorpus, UsesEveryRowModifierAndVersion) {
  Coverage vs, ps;
  for (const auto& entry : vertex_corpus()) cover(entry.tokens, vs);
  for (const auto& entry : pixel_corpus()) cover(entry.tokens, ps);
  EXPECT_GE(vertex_corpus().size(), 12u);
  EXPECT_GE(pixel_corpus().size(), 20u);
  // Compared as exact sets: a row that drops out of the corpus fails, and so does a new one until
  // it is listed here.
  EXPECT_EQ(vs.opcodes, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22,
                                            23, 24, 78, 79}));
  EXPECT_EQ(ps.opcodes, (std::set<uint32_t>{1, 2, 3, 4, 5, 8, 9, 18, 64, 65, 66, 67, 71, 72, 73, 74, 77, 80, 81, 88}));
  // The stages are joined because neither has to use all eleven modifiers by itself.
  std::set<uint32_t> modifiers = vs.modifiers;
  modifiers.insert(ps.modifiers.begin(), ps.modifiers.end());
  EXPECT_EQ(modifiers, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(ps.shifts, (std::set<uint32_t>{0, 1, 2, 3, 13, 14, 15}));
  EXPECT_EQ(ps.versions, (std::set<uint32_t>{0xFFFF0100, 0xFFFF0101, 0xFFFF0102, 0xFFFF0103, 0xFFFF0104}));
  EXPECT_EQ(vs.versions, (std::set<uint32_t>{0xFFFE0100, 0xFFFE0101}));
  EXPECT_TRUE(ps.phase);
  EXPECT_TRUE(vs.relative);
  EXPECT_TRUE(vs.partial_mask);
  EXPECT_TRUE(ps.partial_mask);
}

TEST(ShaderCorpus, TextsPassTheValidatorAndLinkOnMesa) {
  // Filled in step with names, so index i finds the shader behind a text or a verdict in both
  // loops below.
  std::vector<GlslSource> sources;
  std::vector<std::string> names;
  for (const auto& entry : vertex_corpus()) {
    auto elements = d3d8::parse_vertex_declaration(entry.declaration);
    ASSERT_TRUE(elements) << entry.name << ": " << elements.error();
    auto text = translate_vs_1_1(entry.tokens, *elements);
    ASSERT_TRUE(text) << entry.name << ": " << text.error();
    sources.push_back({GlslStage::Vertex, *text});
    names.push_back(entry.name);
  }
  for (const auto& entry : pixel_corpus()) {
    auto text = translate_ps_1_x(entry.tokens, entry.alpha_test, entry.fog);
    ASSERT_TRUE(text) << entry.name << ": " << text.error();
    sources.push_back({GlslStage::Fragment, *text});
    names.push_back(entry.name);
  }
  const auto verdicts = glsl_check(sources);
  for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(verdicts[i], "") << names[i] << "\n" << sources[i].text;

  std::string error;
  GlesContext* ctx = GlesContext::get(&error);
  ASSERT_NE(ctx, nullptr) << error;
  for (size_t i = 0; i < sources.size(); ++i) {
    const bool vertex = sources[i].stage == GlslStage::Vertex;
    const ProgramBuild build = ctx->build_program(vertex ? sources[i].text : kTestVertexShader,
                                                  vertex ? kTestFragmentShader : sources[i].text, false);
    EXPECT_NE(build.program, 0u) << names[i] << ": " << build.log;
  }
}

}  // namespace
}  // namespace kavrin::test
