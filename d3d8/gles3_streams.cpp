// Vertex stream binding: the draw vertex array's attributes pointed at the draw's vertices.
#include "d3d8/gles3_draw.h"

#include <algorithm>

#include "d3d8/shader_asm.h"

namespace kavrin::d3d8 {
namespace {

// Points the draw vertex array's attributes at the vertices a draw will read. bind_vertex_streams
// makes that array current, then goes by the shader's declaration if it has one and by the FVF
// otherwise. Either way a VertexBinding is built first as a cache key, and an equal cached key
// ends the work without further GL calls. Otherwise AttributeWriter sets each attribute, and its
// finish step switches off those left over from earlier draws. The shared state is the backend's
// cache_state, which must stay in step with GL.
constexpr gl::GLenum kFloat = 0x1406;
constexpr gl::GLenum kUnsignedByte = 0x1401;
constexpr gl::GLenum kShort = 0x1402;

// The position type is a three-bit field, not a set of flags: 0x006 is the first blend-weight
// layout, not XYZ together with XYZRHW. Mask it and compare the result.
constexpr uint32_t kFvfPositionMask = 0x00E;
constexpr uint32_t kFvfXyz = 0x002;
constexpr uint32_t kFvfXyzrhw = 0x004;
constexpr uint32_t kFvfNormal = 0x010;
constexpr uint32_t kFvfPsize = 0x020;
constexpr uint32_t kFvfDiffuse = 0x040;
constexpr uint32_t kFvfSpecular = 0x080;

// The format arguments of glVertexAttribPointer. With normalized set, a byte of 255 reaches the
// shader as 1.0; without it, as 255.0.
struct AttributeFormat {
  int components;
  gl::GLenum type;
  bool normalized;
};

// By declaration data type 0-7; D3DCOLOR arrives B, G, R, A and the shaders reorder it.
constexpr std::array<AttributeFormat, 8> kElementFormats = {{
    {1, kFloat, false},
    {2, kFloat, false},
    {3, kFloat, false},
    {4, kFloat, false},
    {4, kUnsignedByte, true},
    {4, kUnsignedByte, false},
    {2, kShort, false},
    {4, kShort, false},
}};

// While an array buffer is bound, GL reads the pointer argument as a byte offset into that buffer.
const void* byte_offset(uint64_t offset) { return reinterpret_cast<const void*>(uintptr_t(offset)); }

// Returns 0, which GL does not hand out as a buffer name, when nothing is bound or the backend has
// no entry for the buffer. In those cases fvf is left untouched.
uint32_t vertex_buffer_name(const Gles3Backend& b, const StreamBinding& stream, uint32_t* fvf = nullptr) {
  if (!stream.buffer) return 0;
  auto it = b.vertex_buffers.find(*stream.buffer);
  if (it == b.vertex_buffers.end()) return 0;
  if (fvf) *fvf = it->second.fvf;
  return it->second.buffer;
}

// The mask of enabled arrays; when unknown every array is disabled first.
uint16_t known_enabled_mask(Gles3Backend& b) {
  if (b.cache_state.enabled_attributes) return *b.cache_state.enabled_attributes;
  // OpenGL ES 3.0 guarantees at least 16 attributes, which is also the width of the mask.
  for (uint32_t i = 0; i < 16; ++i) b.gl.glDisableVertexAttribArray(i);
  b.cache_state.enabled_attributes = uint16_t(0);
  return 0;
}

// Collects one draw's attributes: enabled_ is the mask before the draw and used_ grows with each
// point call. There is no destructor to do the rest, so finish must be called after the last
// attribute.
class AttributeWriter {
 public:
  AttributeWriter(Gles3Backend& b, uint16_t enabled) : b_(b), enabled_(enabled) {}
  void point(uint32_t location, const AttributeFormat& f, uint32_t stride, uint64_t offset) {
    // The location must be below 16 to fit the mask; both binding paths keep to that.
    uint16_t bit = uint16_t(1u << location);
    if (!((enabled_ | used_) & bit)) b_.gl.glEnableVertexAttribArray(location);
    used_ = uint16_t(used_ | bit);
    // GL records the array buffer bound at this moment along with the pointer, so the right buffer
    // has to be bound before point is called.
    b_.gl.glVertexAttribPointer(location, f.components, f.type, f.normalized ? 1 : 0, gl::GLsizei(stride),
                                byte_offset(offset));
  }
  void finish() { disable_unused_attributes(b_, enabled_, used_); }

