// Whole runs with the ADX lock routines replaced: a recompiled mingw program, and programs of
// host-code bodies (guest_program.h) whose executable carries the two routines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/win32/mod.h"
#include "runtime/win32/program.h"
#include "runtime/runtime.h"
#include "tests/runtime/adxm_routines.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/guest_program.h"

namespace kavrin {
namespace {

using namespace test;

constexpr uint32_t kLockVa = 0x401800, kUnlockVa = 0x401880;
constexpr uint32_t kDepthVa = kDataVa + 0x100;
constexpr uint32_t kWorker = 0x401100, kWorker2 = 0x401200;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum Slot : uint32_t { kCreateThread, kWait, kSleep, kGetTickCount };

std::vector<PeBuilder::Import> imports() {
  return {import_of("KERNEL32.dll", {"CreateThread", "WaitForSingleObject", "Sleep", "GetTickCount"})};
}

// .text with the lock routine at kLockVa and the unlock routine at kUnlockVa.
std::vector<uint8_t> text_with_routines() {
  RoutineFields f;
  f.l = f.l_again = kDepthVa;
  std::vector<uint8_t> text(0x900, 0xCC);
  std::vector<uint8_t> lock = lock_routine(f), unlock = unlock_routine(f);
  std::copy(lock.begin(), lock.end(), text.begin() + (kLockVa - 0x401000));
  std::copy(unlock.begin(), unlock.end(), text.begin() + (kUnlockVa - 0x401000));
  return text;
}

uint32_t var(uint32_t n) { return kDataVa + 4 * n; }
// CALL through a function pointer to the lock or unlock routine; the return address is checked.
#define ADX(target)                                                 \
  do {                                                              \
    if (!call_indirect(c, target, 0x401F10)) return;                \
    if (c->eip != 0x401F10) vstore(c, var(15), c->eip);             \
  } while (0)


// The routines' own code, for runs where the shim is off: it marks that it ran and returns.
void own_routine(GuestContext* c) {
  vstore(c, var(14), vload(c, var(14)) + 1);
  c->gpr[kEax] = 0xEE;
  ret(c);
}

class AdxmRun : public ScratchDirTest {
 protected:

