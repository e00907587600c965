// The Direct3D device, its surfaces, textures, buffers, state and shader methods on a real arena
// and heap, through the COM dispatch, with a backend that records what reaches it.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "d3d8/com.h"
#include "d3d8/context.h"
#include "d3d8/device.h"
#include "d3d8/direct3d8.h"
#include "runtime/arena.h"
#include "runtime/heap.h"
#include "runtime/win32/d3d8.h"
#include "runtime/write_watch.h"
#include "tests/support/d3d8_calls.h"

namespace kavrin {
namespace {

// Drives the Direct3D 8 device through its COM dispatch and checks both what guest memory receives
// and what reaches the graphics backend. The fixture builds an arena, a context holding a
// recording backend, and the Direct3D object from which a test makes its device. A test puts
// argument records into the window at kData, calls methods by interface and slot, reads results
// back from guest memory and compares the backend's text log. The log is shared and accumulates,
// so a test either empties it after setup or expects the entry left by device creation.
constexpr uint32_t kData = 0x00400000;  // 1 MiB committed writable: the test's own records
constexpr uint32_t kDataSize = 0x100000;
constexpr uint32_t kIc = kD3dErrInvalidCall;

// Logs every operation that changes the GPU side, one text each.
class RecordingBackend final : public GraphicsBackend {
 public:
  // Borrowed, not owned: the vector must outlive the backend, which may still log deletions while
  // its context is torn down.
  std::vector<std::string>* log;
  // Read whenever max_texture_size() is asked, so a test can change the limit after the device
  // exists.
  uint32_t max_side = 4096;
  int slow_ms = 0;  // how long uploads and skips take
  explicit RecordingBackend(std::vector<std::string>* out) : log(out) {}
  uint32_t max_texture_size() const override { return max_side; }
  bool supports_dxt() const override { return true; }
  void create_render_target(uint32_t w, uint32_t h, uint32_t, bool) override {
    log->push_back("target " + std::to_string(w) + "x" + std::to_string(h));
  }
  void resize_render_target(uint32_t w, uint32_t h, uint32_t, bool) override {
    log->push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  // Only the rectangles are logged, as left, top, right and bottom edges. Flags, colour, depth and
  // stencil are ignored, and a call without rectangles reads as a bare "clear".
  void clear_target(uint32_t, uint32_t, float, uint32_t, std::span<const D3dRect> rects) override {
    std::string s = "clear";
    for (const D3dRect& r : rects) {
      s += " " + std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) + "," +
           std::to_string(r.y2);
    }
    log->push_back(s);
  }
  // The entry starts as "upload" and the level; the optional details need both their flag and an
  // upload that holds an Rgba8Image. Other upload forms log the level alone even with the flags
  // on.
  void upload_texture_level(uint32_t texture, uint32_t level, const PreparedUpload& upload) override {
    std::string s = "upload " + std::to_string(level);
    if (const auto* image = std::get_if<Rgba8Image>(&upload); image && log_sizes) {
      s += " " + std::to_string(image->width) + "x" + std::to_string(image->height);
    }
    if (const auto* image = std::get_if<Rgba8Image>(&upload); image && log_pixels) {
      s += " " + std::to_string(texture) + ":";
      // Eight bytes are two RGBA pixels. The minimum keeps small levels in range: a 1x1 image has
      // only four bytes.
      for (size_t i = 0; i < std::min<size_t>(image->bytes.size(), 8); ++i) s += " " + std::to_string(image->bytes[i]);
    }
    log->push_back(s);
    wait();
  }
  // Logs level, corner, then size, so a 16x16 piece at 16,16 of level 0 reads "region 0 16,16
  // 16x16". It does not wait, so slow_ms has no effect on partial uploads.
  bool update_texture_region(uint32_t, uint32_t level, uint32_t x, uint32_t y, const Rgba8Image& image) override {
    log->push_back("region " + std::to_string(level) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                   std::to_string(image.width) + "x" + std::to_string(image.height));
    return true;
  }
  // A skip gets its own entry, which lets a test tell an unlock that found unchanged contents from
  // a read-only unlock, which logs nothing.
  void note_skipped_upload() override {
    log->push_back("skip");
    wait();
  }
  void delete_texture(uint32_t) override { log->push_back("delete texture"); }
  void upload_vertex_buffer(uint32_t, std::span<const uint8_t> bytes, uint32_t, uint32_t) override {
    log->push_back("vb upload " + std::to_string(bytes.size()));
  }
  // The logged size is that of the changed range, not of the whole buffer passed beside it: offset
  // 16 with 48 bytes reads "vb update 16 48".
  void update_vertex_buffer(uint32_t, std::span<const uint8_t>, uint64_t offset, std::span<const uint8_t> range,
                            uint32_t, uint32_t, bool no_overwrite) override {
    log->push_back("vb update " + std::to_string(offset) + " " + std::to_string(range.size()) +
                   (no_overwrite ? " nooverwrite" : ""));
  }
  void orphan_update_vertex_buffer(uint32_t, std::span<const uint8_t>, uint64_t offset,
                                   std::span<const uint8_t> range, uint32_t, uint32_t) override {
    log->push_back("vb orphan " + std::to_string(offset) + " " + std::to_string(range.size()));
  }
  void delete_vertex_buffer(uint32_t) override { log->push_back("vb delete"); }
  void upload_index_buffer(uint32_t, std::span<const uint8_t> bytes, uint32_t, uint32_t) override {
    log->push_back("ib upload " + std::to_string(bytes.size()));
  }
  // The last argument is not logged, so an index buffer entry cannot show whether no-overwrite was
  // asked for, unlike a vertex buffer entry.
  void update_index_buffer(uint32_t, std::span<const uint8_t>, uint64_t offset, std::span<const uint8_t> range,
                           uint32_t, uint32_t, bool) override {
    log->push_back("ib update " + std::to_string(offset) + " " + std::to_string(range.size()));
  }
  void delete_index_buffer(uint32_t) override { log->push_back("ib delete"); }
  void draw_primitive(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t, uint32_t) override {
    log->push_back("draw");
  }
  void draw_indexed_primitive(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) override {
    log->push_back("draw indexed");
  }
  // The byte count is the useful part here: it shows how many vertices the device gathered from
  // guest memory, such as 3 vertices of 20 bytes for "draw up 60".
  void draw_primitive_up(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t,
                         std::span<const uint8_t> vertices, uint32_t) override {
    log->push_back("draw up " + std::to_string(vertices.size()));
  }
  void draw_indexed_primitive_up(const DeviceState&, const ActiveShaders&, uint32_t, uint32_t,
                                 std::span<const uint8_t> indices, uint32_t, std::span<const uint8_t> vertices,
                                 uint32_t) override {
    log->push_back("draw indexed up " + std::to_string(indices.size()) + " " + std::to_string(vertices.size()));
  }
  void present_frame() override { log->push_back("present"); }
  bool log_pixels = false;  // the texture and the first two pixels of whole-level uploads
  bool log_sizes = false;   // the size of whole-level uploads

