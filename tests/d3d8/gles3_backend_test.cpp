// The GLES backend's resource operations, draws, clear and present on Mesa (EGL surfaceless),
// with the GL calls named in order through the counting lookup and pixels read back.
#include "d3d8/gles3_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "d3d8/gles3_draw.h"
#include "d3d8/state.h"
#include "tests/d3d8/gl_counter.h"
#include "tests/d3d8/gles3_backend_fixture.h"
#include "tests/d3d8/vertices.h"

namespace kavrin::d3d8 {
namespace {

using test::GlCalls;
using test::rhw_quad;
using test::Vertices;
using Names = std::vector<std::string>;

constexpr uint32_t kWidth = test::kTargetWidth;
constexpr uint32_t kHeight = test::kTargetHeight;
constexpr uint32_t kDynamic = 0x200;

std::vector<uint8_t> bytes_of(size_t n, uint8_t fill = 0) { return std::vector<uint8_t>(n, fill); }

class GlesBackendOps : public test::GlesBackendFixture {
 protected:
  // The wrapper owns the backend once a test has moved it there, so it goes first, while the
  // context is still in use. The base then restores the GL defaults after the backend's own
  // deletions.
  void TearDown() override {
    wrapped_.reset();
    GlesBackendFixture::TearDown();
  }

  // The names called since the last look.
  Names calls() {
    // Clearing also empties with_args and total, so a test that wants the recorded arguments must
    // copy them before it calls this.
    Names n = GlCalls::names;
    GlCalls::clear();
    return n;
  }

  // Pixels inside [x0, x1) x [y0, y1) are `in`, the rest `out` (RGB compared).
  void expect_box(const Rgba8Image& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t in,
                  uint32_t out) {
    // At most four wrong pixels are printed, while the count covers them all. A box with x0 equal
    // to x1 is empty, which makes this a check that the whole image is `out`. Alpha is ignored on
    // both sides.
    int wrong = 0;
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = &image.bytes[(size_t(y) * image.width + x) * 4];
        uint32_t got = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        uint32_t want = (x >= x0 && x < x1 && y >= y0 && y < y1 ? in : out) & 0xFFFFFF;
        if (got != want && ++wrong <= 4) ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " got " << got << " want " << want;
      }
    EXPECT_EQ(wrong, 0);
  }

