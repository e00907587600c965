// The Direct3D 8 object model: six interfaces with their method tables, the 16-byte guest COM
// object {vtable, handle, interface id, 0} and one guest vtable per interface whose slots are COM
// thunk addresses the runtime routes back here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guest_map.h"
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

inline constexpr uint32_t kD3dOk = 0x00000000;
inline constexpr uint32_t kD3dErrInvalidCall = 0x8876086C;
inline constexpr uint32_t kD3dErrNotAvailable = 0x8876086A;

// The methods of each interface in vtable order, X(method, words): `words` are the stdcall
// argument words the method pops, `this` included. The slot enums and the method tables are made
// from these lists; a test checks them against the platform's d3d8.h.
// IDirect3D8.
#define KAVRIN_DIRECT3D8_METHODS(X) \
    X(QueryInterface, 3) X(AddRef, 1) X(Release, 1) X(RegisterSoftwareDevice, 2) X(GetAdapterCount, 1) \
    X(GetAdapterIdentifier, 4) X(GetAdapterModeCount, 2) X(EnumAdapterModes, 4) X(GetAdapterDisplayMode, 3) \
    X(CheckDeviceType, 6) X(CheckDeviceFormat, 7) X(CheckDeviceMultiSampleType, 6) X(CheckDepthStencilMatch, 6) \
    X(GetDeviceCaps, 4) X(GetAdapterMonitor, 2) X(CreateDevice, 7)

// IDirect3DDevice8.
#define KAVRIN_DEVICE8_METHODS(X) \
    X(QueryInterface, 3) X(AddRef, 1) X(Release, 1) X(TestCooperativeLevel, 1) X(GetAvailableTextureMem, 1) \
    X(ResourceManagerDiscardBytes, 2) X(GetDirect3D, 2) X(GetDeviceCaps, 2) X(GetDisplayMode, 2) \
    X(GetCreationParameters, 2) X(SetCursorProperties, 4) X(SetCursorPosition, 4) X(ShowCursor, 2) \
    X(CreateAdditionalSwapChain, 3) X(Reset, 2) X(Present, 5) X(GetBackBuffer, 4) X(GetRasterStatus, 2) \
    X(SetGammaRamp, 3) X(GetGammaRamp, 2) X(CreateTexture, 8) X(CreateVolumeTexture, 9) X(CreateCubeTexture, 7) \
    X(CreateVertexBuffer, 6) X(CreateIndexBuffer, 6) X(CreateRenderTarget, 7) X(CreateDepthStencilSurface, 6) \
    X(CreateImageSurface, 5) X(CopyRects, 6) X(UpdateTexture, 3) X(GetFrontBuffer, 2) X(SetRenderTarget, 3) \
    X(GetRenderTarget, 2) X(GetDepthStencilSurface, 2) X(BeginScene, 1) X(EndScene, 1) X(Clear, 7) \
    X(SetTransform, 3) X(GetTransform, 3) X(MultiplyTransform, 3) X(SetViewport, 2) X(GetViewport, 2) \
    X(SetMaterial, 2) X(GetMaterial, 2) X(SetLight, 3) X(GetLight, 3) X(LightEnable, 3) X(GetLightEnable, 3) \
    X(SetClipPlane, 3) X(GetClipPlane, 3) X(SetRenderState, 3) X(GetRenderState, 3) X(BeginStateBlock, 1) \
    X(EndStateBlock, 2) X(ApplyStateBlock, 2) X(CaptureStateBlock, 2) X(DeleteStateBlock, 2) \
    X(CreateStateBlock, 3) X(SetClipStatus, 2) X(GetClipStatus, 2) X(GetTexture, 3) X(SetTexture, 3) \
    X(GetTextureStageState, 4) X(SetTextureStageState, 4) X(ValidateDevice, 2) X(GetInfo, 4) \
    X(SetPaletteEntries, 3) X(GetPaletteEntries, 3) X(SetCurrentTexturePalette, 2) X(GetCurrentTexturePalette, 2) \
    X(DrawPrimitive, 4) X(DrawIndexedPrimitive, 6) X(DrawPrimitiveUP, 5) X(DrawIndexedPrimitiveUP, 9) \
    X(ProcessVertices, 6) X(CreateVertexShader, 5) X(SetVertexShader, 2) X(GetVertexShader, 2) \
    X(DeleteVertexShader, 2) X(SetVertexShaderConstant, 4) X(GetVertexShaderConstant, 4) \
    X(GetVertexShaderDeclaration, 4) X(GetVertexShaderFunction, 4) X(SetStreamSource, 4) X(GetStreamSource, 4) \
    X(SetIndices, 3) X(GetIndices, 3) X(CreatePixelShader, 3) X(SetPixelShader, 2) X(GetPixelShader, 2) \
    X(DeletePixelShader, 2) X(SetPixelShaderConstant, 4) X(GetPixelShaderConstant, 4) X(GetPixelShaderFunction, 4) \
    X(DrawRectPatch, 4) X(DrawTriPatch, 4) X(DeletePatch, 2)

