// Runs a real guest program (C compiled by mingw, recompiled for this host's architecture by the
// build) whole, headless, in a child process. The programs end with ExitProcess and one bit per
// check that held (tests/guest/special/).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

namespace kavrin::test {

struct ProgramRun : RunOutput {
  uint32_t checks = 0;  // the ExitProcess code
  bool halted = false;
  double seconds = 0;
};

// How a program is run: the CPUs it may use (as taskset would; empty: all), TZ, KAVRIN_PERF and
// options after --headless.
struct ProgramSetting {
  std::vector<int> cpus;
  const char* tz = nullptr;
  const char* perf = nullptr;
  std::vector<std::string> options;
};

class RecompiledProgramTest : public ScratchDirTest {
 protected:
  // False when the program or its image was not built.
  bool run(const std::string& name, ProgramRun& r, const ProgramSetting& setting = {}) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    auto begin = std::chrono::steady_clock::now();
    static_cast<RunOutput&>(r) = output_of_child(dir_, [&] {
      if (!setting.cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : setting.cpus) CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      if (setting.tz) setenv("TZ", setting.tz, 1);
      if (setting.perf) setenv("KAVRIN_PERF", setting.perf, 1);
      std::vector<std::string> args{"kavrin-runtime", exe, aot, "--headless"};
      args.insert(args.end(), setting.options.begin(), setting.options.end());
      return runtime_main(args);
    });
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string halt = "Exit reason: Halt (detail=0x";
    r.halted = r.out.rfind(halt, 0) == 0;
    if (r.halted) r.checks = uint32_t(std::stoul(r.out.substr(halt.size(), 8), nullptr, 16));
    return true;
  }
};

// The names of the checks that did not hold.
inline std::string failed_checks(uint32_t checks, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!(checks & (1u << i))) out += names[i] + " ";
  }
  return out;
}

}  // namespace kavrin::test
