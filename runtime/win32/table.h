// Rows of the per-DLL handler tables: a Windows export name bound to a typed handler (through
// its calling convention's adapter), to a shared stub, or to a data cell; or listed without a
// handler yet, in which case registration skips it and the import traps at its first call.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>

#include "runtime/imports.h"
#include "runtime/runtime.h"
#include "runtime/win32/handler.h"

namespace kavrin::win32 {

enum class Convention : uint8_t { Stdcall, Cdecl };

// A shared stub: pops a fixed number of words, answers a fixed EAX (or ECX for `stub_return_this`).
struct Stub {
  std::string_view name;
  ImportHandler handler;
  Convention convention;
  uint32_t pops;
};

struct Row {
  std::string_view name;
  ImportHandler handler = nullptr;  // none: a data import
  DataImport data = nullptr;
  const Stub* stub = nullptr;
  Convention convention = Convention::Stdcall;
  uint32_t pops = 0;  // argument words popped by the callee
  bool unlocked = false;  // needs neither the state lock nor the frame (ImportRegistry::unlocked)
  Service1 entry = nullptr;  // an unlocked row's import row entry
};

template <auto F>
constexpr Row stdcall(std::string_view name) {
  return Row{name, &stdcall_handler<F>, nullptr, nullptr, Convention::Stdcall, argument_words<F>()};
}

template <auto F>
constexpr Row cdecl(std::string_view name) {
  return Row{name, &cdecl_handler<F>, nullptr, nullptr, Convention::Cdecl, 0};
}

constexpr Row stub(std::string_view name, const Stub& s) {
  return Row{name, s.handler, nullptr, &s, s.convention, s.pops};
}

// A row whose handler reads and writes only its arguments and guest memory: it runs without the
// state lock, and generated code reaches it through `entry`, which calls it directly.
constexpr Row unlocked(Row row, Service1 entry) {
  row.unlocked = true;
  row.entry = entry;
  return row;
}
template <auto F>
constexpr Row unlocked_cdecl(std::string_view name) {
  return unlocked(cdecl<F>(name), &typed_import_entry<F, false>);
}
template <auto F>
constexpr Row unlocked_stdcall(std::string_view name) {
  return unlocked(stdcall<F>(name), &typed_import_entry<F, true>);
}

constexpr Row data(std::string_view name, DataImport make) {
  return Row{name, nullptr, make, nullptr, Convention::Cdecl, 0};
}

namespace detail {

// A typed entry's call that raised, recorded as run_handler records it; called in its catch block.
[[gnu::noinline, gnu::cold]] void typed_entry_failed(HandlerEnv& env, GuestContext& ctx, uint32_t index) noexcept;

// invoke_unlocked's work with F's adapter in line and no result object made: an error is caught
// as it leaves.
template <auto F, bool kCalleePops>
[[gnu::always_inline]] inline void run_typed_entry(GuestContext* ctx, uint32_t index) {
  HandlerEnv* env = unlocked_env_of(ctx);
  if (env == nullptr) [[unlikely]] {
    call_import(ctx, index);
    return;
  }
  // Made at load: only the pointer changes.
  g_last_import.current = static_cast<const LastImportText*>(ctx->services->import_rows[index].data);
  env->unlocked = true;
  try {
    call_adapted<F, kCalleePops>(*env, *ctx);
  } catch (...) {
    typed_entry_failed(*env, *ctx, index);
  }
}

}  // namespace detail

template <auto F, bool kCalleePops>
KAVRIN_SERVICE_ABI void typed_import_entry(GuestContext* ctx, uint32_t index) noexcept {
  detail::run_typed_entry<F, kCalleePops>(ctx, index);
}

// Inserts every row under `dll` (lower case), in table order.
void register_table(ImportRegistry& registry, std::string_view dll, std::span<const Row> rows);

namespace detail {

template <uint32_t kPops, uint32_t kEax>
void fixed_stub(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto r = stdcall_return(ctx, env.arena, kPops, kEax);
  if (!r) result.fail(r.error());
}

// thiscall methods without arguments that answer their object.
inline void return_this(HandlerResult& result, HandlerEnv& env, GuestContext& ctx) {
  auto r = stdcall_return(ctx, env.arena, 0, ctx.gpr[kEcx]);
  if (!r) result.fail(r.error());
}

}  // namespace detail

// The shared stubs: no argument is read, nothing but EIP, ESP and EAX changes.
inline constexpr Stub stub_ret0_1arg{"stub_ret0_1arg", detail::fixed_stub<1, 0>, Convention::Stdcall, 1};
inline constexpr Stub stub_ret1_1arg{"stub_ret1_1arg", detail::fixed_stub<1, 1>, Convention::Stdcall, 1};
inline constexpr Stub stub_ret0_2args{"stub_ret0_2args", detail::fixed_stub<2, 0>, Convention::Stdcall, 2};
inline constexpr Stub stub_ret1_2args{"stub_ret1_2args", detail::fixed_stub<2, 1>, Convention::Stdcall, 2};
inline constexpr Stub stub_ret0_3args{"stub_ret0_3args", detail::fixed_stub<3, 0>, Convention::Stdcall, 3};
inline constexpr Stub stub_ret0_4args{"stub_ret0_4args", detail::fixed_stub<4, 0>, Convention::Stdcall, 4};
inline constexpr Stub stub_ret0_5args{"stub_ret0_5args", detail::fixed_stub<5, 0>, Convention::Stdcall, 5};
inline constexpr Stub stub_ret0_6args{"stub_ret0_6args", detail::fixed_stub<6, 0>, Convention::Stdcall, 6};
inline constexpr Stub stub_cdecl_ret0{"stub_cdecl_ret0", detail::fixed_stub<0, 0>, Convention::Cdecl, 0};
inline constexpr Stub stub_cdecl_ret1{"stub_cdecl_ret1", detail::fixed_stub<0, 1>, Convention::Cdecl, 0};
inline constexpr Stub stub_return_this{"stub_return_this", detail::return_this, Convention::Cdecl, 0};

// The tables, for the registry and its tests.
std::span<const Row> kernel32_table();
std::span<const Row> kernel32_gdi32_extras();
std::span<const Row> kernel32_winmm_extras();
std::span<const Row> msvcrt_table();
std::span<const Row> msvcrt_data_imports();
std::span<const Row> user32_table();
std::span<const Row> user32_gdi32_extras();
std::span<const Row> advapi32_table();
std::span<const Row> ole32_table();
std::span<const Row> msvcp70_table();
std::span<const Row> dsound_table();
std::span<const Row> binkw32_table();
std::span<const Row> dinput8_table();

}  // namespace kavrin::win32
