// The GLES 3.0 backend behind GraphicsBackend: buffers, texture levels, draws, clears and present.
#include "d3d8/gles3_backend.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>

#include "d3d8/device.h"
#include "d3d8/gles3_draw.h"

namespace kavrin::d3d8 {
namespace {

constexpr gl::GLenum kTexture2D = 0x0DE1;
constexpr gl::GLenum kTextureBaseLevel = 0x813C;
constexpr gl::GLenum kTextureMaxLevel = 0x813D;
constexpr gl::GLenum kUnpackAlignment = 0x0CF5;
constexpr gl::GLenum kRgba8 = 0x8058;
constexpr gl::GLenum kRgba = 0x1908;
constexpr gl::GLenum kUnsignedByte = 0x1401;
constexpr gl::GLenum kDxt1 = 0x83F1;
constexpr gl::GLenum kDxt3 = 0x83F2;
constexpr gl::GLenum kDxt5 = 0x83F3;
constexpr gl::GLenum kStaticDraw = 0x88E4;
constexpr gl::GLenum kDynamicDraw = 0x88E8;
constexpr gl::GLenum kStreamDraw = 0x88E0;
// The write bit 0x02 together with the unsynchronized bit 0x20: the driver does not wait for draws
// that still read the buffer, so the caller must know that the mapped bytes are not in use.
constexpr gl::GLbitfield kMapUnsynchronizedWrite = 0x22;
constexpr uint32_t kUsageDynamic = 0x200;
constexpr uint32_t kFormatIndex32 = 102;
// The four characters are packed with the first in the lowest byte: 0x31545844 is 44 58 54 31 in
// memory order, the ASCII text DXT1.
constexpr uint32_t kFourccDxt1 = 0x31545844;
constexpr uint32_t kFourccDxt3 = 0x33545844;

// A start later than now gives 0, because a negative count cast to uint64_t would become a huge
// value and ruin the sums it is added to.
uint64_t elapsed_us(Clock::time_point start) {
  auto now = Clock::now();
  if (now < start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

// Only when the perf line is on.
std::optional<Clock::time_point> perf_start(const Gles3Backend& b) {
  if (!b.perf_enabled) return std::nullopt;
  return Clock::now();
}

// Stops at the largest value instead of wrapping, so that a bounds check on offset plus size
// cannot pass by overflow: an offset of 2^64-2 plus 4 would wrap to 2 and look in range, but here
// it yields 2^64-1.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The element-buffer binding belongs to the bound vertex array: known only inside the draw one.
void note_element_buffer(Gles3Backend& b, uint32_t name) {
  // Resetting means unknown, not unbound, so the next indexed draw compares unequal and binds its
  // buffer again.
  if (b.cache_state.vertex_array && *b.cache_state.vertex_array == b.draw_vertex_array)
    b.cache_state.element_buffer = name;
  else
    b.cache_state.element_buffer.reset();
}

// Writes a range with an unsynchronized mapping when allowed and possible, else glBufferSubData.
void write_range(const GlFunctions& gl, gl::GLenum target, uint64_t offset, std::span<const uint8_t> data,
                 bool mapped) {
  // A failed mapping is no error here: a null pointer falls through to glBufferSubData, which
  // writes the same bytes with the driver's usual ordering against earlier draws. The target must
  // already have the right buffer bound.
  if (mapped && gl.glMapBufferRange && gl.glUnmapBuffer) {
    void* p = gl.glMapBufferRange(target, gl::GLintptr(offset), gl::GLsizeiptr(data.size()), kMapUnsynchronizedWrite);
    if (p) {
      if (!data.empty()) std::memcpy(p, data.data(), data.size());
      gl.glUnmapBuffer(target);
      return;
    }
  }
  gl.glBufferSubData(target, gl::GLintptr(offset), gl::GLsizeiptr(data.size()), data.data());
}

// Pointers into one vertex or index buffer record, so that the upload templates can treat both
// kinds alike. They stay valid while the record is in its map, since an unordered_map does not
// move its elements when it grows.
struct BufferSlot {
  uint32_t* name;
  uint32_t* format;
  uint64_t* size;
  uint32_t* usage_hint;
};

// The two record types differ in what they call the format word: fvf for vertex buffers, format
// for index buffers. The choice is made at compile time, since neither type needs to have the
// other's field.
template <typename Record>
BufferSlot slot_of(Record& r) {
  if constexpr (std::is_same_v<Record, VertexBufferRecord>)
    return {&r.buffer, &r.fvf, &r.size, &r.usage_hint};
  else
    return {&r.buffer, &r.format, &r.size, &r.usage_hint};
}

// Replaces the whole content of a buffer and creates the GL buffer on first use of the handle. It
// is also the fallback of the range updates, so it has to cope with any earlier size or usage
// hint. Size and hint in the record are kept equal to what GL was last told, because later updates
// decide from them whether the storage can be reused.
template <typename Record>
void full_upload(Gles3Backend& b, std::unordered_map<uint32_t, Record>& map, gl::GLenum target, uint32_t handle,
                 std::span<const uint8_t> data, uint32_t format, uint32_t usage) {
  const GlFunctions& gl = b.gl;
  auto it = map.find(handle);
  if (it == map.end()) {
    uint32_t name = 0;
    gl.glGenBuffers(1, &name);
    it = map.emplace(handle, Record{}).first;
    *slot_of(it->second).name = name;
  }
  BufferSlot e = slot_of(it->second);
  *e.format = format;
  const uint64_t length = data.size();
  // Dynamic data gets new storage on every full upload, even at the same size: the driver can
  // leave the old storage to draws still in flight rather than wait for them.
  if (usage & kUsageDynamic) {
    *e.size = length;
    *e.usage_hint = kDynamicDraw;
    gl.glBindBuffer(target, *e.name);
    gl.glBufferData(target, gl::GLsizeiptr(length), data.data(), kDynamicDraw);
  } else if (length != 0 && length == *e.size) {
    uint32_t old_hint = *e.usage_hint;
    *e.usage_hint = kStaticDraw;
    gl.glBindBuffer(target, *e.name);
    if (old_hint == kStaticDraw)
      gl.glBufferSubData(target, 0, gl::GLsizeiptr(length), data.data());
    else
      gl.glBufferData(target, gl::GLsizeiptr(length), data.data(), kStaticDraw);
  } else {
    *e.size = length;
    *e.usage_hint = kStaticDraw;
    gl.glBindBuffer(target, *e.name);
    gl.glBufferData(target, gl::GLsizeiptr(length), data.data(), kStaticDraw);
  }
  // Binding an index buffer changed the current vertex array, so the cache has to hear of it. The
  // vertex buffer binding is not part of that state and needs no note.
  if (target == gl::kElementArrayBuffer) {
    note_element_buffer(b, *e.name);
    ++b.perf.ib_up;
  } else {
    ++b.perf.vb_up;
  }
}

// Uploads just a changed range when the existing storage matches, else the whole content. The
// caller therefore passes both: whole must be the complete buffer with the change already in it,
// and range the same bytes that whole holds at offset.
template <typename Record>
void range_update(Gles3Backend& b, std::unordered_map<uint32_t, Record>& map, gl::GLenum target, uint32_t handle,
                  std::span<const uint8_t> whole, uint64_t offset, std::span<const uint8_t> range, uint32_t format,
                  uint32_t usage, bool no_overwrite) {
  auto it = map.find(handle);
  if (it == map.end()) return full_upload(b, map, target, handle, whole, format, usage);
  BufferSlot e = slot_of(it->second);
  *e.format = format;
  const bool dynamic = usage & kUsageDynamic;
  const uint32_t wanted_hint = dynamic ? kDynamicDraw : kStaticDraw;
  // The record must describe storage of the same size and hint, and the range must lie inside it.
  // An empty range also leads to a full upload, not to a skipped one.
  if (range.empty() || *e.size != whole.size() || *e.usage_hint != wanted_hint ||
      saturating_add(offset, range.size()) > *e.size)
    return full_upload(b, map, target, handle, whole, format, usage);
  const GlFunctions& gl = b.gl;
  // Without the no-overwrite promise, draws already issued may still read the dynamic buffer. A
  // range covering all of it goes to full_upload for new storage, and a smaller one through
  // glBufferSubData, which keeps those draws' data intact.
  if (dynamic && !no_overwrite) {
    if (offset == 0 && range.size() == whole.size()) return full_upload(b, map, target, handle, whole, format, usage);
    gl.glBindBuffer(target, *e.name);
    gl.glBufferSubData(target, gl::GLintptr(offset), gl::GLsizeiptr(range.size()), range.data());
  } else {
    gl.glBindBuffer(target, *e.name);
    // The unsynchronized mapping is permitted only when the caller promised no_overwrite. A static
    // buffer without that promise gets glBufferSubData through the same function.
    write_range(gl, target, offset, range, no_overwrite);
  }
  if (target == gl::kElementArrayBuffer) {
    note_element_buffer(b, *e.name);
    ++b.perf.ib_up;
  } else {
    ++b.perf.vb_up;
  }
}

// Makes unit 0 active and binds the texture there, through the cache.
void bind_on_unit0(Gles3Backend& b, uint32_t name) {
  activate_texture_unit(b, 0);
  if (b.cache_state.bound_textures[0] != name) {
    b.gl.glBindTexture(kTexture2D, name);
    b.cache_state.bound_textures[0] = name;
  }
}

// Works on whichever unit is active, so it must follow bind_on_unit0 with no change of unit
// between them. The cache then holds a known 0, and the next user of unit 0 binds its texture
// afresh.
void unbind_unit0(Gles3Backend& b) {
  b.gl.glBindTexture(kTexture2D, 0);
  b.cache_state.bound_textures[0] = 0u;
}

void note_upload_time(Gles3Backend& b, std::optional<Clock::time_point> start, uint32_t w, uint32_t h) {
  // No start time means that perf counting is off, and then the largest-size figures are left
  // alone as well.
  if (!start) return;
  b.perf.max_tex_width = std::max(b.perf.max_tex_width, w);
  b.perf.max_tex_height = std::max(b.perf.max_tex_height, h);
  b.perf.upload_us += elapsed_us(*start);
}

bool offscreen_ready(const Gles3Backend& b) { return b.offscreen_framebuffer != 0; }

// Called after the GL draw, so draws given up earlier are not counted. The total runs regardless
// of the perf setting because exit_statistics reports it, while b.perf starts over with each
// printed line.
void count_draw(Gles3Backend& b, std::optional<Clock::time_point> start, bool up) {
  ++b.total_draw_calls;
  ++b.perf.draws;
  if (up) ++b.perf.up_draws;
  if (start) b.perf.draw_us += elapsed_us(*start);
}

// Gives a stream buffer new storage of the same size once per frame, so that the next frame can
// write from offset 0 without touching bytes the GPU may still read. A stream not written this
// frame is left alone. For the index stream this changes the element binding of the current vertex
// array, so present_frame binds vertex array 0 first.
void orphan_stream(const GlFunctions& gl, StreamBuffer& s) {
  if (!s.used_this_frame) return;
  s.write_offset = 0;
  s.used_this_frame = false;
  if (s.storage_size == 0) return;
  gl.glBindBuffer(s.target, s.buffer);
  gl.glBufferData(s.target, gl::GLsizeiptr(s.storage_size), nullptr, kStreamDraw);
  gl.glBindBuffer(s.target, 0);
}

// Converting a double outside the int32_t range is undefined behaviour in C++, so NaN and both
// ends are handled before the cast.
int32_t rounded_side(double v) {
  double r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

void print_perf_line(Gles3Backend& b, Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - b.perf_window_start).count();
  const PerfCounters& p = b.perf;
  // The floor of one millisecond keeps the division finite when the window is extremely short.
  double fps = p.frames / std::max(seconds, 0.001);
  std::fprintf(stderr,
               "[kavrin-perf] fps=%.1f frames=%u draws=%u up_draws=%u tex_full=%u tex_sub=%u tex_skip=%u "
               "tex_new=%u vb_up=%u ib_up=%u progs=%u max_tex=%ux%u ms(tex=%.1f draw=%.1f swap=%.1f prog=%.1f)\n",
               fps, p.frames, p.draws, p.up_draws, p.tex_full, p.tex_sub, p.tex_skip, p.tex_new, p.vb_up, p.ib_up,
               p.progs, p.max_tex_width, p.max_tex_height, p.upload_us / 1000.0, p.draw_us / 1000.0,
               p.swap_us / 1000.0, p.program_us / 1000.0);
  // The counters cover one window only, so the start time and the counters have to be reset
  // together or the next rate would be wrong.
  b.perf_window_start = now;
  b.perf = PerfCounters{};
}

}  // namespace

void upload_vertex_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> data, uint32_t fvf,
                          uint32_t usage) {
  full_upload(b, b.vertex_buffers, gl::kArrayBuffer, handle, data, fvf, usage);
}

void upload_index_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> data, uint32_t format,
                         uint32_t usage) {
  full_upload(b, b.index_buffers, gl::kElementArrayBuffer, handle, data, format, usage);
}

void update_vertex_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> whole, uint64_t offset,
                          std::span<const uint8_t> range, uint32_t fvf, uint32_t usage, bool no_overwrite) {
  range_update(b, b.vertex_buffers, gl::kArrayBuffer, handle, whole, offset, range, fvf, usage, no_overwrite);
}

