// Direct3D 8 structures as the game lays them out in guest memory (little-endian, 4-byte fields,
// no padding) and their host counterparts. Readers take the record's exact size; writers build the
// whole guest image first and write it at once, so they write all of it or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "d3d8/backend.h"
#include "d3d8/guest_memory.h"
#include "d3d8/state.h"

namespace kavrin {

struct PresentParameters {
  uint32_t back_buffer_width = 0;
  uint32_t back_buffer_height = 0;
  uint32_t back_buffer_format = 0;
  uint32_t back_buffer_count = 0;
  uint32_t multi_sample_type = 0;
  uint32_t swap_effect = 0;
  uint32_t device_window = 0;
  uint32_t windowed = 0;
  uint32_t enable_auto_depth_stencil = 0;
  uint32_t auto_depth_stencil_format = 0;
  uint32_t flags = 0;
  uint32_t refresh_rate = 0;
  uint32_t presentation_interval = 0;
  bool operator==(const PresentParameters&) const = default;
};

// One set of state records for the whole library: the device state's own.
using d3d8::Light;
using d3d8::Material;
using d3d8::Matrix;  // _11, _12, ... _44
using d3d8::Viewport;
using ColorValue = d3d8::Vec4;  // r, g, b, a
using Vector3 = d3d8::Vec3;

struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refresh_rate = 0;
  uint32_t format = 0;
  bool operator==(const DisplayMode&) const = default;
};

inline constexpr uint32_t kPresentParametersSize = 52;
inline constexpr uint32_t kRectSize = 16;
inline constexpr uint32_t kViewportSize = 24;
inline constexpr uint32_t kMatrixSize = 64;
inline constexpr uint32_t kMaterialSize = 68;
inline constexpr uint32_t kLightSize = 104;
inline constexpr uint32_t kCapsSize = 212;
inline constexpr uint32_t kDisplayModeSize = 16;

// D3DCAPS8 as 53 words in guest order.
using Caps8 = std::array<uint32_t, kCapsSize / 4>;

MemResult<PresentParameters> read_present_parameters(const GuestMemory& memory, uint32_t address);
MemResult<D3dRect> read_rect(const GuestMemory& memory, uint32_t address);
MemResult<Viewport> read_viewport(const GuestMemory& memory, uint32_t address);
MemResult<Unit> write_viewport(const Viewport& viewport, GuestMemory& memory, uint32_t address);
MemResult<Matrix> read_matrix(const GuestMemory& memory, uint32_t address);
MemResult<Unit> write_matrix(const Matrix& matrix, GuestMemory& memory, uint32_t address);
MemResult<Material> read_material(const GuestMemory& memory, uint32_t address);
MemResult<Unit> write_material(const Material& material, GuestMemory& memory, uint32_t address);
MemResult<Light> read_light(const GuestMemory& memory, uint32_t address);
MemResult<Unit> write_light(const Light& light, GuestMemory& memory, uint32_t address);
MemResult<Unit> write_display_mode(const DisplayMode& mode, GuestMemory& memory, uint32_t address);
MemResult<Unit> write_caps(const Caps8& caps, GuestMemory& memory, uint32_t address);

// The capabilities the system reports; the texture limits follow the backend (at least 256).
Caps8 reported_caps(uint32_t device_type, uint32_t max_texture_size);

}  // namespace kavrin
