// The import registry, binding of the import table, the handler call and per-thread traps.
#include "runtime/imports.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>


namespace kavrin {

// Finds, binds and runs imported functions. A registry lookup supplies the handler,
// import_thunk_for appends it to the import table, and the entry's index gives both the thunk
// address and the argument with which invoke_import later finds it again. A call first records its
// label in g_last_import, which all threads share, then may trace its stack words, then runs the
// handler. Failures do not propagate: they stop the guest thread and, where possible, leave a trap
// record or a first error behind.
LastImport g_last_import{};

// Does no case folding, so the key's DLL must already be lower-cased, as the lookups here do;
// otherwise equal imports would land under different hashes.
size_t ImportKeyHash::operator()(const ImportKey& key) const {
  size_t h = std::hash<std::string>()(key.dll);
  // The extra bit sits above the 16-bit ordinal: ordinal 5 is hashed as 0x10005.
  size_t n = key.name.is_ordinal() ? std::hash<uint32_t>()(0x10000u | key.name.ordinal())
                                   : std::hash<std::string>()(key.name.name());
  return h ^ (n + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// Only the DLL is folded; function names stay case-sensitive. The key is a named one even if the
// text looks like a number.
ImportKey make_import_key(std::string_view dll, std::string_view name) {
  return ImportKey{ascii_lower(dll), ImportName{std::string(name)}};
}

std::string import_name_debug(const ImportName& name) {
  if (name.is_ordinal()) return "Ordinal(" + std::to_string(name.ordinal()) + ")";
  std::string out = "Name(\"";
  for (unsigned char c : name.name()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

std::optional<std::string> trap_message(const TrapRecord& trap) {
  char buf[128];
  if (const auto* t = std::get_if<UnresolvedImportTrap>(&trap)) {
    return "Trap: unresolved import #" + std::to_string(t->index) + " (" + t->dll + "!" +
           import_name_debug(t->name) + ")";
  }
  if (const auto* t = std::get_if<IndirectCallTrap>(&trap)) {
    std::snprintf(buf, sizeof buf, "Trap: unresolved indirect call target 0x%08x", t->va);
    return std::string(buf);
  }
  if (const auto* t = std::get_if<ComCallTrap>(&trap)) {
    std::snprintf(buf, sizeof buf, "Trap: unimplemented COM call interface=%u method=%u", t->interface_id,
                  t->method);
    if (t->name.empty()) return std::string(buf);
    return std::string(buf) + " (" + t->name + ")";
  }
  if (const auto* t = std::get_if<InstructionTrap>(&trap)) {
    std::snprintf(buf, sizeof buf, "Trap: unhandled instruction at 0x%08x (reason=%u)", t->va, t->reason);
    return std::string(buf);
  }
  return std::nullopt;
}

// Arguments start just above the return address: with esp 0x1000, argument 2 is read at 0x1000 + 4
// + 8 = 0x100C. Valid only before the return helper moves esp.
Result<uint32_t, ArenaError> stack_arg(const GuestContext& ctx, const GuestArena& arena, uint32_t i) {
  uint32_t esp = ctx.gpr[kEsp];
  uint64_t offset = 4 + 4 * static_cast<uint64_t>(i);
  // 0x3FFFFFFE is the largest index whose offset, 0xFFFFFFFC, still fits in 32 bits. The sum with
  // esp is made in 64 bits, so it cannot wrap to a low address.
  if (i == 0xFFFFFFFF || i > 0x3FFFFFFE || esp + offset > 0xFFFFFFFFull) {
    return err(ArenaError::Overflow{esp, offset + 4});
  }
  uint32_t address = esp + static_cast<uint32_t>(offset);
  uint32_t value;
  // Every argument of every import comes through here: the plain bit test first, the error only
  // when it fails.
  if (arena_is_committed(arena, address, 4)) {
    std::memcpy(&value, arena.host(address), 4);
    return value;
  }
  auto checked = arena_check_mapped(arena, address, 4);
  if (!checked) return err(checked.error());
  std::memcpy(&value, arena.host(address), 4);
  return value;
}

// Pops the return address and n argument words: n = 3 adds 16 to esp, n = 0 only 4. Registers
// change only after every check has passed, so an error leaves the context as it was.
Result<Unit, ArenaError> stdcall_return(GuestContext& ctx, const GuestArena& arena, uint32_t n, uint32_t eax) {
  uint32_t esp = ctx.gpr[kEsp];
  auto checked = arena_check_mapped(arena, esp, 4);
  if (!checked) return err(checked.error());
  uint32_t ret;
  std::memcpy(&ret, arena.host(esp), 4);
  uint64_t pop = 4 + 4 * static_cast<uint64_t>(n);
  if (n > 0x3FFFFFFE || esp + pop > 0xFFFFFFFFull) return err(ArenaError::Overflow{esp, pop});
  ctx.eip = ret;
  ctx.gpr[kEsp] = esp + static_cast<uint32_t>(pop);
  ctx.gpr[kEax] = eax;
  return Unit{};
}

void registry_insert(ImportRegistry& registry, ImportKey key, ImportHandler handler) {
  registry.handlers.insert_or_assign(std::move(key), handler);
}

void registry_insert_data(ImportRegistry& registry, ImportKey key, DataImport make) {
  registry.data.insert_or_assign(std::move(key), make);
}

ImportHandler lookup_import_handler(const ImportRegistry& registry, std::string_view dll, const ImportName& name) {
  // Skips building a key, with its string copies, when nothing is registered.
  if (registry.handlers.empty()) return nullptr;
  auto it = registry.handlers.find(ImportKey{ascii_lower(dll), name});
  return it == registry.handlers.end() ? nullptr : it->second;
}

DataImport lookup_data_import(const ImportRegistry& registry, std::string_view dll, const ImportName& name) {
  if (registry.data.empty()) return nullptr;
  auto it = registry.data.find(ImportKey{ascii_lower(dll), name});
  return it == registry.data.end() ? nullptr : it->second;
}

// Asking twice for the same import gives the same thunk, whatever the case of the DLL name. An
// unregistered name or a full table gives none and adds nothing.
std::optional<uint32_t> import_thunk_for(ImportTable& table, ImportKeyMap& keys, const ImportRegistry& registry,
                                         std::string_view dll, const ImportName& name) {
  ImportKey key{ascii_lower(dll), name};
  auto found = keys.find(key);
  if (found != keys.end()) return import_thunk_address(found->second);
  ImportHandler handler = lookup_import_handler(registry, dll, name);
  if (handler == nullptr) return std::nullopt;
  // One more entry would get a thunk address at or past the end of the thunk range.
  if (table.size() >= kMaxImports) return std::nullopt;
  // The index is the size before the append; the key map must hold this same position, since the
  // thunk address is computed from it (index 2 lies 8 bytes past the base).
  uint64_t index = table.size();
  table.push_back(ImportEntry{std::string(dll), name, handler});
  keys.emplace(std::move(key), index);
  return import_thunk_address(index);
}

namespace {

// Joins the parts and cuts them at the capacity, without a terminator: readers must go by length.
// "a.dll", "!" and "Foo" give length 9.
void put_label(LastImportText& out, std::string_view dll, std::string_view tail, std::string_view more) {
  volatile char* text = out.text;
  size_t n = 0;
  for (std::string_view part : {dll, tail, more}) {
    for (size_t i = 0; i < part.size() && n < kLastImportCapacity; ++i) text[n++] = part[i];
  }
  out.length = n;
}

void write_label(LastImportText& out, std::string_view dll, const ImportName& name) {
  if (name.is_ordinal()) {
    // Exactly fits the longest case, "!#65535" and its terminator, so the length snprintf returns
    // is never that of a cut text.
    char number[8];
    int len = std::snprintf(number, sizeof number, "!#%u", unsigned{name.ordinal()});
    put_label(out, dll, std::string_view(number, static_cast<size_t>(len)), {});
  } else {
    put_label(out, dll, "!", name.name());
  }
}

// Runs on every locked import call: written in place, nothing allocated.
void write_last_import(const std::string& dll, const ImportName& name) {
  write_label(g_last_import.written, dll, name);
  // An unlocked import may have left the pointer on its own interned text.
  g_last_import.current = &g_last_import.written;
}

// Gives 0 for a word that cannot be read, so tracing a call with a bad stack does not fail it.
uint32_t trace_word(const GuestArena& arena, uint32_t esp, uint32_t offset) {
  uint64_t address = static_cast<uint64_t>(esp) + offset;
  if (address + 4 > kGuestSpaceSize) return 0;
  if (!arena_check_mapped(arena, static_cast<uint32_t>(address), 4)) return 0;
  uint32_t value;
  std::memcpy(&value, arena.host(static_cast<uint32_t>(address)), 4);
  return value;
}

}  // namespace

// Needs result.error to be set. A CallbackStopped error with exit_reason still 0 is handled like
// any other failure.
void handler_failed(HandlerEnv& env, GuestContext& ctx, uint32_t detail, HandlerResult& result) noexcept {
  // Guest code the handler ran ended the thread, or longjmped out: it goes on as that code left it.
  if (std::holds_alternative<RuntimeError::CallbackStopped>(result.error->kind) && ctx.exit_reason != 0) return;
  stop_thread(ctx, ExitReason::HostTrap, detail);
  try {
    // The earliest error is kept; later ones are dropped.
    if (!env.first_error) env.first_error = std::move(result.error);
  } catch (...) {
    // The thread is stopped all the same; only the report loses the text.
  }
}

std::string last_import_text() {
  // The pointer is read once, so length and text come from the same label even if another thread
  // makes a call meanwhile.
  const LastImportText& last = *g_last_import.current;
  size_t n = last.length;
  // Clamped because a locked call may be rewriting the label during this read.
  return std::string(last.text, n < kLastImportCapacity ? n : kLastImportCapacity);
}

void invoke_import(HandlerEnv& env, GuestContext& ctx, uint32_t index) noexcept {
  try {
    // There is no entry to name here, so the trap carries an empty DLL, ordinal 0 and the index
    // itself.
    if (index >= env.imports.size()) {
      stop_thread(ctx, ExitReason::HostTrap, index);
      env.trap = UnresolvedImportTrap{"", ImportName{uint16_t{0}}, index};
      return;
    }
    const ImportEntry& entry = env.imports[index];
    const std::string& dll = entry.dll;
    const ImportName& name = entry.name;
    ImportHandler handler = entry.handler;
    // Done before the handler check and the handler, so that a fault or a trap in this call is
    // reported under its own name.
    write_last_import(dll, name);
    if (env.trace_imports) {
      uint32_t esp = ctx.gpr[kEsp];
      char words[64];
      // Offset 0 holds the return address; the four words from 4 on are shown whether or not the
      // function takes that many.
      std::snprintf(words, sizeof words, "(0x%08x, 0x%08x, 0x%08x, 0x%08x)", trace_word(env.arena, esp, 4),
                    trace_word(env.arena, esp, 8), trace_word(env.arena, esp, 12), trace_word(env.arena, esp, 16));
      std::string line = "[import] " + dll + "!" + import_name_debug(name) + words + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // An entry without a handler does no harm until it is called; only then does the thread trap.
    if (handler == nullptr) {
      stop_thread(ctx, ExitReason::HostTrap, index);
      env.trap = UnresolvedImportTrap{dll, name, index};
      return;
    }
    // The handler goes by value, and entry, dll and name are not used afterwards: a handler that
    // appends to env.imports may move the entries.
    run_handler(env, ctx, index, handler);
  } catch (...) {
    // Nothing may unwind into generated code.
    stop_thread(ctx, ExitReason::HostTrap, index);
  }
}

// Zero length is enough to make the text read as empty; the old bytes stay.
void clear_last_import() {
  g_last_import.written.length = 0;
  g_last_import.current = &g_last_import.written;
}

const LastImportText* intern_last_import(std::string_view label) {
  static std::mutex lock;
  // The transparent comparison lets find take the string_view without allocating a string.
  static std::map<std::string, LastImportText, std::less<>> texts;  // nodes never move
  std::lock_guard<std::mutex> held(lock);
  auto it = texts.find(label);
  if (it == texts.end()) it = texts.emplace(std::string(label), LastImportText(label)).first;
  return &it->second;
}

// Built by the same writer as a locked call's label, so both read alike. Names that differ only
// past the cut share one text.
const LastImportText* last_import_label(std::string_view dll, const ImportName& name) {
  LastImportText label;
  write_label(label, dll, name);
  return intern_last_import(std::string_view(label.text, label.length));
}

}  // namespace kavrin
