// Direct3D 8 shader token streams: declarations, parameter decoding and the vs_1_1 and ps_1_x translators.
#include "d3d8/shader_asm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "d3d8/shader_ffp.h"

namespace kavrin::d3d8 {
namespace {

// Turns Direct3D 8 shader tokens into GLSL ES 3.00 source text and reads vertex declarations into
// element lists. Both translators check the version word, let TokenWalk find each instruction,
// decode its destination and sources into GLSL expressions, and append the resulting statement to
// one growing string. Plain arithmetic comes from tables of patterns, while matrix, texture and
// def instructions have code of their own. TokenWalk does not know instruction lengths, so the
// caller must advance it by the words it used before asking for the next one. A failure is
// returned as a message and the text built so far is dropped.
constexpr uint32_t kOpNop = 0;
constexpr uint32_t kOpComment = 0xFFFE;
constexpr uint32_t kOpPhase = 0xFFFD;

// Eight digits plus the terminator fill the buffer exactly. Shorter values are padded with zeros,
// and callers write the 0x themselves.
std::string hex8(uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return buf;
}

// Walks a shader token stream from the word after the version token, skipping NOPs, comments and
// (in pixel shaders) phase markers. The end word or the slice end stops it.
class TokenWalk {
 public:
  // The span is a view, so the token storage must outlive the walk.
  TokenWalk(std::span<const uint32_t> tokens, bool pixel) : tokens_(tokens), pixel_(pixel) {}

  // Position of the next instruction token.
  std::optional<size_t> next() {
    // A found instruction is not consumed: calling next() again without advance() returns the same
    // position.
    while (pos_ < tokens_.size()) {
      const uint32_t word = tokens_[pos_];
      // The whole word is compared before the opcode is masked out. Moving to the end makes later
      // calls return nothing too, even if words follow the end word.
      if (word == kShaderEndToken) {
        pos_ = tokens_.size();
        return std::nullopt;
      }
      // The opcode is the low half. In a comment token the upper bits hold the length, so
      // 0x0003FFFE skips 1 + 3 = 4 words.
      const uint32_t opcode = word & 0xFFFF;
      if (opcode == kOpNop || (pixel_ && opcode == kOpPhase)) {
        ++pos_;
      } else if (opcode == kOpComment) {
        // At most 2^15 words: a size_t cannot overflow here.
        pos_ += 1 + ((word >> 16) & 0x7FFF);
      } else {
        return pos_;
      }
    }
    return std::nullopt;
  }

  // No bounds check: a position past the end simply makes next() return nothing. Callers check
  // that the operands exist before they read them.
  void advance(size_t words) { pos_ += words; }

