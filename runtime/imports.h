// How imported Windows functions are found, bound and called: the registry, the import table,
// the one handler signature with its argument and return helpers, and per-thread traps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/ascii.h"
#include "core/guest_abi.h"
#include "core/guest_map.h"
#include "core/pe.h"
#include "runtime/arena.h"
#include "runtime/error.h"

namespace kavrin {

inline constexpr uint32_t kMaxImports = (kImportThunkEnd - kImportThunkBase) / 4;
inline constexpr size_t kLastImportCapacity = 96;

inline uint32_t import_thunk_address(uint64_t index) {
  return kImportThunkBase + static_cast<uint32_t>(4 * index);
}

struct ImportKey {
  std::string dll;  // lower-cased in ASCII
  ImportName name;
  bool operator==(const ImportKey&) const = default;
};

struct ImportKeyHash {
  size_t operator()(const ImportKey& key) const;
};

ImportKey make_import_key(std::string_view dll, std::string_view name);

struct GuestHeap;
struct VirtualAllocator;
struct AotImage;
struct Win32State;
struct HandlerEnv;

struct HandlerResult {
  std::optional<RuntimeError> error;  // none: success

  bool ok() const { return !error.has_value(); }
  void fail(RuntimeError e) { error = std::move(e); }
  void fail(const ArenaError& e) { error = RuntimeError::Arena{e}; }
};

using ImportHandler = void (*)(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);

// What a data import's cell is made from when the executable is bound.
struct DataImportEnv {
  GuestArena& arena;
  GuestHeap& heap;
  Win32State& win32;
};
// Makes the guest cell whose address goes into the import's address-table slot.
using DataImport = Result<uint32_t, RuntimeError> (*)(DataImportEnv& env);

// Handlers and data imports by (lower-cased DLL name, function name or ordinal).
struct ImportRegistry {
  std::unordered_map<ImportKey, ImportHandler, ImportKeyHash> handlers;
  std::unordered_map<ImportKey, DataImport, ImportKeyHash> data;
  // Handlers that touch nothing but their arguments, guest memory and the guest heap, which has a
  // lock of its own: no wait, no callback, no Win32 state or last error. They run without the
  // state lock and the frame around it.
  std::unordered_set<ImportHandler> unlocked;
  // The import row entry of such a handler, where it has one (typed_import_entry).
  std::unordered_map<ImportHandler, Service1> unlocked_entries;

