// kernel32 CloseHandle.
#include "runtime/win32/kernel32_handle.h"

#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_state.h"

namespace kavrin::kernel32 {

// Pseudo-handles are never entries, so they answer as unknown numbers.
uint32_t CloseHandle(Call& call, uint32_t hObject) {
  const bool closed = close_object_handle(call.state(), hObject);
  call.set_last_error(closed ? kErrorSuccess : kErrorInvalidHandle);
  return closed ? 1 : 0;
}

}  // namespace kavrin::kernel32
