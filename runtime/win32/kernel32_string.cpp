// kernel32's ANSI string functions: byte strings of at most 4,095 bytes. Unlike Windows they
// catch no faults: a bad pointer stops the thread.
#include "runtime/win32/kernel32_string.h"

#include <algorithm>
#include <string>

#include "core/ascii.h"
#include "runtime/win32/guest_text.h"

namespace kavrin::kernel32 {

namespace {

std::string lstr(const Call& call, uint32_t address) { return raw_cstr(call, address, kLstrLimit); }

void write_with_nul(const Call& call, uint32_t address, std::string text) {
  text.push_back('\0');
  call.write_bytes(address, text.data(), text.size());
}

}  // namespace

uint32_t lstrlenA(Call& call, uint32_t s) {
  if (s == 0) return 0;
  return static_cast<uint32_t>(lstr(call, s).size());
}

uint32_t lstrcpyA(Call& call, uint32_t dst, uint32_t src) {
  write_with_nul(call, dst, lstr(call, src));
  return dst;
}

uint32_t lstrcatA(Call& call, uint32_t dst, uint32_t src) {
  const std::string head = lstr(call, dst);
  write_with_nul(call, dst + static_cast<uint32_t>(head.size()), lstr(call, src));
  return dst;
}

// A plain byte order of the ASCII-folded strings, without the locale rules of Windows.
int32_t lstrcmpiA(Call& call, uint32_t a, uint32_t b) {
  const std::string x = lstr(call, a), y = lstr(call, b);
  auto fold = [](char c) { return static_cast<uint8_t>(ascii_lower(c)); };
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (fold(x[i]) != fold(y[i])) return fold(x[i]) < fold(y[i]) ? -1 : 1;
  }
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

}  // namespace kavrin::kernel32
