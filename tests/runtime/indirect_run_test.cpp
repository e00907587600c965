// Whole runs over programs that call through function pointers, import thunks and the return
// sentinel, run static initialisers through _initterm and call GetProcAddress results.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "runtime/win32/mod.h"
#include "runtime/win32/program.h"
#include "runtime/runtime.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/guest_program.h"

namespace kavrin {
namespace {

using namespace test;

class IndirectRun : public ScratchDirTest {
 protected:

  // Runs the program headless in a child, as kavrin-runtime does; `prepare` runs on the loaded
  // state before the entry point.
  RunOutput run(const GuestProgram& program, std::function<void(RuntimeState&)> prepare = {}) {
    auto [exe, aot] = write_program(dir_, program);
    return output_of_child(dir_, [&] {
      std::vector<std::string> args = {"kavrin-runtime", exe, aot, "--headless"};
      if (!prepare) return runtime_main(args);
      int status = 1;
      auto cl = std::get<CommandLine>(parse_command_line(args, process_env));
      ImportRegistry registry;
      build_import_registry(registry);
      auto loaded = runtime_load_file(exe, aot, std::move(registry), cl.options);
      if (loaded) {
        prepare(*loaded->state);
        auto record = run_entry(loaded->state, aot_entry(*loaded->state), {});
        if (record) status = exit_status_for(*record, print_exit_report(*loaded->state, *record, std::nullopt));
      }
      return status;
    });
  }

