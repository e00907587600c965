// The Direct3D 8 state of a run: every object by handle, the guest vtables, the graphics backend
// and reusable scratch buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "d3d8/backend.h"
#include "d3d8/com.h"
#include "d3d8/guest_memory.h"
#include "d3d8/records.h"
#include "d3d8/types.h"

namespace kavrin {

struct Direct3D8Record {
  std::vector<DisplayMode> modes;
  uint32_t ref_count = 1;
  uint32_t guest_object = 0;
};

struct D3d8Context {
  std::vector<uint8_t> up_vertex_bytes;
  std::vector<uint8_t> up_index_bytes;
  std::vector<uint8_t> readback_bytes;
  std::vector<uint8_t> convert_bytes;
  GuestVtableCache guest_vtables{};
  std::unique_ptr<GraphicsBackend> backend;
  std::unordered_map<uint32_t, Direct3D8Record> direct3d_objects;
  std::unordered_map<uint32_t, DeviceRecord> devices;
  std::unordered_map<uint32_t, SurfaceRecord> surfaces;
  std::unordered_map<uint32_t, TextureRecord> textures;
  std::unordered_map<uint32_t, BufferRecord> vertex_buffers;
  std::unordered_map<uint32_t, BufferRecord> index_buffers;
  uint32_t next_handle = 1;
  bool trace = false;

  D3d8Context() = default;
  D3d8Context(D3d8Context&&) = default;
  D3d8Context& operator=(D3d8Context&&) = default;
  // The backend goes first: its teardown may still need the GL objects' owners alive.
  ~D3d8Context() { backend.reset(); }
};

D3d8Context d3d8_context_new(std::unique_ptr<GraphicsBackend> backend);

// One counter for every kind of object; 0 is never a handle.
uint32_t take_handle(D3d8Context& ctx);

// A scratch buffer lent out of the context for one call; its capacity goes back afterwards.
class ScratchLoan {
 public:
  explicit ScratchLoan(std::vector<uint8_t>& slot) : slot_(slot), bytes(std::move(slot)) { slot_.clear(); }
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
  ~ScratchLoan() { slot_ = std::move(bytes); }

 private:
  std::vector<uint8_t>& slot_;

 public:
  std::vector<uint8_t> bytes;
};

}  // namespace kavrin
