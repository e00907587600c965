// Every Direct3D 8 method, typed like the COM method it emulates, in vtable order and one
// namespace per interface; d3d8/com_rows.h makes the interfaces' rows from these.
#pragma once

#include <cstdint>

#include "d3d8/com.h"
#include "d3d8/types.h"

namespace kavrin {

// IDirect3D8 (d3d8/direct3d8.cpp).
namespace com_direct3d8 {
// Declares the handlers for calls on the Direct3D 8 interfaces. Each takes the D3dCall first and
// then the COM method's arguments, without the interface pointer; addresses travel as 32-bit
// values or as a typed Ptr. All return a MethodResult, even where the COM method returns a count
// or nothing. Callers reach COM methods by slot, so order and parameter lists are part of the
// contract, unnamed parameters included. An object is used by creating it, setting state through
// the device and then drawing.
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out);
MethodResult AddRef(D3dCall& call);
MethodResult Release(D3dCall& call);
MethodResult RegisterSoftwareDevice(D3dCall&, uint32_t);
// Direct3D returns the count itself here, not an HRESULT, so the value has no room for an error
// code.
MethodResult GetAdapterCount(D3dCall&);
MethodResult GetAdapterIdentifier(D3dCall& call, uint32_t adapter, uint32_t, uint32_t identifier);
MethodResult GetAdapterModeCount(D3dCall& call, uint32_t adapter);
// The index starts at 0 and must stay below GetAdapterModeCount for the same adapter: five modes
// are 0 to 4.
MethodResult EnumAdapterModes(D3dCall& call, uint32_t adapter, uint32_t index, Ptr<DisplayMode> mode);
MethodResult GetAdapterDisplayMode(D3dCall& call, uint32_t adapter, Ptr<DisplayMode> mode);
// The display and back buffer formats are judged as a pair; either may be fine alone and still
// fail together.
MethodResult CheckDeviceType(D3dCall&, uint32_t adapter, uint32_t device_type, uint32_t display, uint32_t back_buffer,
                             uint32_t);
// The last argument is the format being asked about; usage and rtype say what it would be used
// for.
MethodResult CheckDeviceFormat(D3dCall&, uint32_t adapter, uint32_t device_type, uint32_t, uint32_t usage,
                               uint32_t rtype, uint32_t format);
MethodResult CheckDeviceMultiSampleType(D3dCall&, uint32_t adapter, uint32_t, uint32_t, uint32_t, uint32_t multisample);
MethodResult CheckDepthStencilMatch(D3dCall&, uint32_t adapter, uint32_t, uint32_t, uint32_t render_target,
                                    uint32_t depth_stencil);
MethodResult GetDeviceCaps(D3dCall& call, uint32_t adapter, uint32_t device_type, Ptr<Caps8> caps);
MethodResult GetAdapterMonitor(D3dCall&, uint32_t adapter);
MethodResult CreateDevice(D3dCall& call, uint32_t adapter, uint32_t device_type, uint32_t focus_window,
                          uint32_t behavior, uint32_t parameters, uint32_t device_out);
}  // namespace com_direct3d8

