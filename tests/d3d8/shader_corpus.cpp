/*
 * Supplies the shaders that tests run through the code under test: vertex declarations, a plain
 * pair of GLSL ES sources, and one list each of vertex and pixel shaders. The lists are written as
 * assembly text and turned into token words by assemble_shader() on the first call, then kept for
 * the life of the program. Between them the entries cover arithmetic, matrix, texture and relative
 * addressing forms, plus modifiers, comments and out-of-range registers.
 */
#include "tests/d3d8/shader_corpus.h"

#include "tests/d3d8/shader_assembler.h"

namespace kavrin::test {
namespace {

// Declarations: stream 0 with position (FLOAT3, v0), normal (FLOAT3, v3), colour (D3DCOLOR, v5)
// and texture coordinates (FLOAT2, v7); a skinned one with indices in v1 and a second stream.
const std::vector<uint32_t> kDeclBasic = {0x20000000, 0x40020000, 0x40020003, 0x40040005, 0x40010007, 0xFFFFFFFF};
// Tokens read as in kDeclBasic, with the register in the low digits: 0x40020000 is again a FLOAT3
// in v0, and 0x20000001 switches to the second stream, which feeds v4 and v6. The skinning shader
// reads only v0, v1 and v2.
const std::vector<uint32_t> kDeclSkinned = {0x20000000, 0x40020000, 0x40050001, 0x50010000, 0x40030002,
                                            0x20000001, 0x40060004, 0x40070006, 0xFFFFFFFF};

}  // namespace

// The text starts right after the opening delimiter because GLSL ES 3.00 wants #version on the
// very first line. The v_ outputs link to fragment inputs by name. One texture coordinate feeds
// all four v_oT outputs, so a fragment shader reading any of them gets defined values.
const char* const kTestVertexShader = R"(#version 300 es
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec4 a_d0;
layout(location = 2) in vec4 a_t0;
layout(location = 3) in float a_fog;
out vec4 v_oD0;
out vec4 v_oD1;
out vec4 v_oT0;
out vec4 v_oT1;
out vec4 v_oT2;
out vec4 v_oT3;
out float v_oFog;
void main() {
    gl_Position = a_pos;
    v_oD0 = a_d0;
    v_oD1 = vec4(0.0, 0.0, 0.0, 1.0);
    v_oT0 = a_t0;
    v_oT1 = a_t0;
    v_oT2 = a_t0;
    v_oT3 = a_t0;
    v_oFog = a_fog;
}
)";

// Adding 0.0 * v_oT0 leaves a finite colour unchanged while keeping that input referenced. The
// precision line is required, since fragment shaders in GLSL ES have no default precision for
// float.
const char* const kTestFragmentShader = R"(#version 300 es
precision highp float;
in vec4 v_oD0;
in vec4 v_oT0;
out vec4 frag_color;
void main() { frag_color = v_oD0 + 0.0 * v_oT0; }
)";

