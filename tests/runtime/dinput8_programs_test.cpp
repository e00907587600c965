// DirectInput 8 in a real program: C against mingw's dinput.h, recompiled for this host and run
// whole and headless (tests/guest/dinput8/), its lines compared with the expected file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

class Dinput8Programs : public test::ScratchDirTest {};

// Device list, capabilities, objects, properties and effects of a headless run: no controller,
// so the gamepad describes itself and nothing vibrates.
TEST_F(Dinput8Programs, DescriptionLinesMatchTheExpectedFile) {
  const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
  const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/dinput8_describe.exe";
  const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/dinput8_describe." + arch + ".aot";
  if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) GTEST_SKIP() << "not built";
  const test::RunOutput r = test::output_of_child(dir_, [&] {
    return runtime_main({"kavrin-runtime", exe, aot, "--headless", "--game-dir", dir_});
  });
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  test::expect_same_lines("dinput8_describe", test::slurp(dir_ + "/dinput8_describe.txt"),
                          std::string(KAVRIN_SOURCE_DIR) + "/tests/guest/dinput8/describe.expected");
}

}  // namespace
}  // namespace kavrin
