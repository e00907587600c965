// Direct3D 8 device state: the pipeline state one IDirect3DDevice8 keeps, its setters and getters,
// the generation counters draw preparation compares, and state blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kavrin::d3d8 {

using Vec4 = std::array<float, 4>;
using Vec3 = std::array<float, 3>;
// D3DMATRIX: 16 f32, row-major as the game gives them (m[r * 4 + c]).
using Matrix = std::array<float, 16>;

inline constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// D3DVIEWPORT8.
struct Viewport {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float min_z = 0.0f;
  float max_z = 0.0f;
  bool operator==(const Viewport&) const = default;
};

// D3DMATERIAL8; colours are r, g, b, a.
struct Material {
  Vec4 diffuse{};
  Vec4 ambient{};
  Vec4 specular{};
  Vec4 emissive{};
  float power = 0.0f;
  bool operator==(const Material&) const = default;
};

// D3DLIGHT8 values. The type is stored as given (1 point, 2 spot, 3 directional).
struct Light {
  uint32_t type = 0;
  Vec4 diffuse{};
  Vec4 specular{};
  Vec4 ambient{};
  Vec3 position{};
  Vec3 direction{};
  float range = 0.0f;
  float falloff = 0.0f;
  float attenuation0 = 0.0f;
  float attenuation1 = 0.0f;
  float attenuation2 = 0.0f;
  float theta = 0.0f;
  float phi = 0.0f;
  bool operator==(const Light&) const = default;
};

struct LightSlot {
  Light light;
  bool enabled = false;
  bool operator==(const LightSlot&) const = default;
};

struct StreamBinding {
  std::optional<uint32_t> buffer;  // vertex-buffer handle
  uint32_t stride = 0;
  bool operator==(const StreamBinding&) const = default;
};

struct IndexBinding {
  std::optional<uint32_t> buffer;  // index-buffer handle
  uint32_t base_vertex = 0;        // BaseVertexIndex as given; draws read it as signed
  bool operator==(const IndexBinding&) const = default;
};

inline constexpr uint32_t kRenderStateCount = 256;
inline constexpr uint32_t kStageCount = 8;
inline constexpr uint32_t kStageStateCount = 32;
inline constexpr uint32_t kStreamCount = 16;
inline constexpr uint32_t kClipPlaneCount = 6;
inline constexpr uint32_t kVsConstantCount = 96;
inline constexpr uint32_t kPsConstantCount = 8;
// Light indices at or above this are refused: the array grows to the highest index used, and
// an index like 0xFFFFFFFF would ask for 2^32 slots.
inline constexpr uint32_t kLightIndexLimit = 4096;

// Render-state numbers (D3DRENDERSTATETYPE) the state and the recipe read.
namespace rs {
inline constexpr uint32_t kZEnable = 7;
inline constexpr uint32_t kFillMode = 8;
inline constexpr uint32_t kShadeMode = 9;
inline constexpr uint32_t kZWriteEnable = 14;
inline constexpr uint32_t kAlphaTestEnable = 15;
inline constexpr uint32_t kLastPixel = 16;
inline constexpr uint32_t kSrcBlend = 19;
inline constexpr uint32_t kDestBlend = 20;
inline constexpr uint32_t kCullMode = 22;
inline constexpr uint32_t kZFunc = 23;
inline constexpr uint32_t kAlphaRef = 24;
inline constexpr uint32_t kAlphaFunc = 25;
inline constexpr uint32_t kAlphaBlendEnable = 27;
inline constexpr uint32_t kFogEnable = 28;
inline constexpr uint32_t kSpecularEnable = 29;
inline constexpr uint32_t kFogColor = 34;
inline constexpr uint32_t kFogTableMode = 35;
inline constexpr uint32_t kFogStart = 36;
inline constexpr uint32_t kFogEnd = 37;
inline constexpr uint32_t kFogDensity = 38;
inline constexpr uint32_t kStencilEnable = 52;
inline constexpr uint32_t kStencilFail = 53;
inline constexpr uint32_t kStencilZFail = 54;
inline constexpr uint32_t kStencilPass = 55;
inline constexpr uint32_t kStencilFunc = 56;
inline constexpr uint32_t kStencilRef = 57;
inline constexpr uint32_t kStencilMask = 58;
inline constexpr uint32_t kStencilWriteMask = 59;
inline constexpr uint32_t kTextureFactor = 60;
inline constexpr uint32_t kClipping = 136;
inline constexpr uint32_t kLighting = 137;
inline constexpr uint32_t kAmbient = 139;
inline constexpr uint32_t kFogVertexMode = 140;
inline constexpr uint32_t kColorVertex = 141;
inline constexpr uint32_t kLocalViewer = 142;
inline constexpr uint32_t kDiffuseMaterialSource = 145;
inline constexpr uint32_t kSpecularMaterialSource = 146;
inline constexpr uint32_t kAmbientMaterialSource = 147;
inline constexpr uint32_t kEmissiveMaterialSource = 148;
inline constexpr uint32_t kPointSize = 154;
inline constexpr uint32_t kPointSizeMin = 155;
inline constexpr uint32_t kPointScaleA = 158;
inline constexpr uint32_t kMultisampleAntialias = 161;
inline constexpr uint32_t kMultisampleMask = 162;
inline constexpr uint32_t kPatchSegments = 164;
inline constexpr uint32_t kPointSizeMax = 166;
inline constexpr uint32_t kColorWriteEnable = 168;
inline constexpr uint32_t kBlendOp = 171;
inline constexpr uint32_t kPositionOrder = 172;
inline constexpr uint32_t kNormalOrder = 173;
}  // namespace rs