 private:
  Gles3Backend& b_;
  uint16_t enabled_;
  uint16_t used_ = 0;
};

// Elements that can't be used are skipped, not treated as errors, so the result is true even if no
// attribute was set. The key identifies the declaration by its shader handle.
bool bind_declaration(Gles3Backend& b, const DeviceState& state, const std::vector<VertexElement>& elements,
                      bool fixed_function_inputs, const StreamSource& source, uint64_t base_vertex) {
  VertexBinding binding;
  binding.kind = VertexBinding::Kind::Declaration;
  binding.fixed_function_inputs = fixed_function_inputs;
  binding.vertex_shader = state.vertex_shader;
  binding.base_vertex = base_vertex;
  if (!source.user_data) {
    for (const auto& e : elements) {
      if (e.stream >= kStreamCount || !state.streams[e.stream].buffer) continue;
      binding.streams[e.stream] = {vertex_buffer_name(b, state.streams[e.stream]), state.streams[e.stream].stride};
    }
    if (b.cache_state.vertex_binding == binding) return true;
  }

  AttributeWriter writer(b, known_enabled_mask(b));
  for (const auto& e : elements) {
    // These bounds protect the stream array, the format table and the 16-bit attribute mask, in
    // that order.
    if (e.stream >= kStreamCount || e.type >= kElementFormats.size() || e.reg >= 16) continue;
    uint32_t buffer = 0, stride = 0;
    uint64_t offset = 0;
    // User data replaces stream 0 alone; elements of other streams still read the buffers set on
    // the device.
    if (e.stream == 0 && source.user_data) {
      buffer = source.buffer;
      stride = source.stride;
      offset = source.offset;
    } else {
      const StreamBinding& stream = state.streams[e.stream];
      buffer = vertex_buffer_name(b, stream);
      if (buffer == 0) continue;
      stride = stream.stride;
    }
    int location = fixed_function_inputs ? fixed_function_location(e.reg) : int(e.reg);
    if (location < 0) continue;
    b.gl.glBindBuffer(gl::kArrayBuffer, buffer);
    // With stride 24, base vertex 10 and an element at byte 12, the offset is 24 * 10 + 12 = 252.
    // A streaming upload at 4096 makes it 4348.
    writer.point(uint32_t(location), kElementFormats[e.type], stride,
                 uint64_t(stride) * base_vertex + offset + e.offset);
  }
  writer.finish();
  // The streaming buffer's offset moves with every upload, so such a binding is never reused.
  if (source.user_data) {
    b.cache_state.vertex_binding.reset();
  } else {
    b.cache_state.vertex_binding = binding;
  }
  return true;
}

bool bind_fvf(Gles3Backend& b, const DeviceState& state, const StreamSource& source, uint64_t base_vertex) {
  VertexBinding binding;
  binding.kind = VertexBinding::Kind::Fvf;
  uint32_t fvf = state.vertex_shader;
  if (source.user_data) {
    binding.buffer = source.buffer;
    // GL takes a stride of 0 to mean tightly packed, so 0 is raised to 1.
    binding.stride = std::max<uint32_t>(source.stride, 1);
    // The start includes the upload's offset, so the key tells two uploads to the same streaming
    // buffer apart.
    binding.start = base_vertex * binding.stride + source.offset;
  } else {
    uint32_t created_fvf = 0;
    binding.buffer = vertex_buffer_name(b, state.streams[0], &created_fvf);
    if (binding.buffer == 0) return false;
    // With no FVF set, the one the vertex buffer was created with describes the layout.
    if (fvf == 0) fvf = created_fvf;
    binding.stride = std::max<uint32_t>(state.streams[0].stride, 1);
    binding.start = base_vertex * binding.stride;
  }
  binding.vertex_shader = fvf;
  if (b.cache_state.vertex_binding == binding) return true;

  AttributeWriter writer(b, known_enabled_mask(b));
  b.gl.glBindBuffer(gl::kArrayBuffer, binding.buffer);
  // An FVF fixes the order of the fields, so offset has to advance past each one present, even if
  // no attribute reads it. For 0x112 the position is at 0, the normal at 12 and the texture
  // coordinates at 24.
  uint64_t offset = binding.start;
  uint32_t stride = binding.stride;
  uint32_t position = fvf & kFvfPositionMask;
  if (position == kFvfXyz) {
    writer.point(0, {3, kFloat, false}, stride, offset);
    offset += 12;
  } else if (position == kFvfXyzrhw) {
    writer.point(0, {4, kFloat, false}, stride, offset);
    offset += 16;
  } else if (position != 0) {
    // XYZB1..XYZB5: x, y, z and the first weight; the other weights are skipped.
    writer.point(0, {4, kFloat, false}, stride, offset);
    // For 0x006 this gives 4 * (4 + 0) = 16 bytes, and for 0x00A, with three weights, 4 * (4 + 2)
    // = 24.
    offset += 4 * (4 + (position - 6) / 2);
  }
  if (fvf & kFvfNormal) {
    writer.point(1, {3, kFloat, false}, stride, offset);
    offset += 12;
  }
  if (fvf & kFvfPsize) offset += 4;
  if (fvf & kFvfDiffuse) {
    writer.point(2, {4, kUnsignedByte, true}, stride, offset);
    offset += 4;
  }
  if (fvf & kFvfSpecular) {
    writer.point(3, {4, kUnsignedByte, true}, stride, offset);
    offset += 4;
  }
  uint32_t sets = std::min<uint32_t>((fvf >> 8) & 0xF, 4);
  for (uint32_t j = 0; j < sets; ++j) {
    // Two bits per set, from bit 16 up, choose its size. For 0x00010200 there are two sets: code 1
    // gives the first three floats and code 0 gives the second two.
    static constexpr int kComponents[4] = {2, 3, 4, 1};
    int n = kComponents[(fvf >> (16 + 2 * j)) & 3];
    writer.point(4 + j, {n, kFloat, false}, stride, offset);
    offset += 4 * uint64_t(n);
  }
  writer.finish();
  b.cache_state.vertex_binding = binding;
  return true;
}

}  // namespace

// The results match the locations bind_fvf uses, so both paths feed the same fixed-function
// inputs. Register 8, for example, goes to location 5.
int fixed_function_location(uint32_t reg) {
  switch (reg) {
    case 0: return 0;   // position
    case 3: return 1;   // normal
    case 5: return 2;   // diffuse
    case 6: return 3;   // specular
    case 7:
    case 8:
    case 9:
    case 10: return int(reg) - 3;  // texture coordinates 0-3
    default: return -1;
  }
}

// An array left enabled would still be fetched from its old buffer. With enabled 0b0111 and used
// 0b0101, only array 1 is switched off. The used mask then becomes the cached one, so its arrays
// must already be enabled.
void disable_unused_attributes(Gles3Backend& b, uint16_t enabled, uint16_t used) {
  for (uint32_t i = 0; i < 16; ++i)
    if (((enabled >> i) & 1) && !((used >> i) & 1)) b.gl.glDisableVertexAttribArray(i);
  b.cache_state.enabled_attributes = used;
}

bool bind_vertex_streams(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders,
                         const StreamSource& source, uint64_t base_vertex) {
  if (b.cache_state.vertex_array != b.draw_vertex_array) {
    b.gl.glBindVertexArray(b.draw_vertex_array);
    b.cache_state.vertex_array = b.draw_vertex_array;
    // Both live in the vertex array object.
    b.cache_state.element_buffer.reset();
    b.cache_state.vertex_binding.reset();
  }
  if (shaders.vertex_elements) {
    // Without function tokens the fixed-function vertex stage reads the declaration's registers.
    bool fixed_function_inputs = !shaders.vertex_function.has_value();
    return bind_declaration(b, state, *shaders.vertex_elements, fixed_function_inputs, source, base_vertex);
  }
  return bind_fvf(b, state, source, base_vertex);
}

}  // namespace kavrin::d3d8
