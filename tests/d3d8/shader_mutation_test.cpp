// Seeded mutations of the corpus through the declaration parser, the constant count and both
// translators: every result is a known message or a complete text (the sanitizer build runs
// this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

#include "d3d8/shader_asm.h"
#include "tests/d3d8/shader_corpus.h"
#include "tests/support/gles_fixture.h"
#include "tests/support/glsl_check.h"

namespace kavrin::d3d8 {
namespace {

using test::pixel_corpus;
using test::vertex_corpus;

constexpr int kCasesPerFunction = 20000;
// Texts per translator handed to glslangValidator and Mesa, spread over the run.
constexpr size_t kSampledTexts = 250;
// Every fifteenth good text is kept, so a full sample takes 250 * 15 = 3750 successful
// translations. expect_valid demands the full sample, which makes it a stricter floor than the
// kCasesPerFunction / 10 check.
constexpr int kSampleEvery = 15;

// One to four edits of a copy of `tokens`: bit flips, edge values, insertions, truncation.
std::vector<uint32_t> mutate_tokens(const std::vector<uint32_t>& tokens, std::mt19937& rng) {
  // Many of these carry meaning in a token stream: 0x0000FFFF ends it, 0xFFFEFFFE is a comment
  // claiming 65534 more tokens, 0xFFFF0104 is a version token and 0x7F800000 is float infinity.
  static constexpr uint32_t kEdges[] = {0,          0xFFFF,     0xFFFE0000, 0x0000FFFF, 0xFFFFFFFF,
                                        0x7FFFFFFE, 0xFFFEFFFE, 0x0000FFFE, 0x0000FFFD, 0x80000000,
                                        0xFFFF0104, 0xFFFE0101, 0x8000FFFF, 0x7F800000};
  std::vector<uint32_t> out = tokens;
  const int edits = 1 + rng() % 4;
  for (int e = 0; e < edits; ++e) {
    // Drawn again for each edit because the size changes. An empty stream must be split off, as a
    // remainder by zero is undefined.
    const size_t at = out.empty() ? 0 : rng() % out.size();
    switch (rng() % 6) {
      case 0:
      case 1:
        if (!out.empty()) out[at] ^= 1u << (rng() % 32);
        break;
      case 2:
        if (!out.empty()) out[at] = kEdges[rng() % std::size(kEdges)];
        break;
      case 3:
        out.insert(out.begin() + at, rng() % 2 ? kEdges[rng() % std::size(kEdges)] : static_cast<uint32_t>(rng()));
        break;
      case 4:
        // On a non-empty stream `at` is below the size, so at least one token goes. When it is 0
        // the stream becomes empty, which is how the empty-stream messages can be reached.
        out.resize(at);
        break;
      case 5:
        if (!out.empty()) out[at] = (out[at] & 0xFFFF0000) | (rng() % 100);  // another opcode
        break;
    }
  }
  return out;
}

// Compares beginnings only, since a message may go on with a value. A message with new wording
// fails the tests until its prefix is listed here.
bool known_message(std::string_view message) {
  static constexpr std::string_view kPrefixes[] = {
      "unknown vertex decl token type ",    "empty vertex shader token stream", "empty pixel shader token stream",
      "unsupported vertex shader version 0x", "unsupported pixel shader version 0x",
      "truncated vs ",                       "truncated ps ",
      "invalid vs dest register type ",      "invalid vs rastout register ",
      "invalid vs source register type ",    "invalid ps register type ",
      "unsupported vs_1_1 opcode ",          "unsupported ps_1_x opcode ",
      "non-finite ps def constant",
  };
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return message.substr(0, p.size()) == p; });
}

// Checks both ends, the fixed header and the closing statement of the stage, so a text that was
// cut short is caught without running a compiler on all of them.
bool complete_text(const std::string& text, bool pixel) {
  return text.starts_with("#version 300 es\nprecision highp float;\n") &&
         text.ends_with(pixel ? "    frag_color = current;\n}\n" : "    v_oFog = oFog.x;\n}\n");
}

// The sampled texts pass the validator and compile and link on Mesa with the test's other stage.
void expect_valid(const std::vector<std::string>& texts, test::GlslStage stage) {
  ASSERT_EQ(texts.size(), kSampledTexts);
  std::vector<test::GlslSource> sources;
  for (const auto& text : texts) sources.push_back({stage, text});
  const auto verdicts = test::glsl_check(sources);
  // Stops at the first bad text, so the log shows one shader instead of up to 250.
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(verdicts[i], "") << texts[i];
  std::string error;
  test::GlesContext* ctx = test::GlesContext::get(&error);
  ASSERT_NE(ctx, nullptr) << error;
  const bool vertex = stage == test::GlslStage::Vertex;
  for (const auto& text : texts) {
    const auto build = ctx->build_program(vertex ? text : test::kTestVertexShader,
                                          vertex ? test::kTestFragmentShader : text, false);
    ASSERT_NE(build.program, 0u) << build.log << text;
  }
}

