// The Direct3D 8 object model: six interfaces with their methods in vtable order, the 16-byte
// guest COM object {vtable, handle, interface id, 0} and one guest vtable per interface whose
// slots are COM thunk addresses the runtime routes back here.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/com_object.h"
#include "core/guest_map.h"
#include "core/guest_ptr.h"
#include "core/hresult.h"
#include "core/result.h"
#include "d3d8/guest_memory.h"

namespace kavrin {

inline constexpr uint32_t kIidDirect3D8 = 1;
inline constexpr uint32_t kIidDevice8 = 2;
inline constexpr uint32_t kIidTexture8 = 3;
inline constexpr uint32_t kIidSurface8 = 4;
inline constexpr uint32_t kIidVertexBuffer8 = 5;
inline constexpr uint32_t kIidIndexBuffer8 = 6;
inline constexpr uint32_t kInterfaceCount = 6;
static_assert(kComIdGroups[0].first == kIidDirect3D8 && kComIdGroups[0].count == kInterfaceCount);

// The methods of each interface in vtable order. The slot enums and the router's rows
// (d3d8/com_rows.h) are made from these lists; a test checks the rows against the platform's d3d8.h.
// IDirect3D8.
#define KAVRIN_DIRECT3D8_METHODS(X) \
    X(QueryInterface) X(AddRef) X(Release) X(RegisterSoftwareDevice) X(GetAdapterCount) \
    X(GetAdapterIdentifier) X(GetAdapterModeCount) X(EnumAdapterModes) X(GetAdapterDisplayMode) \
    X(CheckDeviceType) X(CheckDeviceFormat) X(CheckDeviceMultiSampleType) X(CheckDepthStencilMatch) \
    X(GetDeviceCaps) X(GetAdapterMonitor) X(CreateDevice)

// IDirect3DDevice8.
#define KAVRIN_DEVICE8_METHODS(X) \
    X(QueryInterface) X(AddRef) X(Release) X(TestCooperativeLevel) X(GetAvailableTextureMem) \
    X(ResourceManagerDiscardBytes) X(GetDirect3D) X(GetDeviceCaps) X(GetDisplayMode) \
    X(GetCreationParameters) X(SetCursorProperties) X(SetCursorPosition) X(ShowCursor) \
    X(CreateAdditionalSwapChain) X(Reset) X(Present) X(GetBackBuffer) X(GetRasterStatus) \
    X(SetGammaRamp) X(GetGammaRamp) X(CreateTexture) X(CreateVolumeTexture) X(CreateCubeTexture) \
    X(CreateVertexBuffer) X(CreateIndexBuffer) X(CreateRenderTarget) X(CreateDepthStencilSurface) \
    X(CreateImageSurface) X(CopyRects) X(UpdateTexture) X(GetFrontBuffer) X(SetRenderTarget) \
    X(GetRenderTarget) X(GetDepthStencilSurface) X(BeginScene) X(EndScene) X(Clear) \
    X(SetTransform) X(GetTransform) X(MultiplyTransform) X(SetViewport) X(GetViewport) \
    X(SetMaterial) X(GetMaterial) X(SetLight) X(GetLight) X(LightEnable) X(GetLightEnable) \
    X(SetClipPlane) X(GetClipPlane) X(SetRenderState) X(GetRenderState) X(BeginStateBlock) \
    X(EndStateBlock) X(ApplyStateBlock) X(CaptureStateBlock) X(DeleteStateBlock) \
    X(CreateStateBlock) X(SetClipStatus) X(GetClipStatus) X(GetTexture) X(SetTexture) \
    X(GetTextureStageState) X(SetTextureStageState) X(ValidateDevice) X(GetInfo) \
    X(SetPaletteEntries) X(GetPaletteEntries) X(SetCurrentTexturePalette) X(GetCurrentTexturePalette) \
    X(DrawPrimitive) X(DrawIndexedPrimitive) X(DrawPrimitiveUP) X(DrawIndexedPrimitiveUP) \
    X(ProcessVertices) X(CreateVertexShader) X(SetVertexShader) X(GetVertexShader) \
    X(DeleteVertexShader) X(SetVertexShaderConstant) X(GetVertexShaderConstant) \
    X(GetVertexShaderDeclaration) X(GetVertexShaderFunction) X(SetStreamSource) X(GetStreamSource) \
    X(SetIndices) X(GetIndices) X(CreatePixelShader) X(SetPixelShader) X(GetPixelShader) \
    X(DeletePixelShader) X(SetPixelShaderConstant) X(GetPixelShaderConstant) X(GetPixelShaderFunction) \
    X(DrawRectPatch) X(DrawTriPatch) X(DeletePatch)

// IDirect3DTexture8.
#define KAVRIN_TEXTURE8_METHODS(X) \
    X(QueryInterface) X(AddRef) X(Release) X(GetDevice) X(SetPrivateData) X(GetPrivateData) \
    X(FreePrivateData) X(SetPriority) X(GetPriority) X(PreLoad) X(GetType) X(SetLOD) \
    X(GetLOD) X(GetLevelCount) X(GetLevelDesc) X(GetSurfaceLevel) X(LockRect) X(UnlockRect) \
    X(AddDirtyRect)

// IDirect3DSurface8.
#define KAVRIN_SURFACE8_METHODS(X) \
    X(QueryInterface) X(AddRef) X(Release) X(GetDevice) X(SetPrivateData) X(GetPrivateData) \
    X(FreePrivateData) X(GetContainer) X(GetDesc) X(LockRect) X(UnlockRect)

// IDirect3DVertexBuffer8 and IDirect3DIndexBuffer8.
#define KAVRIN_BUFFER8_METHODS(X) \
    X(QueryInterface) X(AddRef) X(Release) X(GetDevice) X(SetPrivateData) X(GetPrivateData) \
    X(FreePrivateData) X(SetPriority) X(GetPriority) X(PreLoad) X(GetType) X(Lock) X(Unlock) \
    X(GetDesc)

#define KAVRIN_D3D8_SLOT(method) method,
enum class Direct3D8Slot : uint32_t { KAVRIN_DIRECT3D8_METHODS(KAVRIN_D3D8_SLOT) };
enum class DeviceSlot : uint32_t { KAVRIN_DEVICE8_METHODS(KAVRIN_D3D8_SLOT) };
enum class TextureSlot : uint32_t { KAVRIN_TEXTURE8_METHODS(KAVRIN_D3D8_SLOT) };
enum class SurfaceSlot : uint32_t { KAVRIN_SURFACE8_METHODS(KAVRIN_D3D8_SLOT) };
enum class BufferSlot : uint32_t { KAVRIN_BUFFER8_METHODS(KAVRIN_D3D8_SLOT) };
#undef KAVRIN_D3D8_SLOT

template <typename Slot>
constexpr uint32_t slot_index(Slot slot) {
  return static_cast<uint32_t>(slot);
}

struct D3d8Context;

// What a Direct3D method works with: the run's Direct3D state, guest memory and the object it is
// called on, by guest address and by handle.
struct D3dCall {
  D3d8Context& ctx;
  GuestMemory& memory;
  uint32_t self = 0;
  uint32_t handle = 0;
};

using MethodResult = Result<uint32_t, std::string>;

// A method is typed like the COM method it emulates, `this` being the call:
//
//   MethodResult DrawPrimitive(D3dCall& call, uint32_t type, uint32_t start, uint32_t count);
//   MethodResult SetTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix);
//
// `invoke_method<F>` reads the argument words by the parameter types, and the words the method pops
// (`this` and one per parameter) come from the signature.
template <typename T>
struct D3dArg;
template <>
struct D3dArg<uint32_t> {
  static uint32_t from(uint32_t word) { return word; }
};
template <>
struct D3dArg<int32_t> {
  static int32_t from(uint32_t word) { return static_cast<int32_t>(word); }
};
template <>
struct D3dArg<float> {
  static float from(uint32_t word) { return std::bit_cast<float>(word); }
};
template <typename T>
struct D3dArg<Ptr<T>> {
  static Ptr<T> from(uint32_t word) { return Ptr<T>{word}; }
};

namespace detail {
template <auto F, typename... A, size_t... I>
MethodResult invoke_typed(D3dCall& call, [[maybe_unused]] std::span<const uint32_t> words,
                          MethodResult (*)(D3dCall&, A...), std::index_sequence<I...>) {
  return F(call, D3dArg<A>::from(words[I + 1])...);
}
template <typename... A>
constexpr uint32_t words_of(MethodResult (*)(D3dCall&, A...)) {
  return 1 + sizeof...(A);
}
template <typename... A>
constexpr auto parameter_indices(MethodResult (*)(D3dCall&, A...)) {
  return std::index_sequence_for<A...>{};
}
}  // namespace detail

// Runs the method on the stdcall words of a call, `this` first.
template <auto F>
MethodResult invoke_method(D3dCall& call, std::span<const uint32_t> words) {
  return detail::invoke_typed<F>(call, words, F, detail::parameter_indices(F));
}
// The words the method pops: `this` and one per parameter.
template <auto F>
constexpr uint32_t method_words() {
  return detail::words_of(F);
}

// "IDirect3D8", "IDirect3DDevice8", ...; empty outside 1 to 6.
constexpr std::string_view interface_name(uint32_t interface_id) {
  constexpr std::string_view kNames[] = {"IDirect3D8",        "IDirect3DDevice8",       "IDirect3DTexture8",
                                         "IDirect3DSurface8", "IDirect3DVertexBuffer8", "IDirect3DIndexBuffer8"};
  if (interface_id < 1 || interface_id > kInterfaceCount) return {};
  return kNames[interface_id - 1];
}
// The number of vtable slots of the interface; 0 outside 1 to 6.
constexpr uint32_t slot_count(uint32_t interface_id) {
#define KAVRIN_D3D8_COUNT(method) +1
  constexpr uint32_t kCounts[] = {
      0 KAVRIN_DIRECT3D8_METHODS(KAVRIN_D3D8_COUNT), 0 KAVRIN_DEVICE8_METHODS(KAVRIN_D3D8_COUNT),
      0 KAVRIN_TEXTURE8_METHODS(KAVRIN_D3D8_COUNT),  0 KAVRIN_SURFACE8_METHODS(KAVRIN_D3D8_COUNT),
      0 KAVRIN_BUFFER8_METHODS(KAVRIN_D3D8_COUNT),   0 KAVRIN_BUFFER8_METHODS(KAVRIN_D3D8_COUNT)};
#undef KAVRIN_D3D8_COUNT
  if (interface_id < 1 || interface_id > kInterfaceCount) return 0;
  return kCounts[interface_id - 1];
}
static_assert(slot_count(kIidDirect3D8) == 16 && slot_count(kIidDevice8) == 97 && slot_count(kIidTexture8) == 19 &&
              slot_count(kIidSurface8) == 11 && slot_count(kIidVertexBuffer8) == 14 &&
              slot_count(kIidIndexBuffer8) == 14);

using GuestVtableCache = std::array<GuestVtable, kInterfaceCount>;

struct ComObjectRef {
  uint32_t interface_id = 0;
  uint32_t handle = 0;
  bool operator==(const ComObjectRef&) const = default;
};

// A new guest object of the interface for the handle; makes the interface's vtable (a thunk per
// row) first when the cache has none. Never frees anything, also on failure.
MemResult<uint32_t> create_com_object(GuestVtableCache& vtables, GuestMemory& memory, uint32_t interface_id,
                                      uint32_t handle);

// The interface id and handle a guest object carries.
MemResult<ComObjectRef> read_com_object(const GuestMemory& memory, uint32_t address);

// The handle of the object a call through the interface's vtable is made on; an error for a null
// or foreign `this`, or an object of another interface.
MemResult<uint32_t> object_handle(const GuestMemory& memory, uint32_t interface_id, uint32_t self);

}  // namespace kavrin
