// The shape of an import handler: a C++ function named after the Windows function, with typed
// parameters and a typed result, e.g.
//
//   uint32_t GetModuleHandleA(Call& call, PathA name);
//   uint32_t HeapAlloc(Call& call, uint32_t heap, uint32_t flags, uint32_t bytes);
//   double sqrt(Call& call, double x);
//
// One adapter per calling convention (`stdcall_handler`, `cdecl_handler`) reads the arguments
// from the guest stack, calls the function, writes the result (EAX; EDX:EAX for 64-bit results;
// the x87 stack for double) and pops the return address and, for stdcall, the argument words.
// A guest memory error raised inside (`GuestFault`, thrown by the accessors below) or any other
// handler error (`HandlerFault`) stops the calling thread with HostTrap.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/guest_abi.h"
#include "core/guest_ptr.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/imports.h"
#include "runtime/options.h"

namespace kavrin::win32 {

// A guest memory error inside a handler; the adapter stops the thread with it.
struct GuestFault {
  ArenaError error;
};
// Any other error of a handler (heap, callback, broken invariant); the thread stops with it.
struct HandlerFault {
  RuntimeError error;
};

[[noreturn]] inline void fault(const ArenaError& e) { throw GuestFault{e}; }
[[noreturn]] inline void fail(RuntimeError e) { throw HandlerFault{std::move(e)}; }

// The value of a guest memory operation, or the thread's stop.
template <typename T>
T checked(Result<T, ArenaError> r) {
  if (!r) fault(r.error());
  return std::move(*r);
}
inline void checked(const Result<Unit, ArenaError>& r) {
  if (!r) fault(r.error());
}
template <typename T>
T checked(Result<T, RuntimeError> r) {
  if (!r) fail(r.error());
  return std::move(*r);
}

[[noreturn]] inline void refuse_shared_state() { fail(RuntimeError::HandlerFailed{std::string(kUnlockedRefusal)}); }

// Whether the guest page of `address` is committed (never in the null guard): all a range within
// one page needs. Bitmap words are read whole, as the locked side writes them.
[[gnu::always_inline]] inline bool page_committed(const GuestArena& arena, uint32_t address) {
  return address >= kNullGuardEnd &&
         ((__atomic_load_n(&arena.committed[address >> 18], __ATOMIC_RELAXED) >> ((address >> 12) & 63)) & 1) != 0;
}

// The run's options, as every area may read them.
const RuntimeOptions& options_of(const Win32State& state);

// What a handler works with: the handler environment and the calling thread's context.
struct Call {
  HandlerEnv& env;
  GuestContext& ctx;

  // What other threads share is refused to a handler that runs without the state lock.
  Win32State& state() const { return shared(env.win32); }
  GuestArena& arena() const { return env.arena; }
  GuestHeap& heap() const { return env.heap; }  // locks itself
  uint64_t thread_id() const { return env.thread_id; }

  uint32_t last_error() const { return shared(env.last_error); }
  void set_last_error(uint32_t code) const { shared(env.last_error) = code; }

  // This thread stops after the call (Halt), as after ExitProcess.
  void halt(uint32_t detail) const {
    stop_thread(ctx, ExitReason::Halt, detail);
  }