TEST(ShaderMutation, DeclarationParserGivesElementsOrAMessage) {
  // The seed is fixed and the C++ standard defines the std::mt19937 sequence, so a failing case
  // comes back on the next run. Each test has its own generator and does not depend on which tests
  // ran before it.
  std::mt19937 rng(0x5EED0001);
  const auto& corpus = vertex_corpus();
  int parsed = 0;
  for (int n = 0; n < kCasesPerFunction; ++n) {
    const auto tokens = mutate_tokens(corpus[n % corpus.size()].declaration, rng);
    auto result = parse_vertex_declaration(tokens);
    if (!result) {
      ASSERT_TRUE(result.error().starts_with("unknown vertex decl token type ")) << result.error();
      continue;
    }
    ++parsed;
    ASSERT_LE(result->size(), tokens.size());
    for (const VertexElement& el : *result) {
      ASSERT_LT(el.stream, 16);
      ASSERT_LT(el.reg, 16);
      ASSERT_LT(el.type, 16);
    }
  }
  // Guards against an empty pass: more than 2000 inputs must parse, or the range checks above
  // would have little to look at.
  EXPECT_GT(parsed, kCasesPerFunction / 10);
}

TEST(ShaderMutation, ConstantCountStaysInRange) {
  std::mt19937 rng(0x5EED0002);
  const auto& corpus = vertex_corpus();
  for (int n = 0; n < kCasesPerFunction; ++n) {
    const auto tokens = mutate_tokens(corpus[n % corpus.size()].tokens, rng);
    // 96 is the number of vs_1_1 constant registers, whatever index a mutated token names.
    ASSERT_LE(vs_constant_count(tokens), 96u);
  }
}

TEST(ShaderMutation, VertexTranslatorGivesTextOrAMessage) {
  std::mt19937 rng(0x5EED0003);
  const auto& corpus = vertex_corpus();
  int texts = 0;
  std::vector<std::string> sampled;
  for (int n = 0; n < kCasesPerFunction; ++n) {
    const auto& entry = corpus[n % corpus.size()];
    const auto tokens = mutate_tokens(entry.tokens, rng);
    // Two cases in three keep the declaration intact and so test the shader tokens alone; when n
    // is a multiple of 3 the declaration is mutated too. If it no longer parses, the translator
    // runs with no elements at all.
    auto elements = parse_vertex_declaration(n % 3 ? entry.declaration : mutate_tokens(entry.declaration, rng));
    const std::vector<VertexElement> none;
    auto result = translate_vs_1_1(tokens, elements ? *elements : none);
    if (!result) {
      ASSERT_TRUE(known_message(result.error())) << result.error();
      continue;
    }
    ++texts;
    ASSERT_TRUE(complete_text(*result, false)) << *result;
    // Has to follow the completeness check, because it moves the text out of result.
    if (texts % kSampleEvery == 0 && sampled.size() < kSampledTexts) sampled.push_back(std::move(*result));
  }
  EXPECT_GT(texts, kCasesPerFunction / 10);
  expect_valid(sampled, test::GlslStage::Vertex);
}

TEST(ShaderMutation, PixelTranslatorGivesTextOrAMessage) {
  std::mt19937 rng(0x5EED0004);
  const auto& corpus = pixel_corpus();
  int texts = 0;
  std::vector<std::string> sampled;
  for (int n = 0; n < kCasesPerFunction; ++n) {
    const auto& entry = corpus[n % corpus.size()];
    const auto tokens = mutate_tokens(entry.tokens, rng);
    // Alpha functions 0 to 11 include numbers outside Direct3D's 1 to 8, and fog runs over 0 to 2.
    auto result = translate_ps_1_x(tokens, static_cast<uint8_t>(rng() % 12), static_cast<uint8_t>(rng() % 3));
    if (!result) {
      ASSERT_TRUE(known_message(result.error())) << result.error();
      continue;
    }
    ++texts;
    ASSERT_TRUE(complete_text(*result, true)) << *result;
    if (texts % kSampleEvery == 0 && sampled.size() < kSampledTexts) sampled.push_back(std::move(*result));
  }
  EXPECT_GT(texts, kCasesPerFunction / 10);
  expect_valid(sampled, test::GlslStage::Fragment);
}

}  // namespace
}  // namespace kavrin::d3d8
