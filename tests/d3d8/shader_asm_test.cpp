// Token streams, declarations, operand spelling and the exact text of both translators.
#include "d3d8/shader_asm.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "tests/d3d8/shader_assembler.h"

namespace kavrin::d3d8 {
namespace {

using test::assemble_shader;
using test::param_token;

// A failed translation comes back as text with "error: " in front, so a comparison shows the
// reason in its output instead of reading a value that isn't there.
std::string vs_text(std::string_view source, std::span<const VertexElement> elements = {}) {
  auto result = translate_vs_1_1(assemble_shader(source), elements);
  return result ? result.value() : "error: " + result.error();
}

// With both numbers at 0 the epilogue has neither fog nor an alpha test.
std::string ps_text(std::string_view source, uint8_t alpha = 0, uint8_t fog = 0) {
  auto result = translate_ps_1_x(assemble_shader(source), alpha, fog);
  return result ? result.value() : "error: " + result.error();
}

// The instruction lines of a translation: what lies between the last prologue line and the
// first epilogue line.
std::string body(const std::string& text, std::string_view last_prologue, std::string_view first_epilogue) {
  const size_t start = text.find(last_prologue);
  const size_t end = text.find(first_epilogue);
  // Both markers are checked before they are used as positions. The text returned instead matches
  // no expected line, so a changed prologue or epilogue shows up as a failure with the whole
  // translation in it.
  if (start == std::string::npos || end == std::string::npos) return "no body in: " + text;
  // The marker may be only a part of its line, so the body starts after the next newline.
  const size_t from = text.find('\n', start) + 1;
  return text.substr(from, end - from);
}

// oPts is the last local that the prologue declares, and the depth conversion is the first line
// after the instructions.
std::string vs_body(std::string_view source, std::span<const VertexElement> elements = {}) {
  return body(vs_text(source, elements), "vec4 oPts = vec4(1.0);", "    oPos.z = oPos.z * 2.0 - oPos.w;");
}

// Here v1 is the last local declared, and copying r0 into current opens the epilogue.
std::string ps_body(std::string_view source) {
  return body(ps_text(source), "vec4 v1 = v_oD1;", "    vec4 current = r0;");
}

TEST(VertexDeclaration, ParsesElementsSkipsAndStreams) {
  struct Case {
    const char* what;
    std::vector<uint32_t> tokens;
    // The fields of an element are stream, byte offset, register and type, in that order.
    std::vector<VertexElement> elements;
  };
  // Offsets are running sums within a stream. Three floats take 12 bytes, so the colour after them
  // sits at 12, and a skip of 3 dwords after three floats moves the next element to 12 + 12 = 24.
  // Choosing a stream starts again at 0. A register number keeps its low four bits, so 0x11
  // becomes 1. The words after a constant or extension word are passed over without being read,
  // and a count that runs past the end simply ends the list.
  const Case cases[] = {
      {"float3 then colour", {0x20000000, 0x40020000, 0x40040003, 0xFFFFFFFF}, {{0, 0, 0, 2}, {0, 12, 3, 4}}},
      {"skip of 3 dwords", {0x40020000, 0x50030000, 0x40010001, 0xFFFFFFFF}, {{0, 0, 0, 2}, {0, 24, 1, 1}}},
      {"stream restart",
       {0x20000000, 0x40030000, 0x20000001, 0x40000007, 0x40070008, 0xFFFFFFFF},
       {{0, 0, 0, 3}, {1, 0, 7, 0}, {1, 4, 8, 7}}},
      {"register bits above 3 dropped", {0x40000011, 0xFFFFFFFF}, {{0, 0, 1, 0}}},
      {"sizes of every type",
       {0x40000000, 0x40010001, 0x40020002, 0x40030003, 0x40040004, 0x40050005, 0x40060006, 0x40070007,
        0x40080008, 0x400F0009, 0xFFFFFFFF},
       {{0, 0, 0, 0},
        {0, 4, 1, 1},
        {0, 12, 2, 2},
        {0, 24, 3, 3},
        {0, 40, 4, 4},
        {0, 44, 5, 5},
        {0, 48, 6, 6},
        {0, 52, 7, 7},
        {0, 60, 8, 8},
        {0, 64, 9, 15}}},
      // Kind 4 with count 1 skips 4 words that would otherwise be refused (0xC0000000 is kind 6).
      {"constant data skipped unread",
       {0x82000000, 0xC0000000, 0xC0000000, 0xC0000000, 0xC0000000, 0x40000000, 0xFFFFFFFF},
       {{0, 0, 0, 0}}},
      {"extension data skipped unread", {0xA2000000, 0xE0000000, 0xE0000000, 0x40000002, 0xFFFFFFFF}, {{0, 0, 2, 0}}},
      {"constant count past the end", {0x40000000, 0x9E000000, 1}, {{0, 0, 0, 0}}},
      {"extension count past the end", {0x40000000, 0xBF000000}, {{0, 0, 0, 0}}},
      {"no end word", {0x40020000, 0x40040003}, {{0, 0, 0, 2}, {0, 12, 3, 4}}},
      {"nop and tessellator ignored", {0x00000000, 0x60000000, 0x40000000, 0xFFFFFFFF}, {{0, 0, 0, 0}}},
      {"end word stops", {0xFFFFFFFF, 0x40000000}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    auto result = parse_vertex_declaration(c.tokens);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(result.value(), c.elements) << c.what;
  }
}

TEST(VertexDeclaration, OffsetsSaturate) {
  // 4370 skips of 15 dwords (60 bytes) pass 65535; the element after them sits at 65535.
  std::vector<uint32_t> tokens(1093, 0x500F0000);
  // 1092 skips of 60 bytes make 65520, so the 1093rd is the one that passes the limit. The offset
  // then stays at 65535; in 16 bits it would have wrapped from 65580 to 44.
  tokens.push_back(0x40030000);
  // Shows that adding the size of an element stops at the limit as well, not only a skip.
  tokens.push_back(0x40030001);
  auto result = parse_vertex_declaration(tokens);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].offset, 65535);
  EXPECT_EQ((*result)[1].offset, 65535);
}

TEST(VertexDeclaration, RefusesKindSixAndOtherKindSeven) {
  // The kind is the top three bits, so 0xDEADBEEF is kind 6. 0xFFFFFFFE differs from the end word
  // in a single bit and is still refused: only the exact end word ends a declaration.
  const std::pair<uint32_t, const char*> cases[] = {
      {0xC0000000, "unknown vertex decl token type 6 (0xc0000000)"},
      {0xE0000000, "unknown vertex decl token type 7 (0xe0000000)"},
      {0xFFFFFFFE, "unknown vertex decl token type 7 (0xfffffffe)"},
      {0xDEADBEEF, "unknown vertex decl token type 6 (0xdeadbeef)"},
  };
  for (const auto& [word, message] : cases) {
    // The bad word follows a good element, so the error has to win over what was already parsed.
    const std::vector<uint32_t> tokens = {0x40000000, word, 0xFFFFFFFF};
    auto result = parse_vertex_declaration(tokens);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), message);
  }
}

