// The registry is empty: every key is missing.
#include "runtime/win32/errors.h"
#include "runtime/win32/extra.h"

namespace kavrin::advapi32 {

uint32_t RegOpenKeyA(Call& call, uint32_t, uint32_t, Ptr<uint32_t> phkResult) {
  if (!phkResult.null()) phkResult.write(call, 0);
  return kErrorFileNotFound;
}

uint32_t RegQueryValueExA(Call&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return kErrorFileNotFound;
}

}  // namespace kavrin::advapi32
