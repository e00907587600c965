// IDirect3DDevice8 shader methods: vertex and pixel shaders (creation, binding, constants, token
// streams read back), and the stream and index buffer bindings.
#include "d3d8/device.h"

#include <algorithm>
#include <cstring>

namespace kavrin {

namespace {

using d3d8::DeviceState;
using d3d8::Vec4;
using device_methods::fail;
using device_methods::written;

// Serves a guest program's shader and buffer-binding calls on a Direct3D 8 device. The methods
// check their arguments, copy tokens or constants out of guest memory, find the DeviceRecord by
// the call's handle and update its state; the getters run the other way. Created shaders live in
// per-device maps keyed by the number handed to the guest, while binding stores just that number,
// or a buffer's handle, in the DeviceState. A setter whose arguments pass succeeds without effect
// when the device is missing, whereas creation, deletion and token read-back refuse the call.
constexpr uint32_t kTokenLimit = 4096;

// Copies words until the terminator, which is kept as the last token so that a later read-back
// returns a complete stream. A failed read drops what was gathered and returns the error. With
// terminator 0x0000FFFF, the words 5, 6, 0x0000FFFF give three tokens.
MemResult<std::vector<uint32_t>> read_token_stream(GuestMemory& memory, uint32_t address, uint32_t terminator) {
  std::vector<uint32_t> tokens;
  // The cap bounds the work when no terminator turns up: the loop then stops after 4096 words,
  // 16384 bytes, and returns those.
  for (uint32_t i = 0; i < kTokenLimit; ++i) {
    auto word = memory.read_u32(uint32_t(address + 4 * i));
    if (!word) return err(word.error());
    tokens.push_back(*word);
    if (*word == terminator) break;
  }
  return tokens;
}

// Supports a two-call pattern: the guest passes data as 0 to learn the size in bytes, then calls
// again with a buffer. The size word is input (room offered) and output (room needed), so it is
// read before it is overwritten. Three tokens need 12 bytes; a guest offering 8 gets kEInvalidArg,
// with 12 in the size word and no token written.
MethodResult write_shader_tokens(GuestMemory& memory, const std::vector<uint32_t>& tokens, uint32_t data,
                                 uint32_t size_pointer) {
  auto size = memory.read_u32(size_pointer);
  if (!size) return fail(size.error());
  const uint64_t need = uint64_t(tokens.size()) * 4;
  // Written before the room is judged, so a guest whose buffer is too small still learns what to
  // allocate.
  auto w = memory.write_u32(size_pointer, uint32_t(need));
  if (!w) return fail(w.error());
  if (data == 0) return kD3dOk;
  if (*size < need) return kEInvalidArg;
  return written(memory.write_bytes(data, std::span(reinterpret_cast<const uint8_t*>(tokens.data()), need)), kD3dOk);
}

// Shared body of both constant setters; pixel picks the register file and its limit. When the
// device is missing or no register falls in range, the call succeeds without reading guest memory.
MethodResult set_shader_constants(D3dCall& call, uint32_t start, uint32_t address, uint32_t count, bool pixel) {
  D3d8Context& ctx = call.ctx;
  const uint32_t handle = call.handle;
  if (address == 0) return kD3dErrInvalidCall;
  const uint32_t limit = pixel ? d3d8::kPsConstantCount : d3d8::kVsConstantCount;
  if (find_device(ctx, handle) == nullptr) return kD3dOk;
  const uint32_t n = d3d8::constant_count_in_range(start, count, limit);
  if (n == 0) return kD3dOk;
  // From here n, not the caller's count, sizes both the vector and the guest read, so registers
  // left out of n are not fetched. Each register moves as 16 raw bytes; three of them take 48.
  std::vector<Vec4> values(n);
  auto read = call.memory.read_into(address, std::span(reinterpret_cast<uint8_t*>(values.data()), size_t(n) * 16));
  if (!read) return fail(read.error());
  DeviceState& state = find_device(ctx, handle)->state;
  if (pixel) {
    d3d8::set_ps_constants(state, start, values);
  } else {
    d3d8::set_vs_constants(state, start, values);
  }
  return kD3dOk;
}

// Returns the full count asked for, where the setter trims it. Registers past the end of the file
// read as zero: with a limit of 96, start 94 and count 4, the first two entries come from
// registers 94 and 95 and the last two stay zero. The block is gathered first and reaches guest
// memory in one write.
MethodResult get_shader_constants(D3dCall& call, uint32_t start, uint32_t address, uint32_t count, bool pixel) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (address == 0 || d == nullptr) return kD3dErrInvalidCall;
  const uint32_t limit = pixel ? d3d8::kPsConstantCount : d3d8::kVsConstantCount;
  // More registers than the file holds is a caller error, not a huge write.
  if (count > limit) return kD3dErrInvalidCall;
  std::vector<Vec4> out(count, Vec4{});
  for (uint32_t k = 0; k < count; ++k) {
    // Summed in 64 bits so that a huge start cannot wrap round to a valid register: 0xFFFFFFFF
    // plus 1 gives 0x100000000, which fails the limit test, where 32 bits would give register 0.
    const uint64_t r = uint64_t(start) + k;
    if (r < limit) out[k] = pixel ? d->state.ps_constants[r] : d->state.vs_constants[r];
  }
  return written(
      call.memory.write_bytes(address, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size() * 16)),
      kD3dOk);
}