  bool empty() const { return handlers.empty() && data.empty(); }
};

// Inserts the pair, replacing the handler of an equal key.
void registry_insert(ImportRegistry& registry, ImportKey key, ImportHandler handler);
void registry_insert_data(ImportRegistry& registry, ImportKey key, DataImport make);

struct ImportEntry {
  std::string dll;  // as given, case kept
  ImportName name;
  ImportHandler handler = nullptr;
};
using ImportTable = std::vector<ImportEntry>;
using ImportKeyMap = std::unordered_map<ImportKey, uint64_t, ImportKeyHash>;

struct UnresolvedImportTrap {
  std::string dll;
  ImportName name;
  uint32_t index = 0;
  bool operator==(const UnresolvedImportTrap&) const = default;
};
struct IndirectCallTrap {
  uint32_t va = 0;
  bool operator==(const IndirectCallTrap&) const = default;
};
struct ComCallTrap {
  ComCallTrap() = default;
  ComCallTrap(uint32_t interface_id, uint32_t method, std::string name = {})
      : interface_id(interface_id), method(method), name(std::move(name)) {}
  uint32_t interface_id = 0;
  uint32_t method = 0;
  std::string name;  // "<interface>::<method>" of a slot that has no method; empty past the table
  bool operator==(const ComCallTrap&) const = default;
};
struct InstructionTrap {
  uint32_t va = 0;
  uint32_t reason = 0;
  bool operator==(const InstructionTrap&) const = default;
};
using TrapRecord = std::variant<std::monostate, UnresolvedImportTrap, IndirectCallTrap, ComCallTrap, InstructionTrap>;

// The exit report's line for a trap, without the newline; none for no trap.
std::optional<std::string> trap_message(const TrapRecord& trap);
// Name("text") with string-literal escapes, or Ordinal(n).
std::string import_name_debug(const ImportName& name);

struct HandlerEnv {
  timespec start;
  GuestArena& arena;
  GuestHeap& heap;
  VirtualAllocator& vmem;
  Win32State& win32;
  uint32_t& last_error;
  const AotImage& aot;
  ImportTable& imports;
  ImportKeyMap& import_keys;
  const ImportRegistry& registry;
  TrapRecord& trap;
  std::optional<RuntimeError>& first_error;
  uint64_t thread_id;
  uint32_t image_base;
  bool trace_imports = false;
  bool unlocked = false;  // the call runs without the state lock: shared state is refused
};

Result<uint32_t, ArenaError> stack_arg(const GuestContext& ctx, const GuestArena& arena, uint32_t i);
Result<Unit, ArenaError> stdcall_return(GuestContext& ctx, const GuestArena& arena, uint32_t n, uint32_t eax);

ImportHandler lookup_import_handler(const ImportRegistry& registry, std::string_view dll, const ImportName& name);
DataImport lookup_data_import(const ImportRegistry& registry, std::string_view dll, const ImportName& name);
std::optional<uint32_t> import_thunk_for(ImportTable& table, ImportKeyMap& keys, const ImportRegistry& registry,
                                         std::string_view dll, const ImportName& name);

// The error path of run_handler, kept out of line and cold.
[[gnu::noinline, gnu::cold]] void handler_failed(HandlerEnv& env, GuestContext& ctx, uint32_t detail,
                                                 HandlerResult& result) noexcept;

// The handler's call; an error stops the thread with HostTrap and `detail`, and becomes its first
// error. Inline: the unlocked import path must not gain a call.
[[gnu::always_inline]] inline void run_handler(HandlerEnv& env, GuestContext& ctx, uint32_t detail,
                                               ImportHandler handler) {
  HandlerResult result;
  try {
    handler(result, env, ctx);
  } catch (const std::exception& e) {
    result.fail(RuntimeError::HandlerFailed{e.what()});
  } catch (...) {
    result.fail(RuntimeError::HandlerFailed{"unknown host exception"});
  }
  if (!result.ok()) [[unlikely]] handler_failed(env, ctx, detail, result);
}

// Calls import `index`'s handler (or traps), with the state lock held by the caller.
void invoke_import(HandlerEnv& env, GuestContext& ctx, uint32_t index) noexcept;

// An import whose handler runs without the state lock, bound once at load and never changed,
// so that it is read without the lock; `last_import` is its fault-report text.
// The most recent import called by any thread, for the fault report: `current` points at the
// text of the call, made once (an unlocked import's own) or written in place (a locked call).
// Calls on two threads at once may leave either text, which the report tolerates.
struct LastImportText {
  size_t length = 0;
  char text[kLastImportCapacity] = {};

  LastImportText() = default;
  LastImportText(std::string_view label) : length(std::min(label.size(), kLastImportCapacity)) {
    label.copy(text, length);
  }
  LastImportText(const char* label) : LastImportText(std::string_view(label)) {}
};
struct LastImport {
  LastImportText written;
  const LastImportText* volatile current = &written;
};
extern LastImport g_last_import;
std::string last_import_text();
// As in a fresh process: no import called yet.
void clear_last_import();

struct UnlockedImport {
  ImportHandler handler = nullptr;
  const LastImportText* last_import = nullptr;  // from intern_last_import
};
// The text kept for the report, alive for the whole process: the report may read it after the
// runtime that bound the import is gone. One copy per distinct text.
const LastImportText* intern_last_import(std::string_view label);
// "{dll}!{name}" or "{dll}!#{ordinal}", cut at the report's capacity, interned.
const LastImportText* last_import_label(std::string_view dll, const ImportName& name);
// The error of such a handler that reached for shared state or guest code all the same.
inline constexpr std::string_view kUnlockedRefusal = "handler running without the state lock reached shared state";
// Calls such a handler as invoke_import would, in line: `env.unlocked` is set.
[[gnu::always_inline]] inline void invoke_unlocked(HandlerEnv& env, GuestContext& ctx, uint32_t index,
                                                   const UnlockedImport& import) noexcept {
  try {
    // Made at load: only the pointer changes.
    g_last_import.current = import.last_import;
    env.unlocked = true;
    run_handler(env, ctx, index, import.handler);
  } catch (...) {
    stop_thread(ctx, ExitReason::HostTrap, index);
  }
}

}  // namespace kavrin
