// "d3d8.dll" Direct3DCreate8 and the six Direct3D 8 interfaces as the COM router runs them: a
// method of the Direct3D library for each of the guest's vtable calls, under the state lock; and
// the Direct3D library's view of guest memory over the arena, heap and virtual allocator.
#pragma once

#include <cstdint>

#include "core/guest_abi.h"
#include "d3d8/com.h"
#include "d3d8/guest_memory.h"
#include "runtime/arena.h"
#include "runtime/heap.h"
#include "runtime/imports.h"
#include "runtime/win32/com.h"

namespace kavrin {

// Borrows the runtime's memory for one Direct3D call; errors are the arena's and heap's texts.
class GuestMemoryAdapter final : public GuestMemory {
 public:
  GuestMemoryAdapter(GuestArena& arena, GuestHeap& heap, VirtualAllocator& vmem)
      : arena_(arena), heap_(heap), vmem_(vmem) {}

  MemResult<std::span<const uint8_t>> slice(uint32_t address, uint64_t length) const override;
  MemResult<std::vector<uint8_t>> read_vec(uint32_t address, uint64_t length) const override;
  MemResult<Unit> read_into(uint32_t address, std::span<uint8_t> destination) const override;
  MemResult<uint32_t> read_u32(uint32_t address) const override;
  MemResult<int32_t> read_i32(uint32_t address) const override;
  MemResult<float> read_f32(uint32_t address) const override;
  MemResult<Unit> write_bytes(uint32_t address, std::span<const uint8_t> bytes) override;
  MemResult<Unit> write_u32(uint32_t address, uint32_t value) override;
  MemResult<Unit> write_i32(uint32_t address, int32_t value) override;
  MemResult<Unit> write_f32(uint32_t address, float value) override;
  MemResult<Unit> zero_bytes(uint32_t address, uint64_t length) override;
  MemResult<uint32_t> alloc_guest(uint64_t size, bool zero) override;
  MemResult<Unit> free_guest(uint32_t address) override;
  MemResult<std::pair<uint32_t, uint64_t>> reserve_region(uint64_t size) override;
  MemResult<Unit> release_region(uint32_t address, uint64_t length) override;
  bool watch_writes(uint32_t address, uint64_t length) override;
  std::optional<bool> is_written(uint32_t address, uint64_t length) const override;
  void unwatch_writes(uint32_t address, uint64_t length) override;

 private:
  GuestArena& arena_;
  GuestHeap& heap_;
  VirtualAllocator& vmem_;
};

// The six Direct3D interfaces, by interface id from 1, as the COM router serves them.
extern const win32::ComInterface* const kDirect3DInterfaces[kInterfaceCount];

// Replaces the null backend by the GLES one once a host window and a GL context can be had;
// never headless. hwnd 0 takes the first host window.
struct Win32State;
void create_graphics_backend(Win32State& w, uint32_t hwnd);

void Direct3DCreate8(HandlerResult& result, HandlerEnv& env, GuestContext& ctx);
// Presses and releases the scripted keys of the frame just presented.
void inject_script_keys(HandlerEnv& env);
void register_d3d8_handlers(ImportRegistry& registry);

}  // namespace kavrin
