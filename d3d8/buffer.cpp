// IDirect3DVertexBuffer8 and IDirect3DIndexBuffer8: one set of methods for both, their locks through
// a guest staging block, and CreateVertexBuffer and CreateIndexBuffer of the device.
#include <algorithm>
#include <cstring>
#include <utility>

#include "d3d8/device.h"

namespace kavrin {

namespace {

// Keeps each vertex or index buffer's contents in host memory and lends the guest a staging copy
// while a lock is held. Creation makes the zeroed host copy, the guest object and the record,
// without calling the backend. Lock fills the staging block and notes the range; Unlock copies
// that range back and passes it to the backend, unless the lock was read-only. The com_buffer
// methods look the record up by the call's handle, a template flag choosing between the two maps.
constexpr uint32_t kUsageDynamic = 0x200;
constexpr uint32_t kLockReadOnly = 0x10;
constexpr uint32_t kLockNoOverwrite = 0x1000;
constexpr uint32_t kLockDiscard = 0x2000;

using device_methods::fail;
using device_methods::written;

// Refuses a second lock while one is held, since the record has room for one range only. Bad
// arguments return a Direct3D code, while guest memory failures return an error text.
MethodResult lock(GuestMemory& memory, BufferRecord* b, uint32_t offset, uint32_t size_arg, uint32_t out,
                  uint32_t flags) {
  if (out == 0 || b == nullptr || b->locked) return kD3dErrInvalidCall;
  if (offset > b->length) return kD3dErrInvalidCall;
  // Size 0 means up to the end: length 100 and offset 40 give 60. An offset equal to the length
  // passes and gives an empty lock.
  const uint32_t size = size_arg == 0 ? b->length - offset : size_arg;
  // Summed in 64 bits so that a huge size can't wrap round to a small end and pass the check
  // below.
  const uint64_t end = std::min<uint64_t>(uint64_t(offset) + size, 0xFFFFFFFF);
  if (end > b->length) return kD3dErrInvalidCall;
  const bool discard = (flags & kLockDiscard) != 0;
  // The block is made at the first lock, spans the whole buffer and is kept until Release, so a
  // guest address is always the block plus the offset.
  if (!b->staging) {
    auto block = memory.alloc_guest(b->length, true);
    if (!block) return fail(block.error());
    b->staging = *block;
    if (!discard) {
      auto copied = memory.write_bytes(*b->staging, b->host_bytes);
      if (!copied) return fail(copied.error());
    }
  } else if (!discard && size != 0) {
    // Host bytes are the true contents; refreshing the range drops whatever the guest wrote there
    // under an earlier read-only lock.
    auto copied = memory.write_bytes(*b->staging + offset, std::span(b->host_bytes).subspan(offset, size));
    if (!copied) return fail(copied.error());
  }
  b->locked = true;
  b->lock_offset = offset;
  b->lock_size = size;
  b->lock_flags = flags;
  return written(memory.write_u32(out, *b->staging + offset), kD3dOk);
}

// Uses the range and flags saved by lock, and brings the host copy up to date before the backend
// sees it.
MethodResult unlock(D3d8Context& ctx, GuestMemory& memory, uint32_t handle, BufferRecord* b, bool vertex) {
  if (b == nullptr || !b->locked) return kD3dErrInvalidCall;
  // Cleared before anything can fail, so the buffer can be locked again even after an error below.
  b->locked = false;
  if (b->lock_flags & kLockReadOnly) return kD3dOk;
  if (b->staging && b->lock_size != 0) {
    auto read = memory.read_into(*b->staging + b->lock_offset,
                                 std::span(b->host_bytes).subspan(b->lock_offset, b->lock_size));
    if (!read) return fail(read.error());
  }
  // Discard and no-overwrite reach the backend only for buffers created with dynamic usage;
  // otherwise the unlock is a plain range update.
  const bool dynamic = (b->usage & kUsageDynamic) != 0;
  const bool discard = dynamic && (b->lock_flags & kLockDiscard) != 0;
  const bool no_overwrite = dynamic && (b->lock_flags & kLockNoOverwrite) != 0;
  const std::span<const uint8_t> whole = b->host_bytes;
  const auto range = whole.subspan(b->lock_offset, b->lock_size);
  GraphicsBackend& backend = *ctx.backend;
  if (vertex) {
    // A discard covering the buffer needs just a full upload. With length 100, locking 0 to 100
    // lands here, while locking 20 to 60 takes the orphaning call, which gets both the whole
    // contents and the range.
    if (discard && b->lock_size >= b->length) {
      backend.upload_vertex_buffer(handle, whole, b->format, b->usage);
    } else if (discard) {
      backend.orphan_update_vertex_buffer(handle, whole, b->lock_offset, range, b->format, b->usage);
    } else {
      backend.update_vertex_buffer(handle, whole, b->lock_offset, range, b->format, b->usage, no_overwrite);
    }
  } else if (discard) {
    // Any index discard uploads everything, even for a partial lock; the host copy still holds the
    // bytes outside the range.
    backend.upload_index_buffer(handle, whole, b->format, b->usage);
  } else {
    backend.update_index_buffer(handle, whole, b->lock_offset, range, b->format, b->usage, no_overwrite);
  }
  return kD3dOk;
}

}  // namespace

// For a vertex buffer, format carries the FVF and is not checked; an index buffer accepts only 101
// or 102.
MethodResult create_buffer(D3d8Context& ctx, GuestMemory& memory, uint32_t device, uint32_t interface_id,
                           uint32_t length, uint32_t usage, uint32_t format, uint32_t pool, uint32_t out) {
  const bool vertex = interface_id == kIidVertexBuffer8;
  if (length == 0 || out == 0) return kD3dErrInvalidCall;
  if (!vertex && format != 101 && format != 102) return kD3dErrInvalidCall;
  if (length > kVideoMemory) return kD3dErrOutOfVideoMemory;
  std::vector<uint8_t> bytes;
  // The host bytes are allocated first, so running out of memory here leaves no handle taken and
  // no guest object behind.
  try {
    bytes.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  const uint32_t handle = take_handle(ctx);
  auto object = create_com_object(ctx.guest_vtables, memory, interface_id, handle);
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

namespace com_buffer {

namespace {

template <bool kVertex>
std::unordered_map<uint32_t, BufferRecord>& buffers(D3dCall& call) {
  return kVertex ? call.ctx.vertex_buffers : call.ctx.index_buffers;
}

// Null for an unknown handle, which callers must handle. The pointer stays valid until Release
// erases the record.
template <bool kVertex>
BufferRecord* find_buffer(D3dCall& call) {
  auto& map = buffers<kVertex>(call);
  auto found = map.find(call.handle);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

template <bool kVertex>
MethodResult QueryInterface(D3dCall& call, uint32_t, uint32_t object_out) {
  return device_methods::query_self(call, find_buffer<kVertex>(call), object_out);
}

template <bool kVertex>
MethodResult AddRef(D3dCall& call) { return device_methods::add_ref(find_buffer<kVertex>(call)); }

template <bool kVertex>
MethodResult Release(D3dCall& call) {
  auto& map = buffers<kVertex>(call);
  auto found = map.find(call.handle);
  // An unknown handle reports zero references and touches nothing.
  if (found == map.end()) return 0u;
  BufferRecord* b = &found->second;
  if (const uint32_t now = device_methods::drop_reference(*b); now > 0) return now;
  // Moved out because erasing destroys the record, while its guest addresses are still needed for
  // freeing below.
  BufferRecord gone = std::move(*b);
  map.erase(found);
  if (kVertex) {
    call.ctx.backend->delete_vertex_buffer(call.handle);
  } else {
    call.ctx.backend->delete_index_buffer(call.handle);
  }
  // A buffer that was never locked has no staging block; the 0 standing in for it is skipped.
  for (uint32_t block : {gone.guest_object, gone.staging.value_or(0)}) {
    if (block == 0) continue;
    auto freed = call.memory.free_guest(block);
    if (!freed) return fail(freed.error());
  }
  return 0u;
}

template <bool kVertex>
MethodResult GetDevice(D3dCall& call, uint32_t device_out) {
  BufferRecord* b = find_buffer<kVertex>(call);
  return b == nullptr ? kD3dErrInvalidCall : get_device_object(call.ctx, call.memory, b->device, device_out);
}

template <bool kVertex>
MethodResult SetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t, uint32_t) {
  return kD3dOk;
}
template <bool kVertex>
MethodResult GetPrivateData(D3dCall&, uint32_t, uint32_t, uint32_t) {
  // Fails every time, as SetPrivateData accepts its data but stores nothing.
  return kEFail;
}
template <bool kVertex>
MethodResult FreePrivateData(D3dCall&, uint32_t) {
  return kD3dOk;
}

template <bool kVertex>
MethodResult SetPriority(D3dCall& call, uint32_t priority) {
  BufferRecord* b = find_buffer<kVertex>(call);
  if (b == nullptr) return 0u;
  // Returns the previous priority; the new one is only recorded here for GetPriority.
  return std::exchange(b->priority, priority);
}

template <bool kVertex>
MethodResult GetPriority(D3dCall& call) {
  BufferRecord* b = find_buffer<kVertex>(call);
  return b == nullptr ? 0u : b->priority;
}

template <bool kVertex>
MethodResult PreLoad(D3dCall&) {
  return kD3dOk;
}

template <bool kVertex>
MethodResult GetType(D3dCall&) {
  return kVertex ? 6u : 7u;
}

template <bool kVertex>
MethodResult Lock(D3dCall& call, uint32_t offset, uint32_t size, uint32_t data_out, uint32_t flags) {
  return lock(call.memory, find_buffer<kVertex>(call), offset, size, data_out, flags);
}

template <bool kVertex>
MethodResult Unlock(D3dCall& call) {
  return unlock(call.ctx, call.memory, call.handle, find_buffer<kVertex>(call), kVertex);
}

template <bool kVertex>
MethodResult GetDesc(D3dCall& call, uint32_t desc) {
  BufferRecord* b = find_buffer<kVertex>(call);
  if (desc == 0 || b == nullptr) return kD3dErrInvalidCall;
  // Index buffers write five words, 20 bytes; vertex buffers add the FVF as a sixth, making 24.
  std::vector<uint32_t> words = {kVertex ? 100u : b->format, kVertex ? 6u : 7u, b->usage, b->pool, b->length};
  if (kVertex) words.push_back(b->format);
  return written(
      call.memory.write_bytes(desc, std::span(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4)),
      kD3dOk);
}

// The vertex and index buffer rows take their methods from here.
#define KAVRIN_BUFFER_INSTANCES(method) \
  template decltype(method<true>) method<true>;  \
  template decltype(method<false>) method<false>;
// The templates are defined in this source file, so both kinds of each method must be instantiated
// here for the row tables elsewhere to link.
KAVRIN_BUFFER8_METHODS(KAVRIN_BUFFER_INSTANCES)
#undef KAVRIN_BUFFER_INSTANCES

}  // namespace com_buffer

}  // namespace kavrin
