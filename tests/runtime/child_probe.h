// Runs a piece of code in a forked child, so that a fault it causes can be observed.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/win32/sdl2.h"

namespace kavrin::test {

// The signal that ended the child, 0 when it exited normally, -1 when it could not run.
template <typename Fn>
int signal_of_child(Fn fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    rlimit no_core{0, 0};  // an expected fault leaves no core file behind
    setrlimit(RLIMIT_CORE, &no_core);
    fn();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return WEXITSTATUS(status) == 0 ? 0 : -1;
}

// Exit status of a child running `fn`, which returns the status to exit with.
template <typename Fn>
int status_of_child(Fn fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline void write_byte(uint8_t* at) { *static_cast<volatile uint8_t*>(at) = 0x5A; }
inline void read_byte(const uint8_t* at) { (void)*static_cast<const volatile uint8_t*>(at); }

struct RunOutput {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;
  long max_rss_kb = 0;  // the child's peak resident memory
};

// Whether a real SDL2 can be loaded here; runs that need one skip without it.
inline bool have_sdl2() {
  for (const char* soname : kSdlSonames) {
    if (void* library = dlopen(soname, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(library);
      return true;
    }
  }
  return false;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program's written lines against an expected file of the source tree, naming the first line
// that differs rather than dumping both.
inline void expect_same_lines(const std::string& name, const std::string& written, const std::string& expected_path) {
  const std::string expected = slurp(expected_path);
  ASSERT_FALSE(expected.empty()) << expected_path;
  if (written == expected) return;
  size_t line = 1, at = 0;
  while (at < written.size() && at < expected.size() && written[at] == expected[at]) {
    if (written[at++] == '\n') ++line;
  }
  const size_t start = written.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  ADD_FAILURE() << name << ": line " << line << " differs\n  got:      "
                << written.substr(from, written.find('\n', from) - from) << "\n  expected: "
                << expected.substr(from, expected.find('\n', from) - from);
}

// Runs `fn`, which returns the status to exit with, in a child whose stdout and stderr go to
// files in `dir`; returns what it printed and how it ended. `watch`, when given, is called with
// the child's pid every 10 ms while it runs.
template <typename Fn>
RunOutput output_of_child(const std::string& dir, Fn fn, const std::function<void(pid_t)>& watch = {}) {
  std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    int status = fn();
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  rusage usage{};
  if (watch) {
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      watch(pid);
      ::usleep(10000);
    }
  } else {
    wait4(pid, &status, 0, &usage);
  }
  RunOutput r;
  r.max_rss_kb = usage.ru_maxrss;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// A fresh directory under /tmp for each test, removed afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kavrin-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// As the process started: in-process tests that open SDL2 pin this process's main thread.
inline const std::vector<int> g_start_cpus = allowed_cpus();

}  // namespace kavrin::test