// Built once, and the reference stays valid until exit. If a text fails to assemble, the exception
// leaves the list unbuilt and the next call tries again. It reads the declarations above, so
// initialisers of globals in other files cannot rely on it. Some entries go past the vs_1_1
// register sets on purpose, such as r15 where r11 is the last temporary; entries with {} carry no
// declaration.
const std::vector<CorpusVertexShader>& vertex_corpus() {
  static const std::vector<CorpusVertexShader> corpus = {
      {"transform", kDeclBasic, assemble_shader("vs_1_1\nm4x4 oPos, v0, c4\nmov oD0, v5\nmov oT0, v7")},
      {"lighting", kDeclBasic,
       assemble_shader("vs_1_1\nm4x4 oPos, v0, c0\nm3x3 r0.xyz, v3, c4\ndp3 r1.x, r0, -c8\nmax r1.x, r1.x, c9.x\n"
                       "mul oD0, r1.x, c10\nmov oD1, c11\nmov oT0.xy, v7")},
      {"skinning", kDeclSkinned,
       assemble_shader("vs_1_1\nmov a0.x, v1.x\nm4x3 r0.xyz, v0, c[a0.x + 10]\nmov r0.w, c0.w\nm4x4 oPos, r0, c0\n"
                       "mov oD0, v2")},
      {"normalise", kDeclBasic,
       assemble_shader("vs_1_1\ndp3 r0.w, v3, v3\nrsq r0.w, r0.w\nmul r1, v3, r0.w\nrcp r2.x, -v0.w\n"
                       "mul oT0, r1, r2.x\nm4x4 oPos, v0, c0")},
      {"exp and log", {},
       assemble_shader("vs_1_1\nexp r0, v0.x\nlog r1, v0.y\nexpp r2, c3.z\nlogp r3, c3.w\nadd oT0, r0, r1\n"
                       "add oT1, r2, r3\nmov oPos, v0")},
      {"lit and dst", {},
       assemble_shader("vs_1_1\nlit r0, v1\ndst r1, r0, v2\nmov oD0, r0\nmov oD1, r1\nmov oPos, v0")},
      {"comparisons", {},
       assemble_shader("vs_1_1\nmin r0, v0, c1\nmax r1, v0, c2\nslt r2, r0, r1\nsge r3, r0, r1\n"
                       "mad oD0, r2, c3, r3\nmov oPos, v0")},
      {"dp4 rows", kDeclBasic,
       assemble_shader("vs_1_1\nfrc r0, v7\nsub r1, v0, c5\ndp4 oPos.x, r1, c0\ndp4 oPos.y, r1, c1\n"
                       "dp4 oPos.z, r1, c2\ndp4 oPos.w, r1, c3\nmov oT0.xy, r0")},
      {"m3x4 and m3x2", kDeclBasic,
       assemble_shader("vs_1_1\nm3x4 oPos, v0, c0\nm3x2 oT0.xy, v7, c4\nmov oFog.x, c6.w\nmov oPts, c7\n"
                       "mov_sat oD0, v5")},
      {"fog", {},
       assemble_shader("vs_1_1\nmov r0, -v0\nmad_sat oFog.x, r0.z, c1.x, c1.y\nmov oPos, v0\nmov oT3, v0.wzyx")},
      {"vs_1_0 with comment", kDeclBasic,
       assemble_shader("vs_1_0\ncomment 3\nm4x4 oPos, v0, c0\nnop\nmov oD0.xyz, v5\nmov oD0.w, c1.w")},
      {"relative constants", {},
       assemble_shader("vs_1_1\nmov a0.x, c0.x\nmov oD0, c[a0.x + 1]\nadd oT0, c[a0.x + 0], v0\n"
                       "m4x4 oPos, v0, c[a0.x + 4]\nm3x3 oT1.xyz, v1, -c[a0.x + 90]")},
      {"clamped registers", {},
       assemble_shader("vs_1_1\nmov r15, v14\nmov oT9, r15\nmov oD7, c200\nmov oPos, v15_x2\nmov oT2, r11_bias")},
      {"source modifiers", {},
       assemble_shader("vs_1_1\nadd r0, v0_bx2, -v1_bias\nmul r1, 1-v2, -v3_x2\nmad r2, -v4_bx2, v5_x2, r0\n"
                       "sub oT0, r1, r2\nmov oPos, v0")},
  };
  return corpus;
}

