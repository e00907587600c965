// A run's Direct3D 8 state made, and its handles handed out.
#include "d3d8/context.h"

namespace kavrin {

D3d8Context d3d8_context_new(std::unique_ptr<GraphicsBackend> backend) {
  D3d8Context ctx;
  ctx.backend = std::move(backend);
  return ctx;
}

uint32_t take_handle(D3d8Context& ctx) {
  uint32_t handle = ctx.next_handle;
  ctx.next_handle = handle == 0xFFFFFFFF ? 1 : handle + 1;
  return handle;
}

}  // namespace kavrin
