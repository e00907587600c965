#include "runtime/win32/table.h"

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

}  // namespace kavrin::win32