  // Runs the program headless in a child with the given environment variables set.
  RunOutput run(const GuestProgram& program, std::vector<std::pair<const char*, const char*>> env = {}) {
    auto [exe, aot] = write_program(dir_, program);
    return run_files(exe, aot, env);
  }
  RunOutput run_files(const std::string& exe, const std::string& aot,
                      std::vector<std::pair<const char*, const char*>> env) {
    return output_of_child(dir_, [&] {
      for (auto [name, value] : env) setenv(name, value, 1);
      return runtime_main({"kavrin-runtime", exe, aot, "--headless"});
    });
  }

};

// ---- The recompiled program ------------------------------------------------------------------

std::string host_arch_name() { return host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64"; }

TEST_F(AdxmRun, RecompiledRoutinesAreReplacedUnlessTurnedOff) {
  const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/adx_lock.exe";
  const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/adx_lock." + host_arch_name() + ".aot";
  if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "guest program adx_lock or its image not built";
  }
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    uint32_t eax;
  } cases[] = {
      // Locks answer the depth 1, 2, 3 and the variable follows; unlocks answer 2, 1, 0; the
      // routines' own code never ran, and four threads counted 160 under the lock.
      {"replaced", {}, 0x12332107},
      {"split workers", {{"KAVRIN_SPLIT_WORKERS", "1"}}, 0x12332107},
      // The routines' own code: the first lock answers what its critical-section call left, the
      // others the previous depth; the last unlock what its priority call left.
      {"turned off", {{"KAVRIN_ADXM_MUTEX", "0"}}, 0xE1232110},
  };
  for (const Case& c : cases) {
    RunOutput r = run_files(exe, aot, c.env);
    if (r.out.rfind("Exit reason: UnsupportedInstruction", 0) == 0) GTEST_SKIP() << "the lifter does not cover it";
    EXPECT_EQ(r.out, returned_with(c.eax)) << c.what << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << c.what;
  }
}

// ---- Loading -----------------------------------------------------------------------------------

void returns_main(GuestContext* c) { ret(c); }

TEST_F(AdxmRun, SplitWorkersOnlyWithTheRoutinesFoundAndExactlyOne) {
  struct Case {
    bool routines;
    const char* adxm_mutex;  // null: unset
    const char* split;
    int expected;  // active | split << 1
  } cases[] = {
      {true, nullptr, "1", 3},    {true, nullptr, "yes", 1}, {true, nullptr, "01", 1}, {true, nullptr, nullptr, 1},
      {false, nullptr, "1", 0},   {true, "0", "1", 0},       {true, "1", "1", 3},
  };
  for (const Case& c : cases) {
    GuestProgram p;
    p.imports = imports();
    p.functions = {{0x401000, returns_main}};
    if (c.routines) p.text = text_with_routines();
    auto [exe, aot] = write_program(dir_, p);
    int status = status_of_child([&] {
      if (c.adxm_mutex) setenv("KAVRIN_ADXM_MUTEX", c.adxm_mutex, 1);
      if (c.split) setenv("KAVRIN_SPLIT_WORKERS", c.split, 1);
      RuntimeOptions options;
      options.headless = true;
      auto loaded = runtime_load_file(exe, aot, ImportRegistry{}, options);
      if (!loaded) return 10;
      const AdxmMutex& shim = loaded->state->adxm;
      if (shim.active && (shim.lock_va != kLockVa || shim.unlock_va != kUnlockVa || shim.depth_va != kDepthVa)) {
        return 11;
      }
      return int(shim.active) | int(g_split_workers.load()) << 1;
    });
    EXPECT_EQ(status, c.expected) << c.routines << " " << (c.adxm_mutex ? c.adxm_mutex : "-") << " "
                                  << (c.split ? c.split : "-");
  }
}

// ---- Calls through the shim ------------------------------------------------------------------

// Nested locks, then lock and unlock once per Sleep until 1.3 s of guest time have passed.
// Answers the three lock results, the depth variable, the three unlock results (a nibble each),
// then flags: depth variable left non-zero, a wrong return address, the routines' own code ran.
void nested_main(GuestContext* c) {
  uint32_t result = 0;
  for (int i = 0; i < 3; ++i) {
    ADX(kLockVa);
    result = result << 4 | (eax(c) & 0xF);
  }
  result = result << 4 | load32(c, kDepthVa);
  for (int i = 0; i < 3; ++i) {
    ADX(kUnlockVa);
    result = result << 4 | (eax(c) & 0xF);
  }
  do {
    ADX(kLockVa);
    ADX(kUnlockVa);
    API(kSleep, {20});
    API(kGetTickCount, {});
  } while (eax(c) < 1300);
  c->gpr[kEax] = result | (load32(c, kDepthVa) != 0) << 28 | (vload(c, var(15)) != 0) << 29 |
                 (vload(c, var(14)) != 0) << 30;
  ret(c);
}

TEST_F(AdxmRun, PerfReportsOnlyWhenTheSettingIsNeitherEmptyNorZero) {
  GuestProgram p;
  p.imports = imports();
  p.functions = {{0x401000, nested_main}, {kLockVa, own_routine}, {kUnlockVa, own_routine}};
  p.text = text_with_routines();
  const std::string notice =
      "[kavrin-rt] CRI ADXM_Lock mutex shim active: lock=0x00401800 unlock=0x00401880 depth=0x00402100\n";
  struct Case {
    const char* value;  // null: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", true}, {"yes", true}};
  for (const Case& c : cases) {
    const char* shown = c.value ? c.value : "(unset)";
    std::vector<std::pair<const char*, const char*>> env;
    if (c.value) env.push_back({"KAVRIN_PERF", c.value});
    RunOutput r = run(p, env);
    EXPECT_EQ(r.out, returned_with(0x01233210)) << shown;
    if (!c.on) {
      EXPECT_EQ(r.err, "") << shown;
      continue;
    }
    EXPECT_EQ(r.err.rfind(notice, 0), 0u) << shown << "\n" << r.err;
    size_t line = r.err.find("[kavrin-rt] wall=");
    ASSERT_NE(line, std::string::npos) << shown << "\n" << r.err;
    std::string main_line = r.err.substr(line, r.err.find('\n', line) - line);
    EXPECT_NE(main_line.find(" adxm="), std::string::npos) << main_line;
  }
}

TEST_F(AdxmRun, TurnedOffTheRoutinesOwnCodeRuns) {
  GuestProgram p;
  p.imports = imports();
  p.functions = {{0x401000, nested_main}, {kLockVa, own_routine}, {kUnlockVa, own_routine}};
  p.text = text_with_routines();
  RunOutput r = run(p, {{"KAVRIN_ADXM_MUTEX", "0"}, {"KAVRIN_PERF", "1"}});
  // Every call answers what the own code leaves (0xEE), and the depth variable stays untouched.
  EXPECT_EQ(r.out, returned_with(0x4EEE0EEE));
  EXPECT_EQ(r.err.find("CRI ADXM_Lock"), std::string::npos) << r.err;
}

// ---- Threads -----------------------------------------------------------------------------------

// Ends holding the lock at depth 2.
void holding_worker(GuestContext* c) {
  ADX(kLockVa);
  ADX(kLockVa);
  vstore(c, var(1), load32(c, kDepthVa));
  ret(c, 4);
}

void taking_worker(GuestContext* c) {
  ADX(kLockVa);
  vstore(c, var(2), eax(c));
  vstore(c, var(3), load32(c, kDepthVa));
  ADX(kUnlockVa);
  ret(c, 4);
}

void ending_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  API(kWait, {eax(c), 20000});
  API(kCreateThread, {0, 0, kWorker2, 0, 0, 0});
  API(kWait, {eax(c), 20000});  // 258 when the lock was never freed
  c->gpr[kEax] = vload(c, var(1)) | vload(c, var(2)) << 4 | vload(c, var(3)) << 8 | eax(c) << 12 |
                 load32(c, kDepthVa) << 24 | (vload(c, var(15)) != 0) << 28;
  ret(c);
}

TEST_F(AdxmRun, AThreadThatEndsHoldingTheLockFreesIt) {
  GuestProgram p;
  p.imports = imports();
  p.functions = {{0x401000, ending_main}, {kWorker, holding_worker}, {kWorker2, taking_worker}};
  p.text = text_with_routines();
  RunOutput r = run(p);
  EXPECT_EQ(r.out, returned_with(0x112)) << r.err;
}

// Takes the lock, then runs guest code for ever without calling the runtime again.
void spinning_holder(GuestContext* c) {
  ADX(kLockVa);
  vstore(c, var(0), 1);
  for (;;) __atomic_fetch_add(reinterpret_cast<uint32_t*>(guest_mem(c, var(6))), 1, __ATOMIC_RELAXED);
}

void blocked_waiter(GuestContext* c) {
  while (vload(c, var(0)) == 0) API(kSleep, {1});
  vstore(c, var(1), 1);
  ADX(kLockVa);
  vstore(c, var(2), 1);  // never: the lock stays held until the run ends
  ret(c, 4);
}

void shutdown_main(GuestContext* c) {
  API(kCreateThread, {0, 0, kWorker, 0, 0, 0});
  API(kCreateThread, {0, 0, kWorker2, 0, 0, 0});
  vstore(c, var(5), eax(c));
  for (int i = 0; i < 20000 && vload(c, var(1)) == 0; ++i) API(kSleep, {1});
  API(kSleep, {50});  // let the waiter reach the wait
  c->gpr[kEax] = 7;
  ret(c);
}

TEST_F(AdxmRun, ShutdownReleasesAThreadWaitingForTheLock) {
  GuestProgram p;
  p.imports = imports();
  p.functions = {{0x401000, shutdown_main}, {kWorker, spinning_holder}, {kWorker2, blocked_waiter}};
  p.text = text_with_routines();
  auto [exe, aot] = write_program(dir_, p);
  int status = status_of_child([&] {
    setenv("KAVRIN_MULTICORE", "1", 1);  // the spinning holder keeps a CPU of its own
    RuntimeOptions options;
    options.headless = true;
    ImportRegistry registry;
    build_import_registry(registry);
    auto loaded = runtime_load_file(exe, aot, std::move(registry), options);
    if (!loaded) return 10;
    auto state = loaded->state;
    auto record = run_entry(state, 0x401000, {});
    if (!record || record->eax != 7) return 11;
    const uint32_t waiter = *arena_read_u32(state->arena, var(5));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        auto lock = state_lock(*state);
        auto* entry = object_handle_get(state->win32->state(), waiter);
        auto* thread = entry ? std::get_if<ThreadObject>(entry) : nullptr;
        if (thread == nullptr) return 12;
        if (thread->finished) break;
      }
      if (std::chrono::steady_clock::now() > until) return 13;  // still waiting
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (*arena_read_u32(state->arena, var(2)) != 0) return 14;  // went on as if it had the lock
    if (*arena_read_u32(state->arena, var(15)) != 0) return 15;
    return 0;  // the child ends with the holder still spinning
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kavrin
