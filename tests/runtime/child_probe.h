// Runs a piece of code in a forked child, so that a fault it causes can be observed.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace kavrin::test