// GetVertexShaderDeclaration and GetVertexShaderFunction: a vertex shader's token stream.
MethodResult read_back_vertex_shader(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size, bool declaration) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // size is the guest address of the size word, not a byte count, so 0 here means a null pointer.
  if (size == 0 || d == nullptr) return kD3dErrInvalidCall;
  auto it = d->vertex_shaders.find(shader);
  if (it == d->vertex_shaders.end()) return kD3dErrInvalidCall;
  return write_shader_tokens(call.memory, declaration ? it->second.declaration : it->second.function, data, size);
}

// The guest object of a bound buffer (one reference more), or 0.
uint32_t bound_buffer_object(std::unordered_map<uint32_t, BufferRecord>& buffers, std::optional<uint32_t> bound) {
  if (!bound) return 0;
  auto b = buffers.find(*bound);
  // A binding holds the buffer's handle, so the buffer may have left the map since it was bound.
  // That case reports 0 and adds no reference.
  if (b == buffers.end()) return 0;
  // COM getters hand out an owned reference, so the guest has to call Release on the object it
  // receives.
  b->second.ref_count += 1;
  return b->second.guest_object;
}

}  // namespace

namespace com_device {

// Vertex shaders.

MethodResult CreateVertexShader(D3dCall& call, uint32_t declaration, uint32_t function, uint32_t handle_out,
                                uint32_t usage) {
  if (declaration == 0 || handle_out == 0) return kD3dErrInvalidCall;
  // Direct3D 8 ends a declaration with 0xFFFFFFFF and shader code with 0x0000FFFF, so the two
  // streams need different terminators.
  auto tokens = read_token_stream(call.memory, declaration, 0xFFFFFFFF);
  if (!tokens) return fail(tokens.error());
  // A declaration that does not parse is refused before a handle is spent. The raw tokens are kept
  // beside the parsed elements, since GetVertexShaderDeclaration has to return them word for word.
  auto elements = d3d8::parse_vertex_declaration(*tokens);
  if (!elements) return kD3dErrInvalidCall;
  std::vector<uint32_t> function_tokens;
  // The function is optional: 0 makes a shader with a declaration only, and its stored token list
  // stays empty.
  if (function != 0) {
    auto read = read_token_stream(call.memory, function, 0x0000FFFF);
    if (!read) return fail(read.error());
    function_tokens = std::move(*read);
  }
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return kD3dErrInvalidCall;
  // Steps of two keep each handle on the same parity as the first one. Deleting a shader does not
  // give its number back.
  const uint32_t shader = d->next_vertex_shader;
  d->next_vertex_shader += 2;
  d->vertex_shaders[shader] =
      VertexShaderRecord{std::move(*tokens), std::move(*elements), std::move(function_tokens), usage};
  return written(call.memory.write_u32(handle_out, shader), kD3dOk);
}

// The value is not checked against vertex_shaders here. In Direct3D 8 it may also be an FVF code
// for fixed-function vertices, which that map does not hold.
MethodResult SetVertexShader(D3dCall& call, uint32_t shader) {
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_vertex_shader(d->state, shader);
  return kD3dOk;
}

// Without a device the guest still gets a defined 0 and a success code.
MethodResult GetVertexShader(D3dCall& call, uint32_t shader_out) {
  if (shader_out == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  return written(call.memory.write_u32(shader_out, d == nullptr ? 0 : d->state.vertex_shader), kD3dOk);
}

MethodResult DeleteVertexShader(D3dCall& call, uint32_t shader) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  // erase returns how many entries it removed, so an unknown handle, or a second delete of the
  // same one, is refused.
  if (d == nullptr || d->vertex_shaders.erase(shader) == 0) return kD3dErrInvalidCall;
  // Unbinding here keeps the state from naming a handle that no longer has a record.
  if (d->state.vertex_shader == shader) d->state.vertex_shader = 0;
  return kD3dOk;
}

MethodResult SetVertexShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count) {
  return set_shader_constants(call, start, data, count, false);
}

