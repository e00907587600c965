#include "d3d8/com.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace kavrin {

namespace {

constexpr ComMethod kDirect3D8Methods[] = {
    {"QueryInterface", 3}, {"AddRef", 1}, {"Release", 1}, {"RegisterSoftwareDevice", 2},
    {"GetAdapterCount", 1}, {"GetAdapterIdentifier", 4}, {"GetAdapterModeCount", 2},
    {"EnumAdapterModes", 4}, {"GetAdapterDisplayMode", 3}, {"CheckDeviceType", 6},
    {"CheckDeviceFormat", 7}, {"CheckDeviceMultiSampleType", 6}, {"CheckDepthStencilMatch", 6},
    {"GetDeviceCaps", 4}, {"GetAdapterMonitor", 2}, {"CreateDevice", 7},
};

constexpr ComMethod kDeviceMethods[] = {
    {"QueryInterface", 3}, {"AddRef", 1}, {"Release", 1}, {"TestCooperativeLevel", 1},
    {"GetAvailableTextureMem", 1}, {"ResourceManagerDiscardBytes", 2}, {"GetDirect3D", 2},
    {"GetDeviceCaps", 2}, {"GetDisplayMode", 2}, {"GetCreationParameters", 2}, {"SetCursorProperties", 4},
    {"SetCursorPosition", 4}, {"ShowCursor", 2}, {"CreateAdditionalSwapChain", 3}, {"Reset", 2},
    {"Present", 5}, {"GetBackBuffer", 4}, {"GetRasterStatus", 2}, {"SetGammaRamp", 3}, {"GetGammaRamp", 2},
    {"CreateTexture", 8}, {"CreateVolumeTexture", 9}, {"CreateCubeTexture", 7}, {"CreateVertexBuffer", 6},
    {"CreateIndexBuffer", 6}, {"CreateRenderTarget", 7}, {"CreateDepthStencilSurface", 6},
    {"CreateImageSurface", 5}, {"CopyRects", 6}, {"UpdateTexture", 3}, {"GetFrontBuffer", 2},
    {"SetRenderTarget", 3}, {"GetRenderTarget", 2}, {"GetDepthStencilSurface", 2}, {"BeginScene", 1},
    {"EndScene", 1}, {"Clear", 7}, {"SetTransform", 3}, {"GetTransform", 3}, {"MultiplyTransform", 3},
    {"SetViewport", 2}, {"GetViewport", 2}, {"SetMaterial", 2}, {"GetMaterial", 2}, {"SetLight", 3},
    {"GetLight", 3}, {"LightEnable", 3}, {"GetLightEnable", 3}, {"SetClipPlane", 3}, {"GetClipPlane", 3},
    {"SetRenderState", 3}, {"GetRenderState", 3}, {"BeginStateBlock", 1}, {"EndStateBlock", 2},
    {"ApplyStateBlock", 2}, {"CaptureStateBlock", 2}, {"DeleteStateBlock", 2}, {"CreateStateBlock", 3},
    {"SetClipStatus", 2}, {"GetClipStatus", 2}, {"GetTexture", 3}, {"SetTexture", 3},
    {"GetTextureStageState", 4}, {"SetTextureStageState", 4}, {"ValidateDevice", 2}, {"GetInfo", 4},
    {"SetPaletteEntries", 3}, {"GetPaletteEntries", 3}, {"SetCurrentTexturePalette", 2},
    {"GetCurrentTexturePalette", 2}, {"DrawPrimitive", 4}, {"DrawIndexedPrimitive", 6},
    {"DrawPrimitiveUP", 5}, {"DrawIndexedPrimitiveUP", 9}, {"ProcessVertices", 6}, {"CreateVertexShader", 5},
    {"SetVertexShader", 2}, {"GetVertexShader", 2}, {"DeleteVertexShader", 2}, {"SetVertexShaderConstant", 4},
    {"GetVertexShaderConstant", 4}, {"GetVertexShaderDeclaration", 4}, {"GetVertexShaderFunction", 4},
    {"SetStreamSource", 4}, {"GetStreamSource", 4}, {"SetIndices", 3}, {"GetIndices", 3},
    {"CreatePixelShader", 3}, {"SetPixelShader", 2}, {"GetPixelShader", 2}, {"DeletePixelShader", 2},
    {"SetPixelShaderConstant", 4}, {"GetPixelShaderConstant", 4}, {"GetPixelShaderFunction", 4},
    {"DrawRectPatch", 4}, {"DrawTriPatch", 4}, {"DeletePatch", 2},
};

constexpr ComMethod kTextureMethods[] = {
    {"QueryInterface", 3}, {"AddRef", 1}, {"Release", 1}, {"GetDevice", 2}, {"SetPrivateData", 5},
    {"GetPrivateData", 4}, {"FreePrivateData", 2}, {"SetPriority", 2}, {"GetPriority", 1}, {"PreLoad", 1},
    {"GetType", 1}, {"SetLOD", 2}, {"GetLOD", 1}, {"GetLevelCount", 1}, {"GetLevelDesc", 3},
    {"GetSurfaceLevel", 3}, {"LockRect", 5}, {"UnlockRect", 2}, {"AddDirtyRect", 2},
};

constexpr ComMethod kSurfaceMethods[] = {
    {"QueryInterface", 3}, {"AddRef", 1}, {"Release", 1}, {"GetDevice", 2}, {"SetPrivateData", 5},
    {"GetPrivateData", 4}, {"FreePrivateData", 2}, {"GetContainer", 3}, {"GetDesc", 2}, {"LockRect", 4},
    {"UnlockRect", 1},
};

// Shared by vertex and index buffers.
constexpr ComMethod kBufferMethods[] = {
    {"QueryInterface", 3}, {"AddRef", 1}, {"Release", 1}, {"GetDevice", 2}, {"SetPrivateData", 5},
    {"GetPrivateData", 4}, {"FreePrivateData", 2}, {"SetPriority", 2}, {"GetPriority", 1}, {"PreLoad", 1},
    {"GetType", 1}, {"Lock", 5}, {"Unlock", 1}, {"GetDesc", 2},
};

static_assert(std::size(kDirect3D8Methods) == 16 && std::size(kDeviceMethods) == 97 &&
              std::size(kTextureMethods) == 19 && std::size(kSurfaceMethods) == 11 &&
              std::size(kBufferMethods) == 14);

}  // namespace

