#include "runtime/win32/com.h"

#include <cstring>

#include "runtime/win32/program.h"

namespace kavrin::win32 {

std::string com_slot_name(const ComInterface& iface, const ComRow& row) {
  std::string name(iface.name);
  name += "::";
  name += row.name;
  return name;
}

void register_com_interface(ImportRegistry& registry, const ComInterface& iface) {
  for (const ComRow& row : iface.rows) {
    if (row.handler == nullptr) continue;
    registry_insert(registry, ImportKey{std::string(kComDll), ImportName{com_slot_name(iface, row)}}, row.handler);
  }
}

namespace {

// The thunk of one slot; a slot without a method gets a thunk whose import has no handler, so
// the call traps naming it.
uint32_t slot_thunk(Call& call, const ComInterface& iface, const ComRow& row) {
  HandlerEnv& env = call.env;
  const ImportName name{com_slot_name(iface, row)};
  if (auto thunk = import_thunk_for(env.imports, env.import_keys, env.registry, kComDll, name)) return *thunk;
  if (row.handler != nullptr || env.imports.size() >= kMaxImports) {
    fail(RuntimeError::HandlerFailed{"no import thunk for " + name.name()});
  }
  const uint64_t index = env.imports.size();
  env.imports.push_back(ImportEntry{std::string(kComDll), name, nullptr});
  env.import_keys.emplace(ImportKey{std::string(kComDll), name}, index);
  return import_thunk_address(index);
}

}  // namespace

uint32_t create_com_object(Call& call, const ComInterface& iface) {
  const uint32_t vtable = heap_block(call, 4 * iface.rows.size());
  for (size_t i = 0; i < iface.rows.size(); ++i) {
    call.write_u32(vtable + 4 * static_cast<uint32_t>(i), slot_thunk(call, iface, iface.rows[i]));
  }
  const uint32_t object = heap_block(call, 4);
  call.write_u32(object, vtable);
  return object;
}

Guid read_guid(const Call& call, uint32_t address) {
  Guid g;
  auto bytes = call.read_bytes(address, g.size());
  std::memcpy(g.data(), bytes.data(), g.size());
  return g;
}

void write_guid(const Call& call, uint32_t address, const Guid& g) { call.write_bytes(address, g.data(), g.size()); }

}  // namespace kavrin::win32
