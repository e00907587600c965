// Direct3D 8 shader token streams: vertex declarations, parameter decoding and the vs_1_1 and
// ps_1_x translators to GLSL ES 3.00. Every function is pure: it reads its arguments and returns
// text, numbers or a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavrin::d3d8 {

inline constexpr uint32_t kShaderEndToken = 0x0000FFFF;
inline constexpr uint32_t kDeclEndToken = 0xFFFFFFFF;
inline constexpr uint32_t kVsVersion10 = 0xFFFE0100;
inline constexpr uint32_t kVsVersion11 = 0xFFFE0101;
inline constexpr uint32_t kPsVersion10 = 0xFFFF0100;
inline constexpr uint32_t kPsVersion14 = 0xFFFF0104;

// Vertex data type codes of a declaration element.
enum VertexDataType : uint8_t {
  kDeclFloat1 = 0,
  kDeclFloat2 = 1,
  kDeclFloat3 = 2,
  kDeclFloat4 = 3,
  kDeclD3dColor = 4,
  kDeclUbyte4 = 5,
  kDeclShort2 = 6,
  kDeclShort4 = 7,
};

// Register types of parameter tokens.
enum RegisterType : uint32_t {
  kRegTemp = 0,
  kRegInput = 1,
  kRegConst = 2,
  kRegAddressOrTexture = 3,
  kRegRastOut = 4,
  kRegAttrOut = 5,
  kRegTexCrdOut = 6,
};

struct VertexElement {
  uint8_t stream = 0;
  uint16_t offset = 0;  // saturates at 65535
  uint8_t reg = 0;      // vertex input register 0-15, the attribute location
  uint8_t type = 0;     // VertexDataType code 0-15

  bool operator==(const VertexElement&) const = default;
};

struct DestinationParam {
  uint32_t type = 0;
  uint32_t number = 0;
  uint8_t write_mask = 0;    // bit 0 x ... bit 3 w
  uint8_t result_shift = 0;  // signed 4-bit power of two
  bool saturate = false;
};

// Field decoding of parameter tokens.
inline uint32_t param_register_number(uint32_t token) { return token & 0x7FF; }
inline uint32_t param_register_type(uint32_t token) {
  return ((token >> 28) & 0x7) | ((token >> 8) & 0x18);
}
inline bool param_relative(uint32_t token) { return (token >> 13) & 1; }
inline uint8_t param_swizzle(uint32_t token) { return (token >> 16) & 0xFF; }
inline uint32_t param_modifier(uint32_t token) { return (token >> 24) & 0xF; }
DestinationParam decode_destination(uint32_t token);

// Bytes one element of the given data type occupies in its stream.
uint32_t vertex_element_size(uint8_t type);

Result<std::vector<VertexElement>, std::string> parse_vertex_declaration(std::span<const uint32_t> tokens);

// How many leading vectors of u_vc the vertex shader can read (0..96).
uint32_t vs_constant_count(std::span<const uint32_t> tokens);

Result<std::string, std::string> ps_register_name(uint32_t type, uint32_t number);
// In ps_1_4 (`version_1_4`) a texture register source reads the interpolated coordinate set.
Result<std::string, std::string> ps_source_operand(uint32_t token, bool version_1_4 = false);
Result<std::string, std::string> vs_source_operand(uint32_t token);
std::string swizzle_suffix(uint8_t swizzle);
std::string apply_source_modifier(std::string_view expr, uint32_t code);
void emit_destination_write(std::string& out, std::string_view dest, const DestinationParam& param,
                            std::string_view expr, bool pixel);
void emit_vs_write(std::string& out, std::string_view dest, const DestinationParam& param,
                   std::string_view expr);

// Complete GLSL ES 3.00 vertex shader text, or the message of the first problem.
Result<std::string, std::string> translate_vs_1_1(std::span<const uint32_t> tokens,
                                                  std::span<const VertexElement> elements);
// Complete GLSL ES 3.00 fragment shader text, or the message of the first problem. `alpha_test`
// is the comparison function (0 none, 1-8 NEVER..ALWAYS); `fog` non-zero blends u_fog_color.
Result<std::string, std::string> translate_ps_1_x(std::span<const uint32_t> tokens, uint8_t alpha_test,
                                                  uint8_t fog);

// `value` printed as the shortest decimal that reads back to it, with a fractional part or an
// exponent (1.0, 0.5, 1e-5, 1.5e16); the value must be finite.
std::string glsl_float_literal(float value);

}  // namespace kavrin::d3d8