void update_index_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> whole, uint64_t offset,
                         std::span<const uint8_t> range, uint32_t format, uint32_t usage, bool no_overwrite) {
  range_update(b, b.index_buffers, gl::kElementArrayBuffer, handle, whole, offset, range, format, usage,
               no_overwrite);
}

// Gives the whole buffer new storage and fills in only the range. The bytes outside the range are
// undefined afterwards, so this suits only draws that read nothing but the range. Whenever the
// range is empty, covers everything, does not fit, or the existing storage is not dynamic storage
// of the same size, the complete content is uploaded instead.
void orphan_update_vertex_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> whole, uint64_t offset,
                                 std::span<const uint8_t> range, uint32_t fvf, uint32_t usage) {
  auto full = [&] { full_upload(b, b.vertex_buffers, gl::kArrayBuffer, handle, whole, fvf, usage); };
  if (range.empty() || range.size() >= whole.size() || saturating_add(offset, range.size()) > whole.size())
    return full();
  auto it = b.vertex_buffers.find(handle);
  if (it == b.vertex_buffers.end()) return full();
  VertexBufferRecord& e = it->second;
  e.fvf = fvf;
  if (e.size != whole.size() || e.usage_hint != kDynamicDraw) return full();
  const GlFunctions& gl = b.gl;
  gl.glBindBuffer(gl::kArrayBuffer, e.buffer);
  gl.glBufferData(gl::kArrayBuffer, gl::GLsizeiptr(whole.size()), nullptr, kDynamicDraw);
  // Mapping without synchronization is permitted here because the storage was replaced one line
  // earlier, so no earlier draw can be reading it.
  write_range(gl, gl::kArrayBuffer, offset, range, true);
  ++b.perf.vb_up;
}

