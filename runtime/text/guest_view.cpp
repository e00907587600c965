// Checked reads and writes of guest memory for the text engines.
#include "runtime/text/guest_view.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"

namespace kavrin::text {

// The tests run in a fixed order that decides which error comes back: the null guard, then the end
// of the guest space, then the run itself. The sums are 64-bit, so an address near the top cannot
// wrap into a valid one. A zero length passes at an address outside the run.
ArenaResult FlatView::check(uint32_t address, uint64_t length) const {
  if (address < kNullGuardEnd) return err(ArenaError::Unmapped{address});
  if (uint64_t{address} + length > kGuestSpaceSize) return err(ArenaError::Overflow{address, length});
  if (length == 0) return Unit{};
  if (address < base_) return err(ArenaError::Unmapped{address});
  if (uint64_t{address} + length > uint64_t{base_} + bytes_.size()) {
    // Names the first byte that is not mapped: 8 bytes at 0x100C in a run ending at 0x1010 report
    // 0x1010, while an address already past the end reports itself.
    return err(ArenaError::Unmapped{std::max<uint32_t>(address, end())});
  }
  return Unit{};
}

Result<std::span<const uint8_t>, ArenaError> FlatView::read(uint32_t address, uint64_t length) const {
  auto c = check(address, length);
  if (!c) return err(c.error());
  // Returns before the pointer arithmetic, since an accepted empty range may lie below base_,
  // where the subtraction would wrap.
  if (length == 0) return std::span<const uint8_t>{};
  return std::span<const uint8_t>(bytes_.data() + (address - base_), static_cast<size_t>(length));
}

ViewResult FlatView::write(uint32_t address, std::span<const uint8_t> bytes) {
  auto c = check(address, bytes.size());
  if (!c) return c;
  if (!bytes.empty()) std::memcpy(bytes_.data() + (address - base_), bytes.data(), bytes.size());
  return Unit{};
}

Result<uint32_t, ArenaError> read_u32(const GuestView& view, uint32_t address) {
  auto b = view.read(address, 4);
  if (!b) return err(b.error());
  return load_le32(b->data());
}

Result<uint64_t, ArenaError> read_u64(const GuestView& view, uint32_t address) {
  auto b = view.read(address, 8);
  if (!b) return err(b.error());
  return load_le64(b->data());
}

// The size must not exceed 8, the length of the local buffer. For 0x1234 and size 2 the bytes
// stored are 34 12.
ViewResult write_le(GuestView& view, uint32_t address, uint64_t value, uint32_t size) {
  uint8_t bytes[8];
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return view.write(address, {bytes, size});
}

Result<std::string, ArenaError> read_raw_cstr(const GuestView& view, uint32_t address, uint64_t limit,
                                              uint64_t max_bytes) {
  if (address < kNullGuardEnd) return err(ArenaError::Unmapped{address});
  std::string out;
  uint64_t at = address;
  const uint64_t want = std::min(limit, max_bytes);
  while (out.size() < want) {
    if (at >= kGuestSpaceSize) return err(ArenaError::Unmapped{address});
    // Each piece stops at the page end, so a string that ends just before an uncommitted page is
    // still read whole. With 4096-byte pages, a start at 0x1FF0 gives a first piece of 16 bytes.
    uint64_t piece = std::min<uint64_t>(kGuestPageSize - at % kGuestPageSize, want - out.size());
    auto bytes = view.read(static_cast<uint32_t>(at), piece);
    if (!bytes) return err(bytes.error());
    const auto* p = reinterpret_cast<const char*>(bytes->data());
    const void* nul = std::memchr(p, 0, piece);
    if (nul != nullptr) {
      out.append(p, static_cast<const char*>(nul));
      return out;
    }
    out.append(p, piece);
    at += piece;
  }
  // Filling max_bytes counts as success even when limit is the same number. With limit 4 and
  // max_bytes 10, four non-zero bytes end in the error below instead.
  if (out.size() >= max_bytes) return out;
  return err(ArenaError::UnterminatedString{address, limit});
}

Result<std::u16string, ArenaError> read_wide_cstr(const GuestView& view, uint32_t address, uint64_t limit,
                                                  uint64_t max_units) {
  std::u16string out;
  const uint64_t want = std::min(limit, max_units);
  for (uint64_t i = 0; i < want; ++i) {
    // Computed in 64 bits so that a string running to the top of the address range cannot wrap to
    // low addresses.
    uint64_t at = uint64_t{address} + 2 * i;
    if (at + 2 > kGuestSpaceSize) return err(ArenaError::Overflow{address, 2 * (i + 1)});
    auto b = view.read(static_cast<uint32_t>(at), 2);
    if (!b) return err(b.error());
    char16_t unit = static_cast<char16_t>(load_le16(b->data()));
    if (unit == 0) return out;
    out.push_back(unit);
  }
  if (out.size() >= max_units) return out;
  return err(ArenaError::UnterminatedString{address, limit});
}

}  // namespace kavrin::text