// IDirect3DDevice8: lifetime, present, resources and scene in d3d8/device.cpp;
// draws in d3d8/device_draw.cpp; state in d3d8/device_state.cpp; shaders and
// streams in d3d8/device_shader.cpp.
namespace com_device {
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out);
// COM returns the new reference count from AddRef and Release, not an HRESULT.
MethodResult AddRef(D3dCall& call);
MethodResult Release(D3dCall& call);
MethodResult TestCooperativeLevel(D3dCall&);
MethodResult GetAvailableTextureMem(D3dCall&);
MethodResult ResourceManagerDiscardBytes(D3dCall&, uint32_t);
// As COM getters do, this hands out a reference the caller must release. The same goes for
// GetBackBuffer, GetRenderTarget, GetDepthStencilSurface, GetTexture, GetStreamSource and
// GetIndices.
MethodResult GetDirect3D(D3dCall& call, uint32_t direct3d_out);
MethodResult GetDeviceCaps(D3dCall& call, Ptr<Caps8> caps);
MethodResult GetDisplayMode(D3dCall& call, Ptr<DisplayMode> mode);
MethodResult GetCreationParameters(D3dCall& call, uint32_t parameters);
MethodResult SetCursorProperties(D3dCall&, uint32_t, uint32_t, uint32_t);
MethodResult SetCursorPosition(D3dCall&, int32_t, int32_t, uint32_t);
MethodResult ShowCursor(D3dCall& call, uint32_t show);
MethodResult CreateAdditionalSwapChain(D3dCall&, uint32_t, uint32_t);
// Takes the same structure as CreateDevice. Direct3D expects the application to release its
// default-pool resources first, and device state goes back to its defaults.
MethodResult Reset(D3dCall& call, uint32_t parameters);
MethodResult Present(D3dCall& call, uint32_t, uint32_t, uint32_t, uint32_t);
MethodResult GetBackBuffer(D3dCall& call, uint32_t index, uint32_t, uint32_t surface_out);
MethodResult GetRasterStatus(D3dCall& call, uint32_t status);
// A ramp is three tables of 256 16-bit entries, red, green and blue, so 1536 bytes are read at its
// address.
MethodResult SetGammaRamp(D3dCall& call, uint32_t, uint32_t ramp);
MethodResult GetGammaRamp(D3dCall& call, uint32_t ramp);
// A level count of 0 asks for the full mipmap chain: 256x64 gives nine levels, down to 1x1.
MethodResult CreateTexture(D3dCall& call, uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           uint32_t format, uint32_t pool, uint32_t texture_out);
MethodResult CreateVolumeTexture(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 uint32_t);
MethodResult CreateCubeTexture(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
// The length is in bytes. The FVF may be 0; the GL stream binding falls back on this value when no
// FVF is set for a draw.
MethodResult CreateVertexBuffer(D3dCall& call, uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool,
                                uint32_t buffer_out);
MethodResult CreateIndexBuffer(D3dCall& call, uint32_t length, uint32_t usage, uint32_t format, uint32_t pool,
                               uint32_t buffer_out);
MethodResult CreateRenderTarget(D3dCall& call, uint32_t width, uint32_t height, uint32_t format, uint32_t multisample,
                                uint32_t, uint32_t surface_out);
MethodResult CreateDepthStencilSurface(D3dCall& call, uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t multisample, uint32_t surface_out);
MethodResult CreateImageSurface(D3dCall& call, uint32_t width, uint32_t height, uint32_t format, uint32_t surface_out);
// The unnamed arguments are the source rectangles, their count and the destination points.
// Direct3D neither stretches nor converts formats here.
MethodResult CopyRects(D3dCall& call, uint32_t source, uint32_t, uint32_t, uint32_t destination, uint32_t);
MethodResult UpdateTexture(D3dCall& call, uint32_t source, uint32_t destination);
MethodResult GetFrontBuffer(D3dCall&, uint32_t);
// In Direct3D 8 one call sets both surfaces. A null render target keeps the current one, while a
// null depth-stencil surface removes it.
MethodResult SetRenderTarget(D3dCall& call, uint32_t render_target, uint32_t depth_stencil);
MethodResult GetRenderTarget(D3dCall& call, uint32_t surface_out);
MethodResult GetDepthStencilSurface(D3dCall& call, uint32_t surface_out);
MethodResult BeginScene(D3dCall& call);
MethodResult EndScene(D3dCall& call);
// A count of 0 with no rectangles clears the whole viewport. The flags choose among colour, depth
// and stencil, and a value whose flag is missing is ignored. The depth is passed as a float, not
// as an integer.
MethodResult Clear(D3dCall& call, uint32_t count, uint32_t rects, uint32_t flags, uint32_t color, float z,
                   uint32_t stencil);
MethodResult SetTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix);
MethodResult GetTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix);
MethodResult MultiplyTransform(D3dCall& call, uint32_t state, Ptr<Matrix> matrix);
MethodResult SetViewport(D3dCall& call, Ptr<Viewport> viewport);
MethodResult GetViewport(D3dCall& call, Ptr<Viewport> viewport);
MethodResult SetMaterial(D3dCall& call, Ptr<Material> material);
MethodResult GetMaterial(D3dCall& call, Ptr<Material> material);
MethodResult SetLight(D3dCall& call, uint32_t index, Ptr<Light> light);
MethodResult GetLight(D3dCall& call, uint32_t index, Ptr<Light> light);
// Enabling is separate from SetLight: a light's values can be set while it is off, and switching
// it off keeps them.
MethodResult LightEnable(D3dCall& call, uint32_t index, uint32_t enable);
MethodResult GetLightEnable(D3dCall& call, uint32_t index, uint32_t enabled);
// The plane is the address of four floats, the coefficients a, b, c and d.
MethodResult SetClipPlane(D3dCall& call, uint32_t index, uint32_t plane);
MethodResult GetClipPlane(D3dCall& call, uint32_t index, uint32_t plane);
MethodResult SetRenderState(D3dCall& call, uint32_t state, uint32_t value);
MethodResult GetRenderState(D3dCall& call, uint32_t state, uint32_t value);
// From here to EndStateBlock, Direct3D records state changes into a block instead of applying
// them.
MethodResult BeginStateBlock(D3dCall& call);
MethodResult EndStateBlock(D3dCall& call, uint32_t token_out);
MethodResult ApplyStateBlock(D3dCall& call, uint32_t token);
// Refreshes the values of the states the block already holds, from the device's current ones; it
// adds no states to the block.
MethodResult CaptureStateBlock(D3dCall& call, uint32_t token);
MethodResult DeleteStateBlock(D3dCall& call, uint32_t token);
// Unlike the recording pair, this builds a block in one step. The type picks all state, pixel
// state or vertex state, and the token is used as one from EndStateBlock.
MethodResult CreateStateBlock(D3dCall& call, uint32_t type, uint32_t token_out);
MethodResult SetClipStatus(D3dCall& call, uint32_t status);
MethodResult GetClipStatus(D3dCall& call, uint32_t status);
MethodResult GetTexture(D3dCall& call, uint32_t stage, uint32_t texture_out);
MethodResult SetTexture(D3dCall& call, uint32_t stage, uint32_t texture);
MethodResult GetTextureStageState(D3dCall& call, uint32_t stage, uint32_t type, uint32_t value);
MethodResult SetTextureStageState(D3dCall& call, uint32_t stage, uint32_t type, uint32_t value);
MethodResult ValidateDevice(D3dCall& call, uint32_t passes);
MethodResult GetInfo(D3dCall&, uint32_t, uint32_t, uint32_t);
// A palette has 256 entries of four bytes, so 1024 bytes are read.
MethodResult SetPaletteEntries(D3dCall& call, uint32_t palette, uint32_t entries);
MethodResult GetPaletteEntries(D3dCall& call, uint32_t palette, uint32_t entries);
MethodResult SetCurrentTexturePalette(D3dCall& call, uint32_t palette);
MethodResult GetCurrentTexturePalette(D3dCall& call, uint32_t palette);
// The count is in primitives, not vertices: two triangles need six vertices as a list but four as
// a strip.
MethodResult DrawPrimitive(D3dCall& call, uint32_t type, uint32_t start, uint32_t count);
// min_index and num_vertices only describe the range of vertices the indices touch; start_index is
// where reading of the index buffer begins.
MethodResult DrawIndexedPrimitive(D3dCall& call, uint32_t type, uint32_t min_index, uint32_t num_vertices,
                                  uint32_t start_index, uint32_t count);
