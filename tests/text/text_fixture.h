// A flat guest memory for the text engine tests: strings and argument words laid out at
// fixed addresses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text/guest_view.h"

namespace kavrin::text::test {

inline constexpr uint32_t kBase = 0x100000;
inline constexpr uint32_t kArgs = kBase;             // argument words
inline constexpr uint32_t kStrings = kBase + 0x1000;  // strings put() lays out
inline constexpr uint32_t kOut = kBase + 0x8000;      // stores of sscanf and %n

struct Memory {
  FlatView view{kBase, 0x10000};
  uint32_t next_string = kStrings;
  uint32_t next_arg = kArgs;

  uint32_t put(std::string_view s) {
    uint32_t at = next_string;
    std::memcpy(view.at(at), s.data(), s.size());
    *view.at(at + static_cast<uint32_t>(s.size())) = 0;
    next_string += static_cast<uint32_t>(s.size()) + 1;
    return at;
  }
  void arg(uint32_t w) {
    std::memcpy(view.at(next_arg), &w, 4);
    next_arg += 4;
  }
  void arg64(uint64_t w) {
    std::memcpy(view.at(next_arg), &w, 8);
    next_arg += 8;
  }
  void arg_double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    arg64(bits);
  }
  uint32_t u32_at(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, view.at(address), 4);
    return v;
  }
};

}  // namespace kavrin::text::test
