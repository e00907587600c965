// Binding the executable's imports: each address-table slot gets its import's thunk, or the
// cell of a data import.
#include "runtime/runtime.h"

namespace kavrin {

// Walks the image's imports in order and fills each address-table slot with the thunk address for
// the import's index, or with the cell its maker returns for a data import. The index i ties
// everything together: rs.imports, both row tables and unlocked_imports are read by it, so
// rs.imports must be empty on entry.
Result<Unit, RuntimeError> bind_imports(RuntimeState& rs, const PeImage& pe) {
  for (size_t i = 0; i < pe.imports.size(); ++i) {
    const PeImport& imp = pe.imports[i];
    uint32_t slot_value = import_thunk_address(i);
    if (DataImport make = lookup_data_import(rs.registry, imp.dll, imp.name)) {
      DataImportEnv env{rs.arena, rs.heap, rs.win32->state()};
      auto cell = make(env);
      if (!cell) return err(cell.error());
      slot_value = *cell;
    }
    auto written = arena_write_u32_force(rs.arena, imp.iat_va, slot_value);
    if (!written) return err(RuntimeError::Arena{written.error()});
    ImportHandler handler = lookup_import_handler(rs.registry, imp.dll, imp.name);
    // When a DLL and name are imported twice, the first index stays. The DLL is matched in lower
    // case, the name exactly as written.
    rs.import_keys.try_emplace(ImportKey{ascii_lower(imp.dll), imp.name}, i);
    rs.imports.push_back(ImportEntry{imp.dll, imp.name, handler});
  }
  rs.framed_import_rows.assign(rs.imports.size(), ImportRow{call_import, nullptr});
  // Only import_rows is changed below; framed_import_rows keeps call_import for every import.
  rs.import_rows = rs.framed_import_rows;
  // Traced calls keep the frame: the trace line is written there.
  if (rs.win32->traces_imports()) return Unit{};
  rs.unlocked_imports.resize(rs.imports.size());
  for (size_t i = 0; i < rs.imports.size(); ++i) {
    const ImportEntry& entry = rs.imports[i];
    if (entry.handler == nullptr || !rs.registry.unlocked.contains(entry.handler)) continue;
    const LastImportText* label = last_import_label(entry.dll, entry.name);
    rs.unlocked_imports[i] = UnlockedImport{entry.handler, label};
    if (auto typed = rs.registry.unlocked_entries.find(entry.handler); typed != rs.registry.unlocked_entries.end()) {
      rs.import_rows[i] = ImportRow{typed->second, label};
    }
  }
  return Unit{};
}

}  // namespace kavrin
