/*
 * Turns Direct3D 8 shader assembly text into a vector of 32-bit tokens. The text is cut into lines
 * and then into parts at semicolons, and each part appends its tokens in reading order. An
 * instruction becomes an opcode word, then a destination word, then source words or raw floats,
 * with both operand encoders sharing one register parser and one bit packer. Parsing works on
 * views into the caller's text, so that text must outlive the call, and malformed input ends in an
 * exception. The only shared state is constant tables.
 */
#include "tests/d3d8/shader_assembler.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace kavrin::test {
namespace {

// The transparent comparator lets a string_view be looked up without building a std::string. Some
// spellings share a number, such as tex and texld. No key may contain an underscore, because
// statement() cuts the mnemonic at the first one.
const std::map<std::string, uint32_t, std::less<>> kOpcodes = {
    {"mov", 1},          {"add", 2},          {"sub", 3},           {"mad", 4},          {"mul", 5},
    {"rcp", 6},          {"rsq", 7},          {"dp3", 8},           {"dp4", 9},          {"min", 10},
    {"max", 11},         {"slt", 12},         {"sge", 13},          {"exp", 14},         {"log", 15},
    {"lit", 16},         {"dst", 17},         {"lrp", 18},          {"frc", 19},         {"m4x4", 20},
    {"m4x3", 21},        {"m3x4", 22},        {"m3x3", 23},         {"m3x2", 24},        {"texcoord", 64},
    {"texcrd", 64},      {"texkill", 65},     {"tex", 66},          {"texld", 66},       {"texbem", 67},
    {"texbeml", 68},     {"texreg2ar", 69},   {"texreg2gb", 70},    {"texm3x2pad", 71},  {"texm3x2tex", 72},
    {"texm3x3pad", 73},  {"texm3x3tex", 74},  {"texm3x3diff", 75},  {"texm3x3spec", 76}, {"texm3x3vspec", 77},
    {"expp", 78},        {"logp", 79},        {"cnd", 80},          {"def", 81},         {"texreg2rgb", 82},
    {"texdp3tex", 83},   {"texm3x2depth", 84}, {"texdp3", 85},      {"texm3x3", 86},     {"texdepth", 87},
    {"cmp", 88},         {"bem", 89},
};

// Being noreturn, this can end a value-returning function such as parse_register() without a dummy
// return.
[[noreturn]] void fail(std::string_view what, std::string_view text) {
  throw std::runtime_error(std::string(what) + ": '" + std::string(text) + "'");
}

// The carriage return is dropped only at the back, which is where it sits after CRLF text is split
// at newlines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// On a mismatch the view is left untouched, so callers can try one prefix after another.
bool eat(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

uint32_t number(std::string_view s) {
  s = trim(s);
  if (s.empty()) fail("missing number", s);
  size_t used = 0;
  // Base 0 accepts 0x for hex and reads a leading zero as octal: "010" is 8, while "08" stops
  // after the zero and is rejected below. Text that does not start as a number throws from
  // std::stoul itself.
  const unsigned long value = std::stoul(std::string(s), &used, 0);
  if (used != s.size()) fail("bad number", s);
  return static_cast<uint32_t>(value);
}

int component(char c) {
  switch (c) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
  }
}

struct Reg {
  uint32_t type = 0;
  uint32_t number = 0;
  bool relative = false;
};

// Expects the name without write mask, swizzle or modifier; destination() and source() strip those
// first.
Reg parse_register(std::string_view s) {
  s = trim(s);
  Reg reg;
  // "?T:N" gives type and number directly, so a test can encode registers that have no name here.
  if (eat(s, "?")) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) fail("bad ?T:N register", s);
    reg.type = number(s.substr(0, colon));
    reg.number = number(s.substr(colon + 1));
    return reg;
  }
  if (eat(s, "c[")) {
    if (s.empty() || s.back() != ']') fail("bad relative register", s);
    s.remove_suffix(1);
    reg.type = 2;
    reg.relative = true;
    // The offset may stand on either side of a0.x: "c[a0.x + 5]" and "c[5 + a0.x]" both give 5,
    // and "c[a0.x]" gives 0.
    std::string_view rest = trim(s);
    if (eat(rest, "a0.x")) {
      rest = trim(rest);
      reg.number = eat(rest, "+") ? number(rest) : 0;
    } else {
      const size_t plus = rest.find('+');
      if (plus == std::string_view::npos || trim(rest.substr(plus + 1)) != "a0.x") fail("bad relative register", s);
      reg.number = number(rest.substr(0, plus));
    }
    return reg;
  }
  struct Named {
    std::string_view name;
    uint32_t type;
    uint32_t number;
  };
  static constexpr Named kFixed[] = {{"a0", 3, 0}, {"oPos", 4, 0}, {"oFog", 4, 1}, {"oPts", 4, 2}};
  for (const Named& n : kFixed) {
    if (s == n.name) return Reg{n.type, n.number, false};
  }
  struct Prefix {
    std::string_view prefix;
    uint32_t type;
  };
  static constexpr Prefix kFiles[] = {{"oD", 5}, {"oT", 6}, {"r", 0}, {"v", 1}, {"c", 2}, {"t", 3}};
  for (const Prefix& p : kFiles) {
    std::string_view rest = s;
    // Requiring a digit makes a bare "c" or "r-1" fall through to the unknown register error
    // instead of reaching number().
    if (eat(rest, p.prefix) && !rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      return Reg{p.type, number(rest), false};
    }
  }
  fail("unknown register", s);
}

