// The C runtime's printf and scanf engines: the input holds the format, the scanned text and
// the guest memory the arguments come from (words pointing back into that memory, so that %s,
// %n and the scanf stores reach it).
#include <cstring>
#include <string_view>

#include "runtime/text/format.h"
#include "runtime/text/guest_view.h"
#include "runtime/text/scan.h"

namespace {

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kSize = 0x2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // format \0 scanned-text \0 memory
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t a = std::min(all.find('\0'), size);
  const std::string_view format = all.substr(0, a);
  const std::string_view rest = a < size ? all.substr(a + 1) : std::string_view();
  const size_t b = std::min(rest.find('\0'), rest.size());
  const std::string_view input = rest.substr(0, b);
  const std::string_view memory = b < rest.size() ? rest.substr(b + 1) : std::string_view();

  kavrin::text::FlatView view(kBase, kSize);
  auto& bytes = view.bytes();
  if (!memory.empty()) std::memcpy(bytes.data() + kSize / 2, memory.data(), std::min<size_t>(memory.size(), kSize / 2));
  // Arguments: words at the start, each a pointer into the second half or a raw value.
  for (uint32_t i = 0; i < 64; ++i) {
    const uint8_t m = i < memory.size() ? uint8_t(memory[i]) : 0;
    const uint32_t word = (m & 0x80) ? m * 0x01010101u : kBase + kSize / 2 + (m & 0x7F) * 8;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  auto formatted = kavrin::text::format_guest(view, format, kBase, 4096);
  if (formatted && formatted->text.size() > 4096) std::abort();
  (void)kavrin::text::scan_guest(view, input, format, kBase);
  (void)kavrin::text::parse_integer(input, uint8_t(size) % 40);
  (void)kavrin::text::float_prefix(input);
  return 0;
}