// Built on first use like vertex_corpus(). Instruction order matters in several entries: the
// texm3x3 forms need two pad rows in t1 and t2 before the final one in t3, and a + line pairs with
// the line before it, one writing colour and the other alpha. The phase entry loads r0 first so
// that the second phase can use it as a texture coordinate. The clamped entry names c12, r9, v3
// and t5, all beyond what ps_1_1 offers.
const std::vector<CorpusPixelShader>& pixel_corpus() {
  static const std::vector<CorpusPixelShader> corpus = {
      {"ps_1_0 colour", assemble_shader("ps_1_0\nmov r0, v0"), 0, 0},
      {"texture", assemble_shader("ps_1_1\ntex t0\nmov r0, t0"), 0, 0},
      {"modulate", assemble_shader("ps_1_1\ntex t0\ntex t1\nmul r0, t0, t1\nadd_sat r0.rgb, r0, v0"), 5, 0},
      {"def", assemble_shader("ps_1_1\ndef c0, 1, 0.5, 0, 1\ndef c7, -2, 1e-5, 1.5e16, 0.25\nmov r0, c0"), 0, 1},
      {"lrp", assemble_shader("ps_1_1\ntex t0\nlrp r0, c0, t0, v0"), 2, 0},
      {"cnd", assemble_shader("ps_1_2\ntex t0\ntex t1\nmov r0, v0\ncnd r0, r0.a, t0, t1"), 3, 0},
      {"cmp", assemble_shader("ps_1_2\ntex t0\ntex t1\ncmp r0, v0_bias, t0, -t1_bx2"), 4, 1},
      {"bump mad", assemble_shader("ps_1_3\ntex t0\nmad_x2 r0, t0_bx2, v0, -c0_bias"), 6, 0},
      {"shifts and modifiers",
       assemble_shader("ps_1_3\nsub_x4 r1, 1-v0, -v1_x2\nadd_d2 r0, r1, c1_bx2\nmul_d4 r2, -c2_x2, v0\n"
                       "mad_d8 r3, r2, r1, -c3_bias\nmov_x8 r0.a, r3\nmov_sat r0.rg, r3_x2"),
       7, 0},
      {"texkill", assemble_shader("ps_1_1\ntexcoord t0\ntexkill t0\nmov r0, t0"), 0, 0},
      {"texbem", assemble_shader("ps_1_1\ntex t0\ntexbem t1, t0\nmov r0, t1"), 8, 0},
      {"texm3x2", assemble_shader("ps_1_1\ntex t0\ntexm3x2pad t1, t0_bx2\ntexm3x2tex t2, t0_bx2\nmov r0, t2"), 0, 0},
      {"texm3x3", assemble_shader("ps_1_1\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3tex t3, t0\nmov r0, t3"),
       1, 0},
      {"texm3x3vspec",
       assemble_shader("ps_1_2\ntex t0\ntexm3x3pad t1, t0\ntexm3x3pad t2, t0\ntexm3x3vspec t3, t0\nmov r0, t3"), 0, 0},
      {"dot products", assemble_shader("ps_1_1\ntex t0\ndp3_sat r0.rgb, t0_bx2, v0_bx2\ndp4 r0.a, c0, v1"), 0, 0},
      {"ps_1_4 texld and texcrd", assemble_shader("ps_1_4\ntexld r0, t0\ntexcrd r1.rgb, t1\nmul r0, r0, r1"), 0, 0},
      {"ps_1_4 phase",
       assemble_shader("ps_1_4\ntexcrd r0.rgb, t0\ntexld r1, t1\nphase\ntexld r0, r0_dz\nadd r0, r0, r1"), 2, 1},
      {"ps_1_4 kill and cmp",
       assemble_shader("ps_1_4\ndef c0, 0.5, 0.25, 0.125, 1\ntexkill t2\ntexcrd r1, t3_dw\ntexkill r1\n"
                       "cmp r0, r1, c0, -c0\nlrp r0.rgb, c1, r0, v1"),
       0, 0},
      {"ps_1_0 texcoord masks", assemble_shader("ps_1_0\ntexcoord t0\ntexcoord t1\nmov r0.rgb, t0\nmov r0.a, t1.b"), 0, 0},
      {"co-issue", assemble_shader("ps_1_3\ntex t0\nmul r0.rgb, t0, v0\n+add r0.a, t0, v0"), 0, 0},
      {"clamped registers with comment",
       assemble_shader("ps_1_1\ncomment 4\nnop\nmov r0, c12\nadd r0, r9, v3\ntex t5"), 0, 0},
      {"ps_1_4 texture registers read", assemble_shader("ps_1_4\nadd r0, t1, t5\nmov r1, t4\nmul r0, r0, r1"), 0, 0},
  };
  return corpus;
}

}  // namespace kavrin::test
