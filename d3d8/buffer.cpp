#include <algorithm>
#include <cstring>

#include "d3d8/device.h"

namespace kavrin {

namespace {

constexpr uint32_t kUsageDynamic = 0x200;
constexpr uint32_t kLockReadOnly = 0x10;
constexpr uint32_t kLockNoOverwrite = 0x1000;
constexpr uint32_t kLockDiscard = 0x2000;

using device_methods::fail;
using device_methods::written;

MethodResult lock(GuestMemory& memory, BufferRecord* b, std::span<const uint32_t> w) {
  const uint32_t offset = w[1], size_arg = w[2], out = w[3], flags = w[4];
  if (out == 0 || b == nullptr || b->locked) return kD3dErrInvalidCall;
  if (offset > b->length) return kD3dErrInvalidCall;
  const uint32_t size = size_arg == 0 ? b->length - offset : size_arg;
  const uint64_t end = std::min<uint64_t>(uint64_t(offset) + size, 0xFFFFFFFF);
  if (end > b->length) return kD3dErrInvalidCall;
  const bool discard = (flags & kLockDiscard) != 0;
  if (!b->staging) {
    auto block = memory.alloc_guest(b->length, true);
    if (!block) return fail(block.error());
    b->staging = *block;
    if (!discard) {
      auto copied = memory.write_bytes(*b->staging, b->host_bytes);
      if (!copied) return fail(copied.error());
    }
  } else if (!discard && size != 0) {
    auto copied = memory.write_bytes(*b->staging + offset, std::span(b->host_bytes).subspan(offset, size));
    if (!copied) return fail(copied.error());
  }
  b->locked = true;
  b->lock_offset = offset;
  b->lock_size = size;
  b->lock_flags = flags;
  return written(memory.write_u32(out, *b->staging + offset), kD3dOk);
}

MethodResult unlock(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, BufferRecord* b, bool vertex) {
  if (b == nullptr || !b->locked) return kD3dErrInvalidCall;
  b->locked = false;
  if (b->lock_flags & kLockReadOnly) return kD3dOk;
  if (b->staging && b->lock_size != 0) {
    auto read = memory.read_into(*b->staging + b->lock_offset,
                                 std::span(b->host_bytes).subspan(b->lock_offset, b->lock_size));
    if (!read) return fail(read.error());
  }
  const bool dynamic = (b->usage & kUsageDynamic) != 0;
  const bool discard = dynamic && (b->lock_flags & kLockDiscard) != 0;
  const bool no_overwrite = dynamic && (b->lock_flags & kLockNoOverwrite) != 0;
  const std::span<const uint8_t> whole = b->host_bytes;
  const auto range = whole.subspan(b->lock_offset, b->lock_size);
  GraphicsBackend& backend = *ctx.backend;
  if (vertex) {
    if (discard && b->lock_size >= b->length) {
      backend.upload_vertex_buffer(handle, whole, b->format, b->usage);
    } else if (discard) {
      backend.orphan_update_vertex_buffer(handle, whole, b->lock_offset, range, b->format, b->usage);
    } else {
      backend.update_vertex_buffer(handle, whole, b->lock_offset, range, b->format, b->usage, no_overwrite);
    }
  } else if (discard) {
    backend.upload_index_buffer(handle, whole, b->format, b->usage);
  } else {
    backend.update_index_buffer(handle, whole, b->lock_offset, range, b->format, b->usage, no_overwrite);
  }
  return kD3dOk;
}

MethodResult buffer_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                           std::span<const uint32_t> w, bool vertex) {
  auto& map = vertex ? ctx.vertex_buffers : ctx.index_buffers;
  auto found = map.find(handle);
  BufferRecord* b = found == map.end() ? nullptr : &found->second;
  const char* name = vertex ? "IDirect3DVertexBuffer8" : "IDirect3DIndexBuffer8";
  switch (BufferSlot(slot)) {
    case BufferSlot::QueryInterface:
      if (w[2] == 0) return kEPointer;
      if (b == nullptr) return written(memory.write_u32(w[2], 0), kENoInterface);
      b->ref_count += 1;
      return written(memory.write_u32(w[2], w[0]), kD3dOk);
    case BufferSlot::AddRef:
      return b == nullptr ? 0u : ++b->ref_count;
    case BufferSlot::Release: {
      if (b == nullptr) return 0u;
      b->ref_count = b->ref_count == 0 ? 0 : b->ref_count - 1;
      if (b->ref_count > 0) return b->ref_count;
      BufferRecord gone = std::move(*b);
      map.erase(found);
      if (vertex) {
        ctx.backend->delete_vertex_buffer(handle);
      } else {
        ctx.backend->delete_index_buffer(handle);
      }
      if (gone.guest_object != 0) {
        auto freed = memory.free_guest(gone.guest_object);
        if (!freed) return fail(freed.error());
      }
      if (gone.staging) {
        auto freed = memory.free_guest(*gone.staging);
        if (!freed) return fail(freed.error());
      }
      return 0u;
    }
    case BufferSlot::GetDevice:
      return b == nullptr ? kD3dErrInvalidCall : get_device_object(ctx, memory, b->device, w[1]);
    case BufferSlot::SetPrivateData:
    case BufferSlot::FreePrivateData:
    case BufferSlot::PreLoad:
      return kD3dOk;
    case BufferSlot::GetPrivateData:
      return kEFail;
    case BufferSlot::SetPriority: {
      if (b == nullptr) return 0u;
      const uint32_t old = b->priority;
      b->priority = w[1];
      return old;
    }
    case BufferSlot::GetPriority:
      return b == nullptr ? 0u : b->priority;
    case BufferSlot::GetType:
      return vertex ? 6u : 7u;
    case BufferSlot::Lock:
      return lock(memory, b, w);
    case BufferSlot::Unlock:
      return unlock(ctx, memory, handle, b, vertex);
    case BufferSlot::GetDesc: {
      if (w[1] == 0 || b == nullptr) return kD3dErrInvalidCall;
      std::vector<uint32_t> desc = {vertex ? 100u : b->format, vertex ? 6u : 7u, b->usage, b->pool, b->length};
      if (vertex) desc.push_back(b->format);
      return written(memory.write_bytes(w[1], std::span(reinterpret_cast<const uint8_t*>(desc.data()),
                                                        desc.size() * 4)),
                     kD3dOk);
    }
    default:
      return fail(std::string("unknown COM method ") + name + "::#" + std::to_string(slot));
  }
}

}  // namespace