MethodResult GetVertexShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count) {
  return get_shader_constants(call, start, data, count, false);
}

MethodResult GetVertexShaderDeclaration(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size) {
  return read_back_vertex_shader(call, shader, data, size, true);
}

MethodResult GetVertexShaderFunction(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size) {
  return read_back_vertex_shader(call, shader, data, size, false);
}

// The vertex streams and the index buffer bound for draws.

MethodResult SetStreamSource(D3dCall& call, uint32_t stream, uint32_t buffer, uint32_t stride) {
  if (stream > 15) return kD3dErrInvalidCall;
  // Stays empty for a null buffer, which is how the guest unbinds the stream.
  std::optional<uint32_t> binding;
  if (buffer != 0) {
    auto b = object_of(call.memory, buffer, kIidVertexBuffer8);
    // Three outcomes are told apart: a failed read is passed on, an object of another interface is
    // an invalid call, and a match yields the handle to bind.
    if (!b) return fail(b.error());
    if (!*b) return kD3dErrInvalidCall;
    binding = *b;
  }
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) {
    d3d8::set_stream_source(d->state, stream, d3d8::StreamBinding{binding, stride});
  }
  return kD3dOk;
}

// The stride is reported only together with a live buffer: a stream bound with stride 24 whose
// buffer has gone reads back as object 0, stride 0. stride_out may be null, buffer_out may not.
MethodResult GetStreamSource(D3dCall& call, uint32_t stream, uint32_t buffer_out, uint32_t stride_out) {
  if (stream >= 16 || buffer_out == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  uint32_t object = 0, stride = 0;
  if (d != nullptr) {
    object = bound_buffer_object(call.ctx.vertex_buffers, d->state.streams[stream].buffer);
    if (object != 0) stride = d->state.streams[stream].stride;
  }
  auto wr = call.memory.write_u32(buffer_out, object);
  if (!wr) return fail(wr.error());
  if (stride_out != 0) return written(call.memory.write_u32(stride_out, stride), kD3dOk);
  return kD3dOk;
}

// Works like SetStreamSource for the single index binding. base_vertex is stored even when the
// buffer is null.
MethodResult SetIndices(D3dCall& call, uint32_t buffer, uint32_t base_vertex) {
  std::optional<uint32_t> binding;
  if (buffer != 0) {
    auto b = object_of(call.memory, buffer, kIidIndexBuffer8);
    if (!b) return fail(b.error());
    if (!*b) return kD3dErrInvalidCall;
    binding = *b;
  }
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) {
    d3d8::set_indices(d->state, d3d8::IndexBinding{binding, base_vertex});
  }
  return kD3dOk;
}