// The vertices come from memory at data, stride bytes apart, instead of from stream 0. Direct3D
// leaves stream 0 unset afterwards, so a later DrawPrimitive needs SetStreamSource again.
MethodResult DrawPrimitiveUP(D3dCall& call, uint32_t type, uint32_t count, uint32_t data, uint32_t stride);
// Both indices and vertices come from memory, so index_format has to say whether an index takes 16
// or 32 bits; no index buffer is there to tell.
MethodResult DrawIndexedPrimitiveUP(D3dCall& call, uint32_t type, uint32_t min_index, uint32_t num_vertices,
                                    uint32_t count, uint32_t index_data, uint32_t index_format, uint32_t vertex_data,
                                    uint32_t stride);
MethodResult ProcessVertices(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
// A null function makes a declaration-only shader: the fixed-function stage then reads the
// declared registers.
MethodResult CreateVertexShader(D3dCall& call, uint32_t declaration, uint32_t function, uint32_t handle_out,
                                uint32_t usage);
// The value is either an FVF code or a handle from CreateVertexShader, and the vertex binding
// reads it as one or the other.
MethodResult SetVertexShader(D3dCall& call, uint32_t shader);
MethodResult GetVertexShader(D3dCall& call, uint32_t shader_out);
MethodResult DeleteVertexShader(D3dCall& call, uint32_t shader);
// Start and count are in registers of four floats: start 4 with count 2 reads 32 bytes and sets
// registers 4 and 5.
MethodResult SetVertexShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count);
MethodResult GetVertexShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count);
// The size argument is an address, used both ways: the caller's buffer size goes in and the size
// needed comes out.
MethodResult GetVertexShaderDeclaration(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size);
MethodResult GetVertexShaderFunction(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size);
// The stride is the distance in bytes between vertices and belongs to the stream, not to the
// buffer.
MethodResult SetStreamSource(D3dCall& call, uint32_t stream, uint32_t buffer, uint32_t stride);
MethodResult GetStreamSource(D3dCall& call, uint32_t stream, uint32_t buffer_out, uint32_t stride_out);
// Direct3D 8 sets the base vertex here, not in the draw call. It is added to each index: with base
// 100, index 3 reads vertex 103.
MethodResult SetIndices(D3dCall& call, uint32_t buffer, uint32_t base_vertex);
MethodResult GetIndices(D3dCall& call, uint32_t buffer_out, uint32_t base_vertex_out);
MethodResult CreatePixelShader(D3dCall& call, uint32_t function, uint32_t handle_out);
MethodResult SetPixelShader(D3dCall& call, uint32_t shader);
MethodResult GetPixelShader(D3dCall& call, uint32_t shader_out);
MethodResult DeletePixelShader(D3dCall& call, uint32_t shader);
MethodResult SetPixelShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count);
MethodResult GetPixelShaderConstant(D3dCall& call, uint32_t start, uint32_t data, uint32_t count);
MethodResult GetPixelShaderFunction(D3dCall& call, uint32_t shader, uint32_t data, uint32_t size);
MethodResult DrawRectPatch(D3dCall&, uint32_t, uint32_t, uint32_t);
MethodResult DrawTriPatch(D3dCall&, uint32_t, uint32_t, uint32_t);
MethodResult DeletePatch(D3dCall&, uint32_t);
}  // namespace com_device