 private:
  std::span<const uint32_t> tokens_;
  bool pixel_;
  // Index 0 is the version word. With an empty span, 1 is already past the end and the walk finds
  // nothing.
  size_t pos_ = 1;
};

// Replaces {0}, {1} and {2} in `pattern` with the source expressions.
std::string fill(std::string_view pattern, const std::array<std::string, 3>& src) {
  std::string out;
  out.reserve(pattern.size() + 64);
  // Scans the pattern and not the output, so inserted source text is not searched for placeholders
  // again.
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Needs a whole three-character placeholder; other braces are copied as they stand.
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && pattern[i + 1] >= '0' &&
        pattern[i + 1] <= '2') {
      out += src[pattern[i + 1] - '0'];
      // Together with the loop's own increment this steps over all three characters.
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// One arithmetic row: opcode, source count, expression pattern and the message for each missing
// source word.
struct OpRow {
  uint32_t opcode;
  uint32_t sources;
  const char* pattern;
  // Must hold a message for each of the row's sources, because read_sources builds a std::string
  // from it and a null pointer there is undefined. Later entries stay null and are not read.
  std::array<const char*, 3> missing;
};

constexpr std::array<const char*, 3> kVsBinop = {"truncated vs binop s0", "truncated vs binop s1", nullptr};

// Each pattern yields a vec4, so any write mask can be applied to it; scalar results are spread by
// vec4(). Guards keep the maths finite: rcp of 0 gives 1e30, and rsq and log raise |x| to at least
// 1e-12. Comparisons give bvec4, which vec4() turns into 0.0 or 1.0. For x = 2.5, exp gives (4,
// 0.5, about 5.66, 1); for x = 8, log gives (3, 1, 3, 1). A new opcode also needs its length in
// vs_constant_count.
constexpr OpRow kVsRows[] = {
    {1, 1, "{0}", {"truncated vs mov"}},
    {2, 2, "({0} + {1})", kVsBinop},
    {3, 2, "({0} - {1})", kVsBinop},
    {4, 3, "({0} * {1} + {2})", {"truncated vs mad s0", "truncated vs mad s1", "truncated vs mad s2"}},
    {5, 2, "({0} * {1})", kVsBinop},
    {6, 1, "vec4((({0}).x != 0.0) ? (1.0 / ({0}).x) : 1e30)", {"truncated vs rcp"}},
    {7, 1, "vec4(inversesqrt(max(abs(({0}).x), 1e-12)))", {"truncated vs rsq"}},
    {8, 2, "vec4(dot(({0}).xyz, ({1}).xyz))", kVsBinop},
    {9, 2, "vec4(dot({0}, {1}))", kVsBinop},
    {10, 2, "min({0}, {1})", kVsBinop},
    {11, 2, "max({0}, {1})", kVsBinop},
    {12, 2, "vec4(lessThan({0}, {1}))", kVsBinop},
    {13, 2, "vec4(greaterThanEqual({0}, {1}))", kVsBinop},
    {14, 1, "vec4(exp2(floor(({0}).x)), fract(({0}).x), exp2(({0}).x), 1.0)", {"truncated vs exp"}},
    {78, 1, "vec4(exp2(floor(({0}).x)), fract(({0}).x), exp2(({0}).x), 1.0)", {"truncated vs exp"}},
    {15, 1,
     "vec4(floor(log2(max(abs(({0}).x), 1e-12))), max(abs(({0}).x), 1e-12) / "
     "exp2(floor(log2(max(abs(({0}).x), 1e-12)))), log2(max(abs(({0}).x), 1e-12)), 1.0)",
     {"truncated vs log"}},
    {79, 1,
     "vec4(floor(log2(max(abs(({0}).x), 1e-12))), max(abs(({0}).x), 1e-12) / "
     "exp2(floor(log2(max(abs(({0}).x), 1e-12)))), log2(max(abs(({0}).x), 1e-12)), 1.0)",
     {"truncated vs log"}},
    {16, 1,
     "vec4(1.0, max(({0}).x, 0.0), ((({0}).x > 0.0 && ({0}).y > 0.0) ? pow(({0}).y, clamp(({0}).w, "
     "-128.0, 128.0)) : 0.0), 1.0)",
     {"truncated vs lit"}},
    {17, 2, "vec4(1.0, ({0}).y * ({1}).y, ({0}).z, ({1}).w)", kVsBinop},
    {19, 1, "fract({0})", {"truncated vs frc"}},
};

constexpr std::array<const char*, 3> kPsBinop = {"truncated ps binop s0", "truncated ps binop s1", nullptr};
constexpr std::array<const char*, 3> kPsTriop = {"truncated ps triop s0", "truncated ps triop s1",
                                                 "truncated ps triop s2"};

// GLSL mix(a, b, t) returns b where t is 1 or true, hence the reversed sources. For 18, sources
// 0.25, 1 and 0 give 0.25. Rows 80 and 88 use the boolean form and choose per component: source 1
// where the test on source 0 holds, otherwise source 2.
constexpr OpRow kPsRows[] = {
    {1, 1, "{0}", {"truncated ps mov"}},
    {2, 2, "({0} + {1})", kPsBinop},
    {3, 2, "({0} - {1})", kPsBinop},
    {5, 2, "({0} * {1})", kPsBinop},
    {8, 2, "vec4(dot(({0}).xyz, ({1}).xyz))", kPsBinop},
    {9, 2, "vec4(dot({0}, {1}))", kPsBinop},
    {4, 3, "({0} * {1} + {2})", kPsTriop},
    {18, 3, "mix({2}, {1}, {0})", kPsTriop},
    {80, 3, "mix({2}, {1}, greaterThan({0}, vec4(0.5)))", kPsTriop},
    {88, 3, "mix({2}, {1}, greaterThanEqual({0}, vec4(0.0)))", kPsTriop},
};

// Row order does not matter, since opcodes are unique within each table. A null result sends the
// pixel translator on to emit_ps_texture_op, and makes the vertex translator fail.
template <size_t N>
const OpRow* find_row(const OpRow (&rows)[N], uint32_t opcode) {
  for (const OpRow& row : rows) {
    if (row.opcode == opcode) return &row;
  }
  return nullptr;
}

using Text = Result<std::string, std::string>;

// Reads the sources of `row` at i + 2 on with `operand`.
template <typename Operand>
Result<std::array<std::string, 3>, std::string> read_sources(std::span<const uint32_t> tokens, size_t i,
                                                              uint32_t count,
                                                              const std::array<const char*, 3>& missing,
                                                              Operand&& operand) {
  // Word i is the opcode and i + 1 the destination, so sources begin at i + 2. Entries past
  // `count` stay empty, and the patterns do not mention them.
  std::array<std::string, 3> src;
  for (uint32_t k = 0; k < count; ++k) {
    // Checked per source, so the message names the first operand that the stream is too short for.
    if (i + 2 + k >= tokens.size()) return err(std::string(missing[k]));
    auto text = operand(tokens[i + 2 + k]);
    if (!text) return err(text.error());
    src[k] = std::move(text.value());
  }
  return src;
}

// Has to run first: it proves that tokens[0] exists, which translate_ps_1_x then reads directly.
Result<Unit, std::string> check_version(std::span<const uint32_t> tokens, bool pixel) {
  if (tokens.empty()) return err(std::string(pixel ? "empty pixel shader token stream" : "empty vertex shader token stream"));
  const uint32_t version = tokens[0];
  // Pixel versions form a range because the minor version sits in the low byte; for vertex shaders
  // just the two words 1.0 and 1.1 pass.
  const bool accepted = pixel ? (version >= kPsVersion10 && version <= kPsVersion14)
                              : (version == kVsVersion10 || version == kVsVersion11);
  if (!accepted) {
    return err(std::string(pixel ? "unsupported pixel shader version 0x" : "unsupported vertex shader version 0x") +
               hex8(version));
  }
  return Unit{};
}

// Register numbers are clamped to the variables translate_vs_1_1 declares, so the text cannot name
// an undeclared one: temp 15 becomes r11. Rasterizer outputs have separate meanings, so a bad
// number there is an error instead.
Text vs_dest_name(const DestinationParam& dst) {
  switch (dst.type) {
    case kRegTemp:
      return "r" + std::to_string(std::min(dst.number, 11u));
    case kRegAddressOrTexture:
      return std::string("a0");
    case kRegRastOut:
      if (dst.number == 0) return std::string("oPos");
      if (dst.number == 1) return std::string("oFog");
      if (dst.number == 2) return std::string("oPts");
      return err("invalid vs rastout register " + std::to_string(dst.number));
    case kRegAttrOut:
      return std::string(dst.number == 0 ? "oD0" : "oD1");
    case kRegTexCrdOut:
      return "oT" + std::to_string(std::min(dst.number, 7u));
    default:
      return err("invalid vs dest register type " + std::to_string(dst.type));
  }
}

// Constant register `n` of the vertex file, relative to a0.x when the token says so.
std::string vs_constant_name(uint32_t token, uint32_t n) {
  // A relative index is known just when the shader runs, so its clamp goes into the GLSL; a fixed
  // one is clamped here. Register 10 gives u_vc[clamp(10 + a0.x, 0, 95)] or u_vc[10], and a fixed
  // 200 gives u_vc[95].
  return param_relative(token) ? "u_vc[clamp(" + std::to_string(n) + " + a0.x, 0, 95)]"
                               : "u_vc[" + std::to_string(std::min(n, 95u)) + "]";
}

// Matrix rows are consecutive constants: row 2 of a token naming c4 reads u_vc[6]. The token's
// swizzle and modifier apply to each row alike.
std::string vs_constant_row(uint32_t token, uint32_t row) {
  const std::string text = vs_constant_name(token, param_register_number(token) + row);
  return apply_source_modifier(text + swizzle_suffix(param_swizzle(token)), param_modifier(token));
}

// m4x4, m4x3, m3x4, m3x3, m3x2: rows and whether the products take four components.
struct MatrixShape {
  uint32_t rows;
  bool four;
};

// Shared by the translator and vs_constant_count, so both agree on how many constants a matrix
// instruction reads. No value means the opcode is not a matrix one.
std::optional<MatrixShape> matrix_shape(uint32_t opcode) {
  switch (opcode) {
    case 20: return MatrixShape{4, true};
    case 21: return MatrixShape{3, true};
    case 22: return MatrixShape{4, false};
    case 23: return MatrixShape{3, false};
    case 24: return MatrixShape{2, false};
    default: return std::nullopt;
  }
}

// One dot product per row, with 1.0 in the components beyond the last row so that the result is
// still a vec4. A two-row matrix gives vec4(dot, dot, 1.0, 1.0); the destination's write mask
// decides what is stored. `vec` is repeated in each product, which is harmless as source
// expressions have no side effects.
std::string matrix_expression(const std::string& vec, uint32_t row_token, MatrixShape shape) {
  std::string out = "vec4(";
  for (uint32_t j = 0; j < 4; ++j) {
    if (j) out += ", ";
    if (j >= shape.rows) {
      out += "1.0";
      continue;
    }
    const std::string row = vs_constant_row(row_token, j);
    out += shape.four ? "dot(" + vec + ", " + row + ")" : "dot((" + vec + ").xyz, (" + row + ").xyz)";
  }
  return out + ")";
}

// Adds the indent and newline; the caller supplies the semicolon.
void append_line(std::string& out, std::string_view line) {
  out += "    ";
  out += line;
  out += '\n';
}

}  // namespace

// Unpacks the mask from bits 16-19, saturate from bit 20 and the shift from bits 24-27. With
// 0x8118 in the upper half, that is mask 8 (w), saturate on and shift 1. The shift stays a raw
// four-bit value, so negative shifts arrive as 13 to 15.
DestinationParam decode_destination(uint32_t token) {
  DestinationParam p;
  p.type = param_register_type(token);
  p.number = param_register_number(token);
  p.write_mask = (token >> 16) & 0xF;
  p.saturate = (token >> 20) & 1;
  p.result_shift = (token >> 24) & 0xF;
  return p;
}

// The default covers the four-byte types, such as D3DCOLOR, and gives unknown types the same size
// so that parsing can go on.
uint32_t vertex_element_size(uint8_t type) {
  switch (type) {
    case kDeclFloat1: return 4;
    case kDeclFloat2: return 8;
    case kDeclFloat3: return 12;
    case kDeclFloat4: return 16;
    case kDeclShort4: return 8;
    default: return 4;
  }
}

// Offsets are not in the tokens; they are the running sum of the sizes since the last stream
// token. A float3 followed by a D3DCOLOR gets offsets 0 and 12 and leaves the offset at 16. The
// end word or the end of the span finishes the list.
Result<std::vector<VertexElement>, std::string> parse_vertex_declaration(std::span<const uint32_t> tokens) {
  std::vector<VertexElement> elements;
  uint8_t stream = 0;
  uint32_t offset = 0;
  // Stops at 65535 so that the cast to uint16_t below cannot wrap.
  auto grow = [&offset](uint32_t bytes) { offset = std::min<uint32_t>(offset + bytes, 65535); };
  size_t pos = 0;
  while (pos < tokens.size()) {
    const uint32_t word = tokens[pos++];
    // Tested before the kind is taken, since the end word's top bits would otherwise read as kind
    // 7 and be rejected.
    if (word == kDeclEndToken) break;
    const uint32_t kind = word >> 29;
    switch (kind) {
      case 0:
      case 3:
        break;
      case 1:
        // A new stream has its own vertex layout, so the offset starts again.
        stream = word & 0xF;
        offset = 0;
        break;
      case 2:
        // Bit 28 marks a gap rather than an element, counted in 4-byte units: a count of 3 moves
        // the offset by 12.
        if ((word >> 28) & 1) {
          grow(4 * ((word >> 16) & 0xF));
        } else {
          const uint8_t type = (word >> 16) & 0xF;
          // The four-bit mask keeps the register within 0 to 15, which the translator's 16-entry
          // arrays rely on.
          elements.push_back(VertexElement{stream, static_cast<uint16_t>(offset), static_cast<uint8_t>(word & 0xF), type});
          grow(vertex_element_size(type));
        }
        break;
      case 4:
        // Constant data embedded in the declaration is stepped over, four words per constant. If
        // the count runs past the span, the loop condition ends the parse.
        pos += 4 * ((word >> 25) & 0xF);
        break;
      case 5:
        pos += (word >> 24) & 0x1F;
        break;
      default:
        return err("unknown vertex decl token type " + std::to_string(kind) + " (0x" + hex8(word) + ")");
    }
  }
  return elements;
}

// Upper bound on the leading rows of u_vc that the shader can read: with c7 as the highest
// constant it returns 8. Whenever the reads cannot be worked out it returns 96, since too large a
// count is harmless while one too small would leave out constants in use. An empty stream or one
// without a vertex version word gives 0.
uint32_t vs_constant_count(std::span<const uint32_t> tokens) {
  if (tokens.empty() || (tokens[0] >> 16) != 0xFFFE) return 0;
  constexpr uint32_t kAll = 96;
  uint32_t count = 0;
  TokenWalk walk(tokens, false);
  while (auto pos = walk.next()) {
    const size_t i = *pos;
    if (i + 1 >= tokens.size()) break;
    const uint32_t opcode = tokens[i] & 0xFFFF;
    // Instruction length including opcode and destination; it has to match what translate_vs_1_1
    // consumes, or the walk would take operands for opcodes.
    uint32_t words = 0;
    switch (opcode) {
      case 1: case 6: case 7: case 14: case 15: case 16: case 19: case 78: case 79:
        words = 3;
        break;
      case 2: case 3: case 5: case 8: case 9: case 10: case 11: case 12: case 13: case 17:
      case 20: case 21: case 22: case 23: case 24:
        words = 4;
        break;
      case 4:
        words = 5;
        break;
      default:
        // Without a known length the next instruction cannot be found, so the scan gives up and
        // claims the whole file.
        return kAll;
    }
    if (i + words > tokens.size()) return kAll;
    const auto shape = matrix_shape(opcode);
    // Starts after the destination word, because writes do not read constants.
    for (size_t k = i + 2; k < i + words; ++k) {
      const uint32_t token = tokens[k];
      if (shape && k == i + 3) {
        // The translator reads the matrix rows from this word whatever its register type says.
        if (param_relative(token)) return kAll;
        // The row count is added to the first register: four rows from c4 reach c7, giving 8.
        count = std::max(count, param_register_number(token) + shape->rows);
        continue;
      }
      if (param_register_type(token) != kRegConst) continue;
      // a0.x is known just at run time, and the clamp lets it reach rows 0 to 95.
      if (param_relative(token)) return kAll;
      count = std::max(count, param_register_number(token) + 1);
    }
    walk.advance(words);
  }
  // Registers above 95 are read as row 95 in the generated text, so capping at 96 still covers
  // them.
  return std::min(count, kAll);
}

// Clamps match the locals declared by ps_prologue: r0-r5, t0-t5 and c0-c7. Used for destinations
// and sources alike.
Result<std::string, std::string> ps_register_name(uint32_t type, uint32_t number) {
  switch (type) {
    case kRegTemp: return "r" + std::to_string(std::min(number, 5u));
    case kRegInput: return std::string(number == 0 ? "v0" : "v1");
    case kRegConst: return "c" + std::to_string(std::min(number, 7u));
    case kRegAddressOrTexture: return "t" + std::to_string(std::min(number, 5u));
    default: return err("invalid ps register type " + std::to_string(type));
  }
}

Result<std::string, std::string> ps_source_operand(uint32_t token, bool version_1_4) {
  const uint32_t type = param_register_type(token);
  std::string name;
  // In ps_1_4 a t source is the interpolated coordinate set itself; in earlier versions it is a
  // local that texture instructions write. Four sets come from the vertex stage, so sets 4 and 5
  // read as (0, 0, 0, 1).
  if (version_1_4 && type == kRegAddressOrTexture) {
    const uint32_t set = std::min(param_register_number(token), 5u);
    name = set < 4 ? "v_oT" + std::to_string(set) : "vec4(0.0, 0.0, 0.0, 1.0)";
  } else {
    auto reg = ps_register_name(type, param_register_number(token));
    if (!reg) return reg;
    name = std::move(reg.value());
  }
  return apply_source_modifier(name + swizzle_suffix(param_swizzle(token)), param_modifier(token));
}

// Relative addressing is honoured for constants alone. Other register types, including a0, are
// refused as sources.
Result<std::string, std::string> vs_source_operand(uint32_t token) {
  const uint32_t type = param_register_type(token);
  const uint32_t number = param_register_number(token);
  std::string name;
  switch (type) {
    case kRegTemp:
      name = "r" + std::to_string(std::min(number, 11u));
      break;
    case kRegInput:
      name = "v" + std::to_string(std::min(number, 15u));
      break;
    case kRegConst:
      name = vs_constant_name(token, number);
      break;
    default:
      return err("invalid vs source register type " + std::to_string(type));
  }
  return apply_source_modifier(name + swizzle_suffix(param_swizzle(token)), param_modifier(token));
}

std::string swizzle_suffix(uint8_t swizzle) {
  // 0xE4 is binary 11 10 01 00, which selects x, y, z, w in order and needs no suffix.
  if (swizzle == 0xE4) return {};
  std::string out = ".";
  // Two bits per component, lowest pair first: 0x1B gives .wzyx and 0x00 gives .xxxx.
  for (int k = 0; k < 4; ++k) out += "xyzw"[(swizzle >> (2 * k)) & 3];
  return out;
}

// Applied after the swizzle. The outer parentheses let the result go into any pattern without
// changing precedence. An input of 0.75 becomes 0.25 with code 2, 0.5 with code 4 and 0.25 with
// code 6.
std::string apply_source_modifier(std::string_view expr, uint32_t code) {
  const std::string e(expr);
  switch (code) {
    case 1: return "(-(" + e + "))";
    case 2: return "((" + e + ") - 0.5)";
    case 3: return "(-((" + e + ") - 0.5))";
    case 4: return "(2.0 * (" + e + ") - 1.0)";
    case 5: return "(-(2.0 * (" + e + ") - 1.0))";
    case 6: return "(1.0 - (" + e + "))";
    case 7: return "(2.0 * (" + e + "))";
    case 8: return "(-2.0 * (" + e + "))";
    default: return e;  // 0, and the ps_1_4 _dz/_dw which have no effect here
  }
}

// Works in the order scale, saturate, mask. `expr` must be a vec4, because the mask is also
// applied to it as a swizzle.
void emit_destination_write(std::string& out, std::string_view dest, const DestinationParam& param,
                            std::string_view expr, bool pixel) {
  std::string e(expr);
  if (pixel) {
    // Codes 13 to 15 are -3 to -1 in four-bit two's complement, so 14 means 2^-2 = 0.25. Other
    // codes leave the value unscaled.
    switch (param.result_shift) {
      case 1: e = "((" + e + ") * 2.0)"; break;
      case 2: e = "((" + e + ") * 4.0)"; break;
      case 3: e = "((" + e + ") * 8.0)"; break;
      case 15: e = "((" + e + ") * 0.5)"; break;
      case 14: e = "((" + e + ") * 0.25)"; break;
      case 13: e = "((" + e + ") * 0.125)"; break;
      default: break;
    }
  }
  // Comes after the scaling so that the stored value is in range: 0.75 with a shift of 1 becomes
  // 1.5 and then 1.0. In the opposite order 1.5 would be stored.
  if (param.saturate) e = "clamp(" + e + ", 0.0, 1.0)";
  out += "    ";
  out += dest;
  const uint8_t mask = param.write_mask & 0xF;
  // An empty mask is treated like a full one; a bare "." would not compile.
  if (mask == 0 || mask == 0xF) {
    out += " = " + e + ";\n";
    return;
  }
  // The same letters go on both sides to keep components aligned: mask 9 on r0 gives r0.xw =
  // (expr).xw;.
  std::string m = ".";
  for (int k = 0; k < 4; ++k) {
    if (mask & (1 << k)) m += "xyzw"[k];
  }
  out += m + " = (" + e + ")" + m + ";\n";
}

void emit_vs_write(std::string& out, std::string_view dest, const DestinationParam& param,
                   std::string_view expr) {
  // a0 is an integer vector and just its x is used for addressing, so mask and saturate are
  // ignored here. Adding 0.5 before floor rounds to nearest: 2.7 gives 3 and -1.5 gives -1.
  if (param.type == kRegAddressOrTexture) {
    out += "    a0.x = int(floor((";
    out += expr;
    out += ").x + 0.5));\n";
    return;
  }
  emit_destination_write(out, dest, param, expr, false);
}

// Needs a finite value, since infinities and NaN have no exponent to parse; ps_def_line rejects
// them beforehand. The result contains a point or an exponent, because GLSL ES does not convert
// integer literals to float.
std::string glsl_float_literal(float value) {
  // The shortest digits that read back, laid out by hand: fixed notation from to_chars would
  // print every digit of a large integer.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  std::string out;
  if (text[0] == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  // Digits and exponent are separated so the point can be placed anew: 12.5 arrives as 1.25e+01
  // and becomes digits 125 with exponent 1.
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = text.substr(e + 1);
  const bool exp_negative = exp_text[0] == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the sign
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (exp_negative) exp10 = -exp10;

  const double magnitude = std::fabs(static_cast<double>(value));
  // Very large and very small values keep the exponent form, such as 1e20. Zero is excluded so
  // that it comes out as 0.0.
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp10);
  }
  const int point = exp10 + 1;  // digits before the decimal point
  // 0.05 has digit 5 and exponent -2, so point is -1 and one zero is inserted: 0.05.
  if (point <= 0) return out + "0." + std::string(-point, '0') + digits;
  // 100 has digit 1 and point 3, so two zeros are padded and .0 is added: 100.0.
  if (static_cast<size_t>(point) >= digits.size()) return out + digits + std::string(point - digits.size(), '0') + ".0";
  // The point falls inside the digits: 125 with point 2 gives 12.5.
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

// Writes the interface, then a local for each register, then the instructions, then the copies to
// the outputs. `elements` decides which attributes exist and which hold colours.
Result<std::string, std::string> translate_vs_1_1(std::span<const uint32_t> tokens,
                                                  std::span<const VertexElement> elements) {
  if (auto ok = check_version(tokens, false); !ok) return err(ok.error());

  std::string out = "#version 300 es\nprecision highp float;\n";
  std::array<bool, 16> declared{};
  std::array<bool, 16> colour{};
  auto declare = [&](uint32_t reg) {
    // Several elements may name one register, and declaring the same attribute twice would not
    // compile.
    if (declared[reg]) return;
    declared[reg] = true;
    out += "layout(location = " + std::to_string(reg) + ") in vec4 a_v" + std::to_string(reg) + ";\n";
  };
  // Without a declaration to go by, v0 to v7 are assumed to be fed.
  if (elements.empty()) {
    for (uint32_t reg = 0; reg < 8; ++reg) declare(reg);
  }
  for (const VertexElement& el : elements) {
    if (el.reg >= 16) continue;  // no such input register; the parser never makes one
    declare(el.reg);
    // D3DCOLOR is an ARGB word, so in little-endian memory its bytes run B, G, R, A. The .bgra
    // read below puts red back in x.
    if (el.type == kDeclD3dColor) colour[el.reg] = true;
  }
  // The array size matches the 0 to 95 clamp in vs_constant_name. The outputs must keep the names
  // and types of the inputs in ps_prologue, or the two stages will not link.
  out +=
      "uniform vec4 u_vc[96];\n"
      "uniform float u_y_flip;\n"
      "out vec4 v_oD0;\n"
      "out vec4 v_oD1;\n";
  for (int i = 0; i < 4; ++i) out += "out vec4 v_oT" + std::to_string(i) + ";\n";
  out += "out float v_oFog;\nvoid main() {\n";
  // All 16 inputs get a local, so any source number compiles; one without an attribute reads (0,
  // 0, 0, 1).
  for (uint32_t k = 0; k < 16; ++k) {
    const std::string v = std::to_string(k);
    if (!declared[k]) {
      append_line(out, "vec4 v" + v + " = vec4(0.0, 0.0, 0.0, 1.0);");
    } else {
      append_line(out, "vec4 v" + v + " = a_v" + v + (colour[k] ? ".bgra;" : ";"));
    }
  }
  // GLSL locals start undefined, so registers get start values in case the shader reads one, or
  // outputs it, without having written all of it.
  for (int i = 0; i < 12; ++i) append_line(out, "vec4 r" + std::to_string(i) + " = vec4(0.0);");
  append_line(out, "ivec4 a0 = ivec4(0);");
  append_line(out, "vec4 oPos = vec4(0.0, 0.0, 0.0, 1.0);");
  append_line(out, "vec4 oD0 = vec4(1.0);");
  append_line(out, "vec4 oD1 = vec4(0.0, 0.0, 0.0, 1.0);");
  for (int i = 0; i < 8; ++i) append_line(out, "vec4 oT" + std::to_string(i) + " = vec4(0.0, 0.0, 0.0, 1.0);");
  append_line(out, "vec4 oFog = vec4(1.0);");
  append_line(out, "vec4 oPts = vec4(1.0);");

  TokenWalk walk(tokens, false);
  while (auto pos = walk.next()) {
    const size_t i = *pos;
    const uint32_t opcode = tokens[i] & 0xFFFF;
    if (i + 1 >= tokens.size()) return err(std::string("truncated vs dst token"));
    const DestinationParam dst = decode_destination(tokens[i + 1]);
    auto dest = vs_dest_name(dst);
    if (!dest) return dest;

    // Tried before the table, which has no matrix rows and would report the opcode as unsupported.
    if (const auto shape = matrix_shape(opcode)) {
      if (i + 2 >= tokens.size()) return err(std::string("truncated vs mat s0"));
      auto vec = vs_source_operand(tokens[i + 2]);
      if (!vec) return vec;
      if (i + 3 >= tokens.size()) return err(std::string("truncated vs mat s1"));
      // The second operand is passed as a raw token because a new register name is built from it
      // for each row.
      emit_vs_write(out, *dest, dst, matrix_expression(*vec, tokens[i + 3], *shape));
      // Opcode, destination, vector and first matrix row; the further rows are implied and take no
      // words.
      walk.advance(4);
      continue;
    }
    const OpRow* row = find_row(kVsRows, opcode);
    if (!row) return err("unsupported vs_1_1 opcode " + std::to_string(opcode));
    auto src = read_sources(tokens, i, row->sources, row->missing, vs_source_operand);
    if (!src) return err(src.error());
    emit_vs_write(out, *dest, dst, fill(row->pattern, *src));
    walk.advance(2 + row->sources);
  }

  // Direct3D clips z to 0..w and OpenGL to -w..w: z = 0 becomes -w, and z = w stays w. This and
  // the y factor must precede the copy to gl_Position.
  append_line(out, "oPos.z = oPos.z * 2.0 - oPos.w;");
  append_line(out, "oPos.y *= u_y_flip;");
  append_line(out, "gl_Position = oPos;");
  append_line(out, "v_oD0 = oD0;");
  append_line(out, "v_oD1 = oD1;");
  // Copies four of the eight local sets, as many as the fragment stage declares.
  for (int i = 0; i < 4; ++i) append_line(out, "v_oT" + std::to_string(i) + " = oT" + std::to_string(i) + ";");
  append_line(out, "v_oFog = oFog.x;");
  out += "}\n";
  return out;
}

namespace {

// The fragment shader's inputs and uniforms, and its registers' start values.
std::string ps_prologue() {
  std::string out =
      "#version 300 es\n"
      "precision highp float;\n"
      "in vec4 v_oD0;\n"
      "in vec4 v_oD1;\n";
  for (int i = 0; i < 4; ++i) out += "in vec4 v_oT" + std::to_string(i) + ";\n";
  out += "in float v_oFog;\n";
  for (int i = 0; i < 4; ++i) out += "uniform sampler2D u_tex" + std::to_string(i) + ";\n";
  out +=
      "uniform vec4 u_pc[8];\n"
      "uniform vec4 u_fog_color;\n"
      "uniform float u_alpha_ref;\n"
      "out vec4 frag_color;\n"
      "void main() {\n";
  for (int i = 0; i < 6; ++i) append_line(out, "vec4 r" + std::to_string(i) + " = vec4(0.0);");
  for (int i = 0; i < 6; ++i) append_line(out, "vec4 t" + std::to_string(i) + " = vec4(0.0);");
  // Constants are copied to locals because uniforms cannot be assigned, and a def has to overwrite
  // its register.
  for (int i = 0; i < 8; ++i) append_line(out, "vec4 c" + std::to_string(i) + " = u_pc[" + std::to_string(i) + "];");
  append_line(out, "vec4 v0 = v_oD0;");
  append_line(out, "vec4 v1 = v_oD1;");
  return out;
}

// A ps_1_x walk: the tokens, the text so far, and the dot products of the texm pad instructions
// waiting for the texm instruction that ends them.
struct PsWalk {
  std::span<const uint32_t> tokens;
  bool v14 = false;
  // A reference to the translator's string, so texture and arithmetic statements land in one text
  // in program order; the string must outlive this struct.
  std::string& out;
  // Held in instruction order: the first pad supplies the first coordinate. The ending instruction
  // clears the list so that the next group starts empty.
  std::vector<std::string> pending;

