// The COM interfaces the runtime hands to the guest (Direct3D 8, DirectSound, DirectInput): each
// described once as its name, its full 16-byte IID, its interface id and its rows in vtable order,
// a row being the method's name and its typed method. DirectSound and DirectInput methods have the
// Win32 handler shape, `this` the first argument; the Direct3D rows wrap the Direct3D library's
// typed methods. A vtable slot holds the numbered COM thunk of (interface id, slot), and one router
// runs the row a thunk names; a slot without a method traps with its name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/com_object.h"
#include "core/guest_map.h"
#include "core/guid.h"
#include "core/hresult.h"
#include "runtime/win32/handler.h"
#include "runtime/win32/table.h"

namespace kavrin::win32 {

struct ComRow {
  std::string_view name;
  ImportHandler handler = nullptr;  // none: the slot traps
  uint32_t words = 0;               // stack words the method pops, `this` included
};

struct ComInterface {
  std::string_view name;
  Guid iid;
  uint32_t id = 0;  // the number its thunks carry (core/guest_map.h)
  std::span<const ComRow> rows;
};

// A row bound to a typed method; its pops come from the signature.
template <auto F>
constexpr ComRow method(std::string_view name) {
  return ComRow{name, &stdcall_handler<F>, argument_words<F>()};
}
namespace detail {
// The words a method of type `Method` (a typed method's function type) pops.
template <typename Method>
constexpr uint32_t method_type_words() {
  return fixed_words_of(static_cast<typename Signature<Method*>::Params*>(nullptr));
}
}  // namespace detail

// A method that reads nothing and answers `kResult` (S_OK unless named), its type written as a
// typed method's: answers<uint32_t(Call&, uint32_t self, uint32_t flags)>("Initialize").
template <typename Method, uint32_t kResult = kSOk>
constexpr ComRow answers(std::string_view name) {
  constexpr uint32_t kWords = detail::method_type_words<Method>();
  return ComRow{name, &detail::fixed_stub<kWords, kResult>, kWords};
}
// A slot no method serves yet, typed as answers' rows are: calling it traps with
// "<interface>::<method>".
template <typename Method>
constexpr ComRow no_method(std::string_view name) {
  return ComRow{name, nullptr, detail::method_type_words<Method>()};
}

// Every interface the runtime serves; none for an id outside them.
const ComInterface* com_interface(uint32_t interface_id);
std::optional<std::string_view> com_interface_name(uint32_t interface_id);

// Runs the row of (interface id, slot) for a call through a COM thunk, or stops the thread with
// HostTrap (detail (interface id << 16) | slot): a ComCallTrap for a slot past the table or one
// without a method, the method's error as the thread's first error otherwise.
void com_call(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t slot) noexcept;

// A new guest object of the interface: a 4-byte heap block pointing at a vtable block of its own
// (core/com_object.h).
uint32_t create_com_object(Call& call, const ComInterface& iface);

Guid read_guid(const Call& call, uint32_t address);
void write_guid(const Call& call, uint32_t address, const Guid& g);

}  // namespace kavrin::win32
