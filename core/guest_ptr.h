// A guest pointer typed by what it points at, the one parameter shape for pointer arguments of
// the Win32 handlers and the COM methods: the address, and a whole-structure read and write
// through whatever view of guest memory the caller has (it needs `read_bytes` and `write_bytes`).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kavrin {

// T = void: only the address.
template <typename T>
struct Ptr {
  uint32_t address = 0;

  bool null() const { return address == 0; }
  template <typename Memory>
  T read(const Memory& memory) const
    requires(!std::is_void_v<T>)
  {
    T value;
    auto bytes = memory.read_bytes(address, sizeof(T));
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
  // The whole structure is checked writable before anything is written.
  template <typename Memory>
  void write(const Memory& memory, const T& value) const
    requires(!std::is_void_v<T>)
  {
    memory.write_bytes(address, &value, sizeof(T));
  }
};

}  // namespace kavrin