void delete_vertex_buffer(Gles3Backend& b, uint32_t handle) {
  auto it = b.vertex_buffers.find(handle);
  if (it == b.vertex_buffers.end()) return;
  uint32_t name = it->second.buffer;
  b.vertex_buffers.erase(it);
  // GL drops the deleted buffer from the bound vertex array, and a recycled name must not match.
  b.cache_state.vertex_binding.reset();
  b.gl.glDeleteBuffers(1, &name);
}

void delete_index_buffer(Gles3Backend& b, uint32_t handle) {
  auto it = b.index_buffers.find(handle);
  if (it == b.index_buffers.end()) return;
  uint32_t name = it->second.buffer;
  b.index_buffers.erase(it);
  // GL may hand the freed name to a later buffer. If the cache still held it, a draw with that new
  // buffer would skip its bind and run with none.
  if (b.cache_state.element_buffer == name) b.cache_state.element_buffer.reset();
  b.gl.glDeleteBuffers(1, &name);
}

void delete_texture(Gles3Backend& b, uint32_t handle) {
  auto it = b.textures.find(handle);
  if (it == b.textures.end()) return;
  uint32_t name = it->second.texture;
  b.textures.erase(it);
  // A texture can be bound on several units, so all entries are searched. They become unknown and
  // not 0, which forces a bind even if GL reuses the name for another texture.
  for (auto& unit : b.cache_state.bound_textures)
    if (unit == name) unit.reset();
  b.gl.glDeleteTextures(1, &name);
}

