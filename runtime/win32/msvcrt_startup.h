// The C runtime's start-up and exit: arguments, static initialisers, exit functions, the exit
// family and _beginthread, and the data imports the start-up code reads.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

uint32_t _initterm(Call& call, uint32_t begin, uint32_t end);
// exit, _exit, _amsg_exit and __security_error_handler.
uint32_t exit(Call& call, uint32_t code);
// ?terminate@@YAXXZ
uint32_t terminate(Call& call);
uint32_t _beginthread(Call& call, uint32_t start_address, uint32_t stack_size, uint32_t arglist);

// Data imports: a zeroed cell, and a cell holding the address of the command line.
Result<uint32_t, RuntimeError> _adjust_fdiv(DataImportEnv& env);
Result<uint32_t, RuntimeError> _acmdln(DataImportEnv& env);

// The x87 control word as it is; nothing changes.
uint32_t _controlfp(Call& call);
uint32_t atexit(Call& call, uint32_t function);
uint32_t _onexit(Call& call, uint32_t function);
uint32_t __dllonexit(Call& call, uint32_t function, uint32_t begin, uint32_t end);
uint32_t __p__fmode(Call& call);
uint32_t __p__commode(Call& call);
uint32_t __getmainargs(Call& call, uint32_t argc, uint32_t argv, uint32_t envp);

}  // namespace kavrin::msvcrt
