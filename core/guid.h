// A Windows GUID as the guest holds it: 16 bytes, Data1 to Data3 little-endian. Interface ids are
// compared whole, never by their first word.
#pragma once

#include <array>
#include <cstdint>

namespace kavrin {

using Guid = std::array<uint8_t, 16>;

constexpr Guid make_guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  Guid g{};
  for (int i = 0; i < 4; ++i) g[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = d4[i];
  return g;
}

inline constexpr Guid kIidUnknown = make_guid(0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});

}  // namespace kavrin