// Uploads one complete level and creates the texture at first sight of its handle. The storage is
// kept when size and format are unchanged and the texture has not been drawn with, else it is
// specified again. An upload that holds an error is ignored, and the earlier content stays.
void upload_texture_level(Gles3Backend& b, uint32_t handle, uint32_t level, const PreparedUpload& upload) {
  if (std::holds_alternative<UploadError>(upload)) return;
  auto start = perf_start(b);
  const GlFunctions& gl = b.gl;
  auto it = b.textures.find(handle);
  bool created = false;
  if (it == b.textures.end()) {
    TextureRecord r;
    gl.glGenTextures(1, &r.texture);
    // The record starts with the same values that the parameters below give to GL, repeat (0x2901)
    // and nearest (0x2600), so that both agree from the beginning.
    r.wrap_s = r.wrap_t = 0x2901;
    r.mag_filter = r.min_filter = 0x2600;
    it = b.textures.emplace(handle, std::move(r)).first;
    created = true;
  }
  TextureRecord& t = it->second;
  bind_on_unit0(b, t.texture);
  if (created) {
    ++b.perf.tex_new;
    // The maximum level starts at 0 because GL's default of 1000, with a mipmapping filter, would
    // make a texture with only level 0 incomplete. It is raised below as higher levels arrive.
    const std::pair<gl::GLenum, gl::GLint> params[] = {{kTextureBaseLevel, 0}, {kTextureMaxLevel, 0},
                                                       {0x2802, 0x2901},       {0x2803, 0x2901},
                                                       {0x2801, 0x2600},       {0x2800, 0x2600}};
    for (auto [pname, value] : params) gl.glTexParameteri(kTexture2D, pname, value);
  }
  // The limit only ever grows: after levels 0, 1 and 2 it stands at 2, and a new upload of level 0
  // leaves it there.
  if (level > t.max_level) {
    t.max_level = level;
    gl.glTexParameteri(kTexture2D, kTextureMaxLevel, gl::GLint(level));
  }
  // Rows in the source are packed without padding, so the row step must be exactly the width times
  // the pixel size, whatever alignment was set before.
  gl.glPixelStorei(kUnpackAlignment, 1);
  // Tells whether the existing storage of this level can be overwritten. A texture marked as used
  // for drawing answers no: specifying the level again lets the driver give it new storage instead
  // of waiting for draws that still read the old one. The mark is cleared below and at each
  // present.
  auto same_level = [&](uint32_t w, uint32_t h, uint32_t format) {
    if (t.used_for_drawing) return false;
    auto l = t.levels.find(level);
    return l != t.levels.end() && l->second.width == w && l->second.height == h &&
           l->second.internal_format == format;
  };
  uint32_t w = 0, h = 0;
  if (const auto* image = std::get_if<Rgba8Image>(&upload)) {
    w = image->width, h = image->height;
    if (same_level(w, h, kRgba8)) {
      gl.glTexSubImage2D(kTexture2D, gl::GLint(level), 0, 0, gl::GLsizei(w), gl::GLsizei(h), kRgba, kUnsignedByte,
                         image->bytes.data());
    } else {
      gl.glTexImage2D(kTexture2D, gl::GLint(level), gl::GLint(kRgba8), gl::GLsizei(w), gl::GLsizei(h), 0, kRgba,
                      kUnsignedByte, image->bytes.data());
      t.levels[level] = {w, h, kRgba8};
      t.used_for_drawing = false;
    }
  } else {
    const auto& blocks = std::get<CompressedUpload>(upload);
    w = blocks.width, h = blocks.height;
    // Any compressed upload that is neither DXT1 nor DXT3 is sent as DXT5, so the preparing side
    // must deliver nothing else in this form.
    uint32_t format = blocks.format == kFourccDxt1 ? kDxt1 : blocks.format == kFourccDxt3 ? kDxt3 : kDxt5;
    auto size = gl::GLsizei(blocks.bytes.size());
    if (same_level(w, h, format)) {
      gl.glCompressedTexSubImage2D(kTexture2D, gl::GLint(level), 0, 0, gl::GLsizei(w), gl::GLsizei(h), format, size,
                                   blocks.bytes.data());
    } else {
      gl.glCompressedTexImage2D(kTexture2D, gl::GLint(level), format, gl::GLsizei(w), gl::GLsizei(h), 0, size,
                                blocks.bytes.data());
      t.levels[level] = {w, h, format};
      t.used_for_drawing = false;
    }
  }
  unbind_unit0(b);
  // Counts levels, not textures: uploading a chain of four levels adds 4.
  ++b.perf.tex_full;
  note_upload_time(b, start, w, h);
}

// Writes a rectangle into a level that already exists as RGBA8. The answer is false, with nothing
// changed, if the texture or level is unknown, the level is compressed, or the rectangle is empty
// or reaches outside. The caller then has to upload the whole level.
bool update_texture_region(Gles3Backend& b, uint32_t handle, uint32_t level, uint32_t x, uint32_t y,
                           const Rgba8Image& image) {
  auto it = b.textures.find(handle);
  if (it == b.textures.end()) return false;
  auto l = it->second.levels.find(level);
  if (l == it->second.levels.end() || l->second.internal_format != kRgba8) return false;
  const uint32_t w = image.width, h = image.height;
  // The sums are made in 64 bits because x + w could wrap in 32: 0xFFFFFFFF + 2 would give 1 and
  // pass as inside the level.
  if (w == 0 || uint64_t(x) + w > l->second.width || h == 0 || uint64_t(y) + h > l->second.height) return false;
  auto start = perf_start(b);
  const GlFunctions& gl = b.gl;
  bind_on_unit0(b, it->second.texture);
  gl.glPixelStorei(kUnpackAlignment, 1);
  gl.glTexSubImage2D(kTexture2D, gl::GLint(level), gl::GLint(x), gl::GLint(y), gl::GLsizei(w), gl::GLsizei(h), kRgba,
                     kUnsignedByte, image.bytes.data());
  unbind_unit0(b);
  ++b.perf.tex_sub;
  note_upload_time(b, start, w, h);
  return true;
}

uint32_t gl_primitive_mode(uint32_t type) {
  switch (type) {
    case 1: return 0;  // points
    case 2: return 1;  // lines
    case 3: return 3;  // line strip
    case 4: return 4;  // triangles
    case 5: return 5;  // triangle strip
    case 6: return 6;  // triangle fan
    // An unknown type needs a value that is no GL mode. Zero will not do, since it is the mode for
    // points.
    default: return 0xFFFFFFFF;
  }
}

// Draws from the bound vertex buffers without indices. Bad types, empty draws and a missing
// offscreen target are turned away before any GL state changes. The program is prepared before the
// streams are bound, and if either step fails the draw is dropped uncounted.
void draw_primitive(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders, uint32_t type,
                    uint32_t start_vertex, uint32_t primitive_count) {
  uint32_t mode = gl_primitive_mode(type);
  if (mode == 0xFFFFFFFF || primitive_count == 0 || !offscreen_ready(b)) return;
  uint32_t elements = vertex_count(type, primitive_count);
  auto start = perf_start(b);
  if (!prepare_draw_program(b, state, shaders)) return;
  if (!bind_vertex_streams(b, state, shaders, StreamSource{}, 0)) return;
  b.gl.glDrawArrays(mode, gl::GLint(start_vertex), gl::GLsizei(elements));
  count_draw(b, start, false);
}

