// The window side of a GL context as the graphics backend sees it: the platform layer makes one
// per window, the backend owns it for as long as it renders there.
#pragma once

#include <cstdint>
#include <utility>

namespace kavrin {

class GlSurface {
 public:
  virtual ~GlSurface() = default;
  virtual std::pair<uint32_t, uint32_t> drawable_size() const = 0;
  virtual void swap_buffers() = 0;
};

// Maps a NUL-terminated GL function name to its address, or null.
using GlProcLookup = void* (*)(const char*);

}  // namespace kavrin