  uint32_t read_u32(uint32_t address) const { return checked(arena_read_u32(env.arena, address)); }
  std::span<const uint8_t> read_bytes(uint32_t address, uint64_t length) const {
    return checked(arena_slice(env.arena, address, length));
  }
  std::string read_cstr(uint32_t address, uint64_t limit) const {
    return checked(arena_read_cstr(env.arena, address, limit));
  }
  void check_writable(uint32_t address, uint64_t length) const {
    checked(arena_check_writable(env.arena, address, length));
  }
  // Each write checks its whole range before the first byte changes.
  void write_bytes(uint32_t address, const void* bytes, uint64_t length) const {
    if (length == 0) return;
    check_writable(address, length);
    std::memcpy(env.arena.host(address), bytes, length);
  }
  void write_u32(uint32_t address, uint32_t value) const { write_bytes(address, &value, 4); }
  void write_cstr(uint32_t address, std::string_view text) const {
    checked(arena_write_cstr(env.arena, address, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  }
  void zero(uint32_t address, uint64_t length) const { checked(arena_zero(env.arena, address, length)); }

  template <typename T>
  T& shared(T& value) const {
    if (env.unlocked) refuse_shared_state();
    return value;
  }
};

// ---- Parameter types --------------------------------------------------------------------------

// A guest pointer to a T (a Windows structure of structs.h, a u32 cell, ...): `Ptr<T>` of
// core/guest_ptr.h, read and written through the Call.

// A guest C string, read whole up to its zero byte, which must lie within kLimit bytes.
template <uint64_t kLimit>
struct Str {
  static constexpr uint64_t limit = kLimit;
  uint32_t address = 0;

  bool null() const { return address == 0; }
  std::string read(const Call& call) const { return call.read_cstr(address, kLimit); }
};
using PathA = Str<512>;      // kernel32 names and paths
using LstrA = Str<4096>;     // lstr* strings and debug output
using CrtStr = Str<65536>;   // msvcrt strings

// The object pointer of a thiscall method, from ECX; takes no stack word.
struct This {
  uint32_t address = 0;
};

// Where the variadic arguments begin on the guest stack (after the fixed ones); takes no word.
struct VarArgs {
  uint32_t address = 0;
};

// The result of a handler that has set EIP, ESP and EAX itself (longjmp): the adapter pops
// nothing and writes no result.
struct Jumped {};

// ---- The adapters -----------------------------------------------------------------------------

template <typename T>
struct ArgTraits;
template <>
struct ArgTraits<uint32_t> {
  static constexpr uint32_t words = 1;
  static uint32_t from(const Call&, const uint32_t* w) { return w[0]; }
};
template <>
struct ArgTraits<int32_t> {
  static constexpr uint32_t words = 1;
  static int32_t from(const Call&, const uint32_t* w) { return static_cast<int32_t>(w[0]); }
};
template <>
struct ArgTraits<uint64_t> {
  static constexpr uint32_t words = 2;
  static uint64_t from(const Call&, const uint32_t* w) { return uint64_t{w[0]} | uint64_t{w[1]} << 32; }
};
template <>
struct ArgTraits<double> {
  static constexpr uint32_t words = 2;
  static double from(const Call&, const uint32_t* w) {
    uint64_t bits = uint64_t{w[0]} | uint64_t{w[1]} << 32;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
};
template <typename T>
struct ArgTraits<Ptr<T>> {
  static constexpr uint32_t words = 1;
  static Ptr<T> from(const Call&, const uint32_t* w) { return Ptr<T>{w[0]}; }
};
template <uint64_t kLimit>
struct ArgTraits<Str<kLimit>> {
  static constexpr uint32_t words = 1;
  static Str<kLimit> from(const Call&, const uint32_t* w) { return Str<kLimit>{w[0]}; }
};
template <>
struct ArgTraits<This> {
  static constexpr uint32_t words = 0;
  static This from(const Call& call, const uint32_t*) { return This{call.ctx.gpr[kEcx]}; }
};

namespace detail {

template <typename F>
struct Signature;
template <typename R, typename... Args>
struct Signature<R (*)(Call&, Args...)> {
  using Result = R;
  using Params = std::tuple<Args...>;
  static constexpr uint32_t fixed_words = (0u + ... + ArgTraits<std::remove_cvref_t<Args>>::words);
};

template <typename T>
constexpr bool is_varargs = std::is_same_v<std::remove_cvref_t<T>, VarArgs>;

// Reads the parameters in order; VarArgs (last) gets the address after the fixed words.
template <typename... Args>
[[gnu::always_inline]] inline std::tuple<std::remove_cvref_t<Args>...> read_params(const Call& call,
                                                                                   std::tuple<Args...>*,
                                                                                   bool committed) {
  constexpr uint32_t kWords = (0u + ... + [] {
    if constexpr (is_varargs<Args>) {
      return 0u;
    } else {
      return ArgTraits<std::remove_cvref_t<Args>>::words;
    }
  }());
  uint32_t words[kWords == 0 ? 1 : kWords] = {};
  if constexpr (kWords > 0) {
    // One check for the whole block; word by word only to name the failing word.
    const uint64_t first = uint64_t{call.ctx.gpr[kEsp]} + 4;
    if (committed || (first + 4 * kWords <= kGuestSpaceSize &&
                      arena_is_committed(call.env.arena, static_cast<uint32_t>(first), 4 * kWords))) {
      // Word by word: the guest stored them so, and a wider load would wait for those stores.
      const uint8_t* at = call.env.arena.host(static_cast<uint32_t>(first));
      for (uint32_t i = 0; i < kWords; ++i) std::memcpy(&words[i], at + 4 * i, 4);
    } else {
      for (uint32_t i = 0; i < kWords; ++i) words[i] = checked(stack_arg(call.ctx, call.env.arena, i));
    }
  }
  uint32_t at = 0;
  [[maybe_unused]] auto one = [&]<typename A>(std::type_identity<A>) -> A {
    if constexpr (is_varargs<A>) {
      return VarArgs{call.ctx.gpr[kEsp] + 4 + 4 * kWords};
    } else {
      A value = ArgTraits<A>::from(call, words + at);
      at += ArgTraits<A>::words;
      return value;
    }
  };
  return std::tuple<std::remove_cvref_t<Args>...>{one(std::type_identity<std::remove_cvref_t<Args>>{})...};
}

// F on the read parameters, in line (a lambda through std::apply stays a call of its own).
template <auto F, typename Params, size_t... I>
[[gnu::always_inline]] inline decltype(auto) apply_params(Call& call, Params& params, std::index_sequence<I...>) {
  return F(call, std::get<I>(params)...);
}

template <typename... Args>
constexpr uint32_t fixed_words_of(std::tuple<Args...>*) {
  return (0u + ... + [] {
    if constexpr (is_varargs<Args>) {
      return 0u;
    } else {
      return ArgTraits<std::remove_cvref_t<Args>>::words;
    }
  }());
}

// Pushes a double onto the calling thread's x87 stack.
inline void push_x87(GuestContext& ctx, double value) {
  ctx.x87_top = (ctx.x87_top - 1) & 7;
  ctx.x87_regs[ctx.x87_top] = value;
}

template <typename R>
void set_result(GuestContext& ctx, const R& value) {
  if constexpr (std::is_same_v<R, double>) {
    push_x87(ctx, value);
  } else if constexpr (std::is_same_v<R, uint64_t> || std::is_same_v<R, int64_t>) {
    ctx.gpr[kEax] = static_cast<uint32_t>(static_cast<uint64_t>(value));
    ctx.gpr[kEdx] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
  } else {
    static_assert(std::is_integral_v<R> && sizeof(R) <= 4, "handler result: 32-bit integer, u64 or double");
    ctx.gpr[kEax] = static_cast<uint32_t>(value);
  }
}

// stdcall_return, with the usual case (a committed return slot, a pop that stays below 4 GiB)
// decided in line; anything else goes to it for the same answer and error.
[[gnu::always_inline]] inline void return_to_caller(GuestContext& ctx, const GuestArena& arena, uint32_t pops,
                                                    uint32_t eax) {
  const uint32_t esp = ctx.gpr[kEsp];
  const uint64_t next = uint64_t{esp} + 4 + 4 * uint64_t{pops};
  if (next < kGuestSpaceSize && arena_is_committed(arena, esp, 4)) {
    std::memcpy(&ctx.eip, arena.host(esp), 4);
    ctx.gpr[kEsp] = static_cast<uint32_t>(next);
    ctx.gpr[kEax] = eax;
    return;
  }
  checked(stdcall_return(ctx, arena, pops, eax));
}

// The return slot and the argument words, when they lie in one page: that page's bit, tested
// before the call for the arguments and again after it for the return slot.
struct StackPage {
  uint32_t esp;
  bool one_page;

  StackPage(uint32_t esp_now, uint32_t words)
      : esp(esp_now), one_page(esp_now % kGuestPageSize <= kGuestPageSize - 4 - 4 * words) {}
  bool committed(const GuestArena& arena) const { return one_page && page_committed(arena, esp); }
};

// return_to_caller, knowing the call began with ESP at `page`.
[[gnu::always_inline]] inline void return_from(GuestContext& ctx, const GuestArena& arena, const StackPage& page,
                                               uint32_t pops, uint32_t eax) {
  if (ctx.gpr[kEsp] == page.esp && page.committed(arena)) {
    std::memcpy(&ctx.eip, arena.host(page.esp), 4);
    ctx.gpr[kEsp] = page.esp + 4 + 4 * pops;
    ctx.gpr[kEax] = eax;
    return;
  }
  return_to_caller(ctx, arena, pops, eax);
}

// Reads the arguments, calls F and returns to the caller; a guest memory error or a handler error
// leaves as GuestFault or HandlerFault.
template <auto F, bool kCalleePops>
[[gnu::always_inline]] inline void call_adapted(HandlerEnv& env, GuestContext& ctx) {
  using Sig = Signature<decltype(F)>;
  using R = typename Sig::Result;
  constexpr uint32_t kWords = fixed_words_of(static_cast<typename Sig::Params*>(nullptr));
  constexpr uint32_t kPops = kCalleePops ? kWords : 0;
  Call call{env, ctx};
  const StackPage page(ctx.gpr[kEsp], kWords);
  auto params = read_params(call, static_cast<typename Sig::Params*>(nullptr), page.committed(env.arena));
  constexpr auto kOrder = std::make_index_sequence<std::tuple_size_v<decltype(params)>>{};
  if constexpr (std::is_same_v<R, Jumped>) {
    apply_params<F>(call, params, kOrder);
  } else if constexpr (std::is_void_v<R>) {
    apply_params<F>(call, params, kOrder);
    return_from(ctx, env.arena, page, kPops, ctx.gpr[kEax]);
  } else {
    R value = apply_params<F>(call, params, kOrder);
    const uint32_t eax = ctx.gpr[kEax];
    return_from(ctx, env.arena, page, kPops, eax);
    set_result(ctx, value);
  }
}

template <auto F, bool kCalleePops>
[[gnu::always_inline]] inline void adapt(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  try {
    call_adapted<F, kCalleePops>(env, ctx);
  } catch (const GuestFault& f) {
    result.fail(f.error);
  } catch (HandlerFault& f) {
    result.fail(std::move(f.error));
  }
}

}  // namespace detail

// Argument words a handler reads (the stdcall pop count).
template <auto F>
constexpr uint32_t argument_words() {
  using Sig = detail::Signature<decltype(F)>;
  return detail::fixed_words_of(static_cast<typename Sig::Params*>(nullptr));
}

// A zeroed guest heap block; a full heap stops the call with the heap's error.
inline uint32_t heap_block(Call& call, uint64_t size) {
  auto block = heap_alloc(call.heap(), call.arena(), size, true);
  if (!block) fail(RuntimeError::Heap{block.error()});
  return *block;
}

// The import row entry of an unlocked handler F: its adapter in line (table.h).
template <auto F, bool kCalleePops>
KAVRIN_SERVICE_ABI void typed_import_entry(GuestContext* ctx, uint32_t index) noexcept;

// The adapters, as import handlers.
template <auto F>
void stdcall_handler(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  detail::adapt<F, true>(result, env, ctx);
}
template <auto F>
void cdecl_handler(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  detail::adapt<F, false>(result, env, ctx);
}

}  // namespace kavrin::win32

// Handlers live in one namespace per DLL, with the shape's names at hand.
namespace kavrin::kernel32 {
using namespace kavrin::win32;
}
namespace kavrin::msvcrt {
using namespace kavrin::win32;
}
namespace kavrin::user32 {
using namespace kavrin::win32;
}
namespace kavrin::gdi32 {
using namespace kavrin::win32;
}
namespace kavrin::advapi32 {
using namespace kavrin::win32;
}
namespace kavrin::msvcp70 {
using namespace kavrin::win32;
}
