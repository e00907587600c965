// Direct3D guest COM objects: made with their interface's shared vtable of COM thunks, and read
// back as the interface id and handle they carry.
#include "d3d8/com.h"

#include <cstdio>

namespace kavrin {

namespace {

// Builds guest COM objects and turns a guest `this` pointer back into a host handle. Creation
// writes the handle and interface id behind the vtable pointer; reading takes them from the same
// offsets, so the two layouts must agree. Both refuse interface ids outside the known range, and
// object_handle also requires the id that the called vtable belongs to.
std::string invalid_id_message(uint32_t id, uint32_t address) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "invalid COM interface id %u at 0x%08x", id, address);
  return buf;
}

}  // namespace

MemResult<uint32_t> create_com_object(GuestVtableCache& vtables, GuestMemory& memory, uint32_t interface_id,
                                      uint32_t handle) {
  if (interface_id < 1 || interface_id > kInterfaceCount) return err(invalid_id_message(interface_id, 0));
  // Adapter giving build_com_object the alloc and write calls it works through, backed by guest
  // memory.
  struct Blocks {
    GuestMemory& memory;
    MemResult<uint32_t> alloc(uint64_t size) { return memory.alloc_guest(size, true); }
    MemResult<Unit> write(uint32_t address, std::span<const uint8_t> bytes) {
      return memory.write_bytes(address, bytes);
    }
  } blocks{memory};
  // These follow the vtable pointer, which puts the handle at offset 4 and the id at 8.
  const uint32_t words[] = {handle, interface_id, 0};
  return build_com_object(blocks, interface_id, slot_count(interface_id),
                          ComObjectLayout{&vtables[interface_id - 1], words});
}

MemResult<ComObjectRef> read_com_object(const GuestMemory& memory, uint32_t address) {
  if (address == 0) return err(std::string("null COM object pointer"));
  // Widened to 64 bits because the offsets below could wrap: 0xFFFFFFF8 plus 8 would read address
  // 0.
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

MemResult<uint32_t> object_handle(const GuestMemory& memory, uint32_t interface_id, uint32_t self) {
  auto object = read_com_object(memory, self);
  if (!object) return err(object.error());
  // Without this check, a handle of one kind could be looked up in another kind's map.
  if (object->interface_id != interface_id) {
    return err("COM interface mismatch: vtable is " + std::string(interface_name(interface_id)) + ", object is " +
               std::string(interface_name(object->interface_id)));
  }
  return object->handle;
}

}  // namespace kavrin