  std::unique_ptr<Gles3GraphicsBackend> wrapped_;
};

// A new handle generates a buffer and specifies its storage. The same 4096 bytes again are written
// in place, and 2048 bytes need new storage because the size differs.
TEST_F(GlesBackendOps, StaticBufferKeepsItsStorageWhileTheSizeStays) {
  auto data = bytes_of(4096, 7);
  upload_vertex_buffer(*b_, 5, data, 0x44, 0);
  EXPECT_EQ(calls(), (Names{"glGenBuffers", "glBindBuffer", "glBufferData"}));
  upload_vertex_buffer(*b_, 5, data, 0x44, 0);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferSubData"}));
  upload_vertex_buffer(*b_, 5, bytes_of(2048), 0x44, 0);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferData"}));
  EXPECT_EQ(b_->vertex_buffers[5].size, 2048u);
  // The counter rises with each whole upload, whether the storage was respecified or written in
  // place.
  EXPECT_EQ(b_->perf.vb_up, 3u);

  // Dynamic, then static with the same length: respecified once, then updated in place.
  upload_vertex_buffer(*b_, 6, data, 0, kDynamic);
  // Drops the calls of the setup upload, so the next look sees just the call under test.
  calls();
  upload_vertex_buffer(*b_, 6, data, 0, 0);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferData"}));
  EXPECT_EQ(b_->vertex_buffers[6].usage_hint, 0x88E4u);
  upload_vertex_buffer(*b_, 6, data, 0, 0);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferSubData"}));
}

TEST_F(GlesBackendOps, RangeUpdatesAndDiscardsPickTheirPath) {
  auto whole = bytes_of(256, 1);
  auto range = bytes_of(16, 2);
  struct Case {
    const char* what;
    uint32_t usage;
    uint64_t offset;
    size_t range_length;
    bool no_overwrite;
    Names want;
  };
  // Each case gets a new handle holding 256 bytes, so its path depends on its own arguments alone.
  // In the second case 250 + 16 = 266 runs past the end and the whole buffer is uploaded instead.
  // Since size and usage are unchanged, that upload is also a glBufferSubData and the names match
  // the first case.
  const Case cases[] = {
      {"static range", 0, 32, 16, false, {"glBindBuffer", "glBufferSubData"}},
      {"past the end re-uploads", 0, 250, 16, false, {"glBindBuffer", "glBufferSubData"}},
      {"no-overwrite maps", 0, 32, 16, true, {"glBindBuffer", "glMapBufferRange", "glUnmapBuffer"}},
      {"dynamic range", kDynamic, 32, 16, false, {"glBindBuffer", "glBufferSubData"}},
      {"dynamic whole respecifies", kDynamic, 0, 256, false, {"glBindBuffer", "glBufferData"}},
  };
  uint32_t handle = 40;
  for (const auto& c : cases) {
    upload_index_buffer(*b_, handle, whole, 101, c.usage);
    calls();
    update_index_buffer(*b_, handle, whole, c.offset, std::span(range.data(), c.range_length), 101, c.usage,
                        c.no_overwrite);
    EXPECT_EQ(calls(), c.want) << c.what;
    ++handle;
  }
  // An unknown handle is uploaded whole.
  update_vertex_buffer(*b_, 99, whole, 0, range, 0, 0, false);
  EXPECT_EQ(calls(), (Names{"glGenBuffers", "glBindBuffer", "glBufferData"}));

  upload_vertex_buffer(*b_, 7, whole, 0, kDynamic);
  calls();
  // A partial range takes new storage first and is then written through a mapping. The next call
  // passes a range as long as the buffer, and there glBufferData carries all of it, with no
  // mapping.
  orphan_update_vertex_buffer(*b_, 7, whole, 64, range, 0, kDynamic);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferData", "glMapBufferRange", "glUnmapBuffer"}));
  orphan_update_vertex_buffer(*b_, 7, whole, 0, whole, 0, kDynamic);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferData"}));

  // Without the mapping entry points every write is glBufferSubData.
  b_->gl.glMapBufferRange = nullptr;
  // Handle 99 now holds 256 bytes, so bytes 32 to 47 fit. The no-overwrite flag, which mapped in
  // the table above, falls back here because the entry is null. The change is confined to this
  // backend's table, and the next test gets a new backend.
  update_vertex_buffer(*b_, 99, whole, 32, range, 0, 0, true);
  EXPECT_EQ(calls(), (Names{"glBindBuffer", "glBufferSubData"}));
}

// GL may give a deleted name to a new object. If the cache still held the old name, a later bind
// of the new object could be skipped as already done, so each deletion has to clear the matching
// entry. Unknown handles make no GL call.
TEST_F(GlesBackendOps, DeletionsForgetWhatTheCacheHeld) {
  delete_vertex_buffer(*b_, 1);
  delete_index_buffer(*b_, 1);
  delete_texture(*b_, 1);
  EXPECT_TRUE(calls().empty());

  upload_vertex_buffer(*b_, 1, bytes_of(64), 0, 0);
  // The cache entries in this test are planted by hand, since no draw runs here to fill them.
  b_->cache_state.vertex_binding = VertexBinding{};
  delete_vertex_buffer(*b_, 1);
  EXPECT_FALSE(b_->cache_state.vertex_binding);
  upload_index_buffer(*b_, 2, bytes_of(64), 101, 0);
  b_->cache_state.element_buffer = b_->index_buffers[2].buffer;
  delete_index_buffer(*b_, 2);
  EXPECT_FALSE(b_->cache_state.element_buffer);
  upload_texture_level(*b_, 3, 0, Rgba8Image{bytes_of(16), 2, 2});
  // Unit 2 is used so that a deletion which looked at unit 0 alone would fail.
  b_->cache_state.bound_textures[2] = b_->textures[3].texture;
  delete_texture(*b_, 3);
  EXPECT_FALSE(b_->cache_state.bound_textures[2]);
  EXPECT_TRUE(b_->textures.empty() && b_->vertex_buffers.empty() && b_->index_buffers.empty());
}

// One texture goes through each reason for respecifying a level in turn. A level whose size and
// format match and which no draw has used since is written in place with glTexSubImage2D, and any
// of the other cases calls glTexImage2D.
TEST_F(GlesBackendOps, LevelsAreRespecifiedOnlyWhenSizeFormatOrADrawChangedThem) {
  Rgba8Image image{bytes_of(256 * 256 * 4, 9), 256, 256};
  upload_texture_level(*b_, 8, 3, image);
  Names first = calls();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "glGenTextures");
  EXPECT_EQ(GlCalls::count("glTexParameteri"), 0u);  // cleared by calls()
  EXPECT_EQ(std::count(first.begin(), first.end(), "glTexParameteri"), 7);  // six defaults, max level 3
  EXPECT_EQ(b_->textures[8].max_level, 3u);
  // A level below the highest one seen leaves max_level at 3, so uploads may arrive in any order
  // without cutting off the smaller levels.
  upload_texture_level(*b_, 8, 1, image);
  EXPECT_EQ(b_->textures[8].max_level, 3u);
  calls();

