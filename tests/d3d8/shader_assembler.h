// A small Direct3D 8 shader assembler for tests: text to token words.
//
// One statement per line (or separated by ';'); "//" starts a comment. Statements:
//   vs_1_0, vs_1_1, ps_1_0 ... ps_1_4   version token
//   [+]mnemonic[_sat|_x2|_x4|_x8|_d2|_d4|_d8]... dst, src...   instruction (+ sets co-issue)
//   def c0, 1, 0.5, 0, 1                four raw f32 words after the destination
//   nop | phase | end | comment N | raw 0xWORD
// Registers: rN vN cN tN a0 oPos oFog oPts oDN oTN, c[a0.x + N] (relative), ?T:N (any type and
// number). Destination masks .xyzw/.rgba; source swizzles of 1-4 letters; source modifiers -,
// 1-, _bias, _bx2, _x2, _dz, _dw.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kavrin::test {

// Throws std::runtime_error on text it does not understand. The end word is appended unless
// `end_word` is false.
std::vector<uint32_t> assemble_shader(std::string_view text, bool end_word = true);

// A source parameter token without swizzle or modifier, for hand-written tables.
uint32_t param_token(uint32_t type, uint32_t number);

}  // namespace kavrin::test