std::string_view interface_name(uint32_t interface_id) {
  static constexpr std::string_view kNames[] = {"IDirect3D8", "IDirect3DDevice8", "IDirect3DTexture8",
                                                "IDirect3DSurface8", "IDirect3DVertexBuffer8",
                                                "IDirect3DIndexBuffer8"};
  if (interface_id < 1 || interface_id > kInterfaceCount) return {};
  return kNames[interface_id - 1];
}

std::span<const ComMethod> method_table(uint32_t interface_id) {
  switch (interface_id) {
    case kIidDirect3D8: return kDirect3D8Methods;
    case kIidDevice8: return kDeviceMethods;
    case kIidTexture8: return kTextureMethods;
    case kIidSurface8: return kSurfaceMethods;
    case kIidVertexBuffer8:
    case kIidIndexBuffer8: return kBufferMethods;
    default: return {};
  }
}

namespace {

std::vector<uint8_t> le_words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(bytes.data() + 4 * i++, &w, 4);
  return bytes;
}

std::string invalid_id_message(uint32_t id, uint32_t address) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "invalid COM interface id %u at 0x%08x", id, address);
  return buf;
}

}  // namespace

MemResult<uint32_t> create_com_object(GuestVtableCache& vtables, GuestMemory& memory, uint32_t interface_id,
                                      uint32_t slot_count, uint32_t handle) {
  if (interface_id < 1 || interface_id > kInterfaceCount) return err(invalid_id_message(interface_id, 0));
  GuestVtable& cached = vtables[interface_id - 1];
  uint32_t vtable = cached.address;
  if (cached.present == 0) {
    auto block = memory.alloc_guest(uint64_t{slot_count} * 4, true);
    if (!block) return err(block.error());
    std::vector<uint8_t> slots(uint64_t{slot_count} * 4);
    for (uint32_t i = 0; i < slot_count; ++i) {
      uint32_t thunk = com_thunk_address(interface_id, i);
      std::memcpy(slots.data() + 4 * i, &thunk, 4);
    }
    auto written = memory.write_bytes(*block, slots);
    if (!written) return err(written.error());
    vtable = *block;
    cached = GuestVtable{1, vtable};
  }
  auto object = memory.alloc_guest(16, true);
  if (!object) return err(object.error());
  auto written = memory.write_bytes(*object, le_words({vtable, handle, interface_id, 0}));
  if (!written) return err(written.error());
  return *object;
}

MemResult<ComObjectRef> read_com_object(const GuestMemory& memory, uint32_t address) {
  if (address == 0) return err(std::string("null COM object pointer"));
  if (uint64_t{address} + 12 > kGuestSpaceSize) {
    auto wrapped = memory.read_vec(address, 12);  // the view's overflow text
    return err(wrapped ? std::string("COM object at the top of the address space") : wrapped.error());
  }
  auto handle = memory.read_u32(address + 4);
  if (!handle) return err(handle.error());
  auto id = memory.read_u32(address + 8);
  if (!id) return err(id.error());
  if (*id < 1 || *id > kInterfaceCount) return err(invalid_id_message(*id, address));
  return ComObjectRef{*id, *handle};
}

}  // namespace kavrin
