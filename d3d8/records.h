// Host records of the device and its surfaces, held by the context under their handles.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "d3d8/shader_asm.h"
#include "d3d8/state.h"
#include "d3d8/types.h"

namespace kavrin {

// Plain state for the objects of a device: surfaces, textures, buffers, shaders and the device
// itself. Records refer to one another by 32-bit handle, not by pointer, so a reader has to look
// the handle up. A texture lists its level surfaces, and a level surface points back through its
// container, so both sides must be changed together. Nothing here enforces that or the reference
// counts; the structs have no methods.
struct SurfaceContainer {
  uint32_t texture = 0;
  uint32_t level = 0;
};

struct LockRect {
  bool partial = false;
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

struct SurfaceRecord {
  uint32_t device = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  uint32_t usage = 0;
  uint32_t pool = 0;
  uint32_t multisample = 0;
  // Pairs the owning texture's handle with this surface's index in that texture's levels.
  std::optional<SurfaceContainer> container;
  std::vector<uint8_t> host_bytes;
  // Starts at 0, whereas texture, buffer and device records start at 1.
  uint32_t ref_count = 0;
  std::optional<uint32_t> guest_object;
  bool locked = false;
  uint32_t lock_flags = 0;
  LockRect lock_rect;
  std::optional<uint32_t> staging;
  uint64_t staging_size = 0;
  bool staging_is_region = false;
  bool staging_watched = false;
  bool staging_in_sync = false;
  bool uploaded = false;
  uint8_t written_unlocks = 0;
  uint64_t palette_generation = 0;
};

struct TextureRecord {
  std::vector<uint32_t> levels;  // surface handles, level 0 first
  uint32_t ref_count = 1;
  uint32_t guest_object = 0;
  uint32_t device = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t usage = 0;
  uint32_t format = 0;
  uint32_t pool = 0;
  uint32_t priority = 0;
  uint32_t lod = 0;
};

struct BufferRecord {
  std::vector<uint8_t> host_bytes;
  std::optional<uint32_t> staging;
  bool locked = false;
  uint32_t lock_offset = 0;
  uint32_t lock_size = 0;
  uint32_t lock_flags = 0;
  uint32_t ref_count = 1;
  uint32_t guest_object = 0;
  uint32_t device = 0;
  uint32_t length = 0;
  uint32_t usage = 0;
  uint32_t format = 0;  // FVF of a vertex buffer, D3DFORMAT of an index buffer
  uint32_t pool = 0;
  uint32_t priority = 0;
};

struct VertexShaderRecord {
  std::vector<uint32_t> declaration;
  std::vector<d3d8::VertexElement> elements;
  std::vector<uint32_t> function;  // empty when created without one
  uint32_t usage = 0;
};

struct PixelShaderRecord {
  std::vector<uint32_t> function;
};

struct DeviceRecord {
  d3d8::DeviceState state;
  // Size of a D3DGAMMARAMP: 3 channels x 256 entries x 2 bytes = 1536. The parentheses select the
  // count-and-value constructor; braces would list two elements.
  std::vector<uint8_t> gamma_ramp = std::vector<uint8_t>(1536, 0);
  std::optional<uint32_t> auto_depth_stencil;
  std::unordered_map<uint32_t, VertexShaderRecord> vertex_shaders;
  std::unordered_map<uint32_t, PixelShaderRecord> pixel_shaders;
  std::unordered_map<uint32_t, d3d8::StateBlock> state_blocks;
  // Neutral start values for a union (OR with 0) and an intersection (AND with all ones).
  std::array<uint32_t, 2> clip_status = {0, 0xFFFFFFFF};
  uint32_t ref_count = 1;
  uint32_t guest_object = 0;
  uint32_t direct3d = 0;
  std::array<uint32_t, 4> creation_parameters{};
  PresentParameters present_parameters;
  uint32_t back_buffer = 0;
  // Starts in a different range from next_pixel_shader, so the first handles of the two kinds
  // differ.
  uint32_t next_vertex_shader = 0x10000001;
  uint32_t next_pixel_shader = 0x20000001;
  uint32_t next_state_block = 1;
  bool cursor_visible = true;
};

}  // namespace kavrin