MethodResult create_buffer(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t interface_id,
                           std::span<const uint32_t> w) {
  const uint32_t length = w[1], usage = w[2], format = w[3], pool = w[4], out = w[5];
  const bool vertex = interface_id == kIidVertexBuffer8;
  if (length == 0 || out == 0) return kD3dErrInvalidCall;
  if (!vertex && format != 101 && format != 102) return kD3dErrInvalidCall;
  if (length > kVideoMemory) return kD3dErrOutOfVideoMemory;
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  const uint32_t handle = take_handle(ctx);
  auto object = create_com_object(ctx.guest_vtables, memory, interface_id,
                                  uint32_t(method_table(interface_id).size()), handle);
  if (!object) return kEOutOfMemory;
  BufferRecord b;
  b.host_bytes = std::move(bytes);
  b.guest_object = *object;
  b.device = device;
  b.length = length;
  b.usage = usage;
  b.format = format;
  b.pool = pool;
  (vertex ? ctx.vertex_buffers : ctx.index_buffers)[handle] = std::move(b);
  return written(memory.write_u32(out, *object), kD3dOk);
}

MethodResult vertex_buffer_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                  std::span<const uint32_t> words) {
  return buffer_method(ctx, memory, handle, slot, words, true);
}

MethodResult index_buffer_method(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, uint32_t slot,
                                 std::span<const uint32_t> words) {
  return buffer_method(ctx, memory, handle, slot, words, false);
}

}  // namespace kavrin
