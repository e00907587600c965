// The fixed regions of the guest's 4 GiB address space. They are listed together so that a new
// one cannot land on another unseen; the executable's image goes between the null guard and the
// heap.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kavrin {

inline constexpr uint32_t kGuestPageSize = 4096;
inline constexpr uint64_t kGuestSpaceSize = 0x100000000ull;

// Unmapped host bands of this size below and above the arena: generated code may reach a guest
// address as an offset of up to this much from a register's host address, so an access whose
// guest address wraps past either end of the 4 GiB faults in a band instead of touching host
// memory (the guest address it meant is in the null guard or the never-mapped top either way).
inline constexpr uint64_t kArenaGuard = 0x10000;

// Never mapped: a null pointer and small offsets from it fault.
inline constexpr uint32_t kNullGuardEnd = 0x10000;

// The guest heap grows up from its base; VirtualAlloc places reservations in its own region.
inline constexpr uint32_t kHeapBase = 0x10000000;
inline constexpr uint32_t kHeapLimit = 0x40000000;
inline constexpr uint32_t kVirtualAllocBase = 0x40000000;
inline constexpr uint32_t kVirtualAllocEnd = 0x60000000;

// One 4-byte thunk address per imported function; calls to them are routed to the handlers.
inline constexpr uint32_t kImportThunkBase = 0x70000000;
inline constexpr uint32_t kImportThunkEnd = 0x70800000;

// The COM method thunks: interface id i has the 1 KiB block from kComThunkBase + (i - 1) * 0x400,
// a 4-byte thunk per vtable slot. Each API numbers its interfaces from the start of a group of 16
// ids of its own: Direct3D 8 from 1, DirectSound from 17, DirectInput from 33. The rest up to the
// end is reserved, and a call there traps.
inline constexpr uint32_t kComThunkBase = 0x70800000;
inline constexpr uint32_t kComReservedEnd = 0x71000000;
inline constexpr uint32_t kComBlockSize = 0x400;

struct ComIdGroup {
  uint32_t first;
  uint32_t count;
};
inline constexpr uint32_t kComIdsDirect3D8 = 1;
inline constexpr uint32_t kComIdsDirectSound = 17;
inline constexpr uint32_t kComIdsDirectInput = 33;
inline constexpr std::array<ComIdGroup, 3> kComIdGroups{{
    {kComIdsDirect3D8, 6},
    {kComIdsDirectSound, 4},
    {kComIdsDirectInput, 3},
}};

// Whether the id names an interface the runtime serves.
constexpr bool is_com_interface(uint32_t id) {
  for (const ComIdGroup& g : kComIdGroups) {
    if (id >= g.first && id - g.first < g.count) return true;
  }
  return false;
}

// The guest address a vtable slot holds.
constexpr uint32_t com_thunk_address(uint32_t interface_id, uint32_t slot) {
  return kComThunkBase + (interface_id - 1) * kComBlockSize + 4 * (slot & 0xFF);
}
static_assert(com_thunk_address(kComIdsDirectInput + 2, 255) < kComReservedEnd);

// Module handles are values the guest only compares and passes back; none is mapped.
inline constexpr uint32_t kFirstModuleHandle = 0x76000000;
inline constexpr uint32_t kModuleHandleStep = 0x10000;
inline constexpr uint32_t kModuleHandleEnd = 0x77000000;

inline constexpr uint32_t kTebAddress = 0x7E000000;
inline constexpr uint32_t kPebAddress = 0x7E002000;

// The main thread's stack: reserved from its limit, committed from its bottom.
inline constexpr uint32_t kMainStackLimit = 0x7F000000;
inline constexpr uint32_t kMainStackBottom = 0x7F700000;
inline constexpr uint32_t kMainStackTop = 0x7F800000;
inline constexpr uint32_t kMainStackPointer = 0x7F7FFFF0;

// The return address pushed under the entry point: reaching it ends the thread.
inline constexpr uint32_t kReturnSentinel = 0xFFFFF000;

struct GuestRegion {
  std::string_view name;
  uint64_t begin;
  uint64_t end;  // exclusive
};

// Every fixed region, in address order.
inline constexpr std::array<GuestRegion, 10> kGuestRegions{{
    {"null guard", 0, kNullGuardEnd},
    {"heap", kHeapBase, kHeapLimit},
    {"VirtualAlloc", kVirtualAllocBase, kVirtualAllocEnd},
    {"import thunks", kImportThunkBase, kImportThunkEnd},
    {"COM thunks", kComThunkBase, kComReservedEnd},
    {"module handles", kFirstModuleHandle, kModuleHandleEnd},
    {"TEB", kTebAddress, kTebAddress + kGuestPageSize},
    {"PEB", kPebAddress, kPebAddress + kGuestPageSize},
    {"main stack", kMainStackLimit, kMainStackTop},
    {"return sentinel", kReturnSentinel, kReturnSentinel + uint64_t{kGuestPageSize}},
}};

}  // namespace kavrin
