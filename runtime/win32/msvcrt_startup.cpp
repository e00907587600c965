#include "runtime/win32/msvcrt_startup.h"

#include <cstring>

#include "runtime/services.h"
#include "runtime/win32/kernel32_process.h"
#include "runtime/win32/kernel32_thread.h"
#include "runtime/win32/mod.h"

namespace kavrin::msvcrt {

namespace {

Result<uint32_t, RuntimeError> alloc_cell(DataImportEnv& env, uint64_t size) {
  auto block = heap_alloc(env.heap, env.arena, size, true);
  if (!block) return err(RuntimeError::heap(block.error().message()));
  return *block;
}

}  // namespace

// Runs the static initialisers of [begin, end) in ascending order.
uint32_t _initterm(Call& call, uint32_t begin, uint32_t end) {
  for (uint32_t p = begin; p < end; p = p > 0xFFFFFFFB ? 0xFFFFFFFF : p + 4) {
    const uint32_t entry = call.read_u32(p);
    if (entry == 0) continue;
    checked(call_guest(call.env, call.ctx, entry, {}));
  }
  return 0;
}

uint32_t exit(Call& call, uint32_t code) { return kernel32::process_exit(call, code); }

uint32_t terminate(Call& call) { return kernel32::process_exit(call, 1); }

// f(arg) on a new guest thread with the standard stack, whatever size was asked for.
uint32_t _beginthread(Call& call, uint32_t start_address, uint32_t, uint32_t arglist) {
  return kernel32::create_guest_thread(call, start_address, arglist, false).value_or(0xFFFFFFFF);
}

Result<uint32_t, RuntimeError> _adjust_fdiv(DataImportEnv& env) { return alloc_cell(env, 4); }

// One command-line string for every _acmdln cell.
Result<uint32_t, RuntimeError> _acmdln(DataImportEnv& env) {
  std::optional<uint32_t>& text_cell = env.win32.crt_startup.acmdln_text;
  if (!text_cell) {
    const std::string& text = env.win32.options.command_line;
    auto block = alloc_cell(env, text.size() + 1);
    if (!block) return err(block.error());
    auto written =
        arena_write_cstr(env.arena, *block, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!written) return err(RuntimeError::from_arena(written.error()));
    text_cell = *block;
  }
  auto cell = alloc_cell(env, 4);
  if (!cell) return err(cell.error());
  auto writable = arena_check_writable(env.arena, *cell, 4);
  if (!writable) return err(RuntimeError::from_arena(writable.error()));
  std::memcpy(env.arena.host(*cell), &*text_cell, 4);
  return *cell;
}

}  // namespace kavrin::msvcrt
