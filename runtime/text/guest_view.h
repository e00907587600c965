// Guest memory as the text engines see it: checked reads and writes, nothing else. The runtime
// hands them the arena; tests and fuzzing hand them a flat buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/arena_error.h"
#include "core/guest_map.h"

namespace kavrin::text {

using ViewResult = Result<Unit, ArenaError>;

class GuestView {
 public:
  virtual ~GuestView() = default;
  // The bytes of [address, address + length) when every page of it is committed.
  virtual Result<std::span<const uint8_t>, ArenaError> read(uint32_t address, uint64_t length) const = 0;
  // Checks the whole range writable, then writes.
  virtual ViewResult write(uint32_t address, std::span<const uint8_t> bytes) = 0;
};

// One run of readable and writable guest memory at a fixed address; everything else unmapped.
class FlatView : public GuestView {
 public:
  FlatView(uint32_t base, size_t size) : base_(base), bytes_(size, 0) {}
  Result<std::span<const uint8_t>, ArenaError> read(uint32_t address, uint64_t length) const override;
  ViewResult write(uint32_t address, std::span<const uint8_t> bytes) override;

  uint32_t base() const { return base_; }
  uint32_t end() const { return base_ + static_cast<uint32_t>(bytes_.size()); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  uint8_t* at(uint32_t address) { return bytes_.data() + (address - base_); }

 private:
  ArenaResult check(uint32_t address, uint64_t length) const;
  uint32_t base_;
  std::vector<uint8_t> bytes_;
};

Result<uint32_t, ArenaError> read_u32(const GuestView& view, uint32_t address);
Result<uint64_t, ArenaError> read_u64(const GuestView& view, uint32_t address);
// Stores the low `size` bytes (1, 2, 4 or 8) of the value, little-endian.
ViewResult write_le(GuestView& view, uint32_t address, uint64_t value, uint32_t size);

// The bytes of a guest C string as they stand (no UTF-8 check), read page by page: up to the
// first zero byte, or up to `max_bytes` bytes when that comes first. Without either within the
// first `limit` bytes: the unterminated-string error; an uncommitted page read: unmapped.
Result<std::string, ArenaError> read_raw_cstr(const GuestView& view, uint32_t address, uint64_t limit,
                                              uint64_t max_bytes = UINT64_MAX);
// The same for 16-bit units, one unit at a time.
Result<std::u16string, ArenaError> read_wide_cstr(const GuestView& view, uint32_t address, uint64_t limit,
                                                  uint64_t max_units = UINT64_MAX);

}  // namespace kavrin::text
