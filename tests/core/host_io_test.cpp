#include "core/host_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ascii.h"

namespace kavrin {
namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A handler installed without SA_RESTART, so a blocked read(2) fails with EINTR when it runs.
struct InterruptingSignal {
  struct sigaction old {};
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR2, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR2, &old, nullptr); }
};

// Signals `reader` until `done` is set (or a generous limit passes), then feeds the pipe.
void signal_until(pthread_t reader, const std::atomic<bool>& done, int write_end) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const int before = g_signals.load();
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    pthread_kill(reader, SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Enough signals have landed while the reader sat in read(2): let it have its bytes.
    if (g_signals.load() - before >= 20) break;
  }
  ASSERT_EQ(::write(write_end, "ping", 4), 4);
}

TEST(HostIo, AReadInterruptedBySignalsGoesOnAndDelivers) {
  InterruptingSignal handler;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> done{false};
  ssize_t got = -2;
  char buffer[8] = {};
  std::thread reader([&] {
    got = read_retrying(fds[0], buffer, sizeof buffer);
    done = true;
  });
  signal_until(reader.native_handle(), done, fds[1]);
  reader.join();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_GT(g_signals.load(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The same signals make a plain read(2) fail: the setup does interrupt reads.
TEST(HostIo, ThePlainReadFailsUnderTheSameSignals) {
  InterruptingSignal handler;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> done{false};
  ssize_t got = -2;
  int error = 0;
  char buffer[8] = {};
  std::thread reader([&] {
    got = ::read(fds[0], buffer, sizeof buffer);
    error = errno;
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    pthread_kill(reader.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!done.load()) {
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
  }
  reader.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(error, EINTR);
  ::close(fds[0]);
  ::close(fds[1]);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST(HostIo, WholeFileAndWriteAll) {
  // Sizes around the 64 KiB a file that cannot be sized starts with; an empty file is one.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    char path[] = "/tmp/kavrin_host_io_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes = pattern(n);
    EXPECT_EQ(write_all(fd, bytes.data(), bytes.size()), std::make_pair(bytes.size(), 0));
    ::close(fd);
    auto read = read_whole_file(path);
    ASSERT_TRUE(read) << n;
    EXPECT_EQ(*read, bytes) << n;
    ::unlink(path);
    auto missing = read_whole_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
  }
}

TEST(HostIo, WholeFileOfAFifoGrowsWithWhatArrives) {
  char dir[] = "/tmp/kavrin_host_io_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Written in pieces smaller than a pipe holds, so the reader sees many short reads.
  const std::vector<uint8_t> bytes = pattern(300000);
  std::thread writer([&] {
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < bytes.size(); at += 10000) {
      write_all(fd, bytes.data() + at, std::min<size_t>(10000, bytes.size() - at));
    }
    ::close(fd);
  });
  auto read = read_whole_file(path);
  writer.join();
  ::unlink(path.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("KERNEL32.DLL"), "kernel32.dll");
  EXPECT_EQ(ascii_lower("\xC4Z@[`{"), "\xC4z@[`{");  // bytes beside the letters, and non-ASCII, kept
  EXPECT_EQ(ascii_upper("mov\xE4z"), "MOV\xE4Z");
  EXPECT_TRUE(ascii_iequals("D3D8.dll", "d3d8.DLL"));
  EXPECT_FALSE(ascii_iequals("d3d8.dll", "d3d9.dll"));
  EXPECT_FALSE(ascii_iequals("\xC4", "\xE4"));
}

}  // namespace
}  // namespace kavrin
