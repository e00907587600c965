// The runtime's command line: options, their parsers and the usage text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrin {

// One scripted key press.
struct ScriptKey {
  uint64_t start_frame = 0;
  uint64_t duration_frames = 0;
  uint8_t key = 0;  // DirectInput key code
  bool operator==(const ScriptKey&) const = default;
};

struct RuntimeOptions {
  std::optional<uint64_t> max_frames;
  std::string game_dir;
  std::string command_line;
  std::string module_name;
  std::vector<ScriptKey> script_keys;
  std::optional<std::string> shader_cache;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  bool headless = false;
  bool no_gamepad = false;
  bool nintendo_buttons = false;
  bool swap_shoulders = false;
  bool trace_imports = false;
  bool trace_d3d8 = false;
  bool fullscreen = false;
  uint8_t aspect = 0;  // d3d8::AspectMode: 0 = 4:3, 1 = 16:9, 2 = stretch
};

// Decimal, surrounding white space and one "+" allowed; none for 0, overflow or junk.
std::optional<uint32_t> parse_u32_decimal(std::string_view text);
// "+" and digits only; 0 allowed.
std::optional<uint64_t> parse_max_frames(std::string_view text);

using ScriptKeyLookup = std::function<std::optional<uint8_t>(std::string_view)>;
// DirectInput key code of a key name, and of a letter (either case).
std::optional<uint8_t> key_name_to_dik(std::string_view name);
std::optional<uint8_t> letter_dik(char letter);
// "<start_frame>:<key>:<duration_frames>" entries separated by commas; the error is the message.
struct ScriptKeysResult {
  std::vector<ScriptKey> keys;
  std::optional<std::string> error;
};
ScriptKeysResult parse_script_keys(std::string_view text);
ScriptKeysResult parse_script_keys(std::string_view text, const ScriptKeyLookup& lookup);

std::string usage_text(std::string_view program);
// The program name the usage text shows: argv[0], or "kavrin-runtime" without one.
std::string program_name(const std::vector<std::string>& args);
// Writes the usage text to stderr in its two writes.
void write_usage(std::string_view program);

// What the command line asks for: a run, or an exit with a message already formed.
struct CommandLine {
  RuntimeOptions options;
  std::string exe_path;
  std::string aot_path;
  std::optional<std::string> dump_frame;
};
struct CommandLineFailure {
  std::string message;  // written to stderr before the usage text; may be empty
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// Parses argv (program name first) and derives the options; nothing is printed.
std::variant<CommandLine, CommandLineFailure> parse_command_line(const std::vector<std::string>& args,
                                                                 const EnvLookup& env);

}  // namespace kavrin
