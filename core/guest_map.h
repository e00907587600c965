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

// The COM method thunks of Direct3D (0x400 bytes per interface); the rest up to the end is
// reserved, and a call there traps.
inline constexpr uint32_t kComThunkBase = 0x70800000;
inline constexpr uint32_t kComReservedEnd = 0x71000000;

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
