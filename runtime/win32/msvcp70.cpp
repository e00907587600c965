// The few msvcp70 basic_string members the game imports, over the guest heap.
#include <algorithm>
#include <cstring>

#include "runtime/heap.h"
#include "runtime/registry.h"
#include "runtime/win32/mod.h"

namespace kavrin {
namespace {

constexpr uint32_t kInlineCapacity = 15;
constexpr uint64_t kStringLimit = 65536;

Result<Unit, RuntimeError> write_u32(GuestArena& arena, uint32_t address, uint32_t value) {
  auto ok = arena_check_writable(arena, address, 4);
  if (!ok) return err(RuntimeError::from_arena(ok.error()));
  std::memcpy(arena.host(address), &value, 4);
  return Unit{};
}

Result<Unit, RuntimeError> write_bytes(GuestArena& arena, uint32_t address, const void* bytes, size_t n) {
  if (n == 0) return Unit{};
  auto ok = arena_check_writable(arena, address, n);
  if (!ok) return err(RuntimeError::from_arena(ok.error()));
  std::memcpy(arena.host(address), bytes, n);
  return Unit{};
}

Result<uint32_t, RuntimeError> read_u32(const GuestArena& arena, uint32_t address) {
  auto v = arena_read_u32(arena, address);
  if (!v) return err(RuntimeError::from_arena(v.error()));
  return *v;
}

void finish(HandlerResult& result, HandlerEnv& env, GuestContext& ctx, uint32_t pops, uint32_t eax) {
  auto r = stdcall_return(ctx, env.arena, pops, eax);
  if (!r) result.fail(r.error());
}

}  // namespace

Result<Unit, RuntimeError> write_guest_std_string(HandlerEnv& env, uint32_t self, std::string_view bytes) {
  GuestArena& arena = env.arena;
  uint32_t n = static_cast<uint32_t>(bytes.size());
  if (auto r = write_u32(arena, self, 0); !r) return r;
  if (n <= kInlineCapacity) {
    uint8_t inline_buf[16] = {};
    std::memcpy(inline_buf, bytes.data(), n);
    if (auto r = write_bytes(arena, self + 4, inline_buf, 16); !r) return r;
    if (auto r = write_u32(arena, self + 20, n); !r) return r;
    return write_u32(arena, self + 24, kInlineCapacity);
  }
  uint64_t size = 16;
  while (size <= n) size <<= 1;
  auto block = heap_alloc(env.heap, arena, size, false);
  if (block && *block != 0) {
    if (auto r = write_bytes(arena, *block, bytes.data(), n); !r) return r;
    uint8_t nul = 0;
    if (auto r = write_bytes(arena, *block + n, &nul, 1); !r) return r;
    if (auto r = write_u32(arena, self + 4, *block); !r) return r;
    if (auto r = write_u32(arena, self + 20, n); !r) return r;
    return write_u32(arena, self + 24, static_cast<uint32_t>(size - 1));
  }
  // Out of guest heap: the string is made empty rather than failing the call.
  uint8_t nul = 0;
  if (auto r = write_bytes(arena, self + 4, &nul, 1); !r) return r;
  if (auto r = write_u32(arena, self + 20, 0); !r) return r;
  return write_u32(arena, self + 24, kInlineCapacity);
}

Result<std::string, RuntimeError> read_guest_std_string(HandlerEnv& env, uint32_t self) {
  auto size = read_u32(env.arena, self + 20);
  if (!size) return err(size.error());
  auto capacity = read_u32(env.arena, self + 24);
  if (!capacity) return err(capacity.error());
  uint32_t chars = self + 4;
  if (*capacity > kInlineCapacity) {
    auto pointer = read_u32(env.arena, self + 4);
    if (!pointer) return err(pointer.error());
    chars = *pointer;
  }
  if (*size == 0 || chars == 0) return std::string();
  uint64_t n = std::min<uint64_t>(*size, kStringLimit);
  auto bytes = arena_slice(env.arena, chars, n);
  if (!bytes) return err(RuntimeError::from_arena(bytes.error()));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void basic_string_from_cstr(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  uint32_t self = ctx.gpr[kEcx];
  auto source = stack_arg(ctx, env.arena, 0);
  if (!source) return result.fail(source.error());
  std::string text;
  if (*source != 0) {
    auto read = arena_read_cstr(env.arena, *source, kStringLimit);
    if (!read) return result.fail(read.error());
    text = std::move(*read);
  }
  if (auto w = write_guest_std_string(env, self, text); !w) return result.fail(w.error());
  finish(result, env, ctx, 1, self);
}

void basic_string_copy(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  uint32_t self = ctx.gpr[kEcx];
  auto source = stack_arg(ctx, env.arena, 0);
  if (!source) return result.fail(source.error());
  std::string text;
  if (*source != 0) {
    auto read = read_guest_std_string(env, *source);
    if (!read) return result.fail(read.error());
    text = std::move(*read);
  }
  if (auto w = write_guest_std_string(env, self, text); !w) return result.fail(w.error());
  finish(result, env, ctx, 1, self);
}

void basic_string_destroy(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  uint32_t self = ctx.gpr[kEcx];
  auto capacity = read_u32(env.arena, self + 24);
  if (!capacity) return result.fail(capacity.error());
  if (*capacity > kInlineCapacity) {
    auto pointer = read_u32(env.arena, self + 4);
    if (!pointer) return result.fail(pointer.error());
    if (*pointer != 0 && env.heap.allocated.count(*pointer) != 0) {
      auto freed = heap_free(env.heap, env.arena, *pointer);
      if (!freed) return result.fail(RuntimeError::heap(freed.error().message()));
    }
  }
  if (auto w = write_u32(env.arena, self + 20, 0); !w) return result.fail(w.error());
  if (auto w = write_u32(env.arena, self + 24, kInlineCapacity); !w) return result.fail(w.error());
  finish(result, env, ctx, 0, self);
}

void basic_string_less(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto left_address = stack_arg(ctx, env.arena, 0);
  if (!left_address) return result.fail(left_address.error());
  auto right_address = stack_arg(ctx, env.arena, 1);
  if (!right_address) return result.fail(right_address.error());
  auto left = read_guest_std_string(env, *left_address);
  if (!left) return result.fail(left.error());
  auto right = read_guest_std_string(env, *right_address);
  if (!right) return result.fail(right.error());
  const auto& a = *left;
  const auto& b = *right;
  bool less = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
  finish(result, env, ctx, 0, less ? 1 : 0);
}

}  // namespace kavrin