// The count is the highest constant read plus one, at most 96. A matrix instruction reads one
// constant per row, so m4x3 with c10 reads c10 to c12 and gives 13, while m3x2 with c8 reads two
// rows and gives 10. Where the reach can't be known, as with a0.x or an instruction the walk
// doesn't handle, the answer is the full 96: uploading too much is harmless, too little would
// leave stale constants.
TEST(VsConstantCount, CountsReadConstantsAndRows) {
  struct Case {
    const char* source;
    uint32_t count;
  };
  const Case cases[] = {
      {"vs_1_1; m4x4 oPos, v0, c0", 4},
      {"vs_1_1; m4x3 r0, v0, c10", 13},
      {"vs_1_1; m3x4 r0, v0, c10", 14},
      {"vs_1_1; m3x3 r0, v0, c8", 11},
      {"vs_1_1; m3x2 r0, v0, c8", 10},
      {"vs_1_1; m4x4 oPos, c2, c0", 4},     // the vector source counts too, as number + 1 (3)
      {"vs_1_1; m4x4 oPos, v0, r4", 8},     // rows come from the second word whatever its type
      {"vs_1_1; mov r0, c7; add r1, r0, c2", 8},
      {"vs_1_1; mad r0, v0, c3, c20", 21},
      {"vs_1_1; mov r0, c200", 96},
      {"vs_1_1; mov oD0, c[a0.x + 3]", 96},
      {"vs_1_1; m4x4 oPos, v0, c[a0.x + 0]", 96},
      {"vs_1_1; mov r0, c1; lrp r0, v0, v1, v2", 96},
      {"vs_1_1; mov r0, v0; mov r1, r0", 0},
      {"vs_1_1; comment 5; mov r0, c5", 6},
      {"vs_1_1; mov r0, c1; end; mov r0, c50", 2},
      {"ps_1_1; mov r0, c7", 0},
      {"vs_2_0; mov r0, c7", 8},  // only the upper half of the version is looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vs_constant_count(assemble_shader(c.source)), c.count) << c.source;
  }
  // An empty stream is answered with 0 rather than with the cautious 96.
  EXPECT_EQ(vs_constant_count({}), 0u);
  // Destination beyond the slice ends the walk; sources beyond it answer 96.
  const std::vector<uint32_t> no_dst = {0xFFFE0101, 0x00000001, 0x80000000 | param_token(2, 4), 1};
  // The first two words are the version and mov, so not even the destination is there. With a
  // third word the c4 parameter is taken as the destination, and the source is what lies past the
  // end.
  EXPECT_EQ(vs_constant_count(std::span(no_dst).first(2)), 0u);
  EXPECT_EQ(vs_constant_count(std::span(no_dst).first(3)), 96u);
}