  upload_texture_level(*b_, 8, 3, image);
  Names again = calls();
  EXPECT_EQ(std::count(again.begin(), again.end(), "glTexSubImage2D"), 1);
  b_->textures[8].used_for_drawing = true;  // as a draw leaves it
  upload_texture_level(*b_, 8, 3, image);
  Names drawn = calls();
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), "glTexImage2D"), 1);

  // 256 by 256 pixels in blocks of 4 by 4 make 64 by 64 blocks, at 8 bytes each. The level then
  // changes format at an unchanged size, which is enough to need new storage for the RGBA8 image.
  CompressedUpload dxt{bytes_of(8 * 64 * 64), 0x31545844, 256, 256};
  upload_texture_level(*b_, 8, 0, dxt);
  calls();
  upload_texture_level(*b_, 8, 0, image);
  Names switched = calls();
  EXPECT_EQ(std::count(switched.begin(), switched.end(), "glTexImage2D"), 1);

  // Regions: only inside an RGBA8 level.
  EXPECT_TRUE(update_texture_region(*b_, 8, 0, 16, 16, Rgba8Image{bytes_of(32 * 32 * 4), 32, 32}));
  // Makes level 2 compressed, so the first refusal below is about the format, with a position and
  // size that would fit. The second is about the range, as 250 + 8 = 258 exceeds 256, and the
  // third is about an unknown handle.
  upload_texture_level(*b_, 8, 2, dxt);
  calls();
  EXPECT_FALSE(update_texture_region(*b_, 8, 2, 0, 0, Rgba8Image{bytes_of(16), 2, 2}));
  EXPECT_FALSE(update_texture_region(*b_, 8, 0, 250, 0, Rgba8Image{bytes_of(8 * 4 * 4), 8, 4}));
  EXPECT_FALSE(update_texture_region(*b_, 9, 0, 0, 0, Rgba8Image{bytes_of(16), 2, 2}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(b_->perf.tex_sub, 1u);
  EXPECT_EQ(b_->perf.tex_new, 1u);
}

TEST_F(GlesBackendOps, ClearFillsTheTargetAndClipsRectanglesAtTheOrigin) {
  clear_target(*b_, 1, 0xFF336699, 1.0f, 0, {});
  EXPECT_TRUE(calls().empty()) << "no target yet";
  ensure_offscreen_target(*b_, kWidth, kHeight);
  calls();
  clear_target(*b_, 0x10, 0xFF336699, 1.0f, 0, {});
  EXPECT_TRUE(calls().empty()) << "unknown flags only";

  clear_target(*b_, 1 | 2 | 4, 0xFF336699, 1.0f, 0, {});
  // The box is empty, so this checks that the clear reached each pixel.
  expect_box(frame(), 0, 0, 0, 0, 0, 0x336699);
  // The first rectangle reaches from -10 to 20, a width of 30, but its visible part is 20 wide.
  // Moving the origin to 0 without shrinking the size would colour columns 20 to 29 as well.
  const D3dRect rects[] = {{-10, -10, 20, 30}, {40, 40, 50, 44}};
  clear_target(*b_, 1, 0xFFFF0000, 1.0f, 0, rects);
  Rgba8Image image = frame();
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      bool red = (x < 20 && y < 30) || (x >= 40 && x < 50 && y >= 40 && y < 44);
      const uint8_t* p = &image.bytes[(size_t(y) * kWidth + x) * 4];
      // Red alone tells the colours apart, as it is 0xFF in the rectangles and 0x33 in the
      // background.
      ASSERT_EQ(p[0], red ? 0xFF : 0x33) << x << "," << y;
    }
  // With no generation cached, the next draw applies its render state again after the clear.
  EXPECT_FALSE(b_->cache_state.applied_render_state_generation);
}

