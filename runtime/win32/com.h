// The COM interfaces the runtime hands to the guest (DirectSound, DirectInput): each described
// once as its name, its full 16-byte IID and its rows in vtable order, a row being the method's
// name and its typed method (the Win32 handler shape, `this` the first argument). The adapter
// derives argument reads, pops and result; one vtable builder makes the guest's vtables from
// the rows, and every slot is routed as an import of the pseudo-DLL `kComDll` named
// "<interface>::<method>", so a slot without a method traps with both names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guid.h"
#include "core/hresult.h"
#include "runtime/win32/handler.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

inline constexpr std::string_view kComDll = "__com__";

struct ComRow {
  std::string_view name;
  ImportHandler handler = nullptr;  // none: the slot traps
  uint32_t words = 0;               // stack words the method pops, `this` included
};

struct ComInterface {
  std::string_view name;
  Guid iid;
  std::span<const ComRow> rows;
};

// A row bound to a typed method; its pops come from the signature.
template <auto F>
constexpr ComRow method(std::string_view name) {
  return ComRow{name, &stdcall_handler<F>, argument_words<F>()};
}
// A method that reads nothing and answers `kResult` (S_OK unless named).
template <uint32_t kWords, uint32_t kResult = kSOk>
constexpr ComRow answers(std::string_view name) {
  return ComRow{name, &detail::fixed_stub<kWords, kResult>, kWords};
}
// A slot no method serves yet: calling it traps with "<interface>::<method>".
constexpr ComRow no_method(std::string_view name, uint32_t words) { return ComRow{name, nullptr, words}; }

// "<interface>::<method>", the import name a slot is routed under.
std::string com_slot_name(const ComInterface& iface, const ComRow& row);

// Registers every row that has a method under `kComDll`.
void register_com_interface(ImportRegistry& registry, const ComInterface& iface);

// A new guest object of the interface: a 4-byte heap block pointing at a fresh vtable of the
// interface's slots.
uint32_t create_com_object(Call& call, const ComInterface& iface);

Guid read_guid(const Call& call, uint32_t address);
void write_guid(const Call& call, uint32_t address, const Guid& g);

}  // namespace kavrin::win32