// Texture-stage state types (D3DTEXTURESTAGESTATETYPE).
namespace tss {
inline constexpr uint32_t kColorOp = 1;
inline constexpr uint32_t kColorArg1 = 2;
inline constexpr uint32_t kColorArg2 = 3;
inline constexpr uint32_t kAlphaOp = 4;
inline constexpr uint32_t kAlphaArg1 = 5;
inline constexpr uint32_t kAlphaArg2 = 6;
inline constexpr uint32_t kTexCoordIndex = 11;
inline constexpr uint32_t kAddressU = 13;
inline constexpr uint32_t kAddressV = 14;
inline constexpr uint32_t kMagFilter = 16;
inline constexpr uint32_t kMinFilter = 17;
inline constexpr uint32_t kMipFilter = 18;
inline constexpr uint32_t kMaxAnisotropy = 21;
inline constexpr uint32_t kTextureTransformFlags = 24;
inline constexpr uint32_t kAddressW = 25;
inline constexpr uint32_t kColorArg0 = 26;
inline constexpr uint32_t kAlphaArg0 = 27;
inline constexpr uint32_t kResultArg = 28;
}  // namespace tss

// Transform types (D3DTRANSFORMSTATETYPE).
namespace ts {
inline constexpr uint32_t kView = 2;
inline constexpr uint32_t kProjection = 3;
inline constexpr uint32_t kTexture0 = 16;
inline constexpr uint32_t kWorld = 256;
}  // namespace ts

struct StageStateKey {
  uint32_t stage = 0;
  uint32_t type = 0;
  bool operator==(const StageStateKey&) const = default;
};
struct StageStateKeyHash {
  size_t operator()(const StageStateKey& k) const noexcept {
    return std::hash<uint64_t>()((uint64_t(k.stage) << 32) | k.type);
  }
};

// A sparse set of device states: a state is in the block only when it was recorded or
// captured. Keys outside the device's ranges are kept and skipped when the block is applied.
struct StateBlock {
  std::optional<Material> material;
  std::optional<uint32_t> vertex_shader;  // FVF code or vertex shader handle
  std::optional<uint32_t> pixel_shader;
  std::unordered_map<uint32_t, uint32_t> render_states;
  std::unordered_map<StageStateKey, uint32_t, StageStateKeyHash> stage_states;
  std::unordered_map<uint32_t, Matrix> transforms;
  std::unordered_map<uint32_t, LightSlot> lights;
  std::unordered_map<uint32_t, Vec4> clip_planes;
  std::unordered_map<uint32_t, std::optional<uint32_t>> textures;
  std::unordered_map<uint32_t, StreamBinding> streams;
  std::unordered_map<uint32_t, Vec4> vs_constants;
  std::unordered_map<uint32_t, Vec4> ps_constants;
  std::optional<Viewport> viewport;
  std::optional<IndexBinding> index_binding;
  bool operator==(const StateBlock&) const = default;
};

struct DeviceState {
  std::vector<LightSlot> lights;
  std::array<std::optional<uint32_t>, kStageCount> textures{};
  std::array<StreamBinding, kStreamCount> streams{};
  std::optional<uint32_t> render_target;
  std::optional<uint32_t> depth_stencil;
  std::optional<StateBlock> recording;
  std::unordered_map<uint32_t, Matrix> transforms;
  std::unordered_map<uint32_t, std::vector<uint32_t>> palettes;
  std::array<uint32_t, kRenderStateCount> render_states{};
  std::array<std::array<uint32_t, kStageStateCount>, kStageCount> stage_states{};
  Viewport viewport;
  std::array<Vec4, kClipPlaneCount> clip_planes{};
  std::array<Vec4, kVsConstantCount> vs_constants{};
  std::array<Vec4, kPsConstantCount> ps_constants{};
  uint64_t frame_count = 0;
  uint64_t transform_generation = 1;
  uint64_t render_state_generation = 1;
  uint64_t light_generation = 1;
  uint64_t material_generation = 1;
  uint64_t vs_constant_generation = 1;
  uint64_t ps_constant_generation = 1;
  uint64_t palette_generation = 1;
  IndexBinding index_binding;
  Material material;
  uint32_t vertex_shader = 0;  // FVF code or vertex shader handle
  uint32_t pixel_shader = 0;   // 0 = none
  uint32_t current_texture_palette = 0;
  bool in_scene = false;
};

