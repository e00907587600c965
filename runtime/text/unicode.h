// UTF-8 and UTF-16 conversions of the code-page functions and the printf engine's wide forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kavrin::text {

// Each maximal invalid subpart of the bytes becomes one U+FFFD.
std::u16string utf8_to_utf16(std::span<const uint8_t> bytes);
// Unpaired surrogates become U+FFFD (EF BF BD).
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace kavrin::text
