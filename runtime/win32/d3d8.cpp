#include "runtime/win32/d3d8.h"

namespace kavrin {

namespace {

// The Direct3D library supplies the methods; until it does every slot is empty.
bool has_method(uint32_t interface_id, uint32_t method) {
  if (interface_id < 1 || interface_id > kD3d8MethodTableSizes.size()) return false;
  if (method >= kD3d8MethodTableSizes[interface_id - 1]) return false;
  return false;
}

}  // namespace

void d3d8_com_call(HandlerEnv& env, GuestContext& ctx, uint32_t interface_id, uint32_t method) noexcept {
  if (!has_method(interface_id, method)) {
    ctx.exit_reason = static_cast<uint32_t>(ExitReason::HostTrap);
    ctx.exit_detail = (interface_id << 16) | (method & 0xFFFF);
    env.trap = ComCallTrap{interface_id, method};
    return;
  }
}

}  // namespace kavrin
