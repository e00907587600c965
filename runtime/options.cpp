#include "runtime/options.h"

#include <cstdio>
#include <cstdlib>

#include "core/utf8.h"
#include "d3d8/aspect.h"

namespace kavrin {
namespace {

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
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto value = parse_digits_u64(s, 0xFFFFFFFFull);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> parse_max_frames(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits_u64(text, ~0ull);
}

std::optional<uint8_t> script_key_code(std::string_view) {
  // Key names arrive with the DirectInput keyboard table.
  return std::nullopt;
}

ScriptKeysResult parse_script_keys(std::string_view text) {
  return parse_script_keys(text, script_key_code);
}

ScriptKeysResult parse_script_keys(std::string_view text, const ScriptKeyLookup& lookup) {
  ScriptKeysResult result;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view raw = text.substr(pos, comma - pos);
    pos = comma + 1;
    std::string entry(trim_ascii(raw));
    size_t c1 = entry.find(':');
    size_t c2 = c1 == std::string::npos ? std::string::npos : entry.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || entry.find(':', c2 + 1) != std::string::npos) {
      result.error = "Invalid --script-keys entry '" + entry +
                     "'; expected <start_frame>:<key>:<duration_frames>";
      return result;
    }
    std::string start_text(trim_ascii(std::string_view(entry).substr(0, c1)));
    std::string key_text(trim_ascii(std::string_view(entry).substr(c1 + 1, c2 - c1 - 1)));
    std::string duration_text(trim_ascii(std::string_view(entry).substr(c2 + 1)));
    auto start = parse_digits_u64(start_text, ~0ull);
    if (!start) {
      result.error = "Invalid start_frame '" + start_text + "' in '" + entry + "'";
      return result;
    }
    auto key = lookup(key_text);
    if (!key) {
      result.error = "Unknown key '" + key_text + "' in '" + entry + "'";
      return result;
    }
    auto duration = parse_digits_u64(duration_text, ~0ull);
    if (!duration) {
      result.error = "Invalid duration_frames '" + duration_text + "' in '" + entry + "'";
      return result;
    }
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
  std::fputs(text.c_str() + 7, stderr);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::variant<CommandLine, CommandLineFailure> parse_command_line(const std::vector<std::string>& args,
                                                                 const EnvLookup& env) {
  auto fail = [](std::string message) { return CommandLineFailure{std::move(message), 1}; };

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
    bool takes_value = a == "--game-dir" || a == "--shader-cache" || a == "--max-frames" ||
                       a == "--dump-frame" || a == "--script-keys" || a == "--width" ||
                       a == "--height" || a == "--aspect";
    if (takes_value) {
      if (i + 1 >= args.size()) return fail("");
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
        o.script_keys.insert(o.script_keys.end(), keys.keys.begin(), keys.keys.end());
      }
      continue;
    }
    if (!a.empty() && a[0] == '-') return fail("Unknown option: " + a + "\n");
    positional.push_back(a);
  }
  if (positional.size() != 2) return fail("");
  cl.exe_path = positional[0];
  cl.aot_path = positional[1];

  if (o.fullscreen) {
    auto from_env = [&](const char* name) -> std::optional<uint32_t> {
      auto v = env(name);
      if (!v) return std::nullopt;
      return parse_u32_decimal(*v);
    };
    if (!o.width) o.width = from_env("DISPLAY_WIDTH");
    if (!o.height) o.height = from_env("DISPLAY_HEIGHT");
  }
  o.game_dir = game_dir ? *game_dir : dir_part(cl.exe_path);
  o.module_name = last_component(cl.exe_path);
  o.command_line = o.module_name;
  if (shader_cache) {
    o.shader_cache = shader_cache;
  } else if (!o.headless) {
    o.shader_cache = join_path(o.game_dir, "kavrin-progs.bin");
  }
  return cl;
}

}  // namespace kavrin
