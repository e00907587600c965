// The COM router: interfaces by id, and the row a COM thunk names run or trapped by name.
#include "runtime/win32/com.h"

#include <array>
#include <cstring>

#include "runtime/win32/d3d8.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/dsound.h"
#include "runtime/win32/program.h"

namespace kavrin::win32 {

namespace {

// Resolves a call on a guest COM object to a host method. com_call looks up the interface by id
// and the row by slot, then either runs the handler or stops the thread and records a trap.
// create_com_object builds the guest side from the same rows, so row order decides which method a
// slot reaches. The id table is built on first use and only read afterwards.
constexpr uint32_t kIdLimit = kComIdsDirectInput + 16;

// Interfaces by id; made once, read by every call after.
const std::array<const ComInterface*, kIdLimit>& interfaces_by_id() {
  // Ids without an interface stay null. The fill loops index unchecked, so each interface id must
  // be below kIdLimit.
  static const std::array<const ComInterface*, kIdLimit> table = [] {
    std::array<const ComInterface*, kIdLimit> by_id{};
    for (const ComInterface* iface : kDirect3DInterfaces) by_id[iface->id] = iface;
    for (const ComInterface* iface : dsound::kSoundInterfaces) by_id[iface->id] = iface;
    for (const ComInterface* iface : dinput8::kInputInterfaces) by_id[iface->id] = iface;
    return by_id;
  }();
  return table;
}

void stop_com_call(GuestContext& ctx, uint32_t interface_id, uint32_t slot) {
  // Interface 0x12 with slot 3 becomes 0x00120003; the mask keeps a large slot from spilling into
  // the interface half.
  stop_thread(ctx, ExitReason::HostTrap, (interface_id << 16) | (slot & 0xFFFF));
}

}  // namespace

const ComInterface* com_interface(uint32_t interface_id) {
  return interface_id < kIdLimit ? interfaces_by_id()[interface_id] : nullptr;
}

std::optional<std::string_view> com_interface_name(uint32_t interface_id) {
  const ComInterface* iface = com_interface(interface_id);
  if (iface == nullptr) return std::nullopt;
  return iface->name;
}

void com_call(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t slot) noexcept {
  try {
    const ComInterface* iface = com_interface(interface_id);
    if (iface == nullptr || slot >= iface->rows.size()) {
      stop_com_call(ctx, interface_id, slot);
      env.trap = ComCallTrap{interface_id, slot};
      return;
    }
    const ComRow& row = iface->rows[slot];
    if (row.handler == nullptr) {
      // The thread is stopped before the name is built, so the stop holds even if allocating the
      // string throws.
      stop_com_call(ctx, interface_id, slot);
      env.trap = ComCallTrap{interface_id, slot, std::string(iface->name) + "::" + std::string(row.name)};
      return;
    }
    run_handler(env, ctx, (interface_id << 16) | (slot & 0xFFFF), row.handler);
  } catch (...) {
    // Nothing may unwind into generated code.
    stop_com_call(ctx, interface_id, slot);
  }
}

uint32_t create_com_object(Call& call, const ComInterface& iface) {
  // Adapts the call to the allocate and write interface build_com_object expects. Failures stop
  // the call instead of coming back as error values, which is why the result below is dereferenced
  // without a check.
  struct Blocks {
    Call& call;
    // A full heap or a write fault stops the call, as in any handler.
    Result<uint32_t, RuntimeError> alloc(uint64_t size) { return heap_block(call, size); }
    Result<Unit, RuntimeError> write(uint32_t address, std::span<const uint8_t> bytes) {
      call.write_bytes(address, bytes.data(), bytes.size());
      return Unit{};
    }
  } blocks{call};
  return *build_com_object(blocks, iface.id, static_cast<uint32_t>(iface.rows.size()), ComObjectLayout{});
}

Guid read_guid(const Call& call, uint32_t address) {
  Guid g;
  // The bytes are copied in guest memory order, with no swapping of the GUID's fields.
  auto bytes = call.read_bytes(address, g.size());
  std::memcpy(g.data(), bytes.data(), g.size());
  return g;
}

void write_guid(const Call& call, uint32_t address, const Guid& g) { call.write_bytes(address, g.data(), g.size()); }

}  // namespace kavrin::win32
