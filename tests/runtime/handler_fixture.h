// One import handler called as the dispatcher calls it: a real arena with the main thread's
// blocks, the guest heap, the Win32 state, and a guest stack holding a return address and the
// argument words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/heap.h"
#include "runtime/imports.h"
#include "runtime/loader.h"
#include "runtime/win32/mod.h"

namespace kavrin::test {

class HandlerCallTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStackTop = 0x7F7FFFF0;
  static constexpr uint32_t kReturnAddress = 0x00401234;

  HandlerCallTest() : arena_(arena_new().value()), win32_(win32_state_new(headless())) {}
  static RuntimeOptions headless() {
    RuntimeOptions options;
    options.headless = true;
    return options;
  }
  void SetUp() override { ASSERT_TRUE(setup_teb_peb(arena_, 0x400000).ok()); }

  // The guest stack as a call with these argument words finds it.
  void call_with(std::vector<uint32_t> args) {
    uint32_t esp = kStackTop - 4 * static_cast<uint32_t>(args.size() + 1);
    ctx_.gpr[kEsp] = esp;
    put(esp, kReturnAddress);
    for (size_t i = 0; i < args.size(); ++i) put(esp + 4 + 4 * static_cast<uint32_t>(i), args[i]);
  }
  HandlerResult run(ImportHandler h) {
    HandlerResult result;
    HandlerEnv env{start_, arena_, heap_, vmem_, *win32_, last_error_, aot_, imports_, keys_, registry_, trap_,
                   first_error_, thread_id_, 0x400000};
    h(result, env, ctx_);
    return result;
  }
  // call_with, then run; EAX after the call.
  uint32_t eax_of(ImportHandler h, std::vector<uint32_t> args) {
    call_with(std::move(args));
    HandlerResult r = run(h);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return ctx_.gpr[kEax];
  }
  void put(uint32_t address, uint32_t value) { std::memcpy(arena_.host(address), &value, 4); }
  uint32_t get(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, arena_.host(address), 4);
    return v;
  }
  uint32_t popped(uint32_t esp_before) const { return ctx_.gpr[kEsp] - esp_before; }
  uint32_t alloc(uint32_t size) { return heap_alloc(heap_, arena_, size, true).value(); }

  timespec start_{};
  GuestArena arena_;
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
  uint64_t thread_id_ = 1;
  GuestContext ctx_{};
};

}  // namespace kavrin::test
