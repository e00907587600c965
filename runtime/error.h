// The runtime's top-level error: what loading, the main-thread run and import handlers report.
#pragma once

#include <cstdint>
#include <string>

#include "core/guest_abi.h"
#include "runtime/arena.h"

namespace kavrin {

enum class RuntimeErrorKind {
  Io,
  Pe,
  Loader,
  Arena,
  Heap,
  ImportCount,
  EntryVa,
  CallbackVa,
  CallbackExited,
  CallbackStopped,
  HandlerFailed,
};

struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::HandlerFailed;
  std::string text;  // Io: system text; Pe, Loader, Heap: the inner message; HandlerFailed: message
  ArenaError arena{ArenaErrorKind::Unmapped};  // Arena
  uint64_t count = 0;                          // ImportCount
  uint32_t address = 0;                        // EntryVa, CallbackVa, CallbackExited, CallbackStopped
  uint32_t reason = 0;                         // CallbackExited, CallbackStopped
  uint32_t detail = 0;                         // CallbackExited, CallbackStopped

  static RuntimeError io(std::string system_text) { return {RuntimeErrorKind::Io, std::move(system_text)}; }
  static RuntimeError pe(std::string message) { return {RuntimeErrorKind::Pe, std::move(message)}; }
  static RuntimeError loader(std::string message) { return {RuntimeErrorKind::Loader, std::move(message)}; }
  static RuntimeError from_arena(const ArenaError& e) {
    RuntimeError r{RuntimeErrorKind::Arena, {}};
    r.arena = e;
    return r;
  }
  static RuntimeError heap(std::string message) { return {RuntimeErrorKind::Heap, std::move(message)}; }
  static RuntimeError import_count(uint64_t n) {
    RuntimeError r{RuntimeErrorKind::ImportCount, {}};
    r.count = n;
    return r;
  }
  static RuntimeError entry_va(uint32_t va) {
    RuntimeError r{RuntimeErrorKind::EntryVa, {}};
    r.address = va;
    return r;
  }
  static RuntimeError callback_va(uint32_t va) {
    RuntimeError r{RuntimeErrorKind::CallbackVa, {}};
    r.address = va;
    return r;
  }
  static RuntimeError callback_exited(uint32_t va, uint32_t reason, uint32_t detail) {
    RuntimeError r{RuntimeErrorKind::CallbackExited, {}};
    r.address = va;
    r.reason = reason;
    r.detail = detail;
    return r;
  }
  // Not a failure of the handler: the guest code it ran ended the thread, and the thread ends
  // with that code's exit reason and trap.
  static RuntimeError callback_stopped(uint32_t va, uint32_t reason, uint32_t detail) {
    RuntimeError r{RuntimeErrorKind::CallbackStopped, {}};
    r.address = va;
    r.reason = reason;
    r.detail = detail;
    return r;
  }
  static RuntimeError handler_failed(std::string message) {
    return {RuntimeErrorKind::HandlerFailed, std::move(message)};
  }

  std::string message() const;
};

// "Running", "Returned", ... ; "Unknown" outside the eight.
const char* exit_reason_name(uint32_t reason);

}  // namespace kavrin