 private:
  // sleep_for blocks for at least the given time, so 60 here guarantees an operation that passes a
  // 50 ms threshold.
  void wait() const {
    if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  }
};

// Holds the guest memory, the context and the log for one test. Googletest makes a new fixture
// object per test, so handles, tokens and log entries start afresh each time.
class D3d8Device : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = arena_new();
    ASSERT_TRUE(made.ok()) << made.error().message();
    arena_ = std::move(made).value();
    // The window must be writable before a test calls put(), which copies straight to the host
    // address behind it.
    ASSERT_TRUE(arena_protect(arena_, kData, kDataSize, true).ok());
    auto backend = std::make_unique<RecordingBackend>(&log_);
    // The raw pointer is taken before the move below empties the unique_ptr; it is how tests reach
    // the backend's switches afterwards.
    backend_ = backend.get();
    ctx_ = d3d8_context_new(std::move(backend));
    auto d3d = direct3d_create8(ctx_, memory_, 220);
    ASSERT_TRUE(d3d.ok());
    d3d_ = *d3d;
  }
  // Watched pages must not stay registered behind the arena.
  void TearDown() override {
    for (auto& [handle, s] : ctx_.surfaces) {
      // The staging block is dereferenced only for a watched surface, and the watch is removed
      // over the surface's full staging size. Unwatched surfaces may have no block.
      if (s.staging_watched) memory_.unwatch_writes(*s.staging, s.staging_size);
    }
  }

  // One COM call through the dispatch; the test fails on an error.
  template <typename Slot>
  uint32_t call(uint32_t interface_id, uint32_t object, Slot slot, std::vector<uint32_t> args) {
    // A dispatch error is different from a failing HRESULT: the former fails the test here, the
    // latter is returned for the caller to compare. After an error the marker value comes back and
    // the test goes on, since EXPECT is not fatal.
    auto r = try_call(interface_id, object, slot, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : 0xDEADBEEF;
  }
  // Like call(), but hands a dispatch error back instead of failing the test, for cases where the
  // error is the expected outcome.
  template <typename Slot>
  Result<uint32_t, std::string> try_call(uint32_t interface_id, uint32_t object, Slot slot,
                                         std::vector<uint32_t> args) {
    // The object's address becomes the first argument, as COM passes its this pointer. Padding to
    // 16 words makes omitted trailing arguments read as zero; the longest call here uses 9 words
    // with the object.
    args.insert(args.begin(), object);
    args.resize(16, 0);
    auto r = test::dispatch_com_method(ctx_, memory_, interface_id, slot_index(slot), args);
    if (!r) return err(r.error().message);
    return r->result;
  }
  // Takes the value without checking, so the address must be readable arena memory.
  uint32_t word(uint32_t address) { return arena_read_u32(arena_, address).value(); }
  // Writes only the words given and leaves what follows as it was, so a shorter record put over a
  // longer one keeps the old tail. The caller must stay inside the window; nothing is checked
  // here.
  void put(uint32_t address, std::vector<uint32_t> words) {
    std::memcpy(arena_.host(address), words.data(), words.size() * 4);
  }
  // A device from the 13 present-parameter words at kData.
  uint32_t device(std::vector<uint32_t> params = {}) {
    // Missing words become zero, which asks for the defaults. CreateDevice writes the resolved
    // values back over kData, so a test can read them there; the new device's address goes to
    // kData + 0x100, clear of the 52 bytes of parameters.
    params.resize(13, 0);
    put(kData, params);
    EXPECT_EQ(call(kIidDirect3D8, d3d_, Direct3D8Slot::CreateDevice, {0, 1, 0, 0x20, kData, kData + 0x100}), kD3dOk);
    return word(kData + 0x100);
  }
  // Leaves the log empty, so the next call returns only what happened since this one.
  std::vector<std::string> take_log() { return std::exchange(log_, {}); }

  GuestArena arena_;
  GuestHeap heap_;
  VirtualAllocator vmem_;
  GuestMemoryAdapter memory_{arena_, heap_, vmem_};
  // Declared before ctx_ and so destroyed after it: entries logged while the context goes away
  // still have a live vector.
  std::vector<std::string> log_;
  // Not owned; valid while the context keeps the backend it was given in SetUp.
  RecordingBackend* backend_ = nullptr;
  D3d8Context ctx_;
  // Guest address of the Direct3D object, used as the object for CreateDevice.
  uint32_t d3d_ = 0;
};

TEST_F(D3d8Device, CreateDeviceBackBufferAndReset) {
  const uint32_t dev = device();
  // All-zero parameters were resolved in place to 640 x 480, format 22 and one back buffer.
  EXPECT_EQ(word(kData), 640u);
  EXPECT_EQ(word(kData + 4), 480u);
  EXPECT_EQ(word(kData + 8), 22u);
  EXPECT_EQ(word(kData + 12), 1u);
  constexpr uint32_t kOut = kData + 0x200, kDesc = kData + 0x300;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetBackBuffer, {0, 0, kOut}), kD3dOk);
  const uint32_t back = word(kOut);
  ASSERT_EQ(call(kIidSurface8, back, SurfaceSlot::GetDesc, {kDesc}), kD3dOk);
  // In order: format, resource type, usage, pool, size in bytes, multisampling, width, height. The
  // size is 640 * 480 * 4 = 1228800.
  const std::vector<uint32_t> desc = {22, 1, 1, 0, 1228800, 0, 640, 480};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(word(kDesc + 4 * i), desc[i]) << i;
  // The game's last reference goes; the device keeps the surface and its guest object.
  EXPECT_EQ(call(kIidSurface8, back, SurfaceSlot::Release, {}), 0u);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetBackBuffer, {0, 0, kOut}), kD3dOk);
  EXPECT_EQ(word(kOut), back);
  // No depth-stencil: unbound.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDepthStencilSurface, {kOut}), kD3dErrNotAvailable);
  // The failed call still clears the output word, which held the back buffer's address until now.
  EXPECT_EQ(word(kOut), 0u);
  // Reset to 800 x 600: written back, surface resized; BackBufferCount 0 stays 0 here.
  put(kData, {800, 600, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Reset, {kData}), kD3dOk);
  EXPECT_EQ(word(kData + 12), 0u);
  // The address obtained before the reset is still good: the same surface object now describes the
  // new size.
  ASSERT_EQ(call(kIidSurface8, back, SurfaceSlot::GetDesc, {kDesc}), kD3dOk);
  EXPECT_EQ(word(kDesc + 16), 800u * 600 * 4);
  EXPECT_EQ(word(kDesc + 24), 800u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Present, {0, 0, 0, 0}), kD3dOk);
  // Devices are keyed by handle while dev is a guest address, so the single entry is reached
  // through begin().
  EXPECT_EQ(ctx_.devices.at(dev == 0 ? 0 : ctx_.devices.begin()->first).state.frame_count, 1u);
  // The log was not emptied after device(), hence the leading creation entry. Getting, describing
  // and releasing the back buffer add nothing.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"target 640x480", "resize 800x600", "present"}));
  // The device ends: its back buffer, unreferenced, goes with it.
  EXPECT_EQ(call(kIidSurface8, back, SurfaceSlot::Release, {}), 0u);
  // The reference from the second GetBackBuffer had to be given up first; a surface still held by
  // the game would not leave the map with the device.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Release, {}), 0u);
  EXPECT_TRUE(ctx_.surfaces.empty());
}

