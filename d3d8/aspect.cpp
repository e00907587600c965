// The --aspect option's names.
#include "d3d8/aspect.h"

#include <string>

#include "core/ascii.h"
#include "core/utf8.h"

namespace kavrin::d3d8 {

// Returns nullopt when no spelling matches, empty text included. Trimming and lowercasing come
// first, so " 16X9 " gives Ratio16x9; the comparison is otherwise exact.
std::optional<AspectMode> parse_aspect_mode(std::string_view text) {
  const std::string s = ascii_lower(trim_unicode_space(text));
  if (s == "4:3" || s == "4x3") return AspectMode::Ratio4x3;
  if (s == "16:9" || s == "16x9") return AspectMode::Ratio16x9;
  if (s == "stretch" || s == "fill") return AspectMode::Stretch;
  return std::nullopt;
}

}  // namespace kavrin::d3d8
