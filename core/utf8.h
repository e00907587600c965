// Lossy UTF-8 decoding shared by the PE reader and the runtime's guest string reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrin {

// Each maximal invalid subpart becomes one U+FFFD; valid sequences are kept as they are.
std::string utf8_lossy(const uint8_t* data, size_t size);

}  // namespace kavrin