TEST_F(D3d8Device, AutoDepthStencilIsD24S8WhileTheParametersKeepZero) {
  // Word 8 turns the automatic depth-stencil on and word 9, at byte 36, is its format, left at
  // zero.
  const uint32_t dev = device({0, 0, 0, 0, 0, 1, 0, 1, 1, 0});
  EXPECT_EQ(word(kData + 36), 0u);
  constexpr uint32_t kOut = kData + 0x200;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDepthStencilSurface, {kOut}), kD3dOk);
  // The description goes to kOut + 4 so that the surface address in kOut survives. Its format is
  // then at kOut + 4 and its usage at kOut + 12.
  ASSERT_EQ(call(kIidSurface8, word(kOut), SurfaceSlot::GetDesc, {kOut + 4}), kD3dOk);
  EXPECT_EQ(word(kOut + 4), 75u);
  EXPECT_EQ(word(kOut + 12), 2u);  // usage DEPTHSTENCIL
  EXPECT_EQ(ctx_.devices.begin()->second.present_parameters.auto_depth_stencil_format, 0u);
}

TEST_F(D3d8Device, OversizeCreationsAnswerOutOfVideoMemoryAndTakeNoHandle) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200;
  // Handles are given out from this counter, so an unchanged value later proves that a refused
  // creation registered nothing.
  const uint32_t next = ctx_.next_handle;
  struct Case {
    DeviceSlot slot;
    std::vector<uint32_t> args;
  };
  // Several sizes would look small in 32-bit arithmetic: 65536 * 65536 * 4 and 0x80000000 * 2 * 4
  // both wrap to 0, and 0xFFFFFFFF * 0xFFFFFFFF * 4 wraps to 4. They are refused only if the
  // product is computed wider or checked before it is used. The first buffer is one byte over 256
  // MiB.
  const Case cases[] = {
      {DeviceSlot::CreateTexture, {16384, 16384, 1, 0, 21, 1, kOut}},  // 1 GiB of level 0
      {DeviceSlot::CreateTexture, {8192, 8192, 0, 0, 21, 1, kOut}},    // 256 MiB + the chain
      {DeviceSlot::CreateVertexBuffer, {0x10000001, 0, 0, 0, kOut}},
      {DeviceSlot::CreateIndexBuffer, {0xFFFFFFFF, 0, 101, 0, kOut}},
      {DeviceSlot::CreateRenderTarget, {0xFFFFFFFF, 0xFFFFFFFF, 21, 0, 0, kOut}},
      {DeviceSlot::CreateDepthStencilSurface, {65536, 65536, 75, 0, kOut}},
      {DeviceSlot::CreateImageSurface, {0x80000000, 2, 21, kOut}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(kIidDevice8, dev, c.slot, c.args), kD3dErrOutOfVideoMemory) << slot_index(c.slot);
  }
  EXPECT_EQ(ctx_.next_handle, next);
  // CreateDevice and Reset write the parameters back first.
  put(kData, {100000, 100000, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(call(kIidDirect3D8, d3d_, Direct3D8Slot::CreateDevice, {0, 1, 0, 0, kData, kOut}), kD3dErrOutOfVideoMemory);
  // The default format is in guest memory although the call failed, which shows that the
  // write-back precedes the size check.
  EXPECT_EQ(word(kData + 8), 22u);
  // Written again because the failed CreateDevice has already replaced the zeros with resolved
  // values.
  put(kData, {100000, 100000, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Reset, {kData}), kD3dErrOutOfVideoMemory);
  // A refused Reset must leave the existing device as it was, so its stored width is still that of
  // its creation.
  EXPECT_EQ(ctx_.devices.at(ctx_.devices.begin()->first).present_parameters.back_buffer_width, 640u);
  EXPECT_EQ(ctx_.next_handle, next);
}

TEST_F(D3d8Device, LightAndConstantLimits) {
  const uint32_t dev = device();
  constexpr uint32_t kLight = kData + 0x400, kConst = kData + 0x1000;
  // Light indices have a ceiling: both this one and 4096 below are refused, and the map of lights
  // must stay empty, so a huge index cannot make the device allocate.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::SetLight, {0x7FFFFFFF, kLight}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::LightEnable, {4096, 1}), kIc);
  EXPECT_TRUE(ctx_.devices.begin()->second.state.lights.empty());
  // Enabling a light that was never set is accepted and creates it; light 6, which nothing has
  // touched, is still refused by GetLight below.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::LightEnable, {5, 1}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetLightEnable, {5, kLight}), kD3dOk);
  EXPECT_EQ(word(kLight), 1u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetLight, {6, kLight}), kIc);

  // Room for 97 registers of four words. The request for 97 is one too many and must be refused
  // before anything is written, so the first word keeps its marker.
  std::vector<uint32_t> sentinel(97 * 4, 0xA5A5A5A5);
  put(kConst, sentinel);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetVertexShaderConstant, {0, kConst, 97}), kIc);
  EXPECT_EQ(word(kConst), 0xA5A5A5A5u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetPixelShaderConstant, {0, kConst, 9}), kIc);
  // Set drops registers past the file; Get writes zeros past it.
  put(kConst, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // Registers 6 to 9 are named but the file ends at 7, so only the first eight words are kept: 1
  // to 4 in register 6 and 5 to 8 in register 7.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::SetPixelShaderConstant, {6, kConst, 4}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetPixelShaderConstant, {6, kConst + 0x100, 4}), kD3dOk);
  EXPECT_EQ(word(kConst + 0x100), 1u);
  EXPECT_EQ(word(kConst + 0x100 + 16), 5u);
  // Registers 8 and 9 of the answer must be written as zeros, not left alone: this memory still
  // holds the marker words from above, so an untouched word would show.
  EXPECT_EQ(word(kConst + 0x100 + 32), 0u);
  EXPECT_EQ(word(kConst + 0x100 + 60), 0u);
}

