// State blocks: capture, apply and recapture over the device state of state.cpp.
#include "d3d8/state.h"

#include <algorithm>

namespace kavrin::d3d8 {
namespace {

// Captures device state into sparse blocks, writes blocks back, and refreshes blocks from the live
// state. Capture assembles a block from small helpers whose vertex and pixel flags split render
// states and stage states into two groups; the ALL type turns both on. Apply writes straight to
// the live arrays and maps, bypassing the setters, so it has to do its own range checks and raise
// the generation counters itself. Recapture walks the keys a block already holds and replaces
// their values, which is why the shape of a block is fixed once it has been recorded or captured.
constexpr uint32_t kVertexTransforms[] = {2, 3, 16, 17, 18, 19, 20, 21, 22, 23, 256, 257, 258, 259};

// Each of the 256 numbers belongs to exactly one group: those in kVertexRenderStates are vertex
// states, the rest pixel states. Number 22 (cull mode) therefore goes to a vertex block and 27
// (alpha blending) to a pixel block, and with both flags set all 256 are stored.
void capture_render_states(const DeviceState& state, StateBlock& block, bool vertex, bool pixel) {
  for (uint32_t type = 0; type < kRenderStateCount; ++type) {
    bool is_vertex = is_vertex_render_state(type);
    if ((is_vertex && vertex) || (!is_vertex && pixel)) block.render_states[type] = state.render_states[type];
  }
}

void capture_stage_states(const DeviceState& state, StateBlock& block, bool vertex, bool pixel) {
  for (uint32_t stage = 0; stage < kStageCount; ++stage) {
    // Types start at 1, so slot 0 of a stage never enters a captured block. ALL yields 8 * 31 =
    // 248 entries: 16 for the vertex group (types 11 and 24 of each stage) and 232 for the pixel
    // group.
    for (uint32_t type = 1; type < kStageStateCount; ++type) {
      bool is_vertex = type == tss::kTexCoordIndex || type == tss::kTextureTransformFlags;
      if ((is_vertex && vertex) || (!is_vertex && pixel)) {
        block.stage_states[{stage, type}] = state.stage_states[stage][type];
      }
    }
  }
}

void capture_vertex_shader_part(const DeviceState& state, StateBlock& block) {
  block.vertex_shader = state.vertex_shader;
  for (uint32_t r = 0; r < kVsConstantCount; ++r) block.vs_constants[r] = state.vs_constants[r];
  // Only slots that exist now are stored. A light added after the capture has no key in the block,
  // so applying the block leaves it as it is.
  for (uint32_t i = 0; i < state.lights.size(); ++i) block.lights[i] = state.lights[i];
}

void capture_pixel_shader_part(const DeviceState& state, StateBlock& block) {
  block.pixel_shader = state.pixel_shader;
  for (uint32_t r = 0; r < kPsConstantCount; ++r) block.ps_constants[r] = state.ps_constants[r];
}

// Stores the entries below `limit`; true when at least one was stored.
template <size_t N>
bool apply_constants(std::array<Vec4, N>& live, const std::unordered_map<uint32_t, Vec4>& entries) {
  // Set for a stored entry even when its value equals the live one, so the caller's counter can
  // rise without a real change.
  bool any = false;
  for (const auto& [reg, value] : entries) {
    if (reg >= N) continue;
    live[reg] = value;
    any = true;
  }
  return any;
}

template <size_t N>
void recapture_constants(const std::array<Vec4, N>& live, std::unordered_map<uint32_t, Vec4>& entries) {
  for (auto& [reg, value] : entries) {
    // A register outside the file has no live value to take, so its entry keeps what it held.
    if (reg < N) value = live[reg];
  }
}

}  // namespace

bool is_vertex_render_state(uint32_t type) {
  return std::find(kVertexRenderStates.begin(), kVertexRenderStates.end(), type) != kVertexRenderStates.end();
}

StateBlock begin_state_block_record() { return StateBlock{}; }

std::optional<StateBlock> capture_state_block(const DeviceState& state, uint32_t type) {
  StateBlock block;
  switch (type) {
    case kStateBlockAll:
      capture_render_states(state, block, true, true);
      capture_stage_states(state, block, true, true);
      capture_pixel_shader_part(state, block);
      capture_vertex_shader_part(state, block);
      // Copies just the transforms that have been set. One that is first set after the capture is
      // not put back to identity by applying the block.
      block.transforms = state.transforms;
      block.viewport = state.viewport;
      block.material = state.material;
      for (uint32_t i = 0; i < kClipPlaneCount; ++i) block.clip_planes[i] = state.clip_planes[i];
      // An unbound stage is stored as an entry holding no handle. Applying that entry unbinds the
      // stage, whereas a stage without an entry is left alone.
      for (uint32_t i = 0; i < kStageCount; ++i) block.textures[i] = state.textures[i];
      for (uint32_t i = 0; i < kStreamCount; ++i) block.streams[i] = state.streams[i];
      block.index_binding = state.index_binding;
      return block;
    case kStateBlockPixelState:
      capture_render_states(state, block, false, true);
      capture_stage_states(state, block, false, true);
      capture_pixel_shader_part(state, block);
      return block;
    case kStateBlockVertexState:
      capture_render_states(state, block, true, false);
      capture_stage_states(state, block, true, false);
      capture_vertex_shader_part(state, block);
      for (uint32_t t : kVertexTransforms) {
        auto it = state.transforms.find(t);
        // A transform never set is left out rather than stored as identity, which matches what ALL
        // does by copying the map.
        if (it != state.transforms.end()) block.transforms[t] = it->second;
      }
      return block;
    default:
      return std::nullopt;
  }
}

void apply_state_block(DeviceState& state, const StateBlock& block) {
  bool render_changed = false;
  for (const auto& [type, value] : block.render_states) {
    // The range test must come first, since it guards the array read beside it. Equal values are
    // skipped, so reapplying an unchanged block does not make draw preparation redo its
    // render-state work.
    if (type >= kRenderStateCount || state.render_states[type] == value) continue;
    state.render_states[type] = value;
    render_changed = true;
  }
  if (render_changed) ++state.render_state_generation;

  for (const auto& [key, value] : block.stage_states) {
    if (key.stage < kStageCount && key.type < kStageStateCount) state.stage_states[key.stage][key.type] = value;
  }

  // Transforms live in a map, so there is no range to check and every key is stored. The counter
  // rises for a non-empty set without comparing matrices.
  for (const auto& [type, matrix] : block.transforms) state.transforms[type] = matrix;
  if (!block.transforms.empty()) ++state.transform_generation;

  if (block.viewport) state.viewport = *block.viewport;
  if (block.material) {
    state.material = *block.material;
    ++state.material_generation;
  }

  bool lights_changed = false;
  for (const auto& [index, slot] : block.lights) {
    if (index >= kLightIndexLimit) continue;
    // The limit test above bounds this growth to 4096 slots. With 2 slots present and index 5 in
    // the block, the array grows to 6, and slots 2 to 4 are default lights, disabled.
    if (index >= state.lights.size()) state.lights.resize(size_t(index) + 1);
    state.lights[index] = slot;
    lights_changed = true;
  }
  if (lights_changed) ++state.light_generation;

  for (const auto& [index, plane] : block.clip_planes) {
    if (index < kClipPlaneCount) state.clip_planes[index] = plane;
  }
  for (const auto& [stage, texture] : block.textures) {
    if (stage < kStageCount) state.textures[stage] = texture;
  }
  for (const auto& [stream, binding] : block.streams) {
    if (stream < kStreamCount) state.streams[stream] = binding;
  }

  if (block.index_binding) state.index_binding = *block.index_binding;
  if (block.vertex_shader) state.vertex_shader = *block.vertex_shader;
  if (block.pixel_shader) state.pixel_shader = *block.pixel_shader;

  if (apply_constants(state.vs_constants, block.vs_constants)) ++state.vs_constant_generation;
  if (apply_constants(state.ps_constants, block.ps_constants)) ++state.ps_constant_generation;
}

void recapture_state_block(const DeviceState& state, StateBlock& block) {
  // The getters answer for unusual keys: a render or stage state outside the ranges becomes 0, and
  // a transform no longer set becomes identity.
  for (auto& [type, value] : block.render_states) value = get_render_state(state, type);
  for (auto& [key, value] : block.stage_states) value = get_texture_stage_state(state, key.stage, key.type);
  for (auto& [type, matrix] : block.transforms) matrix = get_transform(state, type);
  for (auto& [index, slot] : block.lights) {
    // A light index past the end of the live array keeps the value already in the block.
    if (index < state.lights.size()) slot = state.lights[index];
  }
  for (auto& [index, plane] : block.clip_planes) {
    if (index < kClipPlaneCount) plane = state.clip_planes[index];
  }
  for (auto& [stage, texture] : block.textures) {
    if (stage < kStageCount) texture = state.textures[stage];
  }
  for (auto& [stream, binding] : block.streams) {
    if (stream < kStreamCount) binding = state.streams[stream];
  }
  recapture_constants(state.vs_constants, block.vs_constants);
  recapture_constants(state.ps_constants, block.ps_constants);
  // Whether the optional is filled marks membership in the block, so an absent part must stay
  // absent instead of being filled in here.
  if (block.viewport) block.viewport = state.viewport;
  if (block.material) block.material = state.material;
  if (block.index_binding) block.index_binding = state.index_binding;
  if (block.vertex_shader) block.vertex_shader = state.vertex_shader;
  if (block.pixel_shader) block.pixel_shader = state.pixel_shader;
}

}  // namespace kavrin::d3d8
