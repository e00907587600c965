#include "d3d8/context.h"

#include <cstdio>

#include "d3d8/device.h"
#include "d3d8/direct3d8.h"

namespace kavrin {

namespace {

// Each interface's methods, in interface id order.
constexpr ComMethodHandler kHandlers[kInterfaceCount] = {
    d3d8_method, device_method, texture_method, surface_method, vertex_buffer_method, index_buffer_method,
};

}  // namespace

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

Result<ComReturn, ComFailure> dispatch_com_method(D3d8Context& ctx, GuestMemory& memory, uint32_t interface_id,
                                                  uint32_t slot, std::span<const uint32_t> words) {
  std::span<const ComMethod> table = method_table(interface_id);
  std::string_view name = interface_name(interface_id);
  if (slot >= table.size()) {
    return err(ComFailure{"unknown COM method " + std::string(name) + "::#" + std::to_string(slot)});
  }
  const ComMethod& method = table[slot];
  if (words.size() < method.words) {
    return err(ComFailure{std::string(name) + "::" + std::string(method.name) + " expected " +
                          std::to_string(method.words) + " args, got " + std::to_string(words.size())});
  }
  auto object = read_com_object(memory, words[0]);
  if (!object) return err(ComFailure{object.error()});
  if (object->interface_id != interface_id) {
    return err(ComFailure{"COM interface mismatch: vtable is " + std::string(name) + ", object is " +
                          std::string(interface_name(object->interface_id))});
  }
  auto result = kHandlers[interface_id - 1](ctx, memory, object->handle, slot, words);
  if (!result) return err(ComFailure{result.error()});
  if (ctx.trace) {
    std::fprintf(stderr, "[d3d8] %.*s::%.*s(this=0x%08x, ...) -> 0x%08x\n", int(name.size()), name.data(),
                 int(method.name.size()), method.name.data(), words[0], *result);
  }
  return ComReturn{*result, method.words};
}

}  // namespace kavrin
