// Runs a piece of code in a forked child, so that a fault it causes can be observed.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `fn`, which returns the status to exit with, in a child whose stdout and stderr go to
// files in `dir`; returns what it printed and how it ended.
template <typename Fn>
RunOutput output_of_child(const std::string& dir, Fn fn) {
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
  waitpid(pid, &status, 0);
  RunOutput r;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace kavrin::test
