// Direct3D 8 in real programs: C against mingw's d3d8.h, recompiled for this host and run whole
// and headless on the null backend (tests/guest/d3d8/). The checks program ends with ExitProcess
// and one bit per group of IDirect3D8 answers that held; the trap programs must stop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::RunOutput;

class D3d8Programs : public test::ScratchDirTest {
 protected:
  // False when the program or its image for this host was not built.
  bool run(const std::string& name, RunOutput& r, std::vector<std::string> extra = {}) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    std::vector<std::string> args = {"kavrin-runtime", exe, aot, "--headless"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::output_of_child(dir_, [&] { return runtime_main(args); });
    return true;
  }
};

const std::vector<std::string> kGroups = {"counts",        "identifier",   "modes",       "display-mode",
                                          "device-type",   "device-format", "depth-match", "multisample",
                                          "caps",          "ref-counts",   "second-create"};

TEST_F(D3d8Programs, IDirect3D8AnswersEveryQueryAndTheReportCountsBothCreates) {
  RunOutput r;
  if (!run("d3d8_checks", r)) GTEST_SKIP() << "d3d8_checks not built";
  const uint32_t all = (1u << kGroups.size()) - 1;
  const std::string halt = "Exit reason: Halt (detail=0x";
  ASSERT_EQ(r.out.rfind(halt, 0), 0u) << r.out << r.err;
  const uint32_t held = uint32_t(std::stoul(r.out.substr(halt.size(), 8), nullptr, 16));
  std::string failed;
  for (size_t i = 0; i < kGroups.size(); ++i) {
    if (!(held & (1u << i))) failed += kGroups[i] + " ";
  }
  EXPECT_EQ(held, all) << "failed: " << failed;
  EXPECT_NE(r.out.find("\nDirect3DCreate8 calls: [220, 120], Present frames: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Guest ExitProcess code: " + std::to_string(all) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, int(all & 0xFF));
}

TEST_F(D3d8Programs, TraceShowsTheCreateAndOneLinePerMethodOnTheSameObject) {
  RunOutput r;
  if (!run("d3d8_checks", r, {"--trace-d3d8"})) GTEST_SKIP() << "d3d8_checks not built";
  std::smatch created;
  ASSERT_TRUE(std::regex_search(r.err, created, std::regex("^\\[d3d8\\] Direct3DCreate8\\(220\\) -> 0x([0-9a-f]{8})\n")))
      << r.err.substr(0, 400);
  const std::string object = created[1];
  const std::string first_calls = "[d3d8] IDirect3D8::GetAdapterCount(this=0x" + object + ", ...) -> 0x00000001\n" +
                                  "[d3d8] IDirect3D8::GetAdapterModeCount(this=0x" + object +
                                  ", ...) -> 0x0000000c\n";
  EXPECT_EQ(r.err.find(first_calls), size_t(created.length(0))) << r.err.substr(0, 400);
  EXPECT_NE(r.err.find("[d3d8] IDirect3D8::EnumAdapterModes(this=0x" + object + ", ...) -> 0x8876086c\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[d3d8] IDirect3D8::Release(this=0x" + object + ", ...) -> 0x00000000\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[d3d8] Direct3DCreate8(120) -> 0x"), std::string::npos);
  // Every line is one of the two kinds.
  size_t lines = 0;
  for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1, ++lines) {
    ASSERT_EQ(r.err.compare(at, 7, "[d3d8] "), 0) << r.err.substr(at, 80);
  }
  EXPECT_GT(lines, 9000u);
}

TEST_F(D3d8Programs, BadCallsStopTheRunWithTheirReport) {
  struct Case {
    const char* program;
    const char* out;  // the report's first line, or empty
    const char* err;
  } cases[] = {
      {"d3d8_trap1", "Exit reason: HostTrap (detail=0x00010010,", "Trap: unimplemented COM call interface=1 method=16\n"},
      {"d3d8_trap2", "",
       "Execution error: import handler failed: COM interface mismatch: vtable is IDirect3DDevice8, object is "
       "IDirect3D8\n"},
      {"d3d8_trap3", "", "Execution error: import handler failed: null COM object pointer\n"},
      {"d3d8_trap4", "", "Execution error: import handler failed: unmapped guest memory access at 0x00300004\n"},
  };
  for (const Case& c : cases) {
    RunOutput r;
    if (!run(c.program, r)) GTEST_SKIP() << c.program << " not built";
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.program << ": " << r.out;
    EXPECT_EQ(r.out.find("ExitProcess"), std::string::npos) << c.program;
    EXPECT_EQ(r.err, c.err) << c.program;
  }
}

}  // namespace
}  // namespace kavrin
