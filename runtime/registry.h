// What the runtime serves: the import registry, filled from the per-DLL handler tables.
#pragma once

#include "runtime/imports.h"

namespace kavrin {

void register_kernel32_handlers(ImportRegistry& registry);
void register_msvcrt_handlers(ImportRegistry& registry);
void register_user32_handlers(ImportRegistry& registry);
void register_dinput8_com_handlers(ImportRegistry& registry);
void register_dsound_handlers(ImportRegistry& registry);
void register_bink_handlers(ImportRegistry& registry);
void register_extra_imports(ImportRegistry& registry);
// All of the above, kernel32 first, then msvcrt, then user32, then the others.
void build_import_registry(ImportRegistry& registry);

}  // namespace kavrin