// IDirect3DTexture8 (d3d8/texture_object.cpp).
namespace com_texture {
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out);
MethodResult AddRef(D3dCall& call);
MethodResult Release(D3dCall& call);
MethodResult GetDevice(D3dCall& call, uint32_t device_out);
MethodResult SetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t);
MethodResult GetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t);
MethodResult FreePrivateData(D3dCall&, uint32_t);
// Returns the previous priority, not an HRESULT; SetLOD likewise returns the previous level.
MethodResult SetPriority(D3dCall& call, uint32_t priority);
MethodResult GetPriority(D3dCall& call);
MethodResult PreLoad(D3dCall&);
MethodResult GetType(D3dCall&);
MethodResult SetLOD(D3dCall& call, uint32_t lod);
MethodResult GetLOD(D3dCall& call);
MethodResult GetLevelCount(D3dCall& call);
MethodResult GetLevelDesc(D3dCall& call, uint32_t level, uint32_t desc);
// The surface is a view of the level's own storage, not a copy, and comes with a reference to
// release.
MethodResult GetSurfaceLevel(D3dCall& call, uint32_t level, uint32_t surface_out);
// The address at locked_rect receives the row pitch and a pointer to the bits. A null rect locks
// the whole level. Callers must step rows by the pitch, which may exceed the width in bytes.
MethodResult LockRect(D3dCall& call, uint32_t level, uint32_t locked_rect, uint32_t rect, uint32_t flags);
MethodResult UnlockRect(D3dCall& call, uint32_t level);
MethodResult AddDirtyRect(D3dCall&, uint32_t);
}  // namespace com_texture

// IDirect3DSurface8 (d3d8/surface.cpp).
namespace com_surface {
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out);
MethodResult AddRef(D3dCall& call);
MethodResult Release(D3dCall& call);
MethodResult GetDevice(D3dCall& call, uint32_t device_out);
MethodResult SetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t);
MethodResult GetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t);
MethodResult FreePrivateData(D3dCall&, uint32_t);
// The unnamed argument is the interface wanted, as in QueryInterface; the container is the texture
// that owns the surface, or the device.
MethodResult GetContainer(D3dCall& call, uint32_t, uint32_t container_out);
MethodResult GetDesc(D3dCall& call, uint32_t desc);
// No level argument is needed, since a surface stands for a single level.
MethodResult LockRect(D3dCall& call, uint32_t locked_rect, uint32_t rect, uint32_t flags);
MethodResult UnlockRect(D3dCall& call);
}  // namespace com_surface

// IDirect3DVertexBuffer8 (kVertex) and IDirect3DIndexBuffer8 (d3d8/buffer.cpp).
namespace com_buffer {
// Vertex and index buffers have the same methods in the same slots, so one template serves both.
// Only declarations are visible here, so the defining source must instantiate each template for
// true and for false, or linking fails.
template <bool kVertex>
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out);
template <bool kVertex>
MethodResult AddRef(D3dCall& call);
template <bool kVertex>
MethodResult Release(D3dCall& call);
template <bool kVertex>
MethodResult GetDevice(D3dCall& call, uint32_t device_out);
template <bool kVertex>
MethodResult SetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t);
template <bool kVertex>
MethodResult GetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t);
template <bool kVertex>
MethodResult FreePrivateData(D3dCall&, uint32_t);
template <bool kVertex>
MethodResult SetPriority(D3dCall& call, uint32_t priority);
template <bool kVertex>
MethodResult GetPriority(D3dCall& call);
template <bool kVertex>
MethodResult PreLoad(D3dCall&);
template <bool kVertex>
MethodResult GetType(D3dCall&);
// Offset and size are in bytes, and a size of 0 with offset 0 locks the whole buffer. The address
// of the data is written to data_out.
template <bool kVertex>
MethodResult Lock(D3dCall& call, uint32_t offset, uint32_t size, uint32_t data_out, uint32_t flags);
template <bool kVertex>
MethodResult Unlock(D3dCall& call);
// The two descriptions differ in size: the vertex one ends with an FVF field, making 24 bytes
// against 20 for the index one.
template <bool kVertex>
MethodResult GetDesc(D3dCall& call, uint32_t desc);
}  // namespace com_buffer

}  // namespace kavrin
