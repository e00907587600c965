// UTF-8 helpers: lossy decoding shared by the PE reader and the runtime's guest string reads,
// and trimming of command-line values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrin {

// Each maximal invalid subpart becomes one U+FFFD; valid sequences are kept as they are.
std::string utf8_lossy(const uint8_t* data, size_t size);

// Without leading and trailing Unicode White_Space (ASCII 9-13 and 32, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kavrin