TEST_F(GlesBackendOps, UpDrawsStreamAtAlignedOffsetsAndDraw) {
  ensure_offscreen_target(*b_, kWidth, kHeight);
  clear_target(*b_, 1 | 2, 0xFF000000, 1.0f, 0, {});
  set_vertex_shader(state_, 0x044);
  // The edges lie a quarter pixel away from whole and half coordinates, so no pixel centre falls
  // on an edge and the quad covers columns 8 to 23 and rows 4 to 11.
  Vertices quad = rhw_quad(7.75f, 3.75f, 23.75f, 11.75f, 0xFF336699);
  draw_primitive_up(*b_, state_, {}, 5, 2, quad.bytes, 20);
  expect_box(frame(), 8, 4, 24, 12, 0x336699, 0);
  // The strip of two triangles has four vertices of 20 bytes, hence the offset of 80 below. That
  // is already a multiple of 16, so the next 100 bytes start there and end at 180, and the write
  // after that starts at 192. The 200000 bytes exceed the storage, so it grows to 262144 and
  // writing starts again at 0.
  EXPECT_EQ(b_->vertex_stream.storage_size, 131072u);
  EXPECT_EQ(b_->vertex_stream.write_offset, 80u);
  EXPECT_EQ(write_stream(*b_, b_->vertex_stream, bytes_of(100)), 80u);
  EXPECT_EQ(write_stream(*b_, b_->vertex_stream, bytes_of(100)), 192u);
  EXPECT_EQ(write_stream(*b_, b_->vertex_stream, bytes_of(200000)), 0u);
  EXPECT_EQ(b_->vertex_stream.storage_size, 262144u);
  EXPECT_EQ(b_->total_draw_calls, 1u);
  EXPECT_EQ(b_->perf.up_draws, 1u);

  // Bad type or zero count: no GL call, no counter.
  calls();
  draw_primitive_up(*b_, state_, {}, 7, 2, quad.bytes, 20);
  draw_primitive(*b_, state_, {}, 4, 0, 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(b_->total_draw_calls, 1u);

  // Later UP data lands at a multiple of 16 and of the stride, so the attributes keep pointing at
  // the buffer's start and the draw names its first vertex.
  Vertices second = rhw_quad(31.75f, 19.75f, 39.75f, 27.75f, 0xFF00FF00);
  draw_primitive_up(*b_, state_, {}, 5, 2, second.bytes, 20);
  Names drawn = calls();
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), "glVertexAttribPointer"), 0);
  EXPECT_EQ(b_->vertex_stream.write_offset, 200000u + 80u);  // 200000 = 2500 x 80
  // Seven single bytes at multiples of 16 start at 200080 and end with the one at 200176. Aligning
  // to 16 alone would put the next draw at 200192, which is not a whole number of 20-byte
  // vertices.
  for (uint32_t r = 0; r < 7; ++r) write_stream(*b_, b_->vertex_stream, bytes_of(1));
  draw_primitive_up(*b_, state_, {}, 5, 2, second.bytes, 20);
  EXPECT_EQ(b_->vertex_stream.write_offset, 200240u + 80u);  // past 200177, the next multiple of 80
  Rgba8Image image = frame();
  auto rgb = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &image.bytes[(size_t(y) * image.width + x) * 4];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  // These are the first and last pixels of the second quad, then the one just right of it. The
  // last check shows that the first quad survived the growth of the buffer.
  EXPECT_EQ(rgb(32, 20), 0x00FF00u);
  EXPECT_EQ(rgb(39, 27), 0x00FF00u);
  EXPECT_EQ(rgb(40, 27), 0u);
  EXPECT_EQ(rgb(8, 4), 0x336699u);
}

