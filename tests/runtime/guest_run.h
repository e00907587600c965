// Runs a recompiled guest program whole under the runtime, in a child, as the program tests do.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

namespace kavrin::test {

struct GuestProgram {
  std::string exe, aot;
};

// The program `name` and its image for this host; nullopt when either was not built.
inline std::optional<GuestProgram> built_guest_program(const std::string& name) {
  const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
  GuestProgram p{std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe",
                 std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot"};
  if (::access(p.exe.c_str(), R_OK) != 0 || ::access(p.aot.c_str(), R_OK) != 0) return std::nullopt;
  return p;
}

// Runs `p` with `game_dir` and the `extra` options, SDL offscreen, its sound captured by the disk
// audio driver into `dir`/capture.raw; output files go to `dir`.
inline RunOutput run_with_disk_audio(const std::string& dir, const GuestProgram& p, const std::string& game_dir,
                                     const std::vector<std::string>& extra = {}) {
  return output_of_child(dir, [&] {
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir + "/capture.raw").c_str(), 1);
    std::vector<std::string> args = {"kavrin-runtime", p.exe, p.aot, "--game-dir", game_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return runtime_main(args);
  });
}

}  // namespace kavrin::test
