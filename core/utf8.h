// UTF-8 and UTF-16, one rule for everything that reads text: validation, lossy decoding shared by
// the PE reader and the runtime's guest string reads, the conversions between UTF-8 and UTF-16,
// and trimming of command-line values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavrin {

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::span<const uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Each maximal invalid subpart becomes one U+FFFD; valid sequences are kept as they are.
std::string utf8_lossy(const uint8_t* data, size_t size);

// Each maximal invalid subpart of the bytes becomes one U+FFFD.
std::u16string utf8_to_utf16(std::span<const uint8_t> bytes);
// Unpaired surrogates become U+FFFD (EF BF BD).
std::string utf16_to_utf8(std::u16string_view units);

// Without leading and trailing Unicode White_Space (ASCII 9-13 and 32, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kavrin
