// The C runtime start-up, process and module handlers and the heaps in real programs: C built by
// mingw on the project's own start-up (tests/guest/startup), recompiled for this host and run
// whole. Each checking program's main answers one bit per check that held.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using test::RunOutput;
using test::ScratchDirTest;

class RecompiledStartup : public ScratchDirTest {
 protected:
  // Runs <name>.exe with its image for this host, headless; false when it was not built.
  bool run(const std::string& name, RunOutput& r) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    r = test::output_of_child(dir_, [&] { return runtime_main({"kavrin-runtime", exe, aot, "--headless"}); });
    return true;
  }

  // Runs a checking program and expects every check to hold.
  void expect_all_checks(const std::string& name, const std::vector<std::string>& checks) {
    RunOutput r;
    if (!run(name, r)) GTEST_SKIP() << name << " not built";
    const uint32_t all = (1u << checks.size()) - 1;
    const std::string line = "Guest ExitProcess code: ";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const uint32_t got = uint32_t(std::stoul(r.out.substr(at + line.size())));
    std::string failed;
    for (size_t i = 0; i < checks.size(); ++i) {
      if (!(got & (1u << i))) failed += checks[i] + " ";
    }
    EXPECT_EQ(got, all) << "failed: " << failed;
    EXPECT_NE(r.out.find(line + std::to_string(all) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, int(all & 0xFF));
  }
};

TEST_F(RecompiledStartup, ArgumentsInitialisersCellsExitFunctionsAndControlWord) {
  expect_all_checks("startup_checks",
                    {"argc", "argv0", "argv-end", "env-empty", "init-order", "fmode", "onexit", "controlfp"});
}

TEST_F(RecompiledStartup, ModulesProceduresFileNameEnvironmentVersionAndLastError) {
  expect_all_checks("process_checks", {"self-handle", "kernel-handle", "proc-called", "proc-missing",
                                       "file-name-cut", "file-name-whole", "environment", "version", "version-ex",
                                       "system", "thread-error", "filter", "resource"});
}

TEST_F(RecompiledStartup, HeapsVirtualMemoryAndTheMendedCorners) {
  expect_all_checks("memory_checks", {"cross-family", "zero-flags", "calloc-overflow", "heap-size", "aligned",
                                      "virtual-flow", "memory-status", "heap-destroy", "realloc-zero",
                                      "commit-alone", "unaligned-reserve", "old-protect", "free-flags"});
}

TEST_F(RecompiledStartup, WriteToAPageMadeReadOnlyDiesWithTheFaultLine) {
  RunOutput r;
  if (!run("readonly_write", r)) GTEST_SKIP() << "readonly_write not built";
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.err.rfind("[SIGSEGV] host=0x", 0), 0u) << r.err;
  // The first reservation is the lowest of the VirtualAlloc region.
  EXPECT_NE(r.err.find(" guest=0x0000000040000010 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" last_import=KERNEL32.dll!VirtualProtect\n"), std::string::npos) << r.err;
}

TEST_F(RecompiledStartup, StartupInfoIntoNullStopsTheRun) {
  RunOutput r;
  if (!run("startup_info_null", r)) GTEST_SKIP() << "startup_info_null not built";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Execution error: arena error: unmapped guest memory access at 0x00000000\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kavrin
