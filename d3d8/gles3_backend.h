// The OpenGL ES 3.0 backend behind GraphicsBackend: buffers and texture levels, draws into the
// offscreen target, clears, and the present that shows the target in the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "d3d8/backend.h"
#include "d3d8/gles3.h"

namespace kavrin::d3d8 {

// Resource operations. Unknown handles: deletions do nothing, range updates upload the whole data.
void upload_vertex_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> data, uint32_t fvf,
                          uint32_t usage);
void upload_index_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> data, uint32_t format,
                         uint32_t usage);
void update_vertex_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> whole, uint64_t offset,
                          std::span<const uint8_t> range, uint32_t fvf, uint32_t usage, bool no_overwrite);
void update_index_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> whole, uint64_t offset,
                         std::span<const uint8_t> range, uint32_t format, uint32_t usage, bool no_overwrite);
// A D3DLOCK_DISCARD write: fresh storage, then only the range.
void orphan_update_vertex_buffer(Gles3Backend& b, uint32_t handle, std::span<const uint8_t> whole, uint64_t offset,
                                 std::span<const uint8_t> range, uint32_t fvf, uint32_t usage);
void delete_vertex_buffer(Gles3Backend& b, uint32_t handle);
void delete_index_buffer(Gles3Backend& b, uint32_t handle);
void upload_texture_level(Gles3Backend& b, uint32_t handle, uint32_t level, const PreparedUpload& upload);
bool update_texture_region(Gles3Backend& b, uint32_t handle, uint32_t level, uint32_t x, uint32_t y,
                           const Rgba8Image& image);
void delete_texture(Gles3Backend& b, uint32_t handle);

// Draws and clear; a draw that cannot be made is skipped silently.
uint32_t gl_primitive_mode(uint32_t primitive_type);  // 0xFFFFFFFF for an unknown type
void draw_primitive(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders, uint32_t type,
                    uint32_t start_vertex, uint32_t primitive_count);
void draw_indexed_primitive(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders, uint32_t type,
                            uint32_t start_index, uint32_t primitive_count);
void draw_primitive_up(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders, uint32_t type,
                       uint32_t primitive_count, std::span<const uint8_t> vertices, uint32_t stride);
void draw_indexed_primitive_up(Gles3Backend& b, const DeviceState& state, const ActiveShaders& shaders,
                               uint32_t type, uint32_t primitive_count, std::span<const uint8_t> indices,
                               uint32_t index_format, std::span<const uint8_t> vertices, uint32_t stride);
// Writes to a streaming buffer at a multiple of `alignment` (16 or a multiple of it), growing it
// by powers of two; the position.
uint64_t write_stream(Gles3Backend& b, StreamBuffer& stream, std::span<const uint8_t> data,
                      uint64_t alignment = 16);
void clear_target(Gles3Backend& b, uint32_t flags, uint32_t color, float z, uint32_t stencil,
                  std::span<const D3dRect> rects);

struct BlitRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const BlitRect&) const = default;
};
// Where the target lands in a drawable of that size under the aspect mode.
BlitRect present_rect(uint32_t drawable_width, uint32_t drawable_height, uint32_t target_width,
                      uint32_t target_height, uint8_t aspect_mode);
void present_frame(Gles3Backend& b);

// The GL context is current only on the thread that built the backend, while any guest thread
// may call the device (loader threads fill textures). On another thread no GL call is made:
// resource work waits, with its own copies of the bytes, for the context's thread, which runs it
// in call order before its next operation; draws, clears and presents there are dropped.
class Gles3GraphicsBackend final : public GraphicsBackend {
 public:
  explicit Gles3GraphicsBackend(std::unique_ptr<Gles3Backend> backend) : b_(std::move(backend)) {}
  // Runs the waiting work before the GL objects go.
  ~Gles3GraphicsBackend() override;

  Gles3Backend& gles() { return *b_; }
  // The backend with the waiting work done, for the exit's read-back; on another thread only the
  // backend.
  Gles3Backend& settled();
  std::optional<std::string> exit_statistics() override;
  std::optional<std::string> save_program_cache(const std::string& path) override;
  std::optional<Rgba8Image> read_back_frame() override;
  uint32_t max_texture_size() const override { return b_->max_texture_size(); }
  bool supports_dxt() const override { return b_->supports_dxt(); }
  void create_render_target(uint32_t width, uint32_t height, uint32_t format, bool windowed) override;
  void resize_render_target(uint32_t width, uint32_t height, uint32_t format, bool windowed) override;
  void clear_target(uint32_t flags, uint32_t color, float z, uint32_t stencil,
                    std::span<const D3dRect> rects) override;
  void upload_texture_level(uint32_t texture, uint32_t level, const PreparedUpload& upload) override;
  bool update_texture_region(uint32_t texture, uint32_t level, uint32_t x, uint32_t y,
                             const Rgba8Image& image) override;
  void note_skipped_upload() override { ++b_->perf.tex_skip; }
  void delete_texture(uint32_t texture) override;
  void upload_vertex_buffer(uint32_t buffer, std::span<const uint8_t> bytes, uint32_t fvf, uint32_t usage) override;
  void update_vertex_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                            std::span<const uint8_t> range, uint32_t fvf, uint32_t usage,
                            bool no_overwrite) override;
  void orphan_update_vertex_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                                   std::span<const uint8_t> range, uint32_t fvf, uint32_t usage) override;
  void delete_vertex_buffer(uint32_t buffer) override;
  void upload_index_buffer(uint32_t buffer, std::span<const uint8_t> bytes, uint32_t index_format,
                           uint32_t usage) override;
  void update_index_buffer(uint32_t buffer, std::span<const uint8_t> whole, uint64_t offset,
                           std::span<const uint8_t> range, uint32_t index_format, uint32_t usage,
                           bool no_overwrite) override;
  void delete_index_buffer(uint32_t buffer) override;
  void draw_primitive(const DeviceState& state, const ActiveShaders& shaders, uint32_t primitive_type,
                      uint32_t start_vertex, uint32_t primitive_count) override;
  void draw_indexed_primitive(const DeviceState& state, const ActiveShaders& shaders, uint32_t primitive_type,
                              uint32_t min_index, uint32_t vertex_count, uint32_t start_index,
                              uint32_t primitive_count) override;
  void draw_primitive_up(const DeviceState& state, const ActiveShaders& shaders, uint32_t primitive_type,
                         uint32_t primitive_count, std::span<const uint8_t> vertices, uint32_t stride) override;
  void draw_indexed_primitive_up(const DeviceState& state, const ActiveShaders& shaders, uint32_t primitive_type,
                                 uint32_t primitive_count, std::span<const uint8_t> indices, uint32_t index_format,
                                 std::span<const uint8_t> vertices, uint32_t stride) override;
  void present_frame() override;

 private:
  using Work = std::function<void(Gles3Backend&)>;
  // True on the context's thread, after running the waiting work.
  bool on_context_thread();
  void run_pending();
  void defer(Work work);
  // A draw, clear or present from another thread: dropped, the first one said once.
  bool drop_off_thread();

  std::unique_ptr<Gles3Backend> b_;
  std::thread::id context_thread_ = std::this_thread::get_id();
  std::mutex pending_mutex_;
  std::vector<Work> pending_;
  bool reported_off_thread_draw_ = false;
};

}  // namespace kavrin::d3d8
