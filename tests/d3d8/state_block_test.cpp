/*
 * Checks how state blocks move values between a DeviceState and a StateBlock, without any graphics
 * context. Capture copies a chosen group of live state into a new block, apply writes a block back
 * into the live state, and recapture refreshes the keys a block already has. While
 * DeviceState::recording holds a block, the setters write there and leave the live state alone. A
 * block holds a map for each indexed group and an optional for each single value, so the tests
 * compare key sets as well as values. The generation counters in the device state show which
 * groups an apply has changed.
 */
#include <gtest/gtest.h>

#include <set>

#include "d3d8/state.h"

namespace kavrin::d3d8 {
namespace {

// Gives matrices that can be told apart by k alone; scale(1) would equal kIdentity.
Matrix scale(float k) {
  Matrix m = kIdentity;
  m[0] = m[5] = m[10] = k;
  return m;
}

// The range acts as a tag, so a test can tell which light ended up in a slot.
Light point_light(float range) {
  Light l;
  l.type = 1;
  l.range = range;
  l.diffuse = {1, 1, 1, 1};
  return l;
}

// Copies the keys into an ordered set, so that they compare with a literal list whatever order the
// hash map holds them in.
std::set<uint32_t> keys(const std::unordered_map<uint32_t, uint32_t>& m) {
  std::set<uint32_t> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Stage states are keyed by stage and type together; this picks out the types held for one stage.
std::set<uint32_t> stage_types(const StateBlock& b, uint32_t stage) {
  std::set<uint32_t> out;
  for (const auto& [k, v] : b.stage_states) {
    if (k.stage == stage) out.insert(k.type);
  }
  return out;
}

template <class Map>
std::set<uint32_t> map_keys(const Map& m) {
  std::set<uint32_t> out;
  for (const auto& kv : m) out.insert(kv.first);
  return out;
}

// Half-open: range(1, 32) gives 1 to 31.
std::set<uint32_t> range(uint32_t first, uint32_t end) {
  std::set<uint32_t> out;
  for (uint32_t i = first; i < end; ++i) out.insert(i);
  return out;
}

TEST(StateBlockCapture, VertexStateOnAFreshDevice) {
  DeviceState s = device_state_new(640, 480, true);
  auto block = capture_state_block(s, kStateBlockVertexState);
  ASSERT_TRUE(block.has_value());
  // Direct3D's view, projection and first world matrix, which a fresh device already has set.
  EXPECT_EQ(map_keys(block->transforms), (std::set<uint32_t>{2, 3, 256}));
  // Two types, 11 and 24, for each of the eight stages.
  EXPECT_EQ(block->stage_states.size(), 16u);
  for (uint32_t stage = 0; stage < 8; ++stage) {
    EXPECT_EQ(stage_types(*block, stage), (std::set<uint32_t>{11, 24})) << stage;
    // Type 11 is the texture coordinate index, which defaults to the stage's own number.
    EXPECT_EQ(block->stage_states.at({stage, 11}), stage);
  }
  std::set<uint32_t> vertex(kVertexRenderStates.begin(), kVertexRenderStates.end());
  // Counted as a set, so a duplicate in kVertexRenderStates would lower the number. The pixel
  // state test relies on the same 37.
  EXPECT_EQ(vertex.size(), 37u);
  EXPECT_EQ(keys(block->render_states), vertex);
  EXPECT_EQ(block->render_states.at(rs::kLighting), 1u);
  // The field is present and holds 0, which differs from being absent; an absent one would not
  // compare equal to 0.
  EXPECT_EQ(block->vertex_shader, 0u);
  EXPECT_EQ(map_keys(block->vs_constants), range(0, 96));
  EXPECT_TRUE(block->lights.empty());
  EXPECT_TRUE(block->textures.empty());
  // Tests presence and not value: none of these optionals may be filled by a vertex state capture.
  EXPECT_FALSE(block->viewport || block->material || block->pixel_shader || block->index_binding);
  EXPECT_TRUE(block->ps_constants.empty() && block->clip_planes.empty() && block->streams.empty());
}

TEST(StateBlockCapture, VertexStateTakesTheListedTransformsThatAreSetAndEveryLight) {
  DeviceState s = device_state_new(640, 480, true);
  // The numbers sit on both sides of the accepted ranges: 16 and 23 are taken but 24 is not, 257
  // and 259 are taken but 260 is not. Number 258 would fit but is never set, so it must not
  // appear.
  for (uint32_t t : {0u, 1u, 16u, 23u, 24u, 257u, 259u, 260u, 512u}) set_transform(s, t, scale(float(t)));
  // Enabling light 3 on a device without lights creates slots 0 to 3, and the capture takes all
  // four, not just the enabled one.
  light_enable(s, 3, true);
  auto block = capture_state_block(s, kStateBlockVertexState);
  EXPECT_EQ(map_keys(block->transforms), (std::set<uint32_t>{2, 3, 16, 23, 256, 257, 259}));
  EXPECT_EQ(block->transforms.at(23), scale(23));
  EXPECT_EQ(map_keys(block->lights), range(0, 4));
  EXPECT_TRUE(block->lights.at(3).enabled);
}

TEST(StateBlockCapture, PixelStateAndAll) {
  DeviceState s = device_state_new(320, 200, false);
  set_texture(s, 1, 77);
  set_stream_source(s, 4, {5, 24});
  set_indices(s, {6, 3});
  set_pixel_shader(s, 9);
  set_transform(s, 100, scale(2));
  light_enable(s, 1, true);

  auto pixel = capture_state_block(s, kStateBlockPixelState);
  ASSERT_TRUE(pixel.has_value());
  // The render states a vertex capture leaves out, 256 - 37 = 219 of them.
  EXPECT_EQ(pixel->render_states.size(), 256u - 37u);
  for (uint32_t t : kVertexRenderStates) EXPECT_FALSE(pixel->render_states.count(t)) << t;
  // The stage types are split the same way: 11 and 24 belong to the vertex group, the other 29 to
  // this one.
  std::set<uint32_t> pixel_types = range(1, 32);
  pixel_types.erase(11);
  pixel_types.erase(24);
  for (uint32_t stage = 0; stage < 8; ++stage) EXPECT_EQ(stage_types(*pixel, stage), pixel_types) << stage;
  EXPECT_EQ(pixel->pixel_shader, 9u);
  EXPECT_EQ(map_keys(pixel->ps_constants), range(0, 8));
  EXPECT_FALSE(pixel->vertex_shader || pixel->viewport || pixel->material);
  // Texture 1 was set above, yet the pixel group does not take it; only the full capture below
  // does.
  EXPECT_TRUE(pixel->transforms.empty() && pixel->lights.empty() && pixel->textures.empty() &&
              pixel->vs_constants.empty());

  auto all = capture_state_block(s, kStateBlockAll);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(keys(all->render_states), range(0, 256));
  for (uint32_t stage = 0; stage < 8; ++stage) EXPECT_EQ(stage_types(*all, stage), range(1, 32));
  // Transform 100 is outside the list used for vertex state, but a full capture takes every
  // transform that is set.
  EXPECT_EQ(map_keys(all->transforms), (std::set<uint32_t>{2, 3, 100, 256}));
  EXPECT_EQ(map_keys(all->lights), range(0, 2));
  EXPECT_EQ(map_keys(all->clip_planes), range(0, 6));
  EXPECT_EQ(map_keys(all->textures), range(0, 8));
  EXPECT_EQ(all->textures.at(1), std::optional<uint32_t>(77));
  EXPECT_EQ(map_keys(all->streams), range(0, 16));
  EXPECT_EQ(all->streams.at(4), (StreamBinding{5, 24}));
  EXPECT_EQ(all->index_binding, (IndexBinding{6, 3}));
  EXPECT_EQ(all->viewport, (Viewport{0, 0, 320, 200, 0.0f, 1.0f}));
  EXPECT_EQ(all->material, Material{});
  EXPECT_EQ(all->vertex_shader, 0u);
  EXPECT_EQ(all->pixel_shader, 9u);
  EXPECT_EQ(map_keys(all->vs_constants), range(0, 96));
  EXPECT_EQ(map_keys(all->ps_constants), range(0, 8));

  // An unknown type yields no block at all, not an empty one.
  for (uint32_t type : {0u, 4u, 0xFFFFFFFFu}) EXPECT_FALSE(capture_state_block(s, type).has_value()) << type;
}

TEST(StateBlockApply, EachCounterRisesAtMostOnce) {
  DeviceState s = device_state_new(640, 480, true);
  StateBlock b;
  // Several changes in one group must still raise its counter by one; the 96 vertex constants
  // below test the same rule.
  b.render_states = {{rs::kCullMode, 1}, {rs::kZFunc, 3}, {rs::kFogEnable, 1}};
  b.transforms = {{2, scale(2)}, {3, scale(3)}};
  b.lights = {{0, {point_light(5), true}}, {2, {point_light(7), false}}};
  b.material = Material{{1, 1, 1, 1}, {}, {}, {}, 4};
  for (uint32_t r = 0; r < 96; ++r) b.vs_constants[r] = {float(r), 0, 0, 0};
  b.ps_constants = {{0, {1, 2, 3, 4}}, {7, {5, 6, 7, 8}}};
  // A full copy, taken before the apply, as the baseline for each counter.
  DeviceState before = s;
  apply_state_block(s, b);
  EXPECT_EQ(s.render_state_generation, before.render_state_generation + 1);
  EXPECT_EQ(s.transform_generation, before.transform_generation + 1);
  EXPECT_EQ(s.light_generation, before.light_generation + 1);
  EXPECT_EQ(s.material_generation, before.material_generation + 1);
  EXPECT_EQ(s.vs_constant_generation, before.vs_constant_generation + 1);
  EXPECT_EQ(s.ps_constant_generation, before.ps_constant_generation + 1);
  // Nothing in the block concerns palettes, so this counter has to stay where it was.
  EXPECT_EQ(s.palette_generation, before.palette_generation);
  EXPECT_EQ(get_render_state(s, rs::kZFunc), 3u);
  EXPECT_EQ(get_transform(s, 3), scale(3));
  ASSERT_EQ(s.lights.size(), 3u);
  // The block has lights 0 and 2 only. Applying light 2 grows the list to three slots, and the gap
  // is filled with a default slot.
  EXPECT_EQ(s.lights[1], LightSlot{});
  EXPECT_EQ(s.lights[2], (LightSlot{point_light(7), false}));
  EXPECT_EQ(s.vs_constants[95], (Vec4{95, 0, 0, 0}));
  EXPECT_EQ(s.ps_constants[7], (Vec4{5, 6, 7, 8}));
}

TEST(StateBlockApply, UnchangedRenderStatesAndEmptyGroupsMoveNoCounter) {
  DeviceState s = device_state_new(640, 480, true);
  StateBlock b;
  b.render_states = {{rs::kZFunc, 4}, {300, 9}};  // equal to the live value, and out of range
  // Only the first entry is valid. Stage 8 and type 32 each lie one past the end, and applying
  // them must not write anywhere.
  b.stage_states = {{{0, tss::kColorOp}, 2}, {{8, 1}, 5}, {{0, 32}, 5}};
  // From here to ps_constants each key is the first one past its array: 6 clip planes, 8 textures,
  // 16 streams, 96 vertex and 8 pixel constants.
  b.clip_planes = {{6, {1, 1, 1, 1}}};
  b.textures = {{8, 3}};
  b.streams = {{16, {1, 4}}};
  b.vs_constants = {{96, {1, 1, 1, 1}}};
  b.ps_constants = {{8, {1, 1, 1, 1}}};
  // The first index is the limit itself. For 0xFFFFFFFF, index + 1 wraps to 0 in 32 bits, so a
  // size computed that way would look small.
  b.lights = {{kLightIndexLimit, {point_light(1), true}}, {0xFFFFFFFF, {point_light(1), true}}};
  b.viewport = Viewport{1, 2, 3, 4, 0, 1};
  b.vertex_shader = 0x44;
  DeviceState before = s;
  apply_state_block(s, b);
  EXPECT_EQ(s.render_state_generation, before.render_state_generation);
  EXPECT_EQ(s.vs_constant_generation, before.vs_constant_generation);
  EXPECT_EQ(s.ps_constant_generation, before.ps_constant_generation);
  EXPECT_EQ(s.light_generation, before.light_generation);
  EXPECT_EQ(s.transform_generation, before.transform_generation);
  EXPECT_EQ(s.material_generation, before.material_generation);
  EXPECT_TRUE(s.lights.empty());
  EXPECT_EQ(get_texture_stage_state(s, 0, tss::kColorOp), 2u);
  EXPECT_EQ(s.clip_planes, before.clip_planes);
  EXPECT_EQ(s.textures, before.textures);
  EXPECT_EQ(s.streams, before.streams);
  // The valid fields still take effect: bad keys are skipped one by one and do not stop the rest
  // of the block.
  EXPECT_EQ(s.viewport, (Viewport{1, 2, 3, 4, 0, 1}));
  EXPECT_EQ(s.vertex_shader, 0x44u);
}

TEST(StateBlockRecord, LastEntryWinsAndLiveStaysUntilApplied) {
  DeviceState s = device_state_new(640, 480, true);
  // From here until the reset, the setters fill this block instead of the live state.
  s.recording = begin_state_block_record();
  set_render_state(s, rs::kZEnable, 0);
  set_render_state(s, rs::kZEnable, 1);
  light_enable(s, 9, true);
  // The block must be moved out before the reset, which destroys what the optional holds.
  StateBlock block = std::move(*s.recording);
  s.recording.reset();
  EXPECT_EQ(block.render_states.size(), 1u);
  EXPECT_EQ(block.render_states.at(rs::kZEnable), 1u);
  EXPECT_EQ(get_render_state(s, rs::kZEnable), 1u);
  // Had the recorded light_enable reached the live state, there would be ten slots here.
  EXPECT_TRUE(s.lights.empty());

  // Applied while another block is recorded: the live state changes, the recording does not.
  s.recording = begin_state_block_record();
  uint64_t render_gen = s.render_state_generation;
  apply_state_block(s, block);
  EXPECT_EQ(s.render_state_generation, render_gen);  // ZENABLE was already 1
  // Light 9 needs slots 0 to 9, so the list grows from empty to ten.
  ASSERT_EQ(s.lights.size(), 10u);
  EXPECT_TRUE(s.lights[9].enabled);
  // apply_state_block writes the live state directly. If it went through the recording setters,
  // the new block would pick up these values.
  EXPECT_EQ(*s.recording, StateBlock{});
}

TEST(StateBlockRecapture, RefreshesOnlyTheKeysItHas) {
  DeviceState s = device_state_new(640, 480, true);
  set_light(s, 0, point_light(1));
  // Adds slot 1 after slot 0, so the device has two lights and index 2 is just past the end.
  light_enable(s, 1, true);
  s.recording = begin_state_block_record();
  set_light(s, 2, point_light(2));
  StateBlock only_light2 = std::move(*s.recording);
  s.recording.reset();

  // Two lights on the device: light 2 keeps its recorded value.
  StateBlock b = only_light2;
  // The device has no light 2 to read, so the block's entry stays as recorded and is not reset to
  // a default.
  recapture_state_block(s, b);
  EXPECT_EQ(b, only_light2);

  // Once the device has a light 2 it is taken, and nothing is added.
  light_enable(s, 2, true);
  set_light(s, 2, point_light(9));
  recapture_state_block(s, b);
  EXPECT_EQ(map_keys(b.lights), (std::set<uint32_t>{2}));
  // The slot is taken whole: the new light together with its enabled flag, which set_light left
  // on.
  EXPECT_EQ(b.lights.at(2), (LightSlot{point_light(9), true}));
  EXPECT_TRUE(b.render_states.empty() && b.transforms.empty());
  EXPECT_FALSE(b.viewport || b.material || b.vertex_shader || b.pixel_shader || b.index_binding);
}

TEST(StateBlockRecapture, OutOfRangeKeysAndOptionalFields) {
  DeviceState s = device_state_new(640, 480, true);
  StateBlock b;
  // Nine differs from each default checked below, so a 9 that remains means the entry was not
  // refreshed.
  b.render_states = {{rs::kZFunc, 9}, {300, 9}};
  b.stage_states = {{{1, tss::kColorOp}, 9}, {{8, 1}, 9}, {{0, 40}, 9}};
  b.transforms = {{77, scale(5)}};
  b.clip_planes = {{0, {9, 9, 9, 9}}, {6, {9, 9, 9, 9}}};
  b.textures = {{0, 9}, {8, 9}};
  b.streams = {{0, {9, 9}}, {16, {9, 9}}};
  b.vs_constants = {{0, {9, 9, 9, 9}}, {96, {9, 9, 9, 9}}};
  b.ps_constants = {{7, {9, 9, 9, 9}}, {8, {9, 9, 9, 9}}};
  b.material = Material{{9, 9, 9, 9}, {}, {}, {}, 9};
  b.vertex_shader = 9;
  recapture_state_block(s, b);
  EXPECT_EQ(b.render_states.at(rs::kZFunc), 4u);
  // Out-of-range keys follow two rules. Render and stage states read as 0 and overwrite the entry,
  // while clip planes, textures, streams and shader constants keep the block's old value.
  EXPECT_EQ(b.render_states.at(300), 0u);
  EXPECT_EQ(b.stage_states.at({1, tss::kColorOp}), 1u);
  EXPECT_EQ(b.stage_states.at({8, 1}), 0u);
  EXPECT_EQ(b.stage_states.at({0, 40}), 0u);
  // Transform 77 was never set on the device, and reading it gives the identity.
  EXPECT_EQ(b.transforms.at(77), kIdentity);
  EXPECT_EQ(b.clip_planes.at(0), Vec4{});
  EXPECT_EQ(b.clip_planes.at(6), (Vec4{9, 9, 9, 9}));
  // The key stays in the map with an empty optional, which records that no texture is bound.
  EXPECT_EQ(b.textures.at(0), std::nullopt);
  EXPECT_EQ(b.textures.at(8), std::optional<uint32_t>(9));
  EXPECT_EQ(b.streams.at(0), StreamBinding{});
  EXPECT_EQ(b.streams.at(16), (StreamBinding{9, 9}));
  EXPECT_EQ(b.vs_constants.at(0), Vec4{});
  EXPECT_EQ(b.vs_constants.at(96), (Vec4{9, 9, 9, 9}));
  EXPECT_EQ(b.ps_constants.at(7), Vec4{});
  EXPECT_EQ(b.ps_constants.at(8), (Vec4{9, 9, 9, 9}));
  EXPECT_EQ(b.material, Material{});
  EXPECT_EQ(b.vertex_shader, 0u);
  // Optionals that were absent stay absent, although the device has a viewport that could be read.
  EXPECT_FALSE(b.viewport || b.pixel_shader || b.index_binding);
}

}  // namespace
}  // namespace kavrin::d3d8