TEST_F(D3d8Device, UpDrawsCheckTheWholeRangeBeforeSizingAnything) {
  const uint32_t dev = device();
  // 0x7FFFFFFF triangles need 6442450941 vertices, about 206 GB at 32 bytes each, far more than a
  // 32-bit address space holds. The refusal is a dispatch error, not an HRESULT, hence try_call.
  auto r = try_call(kIidDevice8, dev, DeviceSlot::DrawPrimitiveUP, {4, 0x7FFFFFFF, kData, 32});
  ASSERT_FALSE(r.ok());
  // The context keeps this scratch vector for user-memory draws. Zero capacity proves that the
  // range was refused before any allocation was tried.
  EXPECT_EQ(ctx_.up_vertex_bytes.capacity(), 0u);
  // Here the index range is tiny and the vertex range is the impossible one, so both must be
  // checked before either is copied.
  r = try_call(kIidDevice8, dev, DeviceSlot::DrawIndexedPrimitiveUP, {4, 0, 0xFFFFFFFF, 1, kData, 101, kData, 64});
  ASSERT_FALSE(r.ok());
  // A small draw goes through and unbinds stream 0.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DrawPrimitiveUP, {4, 1, kData, 20}), kD3dOk);
  // Three vertices of 20 bytes give 60. Three indices take 6 bytes in format 101 and 12 in format
  // 102, used on the next line.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DrawIndexedPrimitiveUP, {4, 0, 3, 1, kData, 101, kData, 20}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DrawIndexedPrimitiveUP, {4, 0, 3, 1, kData, 102, kData, 20}), kD3dOk);
  // Zero primitives are not an error and still reach the backend with an empty range, while the
  // zero stride below is refused.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DrawPrimitiveUP, {4, 0, kData, 32}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DrawPrimitiveUP, {4, 1, kData, 0}), kIc);
  auto log = take_log();
  // The first entry belongs to device creation and is left out. The two failed draws and the
  // refused one have no entry.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"draw up 60", "draw indexed up 6 60", "draw indexed up 12 60", "draw up 0"}));
}

TEST_F(D3d8Device, ClearUsesTheViewportOrTheRectanglesClippedToIt) {
  const uint32_t dev = device();
  take_log();
  constexpr uint32_t kRects = kData + 0x400;
  // Left 10, top 20, width 100, height 50, so the viewport's edges are 10,20,110,70; the last two
  // words are the depth range 0 to 1.
  put(kData + 0x300, {10, 20, 100, 50, 0, 0x3F800000});
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetViewport, {kData + 0x300}), kD3dOk);
  // Traced against the viewport: the first becomes 10,20,50,50; the second lies outside and is
  // dropped; the third is cut at the right to 105,25,110,30; the fourth, starting at -5, becomes
  // 10,60,20,70. The coordinates must be treated as signed for the last one to work.
  put(kRects, {0, 0, 50, 50, 200, 200, 300, 300, 105, 25, 120, 30, uint32_t(-5), 60, 20, 80});
  // A count of zero means the whole viewport. That differs from a list whose rectangles all fall
  // outside, which clears nothing.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Clear, {0, 0, 1, 0, 0, 0}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Clear, {4, kRects, 1, 0, 0, 0}), kD3dOk);
  // Skips one 16-byte rectangle, so the list holds just the second one.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Clear, {1, kRects + 16, 1, 0, 0, 0}), kD3dOk);  // outside: no call
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Clear, {0, 0, 0, 0, 0, 0}), kD3dOk);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"clear 10,20,110,70", "clear 10,20,50,50 105,25,110,30 10,60,20,70"}));
}

