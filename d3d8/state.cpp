// The device's pipeline state: setters, getters, generation counters and state blocks.
#include "d3d8/state.h"

#include <algorithm>
#include <utility>

namespace kavrin::d3d8 {
namespace {

// Holds the Direct3D 8 pipeline state and applies changes to it. While state.recording holds a
// block, setters write there and leave the live state alone, except for the palette setters, which
// write live regardless. Otherwise they change the live state and, for groups that have one,
// advance a generation counter by which a change can be noticed without comparing values. Getters
// read the live state, not the block being recorded. device_state_new supplies the defaults, and
// reset_device_state restores them while carrying the counters on. Float-valued render states are
// kept as their raw bits, as in this constant.
constexpr uint32_t kOne = 0x3F800000;  // 1.0f

// Render states whose default is not 0 (ZENABLE depends on the device).
constexpr std::pair<uint32_t, uint32_t> kRenderStateDefaults[] = {
    {rs::kFillMode, 3},
    {rs::kShadeMode, 2},
    {rs::kZWriteEnable, 1},
    {rs::kLastPixel, 1},
    {rs::kSrcBlend, 2},
    {rs::kDestBlend, 1},
    {rs::kCullMode, 3},
    {rs::kZFunc, 4},
    {rs::kAlphaFunc, 8},
    {rs::kFogEnd, kOne},
    {rs::kFogDensity, kOne},
    {rs::kStencilFail, 1},
    {rs::kStencilZFail, 1},
    {rs::kStencilPass, 1},
    {rs::kStencilFunc, 8},
    {rs::kStencilMask, 0xFFFFFFFF},
    {rs::kStencilWriteMask, 0xFFFFFFFF},
    {rs::kTextureFactor, 0xFFFFFFFF},
    {rs::kClipping, 1},
    {rs::kLighting, 1},
    {rs::kColorVertex, 1},
    {rs::kLocalViewer, 1},
    {rs::kDiffuseMaterialSource, 1},
    {rs::kSpecularMaterialSource, 2},
    {rs::kPointSize, kOne},
    {rs::kPointSizeMin, kOne},
    {rs::kPointScaleA, kOne},
    {rs::kMultisampleAntialias, 1},
    {rs::kMultisampleMask, 0xFFFFFFFF},
    {rs::kPatchSegments, kOne},
    {rs::kPointSizeMax, 0x42800000},  // 64.0f
    {rs::kColorWriteEnable, 0xF},
    {rs::kBlendOp, 1},
    {rs::kPositionOrder, 3},
    {rs::kNormalOrder, 1},
};

// Stage states every stage shares (TEXCOORDINDEX and the two operations depend on the stage).
constexpr std::pair<uint32_t, uint32_t> kStageStateDefaults[] = {
    {tss::kColorArg1, 2}, {tss::kColorArg2, 1},     {tss::kAlphaArg1, 2}, {tss::kAlphaArg2, 1},
    {tss::kAddressU, 1},  {tss::kAddressV, 1},      {tss::kMagFilter, 1}, {tss::kMinFilter, 1},
    {tss::kMaxAnisotropy, 1}, {tss::kAddressW, 1}, {tss::kColorArg0, 1}, {tss::kAlphaArg0, 1},
    {tss::kResultArg, 1},
};

// The slot a light operation starts from when the block being recorded has no entry yet.
LightSlot live_light_or_zero(const DeviceState& state, uint32_t index) {
  // Past the end a default slot is returned instead of growing the list, since recording must
  // leave the live lights unchanged.
  if (index < state.lights.size()) return state.lights[index];
  return LightSlot{};
}

// Fills gaps with default slots: index 5 on a list of two makes it six long. Callers check
// kLightIndexLimit first, which bounds the growth. The reference lasts until the list grows again.
LightSlot& grow_lights_to(DeviceState& state, uint32_t index) {
  if (index >= state.lights.size()) state.lights.resize(size_t(index) + 1);
  return state.lights[index];
}

// Row-major product with m on the left; under Direct3D's row vectors m therefore acts before
// current. The order matters, as matrix products do not commute.
Matrix multiply(const Matrix& m, const Matrix& current) {
  Matrix out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += m[r * 4 + k] * current[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  }
  return out;
}

// A setter's value goes into the block being recorded (and nothing else changes), else into the
// live state, moving `generation` on when the state has one.
template <typename Field, typename T>
void record_or_set(DeviceState& state, std::optional<Field> StateBlock::*recorded, Field DeviceState::*live,
                   const T& value, uint64_t DeviceState::*generation = nullptr) {
  // The assignment engages the optional, so a value equal to the live one is still recorded.
  if (state.recording) {
    (*state.recording).*recorded = value;
    return;
  }
  state.*live = value;
  if (generation != nullptr) ++(state.*generation);
}

// The same for a state indexed by `key`.
template <typename Recorded, typename Live, typename T>
void record_or_set_at(DeviceState& state, Recorded StateBlock::*recorded, Live DeviceState::*live, uint32_t key,
                      const T& value, uint64_t DeviceState::*generation = nullptr) {
  // Nothing here checks key, so callers writing to a fixed-size array must test the range first.
  // Recording the same key twice keeps the later value.
  if (state.recording) {
    ((*state.recording).*recorded)[key] = value;
    return;
  }
  (state.*live)[key] = value;
  if (generation != nullptr) ++(state.*generation);
}

template <size_t N>
void set_constants(DeviceState& state, std::array<Vec4, N>& live,
                   std::unordered_map<uint32_t, Vec4> StateBlock::*recorded, uint64_t& generation,
                   uint32_t start, std::span<const Vec4> values) {
  // A run over the end is cut short, not refused: with N = 96, four values from 94 write two. The
  // size is limited to N before narrowing to 32 bits, so a huge span cannot wrap to a small count.
  uint32_t count = constant_count_in_range(start, uint32_t(std::min<size_t>(values.size(), N)), N);
  if (state.recording) {
    for (uint32_t i = 0; i < count; ++i) ((*state.recording).*recorded)[start + i] = values[i];
    return;
  }
  for (uint32_t i = 0; i < count; ++i) live[start + i] = values[i];
  // A call that wrote nothing leaves the counter alone.
  if (count > 0) ++generation;
}

}  // namespace

// Builds the state of a new device. The tables hold just the non-zero defaults shared by all
// devices or stages; what depends on the arguments or the stage number is set here.
DeviceState device_state_new(uint32_t width, uint32_t height, bool zenable) {
  DeviceState s;
  s.render_states[rs::kZEnable] = zenable ? 1 : 0;
  for (auto [type, value] : kRenderStateDefaults) s.render_states[type] = value;
  for (uint32_t stage = 0; stage < kStageCount; ++stage) {
    auto& st = s.stage_states[stage];
    for (auto [type, value] : kStageStateDefaults) st[type] = value;
    // Each stage starts on the coordinate set of its own number.
    st[tss::kTexCoordIndex] = stage;
    st[tss::kColorOp] = stage == 0 ? 4 : 1;  // MODULATE on stage 0, else DISABLE
    st[tss::kAlphaOp] = stage == 0 ? 2 : 1;  // SELECTARG1 on stage 0, else DISABLE
  }
  // These three are stored outright; get_transform reports identity for a type that was not
  // stored.
  s.transforms[ts::kView] = kIdentity;
  s.transforms[ts::kProjection] = kIdentity;
  s.transforms[ts::kWorld] = kIdentity;
  s.viewport = Viewport{0, 0, width, height, 0.0f, 1.0f};
  return s;
}

// The counters go on from their old values: a light generation of 7 becomes 8. Starting again from
// 0 could reach a number someone remembered from before the reset and hide the change.
void reset_device_state(DeviceState& state, uint32_t width, uint32_t height, bool zenable) {
  // Built aside because the old counters must be read before the final assignment overwrites them.
  DeviceState fresh = device_state_new(width, height, zenable);
  fresh.frame_count = state.frame_count;
  fresh.transform_generation = state.transform_generation + 1;
  fresh.render_state_generation = state.render_state_generation + 1;
  fresh.light_generation = state.light_generation + 1;
  fresh.material_generation = state.material_generation + 1;
  fresh.vs_constant_generation = state.vs_constant_generation + 1;
  fresh.ps_constant_generation = state.ps_constant_generation + 1;
  fresh.palette_generation = state.palette_generation + 1;
  state = std::move(fresh);
}

void set_render_state(DeviceState& state, uint32_t type, uint32_t value) {
  // Rewriting the current value would advance the generation for nothing. The range test comes
  // first so that it guards the array read. While recording, an equal value is still kept, because
  // the live one may have changed by the time the block is used.
  if (!state.recording && (type >= kRenderStateCount || state.render_states[type] == value)) return;
  record_or_set_at(state, &StateBlock::render_states, &DeviceState::render_states, type, value,
                   &DeviceState::render_state_generation);
}

void set_texture_stage_state(DeviceState& state, uint32_t stage, uint32_t type, uint32_t value) {
  // Checked ahead of the recording branch, so a bad stage or type is not recorded either.
  if (stage >= kStageCount || type >= kStageStateCount) return;
  if (state.recording) {
    state.recording->stage_states[{stage, type}] = value;
    return;
  }
  state.stage_states[stage][type] = value;
}

void set_transform(DeviceState& state, uint32_t type, const Matrix& matrix) {
  record_or_set_at(state, &StateBlock::transforms, &DeviceState::transforms, type, matrix,
                   &DeviceState::transform_generation);
}

// Puts m on the left of the present matrix, or of identity if none is stored. Storing through
// set_transform gives the result the same recording and counter handling.
void multiply_transform(DeviceState& state, uint32_t type, const Matrix& m) {
  set_transform(state, type, multiply(m, get_transform(state, type)));
}

void set_clip_plane(DeviceState& state, uint32_t index, const Vec4& plane) {
  if (index >= kClipPlaneCount) return;
  record_or_set_at(state, &StateBlock::clip_planes, &DeviceState::clip_planes, index, plane);
}

// Replaces the light's values and keeps its enabled flag. Returns false, with nothing changed, for
// an index at or above the limit.
bool set_light(DeviceState& state, uint32_t index, const Light& light) {
  if (index >= kLightIndexLimit) return false;
  if (state.recording) {
    auto& lights = state.recording->lights;
    auto it = lights.find(index);
    // A slot holds both light and flag, so recording one needs the other: from the block's own
    // entry if there is one, else from the live light.
    bool enabled = it != lights.end() ? it->second.enabled : live_light_or_zero(state, index).enabled;
    lights[index] = LightSlot{light, enabled};
    return true;
  }
  grow_lights_to(state, index).light = light;
  ++state.light_generation;
  return true;
}

bool light_enable(DeviceState& state, uint32_t index, bool enable) {
  if (index >= kLightIndexLimit) return false;
  if (state.recording) {
    auto& lights = state.recording->lights;
    auto it = lights.find(index);
    // The mirror of set_light: the flag changes and the values are kept. Enabling light 2 in a
    // fresh block therefore also copies live light 2 into it.
    LightSlot slot = it != lights.end() ? it->second : live_light_or_zero(state, index);
    slot.enabled = enable;
    lights[index] = slot;
    return true;
  }
  // Enabling an index that was not set before creates a slot with default values.
  grow_lights_to(state, index).enabled = enable;
  ++state.light_generation;
  return true;
}

void set_stream_source(DeviceState& state, uint32_t stream, const StreamBinding& binding) {
  if (stream >= kStreamCount) return;
  record_or_set_at(state, &StateBlock::streams, &DeviceState::streams, stream, binding);
}

// Takes ownership of the entries and replaces the palette whole. The counter moves even when the
// contents are the same.
void set_palette_entries(DeviceState& state, uint32_t palette, std::vector<uint32_t> entries) {
  state.palettes[palette] = std::move(entries);
  ++state.palette_generation;
}

void set_current_texture_palette(DeviceState& state, uint32_t palette) {
  // Selecting the palette already in use leaves the counter still, so that nothing seems to have
  // changed.
  if (state.current_texture_palette == palette) return;
  state.current_texture_palette = palette;
  ++state.palette_generation;
}

void set_viewport(DeviceState& state, const Viewport& viewport) {
  record_or_set(state, &StateBlock::viewport, &DeviceState::viewport, viewport);
}

void set_material(DeviceState& state, const Material& material) {
  record_or_set(state, &StateBlock::material, &DeviceState::material, material, &DeviceState::material_generation);
}

// An empty optional unbinds the stage, which build_ffp_recipe then records as texture_bound 0.
void set_texture(DeviceState& state, uint32_t stage, std::optional<uint32_t> texture) {
  if (stage >= kStageCount) return;
  record_or_set_at(state, &StateBlock::textures, &DeviceState::textures, stage, texture);
}

void set_indices(DeviceState& state, const IndexBinding& binding) {
  record_or_set(state, &StateBlock::index_binding, &DeviceState::index_binding, binding);
}

// Holds a shader handle or an FVF code; both are stored alike, and build_ffp_recipe reads the
// value as an FVF when given no declaration.
void set_vertex_shader(DeviceState& state, uint32_t shader) {
  record_or_set(state, &StateBlock::vertex_shader, &DeviceState::vertex_shader, shader);
}

void set_pixel_shader(DeviceState& state, uint32_t shader) {
  record_or_set(state, &StateBlock::pixel_shader, &DeviceState::pixel_shader, shader);
}

// Gives how many of count entries from start fit below limit. Testing start first keeps limit -
// start from wrapping, and no start + count is formed that could overflow.
uint32_t constant_count_in_range(uint32_t start, uint32_t count, uint32_t limit) {
  if (start >= limit) return 0;
  return std::min(count, limit - start);
}

void set_vs_constants(DeviceState& state, uint32_t start, std::span<const Vec4> values) {
  set_constants(state, state.vs_constants, &StateBlock::vs_constants, state.vs_constant_generation, start,
                values);
}

void set_ps_constants(DeviceState& state, uint32_t start, std::span<const Vec4> values) {
  set_constants(state, state.ps_constants, &StateBlock::ps_constants, state.ps_constant_generation, start,
                values);
}

// An unknown type reads as 0, the same as a state whose value is 0.
uint32_t get_render_state(const DeviceState& state, uint32_t type) {
  return type < kRenderStateCount ? state.render_states[type] : 0;
}

uint32_t get_texture_stage_state(const DeviceState& state, uint32_t stage, uint32_t type) {
  if (stage >= kStageCount || type >= kStageStateCount) return 0;
  return state.stage_states[stage][type];
}

// Looks up with find, so asking for a missing type adds no entry.
Matrix get_transform(const DeviceState& state, uint32_t type) {
  auto it = state.transforms.find(type);
  return it != state.transforms.end() ? it->second : kIdentity;
}

// Empty means the list does not reach this index. A slot created to fill a gap is returned with
// its default values.
std::optional<LightSlot> get_light(const DeviceState& state, uint32_t index) {
  if (index >= state.lights.size()) return std::nullopt;
  return state.lights[index];
}

std::optional<Vec4> get_clip_plane(const DeviceState& state, uint32_t index) {
  if (index >= kClipPlaneCount) return std::nullopt;
  return state.clip_planes[index];
}

}  // namespace kavrin::d3d8
