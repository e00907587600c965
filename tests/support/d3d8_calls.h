// Direct3D methods called by interface and slot on the library alone, as the runtime's router
// calls them: the same rows (d3d8/com_rows.h), the same check of `this`. A slot past the table or
// fewer words than the method takes is an error text here, where the router would trap.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "d3d8/com_rows.h"
#include "d3d8/context.h"

namespace kavrin::test {

struct D3dRow {
  std::string_view name;
  MethodResult (*invoke)(D3dCall&, std::span<const uint32_t>) = nullptr;
  uint32_t words = 0;  // `this` included
};

struct D3dRows {
  template <auto F, uint32_t>
  static constexpr D3dRow row(std::string_view name) {
    return D3dRow{name, &invoke_method<F>, method_words<F>()};
  }
};

// The interface's rows in vtable order; empty outside 1 to 6.
inline std::span<const D3dRow> d3d8_rows(uint32_t interface_id) {
  static constexpr auto kDirect3D8 = kavrin::d3d8_rows<D3dRows, kIidDirect3D8>();
  static constexpr auto kDevice = kavrin::d3d8_rows<D3dRows, kIidDevice8>();
  static constexpr auto kTexture = kavrin::d3d8_rows<D3dRows, kIidTexture8>();
  static constexpr auto kSurface = kavrin::d3d8_rows<D3dRows, kIidSurface8>();
  static constexpr auto kVertexBuffer = kavrin::d3d8_rows<D3dRows, kIidVertexBuffer8>();
  static constexpr auto kIndexBuffer = kavrin::d3d8_rows<D3dRows, kIidIndexBuffer8>();
  switch (interface_id) {
    case kIidDirect3D8: return kDirect3D8;
    case kIidDevice8: return kDevice;
    case kIidTexture8: return kTexture;
    case kIidSurface8: return kSurface;
    case kIidVertexBuffer8: return kVertexBuffer;
    case kIidIndexBuffer8: return kIndexBuffer;
    default: return {};
  }
}

struct ComReturn {
  uint32_t result = 0;
  uint32_t words = 0;  // argument words to pop, `this` included
};

struct ComFailure {
  std::string message;
};

// The slot's row, when there is one and the call gives it enough words.
inline Result<const D3dRow*, std::string> d3d8_row(uint32_t interface_id, uint32_t slot, size_t given) {
  std::span<const D3dRow> rows = d3d8_rows(interface_id);
  const std::string name(interface_name(interface_id));
  if (slot >= rows.size()) return err("unknown COM method " + name + "::#" + std::to_string(slot));
  const D3dRow& row = rows[slot];
  if (given < row.words) {
    return err(name + "::" + std::string(row.name) + " expected " + std::to_string(row.words) + " args, got " +
               std::to_string(given));
  }
  return &row;
}

// The slot's method on the object with the handle, `this` being words[0]; no check of the object.
inline MethodResult run_method(D3d8Context& ctx, GuestMemory& memory, uint32_t interface_id, uint32_t handle,
                               uint32_t slot, std::span<const uint32_t> words) {
  auto row = d3d8_row(interface_id, slot, words.size());
  if (!row) return err(row.error());
  D3dCall call{ctx, memory, words[0], handle};
  return (*row)->invoke(call, words);
}

// The slot's method on the object `this` (words[0]) names, checked as the router checks it.
inline Result<ComReturn, ComFailure> dispatch_com_method(D3d8Context& ctx, GuestMemory& memory,
                                                         uint32_t interface_id, uint32_t slot,
                                                         std::span<const uint32_t> words) {
  auto row = d3d8_row(interface_id, slot, words.size());
  if (!row) return err(ComFailure{row.error()});
  auto handle = object_handle(memory, interface_id, words[0]);
  if (!handle) return err(ComFailure{handle.error()});
  D3dCall call{ctx, memory, words[0], *handle};
  auto result = (*row)->invoke(call, words);
  if (!result) return err(ComFailure{result.error()});
  return ComReturn{*result, (*row)->words};
}

}  // namespace kavrin::test