TEST_F(GlesBackendOps, IndexedDrawsCheckTheIndexBufferSize) {
  ensure_offscreen_target(*b_, kWidth, kHeight);
  clear_target(*b_, 1 | 2, 0xFF000000, 1.0f, 0, {});
  Vertices quad = rhw_quad(7.75f, 3.75f, 23.75f, 11.75f, 0xFF00FF00);
  upload_vertex_buffer(*b_, 1, quad.bytes, 0x044, 0);
  set_vertex_shader(state_, 0x044);
  set_stream_source(state_, 0, StreamBinding{1u, 20});
  // Indices 0..3 after 10 unused ones, as two triangles of the strip order.
  std::vector<uint16_t> idx(22, 0);
  // Six real indices fill places 10 to 15, and the zeros in 16 to 21 form two triangles without
  // area. The draw can therefore ask for four triangles and still show one quad.
  const uint16_t tri[] = {0, 1, 2, 2, 1, 3};
  for (int i = 0; i < 6; ++i) idx[10 + i] = tri[i];
  auto raw = std::span(reinterpret_cast<const uint8_t*>(idx.data()), idx.size() * 2);
  state_.index_binding = IndexBinding{2u, 0};

  // Four triangles from index 10 end at index 22, which takes 44 bytes at two bytes each. The
  // buffer is one byte short, and the draw is refused without being counted.
  upload_index_buffer(*b_, 2, raw.first(43), 101, 0);
  draw_indexed_primitive(*b_, state_, {}, 4, 10, 4);
  EXPECT_EQ(b_->total_draw_calls, 0u) << "43 bytes hold fewer than (10 + 12) indices";
  upload_index_buffer(*b_, 2, raw, 101, 0);
  draw_indexed_primitive(*b_, state_, {}, 4, 10, 4);
  EXPECT_EQ(b_->total_draw_calls, 1u);
  expect_box(frame(), 8, 4, 24, 12, 0x00FF00, 0);

  // Up-indexed, 32-bit indices.
  clear_target(*b_, 1, 0xFF000000, 1.0f, 0, {});
  const uint32_t idx32[] = {0, 1, 2, 2, 1, 3};
  Vertices blue = rhw_quad(31.75f, 19.75f, 47.75f, 39.75f, 0xFF0000FF);
  draw_indexed_primitive_up(*b_, state_, {}, 4, 2, std::span(reinterpret_cast<const uint8_t*>(idx32), 24), 102,
                            blue.bytes, 20);
  expect_box(frame(), 32, 20, 48, 40, 0x0000FF, 0);
}