void draw_indexed_primitive(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders, uint32_t type,
                            uint32_t start_index, uint32_t primitive_count) {
  uint32_t mode = gl_primitive_mode(type);
  if (mode == 0xFFFFFFFF || primitive_count == 0 || !offscreen_ready(b)) return;
  uint32_t elements = vertex_count(type, primitive_count);
  if (!state.index_binding.buffer) return;
  auto it = b.index_buffers.find(*state.index_binding.buffer);
  if (it == b.index_buffers.end()) return;
  const uint64_t index_size = it->second.format == kFormatIndex32 ? 4 : 2;
  // Refuses to read past the end of the index buffer. With 2-byte indices, start 30 and 36
  // elements need (30 + 36) * 2 = 132 bytes, so a buffer of 128 bytes drops the draw. The 64-bit
  // sum cannot wrap.
  if ((uint64_t(start_index) + elements) * index_size > it->second.size) return;
  auto start = perf_start(b);
  if (!prepare_draw_program(b, state, shaders)) return;
  // OpenGL ES 3.0 has no draw call that takes a base vertex, so the base goes to
  // bind_vertex_streams and not to glDrawElements.
  int32_t base = int32_t(state.index_binding.base_vertex);
  if (!bind_vertex_streams(b, state, shaders, StreamSource{}, base > 0 ? uint64_t(base) : 0)) return;
  uint32_t name = it->second.buffer;
  // The element binding is part of the vertex array, so this has to come after
  // bind_vertex_streams. An unknown cache entry also leads to a bind.
  if (b.cache_state.element_buffer != name) {
    b.gl.glBindBuffer(gl::kElementArrayBuffer, name);
    b.cache_state.element_buffer = name;
  }
  // With an element buffer bound, the pointer argument is a byte offset into it: index 30 of a
  // 2-byte buffer is offset 60. The types are 0x1405 for 32-bit and 0x1403 for 16-bit indices.
  b.gl.glDrawElements(mode, gl::GLsizei(elements), index_size == 4 ? 0x1405 : 0x1403,
                      reinterpret_cast<const void*>(uintptr_t(start_index * index_size)));
  count_draw(b, start, false);
}

// Appends data to a stream buffer and returns the byte position where it landed, always a multiple
// of alignment, which must not be 0. Between two replacements of the storage the positions only
// move forward, so no bytes that an earlier draw may read are written again; that is what permits
// the unsynchronized mapping. The buffer stays bound to its target, and cache_state is not told.
uint64_t write_stream(Gles3Backend& b, StreamBuffer& s, std::span<const uint8_t> data, uint64_t alignment) {
  const GlFunctions& gl = b.gl;
  const uint64_t length = data.size();
  gl.glBindBuffer(s.target, s.buffer);
  uint64_t position = 0;
  bool fits = false;
  if (s.storage_size != 0) {
    // Rounds the end of the last write up to the alignment: an offset of 100 with alignment 48
    // gives 147 / 48 * 48 = 144. Near the 64-bit limit the sum saturates and the result can fall
    // below the offset, which the next line rejects.
    position = saturating_add(s.write_offset, alignment - 1) / alignment * alignment;
    fits = position >= s.write_offset && saturating_add(position, length) <= s.storage_size;
  }
  if (!fits) {
    // The storage never shrinks, and grows to a power of two: 5000 bytes ask for 8192. If the data
    // would have fitted an empty buffer, the size stays the same and the call merely swaps in new
    // storage, so writing can begin again at 0.
    uint64_t want = length <= 1 ? 1 : std::bit_ceil(length);
    s.storage_size = std::max({s.storage_size, want, s.minimum_size});
    gl.glBufferData(s.target, gl::GLsizeiptr(s.storage_size), nullptr, kStreamDraw);
    position = 0;
  }
  write_range(gl, s.target, position, data, true);
  s.write_offset = position + length;
  s.used_this_frame = true;
  return position;
}

// Draws from vertices held in the caller's memory by copying them into the vertex stream first.
// The copy has to be made before bind_vertex_streams, because writing may replace the storage and
// only then is the position known.
void draw_primitive_up(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders, uint32_t type,
                       uint32_t primitive_count, std::span<const uint8_t> vertices, uint32_t stride) {
  uint32_t mode = gl_primitive_mode(type);
  if (mode == 0xFFFFFFFF || primitive_count == 0 || vertices.empty() || !offscreen_ready(b)) return;
  uint32_t elements = vertex_count(type, primitive_count);
  auto start = perf_start(b);
  if (!prepare_draw_program(b, state, shaders)) return;
  // At a multiple of the stride the attributes keep pointing at the buffer's start and the draw
  // names its first vertex: re-pointing them for every draw costs Mesa far more than the draw.
  const uint64_t alignment = stride == 0 ? 16 : std::lcm(uint64_t(16), uint64_t(stride));
  uint64_t position = write_stream(b, b.vertex_stream, vertices, alignment);
  uint64_t first = stride == 0 ? 0 : position / stride;
  StreamSource source{true, b.vertex_stream.buffer, stride, stride == 0 ? position : 0};
  // glDrawArrays takes a signed 32-bit first vertex, and a larger number would turn negative in
  // the cast.
  if (first > uint64_t(std::numeric_limits<gl::GLint>::max())) return;
  if (!bind_vertex_streams(b, state, shaders, source, 0)) return;
  b.gl.glDrawArrays(mode, gl::GLint(first), gl::GLsizei(elements));
  count_draw(b, start, true);
}

void draw_indexed_primitive_up(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders,
                               uint32_t type, uint32_t primitive_count, std::span<const uint8_t> indices,
                               uint32_t index_format, std::span<const uint8_t> vertices, uint32_t stride) {
  uint32_t mode = gl_primitive_mode(type);
  if (mode == 0xFFFFFFFF || primitive_count == 0 || vertices.empty() || indices.empty() || !offscreen_ready(b))
    return;
  uint32_t elements = vertex_count(type, primitive_count);
  auto start = perf_start(b);
  if (!prepare_draw_program(b, state, shaders)) return;
  // Indexed vertices are always reached from index 0, so the draw cannot name a first vertex as
  // the unindexed form does. The byte position goes into the stream source instead, and no
  // alignment to the stride is needed.
  uint64_t position = write_stream(b, b.vertex_stream, vertices);
  if (!bind_vertex_streams(b, state, shaders, StreamSource{true, b.vertex_stream.buffer, stride, position}, 0)) return;
  // write_stream binds the index stream, and that binding sticks to the current vertex array, so
  // the indices go in after bind_vertex_streams. The line below then tells the cache, which
  // write_stream leaves untouched.
  uint64_t index_position = write_stream(b, b.index_stream, indices);
  b.cache_state.element_buffer = b.index_stream.buffer;
  b.gl.glDrawElements(mode, gl::GLsizei(elements), index_format == kFormatIndex32 ? 0x1405 : 0x1403,
                      reinterpret_cast<const void*>(uintptr_t(index_position)));
  count_draw(b, start, true);
}

