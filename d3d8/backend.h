// What the Direct3D objects ask of the GPU side. The objects keep all Direct3D state on the host;
// a backend only makes render targets, holds textures and buffers, draws and presents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kavrin {

namespace d3d8 {
struct DeviceState;
struct VertexElement;
}  // namespace d3d8
using d3d8::DeviceState;
using d3d8::VertexElement;

// Rows of width pixels, top row first, bytes R, G, B, A, no padding.
struct Rgba8Image {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

// DXT1, DXT3 or DXT5 blocks handed to the GPU unchanged.
struct CompressedUpload {
  std::vector<uint8_t> bytes;
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct UploadError {
  std::string message;
};

using PreparedUpload = std::variant<CompressedUpload, Rgba8Image, UploadError>;

struct D3dRect {
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t x2 = 0;
  int32_t y2 = 0;
  bool operator==(const D3dRect&) const = default;
};

// The shaders of one draw, borrowed for its duration.
struct ActiveShaders {
  std::optional<std::span<const uint32_t>> vertex_declaration;
  const std::vector<VertexElement>* vertex_elements = nullptr;
  std::optional<std::span<const uint32_t>> vertex_function;
  std::optional<std::span<const uint32_t>> pixel_function;
};

class GraphicsBackend {
 public:
  virtual ~GraphicsBackend() = default;

  virtual uint32_t max_texture_size() const = 0;
  virtual bool supports_dxt() const = 0;
  virtual void create_render_target(uint32_t width, uint32_t height, uint32_t format, bool windowed) = 0;
  virtual void resize_render_target(uint32_t width, uint32_t height, uint32_t format, bool windowed) = 0;
  virtual void clear_target(uint32_t flags, uint32_t color, float z, uint32_t stencil,
                            std::span<const D3dRect> rects) = 0;
  virtual void upload_texture_level(uint32_t texture, uint32_t level, const PreparedUpload& upload) = 0;
  // False makes the caller upload the whole level.
  virtual bool update_texture_region(uint32_t texture, uint32_t level, uint32_t x, uint32_t y,
                                     const Rgba8Image& image) = 0;
  virtual void note_skipped_upload() = 0;
  virtual void delete_texture(uint32_t texture) = 0;
  virtual void upload_vertex_buffer(uint32_t buffer, std::span<const uint8_t> bytes, uint32_t fvf,
                                    uint32_t usage) = 0;
  virtual void update_vertex_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                                    std::span<const uint8_t> range, uint32_t fvf, uint32_t usage,
                                    bool no_overwrite) = 0;
  virtual void orphan_update_vertex_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                                           std::span<const uint8_t> range, uint32_t fvf, uint32_t usage) = 0;
  virtual void delete_vertex_buffer(uint32_t buffer) = 0;
  virtual void upload_index_buffer(uint32_t buffer, std::span<const uint8_t> bytes, uint32_t index_format,
                                   uint32_t usage) = 0;
  virtual void update_index_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                                   std::span<const uint8_t> range, uint32_t index_format, uint32_t usage,
                                   bool no_overwrite) = 0;
  virtual void delete_index_buffer(uint32_t buffer) = 0;
  virtual void draw_primitive(const DeviceState& state, const ActiveShaders& shaders, uint32_t primitive_type,
                              uint32_t start_vertex, uint32_t primitive_count) = 0;
  virtual void draw_indexed_primitive(const DeviceState& state, const ActiveShaders& shaders,
                                      uint32_t primitive_type, uint32_t min_index, uint32_t vertex_count,
                                      uint32_t start_index, uint32_t primitive_count) = 0;
  virtual void draw_primitive_up(const DeviceState& state, const ActiveShaders& shaders, uint32_t primitive_type,
                                 uint32_t primitive_count, std::span<const uint8_t> vertices,
                                 uint32_t stride) = 0;
  virtual void draw_indexed_primitive_up(const DeviceState& state, const ActiveShaders& shaders,
                                         uint32_t primitive_type, uint32_t primitive_count,
                                         std::span<const uint8_t> indices, uint32_t index_format,
                                         std::span<const uint8_t> vertices, uint32_t stride) = 0;
  virtual void present_frame() = 0;

  // The exit report's part, on the thread that made the backend: the statistics line (none: the
  // backend has nothing to report, and is asked nothing further), the program cache saved to
  // `path` (an error text when it is not written), and the last frame read back.
  virtual std::optional<std::string> exit_statistics() { return std::nullopt; }
  virtual std::optional<std::string> save_program_cache(const std::string& path) {
    (void)path;
    return std::string("no program cache");
  }
  virtual std::optional<Rgba8Image> read_back_frame() { return std::nullopt; }
};

// Renders nothing: what runs headless, without a window and after a failed GLES start.
class NullBackend final : public GraphicsBackend {
 public:
  uint32_t max_texture_size() const override { return max_texture_size_; }
  bool supports_dxt() const override { return dxt_supported_; }
  void create_render_target(uint32_t, uint32_t, uint32_t, bool) override {}
  void resize_render_target(uint32_t, uint32_t, uint32_t, bool) override {}
  void clear_target(uint32_t, uint32_t, float, uint32_t, std::span<const D3dRect>) override {}
  void upload_texture_level(uint32_t, uint32_t, const PreparedUpload&) override {}
  bool update_texture_region(uint32_t, uint32_t, uint32_t, uint32_t, const Rgba8Image&) override { return false; }
  void note_skipped_upload() override {}
  void delete_texture(uint32_t) override {}
  void upload_vertex_buffer(uint32_t, std::span<const uint8_t>, uint32_t, uint32_t) override {}
  void update_vertex_buffer(uint32_t, std::span<const uint8_t>, uint64_t, std::span<const uint8_t>, uint32_t,
                            uint32_t, bool) override {}
  void orphan_update_vertex_buffer(uint32_t, std::span<const uint8_t>, uint64_t, std::span<const uint8_t>,
                                   uint32_t, uint32_t) override {}
  void delete_vertex_buffer(uint32_t) override {}
  void upload_index_buffer(uint32_t, std::span<const uint8_t>, uint32_t, uint32_t) override {}
  void update_index_buffer(uint32_t, std::span<const uint8_t>, uint64_t, std::span<const uint8_t>, uint32_t,
                           uint32_t, bool) override {}
  void delete_index_buffer(uint32_t) override {}
  void draw_primitive(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t, uint32_t) override {}
  void draw_indexed_primitive(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) override {}
  void draw_primitive_up(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t, std::span<const uint8_t>,
                         uint32_t) override {}
  void draw_indexed_primitive_up(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t,
                                 std::span<const uint8_t>, uint32_t, std::span<const uint8_t>, uint32_t) override {}
  void present_frame() override {}

 private:
  uint32_t max_texture_size_ = 4096;
  bool dxt_supported_ = true;
};

// The backend as its concrete type; null when it is another.
template <typename T>
const T* backend_as(const GraphicsBackend& backend) {
  return dynamic_cast<const T*>(&backend);
}

}  // namespace kavrin
