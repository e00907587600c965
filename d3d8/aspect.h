// The --aspect option: how the presented frame fills the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrin::d3d8 {

enum class AspectMode : uint8_t { Ratio4x3 = 0, Ratio16x9 = 1, Stretch = 2 };

// "4:3"/"4x3", "16:9"/"16x9", "stretch"/"fill", ASCII case ignored, surrounding Unicode white
// space allowed; none for anything else.
std::optional<AspectMode> parse_aspect_mode(std::string_view text);

}  // namespace kavrin::d3d8
