// The draw path of the OpenGL ES 3.0 backend: the offscreen target every draw renders into and
// its read-back, the GL state and program a draw needs, and the vertex attributes it reads.
#pragma once

#include <cstdint>
#include <optional>

#include "d3d8/backend.h"
#include "d3d8/gles3.h"
#include "d3d8/state.h"

namespace kavrin::d3d8 {

// GL bindings through the value cache: no call when the cache already holds the value.
void bind_framebuffer(Gles3Backend& backend, uint32_t framebuffer);
void activate_texture_unit(Gles3Backend& backend, uint32_t unit);

// Makes the offscreen target exist at width x height (0 counts as 1, each side clamped to what
// the driver can hold) and leaves its framebuffer bound.
void ensure_offscreen_target(Gles3Backend& backend, uint32_t width, uint32_t height);
// The colour contents, GL row 0 first (the game's top row: every program flips y); none before
// a target exists.
std::optional<Rgba8Image> read_back_frame(Gles3Backend& backend);

// Makes the program of the current state current and sets the GL state and uniforms it reads.
// False when no program can be made: the draw is skipped.
bool prepare_draw_program(Gles3Backend& backend, const DeviceState& state, const ActiveShaders& shaders);

// Where stream 0 comes from: the device's vertex buffer, or the streaming buffer holding a
// DrawPrimitiveUP's vertices.
struct StreamSource {
  bool user_data = false;
  uint32_t buffer = 0;
  uint32_t stride = 0;
  uint64_t offset = 0;
};

// Points the attributes at the draw's vertices, by the declaration when the vertex shader has
// one, else by the FVF. False when an FVF draw has no usable stream 0.
bool bind_vertex_streams(Gles3Backend& backend, const DeviceState& state, const ActiveShaders& shaders,
                         const StreamSource& source, uint64_t base_vertex);
void disable_unused_attributes(Gles3Backend& backend, uint16_t enabled, uint16_t used);

// Direct3D values as GL takes them; anything unknown gets the default of its table.
uint32_t gl_compare_func(uint32_t d3d_cmp);
uint32_t gl_blend_factor(uint32_t d3d_blend);
uint32_t gl_blend_equation(uint32_t d3d_blend_op);
uint32_t gl_stencil_op(uint32_t d3d_stencil_op);
uint32_t gl_wrap_mode(uint32_t d3d_address);
uint32_t gl_mag_filter(uint32_t d3d_filter);
uint32_t gl_min_filter(uint32_t min_filter, uint32_t mip_filter, bool mipmapped);
// The fixed-function vertex stage's location of a declaration register, -1 when it reads none.
int fixed_function_location(uint32_t reg);

// A 4x4 inverse, the identity when the matrix is singular.
Matrix inverse_matrix(const Matrix& m);

}  // namespace kavrin::d3d8