// Mirrors GetStreamSource, with the base vertex in place of the stride, and likewise adds a
// reference to the buffer it returns.
MethodResult GetIndices(D3dCall& call, uint32_t buffer_out, uint32_t base_vertex_out) {
  if (buffer_out == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  uint32_t object = 0, base = 0;
  if (d != nullptr) {
    object = bound_buffer_object(call.ctx.index_buffers, d->state.index_binding.buffer);
    if (object != 0) base = d->state.index_binding.base_vertex;
  }
  auto wr = call.memory.write_u32(buffer_out, object);
  if (!wr) return fail(wr.error());
  if (base_vertex_out != 0) return written(call.memory.write_u32(base_vertex_out, base), kD3dOk);
  return kD3dOk;
}

// Pixel shaders, and the patch methods, which draw nothing.

MethodResult CreatePixelShader(D3dCall& call, uint32_t function, uint32_t handle_out) {
  // Unlike in CreateVertexShader the function is required here, and its tokens are stored without
  // being parsed.
  if (function == 0 || handle_out == 0) return kD3dErrInvalidCall;
  auto tokens = read_token_stream(call.memory, function, 0x0000FFFF);
  if (!tokens) return fail(tokens.error());
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr) return kD3dErrInvalidCall;
  // Pixel shaders have their own counter and map, so a pixel and a vertex shader may carry the
  // same number without clashing.
  const uint32_t shader = d->next_pixel_shader;
  d->next_pixel_shader += 2;
  d->pixel_shaders[shader] = PixelShaderRecord{std::move(*tokens)};
  return written(call.memory.write_u32(handle_out, shader), kD3dOk);
}

MethodResult SetPixelShader(D3dCall& call, uint32_t shader) {
  if (DeviceRecord* d = find_device(call.ctx, call.handle)) d3d8::set_pixel_shader(d->state, shader);
  return kD3dOk;
}

MethodResult GetPixelShader(D3dCall& call, uint32_t shader_out) {
  if (shader_out == 0) return kD3dErrInvalidCall;
  DeviceRecord* d = find_device(call.ctx, call.handle);
  return written(call.memory.write_u32(shader_out, d == nullptr ? 0 : d->state.pixel_shader), kD3dOk);
}

// Follows DeleteVertexShader: an unknown handle is refused, and a bound one falls back to 0 when
// its shader goes.
MethodResult DeletePixelShader(D3dCall& call, uint32_t shader) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (d == nullptr || d->pixel_shaders.erase(shader) == 0) return kD3dErrInvalidCall;
  if (d->state.pixel_shader == shader) d->state.pixel_shader = 0;
  return kD3dOk;
}

MethodResult SetPixelShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count) {
  return set_shader_constants(call, start, data, count, true);
}

MethodResult GetPixelShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count) {
  return get_shader_constants(call, start, data, count, true);
}

// Uses the same size-query pattern as the vertex shader read-backs, through write_shader_tokens;
// size is again an address.
MethodResult GetPixelShaderFunction(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size) {
  DeviceRecord* d = find_device(call.ctx, call.handle);
  if (size == 0 || d == nullptr) return kD3dErrInvalidCall;
  auto it = d->pixel_shaders.find(shader);
  if (it == d->pixel_shaders.end()) return kD3dErrInvalidCall;
  return write_shader_tokens(call.memory, it->second.function, data, size);
}

// The patch methods ignore their arguments. The success code lets a guest that checks results
// carry on.
MethodResult DrawRectPatch(D3dCall&, uint32_t, uint32_t, uint32_t) { return kD3dOk; }
MethodResult DrawTriPatch(D3dCall&, uint32_t, uint32_t, uint32_t) { return kD3dOk; }
MethodResult DeletePatch(D3dCall&, uint32_t) { return kD3dOk; }

}  // namespace com_device

}  // namespace kavrin
