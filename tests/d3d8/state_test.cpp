/*
 * Exercises the Direct3D 8 device state: its defaults, the setters, lights, reset and palettes. A
 * test builds a state with device_state_new, calls the free functions on it and compares fields
 * and generation counters. Setters have two modes: with s.recording empty they change the live
 * state, and with a block in it they write to that block and leave the live state alone, palettes
 * excepted. One table of setter cases drives both modes. The global operator new is replaced as
 * well, feeding process-wide atomics that the light index test reads and that two kavrin::test
 * functions expose.
 */
#include "d3d8/state.h"

#include "tests/d3d8/alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

// Counts every allocation of the test binary, so a test can show that a call allocated nothing.
// The replacement pairs malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Grows by one for each request that is not refused, and is never reset. A test therefore reads it
// before and after a call and compares the two values.
std::atomic<uint64_t> g_allocations{0};
// Largest size requested since the last take_largest_allocation, in bytes as the caller asked for
// them. Refused requests do not enter it.
std::atomic<size_t> g_largest_allocation{0};
// Largest size still granted. The starting value 0 means no limit, so ordinary tests allocate
// freely.
std::atomic<size_t> g_allocation_limit{0};

// Shared core of the operator new forms. A request above the limit returns null before either
// counter is touched, so a test with a limit sees only granted sizes. It must not allocate through
// operator new itself, since that would call straight back into it.
void* counted_alloc(size_t size) noexcept {
  const size_t limit = g_allocation_limit.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) return nullptr;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. When another thread changes the value first, the failed
  // exchange reloads seen, and the loop ends once the stored value is at least size. With 64
  // stored, a request for 32 leaves at once and one for 128 replaces it.
  while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which the throwing forms would take for a failure. Asking for one
  // byte gives a zero-sized new the distinct non-null pointer the language requires.
  return std::malloc(size ? size : 1);
}
// The plain forms of operator new may not return null, so a refusal by the limit and a real malloc
// failure both surface as std::bad_alloc.
void* counted_alloc_or_throw(size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Reads and clears in one atomic step, so a second call reports only what was requested after the
// first.
size_t kavrin::test::take_largest_allocation() { return g_largest_allocation.exchange(0); }
// The bound is inclusive: after a call with 1000, a request for 1000 bytes is granted and one for
// 1001 is refused. Passing 0 lifts the limit. It applies to the whole process, so a test that sets
// it has to lift it again before other code allocates.
void kavrin::test::fail_allocations_above(size_t bytes) { g_allocation_limit = bytes; }

// Every plain and nothrow form, so that no block crosses between this pair and another.
void* operator new(size_t size) { return counted_alloc_or_throw(size); }
void* operator new[](size_t size) { return counted_alloc_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, because free needs only the pointer. They must exist all the
// same, since the compiler may choose them for an ordinary delete.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kavrin::d3d8 {
namespace {

// Snapshot of the seven generation counters, so that one comparison shows both the counters that
// moved and those that stayed. The cases below fill it by position, so reordering the fields
// changes the meaning of each delta.
struct Counters {
  uint64_t transform, render_state, light, material, vs_constant, ps_constant, palette;
  bool operator==(const Counters&) const = default;
};

// The values are listed in the order of the Counters fields. A new counter has to be added here,
// in plus and in describe together.
Counters counters(const DeviceState& s) {
  return {s.transform_generation,   s.render_state_generation, s.light_generation, s.material_generation,
          s.vs_constant_generation, s.ps_constant_generation,  s.palette_generation};
}

Counters plus(Counters c, const Counters& d) {
  return {c.transform + d.transform,     c.render_state + d.render_state, c.light + d.light,
          c.material + d.material,       c.vs_constant + d.vs_constant,  c.ps_constant + d.ps_constant,
          c.palette + d.palette};
}

// Used in failure messages, where gtest would otherwise print the struct as raw bytes.
std::string describe(const Counters& c) {
  return "transform " + std::to_string(c.transform) + ", render_state " + std::to_string(c.render_state) +
         ", light " + std::to_string(c.light) + ", material " + std::to_string(c.material) + ", vs " +
         std::to_string(c.vs_constant) + ", ps " + std::to_string(c.ps_constant) + ", palette " +
         std::to_string(c.palette);
}

// Indices 0, 5 and 10 are the first three diagonal elements of the 4 x 4 matrix. Element 15 keeps
// its identity value, so multiplying from the left scales rows 0 to 2 and leaves row 3 alone.
Matrix scale(float k) {
  Matrix m = kIdentity;
  m[0] = m[5] = m[10] = k;
  return m;
}

// Only the red part of the diffuse colour varies, which is enough to make lights with different r
// compare unequal and show which call a stored value came from.
Light directional(float r) {
  Light l;
  l.type = 3;
  l.diffuse = {r, 0.5f, 0.25f, 1.0f};
  l.direction = {0.0f, 0.0f, 1.0f};
  return l;
}

constexpr uint32_t kFloatOne = 0x3F800000;

TEST(DeviceStateDefaults, EveryRenderStateThroughTheGetter) {
  // The render states that are not 0 on a new device.
  const std::pair<uint32_t, uint32_t> non_zero[] = {
      {7, 1},         {8, 3},           {9, 2},         {14, 1},          {16, 1},          {19, 2},
      {20, 1},        {22, 3},          {23, 4},        {25, 8},          {37, kFloatOne},  {38, kFloatOne},
      {53, 1},        {54, 1},          {55, 1},        {56, 8},          {58, 0xFFFFFFFF}, {59, 0xFFFFFFFF},
      {60, 0xFFFFFFFF}, {136, 1},       {137, 1},       {141, 1},         {142, 1},         {145, 1},
      {146, 2},       {154, kFloatOne}, {155, kFloatOne}, {158, kFloatOne}, {161, 1},       {162, 0xFFFFFFFF},
      {164, kFloatOne}, {166, 0x42800000}, {168, 0xF},  {171, 1},         {172, 3},         {173, 1}};
  for (bool zenable : {true, false}) {
    DeviceState s = device_state_new(800, 600, zenable);
    // Runs over the types missing from the table too, up to 299, which must read as 0 rather than
    // fail.
    for (uint32_t type = 0; type < 300; ++type) {
      uint32_t expected = 0;
      for (auto [t, v] : non_zero) {
        if (t == type) expected = v;
      }
      // This default follows the zenable argument, so it overrides the table, which cannot hold
      // both outcomes.
      if (type == rs::kZEnable) expected = zenable ? 1 : 0;
      EXPECT_EQ(get_render_state(s, type), expected) << "render state " << type << " zenable " << zenable;
    }
  }
}

TEST(DeviceStateDefaults, StageStatesTransformsAndTheRest) {
  DeviceState s = device_state_new(640, 480, true);
  // Goes one stage and two types past what the setter accepts, as the cases for stage 8 and type
  // 32 below show. The getter must answer 0 there.
  for (uint32_t stage = 0; stage < 9; ++stage) {
    for (uint32_t type = 0; type < 34; ++type) {
      uint32_t expected = 0;
      if (stage < 8) {
        switch (type) {
          case 1: expected = stage == 0 ? 4 : 1; break;
          case 4: expected = stage == 0 ? 2 : 1; break;
          case 2: case 5: expected = 2; break;
          case 3: case 6: case 13: case 14: case 16: case 17: case 21: case 25: case 26: case 27: case 28:
            expected = 1;
            break;
          // The default is the stage's own number: stage 0 reads 0 and stage 3 reads 3.
          case 11: expected = stage; break;
          default: break;
        }
      }
      EXPECT_EQ(get_texture_stage_state(s, stage, type), expected) << "stage " << stage << " type " << type;
    }
  }
  EXPECT_EQ(s.transforms.size(), 3u);
  // Seven indices are read while only three transforms are stored, so at least four of them show
  // that the getter falls back to identity for an index with no entry.
  for (uint32_t t : {2u, 3u, 256u, 16u, 17u, 257u, 0u}) EXPECT_EQ(get_transform(s, t), kIdentity) << t;
  EXPECT_EQ(s.viewport, (Viewport{0, 0, 640, 480, 0.0f, 1.0f}));
  EXPECT_TRUE(s.lights.empty());
  EXPECT_TRUE(s.palettes.empty());
  for (const auto& t : s.textures) EXPECT_FALSE(t.has_value());
  for (const auto& st : s.streams) EXPECT_EQ(st, StreamBinding{});
  EXPECT_EQ(s.index_binding, IndexBinding{});
  EXPECT_FALSE(s.render_target || s.depth_stencil || s.recording || s.in_scene);
  EXPECT_EQ(s.material, Material{});
  for (const auto& p : s.clip_planes) EXPECT_EQ(p, Vec4{});
  for (const auto& c : s.vs_constants) EXPECT_EQ(c, Vec4{});
  for (const auto& c : s.ps_constants) EXPECT_EQ(c, Vec4{});
  EXPECT_EQ(s.vertex_shader, 0u);
  EXPECT_EQ(s.pixel_shader, 0u);
  EXPECT_EQ(s.current_texture_palette, 0u);
  EXPECT_EQ(s.frame_count, 0u);
  // Counters start at 1, not 0. The absolute counter values in later tests build on this start.
  EXPECT_EQ(counters(s), (Counters{1, 1, 1, 1, 1, 1, 1}));
}

// Each operation, on a new device, live and while recording: which counters move and what the
// block being recorded holds afterwards.
struct SetterCase {
  const char* name;
  std::function<void(DeviceState&)> run;
  // What one run adds to the counters on a live device. While recording the same run must add
  // nothing, so no second delta is needed.
  Counters live_delta;
  std::function<bool(const StateBlock&)> recorded;  // what recording leaves in the block
};

// Three registers, one or two more than fit in the cases that start near the end of a constant
// table. The distinct values show which ones were kept.
const Vec4 kRegs[3] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};

// Every case assumes a new device: kZFunc starts at 4, so setting 5 counts and setting 4 does not.
// Recording keeps even an equal value, since the block may later meet other live state. Vertex
// constants at 94 store registers 94 and 95 and drop the third, while a start at 96 stores nothing
// and moves no counter.
std::vector<SetterCase> setter_cases() {
  return {
      {"render state changed", [](DeviceState& s) { set_render_state(s, rs::kZFunc, 5); }, {0, 1, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.render_states.at(rs::kZFunc) == 5; }},
      {"render state equal", [](DeviceState& s) { set_render_state(s, rs::kZFunc, 4); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.render_states.at(rs::kZFunc) == 4; }},
      {"render state twice the same", [](DeviceState& s) {
         set_render_state(s, rs::kZFunc, 6);
         // Repeats the value just written. Live, the second call finds no change, so the counter
         // moves once for the pair.
         set_render_state(s, rs::kZFunc, 6);
       }, {0, 1, 0, 0, 0, 0, 0}, [](const StateBlock& b) { return b.render_states.size() == 1; }},
      {"render state 300", [](DeviceState& s) { set_render_state(s, 300, 1); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.render_states.at(300) == 1; }},
      {"stage state", [](DeviceState& s) { set_texture_stage_state(s, 2, tss::kColorOp, 4); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.stage_states.at({2, tss::kColorOp}) == 4; }},
      {"stage state stage 8", [](DeviceState& s) { set_texture_stage_state(s, 8, 1, 4); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.stage_states.empty(); }},
      {"stage state type 32", [](DeviceState& s) { set_texture_stage_state(s, 0, 32, 4); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.stage_states.empty(); }},
      {"transform twice the same", [](DeviceState& s) {
         set_transform(s, ts::kWorld, kIdentity);
         // Unlike render states, transforms are not compared with the old value. Both calls count
         // although the matrix was identity from the start, hence the delta of 2.
         set_transform(s, ts::kWorld, kIdentity);
       }, {2, 0, 0, 0, 0, 0, 0}, [](const StateBlock& b) { return b.transforms.at(ts::kWorld) == kIdentity; }},
      {"multiply transform", [](DeviceState& s) { multiply_transform(s, 16, scale(2)); }, {1, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.transforms.at(16) == scale(2); }},
      {"clip plane", [](DeviceState& s) { set_clip_plane(s, 5, {1, 0, 0, 1}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.clip_planes.at(5) == Vec4{1, 0, 0, 1}; }},
      {"clip plane 6", [](DeviceState& s) { set_clip_plane(s, 6, {1, 0, 0, 1}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.clip_planes.empty(); }},
      {"light", [](DeviceState& s) { set_light(s, 1, directional(1)); }, {0, 0, 1, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.lights.at(1) == LightSlot{directional(1), false}; }},
      {"light enable without change", [](DeviceState& s) { light_enable(s, 0, false); }, {0, 0, 1, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.lights.at(0) == LightSlot{}; }},
      {"stream", [](DeviceState& s) { set_stream_source(s, 15, {7, 32}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.streams.at(15) == StreamBinding{7, 32}; }},
      {"stream 16", [](DeviceState& s) { set_stream_source(s, 16, {7, 32}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.streams.empty(); }},
      {"viewport", [](DeviceState& s) { set_viewport(s, {1, 2, 3, 4, 0.5f, 0.75f}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.viewport == Viewport{1, 2, 3, 4, 0.5f, 0.75f}; }},
      {"material", [](DeviceState& s) { set_material(s, Material{}); }, {0, 0, 0, 1, 0, 0, 0},
       [](const StateBlock& b) { return b.material == Material{}; }},
      {"texture", [](DeviceState& s) { set_texture(s, 7, 42); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.textures.at(7) == std::optional<uint32_t>(42); }},
      {"indices", [](DeviceState& s) { set_indices(s, {9, 0xFFFFFFFE}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.index_binding == IndexBinding{9, 0xFFFFFFFE}; }},
      {"vertex shader", [](DeviceState& s) { set_vertex_shader(s, 0x142); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.vertex_shader == 0x142u; }},
      {"pixel shader", [](DeviceState& s) { set_pixel_shader(s, 3); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.pixel_shader == 3u; }},
      {"vs constants at the end", [](DeviceState& s) { set_vs_constants(s, 94, kRegs); }, {0, 0, 0, 0, 1, 0, 0},
       [](const StateBlock& b) { return b.vs_constants.size() == 2 && b.vs_constants.at(95) == kRegs[1]; }},
      {"vs constants past the end", [](DeviceState& s) { set_vs_constants(s, 96, kRegs); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.vs_constants.empty(); }},
      {"ps constants", [](DeviceState& s) { set_ps_constants(s, 6, kRegs); }, {0, 0, 0, 0, 0, 1, 0},
       [](const StateBlock& b) { return b.ps_constants.size() == 2 && b.ps_constants.at(6) == kRegs[0]; }},
      {"ps constants none", [](DeviceState& s) { set_ps_constants(s, 0, {}); }, {0, 0, 0, 0, 0, 0, 0},
       [](const StateBlock& b) { return b.ps_constants.empty(); }},
  };
}

TEST(DeviceStateSetters, LiveCountersMoveExactlyWhereTheyShould) {
  for (const auto& c : setter_cases()) {
    // A fresh device for each case, so that no case sees values or counters left by the one
    // before.
    DeviceState s = device_state_new(640, 480, true);
    Counters before = counters(s);
    c.run(s);
    EXPECT_EQ(counters(s), plus(before, c.live_delta)) << c.name << ": " << describe(counters(s));
    // A live setter must not open a recording as a side effect.
    EXPECT_FALSE(s.recording.has_value()) << c.name;
  }
}

TEST(DeviceStateSetters, RecordingWritesTheBlockOnly) {
  for (const auto& c : setter_cases()) {
    DeviceState s = device_state_new(640, 480, true);
    s.recording = begin_state_block_record();
    // Copied after the recording starts and before the operation runs, so it holds the untouched
    // live state beside an empty block.
    DeviceState before = s;
    c.run(s);
    EXPECT_EQ(counters(s), counters(before)) << c.name;
    // Checks through at(), which throws when the entry is missing, so a setter that recorded
    // nothing fails the test as well.
    EXPECT_TRUE(c.recorded(*s.recording)) << c.name;
    // Nothing live moved.
    StateBlock recorded = *s.recording;
    s.recording = before.recording;
    EXPECT_EQ(s.render_states, before.render_states) << c.name;
    EXPECT_EQ(s.stage_states, before.stage_states) << c.name;
    EXPECT_EQ(s.transforms, before.transforms) << c.name;
    EXPECT_EQ(s.lights, before.lights) << c.name;
    EXPECT_EQ(s.clip_planes, before.clip_planes) << c.name;
    EXPECT_EQ(s.streams, before.streams) << c.name;
    EXPECT_EQ(s.textures, before.textures) << c.name;
    EXPECT_EQ(s.viewport, before.viewport) << c.name;
    EXPECT_EQ(s.material, before.material) << c.name;
    EXPECT_EQ(s.index_binding, before.index_binding) << c.name;
    EXPECT_EQ(s.vertex_shader, before.vertex_shader) << c.name;
    EXPECT_EQ(s.pixel_shader, before.pixel_shader) << c.name;
    EXPECT_EQ(s.vs_constants, before.vs_constants) << c.name;
    EXPECT_EQ(s.ps_constants, before.ps_constants) << c.name;
  }
}

TEST(DeviceStateSetters, LiveValuesLandWhereTheGettersReadThem) {
  DeviceState s = device_state_new(640, 480, false);
  set_render_state(s, rs::kFogColor, 0xFF102030);
  set_texture_stage_state(s, 7, 31, 9);
  set_clip_plane(s, 2, {1, 2, 3, 4});
  // Writes past the end are cut, not refused: from 94 only two of the three registers fit in the
  // 96 vertex constants. The next line leaves room for just one, at index 7 of the 8 pixel
  // constants.
  set_vs_constants(s, 94, kRegs);
  set_ps_constants(s, 7, kRegs);
  EXPECT_EQ(get_render_state(s, rs::kFogColor), 0xFF102030u);
  EXPECT_EQ(get_texture_stage_state(s, 7, 31), 9u);
  EXPECT_EQ(get_clip_plane(s, 2), (Vec4{1, 2, 3, 4}));
  EXPECT_FALSE(get_clip_plane(s, 6).has_value());
  EXPECT_EQ(s.vs_constants[94], kRegs[0]);
  EXPECT_EQ(s.vs_constants[95], kRegs[1]);
  EXPECT_EQ(s.ps_constants[7], kRegs[0]);
  // The range 90 to 99 is cut at 96, which leaves 96 - 90 = 6.
  EXPECT_EQ(constant_count_in_range(90, 10, 96), 6u);
  // In 32 bits this start plus count wraps to 0x10, which would look like a range inside the
  // table. The start already lies past 96, so the count must be 0.
  EXPECT_EQ(constant_count_in_range(0xFFFFFFF0, 0x20, 96), 0u);
}

TEST(DeviceStateSetters, MultiplyTransformTakesTheGivenMatrixOnTheLeft) {
  DeviceState s = device_state_new(640, 480, true);
  Matrix m = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  multiply_transform(s, 17, m);  // never set: identity
  EXPECT_EQ(get_transform(s, 17), m);
  Matrix translate = kIdentity;
  translate[12] = 10;  // row 3 is the translation in row-vector form
  multiply_transform(s, 17, translate);
  Matrix expected = m;
  // With translate on the left, row 3 becomes row 3 plus 10 times row 0, so element 12 is 13 + 10
  // x 1 = 23 and rows 0 to 2 stay. The opposite order would change column 0 instead, giving 1 + 10
  // x 4 = 41 in element 0.
  for (int c = 0; c < 4; ++c) expected[12 + c] = m[12 + c] + 10 * m[c];
  EXPECT_EQ(get_transform(s, 17), expected);

  // While recording the product is taken from the live matrix and only recorded.
  s.recording = begin_state_block_record();
  multiply_transform(s, 17, scale(2));
  Matrix product = get_transform(s, 17);
  for (int c = 0; c < 4; ++c) {
    // Left scaling by 2 doubles rows 0 to 2 and not the translation row: element 0 goes from 1 to
    // 2, while element 12 stays 23.
    for (int r = 0; r < 3; ++r) product[r * 4 + c] *= 2;
  }
  EXPECT_EQ(s.recording->transforms.at(17), product);
  EXPECT_EQ(get_transform(s, 17), expected);
}

TEST(DeviceStateLights, EnableGrowsTheArrayAndSetLightKeepsTheFlag) {
  DeviceState s = device_state_new(640, 480, true);
  // Enabling index 5 on an empty array makes six slots, and the five below it must be default and
  // disabled.
  EXPECT_TRUE(light_enable(s, 5, true));
  ASSERT_EQ(s.lights.size(), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(s.lights[i], LightSlot{}) << i;
  EXPECT_EQ(s.lights[5], (LightSlot{Light{}, true}));
  EXPECT_TRUE(set_light(s, 5, directional(1)));
  EXPECT_EQ(get_light(s, 5), (LightSlot{directional(1), true}));
  EXPECT_FALSE(get_light(s, 6).has_value());
  // The start value 1 plus one for light_enable and one for set_light. The reads do not count.
  EXPECT_EQ(s.light_generation, 3u);
}

// A slot has two halves, values and enabled flag, and each setter replaces one. The other half
// comes from the block's entry if there is one, otherwise from the live slot, otherwise from
// defaults.
TEST(DeviceStateLights, RecordingMergesWithTheBlockThenTheLiveSlot) {
  DeviceState s = device_state_new(640, 480, true);
  set_light(s, 0, directional(0.25f));
  light_enable(s, 0, true);
  s.recording = begin_state_block_record();
  set_light(s, 0, directional(1));  // enabled flag from the live slot
  EXPECT_EQ(s.recording->lights.at(0), (LightSlot{directional(1), true}));
  light_enable(s, 0, false);  // values from the block's entry
  EXPECT_EQ(s.recording->lights.at(0), (LightSlot{directional(1), false}));
  light_enable(s, 3, true);  // no entry, no live slot: zero values
  EXPECT_EQ(s.recording->lights.at(3), (LightSlot{Light{}, true}));
  set_light(s, 3, directional(0.5f));  // flag from the block's entry
  EXPECT_EQ(s.recording->lights.at(3), (LightSlot{directional(0.5f), true}));
  // Recording light 3 must not grow the live array, which still has the single slot made before
  // recording began.
  EXPECT_EQ(s.lights.size(), 1u);
  EXPECT_EQ(s.lights[0], (LightSlot{directional(0.25f), true}));
}

TEST(DeviceStateLights, IndicesFrom4096AreRefusedWithoutAllocating) {
  for (bool recording : {false, true}) {
    DeviceState s = device_state_new(640, 480, true);
    // 4095 is the highest index accepted. Using it first brings the array to its full size, so the
    // refused calls start from the largest valid state.
    light_enable(s, 4095, true);
    if (recording) s.recording = begin_state_block_record();
    DeviceState before = s;
    for (uint32_t index : {4096u, 0x10000u, 0xFFFFFFFFu}) {
      // Read after the copies above, so that only the two refused calls lie between the readings.
      // Index 0xFFFFFFFF is in the list because index + 1 would wrap to 0 in 32 bits.
      uint64_t allocations = g_allocations.load();
      EXPECT_FALSE(set_light(s, index, directional(1))) << index;
      EXPECT_FALSE(light_enable(s, index, true)) << index;
      EXPECT_EQ(g_allocations.load(), allocations) << index;
    }
    EXPECT_EQ(s.lights, before.lights);
    EXPECT_EQ(s.light_generation, before.light_generation);
    EXPECT_EQ(s.recording, before.recording);
  }
}

TEST(DeviceStateReset, KeepsFramesRaisesEveryCounterOnceAndDropsTheRecording) {
  DeviceState s = device_state_new(640, 480, true);
  set_render_state(s, rs::kCullMode, 1);
  set_transform(s, 16, scale(3));
  light_enable(s, 2, true);
  set_palette_entries(s, 0, std::vector<uint32_t>(256, 0xFF));
  set_texture(s, 0, 5);
  s.frame_count = 77;
  s.in_scene = true;
  s.render_target = 3;
  s.recording = begin_state_block_record();
  // Taken after all the changes above, so the difference measured below belongs to the reset
  // alone.
  Counters before = counters(s);

  reset_device_state(s, 1024, 768, false);
  // Counters go on rising instead of returning to 1. The transform counter, 2 after the set above,
  // becomes 3, so a reader that remembers an earlier value can tell that the state changed.
  EXPECT_EQ(counters(s), plus(before, {1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(s.frame_count, 77u);
  EXPECT_FALSE(s.recording.has_value());
  // Built with the same arguments as the reset, so it serves as the expected value for everything
  // a reset puts back.
  DeviceState fresh = device_state_new(1024, 768, false);
  EXPECT_EQ(s.render_states, fresh.render_states);
  EXPECT_EQ(s.transforms, fresh.transforms);
  EXPECT_EQ(s.viewport, fresh.viewport);
  EXPECT_TRUE(s.lights.empty());
  EXPECT_TRUE(s.palettes.empty());
  EXPECT_FALSE(s.textures[0] || s.render_target || s.in_scene);
}

TEST(DeviceStatePalettes, EntriesAndTheCurrentPalette) {
  DeviceState s = device_state_new(640, 480, true);
  set_palette_entries(s, 3, std::vector<uint32_t>(256, 1));
  set_palette_entries(s, 3, std::vector<uint32_t>(256, 2));
  EXPECT_EQ(s.palettes.at(3), std::vector<uint32_t>(256, 2));
  set_current_texture_palette(s, 0);  // unchanged
  set_current_texture_palette(s, 3);
  EXPECT_EQ(s.current_texture_palette, 3u);
  // Start value 1, plus two for the two entry writes, plus one for the change from palette 0 to 3.
  // Selecting palette 0 again added nothing.
  EXPECT_EQ(s.palette_generation, 4u);
  // Never recorded.
  s.recording = begin_state_block_record();
  // Palettes bypass the recording: both calls act on the live state and count, taking the counter
  // from 4 to 6. The single entry also shows that the list is stored at the length given.
  set_palette_entries(s, 4, {7});
  set_current_texture_palette(s, 4);
  EXPECT_EQ(s.palettes.at(4), std::vector<uint32_t>{7});
  EXPECT_EQ(s.palette_generation, 6u);
  EXPECT_EQ(*s.recording, StateBlock{});
}

}  // namespace
}  // namespace kavrin::d3d8
