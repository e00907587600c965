// Guest COM objects of every API the runtime serves: a zero-filled guest heap block whose first
// word points at a vtable of COM thunks, followed by the API's own words. Direct3D objects share one
// vtable per interface and carry their handle and interface id; DirectSound and DirectInput objects
// are the pointer alone, each with a vtable block of its own. Nothing made here is ever freed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/guest_map.h"
#include "core/result.h"

namespace kavrin {

// An interface's one vtable, once made.
struct GuestVtable {
  uint32_t present = 0;  // 1 once made
  uint32_t address = 0;
};

// How an API lays out its objects.
struct ComObjectLayout {
  GuestVtable* shared_vtable = nullptr;  // the interface's cached vtable; none: a new one per object
  std::span<const uint32_t> words;       // the object's words after the vtable pointer
};

namespace detail {
inline std::vector<uint8_t> le_words(std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) store_le32(bytes.data() + 4 * i, words[i]);
  return bytes;
}
}  // namespace detail

// `memory` makes zero-filled guest heap blocks (`alloc(size)` -> Result<address, E>) and writes
// them (`write(address, bytes)` -> Result<Unit, E>); its errors come back as they are.

// A vtable of the interface's slots: slot i holds the COM thunk of (interface id, i).
template <typename Memory>
auto build_com_vtable(Memory& memory, uint32_t interface_id, uint32_t slots) -> decltype(memory.alloc(0)) {
  auto block = memory.alloc(uint64_t{slots} * 4);
  if (!block) return block;
  std::vector<uint32_t> thunks(slots);
  for (uint32_t i = 0; i < slots; ++i) thunks[i] = com_thunk_address(interface_id, i);
  auto written = memory.write(*block, detail::le_words(thunks));
  if (!written) return err(written.error());
  return block;
}

// A new object of the interface in the layout. A shared vtable is made first when absent and cached
// only once written whole; one made for an object whose own block then fails stays cached.
template <typename Memory>
auto build_com_object(Memory& memory, uint32_t interface_id, uint32_t slots, const ComObjectLayout& layout)
    -> decltype(memory.alloc(0)) {
  GuestVtable made{};
  GuestVtable& vtable = layout.shared_vtable != nullptr ? *layout.shared_vtable : made;
  if (vtable.present == 0) {
    auto block = build_com_vtable(memory, interface_id, slots);
    if (!block) return block;
    vtable = GuestVtable{1, *block};
  }
  std::vector<uint32_t> words{vtable.address};
  words.insert(words.end(), layout.words.begin(), layout.words.end());
  auto object = memory.alloc(uint64_t{words.size()} * 4);
  if (!object) return object;
  auto written = memory.write(*object, detail::le_words(words));
  if (!written) return err(written.error());
  return object;
}

}  // namespace kavrin
