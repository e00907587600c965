// The C runtime's strings, formatting, scanning and code pages in real programs: C built by
// mingw with -fno-builtin (tests/guest/text), recompiled for this host and run whole, with the
// program's standard output compared byte for byte. Run without SDL2, so printf prints; with
// --headless it prints nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "runtime/win32/sdl2.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::RunOutput;
using test::ScratchDirTest;

// A loader that finds no SDL2: the run goes on without a platform layer, as on a headless box.
void* no_library(const char*) { return nullptr; }
void* no_symbol(void*, const char*) { return nullptr; }
void no_close(void*) {}
void no_pin() {}
const SdlHost kNoSdl{no_library, no_symbol, no_close, no_pin, no_pin};

const char kStringsOutput[] =
    "strncpy tag: QELM\n"
    "strncmp tag: 0\n"
    "_strnicmp tag: 0\n"
    "memcmp tag: -1\n"
    "precision tag: [QELM]\n"
    "strncat tag: abQELM\n"
    "strlen: 4 0\n"
    "strcmp: -2 -1 132 0\n"
    "_stricmp: -1 0\n"
    "strncmp: 0 0\n"
    "memcmp: -1 1\n"
    "strchr: 4 11 1\n"
    "strrchr: 7\n"
    "strstr: 6 0 1\n"
    "memmove up: 0101234589\n"
    "memmove down: 0123454589\n"
    "memset: zzz3\n"
    "strncpy pad: 0 0 0\n"
    "strcat self: abxyabxy\n"
    "wcslen: 3\n"
    "classes: 1 1 1 0\n"
    // The C standard's white space: \t \n \v \f \r and space, nothing else of 0..255.
    "isspace: 09 0a 0b 0c 0d 20\n"
    "lstr: 4 0 Abcd -1 0\n"
    "strtok A: red|green|blue|(end)|\n"
    "strtok B: one|two|three|(end)|\n";

const char kFormatOutput[] =
    "23 [   42|42   |-0042|+5| 5]\n"
    "40 [007|     007|0|ff|FF|ffffffff|4294967295]\n"
    "37 [00001234|  00001234|10|-5|123456789|9]\n"
    "47 [1.500000|0.500000|0.13|3|  -1.000|1.000000|2.35]\n"
    "37 [1.500000e+000|-1.234500E+003|3e+000|3]\n"
    "31 [(null)|ab|   ab|ab  |x|  y|caf\xE9]\n"
    "26 [   1|1   |005|%%|1 2 70000]\n"
    "11 [wide|\xC3\xA9|\xE2\x82\xAC]\n"
    "8 [abcd|100]\n"
    "count 2\n"
    "_snprintf -1 [        #]\n"
    "_snprintf 3 [abc#]\n"
    "_snprintf -1 -1\n"
    "_snprintf 4 [abcd]\n"
    "wsprintfA 1023 1023\n"
    "7 [5 ok ff]\n"
    "sscanf 2 12 abc\n"
    "sscanf 2 123 45\n"
    "sscanf 2 key value\n"
    "sscanf 2 1.500000 2.250000\n"
    "sscanf 2 3.000000 4.000000\n"
    "sscanf 1 1.2\n"
    "sscanf 0 0 0\n"
    "sscanf 2 2 4 3\n"
    "sscanf 2 4464 -1\n"
    "sscanf 4 255 16 8 4294967291\n"
    "strtol -26 7\n"
    "strtol 2147483647 10 4294967295\n"
    "strtol -2147483648 4294967295\n"
    "strtol 0 0 35 10\n"
    "atoi 42 42 0\n"
    "W2M 5001 99\n"
    "W2M 5001 0 5000\n"
    "W2M 0 122\n"
    "M2W 5001 0 5000\n"
    "M2W 0 122\n"
    "M2W 0 87\n"
    "M2W 2 e9 fffd\n"
    "locale 2 1 1252 1033\n";

class RecompiledCrtText : public ScratchDirTest {
 protected:
  // Runs <name>.exe with its image for this host; false when it was not built.
  bool run(const std::string& name, bool headless, RunOutput& r) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    r = test::output_of_child(dir_, [&] {
      set_default_sdl_host(&kNoSdl);
      if (headless) return runtime_main({"kavrin-runtime", exe, aot, "--headless"});
      return runtime_main({"kavrin-runtime", exe, aot});
    });
    return true;
  }

  void expect_output(const std::string& name, const std::string& expected) {
    RunOutput r;
    if (!run(name, false, r)) GTEST_SKIP() << name << " not built";
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), expected.size()) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // The program's text comes before the exit report.
    EXPECT_EQ(r.out.compare(expected.size(), 13, "Exit reason: "), 0) << r.out;
    EXPECT_NE(r.out.find("Guest ExitProcess code: 0\n"), std::string::npos) << r.out;

    RunOutput quiet;
    ASSERT_TRUE(run(name, true, quiet));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out.rfind("Exit reason: ", 0), 0u) << quiet.out;
  }
};

TEST_F(RecompiledCrtText, StringsTagsAndTwoThreadsTokenising) { expect_output("crt_strings", kStringsOutput); }

TEST_F(RecompiledCrtText, FormattingScanningParsingAndConversions) { expect_output("crt_format", kFormatOutput); }

}  // namespace
}  // namespace kavrin