TEST(GlesPresentRect, LetterboxesAndStretches) {
  struct Case {
    uint32_t dw, dh, tw, th;
    uint8_t mode;
    BlitRect want;
  };
  // In the first case the scale is 1080 / 600 = 1.8, so the image is 1440 wide and 480 spare
  // columns split into 240 a side. Mode 1 fits a 16:9 box whatever the target's shape: 1000 wide
  // gives 562.5, rounded to 563, with the top at 218. Mode 2 fills the window, as does a target of
  // size zero.
  const Case cases[] = {
      {1920, 1080, 800, 600, 0, {240, 0, 1440, 1080}},
      {1920, 1080, 800, 600, 1, {0, 0, 1920, 1080}},
      {1000, 1000, 800, 600, 1, {0, 218, 1000, 563}},
      {1000, 1000, 800, 600, 2, {0, 0, 1000, 1000}},
      {640, 480, 0, 0, 0, {0, 0, 640, 480}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(present_rect(c.dw, c.dh, c.tw, c.th, c.mode), c.want) << c.dw << "x" << c.dh << " mode " << int(c.mode);
}

TEST_F(GlesBackendOps, PresentWithoutTargetOnlyCountsAndAfterwardsForgetsState) {
  present_frame(*b_);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(b_->total_presents, 1u);

  ensure_offscreen_target(*b_, kWidth, kHeight);
  write_stream(*b_, b_->vertex_stream, bytes_of(100));
  upload_texture_level(*b_, 3, 0, Rgba8Image{bytes_of(16), 2, 2});
  // Set by hand as a draw would leave it, so the check below proves that present clears it and
  // in-place uploads are possible again.
  b_->textures[3].used_for_drawing = true;
  calls();
  present_frame(*b_);
  Names n = calls();
  EXPECT_EQ(std::count(n.begin(), n.end(), "glDrawArrays"), 1);
  EXPECT_FALSE(b_->cache_state.program);
  // The framebuffer is the exception in the cleared cache, because the offscreen one is known to
  // be bound when present returns.
  EXPECT_EQ(b_->cache_state.framebuffer, b_->offscreen_framebuffer);
  EXPECT_FALSE(b_->textures[3].used_for_drawing);
  // The stream starts over with each frame, so the next data is written at offset 0.
  EXPECT_EQ(b_->vertex_stream.write_offset, 0u);
  EXPECT_FALSE(b_->vertex_stream.used_this_frame);
}

}  // namespace
}  // namespace kavrin::d3d8

