/*
 * Checks how the runtime's arguments become its options, and what it says when they are wrong. The
 * parse helper passes an argument list and an in-memory environment to parse_command_line, which
 * gives back a CommandLine or a CommandLineFailure; tests read one alternative with std::get,
 * which throws if the other came back. The number, key name and key script parsers are also called
 * directly, where edge cases can be checked without a whole command line.
 */
#include "runtime/options.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrin {
namespace {

using Env = std::map<std::string, std::string>;

// The callback looks names up in a copy of env, so the tests do not depend on the real
// environment. An absent name gives nullopt, which differs from a variable set to an empty string.
std::variant<CommandLine, CommandLineFailure> parse(std::vector<std::string> args, Env env = {}) {
  return parse_command_line(args, [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(RuntimeCommandLine, RejectedArgumentsGiveTheirMessageAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // printed before the usage text
  };
  // args[0] is the program, so two more positionals are required. An empty message means the usage
  // text stands alone, as for bad numbers. A word starting with a dash counts as an option, even a
  // lone dash, and --width=800 is not split at the equals sign.
  const std::vector<Case> cases = {
      {{"rt"}, ""},                                                      // no positional
      {{"rt", "a.exe"}, ""},                                             // one positional
      {{"rt", "a.exe", "b.bin", "c"}, ""},                               // three positional
      {{"rt", "a.exe", "b.bin", "--width", "0"}, ""},                    // zero width
      {{"rt", "a.exe", "b.bin", "--width", "-5"}, ""},                   // negative width
      {{"rt", "a.exe", "b.bin", "--height", "abc"}, ""},                 // not a number
      {{"rt", "a.exe", "b.bin", "--width", "4294967296"}, ""},           // overflow
      {{"rt", "a.exe", "b.bin", "--max-frames", "-1"}, ""},              // signed frames
      {{"rt", "a.exe", "b.bin", "--max-frames", " 5"}, ""},              // frames are not trimmed
      {{"rt", "a.exe", "b.bin", "--game-dir"}, ""},                      // value missing
      {{"rt", "a.exe", "b.bin", "--aspect", "5:4"}, "Invalid aspect mode '5:4' (expected 4:3, 16:9, or stretch)\n"},
      {{"rt", "a.exe", "b.bin", "--bogus"}, "Unknown option: --bogus\n"},
      {{"rt", "-", "a.exe", "b.bin"}, "Unknown option: -\n"},
      {{"rt", "a.exe", "--width=800", "b.bin"}, "Unknown option: --width=800\n"},
      {{"rt", "a.exe", "b.bin", "--script-keys", "10"},
       "Invalid --script-keys entry '10'; expected <start_frame>:<key>:<duration_frames>\n"},
      {{"rt", "a.exe", "b.bin", "--script-keys", "x:RETURN:5"}, "Invalid start_frame 'x' in 'x:RETURN:5'\n"},
      {{"rt", "a.exe", "b.bin", "--script-keys", "1:NOKEY:5"}, "Unknown key 'NOKEY' in '1:NOKEY:5'\n"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineFailure>(result)) << c.args.back();
    const auto& failure = std::get<CommandLineFailure>(result);
    EXPECT_EQ(failure.message, c.message) << c.args.back();
  }
}

TEST(RuntimeCommandLine, UsageTextNamesTheProgram) {
  EXPECT_EQ(usage_text("kavrin-runtime"),
            "Usage:\n  kavrin-runtime <exe-path> <aot-path> [--game-dir <dir>] [--shader-cache <path>] "
            "[--max-frames <N>] [--dump-frame <path.ppm>] [--script-keys <SPEC>] [--fullscreen] "
            "[--width <W>] [--height <H>] [--aspect <4:3|16:9|stretch>] [--headless] [--no-gamepad] "
            "[--nintendo-buttons] [--swap-shoulders] [--trace-imports] [--trace-d3d8]\n");
  // With no argument at all, a fixed name stands in; otherwise the first argument is used as
  // given, path included.
  EXPECT_EQ(program_name({}), "kavrin-runtime");
  EXPECT_EQ(program_name({"./rt"}), "./rt");
}

TEST(RuntimeCommandLine, DerivesGameDirModuleNameAndShaderCache) {
  auto a = std::get<CommandLine>(parse({"rt", "game.exe", "g.bin"}));
  // The executable has no directory part, so the game directory becomes "." and the default shader
  // cache is placed in it.
  EXPECT_EQ(a.options.game_dir, ".");
  EXPECT_EQ(a.options.module_name, "game.exe");
  EXPECT_EQ(a.options.command_line, "game.exe");
  EXPECT_EQ(a.options.shader_cache, "./kavrin-progs.bin");

  auto b = std::get<CommandLine>(parse({"rt", "/opt/g/game.exe", "g.bin", "--headless"}));
  EXPECT_EQ(b.options.game_dir, "/opt/g");
  // A headless run gets no default cache file.
  EXPECT_FALSE(b.options.shader_cache.has_value());
  EXPECT_TRUE(b.options.headless);

  // Options may stand before, between and after the positionals. The second --game-dir replaces
  // the first, and either would replace the /opt/g taken from the executable.
  auto c = std::get<CommandLine>(parse({"rt", "--game-dir", "/x", "/opt/g/game.exe", "--game-dir", "/y", "g.bin",
                                        "--shader-cache", "s.bin", "--dump-frame", "f.ppm"}));
  EXPECT_EQ(c.options.game_dir, "/y");
  EXPECT_EQ(c.options.shader_cache, "s.bin");
  EXPECT_EQ(c.dump_frame, "f.ppm");
  EXPECT_EQ(c.exe_path, "/opt/g/game.exe");
  EXPECT_EQ(c.aot_path, "g.bin");

  // An empty argument is a positional one; a value is taken whatever it looks like.
  auto d = std::get<CommandLine>(parse({"rt", "", "g.bin", "--game-dir", "--headless"}));
  EXPECT_EQ(d.exe_path, "");
  EXPECT_EQ(d.options.game_dir, "--headless");
  EXPECT_FALSE(d.options.headless);
}

TEST(RuntimeCommandLine, NumbersFlagsAndAspect) {
  // Sizes allow blanks around the number and a plus sign, the aspect ignores case and blanks, and
  // repeating --trace-imports has no further effect.
  auto a = std::get<CommandLine>(parse({"rt", "a.exe", "b.bin", "--width", " 800 ", "--height", "+600",
                                        "--max-frames", "+10", "--aspect", " 16X9 ", "--trace-imports",
                                        "--trace-d3d8", "--no-gamepad", "--nintendo-buttons",
                                        "--swap-shoulders", "--trace-imports"}));
  EXPECT_EQ(a.options.width, 800u);
  EXPECT_EQ(a.options.height, 600u);
  EXPECT_EQ(a.options.max_frames, 10u);
  EXPECT_EQ(a.options.aspect, 1);
  EXPECT_TRUE(a.options.trace_imports && a.options.trace_d3d8 && a.options.no_gamepad &&
              a.options.nintendo_buttons && a.options.swap_shoulders);

  // Zero is valid for the frame limit, unlike for a width. Fill is accepted as an aspect although
  // the usage text does not list it.
  auto b = std::get<CommandLine>(parse({"rt", "a.exe", "b.bin", "--max-frames", "0", "--aspect", "Fill"}));
  EXPECT_EQ(b.options.max_frames, 0u);
  EXPECT_EQ(b.options.aspect, 2);
}

TEST(RuntimeCommandLine, DisplaySizeFromEnvironmentOnlyWhenFullscreen) {
  // A zero height in the environment is ignored and the height stays unset, whereas --width 0 on
  // the command line is rejected.
  Env env{{"DISPLAY_WIDTH", "1920"}, {"DISPLAY_HEIGHT", "0"}};
  auto full = std::get<CommandLine>(parse({"rt", "a.exe", "b.bin", "--fullscreen"}, env));
  EXPECT_EQ(full.options.width, 1920u);
  EXPECT_FALSE(full.options.height.has_value());
  auto given = std::get<CommandLine>(parse({"rt", "a.exe", "b.bin", "--fullscreen", "--width", "800"}, env));
  EXPECT_EQ(given.options.width, 800u);
  auto windowed = std::get<CommandLine>(parse({"rt", "a.exe", "b.bin"}, env));
  EXPECT_FALSE(windowed.options.width.has_value());
}

TEST(RuntimeCommandLine, ParsesDecimalsAndAspectModes) {
  EXPECT_EQ(parse_u32_decimal("\t42\n"), 42u);
  // Trimming covers this three-byte UTF-8 blank as well as ASCII ones. The literal is split so
  // that 7 is not read as part of the \x80 escape.
  EXPECT_EQ(parse_u32_decimal("\xE3\x80\x80" "7"), 7u);  // ideographic space
  EXPECT_EQ(parse_u32_decimal("4294967295"), 0xFFFFFFFFu);
  // Zero is refused with or without a sign, as are inner blanks, hex and 2^32, one past the
  // largest u32.
  for (const char* bad : {"", "+", "-", "0", "+0", "1 2", "0x10", "4294967296", "-3"}) {
    EXPECT_FALSE(parse_u32_decimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_max_frames("18446744073709551615"), ~0ull);
  EXPECT_FALSE(parse_max_frames("18446744073709551616").has_value());
  EXPECT_FALSE(parse_max_frames("").has_value());
}

TEST(RuntimeCommandLine, ScriptKeysAccumulateInOrder) {
  auto lookup = [](std::string_view name) -> std::optional<uint8_t> {
    if (name == "RETURN") return 0x1C;
    if (name == "SPACE") return 0x39;
    return std::nullopt;
  };
  auto ok = parse_script_keys("10:RETURN:2, 30:SPACE:1", lookup);
  ASSERT_FALSE(ok.error.has_value());
  // The fields are start, duration, key code, whereas the text has the key in the middle.
  EXPECT_EQ(ok.keys, (std::vector<ScriptKey>{{10, 2, 0x1C}, {30, 1, 0x39}}));
  EXPECT_EQ(parse_script_keys("1:RETURN:x", lookup).error, "Invalid duration_frames 'x' in '1:RETURN:x'");
  EXPECT_EQ(parse_script_keys("1:RETURN:2:3", lookup).error,
            "Invalid --script-keys entry '1:RETURN:2:3'; expected <start_frame>:<key>:<duration_frames>");
}

TEST(RuntimeCommandLine, ScriptKeyNamesAndValues) {
  struct Case {
    const char* name;
    std::optional<uint8_t> dik;
  };
  // Key names go before numbers: 5 is the digit key with code 0x06, while 05 matches no name and
  // is read as the number 5. Numbers may be decimal or hex, with a plus even after 0x, and must
  // fit a byte: 0x100 and 256 give nothing.
  const Case cases[] = {
      {"Escape", 0x01}, {" esc ", 0x01}, {"RETURN", 0x1C}, {"rcontrol", 0x9D}, {"f9", 0x43},
      {"f11", 0x57},    {"0", 0x0B},     {"5", 0x06},      {"05", 5},          {"+5", 5},
      {"0x1c", 0x1C},   {"0X1C", 0x1C},  {"0x+ff", 0xFF},  {"28", 0x1C},       {"q", 0x10},
      {"Z", 0x2C},      {"0x100", {}},   {"256", {}},      {"0x", {}},         {"", {}},
      {"-1", {}},       {"!", {}},       {"menu", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(key_name_to_dik(c.name), c.dik) << c.name;

  auto ok = parse_script_keys("  7 : Escape : 3 ,+1:home:+2 ");
  ASSERT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.keys, (std::vector<ScriptKey>{{7, 3, 0x01}, {1, 2, 0xC7}}));
  // A blank script means no keys, but an empty entry after a comma, as in the trailing comma case
  // below, is an error.
  EXPECT_TRUE(parse_script_keys("   ").keys.empty());
  EXPECT_FALSE(parse_script_keys("   ").error.has_value());
  EXPECT_EQ(parse_script_keys("7:esc").error,
            "Invalid --script-keys entry '7:esc'; expected <start_frame>:<key>:<duration_frames>");
  EXPECT_EQ(parse_script_keys("7:esc:3,").error,
            "Invalid --script-keys entry ''; expected <start_frame>:<key>:<duration_frames>");
  EXPECT_EQ(parse_script_keys("x:esc:3").error, "Invalid start_frame 'x' in 'x:esc:3'");
  EXPECT_EQ(parse_script_keys("7:esc:-1").error, "Invalid duration_frames '-1' in '7:esc:-1'");
  EXPECT_EQ(parse_script_keys("7:nokey:1").error, "Unknown key 'nokey' in '7:nokey:1'");
}

}  // namespace
}  // namespace kavrin
