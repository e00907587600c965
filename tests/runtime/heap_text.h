// Heap results as text, so that a failing expectation shows the error or the address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "runtime/heap.h"

namespace kavrin::test {

template <typename T>
std::string text_of(const HeapResult<T>& r) {
  if (!r.ok()) return r.error().message();
  if constexpr (std::is_same_v<T, uint32_t>) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", r.value());
    return buf;
  } else {
    return "ok";
  }
}

}  // namespace kavrin::test