// Clears the chosen planes of the offscreen target, either completely or inside the given
// rectangles. Since glClear obeys the write masks and the scissor test, both are set up here
// first, whatever the last draw left behind.
void clear_target(Gles3Backend& b, uint32_t flags, uint32_t color, float z, uint32_t stencil,
                  std::span<const D3dRect> rects) {
  if (!offscreen_ready(b)) return;
  // Translates the flag bits for colour (1), depth (2) and stencil (4) to GL's bits. Flags 3, for
  // example, give 0x4000 | 0x100 = 0x4100.
  gl::GLbitfield mask = (flags & 1 ? 0x4000 : 0) | (flags & 2 ? 0x100 : 0) | (flags & 4 ? 0x400 : 0);
  if (mask == 0) return;
  const GlFunctions& gl = b.gl;
  GlValueCache& c = b.cache_state;
  bind_framebuffer(b, b.offscreen_framebuffer);
  if (c.color_mask != 0xFu) {
    gl.glColorMask(1, 1, 1, 1);
    c.color_mask = 0xFu;
  }
  if (c.depth_mask != true) {
    gl.glDepthMask(1);
    c.depth_mask = true;
  }
  // The stencil mask and the scissor test are changed below without going through the cache.
  // Forgetting the stencil state and the applied generation makes the next draw set its render
  // states again instead of trusting old values.
  c.stencil.reset();
  c.applied_render_state_generation.reset();
  gl.glStencilMask(0xFF);
  // The colour is packed as alpha, red, green, blue from the top byte down: 0xFF336699 becomes red
  // 0.2, green 0.4, blue 0.6 and alpha 1.
  gl.glClearColor(float((color >> 16) & 0xFF) / 255.0f, float((color >> 8) & 0xFF) / 255.0f,
                  float(color & 0xFF) / 255.0f, float(color >> 24) / 255.0f);
  gl.glClearDepthf(z);
  gl.glClearStencil(gl::GLint(stencil));
  if (rects.empty()) {
    gl.glDisable(0x0C11);
    gl.glClear(mask);
    return;
  }
  gl.glEnable(0x0C11);
  for (const D3dRect& r : rects) {
    // From the clipped corners, so that a rectangle reaching past the origin clears no more.
    int64_t x = std::max(r.x1, 0), y = std::max(r.y1, 0);
    // A rectangle from x1 = -10 to x2 = 50 starts at 0 and is 50 wide, not 60. One with swapped or
    // equal corners ends up with size 0 and clears nothing, where a negative size would be a GL
    // error.
    int64_t w = std::max<int64_t>(int64_t(r.x2) - x, 0), h = std::max<int64_t>(int64_t(r.y2) - y, 0);
    gl.glScissor(gl::GLint(x), gl::GLint(y), gl::GLsizei(std::min<int64_t>(w, INT32_MAX)),
                 gl::GLsizei(std::min<int64_t>(h, INT32_MAX)));
    gl.glClear(mask);
  }
  gl.glDisable(0x0C11);
}

// Finds the largest centred rectangle of the wanted shape in a dw by dh window: 4:3 for mode 0,
// 16:9 for mode 1, and the whole window for higher modes or an empty target. The target's own
// proportions play no part. The caller must pass a height above 0.
BlitRect present_rect(uint32_t dw, uint32_t dh, uint32_t tw, uint32_t th, uint8_t aspect_mode) {
  BlitRect r{0, 0, int32_t(dw), int32_t(dh)};
  if (tw == 0 || th == 0 || aspect_mode > 1) return r;
  const double a = aspect_mode == 0 ? 4.0 / 3.0 : 16.0 / 9.0;
  const double ratio = double(dw) / double(dh);
  if (std::fabs(a - ratio) < 0.0001) return r;
  // A window that is too wide gets bars at the sides: 1920x1080 in mode 0 gives width 1440 and x =
  // 240. One that is too tall gets them above and below: 800x600 in mode 1 gives height 450 and y
  // = 75. Neither side falls below 1.
  if (ratio > a) {
    r.width = std::max(rounded_side(a * dh), 1);
    r.x = (int32_t(dw) - r.width) / 2;
  } else {
    r.height = std::max(rounded_side(dw / a), 1);
    r.y = (int32_t(dh) - r.height) / 2;
  }
  return r;
}

