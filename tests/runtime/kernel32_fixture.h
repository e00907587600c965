// Calls kernel32 handlers directly with a scratch game directory beside a sentinel tree that no
// guest path may reach.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/handler_fixture.h"

namespace kavrin::test {

namespace fs = std::filesystem;

class Kernel32Test : public HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "kavrin-k32-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    game_ = root_ + "/game";
    fs::create_directory(game_);
    RuntimeOptions options = headless();
    options.game_dir = game_;
    win32_ = win32_state_new(options);
  }
  void TearDown() override {
    win32_.reset();
    fs::remove_all(root_);
  }

  // Runs `h` with `args`; the handler must succeed. Answers EAX.
  uint32_t call(ImportHandler h, const std::vector<uint32_t>& args) {
    HandlerResult r = try_call(h, args);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return eax();
  }
  HandlerResult try_call(ImportHandler h, const std::vector<uint32_t>& args) {
    call_with(args);
    return run(h);
  }

  uint32_t str(const std::string& s) { return cstr(s); }
  std::string text(uint32_t address) const { return reinterpret_cast<const char*>(arena_.host(address)); }
  std::string bytes(uint32_t address, size_t n) const {
    return std::string(reinterpret_cast<const char*>(arena_.host(address)), n);
  }

  // Host files below the game directory (or anywhere with an absolute path).
  std::string at(const std::string& rel) const { return game_ + "/" + rel; }
  std::string host(const std::string& rel) const { return rel.front() == '/' ? rel : at(rel); }
  void put_file(const std::string& rel, const std::string& content) {
    fs::path p = host(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string file(const std::string& rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(host(rel).c_str(), &st) == 0;
  }

  std::string root_, game_;
};

}  // namespace kavrin::test