// The type is split: its low three bits go to bits 28-30 and the next two to bits 11-12. Type 9,
// number 0 gives 0x90000800. Named registers have types below 8, so only the "?" form fills the
// upper pair.
uint32_t register_bits(const Reg& reg) {
  return 0x80000000u | (reg.number & 0x7FF) | ((reg.type & 7) << 28) | (((reg.type >> 3) & 3) << 11) |
         (reg.relative ? 1u << 13 : 0);
}

uint32_t destination(std::string_view s, bool saturate, uint32_t shift) {
  s = trim(s);
  uint32_t mask = 0xF;
  const size_t dot = s.rfind('.');
  // "c[a0.x + 1]" holds a dot that is not a mask.
  if (dot != std::string_view::npos && s.find(']', dot) == std::string_view::npos) {
    // Each letter sets its own bit, so order and repeats do not matter: "r0.xy" and "r0.yx" both
    // give 0x80030000. Without a mask all four components are written.
    mask = 0;
    for (char c : s.substr(dot + 1)) {
      const int k = component(c);
      if (k < 0) fail("bad write mask", s);
      mask |= 1u << k;
    }
    s = s.substr(0, dot);
  }
  return register_bits(parse_register(s)) | (mask << 16) | (saturate ? 1u << 20 : 0) | ((shift & 0xF) << 24);
}

uint32_t source(std::string_view s) {
  s = trim(s);
  bool negate = false;
  bool complement = false;
  if (eat(s, "1-")) {
    complement = true;
  } else if (eat(s, "-")) {
    negate = true;
  }
  s = trim(s);
  std::string_view suffix;
  // Two bits per component, x lowest: 0xE4 is x, y, z, w unchanged.
  uint8_t swizzle = 0xE4;
  // Modifier suffix and swizzle, in either order.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass peels off whichever marker stands last, so "r0.w_bx2" and "r0_bx2.w" end the same.
    // A closing bracket after the dot means it belongs to a0.x and stays in the name.
    const size_t under = s.rfind('_');
    const size_t dot = s.rfind('.');
    if (under != std::string_view::npos && (dot == std::string_view::npos || under > dot) &&
        s.find(']', under) == std::string_view::npos) {
      suffix = s.substr(under + 1);
      s = s.substr(0, under);
    } else if (dot != std::string_view::npos && s.find(']', dot) == std::string_view::npos) {
      std::string_view letters = s.substr(dot + 1);
      if (letters.empty() || letters.size() > 4) fail("bad swizzle", s);
      swizzle = 0;
      for (size_t k = 0; k < 4; ++k) {
        // A short swizzle repeats its last letter: "xy" becomes x, y, y, y, or 0x54.
        const int c = component(letters[std::min(k, letters.size() - 1)]);
        if (c < 0) fail("bad swizzle", s);
        swizzle |= c << (2 * k);
      }
      s = s.substr(0, dot);
    }
  }
  // The field holds one code rather than flags, so negation combined with a suffix has its own
  // number, and complement cannot be combined with a suffix.
  uint32_t modifier = 0;
  if (suffix.empty()) {
    modifier = complement ? 6 : negate ? 1 : 0;
  } else if (complement) {
    fail("complement with a suffix", s);
  } else if (suffix == "bias") {
    modifier = negate ? 3 : 2;
  } else if (suffix == "bx2") {
    modifier = negate ? 5 : 4;
  } else if (suffix == "x2") {
    modifier = negate ? 8 : 7;
  } else if (suffix == "dz" || suffix == "db") {
    modifier = 9;
  } else if (suffix == "dw" || suffix == "da") {
    modifier = 10;
  } else {
    fail("unknown source modifier", suffix);
  }
  return register_bits(parse_register(s)) | (uint32_t{swizzle} << 16) | (modifier << 24);
}