TEST_F(D3d8Device, StateBlocksThroughTheMethods) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200;
  // Between Begin and End, state calls are recorded rather than applied, and recordings do not
  // nest.
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::BeginStateBlock, {}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::BeginStateBlock, {}), kIc);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetRenderState, {7, 0}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetRenderState, {7, kOut}), kD3dOk);
  EXPECT_EQ(word(kOut), 0u);  // the device has no depth buffer: ZENABLE 0, recorded value not live
  // Recording the same state twice keeps the later value: applying the block below yields 1, not
  // the 0 recorded first. Since the live value is 0, this call also gives the reads after it
  // something to tell apart.
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetRenderState, {7, 1}), kD3dOk);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::EndStateBlock, {kOut}), kD3dOk);
  EXPECT_EQ(word(kOut), 1u);
  // Ending the recording does not apply it; the live value changes only with ApplyStateBlock.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetRenderState, {7, kOut + 4}), kD3dOk);
  EXPECT_EQ(word(kOut + 4), 0u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::ApplyStateBlock, {1}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetRenderState, {7, kOut + 4}), kD3dOk);
  EXPECT_EQ(word(kOut + 4), 1u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateStateBlock, {4, kOut}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateStateBlock, {1, kOut}), kD3dOk);
  // The token follows the first block's directly, so the refused CreateStateBlock above used none
  // up.
  EXPECT_EQ(word(kOut), 2u);
  // Nothing is being recorded now, so there is no block to end.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::EndStateBlock, {kOut}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DeleteStateBlock, {2}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::CaptureStateBlock, {2}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetInfo, {0, 0, 0}), 1u);
}

TEST_F(D3d8Device, TextureLevelsLocksAndContainers) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200, kRect = kData + 0x300;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {256, 64, 0, 0, 21, 1, kOut}), kD3dOk);
  const uint32_t tex = word(kOut);
  // A level count of zero asks for the full chain. The longer side decides: 256 halves down to 1
  // in levels 0 to 8, so level 9 is out of range.
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::GetLevelCount, {}), 9u);
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::GetLevelDesc, {9, kOut + 4}), kIc);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {16, 16, 1, 0, 21, 1, kOut}), kD3dOk);
  const uint32_t small = word(kOut);
  // Left 4, top 2, right 8, bottom 8. The lock returns the address of the rectangle's corner but
  // the pitch of the whole level, 16 * 4 = 64.
  put(kRect, {4, 2, 8, 8});
  ASSERT_EQ(call(kIidTexture8, small, TextureSlot::LockRect, {0, kOut + 8, kRect, 0}), kD3dOk);
  const uint32_t pitch = word(kOut + 8), bits = word(kOut + 12);
  EXPECT_EQ(pitch, 64u);
  // One lock at a time per level: a second is refused, and so is an unlock without a lock just
  // below.
  EXPECT_EQ(call(kIidTexture8, small, TextureSlot::LockRect, {0, kOut + 8, 0, 0}), kIc);
  ASSERT_EQ(call(kIidTexture8, small, TextureSlot::UnlockRect, {0}), kD3dOk);
  EXPECT_EQ(call(kIidTexture8, small, TextureSlot::UnlockRect, {0}), kIc);
  ASSERT_EQ(call(kIidTexture8, small, TextureSlot::LockRect, {0, kOut + 8, 0, 0}), kD3dOk);
  // The whole-level lock gives the level's start: the rectangle's corner lay 2 rows of 64 bytes
  // and 4 pixels of 4 bytes, 144 bytes, beyond it.
  EXPECT_EQ(word(kOut + 12), bits - 2 * 64 - 4 * 4);
  ASSERT_EQ(call(kIidTexture8, small, TextureSlot::UnlockRect, {0}), kD3dOk);

  // Level 0 held by the game outlives its texture.
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::GetSurfaceLevel, {0, kOut + 16}), kD3dOk);
  const uint32_t level0 = word(kOut + 16);
  // A successful GetContainer adds a reference to the texture, which is why the first Release
  // below returns 1 and only the second ends it.
  ASSERT_EQ(call(kIidSurface8, level0, SurfaceSlot::GetContainer, {0, kOut + 20}), kD3dOk);
  EXPECT_EQ(word(kOut + 20), tex);
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::Release, {}), 1u);
  const size_t before = ctx_.surfaces.size();
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::Release, {}), 0u);
  // Eight of the nine levels leave with the texture. Level 0 stays because the game holds it, but
  // it no longer has a container to report.
  EXPECT_EQ(ctx_.surfaces.size(), before - 8);
  EXPECT_EQ(call(kIidSurface8, level0, SurfaceSlot::GetContainer, {0, kOut + 20}), kENoInterface);
  EXPECT_EQ(call(kIidSurface8, level0, SurfaceSlot::Release, {}), 0u);
  EXPECT_EQ(ctx_.surfaces.size(), before - 9);
}

TEST_F(D3d8Device, WatchedLevelCyclesUploadOnlyWhatWasWritten) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {256, 256, 1, 0, 21, 1, kOut}), kD3dOk);
  const uint32_t tex = word(kOut);
  take_log();
  // One whole-level lock and unlock. A negative fill leaves the memory untouched, so the unlock
  // sees a level nobody wrote to.
  auto cycle = [&](int fill) {
    EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, 0, 0}), kD3dOk);
    const uint32_t bits = word(kOut + 12);
    if (fill >= 0) std::memset(arena_.host(bits), fill, 256 * 256 * 4);
    EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);
    return bits;
  };
  const uint32_t bits = cycle(1);
  // A reference, not a copy, so the checks below see the record as the latest cycle left it.
  const SurfaceRecord& level = ctx_.surfaces.at(ctx_.textures.at(ctx_.textures.begin()->first).levels[0]);
  EXPECT_TRUE(level.staging_is_region);
  EXPECT_TRUE(level.staging_watched);
  cycle(-1);  // unwritten: skipped without reading
  // Three written unlocks in a row end the watching: a level rewritten each time gains nothing
  // from it. From then on an unlock has to compare the bytes.
  for (int i = 2; i <= 4; ++i) cycle(i);
  EXPECT_FALSE(level.staging_watched);
  EXPECT_EQ(level.written_unlocks, 3);
  // The comparison finds no difference, so nothing is sent, the count returns to zero and the
  // watch is set up again.
  cycle(4);  // the same bytes again: skipped by compare, watched again
  EXPECT_EQ(level.written_unlocks, 0);
  EXPECT_TRUE(level.staging_watched);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"upload 0", "skip", "upload 0", "upload 0", "upload 0", "skip"}));
  // A guest write to the watched block lands in memory all the same.
  arena_.host(bits)[0] = 9;
  EXPECT_EQ(arena_.host(bits)[0], 9);
  // A read-only lock neither uploads nor skips; a sub-rectangle goes alone.
  put(kData + 0x300, {16, 16, 32, 32});
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, 0, 0x10}), kD3dOk);
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);
  // Nothing is written under this lock, yet its rectangle is sent: the log shows the region
  // without a skip.
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, kData + 0x300, 0}), kD3dOk);
  EXPECT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"region 0 16,16 16x16"}));
}

