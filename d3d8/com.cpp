#include "d3d8/com.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "d3d8/com_rows.h"

namespace kavrin {

std::span<const ComMethod> method_table(uint32_t interface_id) {
  switch (interface_id) {
    case kIidDirect3D8: return kDirect3D8Methods;
    case kIidDevice8: return kDeviceMethods;
    case kIidTexture8: return kTextureMethods;
    case kIidSurface8: return kSurfaceMethods;
    case kIidVertexBuffer8: return kVertexBufferMethods;
    case kIidIndexBuffer8: return kIndexBufferMethods;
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
                                      uint32_t handle) {
  if (interface_id < 1 || interface_id > kInterfaceCount) return err(invalid_id_message(interface_id, 0));
  const auto slot_count = static_cast<uint32_t>(method_table(interface_id).size());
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