// Ends a frame: draws the offscreen image into the window, swaps, then brings cache, streams and
// bindings back to the state the next frame's draws expect. The present is counted even when there
// is no offscreen image to show.
void present_frame(Gles3Backend& b) {
  ++b.total_presents;
  if (b.offscreen_framebuffer == 0 || b.offscreen_color == 0) return;
  const GlFunctions& gl = b.gl;
  auto [dw, dh] = b.surface ? b.surface->drawable_size() : std::pair<uint32_t, uint32_t>{0, 0};
  // Without a surface, or while it reports a zero size, the offscreen size stands in, at least
  // 1x1, so that present_rect never divides by zero.
  if (dw == 0 || dh == 0) dw = std::max(b.offscreen_width, 1u), dh = std::max(b.offscreen_height, 1u);
  BlitRect r = present_rect(dw, dh, b.offscreen_width, b.offscreen_height, b.aspect_mode);
  bind_framebuffer(b, 0);
  // Switches off depth test, face culling, blending, stencil test and scissor test, any of which
  // could cut or alter the image. With the scissor off, the clear below blackens the whole window,
  // including the bars that the smaller viewport leaves uncovered.
  for (gl::GLenum cap : {0x0B71u, 0x0B44u, 0x0BE2u, 0x0B90u, 0x0C11u}) gl.glDisable(cap);
  gl.glColorMask(1, 1, 1, 1);
  gl.glViewport(0, 0, gl::GLsizei(dw), gl::GLsizei(dh));
  gl.glClearColor(0, 0, 0, 1);
  gl.glClear(0x4000);
  gl.glViewport(r.x, r.y, r.width, r.height);
  use_program(b, b.present_program);
  if (b.cache_state.bound_textures[0] != b.offscreen_color) {
    activate_texture_unit(b, 0);
    gl.glBindTexture(kTexture2D, b.offscreen_color);
    b.cache_state.bound_textures[0] = b.offscreen_color;
  }
  if (b.present_tex0_location >= 0) gl.glUniform1i(b.present_tex0_location, 0);
  gl.glBindVertexArray(b.present_vertex_array);
  // A triangle strip of four vertices, one quad that fills the viewport set above.
  gl.glDrawArrays(5, 0, 4);
  auto swap_start = perf_start(b);
  if (b.surface) b.surface->swap_buffers();
  if (swap_start) b.perf.swap_us += elapsed_us(*swap_start);

  // The calls above changed capabilities, colour mask, viewport and vertex array without telling
  // the cache, so everything is declared unknown. This must come before the framebuffer bind and
  // viewport entry below, which begin to fill the cache again.
  b.cache_state = GlValueCache{};
  for (auto& [handle, t] : b.textures) t.used_for_drawing = false;
  // Unbinding the vertex array first keeps the index stream's bind and unbind in orphan_stream
  // from altering the element buffer of a vertex array that is used for drawing.
  gl.glBindVertexArray(0);
  orphan_stream(gl, b.vertex_stream);
  orphan_stream(gl, b.index_stream);
  bind_framebuffer(b, b.offscreen_framebuffer);
  gl.glViewport(0, 0, gl::GLsizei(b.offscreen_width), gl::GLsizei(b.offscreen_height));
  b.cache_state.gl_viewport = std::array<uint32_t, 4>{0, 0, b.offscreen_width, b.offscreen_height};

  if (b.perf_enabled) {
    auto now = Clock::now();
    ++b.perf.frames;
    if (now - b.perf_window_start >= std::chrono::seconds(1)) print_perf_line(b, now);
  }
  queue_background_cache_save(b);
}

namespace {
// Deferred work runs after the caller has returned, when a span may point to freed or changed
// memory, so the bytes are copied into a vector that the work item owns.
std::vector<uint8_t> owned(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
}  // namespace

// Deferred work is run, not discarded, so that uploads and deletions still queued take effect.
// There is no thread check here, so the object has to be destroyed where the GL context is
// current.
Gles3GraphicsBackend::~Gles3GraphicsBackend() { run_pending(); }

// Called for its side effect: on the context thread, on_context_thread runs the deferred work, so
// that statistics, cache saving and read-back see its results.
Gles3Backend& Gles3GraphicsBackend::settled() {
  on_context_thread();
  return *b_;
}

std::optional<std::string> Gles3GraphicsBackend::exit_statistics() {
  Gles3Backend& b = settled();
  char line[160];
  std::snprintf(line, sizeof line, "GLES3 stats: draw_calls=%llu, present_calls=%llu, last_gl_error=0x%04x",
                static_cast<unsigned long long>(b.total_draw_calls), static_cast<unsigned long long>(b.total_presents),
                b.gl.glGetError());
  return std::string(line);
}

// An empty result means success, and a string is the error text. The dirty mark is removed only
// after a successful save, so a failed one can be tried again.
std::optional<std::string> Gles3GraphicsBackend::save_program_cache(const std::string& path) {
  Gles3Backend& b = settled();
  auto saved = save_shader_cache(b, path);
  if (!saved) return saved.error();
  b.cache_dirty = false;
  return std::nullopt;
}

std::optional<Rgba8Image> Gles3GraphicsBackend::read_back_frame() { return d3d8::read_back_frame(settled()); }

// More than a test: on the context thread it first runs everything other threads have queued. As
// the members ask here before they touch GL, a deferred upload is in place before the next draw
// made on this thread.
bool Gles3GraphicsBackend::on_context_thread() {
  if (std::this_thread::get_id() != context_thread_) return false;
  run_pending();
  return true;
}

// Takes the whole queue under the lock but runs it without the lock, so other threads can go on
// deferring during slow uploads. The loop goes round again for work that arrived meanwhile and
// ends only when the queue is found empty. Items run in the order they were queued.
void Gles3GraphicsBackend::run_pending() {
  for (;;) {
    std::vector<Work> work;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_.empty()) return;
      work.swap(pending_);
    }
    for (Work& w : work) w(*b_);
  }
}

void Gles3GraphicsBackend::defer(Work work) {
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(std::move(work));
}

// Draws, clears and presents depend on state at the moment of the call, passed by reference or
// held in GL, and are skipped off the context thread rather than queued. The message appears once
// per backend; the lock guards its flag, since several threads may arrive here together.
bool Gles3GraphicsBackend::drop_off_thread() {
  if (on_context_thread()) return false;
  std::lock_guard lock(pending_mutex_);
  if (!reported_off_thread_draw_) {
    reported_off_thread_draw_ = true;
    std::fputs("[gles3] GL context is current on another thread; its draws are skipped\n", stderr);
  }
  return true;
}