TEST_F(D3d8Device, BufferLocksAndUnlockOperations) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateVertexBuffer, {64, 0x200, 0x142, 0, kOut}), kD3dOk);
  const uint32_t vb = word(kOut);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateIndexBuffer, {64, 0x200, 101, 0, kOut}), kD3dOk);
  const uint32_t ib = word(kOut);
  // Format 100 is not an index format; 101 above is the 16-bit one.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateIndexBuffer, {64, 0, 100, 0, kOut}), kIc);
  take_log();
  struct Case {
    // The lock's arguments and the expected answer; the note beside an accepted case is the log
    // entry its unlock should leave.
    uint32_t object, interface_id, offset, size, flags, result;
  };
  // Flag 0x2000 discards, 0x1000 promises not to overwrite, 0x10 is read-only. A size of zero
  // means up to the end, so offset 16 of 64 gives 48. The range 60 + 8 passes the end, and 16 +
  // 0xFFFFFFF8 would wrap to 8 in 32 bits and must still be refused. Discarding part of a vertex
  // buffer sends that range, while an index buffer is then sent whole.
  const Case cases[] = {
      {vb, kIidVertexBuffer8, 0, 0, 0x2000, kD3dOk},       // vb upload 64
      {vb, kIidVertexBuffer8, 16, 32, 0x2000, kD3dOk},     // vb orphan 16 32
      {vb, kIidVertexBuffer8, 16, 0, 0x1000, kD3dOk},      // vb update 16 48 nooverwrite
      {vb, kIidVertexBuffer8, 0, 0, 0x10, kD3dOk},         // read-only: nothing
      {vb, kIidVertexBuffer8, 60, 8, 0, kIc},
      {vb, kIidVertexBuffer8, 16, 0xFFFFFFF8, 0, kIc},
      {vb, kIidVertexBuffer8, 64, 0, 0, kD3dOk},           // vb update 64 0
      {ib, kIidIndexBuffer8, 16, 32, 0x2000, kD3dOk},      // ib upload 64
      {ib, kIidIndexBuffer8, 8, 8, 0, kD3dOk},             // ib update 8 8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.interface_id, c.object, BufferSlot::Lock, {c.offset, c.size, kOut + 4, c.flags}), c.result) << c.offset;
    if (c.result == kD3dOk) {
      // The refused second lock must not disturb the first, which is still there to be unlocked on
      // the next line.
      EXPECT_EQ(call(c.interface_id, c.object, BufferSlot::Lock, {0, 0, kOut + 4, 0}), kIc);
      EXPECT_EQ(call(c.interface_id, c.object, BufferSlot::Unlock, {}), kD3dOk);
    }
    // Runs for both outcomes: after an accepted lock it is the second unlock, and after a refused
    // one it proves that no lock was left behind.
    EXPECT_EQ(call(c.interface_id, c.object, BufferSlot::Unlock, {}), kIc);
  }
  EXPECT_EQ(take_log(), (std::vector<std::string>{"vb upload 64", "vb orphan 16 32", "vb update 16 48 nooverwrite",
                                                  "vb update 64 0", "ib upload 64", "ib update 8 8"}));
  // Bindings hold handles: a released buffer reads as unbound.
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetStreamSource, {0, vb, 32}), kD3dOk);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetStreamSource, {0, kOut, kOut + 4}), kD3dOk);
  EXPECT_EQ(word(kOut), vb);
  EXPECT_EQ(word(kOut + 4), 32u);
  // The remaining reference came from GetStreamSource. Binding the buffer took none, so the second
  // Release ends it even though it is still bound.
  EXPECT_EQ(call(kIidVertexBuffer8, vb, BufferSlot::Release, {}), 1u);
  EXPECT_EQ(call(kIidVertexBuffer8, vb, BufferSlot::Release, {}), 0u);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetStreamSource, {0, kOut, kOut + 4}), kD3dOk);
  EXPECT_EQ(word(kOut), 0u);
  // Streams run from 0 to 15. The line below shows that an index buffer is not accepted as a
  // stream source.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::SetStreamSource, {16, 0, 32}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::SetStreamSource, {0, ib, 32}), kIc);
}

