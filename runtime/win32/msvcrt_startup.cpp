// The C runtime's start-up and exit.
#include "runtime/win32/msvcrt_startup.h"

#include <cstring>

#include "runtime/services.h"
#include "runtime/win32/kernel32_process.h"
#include "runtime/win32/kernel32_thread.h"
#include "runtime/win32/msvcrt_state.h"

namespace kavrin::msvcrt {

namespace {

Result<uint32_t, RuntimeError> alloc_cell(DataImportEnv& env, uint64_t size) {
  auto block = heap_alloc(env.heap, env.arena, size, true);
  if (!block) return err(RuntimeError::Heap{block.error()});
  return *block;
}

// A zero-filled guest block, or 0 when the heap has no room.
uint32_t zeroed_block(Call& call, uint64_t size) {
  auto block = heap_alloc(call.heap(), call.arena(), size, true);
  if (block) return *block;
  if (const ArenaError* arena = block.error().arena_error()) fault(*arena);
  return 0;
}

// A 4-byte cell made on first use; absent again after a failed allocation.
uint32_t heap_cell(Call& call, std::optional<uint32_t>& cell) {
  if (!cell) {
    const uint32_t block = zeroed_block(call, 4);
    if (block == 0) return 0;
    cell = block;
  }
  return *cell;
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

// Exit functions are kept and never run: no C runtime termination takes place.
uint32_t atexit(Call& call, uint32_t function) {
  crt_startup_of(call.state()).exit_functions.push_back(function);
  return 0;
}

uint32_t _onexit(Call& call, uint32_t function) {
  if (function != 0) crt_startup_of(call.state()).exit_functions.push_back(function);
  return function;
}

uint32_t __dllonexit(Call& call, uint32_t function, uint32_t, uint32_t) { return _onexit(call, function); }

uint32_t _controlfp(Call& call) { return call.ctx.x87_fcw; }

uint32_t __p__fmode(Call& call) { return heap_cell(call, crt_startup_of(call.state()).fmode_cell); }

uint32_t __p__commode(Call& call) { return heap_cell(call, crt_startup_of(call.state()).commode_cell); }

// argc 1, argv {program name, NULL}, an empty environment; new blocks on every call.
uint32_t __getmainargs(Call& call, uint32_t argc, uint32_t argv, uint32_t envp) {
  const std::string& name = options_of(call.state()).module_name;
  const uint32_t text = zeroed_block(call, name.size() + 1);
  if (text != 0) call.write_cstr(text, name);
  const uint32_t arguments = zeroed_block(call, 8);
  if (arguments != 0) call.write_u32(arguments, text);
  const uint32_t environment = zeroed_block(call, 4);
  if (argc != 0) call.write_u32(argc, 1);
  if (argv != 0) call.write_u32(argv, arguments);
  if (envp != 0) call.write_u32(envp, environment);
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
  std::optional<uint32_t>& text_cell = crt_startup_of(env.win32).acmdln_text;
  if (!text_cell) {
    const std::string& text = options_of(env.win32).command_line;
    auto block = alloc_cell(env, text.size() + 1);
    if (!block) return err(block.error());
    auto written =
        arena_write_cstr(env.arena, *block, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!written) return err(RuntimeError::Arena{written.error()});
    text_cell = *block;
  }
  auto cell = alloc_cell(env, 4);
  if (!cell) return err(cell.error());
  auto writable = arena_check_writable(env.arena, *cell, 4);
  if (!writable) return err(RuntimeError::Arena{writable.error()});
  std::memcpy(env.arena.host(*cell), &*text_cell, 4);
  return *cell;
}

}  // namespace kavrin::msvcrt