// The last two parameters do not influence the target. Off the context thread the creation is
// queued like any resource change, so it keeps its place among deferred uploads.
void Gles3GraphicsBackend::create_render_target(uint32_t width, uint32_t height, uint32_t, bool) {
  if (!on_context_thread()) return defer([=](Gles3Backend& b) { ensure_offscreen_target(b, width, height); });
  ensure_offscreen_target(*b_, width, height);
}
void Gles3GraphicsBackend::resize_render_target(uint32_t width, uint32_t height, uint32_t format, bool windowed) {
  create_render_target(width, height, format, windowed);
}
void Gles3GraphicsBackend::clear_target(uint32_t flags, uint32_t color, float z, uint32_t stencil,
                                        std::span<const D3dRect> rects) {
  if (drop_off_thread()) return;
  d3d8::clear_target(*b_, flags, color, z, stencil, rects);
}
void Gles3GraphicsBackend::upload_texture_level(uint32_t texture, uint32_t level, const PreparedUpload& upload) {
  if (!on_context_thread())
    return defer([=](Gles3Backend& b) { d3d8::upload_texture_level(b, texture, level, upload); });
  d3d8::upload_texture_level(*b_, texture, level, upload);
}
bool Gles3GraphicsBackend::update_texture_region(uint32_t texture, uint32_t level, uint32_t x, uint32_t y,
                                                 const Rgba8Image& image) {
  // Elsewhere the false answer has the caller upload the whole level, which waits its turn.
  if (!on_context_thread()) return false;
  return d3d8::update_texture_region(*b_, texture, level, x, y, image);
}
void Gles3GraphicsBackend::delete_texture(uint32_t texture) {
  // A deletion is queued behind uploads of the same handle made earlier from other threads; done
  // out of order, a late upload would create the texture again.
  if (!on_context_thread()) return defer([=](Gles3Backend& b) { d3d8::delete_texture(b, texture); });
  d3d8::delete_texture(*b_, texture);
}
void Gles3GraphicsBackend::upload_vertex_buffer(uint32_t buffer, std::span<const uint8_t> bytes, uint32_t fvf,
                                                uint32_t usage) {
  if (!on_context_thread())
    return defer([=, bytes = owned(bytes)](Gles3Backend& b) { d3d8::upload_vertex_buffer(b, buffer, bytes, fvf, usage); });
  d3d8::upload_vertex_buffer(*b_, buffer, bytes, fvf, usage);
}
void Gles3GraphicsBackend::update_vertex_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                                                std::span<const uint8_t> range, uint32_t fvf, uint32_t usage,
                                                bool no_overwrite) {
  if (!on_context_thread())
    return defer([=, whole = owned(whole), range = owned(range)](Gles3Backend& b) {
      d3d8::update_vertex_buffer(b, buffer, whole, offset, range, fvf, usage, no_overwrite);
    });
  d3d8::update_vertex_buffer(*b_, buffer, whole, offset, range, fvf, usage, no_overwrite);
}
void Gles3GraphicsBackend::orphan_update_vertex_buffer(uint32_t buffer, std::span<const uint8_t> whole,
                                                       uint64_t offset, std::span<const uint8_t> range, uint32_t fvf,
                                                       uint32_t usage) {
  if (!on_context_thread())
    return defer([=, whole = owned(whole), range = owned(range)](Gles3Backend& b) {
      d3d8::orphan_update_vertex_buffer(b, buffer, whole, offset, range, fvf, usage);
    });
  d3d8::orphan_update_vertex_buffer(*b_, buffer, whole, offset, range, fvf, usage);
}
void Gles3GraphicsBackend::delete_vertex_buffer(uint32_t buffer) {
  if (!on_context_thread()) return defer([=](Gles3Backend& b) { d3d8::delete_vertex_buffer(b, buffer); });
  d3d8::delete_vertex_buffer(*b_, buffer);
}
void Gles3GraphicsBackend::upload_index_buffer(uint32_t buffer, std::span<const uint8_t> bytes,
                                               uint32_t index_format, uint32_t usage) {
  if (!on_context_thread())
    return defer([=, bytes = owned(bytes)](Gles3Backend& b) {
      d3d8::upload_index_buffer(b, buffer, bytes, index_format, usage);
    });
  d3d8::upload_index_buffer(*b_, buffer, bytes, index_format, usage);
}
void Gles3GraphicsBackend::update_index_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                                               std::span<const uint8_t> range, uint32_t index_format, uint32_t usage,
                                               bool no_overwrite) {
  if (!on_context_thread())
    return defer([=, whole = owned(whole), range = owned(range)](Gles3Backend& b) {
      d3d8::update_index_buffer(b, buffer, whole, offset, range, index_format, usage, no_overwrite);
    });
  d3d8::update_index_buffer(*b_, buffer, whole, offset, range, index_format, usage, no_overwrite);
}
void Gles3GraphicsBackend::delete_index_buffer(uint32_t buffer) {
  if (!on_context_thread()) return defer([=](Gles3Backend& b) { d3d8::delete_index_buffer(b, buffer); });
  d3d8::delete_index_buffer(*b_, buffer);
}
void Gles3GraphicsBackend::draw_primitive(const DeviceState& state, const ActiveShaders& shaders,
                                          uint32_t primitive_type, uint32_t start_vertex, uint32_t primitive_count) {
  if (drop_off_thread()) return;
  d3d8::draw_primitive(*b_, state, shaders, primitive_type, start_vertex, primitive_count);
}
void Gles3GraphicsBackend::draw_indexed_primitive(const DeviceState& state, const ActiveShaders& shaders,
                                                  uint32_t primitive_type, uint32_t, uint32_t, uint32_t start_index,
                                                  uint32_t primitive_count) {
  // The two unnamed parameters are not used: the bounds check in the draw goes by the start index
  // and the element count alone.
  if (drop_off_thread()) return;
  d3d8::draw_indexed_primitive(*b_, state, shaders, primitive_type, start_index, primitive_count);
}
void Gles3GraphicsBackend::draw_primitive_up(const DeviceState& state, const ActiveShaders& shaders,
                                             uint32_t primitive_type, uint32_t primitive_count,
                                             std::span<const uint8_t> vertices, uint32_t stride) {
  if (drop_off_thread()) return;
  d3d8::draw_primitive_up(*b_, state, shaders, primitive_type, primitive_count, vertices, stride);
}
void Gles3GraphicsBackend::draw_indexed_primitive_up(const DeviceState& state, const ActiveShaders& shaders,
                                                     uint32_t primitive_type, uint32_t primitive_count,
                                                     std::span<const uint8_t> indices, uint32_t index_format,
                                                     std::span<const uint8_t> vertices, uint32_t stride) {
  if (drop_off_thread()) return;
  d3d8::draw_indexed_primitive_up(*b_, state, shaders, primitive_type, primitive_count, indices, index_format,
                                  vertices, stride);
}
void Gles3GraphicsBackend::present_frame() {
  // A present from another thread is skipped entirely, so it neither swaps nor counts, and the
  // streams keep their write positions until the context thread presents.
  if (drop_off_thread()) return;
  d3d8::present_frame(*b_);
}

}  // namespace kavrin::d3d8
