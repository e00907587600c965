// The Direct3D library's only way into guest memory: checked reads and writes, guest heap blocks,
// reserved regions and write watching. The runtime implements it over its arena, heap and
// virtual allocator; errors come back as the runtime's own texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kavrin {

template <typename T>
using MemResult = Result<T, std::string>;

class GuestMemory {
 public:
  virtual ~GuestMemory() = default;

  // Reads need every page of the range committed; a length of 0 reads nothing.
  virtual MemResult<std::span<const uint8_t>> slice(uint32_t address, uint64_t length) const = 0;
  virtual MemResult<std::vector<uint8_t>> read_vec(uint32_t address, uint64_t length) const = 0;
  virtual MemResult<Unit> read_into(uint32_t address, std::span<uint8_t> destination) const = 0;
  virtual MemResult<uint32_t> read_u32(uint32_t address) const = 0;
  virtual MemResult<int32_t> read_i32(uint32_t address) const = 0;
  virtual MemResult<float> read_f32(uint32_t address) const = 0;
  // Writes need every page committed and writable; a failed write changes nothing.
  virtual MemResult<Unit> write_bytes(uint32_t address, std::span<const uint8_t> bytes) = 0;
  virtual MemResult<Unit> write_u32(uint32_t address, uint32_t value) = 0;
  virtual MemResult<Unit> write_i32(uint32_t address, int32_t value) = 0;
  virtual MemResult<Unit> write_f32(uint32_t address, float value) = 0;
  virtual MemResult<Unit> zero_bytes(uint32_t address, uint64_t length) = 0;
  virtual MemResult<uint32_t> alloc_guest(uint64_t size, bool zero) = 0;
  virtual MemResult<Unit> free_guest(uint32_t address) = 0;
  // (base, usable size): the size rounded up to whole host pages, reserved in 64 KiB steps.
  virtual MemResult<std::pair<uint32_t, uint64_t>> reserve_region(uint64_t size) = 0;
  virtual MemResult<Unit> release_region(uint32_t address, uint64_t length) = 0;
  virtual bool watch_writes(uint32_t address, uint64_t length) = 0;
  // None when the range is not watched; else whether it was written since it was watched.
  virtual std::optional<bool> is_written(uint32_t address, uint64_t length) const = 0;
  virtual void unwatch_writes(uint32_t address, uint64_t length) = 0;
};

}  // namespace kavrin
