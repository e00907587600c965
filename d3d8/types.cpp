// Direct3D 8 structures read from and written to guest memory.
#include "d3d8/types.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace kavrin {

namespace {

// Reads fields in guest order from a record read whole.
class WordReader {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the reader. The read functions below
  // meet this by holding the bytes in a local for the whole parse.
  explicit WordReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  // Does no bounds check: the caller must have read a record at least as long as the sum of its
  // fields. The memcpy makes no alignment demand and keeps the host's byte order, which matches
  // the guest's on a little-endian host.
  uint32_t u32() {
    uint32_t v;
    std::memcpy(&v, bytes_.data() + offset_, 4);
    offset_ += 4;
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // Reinterprets the bits instead of converting the number: the word 0x3F800000 becomes 1.0f.
  float f32() { return std::bit_cast<float>(u32()); }
  // Braces evaluate their elements left to right, so the four reads follow guest order. The same
  // calls as ordinary function arguments would have no fixed order.
  ColorValue color() { return {f32(), f32(), f32(), f32()}; }
  Vector3 vector() { return {f32(), f32(), f32()}; }

 private:
  const std::vector<uint8_t>& bytes_;
  // Byte position of the next field; every read moves it by 4, so a skipped or extra read shifts
  // all later fields.
  size_t offset_ = 0;
};

// Builds a guest image in order.
class WordWriter {
 public:
  void u32(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  // Stores the float's bit pattern, the inverse of WordReader::f32, so 1.0f goes out as
  // 0x3F800000.
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void color(const ColorValue& c) {
    for (float v : c) f32(v);
  }
  void vector(const Vector3& v) {
    for (float x : v) f32(x);
  }
  // Guest memory is touched only here, in one call covering the whole image; its result goes back
  // to the caller unchanged.
  MemResult<Unit> write(GuestMemory& memory, uint32_t address) const { return memory.write_bytes(address, bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

MemResult<PresentParameters> read_present_parameters(const GuestMemory& memory, uint32_t address) {
  auto bytes = memory.read_vec(address, kPresentParametersSize);
  if (!bytes) return err(bytes.error());
  WordReader r(*bytes);
  PresentParameters p;
  // The order of this list is the guest layout. Its 13 words fill the 52 bytes of
  // kPresentParametersSize, so a new field needs both changed together.
  for (uint32_t* field : {&p.back_buffer_width, &p.back_buffer_height, &p.back_buffer_format, &p.back_buffer_count,
                          &p.multi_sample_type, &p.swap_effect, &p.device_window, &p.windowed,
                          &p.enable_auto_depth_stencil, &p.auto_depth_stencil_format, &p.flags, &p.refresh_rate,
                          &p.presentation_interval}) {
    *field = r.u32();
  }
  return p;
}

MemResult<D3dRect> read_rect(const GuestMemory& memory, uint32_t address) {
  auto bytes = memory.read_vec(address, kRectSize);
  if (!bytes) return err(bytes.error());
  WordReader r(*bytes);
  // Signed reads, so a coordinate word of 0xFFFFFFFF comes back as -1.
  return D3dRect{r.i32(), r.i32(), r.i32(), r.i32()};
}

MemResult<Viewport> read_viewport(const GuestMemory& memory, uint32_t address) {
  auto bytes = memory.read_vec(address, kViewportSize);
  if (!bytes) return err(bytes.error());
  WordReader r(*bytes);
  // Four integers take bytes 0 to 15, then the two depth floats sit at 16 and 20, for 24 in all.
  return Viewport{r.u32(), r.u32(), r.u32(), r.u32(), r.f32(), r.f32()};
}

MemResult<Unit> write_viewport(const Viewport& v, GuestMemory& memory, uint32_t address) {
  WordWriter w;
  for (uint32_t x : {v.x, v.y, v.width, v.height}) w.u32(x);
  w.f32(v.min_z);
  w.f32(v.max_z);
  return w.write(memory, address);
}

MemResult<Matrix> read_matrix(const GuestMemory& memory, uint32_t address) {
  auto bytes = memory.read_vec(address, kMatrixSize);
  if (!bytes) return err(bytes.error());
  WordReader r(*bytes);
  Matrix m;
  // Fills the elements in storage order without transposing; 16 floats use up the 64 bytes.
  for (float& x : m) x = r.f32();
  return m;
}

MemResult<Unit> write_matrix(const Matrix& m, GuestMemory& memory, uint32_t address) {
  WordWriter w;
  for (float x : m) w.f32(x);
  return w.write(memory, address);
}

MemResult<Material> read_material(const GuestMemory& memory, uint32_t address) {
  auto bytes = memory.read_vec(address, kMaterialSize);
  if (!bytes) return err(bytes.error());
  WordReader r(*bytes);
  Material m;
  // Four colours of 16 bytes put power at offset 64, which ends the record at 68.
  m.diffuse = r.color();
  m.ambient = r.color();
  m.specular = r.color();
  m.emissive = r.color();
  m.power = r.f32();
  return m;
}

MemResult<Unit> write_material(const Material& m, GuestMemory& memory, uint32_t address) {
  WordWriter w;
  // Must keep the order read_material uses, or a material written and read back would swap
  // colours.
  for (const ColorValue* c : {&m.diffuse, &m.ambient, &m.specular, &m.emissive}) w.color(*c);
  w.f32(m.power);
  return w.write(memory, address);
}

// Parses the 104-byte record: type (4), three colours (48), two vectors (24) and seven floats
// (28). That puts position at offset 52, direction at 64 and range at 76.
MemResult<Light> read_light(const GuestMemory& memory, uint32_t address) {
  auto bytes = memory.read_vec(address, kLightSize);
  if (!bytes) return err(bytes.error());
  WordReader r(*bytes);
  Light l;
  l.type = r.u32();
  // Specular comes before ambient here, the reverse of the order in a material.
  l.diffuse = r.color();
  l.specular = r.color();
  l.ambient = r.color();
  l.position = r.vector();
  l.direction = r.vector();
  for (float* f : {&l.range, &l.falloff, &l.attenuation0, &l.attenuation1, &l.attenuation2, &l.theta, &l.phi}) {
    *f = r.f32();
  }
  return l;
}

// Mirrors read_light field by field; a change to the order in one needs the same change in the
// other.
MemResult<Unit> write_light(const Light& l, GuestMemory& memory, uint32_t address) {
  WordWriter w;
  w.u32(l.type);
  for (const ColorValue* c : {&l.diffuse, &l.specular, &l.ambient}) w.color(*c);
  w.vector(l.position);
  w.vector(l.direction);
  for (float f : {l.range, l.falloff, l.attenuation0, l.attenuation1, l.attenuation2, l.theta, l.phi}) w.f32(f);
  return w.write(memory, address);
}

MemResult<Unit> write_display_mode(const DisplayMode& mode, GuestMemory& memory, uint32_t address) {
  WordWriter w;
  // The refresh rate goes before the format, as the guest record has it.
  for (uint32_t x : {mode.width, mode.height, mode.refresh_rate, mode.format}) w.u32(x);
  return w.write(memory, address);
}

MemResult<Unit> write_caps(const Caps8& caps, GuestMemory& memory, uint32_t address) {
  WordWriter w;
  // Each entry is already a raw guest word, floats included, so no conversion happens here.
  for (uint32_t x : caps) w.u32(x);
  return w.write(memory, address);
}

// Builds the table by position. An entry left out would still compile: later values would move up
// a word and the last would become zero.
Caps8 reported_caps(uint32_t device_type, uint32_t max_texture_size) {
  // The floor applies before the volume limit is derived: an input of 0 reports 256 for width,
  // height and volume extent, while 4096 reports 4096 for width and height but 2048 for volume.
  const uint32_t m = std::max<uint32_t>(max_texture_size, 256);
  return Caps8{
      device_type,
      0,           // AdapterOrdinal
      0x00020000,  // Caps
      0x20120000,  // Caps2
      0x00000020,  // Caps3
      0x80000001,  // PresentationIntervals
      0x00000001,  // CursorCaps
      0x001BEFF0,  // DevCaps
      0x00000CF2,  // PrimitiveMiscCaps
      0x00322191,  // RasterCaps
      0x000000FF,  // ZCmpCaps
      0x00001FFF,  // SrcBlendCaps
      0x00001FFF,  // DestBlendCaps
      0x000000FF,  // AlphaCmpCaps
      0x00084208,  // ShadeCaps
      0x00034C8D,  // TextureCaps
      0x07030700,  // TextureFilterCaps
      0x07030700,  // CubeTextureFilterCaps
      0x03030300,  // VolumeTextureFilterCaps
      0x0000003F,  // TextureAddressCaps
      0x0000003F,  // VolumeTextureAddressCaps
      0x0000001F,  // LineCaps
      m,           // MaxTextureWidth
      m,           // MaxTextureHeight
      std::min<uint32_t>(m, 2048),  // MaxVolumeExtent
      8192,        // MaxTextureRepeat
      0,           // MaxTextureAspectRatio
      16,          // MaxAnisotropy
      0x501502F9,  // MaxVertexW 1.0e10
      0xC7000000,  // GuardBandLeft -32768.0
      0xC7000000,  // GuardBandTop
      0x47000000,  // GuardBandRight 32768.0
      0x47000000,  // GuardBandBottom
      0x00000000,  // ExtentsAdjust 0.0
      0x000000FF,  // StencilCaps
      0x00180008,  // FVFCaps
      0x03FFFFFF,  // TextureOpCaps
      8,           // MaxTextureBlendStages
      8,           // MaxSimultaneousTextures
      0x0000007B,  // VertexProcessingCaps
      8,           // MaxActiveLights
      6,           // MaxUserClipPlanes
      4,           // MaxVertexBlendMatrices
      0,           // MaxVertexBlendMatrixIndex
      0x42800000,  // MaxPointSize 64.0
      0x00FFFFFF,  // MaxPrimitiveCount
      0x00FFFFFF,  // MaxVertexIndex
      16,          // MaxStreams
      256,         // MaxStreamStride
      0xFFFE0101,  // VertexShaderVersion vs_1_1
      96,          // MaxVertexShaderConst
      0xFFFF0101,  // PixelShaderVersion ps_1_1
      0x3F800000,  // MaxPixelShaderValue 1.0
  };
}

}  // namespace kavrin