// Separators inside brackets do not split. The loop runs one step past the end to push the last
// part, so even empty input yields one part and parts[0] exists for callers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  int depth = 0;
  for (size_t k = 0; k <= s.size(); ++k) {
    if (k < s.size() && s[k] == '[') ++depth;
    if (k < s.size() && s[k] == ']') --depth;
    if (k == s.size() || (s[k] == sep && depth == 0)) {
      parts.push_back(s.substr(start, k - start));
      start = k + 1;
    }
  }
  return parts;
}

void statement(std::string_view line, std::vector<uint32_t>& out) {
  line = trim(line);
  if (line.empty()) return;
  // Version line with single-digit numbers: "vs_1_1" becomes 0xFFFE0101 and "ps_1_4" becomes
  // 0xFFFF0104.
  if (line.size() == 6 && (line.substr(0, 3) == "vs_" || line.substr(0, 3) == "ps_") && line[4] == '_') {
    const uint32_t major = line[3] - '0';
    const uint32_t minor = line[5] - '0';
    out.push_back((line[0] == 'v' ? 0xFFFE0000u : 0xFFFF0000u) | (major << 8) | minor);
    return;
  }
  if (line == "nop") return out.push_back(0);
  if (line == "phase") return out.push_back(0xFFFD);
  if (line == "end") return out.push_back(0x0000FFFF);
  std::string_view rest = line;
  if (eat(rest, "raw ")) return out.push_back(number(rest));
  if (eat(rest, "comment ")) {
    // The length counts filler words after the header: "comment 2" emits 0x0002FFFE and two words.
    // The header has 16 bits for it.
    const uint32_t length = number(rest);
    out.push_back(0xFFFE | (length << 16));
    out.insert(out.end(), length, 0xC0FFEE00u);
    return;
  }

  // The plus must touch the mnemonic, because the head ends at the first space.
  const bool coissue = eat(rest, "+");
  const size_t space = rest.find(' ');
  std::string_view head = rest.substr(0, space);
  std::string_view operands = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  bool saturate = false;
  uint32_t shift = 0;
  std::string_view mnemonic = head.substr(0, head.find('_'));
  for (std::string_view mods = head.substr(mnemonic.size()); !mods.empty();) {
    // Drops the underscore, then the name after it, so modifiers chain as in "mul_x2_sat".
    mods.remove_prefix(1);
    const std::string_view mod = mods.substr(0, mods.find('_'));
    mods.remove_prefix(mod.size());
    if (mod == "sat") saturate = true;
    else if (mod == "x2") shift = 1;
    else if (mod == "x4") shift = 2;
    else if (mod == "x8") shift = 3;
    else if (mod == "d2") shift = 15;
    else if (mod == "d4") shift = 14;
    else if (mod == "d8") shift = 13;
    else fail("unknown instruction modifier", mod);
  }
  const auto op = kOpcodes.find(mnemonic);
  if (op == kOpcodes.end()) fail("unknown mnemonic", mnemonic);
  out.push_back(op->second | (coissue ? 1u << 30 : 0));
  // An instruction without operands is just its opcode word. Going on would hand destination() an
  // empty name, which fails.
  if (trim(operands).empty()) return;
  const auto parts = split(operands, ',');
  out.push_back(destination(parts[0], saturate, shift));
  for (size_t k = 1; k < parts.size(); ++k) {
    // The values of def are stored as float bit patterns, not register words: "def c0, 1, 0, 0, 0"
    // gives 0x51, 0xA00F0000, 0x3F800000 and three zeros.
    if (op->second == 81) {
      // strtof needs a terminated string, which a view into the line does not provide.
      const std::string text(trim(parts[k]));
      char* end = nullptr;
      const float value = std::strtof(text.c_str(), &end);
      if (end != text.c_str() + text.size()) fail("bad def value", text);
      uint32_t word;
      std::memcpy(&word, &value, sizeof word);
      out.push_back(word);
    } else {
      out.push_back(source(parts[k]));
    }
  }
}

}  // namespace

std::vector<uint32_t> assemble_shader(std::string_view text, bool end_word) {
  std::vector<uint32_t> out;
  for (std::string_view line : split(text, '\n')) {
    // Comments are cut before the split at semicolons, so a semicolon inside a comment does not
    // start a statement.
    const size_t comment = line.find("//");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    for (std::string_view part : split(line, ';')) statement(part, out);
  }
  // This is the same word the "end" statement emits, so text that already has one gets a second
  // unless end_word is false.
  if (end_word) out.push_back(0x0000FFFF);
  return out;
}

// Matches what source() yields for a plain register: type 2, number 4 gives 0xA0E40004, the same
// as "c4".
uint32_t param_token(uint32_t type, uint32_t number) { return register_bits(Reg{type, number, false}) | (0xE4u << 16); }

}  // namespace kavrin::test
