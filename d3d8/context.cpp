#include "d3d8/context.h"

#include <cstdio>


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

namespace {

// The slot's row, when there is one and the call gives it enough words.
Result<const ComMethod*, std::string> row_for(uint32_t interface_id, uint32_t slot, size_t given) {
  std::span<const ComMethod> table = method_table(interface_id);
  const std::string name(interface_name(interface_id));
  if (slot >= table.size()) return err("unknown COM method " + name + "::#" + std::to_string(slot));
  const ComMethod& method = table[slot];
  if (given < method.words) {
    return err(name + "::" + std::string(method.name) + " expected " + std::to_string(method.words) + " args, got " +
               std::to_string(given));
  }
  return &method;
}

}  // namespace

MethodResult run_method(D3d8Context& ctx, GuestMemory& memory, uint32_t interface_id, uint32_t handle, uint32_t slot,
                        std::span<const uint32_t> words) {
  auto row = row_for(interface_id, slot, words.size());
  if (!row) return err(row.error());
  D3dCall call{ctx, memory, words[0], handle};
  return (*row)->invoke(call, words);
}

Result<ComReturn, ComFailure> dispatch_com_method(D3d8Context& ctx, GuestMemory& memory, uint32_t interface_id,
                                                  uint32_t slot, std::span<const uint32_t> words) {
  auto row = row_for(interface_id, slot, words.size());
  if (!row) return err(ComFailure{row.error()});
  const ComMethod& method = **row;
  std::string_view name = interface_name(interface_id);
  auto object = read_com_object(memory, words[0]);
  if (!object) return err(ComFailure{object.error()});
  if (object->interface_id != interface_id) {
    return err(ComFailure{"COM interface mismatch: vtable is " + std::string(name) + ", object is " +
                          std::string(interface_name(object->interface_id))});
  }
  D3dCall call{ctx, memory, words[0], object->handle};
  auto result = method.invoke(call, words);
  if (!result) return err(ComFailure{result.error()});
  if (ctx.trace) {
    std::fprintf(stderr, "[d3d8] %.*s::%.*s(this=0x%08x, ...) -> 0x%08x\n", int(name.size()), name.data(),
                 int(method.name.size()), method.name.data(), words[0], *result);
  }
  return ComReturn{*result, method.words};
}

}  // namespace kavrin
