// The text engines' view of the guest arena, and guest C strings read as the bytes they are
// (arena_read_cstr hands out UTF-8 with replacements, which would change lengths and copies).
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/guest_view.h"
#include "runtime/win32/handler.h"

namespace kavrin::win32 {

class ArenaView final : public text::GuestView {
 public:
  explicit ArenaView(GuestArena& arena) : arena_(arena) {}
  Result<std::span<const uint8_t>, ArenaError> read(uint32_t address, uint64_t length) const override;
  text::ViewResult write(uint32_t address, std::span<const uint8_t> bytes) override;

 private:
  GuestArena& arena_;
};

// Up to the zero byte (within `limit`), or the first `max_bytes` bytes when that comes first.
std::string raw_cstr(const Call& call, uint32_t address, uint64_t limit, uint64_t max_bytes = UINT64_MAX);

inline constexpr uint64_t kCrtStringLimit = 65536;
inline constexpr uint64_t kLstrLimit = 4096;

}  // namespace kavrin::win32
