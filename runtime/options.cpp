// The runtime's command line: option parsers and the usage text.
#include "runtime/options.h"

#include <cstdio>
#include <cstdlib>

#include "core/ascii.h"
#include "core/environment.h"
#include "core/utf8.h"
#include "d3d8/aspect.h"

namespace kavrin {
namespace {

// Turns the program arguments into a CommandLine holding the runtime options and the two paths, or
// into a failure carrying a message to print. parse_command_line walks the arguments once, hands
// values to the small parsers, and afterwards derives the settings that depend on the executable
// path. The parsers report bad input with an empty optional or an error string and print nothing;
// write_usage does the printing. Decimal numbers go through parse_digits_u64 for digits and
// overflow, while its callers decide which spaces and signs to accept.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_digits_u64(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying so that value can't pass max, which must be at least 9 or max - d
    // could wrap. With max 255, "256" reaches value 25 and digit 6, and 25 > (255 - 6) / 10 = 24
    // rejects it.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Works on the text alone: "games/app/x.exe" gives "games/app", "x.exe" gives "." and "/x.exe"
// gives "/".
std::string dir_part(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = p.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return "/";
  return dir;
}

std::string last_component(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // An empty path, one made of slashes alone or one ending in ".." names no file, so a fixed
  // module name is used.
  if (name.empty() || name == "..") return "qelmo.exe";
  return name;
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  // One sign is dropped after trimming, so "+5" passes while "+ 5" and "++5" fail on the character
  // that follows.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto value = parse_digits_u64(s, 0xFFFFFFFFull);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> parse_max_frames(std::string_view text) {
  // Spaces are not trimmed here, so " 5" is rejected, unlike a width or height.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits_u64(text, ~0ull);
}

std::optional<uint8_t> letter_dik(char letter) {
  static constexpr uint8_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  letter = ascii_lower(letter);
  if (letter < 'a' || letter > 'z') return std::nullopt;
  return kLetters[letter - 'a'];
}

// Tries names, then single characters, then hex, then decimal, and the order decides the meaning:
// "1" is the digit key with code 0x02, while "01" is the plain code 1.
std::optional<uint8_t> key_name_to_dik(std::string_view name) {
  const std::string n = ascii_lower(trim_ascii(name));
  struct Named {
    std::string_view name;
    uint8_t dik;
  };
  static constexpr Named kNames[] = {
      {"esc", 0x01},     {"escape", 0x01},   {"tab", 0x0F},     {"enter", 0x1C},    {"return", 0x1C},
      {"space", 0x39},   {"back", 0x0E},     {"backspace", 0x0E}, {"shift", 0x2A},  {"lshift", 0x2A},
      {"rshift", 0x36},  {"ctrl", 0x1D},     {"lctrl", 0x1D},   {"lcontrol", 0x1D}, {"rctrl", 0x9D},
      {"rcontrol", 0x9D}, {"alt", 0x38},     {"lalt", 0x38},    {"lmenu", 0x38},    {"ralt", 0xB8},
      {"rmenu", 0xB8},   {"up", 0xC8},       {"down", 0xD0},    {"left", 0xCB},     {"right", 0xCD},
      {"home", 0xC7},    {"end", 0xCF},      {"pgup", 0xC9},    {"pageup", 0xC9},   {"prior", 0xC9},
      {"pgdn", 0xD1},    {"pagedown", 0xD1}, {"next", 0xD1},    {"insert", 0xD2},   {"del", 0xD3},
      {"delete", 0xD3},  {"f1", 0x3B},       {"f2", 0x3C},      {"f3", 0x3D},       {"f4", 0x3E},
      {"f5", 0x3F},      {"f6", 0x40},       {"f7", 0x41},      {"f8", 0x42},       {"f9", 0x43},
      {"f10", 0x44},     {"f11", 0x57},      {"f12", 0x58},
  };
  for (const Named& k : kNames) {
    if (k.name == n) return k.dik;
  }
  if (n.size() == 1) {
    if (n[0] == '0') return 0x0B;
    if (n[0] >= '1' && n[0] <= '9') return static_cast<uint8_t>(n[0] - '1' + 0x02);
    return letter_dik(n[0]);
  }
  std::string_view v(n);
  if (v.size() > 2 && v.substr(0, 2) == "0x") {
    v.remove_prefix(2);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : v) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(d);
      // Checking after each digit keeps value from overflowing however long the text is: "0x100"
      // goes 1, 16, 256 and is rejected, while extra leading zeros are accepted.
      if (value > 0xFF) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  auto value = parse_digits_u64(v, 255);
  if (!value) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

ScriptKeysResult parse_script_keys(std::string_view text) {
  return parse_script_keys(text, key_name_to_dik);
}

// Stops at the first bad entry and sets error. Keys parsed before it stay in the result, so
// callers must check error first. Blank text gives no keys and no error.
ScriptKeysResult parse_script_keys(std::string_view text, const ScriptKeyLookup& lookup) {
  ScriptKeysResult result;
  text = trim_ascii(text);
  if (text.empty()) return result;
  auto frames = [](std::string_view part) {
    std::string_view t = trim_ascii(part);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return parse_digits_u64(t, ~0ull);
  };
  size_t pos = 0;
  // The <= lets a trailing comma yield one last empty entry, which fails the three-part test:
  // "1:a:2," is an error.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    // Held as a string for the whole iteration because parts are views into it.
    const std::string entry(text.substr(pos, comma - pos));
    pos = comma + 1;
    std::vector<std::string_view> parts;
    std::string_view rest = trim_ascii(entry);
    for (;;) {
      size_t colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 3) {
      result.error = "Invalid --script-keys entry '" + entry +
                     "'; expected <start_frame>:<key>:<duration_frames>";
      return result;
    }
    auto start = frames(parts[0]);
    if (!start) {
      result.error = "Invalid start_frame '" + std::string(parts[0]) + "' in '" + entry + "'";
      return result;
    }
    // The key part arrives with its surrounding spaces; key_name_to_dik trims them, and a
    // different lookup has to deal with them itself.
    auto key = lookup(parts[1]);
    if (!key) {
      result.error = "Unknown key '" + std::string(parts[1]) + "' in '" + entry + "'";
      return result;
    }
    auto duration = frames(parts[2]);
    if (!duration) {
      result.error = "Invalid duration_frames '" + std::string(parts[2]) + "' in '" + entry + "'";
      return result;
    }
    // The struct order differs from the text order: "10:a:5" stores start 10, duration 5, then the
    // key.
    result.keys.push_back(ScriptKey{*start, *duration, *key});
  }
  return result;
}

std::string usage_text(std::string_view program) {
  return "Usage:\n  " + std::string(program) +
         " <exe-path> <aot-path> [--game-dir <dir>] [--shader-cache <path>] [--max-frames <N>] "
         "[--dump-frame <path.ppm>] [--script-keys <SPEC>] [--fullscreen] [--width <W>] "
         "[--height <H>] [--aspect <4:3|16:9|stretch>] [--headless] [--no-gamepad] "
         "[--nintendo-buttons] [--swap-shoulders] [--trace-imports] [--trace-d3d8]\n";
}

std::string program_name(const std::vector<std::string>& args) {
  return args.empty() ? std::string("kavrin-runtime") : args[0];
}

void write_usage(std::string_view program) {
  std::string text = usage_text(program);
  std::fputs("Usage:\n", stderr);
  // The 7 skips the heading and newline written just above, so it must match how usage_text
  // begins.
  std::fputs(text.c_str() + 7, stderr);
}

std::optional<std::string> process_env(const char* name) { return env_value(name); }

std::variant<CommandLine, CommandLineFailure> parse_command_line(const std::vector<std::string>& args,
                                                                 const EnvLookup& env) {
  auto fail = [](std::string message) { return CommandLineFailure{std::move(message)}; };

  CommandLine cl;
  RuntimeOptions& o = cl.options;
  std::optional<std::string> game_dir;
  std::optional<std::string> shader_cache;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") { o.headless = true; continue; }
    if (a == "--no-gamepad") { o.no_gamepad = true; continue; }
    if (a == "--nintendo-buttons") { o.nintendo_buttons = true; continue; }
    if (a == "--swap-shoulders") { o.swap_shoulders = true; continue; }
    if (a == "--trace-imports") { o.trace_imports = true; continue; }
    if (a == "--trace-d3d8") { o.trace_d3d8 = true; continue; }
    if (a == "--fullscreen") { o.fullscreen = true; continue; }
    // An option listed here also needs a branch below, because the last else treats whatever is
    // left as --script-keys.
    bool takes_value = a == "--game-dir" || a == "--shader-cache" || a == "--max-frames" ||
                       a == "--dump-frame" || a == "--script-keys" || a == "--width" ||
                       a == "--height" || a == "--aspect";
    if (takes_value) {
      if (i + 1 >= args.size()) return fail("");
      // Takes the next argument whatever it looks like, so "--width --headless" fails on the value
      // instead of turning headless on.
      const std::string& v = args[++i];
      if (a == "--game-dir") {
        game_dir = v;
      } else if (a == "--shader-cache") {
        shader_cache = v;
      } else if (a == "--dump-frame") {
        cl.dump_frame = v;
      } else if (a == "--max-frames") {
        auto n = parse_max_frames(v);
        if (!n) return fail("");
        o.max_frames = n;
      } else if (a == "--width" || a == "--height") {
        auto n = parse_u32_decimal(v);
        if (!n) return fail("");
        (a == "--width" ? o.width : o.height) = n;
      } else if (a == "--aspect") {
        auto mode = d3d8::parse_aspect_mode(v);
        if (!mode) return fail("Invalid aspect mode '" + v + "' (expected 4:3, 16:9, or stretch)\n");
        o.aspect = static_cast<uint8_t>(*mode);
      } else {
        ScriptKeysResult keys = parse_script_keys(v);
        if (keys.error) return fail(*keys.error + "\n");
        // Repeated --script-keys add up, whereas for the other value options the last one wins.
        o.script_keys.insert(o.script_keys.end(), keys.keys.begin(), keys.keys.end());
      }
      continue;
    }
    // Reached by arguments no branch above took; an empty one is not an option and counts as
    // positional.
    if (!a.empty() && a[0] == '-') return fail("Unknown option: " + a + "\n");
    positional.push_back(a);
  }
  if (positional.size() != 2) return fail("");
  cl.exe_path = positional[0];
  cl.aot_path = positional[1];

  if (o.fullscreen) {
    // The environment fills in only what the command line left out, and a value that does not
    // parse leaves the size unset instead of failing.
    auto from_env = [&](const char* name) -> std::optional<uint32_t> {
      auto v = env(name);
      if (!v) return std::nullopt;
      return parse_u32_decimal(*v);
    };
    if (!o.width) o.width = from_env("DISPLAY_WIDTH");
    if (!o.height) o.height = from_env("DISPLAY_HEIGHT");
  }
  // Runs after the loop because the defaults come from the executable path: "/g/x.exe" gives
  // game_dir "/g" and module_name "x.exe".
  o.game_dir = game_dir ? *game_dir : dir_part(cl.exe_path);
  o.module_name = last_component(cl.exe_path);
  o.command_line = o.module_name;
  // A path given explicitly is kept even when headless; otherwise a headless run has no cache and
  // other runs get one inside game_dir.
  if (shader_cache) {
    o.shader_cache = shader_cache;
  } else if (!o.headless) {
    o.shader_cache = join_path(o.game_dir, "kavrin-progs.bin");
  }
  return cl;
}

}  // namespace kavrin
