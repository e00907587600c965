// Calls kernel32 handlers directly on a guest arena, with a scratch game directory beside a
// sentinel tree that no guest path may reach.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "runtime/imports.h"
#include "runtime/loader.h"
#include "runtime/win32/handler.h"
#include "runtime/win32/mod.h"

namespace kavrin::test {

namespace fs = std::filesystem;

class Kernel32Test : public ::testing::Test {
 protected:
  static constexpr uint32_t kStackTop = 0x7F7FFFF0;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavrin-k32-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    game_ = root_ + "/game";
    fs::create_directory(game_);
    arena_ = std::make_unique<GuestArena>(arena_new().value());
    ASSERT_TRUE(setup_teb_peb(*arena_, 0x400000).ok());
    win32_ = win32_state_new(RuntimeOptions{.game_dir = game_, .headless = true});
  }
  void TearDown() override {
    win32_.reset();
    fs::remove_all(root_);
  }

  // Runs `h` with `args` on the guest stack; the handler must succeed. Answers EAX.
  uint32_t call(ImportHandler h, std::vector<uint32_t> args) {
    HandlerResult r = try_call(h, std::move(args));
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return ctx_.gpr[kEax];
  }
  HandlerResult try_call(ImportHandler h, std::vector<uint32_t> args) {
    uint32_t esp = kStackTop - 4 * static_cast<uint32_t>(args.size() + 1);
    ctx_.gpr[kEsp] = esp;
    put(esp, 0x401234);
    for (size_t i = 0; i < args.size(); ++i) put(esp + 4 + 4 * static_cast<uint32_t>(i), args[i]);
    HandlerResult result;
    HandlerEnv env{{}, *arena_, heap_, vmem_, *win32_, last_error_, aot_, imports_, keys_, registry_, trap_,
                   first_error_, 1, 0x400000};
    h(result, env, ctx_);
    return result;
  }

  // Guest memory.
  uint32_t alloc(uint32_t n) { return heap_alloc(heap_, *arena_, n, true).value(); }
  uint32_t str(const std::string& s) {
    uint32_t a = alloc(static_cast<uint32_t>(s.size() + 1));
    std::memcpy(arena_->host(a), s.c_str(), s.size() + 1);
    return a;
  }
  void put(uint32_t address, uint32_t value) { std::memcpy(arena_->host(address), &value, 4); }
  uint32_t get(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, arena_->host(address), 4);
    return v;
  }
  std::string text(uint32_t address) const { return reinterpret_cast<const char*>(arena_->host(address)); }
  std::string bytes(uint32_t address, size_t n) const {
    return std::string(reinterpret_cast<const char*>(arena_->host(address)), n);
  }

  // Host files below the game directory (or anywhere with an absolute path).
  std::string at(const std::string& rel) const { return game_ + "/" + rel; }
  void put_file(const std::string& rel, const std::string& content) {
    fs::path p = rel.front() == '/' ? fs::path(rel) : fs::path(game_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string file(const std::string& rel) const {
    std::ifstream in(rel.front() == '/' ? rel : at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat((rel.front() == '/' ? rel : at(rel)).c_str(), &st) == 0;
  }

  std::string root_, game_;
  std::unique_ptr<GuestArena> arena_;
  GuestHeap heap_;
  VirtualAllocator vmem_;
  std::unique_ptr<Win32State> win32_;
  uint32_t last_error_ = 0;
  AotImage aot_;
  ImportTable imports_;
  ImportKeyMap keys_;
  ImportRegistry registry_;
  TrapRecord trap_;
  std::optional<RuntimeError> first_error_;
  GuestContext ctx_{};
};

}  // namespace kavrin::test