namespace kavrin::d3d8 {
namespace {

// Another thread's resource work makes no GL call and runs, in its order, on the context's thread
// before that thread's next operation; its draws are dropped with one message.
TEST_F(GlesBackendOps, WorkFromAnotherThreadWaitsForTheContextThread) {
  // Moving the backend leaves b_ empty, so from here the test reaches it through the wrapper.
  wrapped_ = std::make_unique<Gles3GraphicsBackend>(std::move(b_));
  Gles3GraphicsBackend& g = *wrapped_;
  g.create_render_target(kWidth, kHeight, 22, true);
  // Set after the target is made. From here a GL call on another thread would raise off_thread and
  // be missing from the driver.
  GlCalls::context_thread = std::this_thread::get_id();
  GlCalls::record_args = true;
  calls();
  Vertices quad = rhw_quad(0, 0, 8, 8, 0xFFFFFFFF);
  ::testing::internal::CaptureStderr();
  std::thread worker([&] {
    // Each buffer dies with the call that handed it over.
    g.upload_vertex_buffer(1, bytes_of(96, 1), 0x44, 0);
    g.upload_texture_level(7, 0, Rgba8Image{bytes_of(4 * 4 * 4, 2), 4, 4});
    // The answer is needed at once and the queue cannot give it, so the call returns false and no
    // region update shows up in the list below.
    EXPECT_FALSE(g.update_texture_region(7, 0, 0, 0, Rgba8Image{bytes_of(4, 3), 1, 1}));
    // The same level with another size. Both uploads must appear later, which shows that queued
    // work is replayed in full and not merged.
    g.upload_texture_level(7, 0, Rgba8Image{bytes_of(8 * 2 * 4, 4), 8, 2});
    g.update_vertex_buffer(1, bytes_of(96, 5), 32, bytes_of(16, 5), 0x44, 0, false);
    g.upload_index_buffer(2, bytes_of(12), 101, kDynamic);
    g.delete_vertex_buffer(1);
    g.resize_render_target(32, 16, 22, true);
    g.draw_primitive_up(state_, ActiveShaders{}, 5, 2, quad.bytes, 20);
    g.clear_target(1, 0xFF00FF00, 1.0f, 0, {});
    g.present_frame();
    g.delete_index_buffer(2);
  });
  // Joining first means the checks below see a finished queue and a complete message.
  worker.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Zero here means the wrapper held the work back itself, and did not rely on the counter to stop
  // it.
  EXPECT_EQ(GlCalls::off_thread, 0u);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(said, "[gles3] GL context is current on another thread; its draws are skipped\n");
  EXPECT_EQ(g.gles().total_presents, 0u);

  // The next operation here runs the queue first.
  g.clear_target(1, 0xFF0000FF, 1.0f, 0, {});
  // Copied before the frame is read back, which makes GL calls of its own.
  auto with_args = GlCalls::with_args;
  std::vector<std::string> interesting;
  for (const std::string& c : with_args)
    if (c.starts_with("glBufferData") || c.starts_with("glBufferSubData") || c.starts_with("glTexImage2D") ||
        c.starts_with("glTexSubImage2D") || c.starts_with("glDeleteBuffers") || c.starts_with("glRenderbufferStorage") ||
        c.starts_with("glClear("))
      interesting.push_back(c);
  // The worker's steps appear in the order it made them, from the first upload to the last
  // deletion. One glClear closes the list, the one made on this thread, so the worker's clear was
  // dropped and not delayed.
  const std::vector<std::string> want = {
      "glBufferData(34962,96,p,35044)",
      "glTexImage2D(3553,0,32856,4,4,0,6408,5121,p)",
      "glTexImage2D(3553,0,32856,8,2,0,6408,5121,p)",
      "glBufferSubData(34962,32,16,p)",
      "glBufferData(34963,12,p,35048)",
      "glDeleteBuffers(1,p)",
      "glTexImage2D(3553,0,32856,32,16,0,6408,5121,p)",
      "glRenderbufferStorage(36161,35056,32,16)",
      "glDeleteBuffers(1,p)",
      "glClear(16384)",
  };
  EXPECT_EQ(interesting, want);
  auto image = read_back_frame(g.settled());
  ASSERT_TRUE(image);
  // Packs both sizes into one number: 32 * 100 + 16 = 3216, the size set by the queued resize.
  EXPECT_EQ(image->width * 100 + image->height, 3216u);
  expect_box(*image, 0, 0, 32, 16, 0x0000FF, 0);
  EXPECT_TRUE(g.gles().vertex_buffers.empty());
  EXPECT_TRUE(g.gles().index_buffers.empty());

  // Work still waiting at teardown runs before the GL objects go.
  std::thread([&] { g.delete_texture(7); }).join();
  // Looking through gles() does not run the queue, so the texture is still recorded although its
  // deletion was asked for.
  EXPECT_EQ(g.gles().textures.size(), 1u);
  calls();
  wrapped_.reset();
  Names last = calls();
  ASSERT_FALSE(last.empty());
  // The queued deletion comes first, ahead of the calls that release the backend's own objects.
  EXPECT_EQ(last.front(), "glDeleteTextures");
}

}  // namespace
}  // namespace kavrin::d3d8