TEST_F(D3d8Device, ShaderHandlesAndTokens) {
  const uint32_t dev = device();
  constexpr uint32_t kDecl = kData + 0x400, kFunc = kData + 0x500, kOut = kData + 0x200;
  put(kDecl, {0x20000000, 0x40020000, 0xFFFFFFFF});  // stream 0, v0 float3
  put(kFunc, {0xFFFE0101, 0x0000FFFF});
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateVertexShader, {kDecl, kFunc, kOut, 0}), kD3dOk);
  EXPECT_EQ(word(kOut), 0x10000001u);
  // A declaration without a function is accepted; its function size is then reported as 0.
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateVertexShader, {kDecl, 0, kOut, 0}), kD3dOk);
  EXPECT_EQ(word(kOut), 0x10000003u);
  put(kOut + 4, {0});
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetVertexShaderFunction, {0x10000003, 0, kOut + 4}), kD3dOk);
  EXPECT_EQ(word(kOut + 4), 0u);
  // Only 8 bytes are offered for a declaration of three tokens. The call fails and writes back the
  // 12 bytes it needs, so the caller can try again.
  put(kOut + 4, {8});
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetVertexShaderDeclaration, {0x10000001, kOut + 8, kOut + 4}), 0x80070057u);
  EXPECT_EQ(word(kOut + 4), 12u);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreatePixelShader, {kFunc, kOut}), kD3dOk);
  // Pixel shader handles have their own range, apart from the vertex shader handles that begin at
  // 0x10000001.
  EXPECT_EQ(word(kOut), 0x20000001u);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetVertexShader, {0x10000001}), kD3dOk);
  // Deleting the current shader also unbinds it: GetVertexShader then answers 0, and the handle is
  // no longer valid for a second delete.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DeleteVertexShader, {0x10000001}), kD3dOk);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetVertexShader, {kOut}), kD3dOk);
  EXPECT_EQ(word(kOut), 0u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::DeleteVertexShader, {0x10000001}), kIc);
}

}  // namespace
}  // namespace kavrin

namespace kavrin {
namespace {

TEST_F(D3d8Device, CapsAndDisplayModeFollowTheDeviceAndTheBackendLimit) {
  const uint32_t dev = device({800, 600, 23});
  constexpr uint32_t kCaps = kData + 0x1000;
  struct Case {
    // The width follows the backend but does not drop below 256, as the limit of 128 shows. The
    // volume extent follows the width up to 2048.
    uint32_t backend_max, width, volume;
  } cases[] = {{4096, 4096, 2048}, {128, 256, 256}, {16384, 16384, 2048}};
  for (const Case& c : cases) {
    // Changed after the device was made, so the capabilities must be worked out at the time of the
    // call.
    backend_->max_side = c.backend_max;
    ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDeviceCaps, {kCaps}), kD3dOk);
    EXPECT_EQ(word(kCaps), 1u);      // DeviceType from the creation parameters
    EXPECT_EQ(word(kCaps + 4), 0u);  // AdapterOrdinal
    EXPECT_EQ(word(kCaps + 88), c.width);
    EXPECT_EQ(word(kCaps + 92), c.width);
    EXPECT_EQ(word(kCaps + 96), c.volume);
  }
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDeviceCaps, {0}), kIc);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDisplayMode, {kCaps}), kD3dOk);
  // The mode is that of the device's present parameters, width, height and format, with a refresh
  // rate of 60 between them.
  EXPECT_EQ(word(kCaps), 800u);
  EXPECT_EQ(word(kCaps + 4), 600u);
  EXPECT_EQ(word(kCaps + 8), 60u);
  EXPECT_EQ(word(kCaps + 12), 23u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDisplayMode, {0}), kIc);
  // A released device answers neither.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::Release, {}), 0u);
  // The call still gets through the dispatch to the old address, but the device behind it is gone
  // and the answer is an invalid call.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDeviceCaps, {kCaps}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::GetDisplayMode, {kCaps}), kIc);
}

// A P8 level goes again when the device's palettes changed since it was sent, even with
// unchanged bytes; the pixels are the new palette's.
TEST_F(D3d8Device, P8LevelsFollowPaletteChanges) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200, kPalette = kData + 0x1000;
  backend_->log_pixels = true;
  std::vector<uint32_t> palette(256);
  // An entry's lowest byte is red, so index 7 becomes the pixel 7 0 0 255.
  for (uint32_t i = 0; i < 256; ++i) palette[i] = 0xFF000000u | i;  // red = index
  put(kPalette, palette);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetPaletteEntries, {0, kPalette}), kD3dOk);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetCurrentTexturePalette, {0}), kD3dOk);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {16, 16, 1, 0, 41, 1, kOut}), kD3dOk);
  const uint32_t tex = word(kOut);
  // The second word of the guest object is its handle, the number under which the backend knows
  // the texture.
  const uint32_t texture_handle = word(tex + 4);
  take_log();
  auto cycle = [&](uint8_t fill) {
    ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, 0, 0}), kD3dOk);
    // One byte per texel: 16 * 16 = 256 bytes fill the level with a single palette index.
    std::memset(arena_.host(word(kOut + 12)), fill, 256);
    ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);
  };
  const std::string t = "upload 0 " + std::to_string(texture_handle) + ":";
  cycle(7);
  cycle(7);  // unchanged bytes, same palette
  for (uint32_t i = 0; i < 256; ++i) palette[i] = 0xFF000000u | (i << 8);  // green = index
  put(kPalette, palette);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetPaletteEntries, {0, kPalette}), kD3dOk);
  cycle(7);  // unchanged bytes, new palette entries
  cycle(7);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetCurrentTexturePalette, {0}), kD3dOk);  // the same number: nothing changes
  cycle(7);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::SetCurrentTexturePalette, {1}), kD3dOk);  // never set: the indices as grey
  cycle(7);
  // Six cycles leave six entries. Index 7 is sent as red first, as green once the entries change,
  // and as grey under palette 1; the three cycles with the same bytes and palette are skips.
  EXPECT_EQ(take_log(), (std::vector<std::string>{t + " 7 0 0 255 7 0 0 255", "skip", t + " 0 7 0 255 0 7 0 255",
                                                  "skip", "skip", t + " 7 7 7 255 7 7 7 255"}));
}

