/*
 * Tests the state behind the Win32 layer: how options are handed to its parts, how object, module
 * and file handles are given out and closed, how TLS slots are reused, and how buffered host files
 * keep their position. Each state test builds its own state, so the first handle values are
 * predictable. The file tests run on a temporary file that the fixture creates and removes.
 */
#include "runtime/win32/mod.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kavrin {
namespace {

// Headless mode is what lets the tests run without a display: the first test expects a null
// backend and no UI platform.
std::unique_ptr<Win32State> fresh_state() {
  RuntimeOptions options;
  options.game_dir = "/g";
  options.module_name = "qelmo.exe";
  options.trace_d3d8 = true;
  options.headless = true;
  options.script_keys = {{1, 2, 3}};
  return win32_state_new(options);
}

// The options reach the parts that act on them; initial counters are checked where they are used.
TEST(Win32State, OptionsReachTheirParts) {
  auto s = fresh_state();
  EXPECT_EQ(s->directory.current_dir, "/g");
  EXPECT_EQ(s->dinput.script_keys.size(), 1u);
  EXPECT_TRUE(s->d3d8.trace);
  ASSERT_NE(s->d3d8.backend, nullptr);
  EXPECT_NE(backend_as<NullBackend>(*s->d3d8.backend), nullptr);  // headless
  EXPECT_EQ(s->ui.platform, nullptr);
}

TEST(Win32State, ObjectHandlesSkipTheProcessHeapAndAreNeverReused) {
  auto s = fresh_state();
  EXPECT_EQ(alloc_object_handle(*s, EventObject{}), 0x100u);
  EXPECT_TRUE(close_object_handle(*s, 0x100));
  EXPECT_FALSE(close_object_handle(*s, 0x100));
  EXPECT_EQ(alloc_object_handle(*s, EventObject{}), 0x101u);
  // Moves the counter to the edge of 0x10000, the value that must never be given to an object:
  // after 0xFFFF comes 0x10001.
  s->next_handle = 0xFFFF;
  EXPECT_EQ(alloc_object_handle(*s, MutexObject{}), 0xFFFFu);
  EXPECT_EQ(alloc_object_handle(*s, MutexObject{}), 0x10001u);
  EXPECT_EQ(object_handle_get(*s, 0x10000), nullptr);
  ASSERT_NE(object_handle_get(*s, 0x10001), nullptr);
  EXPECT_TRUE(std::holds_alternative<MutexObject>(*object_handle_get(*s, 0x10001)));
}

TEST(Win32State, ModuleHandlesByLowerCasedLastComponent) {
  auto s = fresh_state();
  uint32_t d3d8 = module_handle_for_name(*s, "D3D8").value();
  EXPECT_EQ(d3d8, 0x76000000u);
  EXPECT_EQ(module_handle_for_name(*s, "C:\\Windows\\System32/d3d8.DLL"), d3d8);
  EXPECT_EQ(module_handle_for_name(*s, "kernel32"), 0x76010000u);
  // A trailing separator leaves an empty last component, and the added extension makes the name
  // ".dll". It still gets a handle of its own, 0x10000 above the previous one.
  EXPECT_EQ(module_handle_for_name(*s, "C:\\dir\\"), 0x76020000u);
  EXPECT_EQ(module_by_handle(*s, 0x76020000, 0x400000), ".dll");
  EXPECT_EQ(module_by_handle(*s, d3d8, 0x400000), "d3d8.dll");
  // Handle 0 and the image base passed as third argument both mean the main module.
  EXPECT_EQ(module_by_handle(*s, 0, 0x400000), "qelmo.exe");
  EXPECT_EQ(module_by_handle(*s, 0x400000, 0x400000), "qelmo.exe");
  EXPECT_FALSE(module_by_handle(*s, 0x1234, 0x400000).has_value());
  EXPECT_TRUE(close_object_handle(*s, d3d8));
  // Closing dropped the name, so asking again yields a new handle and not the old 0x76000000.
  EXPECT_EQ(module_handle_for_name(*s, "d3d8.dll"), 0x76030000u);
}

TEST(Win32State, TlsSlotsGrowToTheLimitAndReuseLowestFirst) {
  auto s = fresh_state();
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(tls_alloc(*s), i);
  EXPECT_EQ(s->threads.tls_in_use.size(), 64u);
  EXPECT_EQ(tls_alloc(*s), 64u);
  EXPECT_EQ(s->threads.tls_in_use.size(), 65u);
  for (uint32_t i = 65; i < 1088; ++i) EXPECT_EQ(tls_alloc(*s), i);
  // All 1088 slots are taken, and 0xFFFFFFFF reports that none is left.
  EXPECT_EQ(tls_alloc(*s), 0xFFFFFFFFu);
  s->threads.tls_in_use[5] = false;
  // A stale value is planted in the freed slot, because a new owner must find 0 there.
  s->threads.tls_values[5] = 99;
  EXPECT_EQ(tls_alloc(*s), 5u);
  EXPECT_EQ(s->threads.tls_values[5], 0u);
}

class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kavrin-hostfile-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    // Larger than the 8192-byte buffer, so one fill cannot reach the end of the file.
    content_.resize(10000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(::write(fd_, content_.data(), content_.size()), 10000);
    ::close(fd_);
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  HostFile open_file() { return HostFile(::open(path_.c_str(), O_RDWR)); }

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> content_;
};

TEST_F(HostFileTest, SmallReadsFillTheBufferAndWritesSeekBack) {
  HostFile f = open_file();
  std::vector<uint8_t> out(100);
  EXPECT_EQ(file_read(f, out.data(), 100), 100u);
  EXPECT_EQ(f.fill_end, 8192u);
  EXPECT_EQ(f.read_pos, 100u);
  EXPECT_EQ(std::vector<uint8_t>(content_.begin(), content_.begin() + 100), out);
  EXPECT_EQ(file_getc(f), content_[100]);
  uint8_t byte = 0xAB;
  EXPECT_TRUE(file_write(f, &byte, 1));
  // The fill left the host offset at 8192 while the reader had consumed 101 bytes. The write must
  // first seek back to 101, which puts the offset at 102 afterwards, and the buffer is dropped as
  // outdated.
  EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), 102);
  EXPECT_EQ(f.fill_end, 0u);
}

TEST_F(HostFileTest, LargeReadsBypassTheBufferAndEndOfFileSetsTheFlag) {
  HostFile f = open_file();
  std::vector<uint8_t> out(20000);
  EXPECT_EQ(file_read(f, out.data(), 20000), 10000u);
  EXPECT_TRUE(f.buffer.empty());
  EXPECT_EQ(f.eof, 1);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10000), content_);
  // The flag is cleared by hand to show that a failing file_getc sets it again.
  f.eof = 0;
  EXPECT_FALSE(file_getc(f).has_value());
  EXPECT_EQ(f.eof, 1);
}

TEST(Win32State, FileTableClosesReplacedAndRemovedFiles) {
  auto s = fresh_state();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  file_handle_insert(*s, 0x1000, HostFile(fds[0]));
  ASSERT_NE(file_handle_get(*s, 0x1000), nullptr);
  EXPECT_TRUE(close_file_handle(*s, 0x1000));
  EXPECT_FALSE(close_file_handle(*s, 0x1000));
  // F_GETFD fails on a closed descriptor, which proves that removing the record closed it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its record
  ::close(fds[1]);
}

}  // namespace
}  // namespace kavrin