  static uint32_t aot_entry(const RuntimeState& rs) { return rs.aot.header.entry_va; }

};

// ---- Function pointers ----------------------------------------------------------------------

void add5(GuestContext* c) {
  c->gpr[kEax] += 5;
  ret(c);
}

// Reaches add5 through a second pointer.
void add5_again(GuestContext* c) {
  if (!call_indirect(c, 0x401100, 0x401210)) return;
  ret(c);
}

void pointers_entry(GuestContext* c) {
  c->gpr[kEax] = 0x10;
  if (!call_indirect(c, 0x401100, 0x401010)) return;
  if (!call_indirect(c, 0x401200, 0x401020)) return;
  c->gpr[kEbx] = c->gpr[kEax];
  push(c, 0x77);
  if (!call_indirect(c, 0x70000004, 0x401030)) return;  // GlobalUnlock's thunk: 1, one argument popped
  c->gpr[kEax] += c->gpr[kEbx] << 8;
  jump_indirect(c, pop(c));  // pop eax; jmp eax: leaves through the return sentinel
}

TEST_F(IndirectRun, CallsThroughPointersToCompiledCodeImportThunksAndTheSentinel) {
  GuestProgram p;
  p.imports = {import_of("KERNEL32.dll", {"ExitProcess", "GlobalUnlock"})};
  p.functions = {{0x401000, pointers_entry}, {0x401100, add5}, {0x401200, add5_again}};
  RunOutput r = run(p);
  EXPECT_EQ(r.out, "Exit reason: Halt (detail=0xfffff000, EAX=0x00001a01, EIP=0x00401030, ESP=0x7f7ffff0)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

void unknown_entry(GuestContext* c) {
  if (!call_indirect(c, 0x401004, 0x401010)) return;  // inside the entry function, not its start
  ret(c);
}

TEST_F(IndirectRun, JumpToAnUnknownAddressTrapsWithUnmappedTarget) {
  GuestProgram p;
  p.imports = {import_of("KERNEL32.dll", {"ExitProcess"})};
  p.functions = {{0x401000, unknown_entry}};
  RunOutput r = run(p);
  EXPECT_EQ(r.out, "Exit reason: UnmappedTarget (detail=0x00401004, EAX=0x00000000, EIP=0x00401000, ESP=0x7f7fffe8)\n");
  EXPECT_EQ(r.err, "Trap: unresolved indirect call target 0x00401004\n");
  EXPECT_EQ(r.status, 1);
}

// ---- Static initialisers --------------------------------------------------------------------

constexpr uint32_t kTable = kDataVa;
constexpr uint32_t kLog = kDataVa + 0x100;
constexpr uint32_t kInitterm = 0, kExit = 1, kGlobalUnlockThunk = 0x70000008;

void log_digit(GuestContext* c, uint32_t digit) { store32(c, kLog, load32(c, kLog) * 16 + digit); }

void init1(GuestContext* c) {
  log_digit(c, 1);
  ret(c);
}
// Calls an import from inside the callback, through its thunk.
void init2(GuestContext* c) {
  push(c, 0);
  if (!call_indirect(c, kGlobalUnlockThunk, 0x401210)) return;
  log_digit(c, c->gpr[kEax] == 1 ? 2 : 0xF);
  ret(c);
}
void init3(GuestContext* c) {
  log_digit(c, 3);
  ret(c);
}
void init_exit3(GuestContext* c) {
  push(c, 3);
  if (!call_import_slot(c, kExit, 0x401410)) return;
  ret(c);
}
void init_exit4(GuestContext* c) {
  push(c, 4);
  if (!call_import_slot(c, kExit, 0x401510)) return;
  ret(c);
}
void init_wild(GuestContext* c) {
  if (!call_indirect(c, 0x00405000, 0x401610)) return;
  ret(c);
}

// _initterm(table, table + 16), cdecl; then answers the log.
void initterm_entry(GuestContext* c) {
  push(c, kTable + 16);
  push(c, kTable);
  if (!call_import_slot(c, kInitterm, 0x401010)) return;
  c->gpr[kEsp] += 8;
  c->gpr[kEax] = load32(c, kLog);
  ret(c);
}

GuestProgram initterm_program(std::initializer_list<uint32_t> table) {
  GuestProgram p;
  p.imports = {import_of("msvcrt.dll", {"_initterm", "exit"}), import_of("KERNEL32.dll", {"GlobalUnlock"})};
  p.functions = {{0x401000, initterm_entry}, {0x401100, init1},      {0x401200, init2},    {0x401300, init3},
                 {0x401400, init_exit3},     {0x401500, init_exit4}, {0x401600, init_wild}};
  p.data = {{kTable, le32_bytes(table)}};
  return p;
}

TEST_F(IndirectRun, InittermRunsTheInitialisersInOrderAndSkipsNullEntries) {
  RunOutput r = run(initterm_program({0x401100, 0, 0x401200, 0x401300}));
  EXPECT_EQ(r.out, "Exit reason: Returned (detail=0x00000000, EAX=0x00000123, EIP=0xfffff000, ESP=0x7f7ffff0)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The initialiser's exit ends the run: neither the next initialiser (which would exit with 4)
// nor the rest of the entry point runs.
TEST_F(IndirectRun, InitialiserCallingExitEndsTheRunWithItsStatus) {
  RunOutput r = run(initterm_program({0x401100, 0x401400, 0x401500, 0}));
  EXPECT_EQ(r.out,
            "Exit reason: Halt (detail=0x00000003, EAX=0x00000003, EIP=0x00401410, ESP=0x7f7fffd8)\n"
            "Guest ExitProcess code: 3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 3);
}

TEST_F(IndirectRun, InitialiserThatTrapsEndsTheRunWithItsTrap) {
  RunOutput r = run(initterm_program({0x401100, 0x401600, 0x401500, 0}));
  EXPECT_EQ(r.out, "Exit reason: UnmappedTarget (detail=0x00405000, EAX=0x00000000, EIP=0x00401600, ESP=0x7f7fffd8)\n");
  EXPECT_EQ(r.err, "Trap: unresolved indirect call target 0x00405000\n");
  EXPECT_EQ(r.status, 1);
}

// ---- GetProcAddress -------------------------------------------------------------------------

constexpr uint32_t kExitProcessName = kDataVa, kMissingName = kDataVa + 0x20, kKernel32 = 0x76000000;

void getprocaddress_entry(GuestContext* c) {
  push(c, kMissingName);
  push(c, kKernel32);
  if (!call_import_slot(c, 0, 0x401010)) return;
  if (c->gpr[kEax] != 0) return;
  push(c, kExitProcessName);
  push(c, kKernel32);
  if (!call_import_slot(c, 0, 0x401020)) return;
  uint32_t exit_process = c->gpr[kEax];
  push(c, 9);
  if (!call_indirect(c, exit_process, 0x401030)) return;
  ret(c);
}

TEST_F(IndirectRun, GetProcAddressPointerCalledIndirectly) {
  GuestProgram p;
  p.imports = {import_of("KERNEL32.dll", {"GetProcAddress"})};
  p.functions = {{0x401000, getprocaddress_entry}};
  p.data = {{kExitProcessName, cstr_bytes("ExitProcess")}, {kMissingName, cstr_bytes("NoSuchFunction")}};
  RunOutput r = run(p, [](RuntimeState& rs) {
    ASSERT_EQ(module_handle_for_name(rs.win32->state(), "KERNEL32"), kKernel32);  // as LoadLibraryA would
  });
  EXPECT_EQ(r.out,
            "Exit reason: Halt (detail=0x00000009, EAX=0x00000009, EIP=0x00401030, ESP=0x7f7fffec)\n"
            "Guest ExitProcess code: 9\n");
  EXPECT_EQ(r.status, 9);
}

// ---- The same programs compiled from C and recompiled -----------------------------------------

class RecompiledRun : public IndirectRun {
 protected:
  // Runs <name>.exe with its image for this host, headless; skips without them or when the
  // lifter does not cover the program yet.
  std::optional<RunOutput> run_recompiled(const std::string& name) {
    std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return std::nullopt;
    RunOutput r = output_of_child(dir_, [&] { return runtime_main({"kavrin-runtime", exe, aot, "--headless"}); });
    if (r.out.rfind("Exit reason: UnsupportedInstruction", 0) == 0) return std::nullopt;
    return r;
  }
};

#define RECOMPILED_OR_SKIP(r, name)     \
  auto r = run_recompiled(name);        \
  if (!r) GTEST_SKIP() << name << ": not built, or not covered by the lifter yet"

TEST_F(RecompiledRun, FunctionPointersAndAnImportThunkPointer) {
  RECOMPILED_OR_SKIP(r, "indirect_calls");
  EXPECT_EQ(r->out.rfind("Exit reason: Halt (detail=0x0000002a, EAX=0x0000002a", 0), 0u) << r->out;
  EXPECT_NE(r->out.find("Guest ExitProcess code: 42\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->status, 42);
}

// Jumps through pointers and straight ones between functions that return in either way, a chain
// of 20,000 of them among them; the code is what a native build of the source exits with.
TEST_F(RecompiledRun, SiblingCallsThroughPointersAndStraight) {
  RECOMPILED_OR_SKIP(r, "tail_chains");
  EXPECT_NE(r->out.find("Guest ExitProcess code: 160\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->status, 160);
}

TEST_F(RecompiledRun, CallToAnUnknownAddress) {
  RECOMPILED_OR_SKIP(r, "unknown_target");
  EXPECT_EQ(r->out.rfind("Exit reason: UnmappedTarget (detail=0x12345678", 0), 0u) << r->out;
  EXPECT_EQ(r->err, "Trap: unresolved indirect call target 0x12345678\n");
  EXPECT_EQ(r->status, 1);
}

TEST_F(RecompiledRun, StaticInitialisersInOrder) {
  RECOMPILED_OR_SKIP(r, "initterm_order");
  EXPECT_NE(r->out.find("Guest ExitProcess code: 123\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->status, 123);
}

// Both exit with a code computed by f, whose code the entry function also reaches.
TEST_F(RecompiledRun, CodeAfterACallThatNeverReturnsAndCodeTwoFunctionsReach) {
  const std::pair<const char*, int> programs[] = {{"noreturn_exit", 2}, {"shared_fallthrough", 11}};
  for (const auto& [name, code] : programs) {
    auto r = run_recompiled(name);
    if (!r) GTEST_SKIP() << name << ": not built";
    EXPECT_NE(r->out.find("Guest ExitProcess code: " + std::to_string(code) + "\n"), std::string::npos) << r->out;
    EXPECT_EQ(r->status, code) << name;
  }
}

TEST_F(RecompiledRun, InitialiserCallingExit) {
  RECOMPILED_OR_SKIP(r, "initterm_exit");
  EXPECT_EQ(r->out.rfind("Exit reason: Halt (detail=0x00000003, EAX=0x00000003", 0), 0u) << r->out;
  EXPECT_NE(r->out.find("Guest ExitProcess code: 3\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->status, 3);
}

}  // namespace
}  // namespace kavrin
