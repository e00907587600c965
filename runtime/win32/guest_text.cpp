// The text engines' view of the guest arena and raw guest C strings.
#include "runtime/win32/guest_text.h"

#include <cstring>

namespace kavrin::win32 {

Result<std::span<const uint8_t>, ArenaError> ArenaView::read(uint32_t address, uint64_t length) const {
  return arena_slice(arena_, address, length);
}

text::ViewResult ArenaView::write(uint32_t address, std::span<const uint8_t> bytes) {
  auto ok = arena_check_writable(arena_, address, bytes.size());
  if (!ok) return ok;
  if (!bytes.empty()) std::memcpy(arena_.host(address), bytes.data(), bytes.size());
  return Unit{};
}

std::string raw_cstr(const Call& call, uint32_t address, uint64_t limit, uint64_t max_bytes) {
  return checked(text::read_raw_cstr(ArenaView(call.env.arena), address, limit, max_bytes));
}

}  // namespace kavrin::win32
