/*
 * Passes the caller's registry by reference through eight registration functions in a fixed
 * sequence, so a later one works on what earlier ones left.
 */
#include "runtime/registry.h"

#include <cstring>

#include "runtime/win32/d3d8.h"

namespace kavrin {

void build_import_registry(ImportRegistry& registry) {
  register_kernel32_handlers(registry);
  register_msvcrt_handlers(registry);
  register_user32_handlers(registry);
  register_dinput8_com_handlers(registry);
  register_dsound_handlers(registry);
  register_bink_handlers(registry);
  register_d3d8_handlers(registry);
  register_extra_imports(registry);
}

}  // namespace kavrin