// The defaults of a new device with a back buffer of width x height; zenable is whether it has
// an automatic depth-stencil surface.
DeviceState device_state_new(uint32_t width, uint32_t height, bool zenable);
// Back to the defaults for the new size; frame_count is kept, every generation counter moves
// on by one (so every remembered upload is stale) and a recording in progress is lost.
void reset_device_state(DeviceState& state, uint32_t width, uint32_t height, bool zenable);

// Setters. While a block is being recorded they write into it and leave the live state and its
// counters alone; out-of-range indices are ignored.
void set_render_state(DeviceState& state, uint32_t type, uint32_t value);
void set_texture_stage_state(DeviceState& state, uint32_t stage, uint32_t type, uint32_t value);
void set_transform(DeviceState& state, uint32_t type, const Matrix& matrix);
void multiply_transform(DeviceState& state, uint32_t type, const Matrix& m);
void set_clip_plane(DeviceState& state, uint32_t index, const Vec4& plane);
// False (and nothing changed) for an index at or above kLightIndexLimit.
bool set_light(DeviceState& state, uint32_t index, const Light& light);
bool light_enable(DeviceState& state, uint32_t index, bool enable);
void set_stream_source(DeviceState& state, uint32_t stream, const StreamBinding& binding);
// Never recorded.
void set_palette_entries(DeviceState& state, uint32_t palette, std::vector<uint32_t> entries);
void set_current_texture_palette(DeviceState& state, uint32_t palette);
void set_viewport(DeviceState& state, const Viewport& viewport);
void set_material(DeviceState& state, const Material& material);
void set_texture(DeviceState& state, uint32_t stage, std::optional<uint32_t> texture);
void set_indices(DeviceState& state, const IndexBinding& binding);
void set_vertex_shader(DeviceState& state, uint32_t shader);
void set_pixel_shader(DeviceState& state, uint32_t shader);
// How many of `count` registers from `start` fit a file of `limit` registers (0 when none).
uint32_t constant_count_in_range(uint32_t start, uint32_t count, uint32_t limit);
// Registers start.. from values, cut at the end of the file.
void set_vs_constants(DeviceState& state, uint32_t start, std::span<const Vec4> values);
void set_ps_constants(DeviceState& state, uint32_t start, std::span<const Vec4> values);

// Getters read the live state, never a block being recorded.
uint32_t get_render_state(const DeviceState& state, uint32_t type);  // 0 for type >= 256
uint32_t get_texture_stage_state(const DeviceState& state, uint32_t stage, uint32_t type);  // 0 outside
Matrix get_transform(const DeviceState& state, uint32_t type);  // identity when never set
std::optional<LightSlot> get_light(const DeviceState& state, uint32_t index);
std::optional<Vec4> get_clip_plane(const DeviceState& state, uint32_t index);

// State blocks.
inline constexpr uint32_t kStateBlockAll = 1;
inline constexpr uint32_t kStateBlockPixelState = 2;
inline constexpr uint32_t kStateBlockVertexState = 3;

// The render-state numbers a vertex-state block captures.
inline constexpr std::array<uint32_t, 37> kVertexRenderStates = {
    22,  28,  34,  35,  36,  37,  38,  48,  136, 137, 139, 140, 141, 142, 143, 145, 146, 147, 148,
    151, 152, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 166, 167, 170, 172, 173};
bool is_vertex_render_state(uint32_t type);

// An empty block, as BeginStateBlock starts one.
StateBlock begin_state_block_record();
// The live values of the group `type` selects (1 ALL, 2 PIXELSTATE, 3 VERTEXSTATE); none for
// any other type.
std::optional<StateBlock> capture_state_block(const DeviceState& state, uint32_t type);
// Writes the block into the live state (also while another block is recorded); each counter
// rises at most once.
void apply_state_block(DeviceState& state, const StateBlock& block);
// Refreshes the keys the block already has from the live state; never adds or removes a key.
void recapture_state_block(const DeviceState& state, StateBlock& block);

}  // namespace kavrin::d3d8