// IDirect3DTexture8.
#define KAVRIN_TEXTURE8_METHODS(X) \
    X(QueryInterface, 3) X(AddRef, 1) X(Release, 1) X(GetDevice, 2) X(SetPrivateData, 5) X(GetPrivateData, 4) \
    X(FreePrivateData, 2) X(SetPriority, 2) X(GetPriority, 1) X(PreLoad, 1) X(GetType, 1) X(SetLOD, 2) \
    X(GetLOD, 1) X(GetLevelCount, 1) X(GetLevelDesc, 3) X(GetSurfaceLevel, 3) X(LockRect, 5) X(UnlockRect, 2) \
    X(AddDirtyRect, 2)

// IDirect3DSurface8.
#define KAVRIN_SURFACE8_METHODS(X) \
    X(QueryInterface, 3) X(AddRef, 1) X(Release, 1) X(GetDevice, 2) X(SetPrivateData, 5) X(GetPrivateData, 4) \
    X(FreePrivateData, 2) X(GetContainer, 3) X(GetDesc, 2) X(LockRect, 4) X(UnlockRect, 1)

// IDirect3DVertexBuffer8 and IDirect3DIndexBuffer8.
#define KAVRIN_BUFFER8_METHODS(X) \
    X(QueryInterface, 3) X(AddRef, 1) X(Release, 1) X(GetDevice, 2) X(SetPrivateData, 5) X(GetPrivateData, 4) \
    X(FreePrivateData, 2) X(SetPriority, 2) X(GetPriority, 1) X(PreLoad, 1) X(GetType, 1) X(Lock, 5) X(Unlock, 1) \
    X(GetDesc, 2)

#define KAVRIN_D3D8_SLOT(method, words) method,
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

// One vtable slot: the method and the stdcall argument words it takes, `this` included.
struct ComMethod {
  std::string_view name;
  uint32_t words;
};

// "IDirect3D8", "IDirect3DDevice8", ...; empty outside 1 to 6.
std::string_view interface_name(uint32_t interface_id);
// The interface's method table; empty outside 1 to 6.
std::span<const ComMethod> method_table(uint32_t interface_id);

// The guest address a vtable slot holds.
inline uint32_t com_thunk_address(uint32_t interface_id, uint32_t slot) {
  return kComThunkBase + (interface_id - 1) * 0x400 + 4 * (slot & 0xFF);
}

struct GuestVtable {
  uint32_t present = 0;  // 1 once made
  uint32_t address = 0;
};
using GuestVtableCache = std::array<GuestVtable, kInterfaceCount>;

struct ComObjectRef {
  uint32_t interface_id = 0;
  uint32_t handle = 0;
  bool operator==(const ComObjectRef&) const = default;
};

// A new guest object of the interface for the handle; makes the interface's vtable first when the
// cache has none. Never frees anything, also on failure.
MemResult<uint32_t> create_com_object(GuestVtableCache& vtables, GuestMemory& memory, uint32_t interface_id,
                                      uint32_t slot_count, uint32_t handle);

// The interface id and handle a guest object carries.
MemResult<ComObjectRef> read_com_object(const GuestMemory& memory, uint32_t address);

}  // namespace kavrin
