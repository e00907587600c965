// One handler call's world for unit tests: an arena with the main stack and thread block, the
// guest heap, the virtual allocator, a headless Win32 state and an import table; calls lay out
// their argument words under a return address and run a handler as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "runtime/imports.h"
#include "runtime/loader.h"
#include "runtime/win32/handler.h"
#include "runtime/win32/mod.h"

namespace kavrin::test {

inline constexpr uint32_t kHandlerStackTop = 0x7F7FFFF0;
inline constexpr uint32_t kHandlerReturnAddress = 0x00401234;
inline constexpr uint32_t kHandlerImageBase = 0x400000;

class HandlerFixture : public ::testing::Test {
 protected:
  HandlerFixture() : arena_(arena_new().value()), win32_(win32_state_new(headless())) {}

  static RuntimeOptions headless() {
    RuntimeOptions o;
    o.headless = true;
    o.module_name = "qelmo.exe";
    o.command_line = "qelmo.exe";
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(setup_teb_peb(arena_, kHandlerImageBase).ok());
    ctx_.gpr[kEsp] = kHandlerStackTop;
  }

  HandlerEnv env() {
    return HandlerEnv{start_,   arena_, heap_,     vmem_, *win32_,      last_error_, aot_,
                      imports_, keys_,  registry_, trap_, first_error_, thread_id_, kHandlerImageBase,
                      win32_->options.trace_imports};
  }

  // Lays out a call: arguments (first at ESP+4) under the return address.
  void call_with(const std::vector<uint32_t>& args) {
    uint32_t esp = kHandlerStackTop - 4 * static_cast<uint32_t>(args.size() + 1);
    ctx_.gpr[kEsp] = esp;
    put(esp, kHandlerReturnAddress);
    for (size_t i = 0; i < args.size(); ++i) put(esp + 4 + 4 * static_cast<uint32_t>(i), args[i]);
  }

  HandlerResult run(ImportHandler handler) {
    HandlerResult result;
    HandlerEnv e = env();
    handler(result, e, ctx_);
    return result;
  }

  // A typed handler through its convention's adapter.
  template <auto F>
  HandlerResult stdcall(const std::vector<uint32_t>& args) {
    call_with(args);
    return run(win32::stdcall_handler<F>);
  }
  template <auto F>
  HandlerResult cdecl(const std::vector<uint32_t>& args) {
    call_with(args);
    return run(win32::cdecl_handler<F>);
  }
  uint32_t eax() const { return ctx_.gpr[kEax]; }
  // A handler that must succeed: EAX after the call.
  uint32_t eax_of(ImportHandler handler, const std::vector<uint32_t>& args) {
    call_with(args);
    HandlerResult r = run(handler);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return eax();
  }

  void put(uint32_t address, uint32_t value) { std::memcpy(arena_.host(address), &value, 4); }
  uint32_t get(uint32_t address) { return *arena_read_u32(arena_, address); }
  uint32_t alloc(uint32_t size) { return heap_alloc(heap_, arena_, size, true).value(); }
  uint32_t cstr(const std::string& text) {
    uint32_t a = alloc(static_cast<uint32_t>(text.size() + 1));
    std::memcpy(arena_.host(a), text.c_str(), text.size() + 1);
    return a;
  }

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
  GuestContext ctx_{};
  timespec start_{};        // the runtime's start instant
  uint64_t thread_id_ = 1;  // the calling thread: the main thread
};

}  // namespace kavrin::test
