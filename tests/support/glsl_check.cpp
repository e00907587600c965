/*
 * Writes each shader to its own file in a scratch folder, passes the paths to glslangValidator in
 * batches, and uses the path lines in the combined output to assign messages to sources. Text
 * survives only for a source whose messages contain ERROR, which is why an empty result means a
 * pass. The single-source overload is a batch of one.
 */
#include "tests/support/glsl_check.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/files.h"

namespace kavrin::test {
namespace {

// Files per validator run: one process checks many files, each compiled on its own.
constexpr size_t kBatch = 200;

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::vector<std::string> glsl_check(const std::vector<GlslSource>& sources) {
  // Together with the process id, this counter names a separate folder for each call, so the
  // removal at the end leaves other runs alone.
  static int run = 0;
  std::string dir = scratch_dir("glsl-check-" + std::to_string(getpid()) + "-" + std::to_string(run++));
  std::vector<std::string> results(sources.size());
  for (size_t first = 0; first < sources.size(); first += kBatch) {
    size_t last = std::min(sources.size(), first + kBatch);
    std::map<std::string, size_t> by_path;
    std::string command = "glslangValidator";
    for (size_t i = first; i < last; ++i) {
      std::string path =
          dir + "/s" + std::to_string(i) + (sources[i].stage == GlslStage::Vertex ? ".vert" : ".frag");
      std::ofstream(path) << sources[i].text;
      by_path[path] = i;
      command += " " + shell_quoted(path);
    }
    int status = 0;
    std::string output = run_command(command + " 2>&1", &status);
    // The validator prints each file's name on a line of its own, then that file's messages.
    std::istringstream lines(output);
    std::string line;
    // sources.size() stands for "no file seen yet"; lines printed before the first path are
    // dropped.
    size_t current = sources.size();
    bool any_error = false;
    while (std::getline(lines, line)) {
      auto it = by_path.find(line);
      if (it != by_path.end()) {
        current = it->second;
        continue;
      }
      if (current == sources.size() || line.empty()) continue;
      if (line.find("ERROR") != std::string::npos) any_error = true;
      results[current] += line + "\n";
    }
    // Warnings alone are not a failure, so their text is cleared.
    for (size_t i = first; i < last; ++i) {
      if (results[i].find("ERROR") == std::string::npos) results[i].clear();
    }
    // A failed run without an ERROR line, such as a tool that did not start, cannot be pinned on
    // one file, so the whole batch reports it.
    if (status != 0 && !any_error) {
      for (size_t i = first; i < last; ++i) {
        results[i] = "glslangValidator exited with " + std::to_string(status) + ": " + output;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return results;
}

std::string glsl_check(GlslStage stage, const std::string& text) { return glsl_check({GlslSource{stage, text}})[0]; }

}  // namespace kavrin::test
