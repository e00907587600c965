// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial value and final complement all ones).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrin {

// Running CRC-32, fed piece by piece; value() of nothing fed is 0.
class Crc32 {
 public:
  void update(const void* data, size_t size);
  uint32_t value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

uint32_t crc32(const void* data, size_t size);

}  // namespace kavrin