  // Reads the word after the destination without moving the walk; the caller reports the length.
  Result<std::string, std::string> one_source(size_t i, const char* missing) const {
    if (i + 2 >= tokens.size()) return err(std::string(missing));
    return ps_source_operand(tokens[i + 2], v14);
  }
};

// The line of a def at tokens[i].
Result<std::string, std::string> ps_def_line(std::span<const uint32_t> tokens, size_t i, const std::string& dest) {
  // A def is six words, opcode, destination and four floats, so i + 5 is the last one read.
  if (i + 5 >= tokens.size()) return err(std::string("truncated ps def constants"));
  std::string line = dest + " = vec4(";
  for (size_t k = 0; k < 4; ++k) {
    float value;
    // The token holds the bits of a float, so they are copied and not converted: 0x3F800000
    // becomes 1.0.
    std::memcpy(&value, &tokens[i + 2 + k], sizeof value);
    if (!std::isfinite(value)) return err(std::string("non-finite ps def constant"));
    if (k) line += ", ";
    line += glsl_float_literal(value);
  }
  return line + ");";
}

// A texture-addressing instruction or def at tokens[i] (the arithmetic ones are rows): its GLSL
// written, and the tokens it takes.
Result<size_t, std::string> emit_ps_texture_op(PsWalk& ps, size_t i, uint32_t opcode, const DestinationParam& dst,
                                               const std::string& dest) {
  std::string& out = ps.out;
  // The destination number also picks the sampler and coordinate set, and there are four of each.
  const std::string n = std::to_string(std::min(dst.number, 3u));
  switch (opcode) {
    case 64:  // texcoord; ps_1_4 texcrd carries a source
      // The ps_1_4 form has an extra source word, so the returned length differs; a wrong length
      // would put the walk out of step.
      if (ps.v14) {
        auto src = ps.one_source(i, "truncated ps texcrd src");
        if (!src) return err(src.error());
        emit_destination_write(out, dest, dst, *src, true);
        return 3;
      }
      append_line(out, dest + " = clamp(v_oT" + n + ", 0.0, 1.0);");
      return 2;
    case 65: {  // texkill; in ps_1_4 a t register is the interpolated set
      std::string tested = dest;
      if (ps.v14 && dst.type == kRegAddressOrTexture) {
        const uint32_t set = std::min(dst.number, 5u);
        tested = set < 4 ? "v_oT" + std::to_string(set) : "vec4(0.0, 0.0, 0.0, 1.0)";
      }
      // One negative component among x, y and z discards the fragment; w is not tested.
      append_line(out, "if (any(lessThan(" + tested + ".xyz, vec3(0.0)))) { discard; }");
      return 2;
    }
    case 66:  // tex; ps_1_4 texld
      if (ps.v14) {
        auto src = ps.one_source(i, "truncated ps texld src");
        if (!src) return err(src.error());
        // The sampler follows the destination while the coordinates come from the source, so one
        // coordinate set can serve several textures.
        emit_destination_write(out, dest, dst, "texture(u_tex" + n + ", (" + *src + ").xy)", true);
        return 3;
      }
      append_line(out, dest + " = texture(u_tex" + n + ", v_oT" + n + ".xy);");
      return 2;
    case 67: {  // texbem
      auto src = ps.one_source(i, "truncated ps texbem src");
      if (!src) return err(src.error());
      append_line(out, dest + " = texture(u_tex" + n + ", v_oT" + n + ".xy + (" + *src + ").xy);");
      return 3;
    }
    case 71:
    case 73: {  // texm3x2pad, texm3x3pad
      auto src = ps.one_source(i, "truncated ps texm pad src");
      if (!src) return err(src.error());
      // Emits no GLSL: the product is kept as text until the ending instruction uses it. A pad on
      // t1 ended by opcode 72 on t2 samples u_tex2 at (product from set 1, product from set 2).
      ps.pending.push_back("dot(v_oT" + n + ".xyz, (" + *src + ").xyz)");
      return 3;
    }
    case 72: {  // texm3x2tex
      auto src = ps.one_source(i, "truncated ps texm3x2 src");
      if (!src) return err(src.error());
      // With no pad before it the first coordinate falls back to 0.0, which keeps the text valid.
      const std::string p0 = ps.pending.empty() ? "0.0" : ps.pending[0];
      append_line(out, dest + " = texture(u_tex" + n + ", vec2(" + p0 + ", dot(v_oT" + n + ".xyz, (" + *src +
                           ").xyz)));");
      ps.pending.clear();
      return 3;
    }
    case 74:
    case 77: {  // texm3x3tex, texm3x3vspec
      auto src = ps.one_source(i, "truncated ps texm3x3 src");
      if (!src) return err(src.error());
      const std::string p0 = ps.pending.size() > 0 ? ps.pending[0] : "0.0";
      const std::string p1 = ps.pending.size() > 1 ? ps.pending[1] : "0.0";
      append_line(out, dest + " = texture(u_tex" + n + ", vec2(" + p0 + ", " + p1 + "));");
      ps.pending.clear();
      return 3;
    }
    case 81: {  // def
      auto line = ps_def_line(ps.tokens, i, dest);
      if (!line) return err(line.error());
      append_line(out, *line);
      return 6;
    }
    default:
      return err("unsupported ps_1_x opcode " + std::to_string(opcode));
  }
}

}  // namespace

// Nonzero `fog` adds the fog blend, and `alpha_test` selects the discard condition; both are baked
// into the text, so a change in either needs a new translation.
Result<std::string, std::string> translate_ps_1_x(std::span<const uint32_t> tokens, uint8_t alpha_test,
                                                  uint8_t fog) {
  if (auto ok = check_version(tokens, true); !ok) return err(ok.error());
  const bool v14 = tokens[0] == kPsVersion14;
  // Binds the version so that read_sources can call it with just a token, as it does with
  // vs_source_operand.
  auto source = [v14](uint32_t token) { return ps_source_operand(token, v14); };
  std::string out = ps_prologue();
  PsWalk ps{tokens, v14, out, {}};

  TokenWalk walk(tokens, true);
  while (auto pos = walk.next()) {
    const size_t i = *pos;
    const uint32_t opcode = tokens[i] & 0xFFFF;
    if (i + 1 >= tokens.size()) return err(std::string("truncated ps dst token"));
    const DestinationParam dst = decode_destination(tokens[i + 1]);
    auto dest = ps_register_name(dst.type, dst.number);
    if (!dest) return dest;
    // Arithmetic is looked up first; what has no row is left to emit_ps_texture_op, which returns
    // its own length or an error.
    if (const OpRow* row = find_row(kPsRows, opcode)) {
      auto src = read_sources(tokens, i, row->sources, row->missing, source);
      if (!src) return err(src.error());
      emit_destination_write(out, *dest, dst, fill(row->pattern, *src), true);
      walk.advance(2 + row->sources);
      continue;
    }
    auto taken = emit_ps_texture_op(ps, i, opcode, dst, *dest);
    if (!taken) return err(taken.error());
    walk.advance(*taken);
  }

  // A ps_1_x shader leaves its result in r0.
  append_line(out, "vec4 current = r0;");
  // A factor of 1 keeps the shader's colour and 0 gives pure fog; at 0.25 a quarter of the
  // shader's colour remains. Alpha is left alone, so fog does not alter an alpha comparison.
  if (fog != 0) append_line(out, "current.rgb = mix(u_fog_color.rgb, current.rgb, clamp(v_oFog, 0.0, 1.0));");
  // The condition describes the fragments to drop, not those to keep; an empty string means no
  // test is written.
  if (const std::string cond = alpha_test_condition(alpha_test); !cond.empty()) {
    append_line(out, "if (" + cond + ") { discard; }");
  }
  append_line(out, "frag_color = current;");
  out += "}\n";
  return out;
}

}  // namespace kavrin::d3d8