TEST(ShaderOperands, RegisterSpellingAndClamping) {
  // A null pointer means that the shader kind has to refuse this register type with an error.
  struct Case {
    uint32_t type;
    uint32_t number;
    const char* ps;
    const char* vs;
  };
  // A number past the end is pulled back to the last register instead of failing, since the text
  // would otherwise name a variable that isn't declared. The limits differ: number 9 of type 0
  // gives r5 in a pixel shader, which has six, and stays r9 in a vertex shader, which has twelve.
  // Constants stop at 7 and 95.
  const Case cases[] = {
      {0, 3, "r3", "r3"},         {0, 9, "r5", "r9"},        {0, 15, "r5", "r11"},
      {1, 0, "v0", "v0"},         {1, 3, "v1", "v3"},        {1, 2047, "v1", "v15"},
      {2, 5, "c5", "u_vc[5]"},    {2, 12, "c7", "u_vc[12]"}, {2, 100, "c7", "u_vc[95]"},
      {3, 2, "t2", nullptr},      {3, 9, "t5", nullptr},
      {4, 0, nullptr, nullptr},   {7, 0, nullptr, nullptr},  {31, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const uint32_t token = param_token(c.type, c.number);
    auto ps = ps_source_operand(token);
    auto vs = vs_source_operand(token);
    if (c.ps) {
      EXPECT_EQ(ps ? ps.value() : ps.error(), c.ps);
    } else {
      EXPECT_EQ(ps ? ps.value() : ps.error(), "invalid ps register type " + std::to_string(c.type));
    }
    // In a vertex shader type 3 is the address register, which can be written and used as an index
    // but not read as a source.
    if (c.vs) {
      EXPECT_EQ(vs ? vs.value() : vs.error(), c.vs);
    } else {
      EXPECT_EQ(vs ? vs.value() : vs.error(), "invalid vs source register type " + std::to_string(c.type));
    }
  }
  // Register type bits 3-4 live in token bits 11-12.
  EXPECT_EQ(param_register_type(0x80001800), 24u);
  // Bits 28 to 30 hold the low part, 7 here, and bit 11 adds 8, which gives 15. In the word above
  // the low part is 0 and bits 11 and 12 give 8 + 16 = 24.
  EXPECT_EQ(param_register_type(0xF0000800), 15u);
  // Bit 13 marks an index relative to a0. The 100 is not clamped by itself, because a negative
  // a0.x could bring the sum back into range; the clamp has to sit in the shader, around the whole
  // sum.
  const uint32_t relative = param_token(2, 100) | (1u << 13);
  EXPECT_EQ(vs_source_operand(relative).value(), "u_vc[clamp(100 + a0.x, 0, 95)]");
  // ps_1_4 texture registers read the interpolated sets.
  EXPECT_EQ(ps_source_operand(param_token(3, 2), true).value(), "v_oT2");
  // Only four coordinate sets are passed between the stages, so t4 and above read a constant
  // instead of being pulled back to t3.
  EXPECT_EQ(ps_source_operand(param_token(3, 4), true).value(), "vec4(0.0, 0.0, 0.0, 1.0)");
  EXPECT_EQ(ps_source_operand(param_token(3, 700), true).value(), "vec4(0.0, 0.0, 0.0, 1.0)");
}

TEST(ShaderOperands, SwizzlesAndModifiers) {
  // Two bits per component, lowest first, with 0 to 3 for x to w. 0x1B is 00 01 10 11, which read
  // from the low end is w, z, y, x. 0xE4 picks the components in their own order and is left out
  // of the text.
  const std::pair<uint8_t, const char*> swizzles[] = {
      {0xE4, ""}, {0x00, ".xxxx"}, {0xFF, ".wwww"}, {0x1B, ".wzyx"}, {0x55, ".yyyy"}, {0xA4, ".xyzz"},
  };
  for (const auto& [byte, text] : swizzles) EXPECT_EQ(swizzle_suffix(byte), text) << int(byte);

  // The position in the list is the modifier's code. Codes without a form of their own leave the
  // operand unchanged, so all sixteen have an answer.
  const char* modifiers[] = {
      "E",
      "(-(E))",
      "((E) - 0.5)",
      "(-((E) - 0.5))",
      "(2.0 * (E) - 1.0)",
      "(-(2.0 * (E) - 1.0))",
      "(1.0 - (E))",
      "(2.0 * (E))",
      "(-2.0 * (E))",
      "E",  // ps_1_4 _dz
      "E",  // ps_1_4 _dw
      "E", "E", "E", "E", "E",
  };
  for (uint32_t code = 0; code < 16; ++code) EXPECT_EQ(apply_source_modifier("E", code), modifiers[code]) << code;

  // Word 3 is the first source, after the version, the opcode and the destination. The swizzle is
  // applied to the register before the modifier is wrapped around it.
  EXPECT_EQ(ps_source_operand(assemble_shader("ps_1_1; mov r0, -c0_bx2.w", false)[3]).value(),
            "(-(2.0 * (c0.wwww) - 1.0))");
  EXPECT_EQ(vs_source_operand(assemble_shader("vs_1_1; mov r0, c[a0.x + 3].zw", false)[3]).value(),
            "u_vc[clamp(3 + a0.x, 0, 95)].zwww");
}

// The result is built up in a fixed order: shift, then clamp, then the mask on both sides of the
// assignment. For the x2 saturated write to xyz, doubling after the clamp would let values up to 2
// through.
TEST(ShaderOperands, DestinationWrites) {
  struct Case {
    uint8_t mask;
    uint8_t shift;
    bool saturate;
    bool pixel;
    const char* line;
  };
  // The shift is a signed four-bit number: 1 to 3 multiply by 2, 4 and 8, while 15, 14 and 13
  // stand for -1, -2 and -3 and divide by the same factors. Other values change nothing. An empty
  // mask is treated as a full one, so the line still writes the whole register.
  const Case cases[] = {
      {0xF, 0, false, true, "    r0 = E;\n"},
      {0x0, 0, false, true, "    r0 = E;\n"},
      {0x3, 0, false, true, "    r0.xy = (E).xy;\n"},
      {0x7, 0, false, true, "    r0.xyz = (E).xyz;\n"},
      {0x8, 0, false, true, "    r0.w = (E).w;\n"},
      {0xA, 0, false, true, "    r0.yw = (E).yw;\n"},
      {0xF, 1, false, true, "    r0 = ((E) * 2.0);\n"},
      {0xF, 2, false, true, "    r0 = ((E) * 4.0);\n"},
      {0xF, 3, false, true, "    r0 = ((E) * 8.0);\n"},
      {0xF, 15, false, true, "    r0 = ((E) * 0.5);\n"},
      {0xF, 14, false, true, "    r0 = ((E) * 0.25);\n"},
      {0xF, 13, false, true, "    r0 = ((E) * 0.125);\n"},
      {0xF, 4, false, true, "    r0 = E;\n"},
      {0xF, 12, false, true, "    r0 = E;\n"},
      {0xF, 0, true, true, "    r0 = clamp(E, 0.0, 1.0);\n"},
      {0x7, 1, true, true, "    r0.xyz = (clamp(((E) * 2.0), 0.0, 1.0)).xyz;\n"},
      {0xF, 1, false, false, "    r0 = E;\n"},  // vertex shaders never shift
      {0xF, 0, true, false, "    r0 = clamp(E, 0.0, 1.0);\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    emit_destination_write(out, "r0", DestinationParam{0, 0, c.mask, c.shift, c.saturate}, "E", c.pixel);
    EXPECT_EQ(out, c.line);
  }
  std::string out;
  // The address register is an integer and takes the nearest whole number, so 2.5 becomes 3. The
  // saturate flag set here has no effect on it; a clamp to 1 would make it useless as an index.
  emit_vs_write(out, "a0", DestinationParam{3, 0, 0x1, 0, true}, "r1.xxxx");
  EXPECT_EQ(out, "    a0.x = int(floor((r1.xxxx).x + 0.5));\n");
  // The write functions append to the string, so the line before has to be removed.
  out.clear();
  // The shift of 1 is dropped here too, as this is a vertex shader write.
  emit_vs_write(out, "r0", DestinationParam{0, 0, 0x3, 1, false}, "E");
  EXPECT_EQ(out, "    r0.xy = (E).xy;\n");
  // The decoded fields of a destination word.
  const DestinationParam d = decode_destination(0xFE1B0803);
  EXPECT_EQ(d.type, 7u + 8u);
  EXPECT_EQ(d.number, 3u);
  EXPECT_EQ(d.write_mask, 0xB);
  EXPECT_TRUE(d.saturate);
  EXPECT_EQ(d.result_shift, 0xE);
}

TEST(VsTranslation, VersionOnlyStreamIsPrologueAndEpilogue) {
  const std::string text = vs_text("vs_1_1");
  // The version directive has to open the source, so the start is compared as a prefix and not
  // searched for. The two lines are 39 characters long, and the 40th begins the first layout line.
  EXPECT_EQ(text.substr(0, 40), "#version 300 es\nprecision highp float;\nl");
  // Most entries check one line wherever it stands, but the last one pins the order of the whole
  // epilogue. Depth is changed first, from Direct3D's range of 0 to w into GL's -w to w: z = 0
  // becomes -w and z = w stays w. The y flip follows, and both have to be done before oPos is
  // copied to gl_Position.
  for (const char* line : {"layout(location = 0) in vec4 a_v0;\n", "layout(location = 7) in vec4 a_v7;\n",
                           "uniform vec4 u_vc[96];\n", "uniform float u_y_flip;\n", "out vec4 v_oT3;\n",
                           "out float v_oFog;\nvoid main() {\n", "    vec4 v7 = a_v7;\n",
                           "    vec4 v8 = vec4(0.0, 0.0, 0.0, 1.0);\n", "    vec4 r11 = vec4(0.0);\n",
                           "    ivec4 a0 = ivec4(0);\n", "    vec4 oD0 = vec4(1.0);\n",
                           "    vec4 oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n", "    vec4 oT7 = vec4(0.0, 0.0, 0.0, 1.0);\n",
                           "    vec4 oFog = vec4(1.0);\n",
                           "    vec4 oPts = vec4(1.0);\n    oPos.z = oPos.z * 2.0 - oPos.w;\n    oPos.y *= u_y_flip;\n"
                           "    gl_Position = oPos;\n    v_oD0 = oD0;\n    v_oD1 = oD1;\n    v_oT0 = oT0;\n"
                           "    v_oT1 = oT1;\n    v_oT2 = oT2;\n    v_oT3 = oT3;\n    v_oFog = oFog.x;\n}\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Without a declaration v0 to v7 become attributes, and the registers above them start from the
  // constant seen in the list.
  EXPECT_EQ(text.find("a_v8"), std::string::npos);
}

TEST(VsTranslation, AttributesFollowTheDeclaration) {
  // Register 5 is named by two elements, in different streams and with different types. It must
  // still get a single layout line, since a second one would declare a_v5 twice, and the first
  // element's type decides how it is read.
  const std::vector<VertexElement> elements = {{0, 0, 0, kDeclFloat3}, {0, 12, 5, kDeclD3dColor}, {1, 0, 5, kDeclFloat2}};
  const std::string text = vs_text("vs_1_1", elements);
  EXPECT_NE(text.find("precision highp float;\nlayout(location = 0) in vec4 a_v0;\nlayout(location = 5) in vec4 a_v5;\n"
                      "uniform vec4 u_vc[96];"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    vec4 v0 = a_v0;\n"), std::string::npos);
  // A Direct3D colour has its blue byte first in memory, so the components are put back in order
  // as the attribute is read.
  EXPECT_NE(text.find("    vec4 v5 = a_v5.bgra;\n"), std::string::npos);
  // Once there is a declaration, a low register it leaves out gets the constant too, unlike v1 in
  // the stream without one.
  EXPECT_NE(text.find("    vec4 v1 = vec4(0.0, 0.0, 0.0, 1.0);\n"), std::string::npos);
}

TEST(VsTranslation, InstructionLines) {
  struct Case {
    const char* source;
    const char* lines;
  };
  // Several rules share this table. Matrix rows are separate constants, each clamped on its own,
  // so m4x3 from c94 reads 94, 95 and 95. The components that a matrix does not compute are filled
  // with 1.0. Where the mathematical result would be infinite or undefined the text guards against
  // it: rcp of 0 gives 1e30, and rsq and the logarithms work on an absolute value of at least
  // 1e-12. Register numbers past the end are pulled back, as in oD3 to oD1.
  const Case cases[] = {
      {"m4x4 oPos, v0, c4",
       "    oPos = vec4(dot(v0, u_vc[4]), dot(v0, u_vc[5]), dot(v0, u_vc[6]), dot(v0, u_vc[7]));\n"},
      {"m3x3 r0.xyz, v1, c8",
       "    r0.xyz = (vec4(dot((v1).xyz, (u_vc[8]).xyz), dot((v1).xyz, (u_vc[9]).xyz), dot((v1).xyz, "
       "(u_vc[10]).xyz), 1.0)).xyz;\n"},
      {"m4x3 r0.xyz, v0, c94",
       "    r0.xyz = (vec4(dot(v0, u_vc[94]), dot(v0, u_vc[95]), dot(v0, u_vc[95]), 1.0)).xyz;\n"},
      {"m3x4 r0, v0, c0", "    r0 = vec4(dot((v0).xyz, (u_vc[0]).xyz), dot((v0).xyz, (u_vc[1]).xyz), dot((v0).xyz, "
                          "(u_vc[2]).xyz), dot((v0).xyz, (u_vc[3]).xyz));\n"},
      {"m3x2 r0.xy, v0, c[a0.x + 2]",
       "    r0.xy = (vec4(dot((v0).xyz, (u_vc[clamp(2 + a0.x, 0, 95)]).xyz), dot((v0).xyz, (u_vc[clamp(3 + a0.x, 0, "
       "95)]).xyz), 1.0, 1.0)).xy;\n"},
      // The row word's type field is ignored; its swizzle and modifier are kept.
      {"m4x4 r0, v0, -r3.x",
       "    r0 = vec4(dot(v0, (-(u_vc[3].xxxx))), dot(v0, (-(u_vc[4].xxxx))), dot(v0, (-(u_vc[5].xxxx))), dot(v0, "
       "(-(u_vc[6].xxxx))));\n"},
      {"mov a0.x, r1.x", "    a0.x = int(floor((r1.xxxx).x + 0.5));\n"},
      {"mov oD3, v5", "    oD1 = v5;\n"},
      {"mov r15, v0", "    r11 = v0;\n"},
      {"mov oT9, v0", "    oT7 = v0;\n"},
      {"mov oPts, c0", "    oPts = u_vc[0];\n"},
      {"mov oFog.x, c0.w", "    oFog.x = (u_vc[0].wwww).x;\n"},
      {"mov_sat_x2 oD0, v0", "    oD0 = clamp(v0, 0.0, 1.0);\n"},
      {"add r0, v0, -c1", "    r0 = (v0 + (-(u_vc[1])));\n"},
      {"sub r0, v0, c1", "    r0 = (v0 - u_vc[1]);\n"},
      {"mad r0, v0, c1, r2", "    r0 = (v0 * u_vc[1] + r2);\n"},
      {"mul r0, v0, c1", "    r0 = (v0 * u_vc[1]);\n"},
      {"rcp r0, v0.y", "    r0 = vec4(((v0.yyyy).x != 0.0) ? (1.0 / (v0.yyyy).x) : 1e30);\n"},
      {"rsq r0, v0", "    r0 = vec4(inversesqrt(max(abs((v0).x), 1e-12)));\n"},
      {"dp3 r0, v0, c1", "    r0 = vec4(dot((v0).xyz, (u_vc[1]).xyz));\n"},
      {"dp4 r0, v0, c1", "    r0 = vec4(dot(v0, u_vc[1]));\n"},
      {"min r0, v0, c1", "    r0 = min(v0, u_vc[1]);\n"},
      {"max r0, v0, c1", "    r0 = max(v0, u_vc[1]);\n"},
      {"slt r0, v0, c1", "    r0 = vec4(lessThan(v0, u_vc[1]));\n"},
      {"sge r0, v0, c1", "    r0 = vec4(greaterThanEqual(v0, u_vc[1]));\n"},
      {"exp r0, v0", "    r0 = vec4(exp2(floor((v0).x)), fract((v0).x), exp2((v0).x), 1.0);\n"},
      {"expp r0, v0", "    r0 = vec4(exp2(floor((v0).x)), fract((v0).x), exp2((v0).x), 1.0);\n"},
      {"logp r0, v0",
       "    r0 = vec4(floor(log2(max(abs((v0).x), 1e-12))), max(abs((v0).x), 1e-12) / exp2(floor(log2(max(abs((v0).x), "
       "1e-12)))), log2(max(abs((v0).x), 1e-12)), 1.0);\n"},
      {"lit r0, v0",
       "    r0 = vec4(1.0, max((v0).x, 0.0), (((v0).x > 0.0 && (v0).y > 0.0) ? pow((v0).y, clamp((v0).w, -128.0, "
       "128.0)) : 0.0), 1.0);\n"},
      {"dst r0, v0, v1", "    r0 = vec4(1.0, (v0).y * (v1).y, (v0).z, (v1).w);\n"},
      {"frc r0, v0", "    r0 = fract(v0);\n"},
      {"nop; comment 3; +mov r0, v0; nop", "    r0 = v0;\n"},
  };
  for (const Case& c : cases) {
    // vs_body cuts off the surrounding text, so a case also fails if an instruction emits an extra
    // line. That is how nop, comments and the pairing sign are shown to leave nothing behind.
    EXPECT_EQ(vs_body(std::string("vs_1_1;") + c.source), c.lines) << c.source;
  }
  // log and logp are one form.
  EXPECT_EQ(vs_body("vs_1_1; log r0, v0"), vs_body("vs_1_1; logp r0, v0"));
}

TEST(VsTranslation, StreamEnds) {
  // Without the end word, to the last instruction; words after the end word are ignored.
  auto open = assemble_shader("vs_1_0; mov r0, v0; mov r1, v1", false);
  // The stream is vs_1_0, which is translated the same way as vs_1_1.
  EXPECT_EQ(body(translate_vs_1_1(open, {}).value(), "vec4 oPts", "    oPos.z"), "    r0 = v0;\n    r1 = v1;\n");
  auto trailing = assemble_shader("vs_1_1; mov r0, v0; end; raw 0x12345678; raw 7");
  // Read as an instruction, the first raw word would be an unsupported opcode and fail, so success
  // shows that reading stopped at the end word.
  EXPECT_EQ(body(translate_vs_1_1(trailing, {}).value(), "vec4 oPts", "    oPos.z"), "    r0 = v0;\n");
  // A comment whose length runs past the slice end.
  auto comment = assemble_shader("vs_1_1; mov r0, v0; raw 0x7FFFFFFE; raw 1", false);
  // The comment claims 0x7FFF words, but only one follows. The walk has to stop at the end of the
  // stream instead of stepping past it.
  EXPECT_TRUE(translate_vs_1_1(comment, {}));
}

TEST(VsTranslation, FailureMessages) {
  struct Case {
    std::vector<uint32_t> tokens;
    const char* message;
  };
  // Built without the end word: it would otherwise be taken for the missing parameter, and the
  // truncated cases would not be truncated.
  auto vs = [](const char* source) { return assemble_shader(source, false); };
  // The order of the checks can be read from the messages. The destination is fetched and checked
  // before the opcode, so phase, which has no operands, reports a missing destination, and lrp
  // with a bad destination reports the register and not the opcode. Sources come later, one by
  // one, each with its own message. The word 0x0001FFFF is not an end word although its low half
  // is 65535, since the end word is compared whole. In the assembler's text ?7:0 is register type
  // 7, number 0.
  const Case cases[] = {
      {{}, "empty vertex shader token stream"},
      {{0xFFFE0200}, "unsupported vertex shader version 0xfffe0200"},
      {{0xFFFF0101}, "unsupported vertex shader version 0xffff0101"},
      {vs("vs_1_1; raw 1"), "truncated vs dst token"},
      {vs("vs_1_1; mov r0"), "truncated vs mov"},
      {vs("vs_1_1; add r0"), "truncated vs binop s0"},
      {vs("vs_1_1; sub r0, v0"), "truncated vs binop s1"},
      {vs("vs_1_1; dst r0, v0"), "truncated vs binop s1"},
      {vs("vs_1_1; mad r0"), "truncated vs mad s0"},
      {vs("vs_1_1; mad r0, v0"), "truncated vs mad s1"},
      {vs("vs_1_1; mad r0, v0, v1"), "truncated vs mad s2"},
      {vs("vs_1_1; rcp r0"), "truncated vs rcp"},
      {vs("vs_1_1; rsq r0"), "truncated vs rsq"},
      {vs("vs_1_1; exp r0"), "truncated vs exp"},
      {vs("vs_1_1; expp r0"), "truncated vs exp"},
      {vs("vs_1_1; log r0"), "truncated vs log"},
      {vs("vs_1_1; logp r0"), "truncated vs log"},
      {vs("vs_1_1; lit r0"), "truncated vs lit"},
      {vs("vs_1_1; frc r0"), "truncated vs frc"},
      {vs("vs_1_1; m4x4 oPos"), "truncated vs mat s0"},
      {vs("vs_1_1; m3x2 oPos, v0"), "truncated vs mat s1"},
      {vs("vs_1_1; mov ?4:3, v0"), "invalid vs rastout register 3"},
      {vs("vs_1_1; mov v0, v0"), "invalid vs dest register type 1"},
      {vs("vs_1_1; mov c0, v0"), "invalid vs dest register type 2"},
      {vs("vs_1_1; mov ?7:0, v0"), "invalid vs dest register type 7"},
      {vs("vs_1_1; mov ?20:0, v0"), "invalid vs dest register type 20"},
      {vs("vs_1_1; lrp ?7:0, v0, v1, v2"), "invalid vs dest register type 7"},  // destination first
      {vs("vs_1_1; mov r0, a0"), "invalid vs source register type 3"},
      {vs("vs_1_1; m4x4 r0, oT0, c0"), "invalid vs source register type 6"},
      {vs("vs_1_1; lrp r0, v0, v1, v2"), "unsupported vs_1_1 opcode 18"},
      {vs("vs_1_1; phase"), "truncated vs dst token"},
      {vs("vs_1_1; raw 0xFFFD; raw 0x80000000"), "unsupported vs_1_1 opcode 65533"},
      {vs("vs_1_1; texkill t0"), "unsupported vs_1_1 opcode 65"},
      {vs("vs_1_1; raw 0x0001FFFF; raw 0x80000000"), "unsupported vs_1_1 opcode 65535"},
  };
  for (const Case& c : cases) {
    auto result = translate_vs_1_1(c.tokens, {});
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(PsTranslation, VersionOnlyStreamAndEpilogues) {
  const std::string text = ps_text("ps_1_1");
  // The complete text is compared once, so that order and spacing are fixed; the other tests look
  // only at the part they are about.
  EXPECT_EQ(text,
            "#version 300 es\nprecision highp float;\nin vec4 v_oD0;\nin vec4 v_oD1;\nin vec4 v_oT0;\nin vec4 v_oT1;\n"
            "in vec4 v_oT2;\nin vec4 v_oT3;\nin float v_oFog;\nuniform sampler2D u_tex0;\nuniform sampler2D u_tex1;\n"
            "uniform sampler2D u_tex2;\nuniform sampler2D u_tex3;\nuniform vec4 u_pc[8];\nuniform vec4 u_fog_color;\n"
            "uniform float u_alpha_ref;\nout vec4 frag_color;\nvoid main() {\n"
            "    vec4 r0 = vec4(0.0);\n    vec4 r1 = vec4(0.0);\n    vec4 r2 = vec4(0.0);\n    vec4 r3 = vec4(0.0);\n"
            "    vec4 r4 = vec4(0.0);\n    vec4 r5 = vec4(0.0);\n    vec4 t0 = vec4(0.0);\n    vec4 t1 = vec4(0.0);\n"
            "    vec4 t2 = vec4(0.0);\n    vec4 t3 = vec4(0.0);\n    vec4 t4 = vec4(0.0);\n    vec4 t5 = vec4(0.0);\n"
            "    vec4 c0 = u_pc[0];\n    vec4 c1 = u_pc[1];\n    vec4 c2 = u_pc[2];\n    vec4 c3 = u_pc[3];\n"
            "    vec4 c4 = u_pc[4];\n    vec4 c5 = u_pc[5];\n    vec4 c6 = u_pc[6];\n    vec4 c7 = u_pc[7];\n"
            "    vec4 v0 = v_oD0;\n    vec4 v1 = v_oD1;\n    vec4 current = r0;\n    frag_color = current;\n}\n");
  // Indexed by the alpha function. Each condition says when to discard, so it is the test that
  // keeps a pixel, negated: function 1 keeps nothing and its condition is plain true. Equality
  // allows a difference of half a step of an 8-bit channel, because the alpha computed in the
  // shader rarely matches the reference exactly.
  const char* conditions[] = {
      nullptr,
      "true",
      "!(current.a < u_alpha_ref)",
      "!(abs(current.a - u_alpha_ref) < (0.5 / 255.0))",
      "!(current.a <= u_alpha_ref)",
      "!(current.a > u_alpha_ref)",
      "!(abs(current.a - u_alpha_ref) >= (0.5 / 255.0))",
      "!(current.a >= u_alpha_ref)",
      nullptr,
      nullptr,
  };
  const std::string fog = "    current.rgb = mix(u_fog_color.rgb, current.rgb, clamp(v_oFog, 0.0, 1.0));\n";
  // Runs past the last known function on purpose: 8 and 9 have to behave like no alpha test.
  for (uint8_t alpha = 0; alpha < 10; ++alpha) {
    // Odd functions get fog as well, so the epilogue is checked with and without it. Fog comes
    // before the alpha test but changes only rgb, so it can't affect which pixels are kept.
    const std::string t = ps_text("ps_1_4", alpha, alpha % 2 ? 7 : 0);
    std::string epilogue = "    vec4 current = r0;\n";
    if (alpha % 2) epilogue += fog;
    if (conditions[alpha]) epilogue += std::string("    if (") + conditions[alpha] + ") { discard; }\n";
    epilogue += "    frag_color = current;\n}\n";
    EXPECT_EQ(t.substr(t.find("    vec4 current")), epilogue) << int(alpha);
  }
  // Out of range values leave the discard out and still give a valid shader.
  EXPECT_EQ(ps_text("ps_1_1", 255, 255).find("discard"), std::string::npos);
}

TEST(PsTranslation, InstructionLines) {
  struct Case {
    const char* source;
    const char* lines;
  };
  // A few argument orders are easy to get wrong. lrp r0, t0, t1, t2 weighs t1 by t0, and GLSL's
  // mix takes the weight last and the value for weight 0 first, hence mix(t2, t1, t0); cnd and cmp
  // swap their last two sources for the same reason. The pad instructions emit nothing but keep
  // their dot product for the texture instruction that follows. That one takes the first two, puts
  // 0.0 for a missing one and clears them, so a second lookup starts empty.
  const Case cases[] = {
      {"ps_1_1; tex t0; mov r0, t0", "    t0 = texture(u_tex0, v_oT0.xy);\n    r0 = t0;\n"},
      {"ps_1_1; mov_x2 r0, v0", "    r0 = ((v0) * 2.0);\n"},
      {"ps_1_1; mov_sat r0, v0", "    r0 = clamp(v0, 0.0, 1.0);\n"},
      {"ps_1_1; mov r0.rgb, v0", "    r0.xyz = (v0).xyz;\n"},
      {"ps_1_1; mov_d2 r0.a, v0", "    r0.w = (((v0) * 0.5)).w;\n"},
      {"ps_1_1; add r0, -v0, c0_bx2", "    r0 = ((-(v0)) + (2.0 * (c0) - 1.0));\n"},
      {"ps_1_1; sub r0, 1-v0, v1_bias", "    r0 = ((1.0 - (v0)) - ((v1) - 0.5));\n"},
      {"ps_1_1; mul_x4 r0, v0, -c1_bias", "    r0 = (((v0 * (-((c1) - 0.5)))) * 4.0);\n"},
      {"ps_1_1; dp3 r0, v0, c1", "    r0 = vec4(dot((v0).xyz, (c1).xyz));\n"},
      {"ps_1_1; dp4_d8 r0, v0, c1", "    r0 = ((vec4(dot(v0, c1))) * 0.125);\n"},
      {"ps_1_1; mad_x8 r1, v0, -c1_bx2, r0", "    r1 = (((v0 * (-(2.0 * (c1) - 1.0)) + r0)) * 8.0);\n"},
      {"ps_1_1; lrp r0, t0, t1, t2", "    r0 = mix(t2, t1, t0);\n"},
      {"ps_1_1; cnd r0, r0.a, t0, t1", "    r0 = mix(t1, t0, greaterThan(r0.wwww, vec4(0.5)));\n"},
      {"ps_1_2; cmp_d4 r0, r1, c0_x2, -c1_x2", "    r0 = ((mix((-2.0 * (c1)), (2.0 * (c0)), greaterThanEqual(r1, vec4(0.0)))) * 0.25);\n"},
      {"ps_1_1; texcoord_sat t3.x", "    t3 = clamp(v_oT3, 0.0, 1.0);\n"},
      {"ps_1_3; texcoord t5", "    t5 = clamp(v_oT3, 0.0, 1.0);\n"},
      {"ps_1_1; texkill t3", "    if (any(lessThan(t3.xyz, vec3(0.0)))) { discard; }\n"},
      {"ps_1_1; tex t2", "    t2 = texture(u_tex2, v_oT2.xy);\n"},
      {"ps_1_1; texbem t1, t0", "    t1 = texture(u_tex1, v_oT1.xy + (t0).xy);\n"},
      {"ps_1_1; texm3x2pad t1, t0; texm3x2tex t2, t0",
       "    t2 = texture(u_tex2, vec2(dot(v_oT1.xyz, (t0).xyz), dot(v_oT2.xyz, (t0).xyz)));\n"},
      {"ps_1_1; texm3x2tex t2, t0_bx2", "    t2 = texture(u_tex2, vec2(0.0, dot(v_oT2.xyz, ((2.0 * (t0) - 1.0)).xyz)));\n"},
      {"ps_1_1; texm3x3pad t1, t0; texm3x3pad t2, t0; texm3x3tex t3, t0",
       "    t3 = texture(u_tex3, vec2(dot(v_oT1.xyz, (t0).xyz), dot(v_oT2.xyz, (t0).xyz)));\n"},
      {"ps_1_1; texm3x3pad t1, t0; texm3x3vspec t3, t0; texm3x3tex t3, t0",
       "    t3 = texture(u_tex3, vec2(dot(v_oT1.xyz, (t0).xyz), 0.0));\n    t3 = texture(u_tex3, vec2(0.0, 0.0));\n"},
      {"ps_1_1; texm3x2pad t0, r0; texm3x2pad t1, r0; texm3x2pad t1, r1; texm3x3tex t3, t0",
       "    t3 = texture(u_tex3, vec2(dot(v_oT0.xyz, (r0).xyz), dot(v_oT1.xyz, (r0).xyz)));\n"},
      {"ps_1_1; def c7, 1, 0.5, 0, 1", "    c7 = vec4(1.0, 0.5, 0.0, 1.0);\n"},
      {"ps_1_1; def c0, -2, 0.1, 1e-5, 1.5e16", "    c0 = vec4(-2.0, 0.1, 1e-5, 1.5e16);\n"},
      {"ps_1_1; def c0, 0.0002, 1e16, 9.99e15, -0", "    c0 = vec4(0.0002, 1e16, 9990000000000000.0, -0.0);\n"},
      {"ps_1_1; def c0, 3.4028235e38, 1.17549435e-38, 1e-45, 0.33333334",
       "    c0 = vec4(3.4028235e38, 1.1754944e-38, 1e-45, 0.33333334);\n"},
      {"ps_1_1; nop; comment 2; +mov r0, v1; phase; mov r1, v0", "    r0 = v1;\n    r1 = v0;\n"},
      // ps_1_4: texld and texcrd take a source; t registers are the interpolated sets.
      {"ps_1_4; texld r0, t0", "    r0 = texture(u_tex0, (v_oT0).xy);\n"},
      {"ps_1_4; texld r3, r1.xyzz", "    r3 = texture(u_tex3, (r1.xyzz).xy);\n"},
      {"ps_1_4; texcrd r1.rgb, t1; phase; texld r2, r1", "    r1.xyz = (v_oT1).xyz;\n    r2 = texture(u_tex2, (r1).xy);\n"},
      {"ps_1_4; texcrd r0, t5_dz", "    r0 = vec4(0.0, 0.0, 0.0, 1.0);\n"},
      {"ps_1_4; texkill t2", "    if (any(lessThan(v_oT2.xyz, vec3(0.0)))) { discard; }\n"},
      {"ps_1_4; texkill r2", "    if (any(lessThan(r2.xyz, vec3(0.0)))) { discard; }\n"},
      {"ps_1_4; add r0, t1, t5", "    r0 = (v_oT1 + vec4(0.0, 0.0, 0.0, 1.0));\n"},
      {"ps_1_3; add r0, t1, t5", "    r0 = (t1 + t5);\n"},
  };
  // Modifiers, shifts and masks are combined with real instructions here, so the table also shows
  // that the operand and write helpers are put together in the right order.
  for (const Case& c : cases) EXPECT_EQ(ps_body(c.source), c.lines) << c.source;
}

TEST(PsTranslation, DefPrintsTheShortestDecimalThatReadsBack) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},      {0.5f, "0.5"},         {-2.0f, "-2.0"},   {0.0f, "0.0"},     {1e-5f, "1e-5"},
      {1.5e16f, "1.5e16"}, {1e16f, "1e16"},      {1e-4f, "1e-4"} /* the f32 lies below 1e-4 */, {2e-4f, "0.0002"}, {16777217.0f, "16777216.0"}, {1.2345678e15f, "1234567800000000.0"}, {123.25f, "123.25"}, {-3e-7f, "-3e-7"},
      {1e38f, "1e38"},    {0.2f, "0.2"},
  };
  // A float between two printed decimals takes the shortest that reads back to it: 16777217
  // doesn't fit in a float and is already 16777216 when it arrives. Small and large values switch
  // to an exponent, with 0.0002 and 9.99e15 still written out and 1e-4 and 1e16 not.
  for (const auto& [value, text] : cases) EXPECT_EQ(glsl_float_literal(value), text);
  // Round trip over a spread of bit patterns.
  for (uint32_t bits = 0; bits < 0x7F800000; bits += 0x00123457) {
    // The pattern 0x7F800000 is infinity, so the loop covers finite values from zero up, the tiny
    // ones without a leading one bit included. The step is odd, which makes the lowest mantissa
    // bits vary and not only the exponent.
    const float value = std::bit_cast<float>(bits);
    const std::string text = glsl_float_literal(value);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    // GLSL ES does not turn an integer into a float by itself, so a constant printed as a bare 1
    // would not compile.
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

TEST(PsTranslation, FailureMessages) {
  struct Case {
    std::vector<uint32_t> tokens;
    const char* message;
  };
  // Without the end word, as in the vertex shader cases, so that a truncated instruction really
  // ends the stream.
  auto ps = [](const char* source) { return assemble_shader(source, false); };
  // Versions are accepted by exact value, so a minor version past 4 fails like a vertex shader's
  // word does. Again the destination is judged before the opcode: rcp, which pixel shaders lack,
  // reports its bad register when it has one. A def needs all four of its numbers, and each has to
  // be finite, as there is no literal for infinity or NaN to print.
  const Case cases[] = {
      {{}, "empty pixel shader token stream"},
      {{0xFFFF0105}, "unsupported pixel shader version 0xffff0105"},
      {{0xFFFF00FF}, "unsupported pixel shader version 0xffff00ff"},
      {{0xFFFE0101}, "unsupported pixel shader version 0xfffe0101"},
      {ps("ps_1_1; raw 1"), "truncated ps dst token"},
      {ps("ps_1_1; mov r0"), "truncated ps mov"},
      {ps("ps_1_1; add r0"), "truncated ps binop s0"},
      {ps("ps_1_1; mul r0, v0"), "truncated ps binop s1"},
      {ps("ps_1_1; mad r0"), "truncated ps triop s0"},
      {ps("ps_1_1; lrp r0, v0"), "truncated ps triop s1"},
      {ps("ps_1_1; cmp r0, v0, v1"), "truncated ps triop s2"},
      {ps("ps_1_4; texld r0"), "truncated ps texld src"},
      {ps("ps_1_4; texcrd r0"), "truncated ps texcrd src"},
      {ps("ps_1_1; texbem t1"), "truncated ps texbem src"},
      {ps("ps_1_1; texm3x2pad t1"), "truncated ps texm pad src"},
      {ps("ps_1_1; texm3x3pad t1"), "truncated ps texm pad src"},
      {ps("ps_1_1; texm3x2tex t1"), "truncated ps texm3x2 src"},
      {ps("ps_1_1; texm3x3tex t1"), "truncated ps texm3x3 src"},
      {ps("ps_1_1; texm3x3vspec t1"), "truncated ps texm3x3 src"},
      {ps("ps_1_1; def c0, 1, 2, 3"), "truncated ps def constants"},
      {ps("ps_1_1; mov ?4:0, v0"), "invalid ps register type 4"},
      {ps("ps_1_1; rcp ?6:0, v0"), "invalid ps register type 6"},  // destination before the opcode
      {ps("ps_1_1; mov r0, ?5:0"), "invalid ps register type 5"},
      {ps("ps_1_1; texm3x3tex t3, ?9:0"), "invalid ps register type 9"},
      {ps("ps_1_1; def c0, 1, 0, 0, nan"), "non-finite ps def constant"},
      {ps("ps_1_1; def c0, inf, 0, 0, 0"), "non-finite ps def constant"},
      {ps("ps_1_1; def c0, 0, -inf, 0, 0"), "non-finite ps def constant"},
  };
  for (const Case& c : cases) {
    auto result = translate_ps_1_x(c.tokens, 0, 0);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
  const uint32_t unsupported[] = {6,  7,  10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 24, 63, 68, 69, 70,
                                  75, 76, 78, 79, 82, 83, 84, 85, 86, 87, 89, 90, 200, 0xFFFC, 0x1FFFF};
  for (uint32_t word : unsupported) {
    // Only the low half is the opcode. 0x1FFFF therefore reports 65535 and is not mistaken for the
    // end word, which has a zero upper half.
    const uint32_t opcode = word & 0xFFFF;
    // Gives a valid destination and three valid sources, as many as any of the three-source
    // instructions takes, so the failure can only be about the opcode.
    const std::vector<uint32_t> tokens = {0xFFFF0101, word, param_token(0, 0), param_token(1, 0), param_token(1, 0),
                                          param_token(1, 0)};
    auto result = translate_ps_1_x(tokens, 0, 0);
    ASSERT_FALSE(result) << opcode;
    EXPECT_EQ(result.error(), "unsupported ps_1_x opcode " + std::to_string(opcode));
  }
}

TEST(PsTranslation, TexcoordIsTwoWordsBeforeVersion14) {
  // In 1.3 the word after texcoord's destination is the next instruction.
  auto tokens = assemble_shader("ps_1_3; texcoord t0; mov r0, t0");
  EXPECT_TRUE(translate_ps_1_x(tokens, 0, 0));
  // The low half of the raw word is 0x5A, which is 90. If texcoord took a source here, as its 1.4
  // form does, the word would pass for a parameter and vanish; the error naming opcode 90 proves
  // that it was read as the next instruction.
  tokens = assemble_shader("ps_1_3; texcoord t0; raw 0x8000005A; mov r0, v0");  // read as an instruction
  auto result = translate_ps_1_x(tokens, 0, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unsupported ps_1_x opcode 90");
}

}  // namespace
}  // namespace kavrin::d3d8