TEST_F(D3d8Device, UpdateTextureCopiesWholeLevelsAndSkipsUnchangedOnes) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200, kRect = kData + 0x300;
  // The source has two levels and the destination a full chain of six, so an update covers just
  // levels 0 and 1.
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {32, 32, 2, 0, 21, 2, kOut}), kD3dOk);
  const uint32_t source = word(kOut);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {32, 32, 0, 0, 21, 0, kOut}), kD3dOk);
  const uint32_t dest = word(kOut);
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateImageSurface, {32, 32, 21, kOut}), kD3dOk);
  const uint32_t image = word(kOut);
  // The source's level 0 gets bytes through a sub-rectangle lock; UpdateTexture ignores dirty
  // regions and copies the whole level.
  put(kRect, {0, 0, 4, 4});
  ASSERT_EQ(call(kIidTexture8, source, TextureSlot::LockRect, {0, kOut + 8, kRect, 0}), kD3dOk);
  // 16 bytes are the first four pixels of the top row; the other rows of the locked rectangle stay
  // as they were.
  std::memset(arena_.host(word(kOut + 12)), 0x5A, 16);
  ASSERT_EQ(call(kIidTexture8, source, TextureSlot::UnlockRect, {0}), kD3dOk);
  take_log();
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::UpdateTexture, {source, dest}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::UpdateTexture, {source, dest}), kD3dOk);
  // The first update sends both levels. The second finds the same bytes in the destination and
  // skips level by level.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"upload 0", "upload 1", "skip", "skip"}));
  ASSERT_EQ(call(kIidTexture8, dest, TextureSlot::LockRect, {0, kOut + 8, 0, 0x10}), kD3dOk);
  // Byte 15 is the last one written and byte 16 the first that was not, still zero in the copy.
  EXPECT_EQ(arena_.host(word(kOut + 12))[15], 0x5A);
  EXPECT_EQ(arena_.host(word(kOut + 12))[16], 0);
  ASSERT_EQ(call(kIidTexture8, dest, TextureSlot::UnlockRect, {0}), kD3dOk);
  // Objects of another interface, null and released textures.
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::UpdateTexture, {image, dest}), kIc);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::UpdateTexture, {source, 0}), kIc);
  EXPECT_EQ(call(kIidTexture8, dest, TextureSlot::Release, {}), 0u);
  EXPECT_EQ(call(kIidDevice8, dev, DeviceSlot::UpdateTexture, {source, dest}), kIc);
  // The refused updates reach the backend with nothing; the only entry comes from releasing the
  // destination.
  EXPECT_TRUE(take_log() == std::vector<std::string>{"delete texture"});
}

// A level 0 beyond the backend's limit is halved s times; every other level is halved at least
// as often, so the uploaded chain keeps halving from level to level.
TEST_F(D3d8Device, LevelsAreHalvedAsOftenAsLevelZeroHadToBe) {
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200;
  // Level 0 is 256x128 and needs two halvings to fit 64, giving 64x32. Level 2 is 64x32 and would
  // fit already, but is halved twice as well to 16x8. Without that, levels 0 and 2 would be sent
  // at the same size. A side stops at 1, so level 7, 2x1, becomes 1x1.
  backend_->max_side = 64;
  backend_->log_sizes = true;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {256, 128, 0, 0, 21, 1, kOut}), kD3dOk);
  const uint32_t tex = word(kOut);
  take_log();
  for (uint32_t level : {0u, 1u, 2u, 7u, 8u}) {
    ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {level, kOut + 8, 0, 0}), kD3dOk);
    ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {level}), kD3dOk);
  }
  EXPECT_EQ(take_log(), (std::vector<std::string>{"upload 0 64x32", "upload 1 32x16", "upload 2 16x8", "upload 7 1x1",
                                                  "upload 8 1x1"}));
  // A texture that fits is sent as it is.
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {64, 16, 2, 0, 21, 1, kOut}), kD3dOk);
  const uint32_t small = word(kOut);
  // Level 1 of 64x16 is 32x8. Level 0 fits the limit, so no halving applies.
  ASSERT_EQ(call(kIidTexture8, small, TextureSlot::LockRect, {1, kOut + 8, 0, 0}), kD3dOk);
  ASSERT_EQ(call(kIidTexture8, small, TextureSlot::UnlockRect, {1}), kD3dOk);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"upload 1 32x8"}));
}

// With KAVRIN_PERF on (the run of this test with it set, tests/CMakeLists.txt), an unlock that
// took 50 ms or more is reported; without it nothing is.
TEST_F(D3d8Device, SlowUnlocksAreReportedOnlyWithPerf) {
  const char* perf = std::getenv("KAVRIN_PERF");
  // Unset, empty and "0" all count as off.
  const bool on = perf != nullptr && perf[0] != 0 && std::string(perf) != "0";
  const uint32_t dev = device();
  constexpr uint32_t kOut = kData + 0x200;
  ASSERT_EQ(call(kIidDevice8, dev, DeviceSlot::CreateTexture, {256, 256, 1, 0, 21, 1, kOut}), kD3dOk);
  const uint32_t tex = word(kOut);
  // Set after the texture is made, and above the 50 ms threshold. Skips wait as well, so the
  // second unlock below is slow enough to be reported too.
  backend_->slow_ms = 60;
  testing::internal::CaptureStderr();
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, 0, 0}), kD3dOk);
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);  // whole upload
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, 0, 0}), kD3dOk);
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);  // watched, unwritten: skipped
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::LockRect, {0, kOut + 8, 0, 0x10}), kD3dOk);
  ASSERT_EQ(call(kIidTexture8, tex, TextureSlot::UnlockRect, {0}), kD3dOk);  // read-only: never reported
  const std::string err = testing::internal::GetCapturedStderr();
  if (!on) {
    EXPECT_EQ(err, "");
    return;
  }
  // regex_match must cover the whole text, so exactly two reports are allowed, the upload and then
  // the skip; a third from the read-only unlock would fail. The format 0x15 is the 21 given to
  // CreateTexture. The time is matched by shape only, since it varies from run to run.
  EXPECT_TRUE(std::regex_match(err, std::regex("\\[kavrin-perf-slow\\] unlock_surface 256x256 fmt=0x15 skip=false "
                                               "ms=[0-9]+\\.[0-9]\n"
                                               "\\[kavrin-perf-slow\\] unlock_surface 256x256 fmt=0x15 skip=true "
                                               "ms=[0-9]+\\.[0-9]\n")))
      << err;
}

}  // namespace
}  // namespace kavrin
