// The per-DLL handler tables' rows registered, and the failures of their typed entries recorded.
#include "runtime/win32/table.h"

#include <utility>

namespace kavrin::win32 {

void register_table(ImportRegistry& registry, std::string_view dll, std::span<const Row> rows) {
  for (const Row& row : rows) {
    if (row.handler != nullptr) {
      registry_insert(registry, make_import_key(dll, row.name), row.handler);
      if (row.unlocked) registry.unlocked.insert(row.handler);
      if (row.entry != nullptr) registry.unlocked_entries.insert_or_assign(row.handler, row.entry);
    } else if (row.data != nullptr) {
      registry_insert_data(registry, make_import_key(dll, row.name), row.data);
    }
  }
}

namespace detail {

namespace {

// The exception being handled, recorded as the adapters record it; anything else leaves to
// run_handler, which records it as every handler's.
void record_current(HandlerResult& result, HandlerEnv&, GuestContext&) {
  try {
    throw;
  } catch (const GuestFault& f) {
    result.fail(f.error);
  } catch (HandlerFault& f) {
    result.fail(std::move(f.error));
  }
}

}  // namespace

void typed_entry_failed(HandlerEnv& env, GuestContext& ctx, uint32_t index) noexcept {
  try {
    run_handler(env, ctx, index, &record_current);
  } catch (...) {
    stop_thread(ctx, ExitReason::HostTrap, index);
  }
}

}  // namespace detail

}  // namespace kavrin::win32
