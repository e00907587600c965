// Whole runs of kavrin-runtime's main path over small images: a synthetic executable and an AOT
// image holding hand-assembled host code that uses the services the way generated code does.
#include "runtime/win32/program.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/aot_writer.h"
#include "runtime/win32/sdl2.h"
#include "tests/runtime/child_probe.h"
#include "tests/support/pe_builder.h"

namespace kavrin {
namespace {

// Drives the runtime from the outside: a test writes an executable, then an image tied to that
// executable's bytes, then calls runtime_main in a child process and compares the captured text
// with the exit status or signal. The fixtures build on each other, from hand-assembled images,
// through guest programs built beforehand, to runs whose SDL2 loader is wrapped by counting
// functions. A few loading tests skip runtime_main and inspect the loaded state directly. The
// order matters throughout, because the image writer reads the bytes left by the last executable
// written.
constexpr uint32_t kEntry = 0x401000;

// Lowest byte first, so 0x00401000 becomes 00 10 40 00. Both the AArch64 words and the x86-64
// immediates are laid down through this.
std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Host code of one guest function, for the architecture the tests run on.
#if defined(__aarch64__)
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws) {
    auto b = le32(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}
// RET: EIP := [ESP], ESP += 4.
std::vector<uint8_t> code_ret() {
  // The entry starts with ESP=0x7f7fffec pointing at the sentinel 0xfffff000, so this pop leaves
  // EIP=0xfffff000 and ESP=0x7f7ffff0, which the tests below expect.
  return words({0xb9402009, 0xf940000a, 0xb869694b, 0xb900300b, 0x11001129, 0xb9002009, 0xd65f03c0});
}
// Pushes `arg` and the return address 0x401000, then call_import(index); returns.
std::vector<uint8_t> code_call_import(uint32_t index, uint16_t arg) {
  // The argument and the index are merged into instruction words at bit 5, 16 bits each. An
  // argument of 7 adds 0xE0 and turns 0x5280000b into 0x528000eb. An index above 0xFFFF would lose
  // its high bits here, unlike in the x86-64 variant.
  return words({0xa9bf7bfd, 0x910003fd, 0xb9402009, 0x51002129, 0xb9002009, 0xf940000a, 0x8b09014a,
                0x5280000bu | (uint32_t(arg) << 5), 0xb900054b, 0x5282000b, 0x72a0080b, 0xb900014b,
                0xf940040c, 0xf940098c, 0x52800001u | ((index & 0xFFFF) << 5), 0xd63f0180, 0xa8c17bfd,
                0xd65f03c0});
}
// Leaves ESP where it was on entry, so the report shows 0x7f7fffec and not the 0x7f7ffff0 seen
// after a RET.
std::vector<uint8_t> code_hlt() { return words({0x52800049, 0xb9005409, 0xd65f03c0}); }
// The store goes to guest address 0x100, the value the fault line must show after "guest=".
std::vector<uint8_t> code_wild_write() { return words({0xf940000a, 0x52800029, 0xb9010149, 0xd65f03c0}); }
#else
std::vector<uint8_t> code_ret() {
  return {0x8b, 0x47, 0x20, 0x48, 0x8b, 0x0f, 0x8b, 0x14, 0x01, 0x89, 0x57, 0x30,
          0x83, 0xc0, 0x04, 0x89, 0x47, 0x20, 0xc3};
}
// The bytes are put together in pieces because the two immediates sit in the middle of the code:
// first the argument, then the fixed return address, then the import index. Both are full 32-bit
// values, so each must be exactly four bytes or the rest of the code shifts.
std::vector<uint8_t> code_call_import(uint32_t index, uint16_t arg) {
  std::vector<uint8_t> c = {0x53, 0x48, 0x89, 0xfb, 0x8b, 0x43, 0x20, 0x83, 0xe8, 0x08, 0x89, 0x43, 0x20,
                            0x48, 0x8b, 0x0b, 0xc7, 0x44, 0x01, 0x04};
  auto a = le32(arg);
  c.insert(c.end(), a.begin(), a.end());
  // The row entry in the services' convention: context in RCX, index in EDX, 32 bytes of home space.
  for (uint8_t b : {0xc7, 0x04, 0x01, 0x00, 0x10, 0x40, 0x00, 0x48, 0x89, 0xd9, 0xba}) c.push_back(b);
  auto i = le32(index);
  c.insert(c.end(), i.begin(), i.end());
  for (uint8_t b : {0x48, 0x8b, 0x43, 0x08, 0x48, 0x83, 0xec, 0x20, 0xff, 0x50, 0x10, 0x48, 0x83, 0xc4, 0x20, 0x5b, 0xc3}) {
    c.push_back(b);
  }
  return c;
}
std::vector<uint8_t> code_hlt() { return {0xc7, 0x47, 0x54, 0x02, 0x00, 0x00, 0x00, 0xc3}; }
std::vector<uint8_t> code_wild_write() {
  return {0x48, 0x8b, 0x0f, 0xc7, 0x81, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xc3};
}
#endif

using test::RunOutput;
using test::ScratchDirTest;

// Base fixture for the runs. Call write_exe before write_aot: the latter takes the hash, image
// base and import list from exe_bytes_, which write_exe fills and a second call replaces.
class RuntimeRun : public ScratchDirTest {
 protected:

  // Executable importing the given (dll, names); its .text holds a RET so that it parses.
  std::string write_exe(const std::vector<test::PeBuilder::Import>& imports, const std::string& name = "game.exe") {
    test::PeBuilder b;
    test::PeBuilder::Section text;
    text.name = ".text";
    text.rva = 0x1000;
    text.data = {0xC3};
    b.sections.push_back(text);
    b.entry_rva = 0x1000;
    b.imports = imports;
    // Read at this point, so a test that wants another protection for the import tables has to set
    // the member before calling write_exe.
    b.tables_characteristics = tables_characteristics_;
    exe_bytes_ = b.build();
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a child opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(exe_bytes_.data()), exe_bytes_.size());
    return path;
  }

  // The two optional parameters exist to build images that do not fit: `sha` replaces the
  // executable's real digest, and `entry` changes the entry address recorded in the image without
  // moving the compiled function.
  std::string write_aot(const std::vector<uint8_t>& code, std::optional<Sha1Digest> sha = std::nullopt,
                        uint32_t entry = kEntry) {
    auto pe = parse_pe32(exe_bytes_);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(pe.ok());
    std::string path = dir_ + "/game.aot";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    auto writer = AotWriter::create(fd, host_aot_arch().value(), sha.value_or(pe->sha1), entry, pe->image_base);
    EXPECT_TRUE(writer.ok());
    // Taken from the parsed executable, so the index given to code_call_import counts the imports
    // in the order the test listed them: with {"ExitProcess", "Beep"}, Beep is 1.
    writer->record_imports(pe->imports);
    CompiledFunction fn;
    fn.code = code;
    // Stays at kEntry even when `entry` differs. With 0x402000 as the entry, the image is well
    // formed but holds no function at its own entry address.
    fn.entry = kEntry;
    EXPECT_TRUE(writer->append_function(kEntry, true, fn).ok());
    EXPECT_TRUE(writer->finish().ok());
    ::close(fd);
    return path;
  }

  RunOutput run(std::vector<std::string> args) {
    return test::output_of_child(dir_, [&] {
      clear_last_import();  // as in a fresh process
      // runtime_main takes the program name as its first argument, so run({}) stands for a command
      // line without arguments.
      args.insert(args.begin(), "kavrin-runtime");
      return runtime_main(args);
    });
  }

  std::vector<uint8_t> exe_bytes_;
  // Writable by default; the read-only table test switches it to kRData.
  uint32_t tables_characteristics_ = test::kData;
};

// Keeps the order of the names, and with this as the first DLL the first name becomes import 0.
test::PeBuilder::Import kernel32(std::vector<std::string> names) {
  test::PeBuilder::Import imp{"KERNEL32.dll", {}};
  for (auto& n : names) imp.thunks.push_back(test::PeBuilder::Thunk::named(n));
  return imp;
}

TEST_F(RuntimeRun, EntryReturningToTheSentinelEndsReturnedWithStatusZero) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  std::string aot = write_aot(code_ret());
  RunOutput r = run({exe, aot, "--headless"});
  // Comparing the whole text also shows that no "Guest ExitProcess code" line follows a plain
  // return.
  EXPECT_EQ(r.out, "Exit reason: Returned (detail=0x00000000, EAX=0x00000000, EIP=0xfffff000, ESP=0x7f7ffff0)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(RuntimeRun, ExitProcessHaltsWithItsCode) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  // The guest code pushes 8 bytes, taking ESP from 0x7f7fffec to 0x7f7fffe4. The expected report
  // has 0x7f7fffec again, because ExitProcess removes its return address and its one argument. EIP
  // is the pushed return address, 0x401000.
  std::string aot = write_aot(code_call_import(0, 7));
  RunOutput r = run({exe, aot, "--headless"});
  EXPECT_EQ(r.out,
            "Exit reason: Halt (detail=0x00000007, EAX=0x00000007, EIP=0x00401000, ESP=0x7f7fffec)\n"
            "Guest ExitProcess code: 7\n");
  EXPECT_EQ(r.status, 7);
}

TEST_F(RuntimeRun, ExitCodeAbove255ReachesTheParentAsItsLowByte) {
  std::string exe = write_exe({{"msvcrt.dll", {test::PeBuilder::Thunk::named("exit")}}});
  // 256 is the smallest code whose low byte is lost to the parent: 256 & 0xFF is 0. The report
  // still prints the full value, so a script that looks only at the status would take this run for
  // a success.
  std::string aot = write_aot(code_call_import(0, 256));
  RunOutput r = run({exe, aot, "--headless"});
  EXPECT_NE(r.out.find("Guest ExitProcess code: 256\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST_F(RuntimeRun, ImportWithoutHandlerTrapsAndTracesItsCall) {
  std::string exe = write_exe({kernel32({"ExitProcess", "Beep"})});
  // Index 1 is Beep, which has no handler. The trap leaves the pushed words in place, hence
  // ESP=0x7f7fffe4, 8 below the entry value.
  std::string aot = write_aot(code_call_import(1, 5));
  RunOutput r = run({exe, aot, "--headless", "--trace-imports"});
  EXPECT_EQ(r.out, "Exit reason: HostTrap (detail=0x00000001, EAX=0x00000000, EIP=0x00401000, ESP=0x7f7fffe4)\n");
  // The trace shows four words from above the return address whatever the import really takes: the
  // argument 5, then the sentinel the entry started with, then two zeros from the stack above it.
  EXPECT_EQ(r.err,
            "[import] KERNEL32.dll!Name(\"Beep\")(0x00000005, 0xfffff000, 0x00000000, 0x00000000)\n"
            "Trap: unresolved import #1 (KERNEL32.dll!Name(\"Beep\"))\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RuntimeRun, HltEndsWithHaltAndStatusZero) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  std::string aot = write_aot(code_hlt());
  RunOutput r = run({exe, aot, "--headless"});
  // Halt is also the reason given for ExitProcess. What tells the two apart is the missing "Guest
  // ExitProcess code" line, so the whole text is compared.
  EXPECT_EQ(r.out, "Exit reason: Halt (detail=0x00000000, EAX=0x00000000, EIP=0x00401000, ESP=0x7f7fffec)\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(RuntimeRun, WildWriteReportsTheFaultAndDiesBySignal) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  std::string aot = write_aot(code_wild_write());
  RunOutput r = run({exe, aot, "--headless"});
  // The fault is reported first and the process still ends by the signal, so a parent sees a crash
  // and not an ordinary exit status.
  EXPECT_EQ(r.signal, SIGSEGV);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The host
  // address differs between runs and is left out.
  EXPECT_EQ(r.err.rfind("[SIGSEGV] host=0x", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" guest=0x0000000000000100 rip=0x"), std::string::npos) << r.err;
  // Only the leading zeros are checked: the offset into the compiled code has to be small, but its
  // exact value depends on the host's instructions.
  EXPECT_NE(r.err.find(" code_off=0x0000000000000"), std::string::npos) << r.err;
  // The name after last_import= is empty because run clears it and this code calls no import.
  EXPECT_NE(r.err.find(" eip=0x0000000000401000 last_import=\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(RuntimeRun, MismatchedImageIsRefusedBeforeRunning) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  Sha1Digest other{};
  // One changed byte in an otherwise zero digest is enough to differ from the executable's own
  // SHA-1.
  other[0] = 1;
  std::string aot = write_aot(code_ret(), other);
  RunOutput r = run({exe, aot});
  EXPECT_EQ(r.err, "Failed to load runtime: AOT loader error: AOT source SHA-1 does not match target PE32 binary\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RuntimeRun, EntryWithoutCompiledCodeIsAnExecutionError) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  // The image loads, since its hash matches, and the failure comes only when the entry is looked
  // up. That is why the message starts with "Execution error" and not with "Failed to load
  // runtime".
  std::string aot = write_aot(code_ret(), std::nullopt, 0x402000);
  RunOutput r = run({exe, aot, "--headless"});
  EXPECT_EQ(r.err, "Execution error: no recompiled function found at entry VA 0x00402000\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RuntimeRun, UsageAndMissingFilesEndWithStatusOne) {
  RunOutput none = run({});
  // Only the beginning of the usage text is fixed, so options can be added after --game-dir
  // without touching this test.
  EXPECT_EQ(none.err.rfind("Usage:\n  kavrin-runtime <exe-path> <aot-path> [--game-dir <dir>]", 0), 0u);
  EXPECT_EQ(none.status, 1);
  RunOutput missing = run({dir_ + "/none.exe", dir_ + "/none.aot"});
  EXPECT_EQ(missing.err, "Failed to load runtime: I/O error: No such file or directory\n");
  EXPECT_EQ(missing.status, 1);
}

// ---- Recompiled guest programs ---------------------------------------------------------------

std::string host_arch_name() { return host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64"; }

// Fixture for guest programs compiled ahead of time. It reuses run but neither write_exe nor
// write_aot, so exe_bytes_ stays empty here.
class GuestProgramRun : public RuntimeRun {
 protected:
  // <name>.exe and its image for this host; false when they were not built.
  bool program_paths(const std::string& name, std::string& exe, std::string& aot) {
    // For "exit7" on an AArch64 host the pair is exit7.exe and exit7.aarch64.aot. Both strings are
    // filled in even when the function returns false.
    exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + host_arch_name() + ".aot";
    return ::access(exe.c_str(), R_OK) == 0 && ::access(aot.c_str(), R_OK) == 0;
  }
  // Runs <name>.exe with its image for this host, headless; skips without them.
  RunOutput run_program(const std::string& name) {
    std::string exe, aot;
    if (!program_paths(name, exe, aot)) {
      // GTEST_SKIP returns from the function it stands in, so used here it could not end the test.
      // The flag carries the decision to the test body, where RUN_OR_SKIP acts on it.
      skipped_ = true;
      return {};
    }
    return run({exe, aot, "--headless"});
  }
  bool skipped_ = false;
};

// Not wrapped in a block, because `r` has to stay visible to the rest of the test. It therefore
// expands to several statements and cannot be the body of an unbraced if. The last statement has
// no semicolon; the caller supplies it. A run that stops at an instruction the lifter lacks counts
// as skipped, not failed.
#define RUN_OR_SKIP(r, name)                                                   \
  RunOutput r = run_program(name);                                              \
  if (skipped_) GTEST_SKIP() << "guest program or image not built: " << name; \
  if (r.out.rfind("Exit reason: UnsupportedInstruction", 0) == 0)               \
  GTEST_SKIP() << "the lifter does not cover " << name << " yet"

TEST_F(GuestProgramRun, EntryThatReturns) {
  RUN_OR_SKIP(r, "returns");
  EXPECT_EQ(r.out, "Exit reason: Returned (detail=0x00000000, EAX=0x00000000, EIP=0xfffff000, ESP=0x7f7ffff0)\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(GuestProgramRun, EntryThatHalts) {
  RUN_OR_SKIP(r, "halts");
  // The register values are left open, as they depend on the program's code.
  EXPECT_EQ(r.out.rfind("Exit reason: Halt (", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Guest ExitProcess code"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST_F(GuestProgramRun, ExitProcessSeven) {
  RUN_OR_SKIP(r, "exit7");
  EXPECT_EQ(r.out.rfind("Exit reason: Halt (detail=0x00000007, EAX=0x00000007", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Guest ExitProcess code: 7\n"), std::string::npos);
  EXPECT_EQ(r.status, 7);
}

TEST_F(GuestProgramRun, ImportWithoutHandlerTraps) {
  RUN_OR_SKIP(r, "unbound_import");
  EXPECT_EQ(r.out.rfind("Exit reason: HostTrap (", 0), 0u) << r.out;
  // The import's number is not checked, since it depends on how the program was linked.
  EXPECT_NE(r.err.find("Trap: unresolved import #"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("!Name(\"Beep\"))\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(GuestProgramRun, WildWriteDiesBySignalAfterTheFaultLine) {
  RUN_OR_SKIP(r, "wild_write");
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.err.rfind("[SIGSEGV] host=0x", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" guest=0x0000000000000100"), std::string::npos) << r.err;
}

// ---- The platform layer around a whole run ---------------------------------------------------

// What the program asked of the SDL2 loader, counted in the child that ran it.
struct LoaderProbe {
  // The one input among the fields: it is set before the run and is not written back to the
  // parent.
  bool hide_sonames = false;
  // Counts attempts, while `opened` counts those that gave a library, so a failed fallback shows
  // up as a difference between the two.
  int opens = 0;
  int opened = 0;
  int lookups = 0;
  int windows = 0;
  int video_quits = 0;
  int closes = 0;
};

// Global because the wrappers must have the exact signatures of the functions they replace, which
// leaves no parameter to pass state through.
LoaderProbe g_probe;
SdlHost g_real_host;
// Null until probe_symbol looks the function up. The wrapper's address is handed out only after
// this is set, so a caller that got the wrapper through the lookup never meets the null.
SdlWindow* (*g_real_create_window)(const char*, int, int, int, int, uint32_t) = nullptr;
void (*g_real_quit_subsystem)(uint32_t) = nullptr;

SdlWindow* probe_create_window(const char* title, int x, int y, int w, int h, uint32_t flags) {
  ++g_probe.windows;
  return g_real_create_window(title, x, y, w, h, flags);
}

void probe_quit_subsystem(uint32_t flags) {
  // Exact comparison: a call that combines video with other subsystems would not be counted.
  if (flags == sdl::kInitVideo) ++g_probe.video_quits;
  g_real_quit_subsystem(flags);
}

void* probe_open(const char* soname) {
  ++g_probe.opens;
  // A name no library has, so that dlopen itself fails as on a host without SDL2.
  std::string name = g_probe.hide_sonames ? std::string("libkavrin-absent-") + soname : soname;
  void* library = g_real_host.open(name.c_str());
  if (library) ++g_probe.opened;
  return library;
}

// Returns the wrapper for two names and the real address for the others. A symbol the library
// lacks stays null, so the runtime sees it as missing and not as a wrapper with nothing behind it.
void* probe_symbol(void* library, const char* name) {
  ++g_probe.lookups;
  void* found = g_real_host.symbol(library, name);
  if (found && std::strcmp(name, "SDL_CreateWindow") == 0) {
    g_real_create_window = reinterpret_cast<decltype(g_real_create_window)>(found);
    return reinterpret_cast<void*>(probe_create_window);
  }
  if (found && std::strcmp(name, "SDL_QuitSubSystem") == 0) {
    g_real_quit_subsystem = reinterpret_cast<decltype(g_real_quit_subsystem)>(found);
    return reinterpret_cast<void*>(probe_quit_subsystem);
  }
  return found;
}

void probe_close(void* library) {
  ++g_probe.closes;
  g_real_host.close(library);
}

// Adds a run in which the SDL2 loader is replaced by the probe functions, which count and then
// pass the call on.
class PlatformRun : public GuestProgramRun {
 protected:
  // Runs exit7 through the program's entry with the counting loader in place of dlopen;
  // the counts come back in `probe`.
  RunOutput run_counted(bool hide_sonames, std::vector<std::string> options, LoaderProbe& probe) {
    std::string exe, aot;
    if (!program_paths("exit7", exe, aot)) {
      skipped_ = true;
      return {};
    }
    // The counters change in the child's memory only, so they travel back to the test through this
    // file.
    std::string probe_path = dir_ + "/probe";
    std::vector<std::string> args = {"kavrin-runtime", exe, aot};
    args.insert(args.end(), options.begin(), options.end());
    RunOutput r = test::output_of_child(dir_, [&] {
      clear_last_import();
      // The final 0 keeps a video driver already chosen in the environment; the 1 on the audio
      // line overrides whatever is set there.
      setenv("SDL_VIDEODRIVER", "offscreen", 0);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      g_probe = LoaderProbe{};
      g_probe.hide_sonames = hide_sonames;
      // Fetched before the counting host is installed. Done afterwards, the wrappers could end up
      // calling themselves.
      g_real_host = default_sdl_host();
      // A copy, so members other than the three replaced below keep their real values. It lives
      // until runtime_main has returned, which keeps the pointer passed to set_default_sdl_host
      // valid for the run.
      SdlHost counted = g_real_host;
      counted.open = probe_open;
      counted.symbol = probe_symbol;
      counted.close = probe_close;
      set_default_sdl_host(&counted);
      int status = runtime_main(args);
      // The temporary stream closes at the end of the statement, so the counts are on disk before
      // the child ends. Their order must match the extraction in the parent.
      std::ofstream(probe_path) << g_probe.opens << ' ' << g_probe.opened << ' ' << g_probe.lookups << ' '
                                << g_probe.windows << ' ' << g_probe.video_quits << ' ' << g_probe.closes;
      return status;
    });
    std::ifstream in(probe_path);
    // If the child died before writing the file, the reads fail and the counts stay at zero.
    probe = LoaderProbe{};
    in >> probe.opens >> probe.opened >> probe.lookups >> probe.windows >> probe.video_quits >> probe.closes;
    return r;
  }

  static void expect_exit7_report(const RunOutput& r) {
    // The report has no GLES lines: the null backend stays for the whole run.
    EXPECT_EQ(r.out.rfind("Exit reason: Halt (detail=0x00000007, EAX=0x00000007", 0), 0u) << r.out;
    // Compares what follows the first line exactly, so an additional report line makes the test
    // fail.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "Guest ExitProcess code: 7\n");
    EXPECT_EQ(r.err, "");  // going on without a platform layer is not reported
    EXPECT_EQ(r.status, 7);
  }
};

TEST_F(PlatformRun, RunsToItsEndWithoutAPlatformLayer) {
  struct Case {
    const char* what;
    bool hide_sonames;
    std::vector<std::string> options;
    int opens;  // both sonames tried, or none
  };
  const std::string cache = dir_ + "/cache.bin";
  // The two cases reach the same result differently. With the names hidden, both are tried and
  // fail, giving 2 opens. With --headless the loader is not asked at all, giving 0.
  const Case cases[] = {
      {"SDL2 sonames unavailable", true, {}, 2},
      // Headless asks for no shader cache file even when one is named.
      {"--headless while SDL2 is there", false, {"--headless", "--shader-cache", cache}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoaderProbe probe;
    RunOutput r = run_counted(c.hide_sonames, c.options, probe);
    if (skipped_) GTEST_SKIP() << "guest program or image not built: exit7";
    if (r.out.rfind("Exit reason: UnsupportedInstruction", 0) == 0) GTEST_SKIP() << "the lifter does not cover exit7 yet";
    expect_exit7_report(r);
    EXPECT_EQ(probe.opens, c.opens);
    EXPECT_EQ(probe.opened, 0);
    EXPECT_EQ(probe.lookups, 0);  // nothing of SDL2 was bound, so no window could be made
    EXPECT_EQ(probe.windows, 0);
    EXPECT_EQ(probe.closes, 0);
    // The cache file must not exist after either case, including the headless one that names it.
    EXPECT_NE(::access(cache.c_str(), F_OK), 0);
  }
}

TEST_F(PlatformRun, LoadsSdl2AtStartAndTearsItDownAtExit) {
  // Tried in a child so that SDL2 does not stay loaded in the test process. The || binds before
  // the ?:, so finding either name gives status 0.
  bool installed = test::status_of_child([] {
                     return dlopen(kSdlSonames[0], RTLD_LAZY) || dlopen(kSdlSonames[1], RTLD_LAZY) ? 0 : 1;
                   }) == 0;
  if (!installed) GTEST_SKIP() << "SDL2 is not installed for this host";
  LoaderProbe probe;
  RunOutput r = run_counted(false, {}, probe);
  if (skipped_) GTEST_SKIP() << "guest program or image not built: exit7";
  if (r.out.rfind("Exit reason: UnsupportedInstruction", 0) == 0) GTEST_SKIP() << "the lifter does not cover exit7 yet";
  expect_exit7_report(r);
  EXPECT_EQ(probe.opens, 1);
  EXPECT_EQ(probe.opened, 1);
  EXPECT_GT(probe.lookups, 0);
  EXPECT_EQ(probe.windows, 0);  // the program makes none, and the runtime none of its own
  // The video subsystem is shut down once and the library closed once, even though the guest ended
  // through ExitProcess and not by returning.
  EXPECT_EQ(probe.video_quits, 1);
  EXPECT_EQ(probe.closes, 1);
}

// ---- Loading ---------------------------------------------------------------------------------

TEST_F(RuntimeRun, BindsThunksAndDataCells) {
  // The imports number 0 to 7 across the three DLLs: KERNEL32 has 0 to 2, MSVCRT.DLL 3 to 6 and
  // msvcr70.dll 7. ExitProcess appears twice and _adjust_fdiv in two spellings on purpose.
  std::string exe = write_exe({kernel32({"ExitProcess", "Beep", "ExitProcess"}),
                               {"MSVCRT.DLL",
                                {test::PeBuilder::Thunk::named("_adjust_fdiv"), test::PeBuilder::Thunk::named("_acmdln"),
                                 test::PeBuilder::Thunk::named("_ADJUST_FDIV"), test::PeBuilder::Thunk::ordinal(5)}},
                               {"msvcr70.dll", {test::PeBuilder::Thunk::named("_acmdln")}}},
                              "Qelmo.exe");
  std::string aot = write_aot(code_ret());
  RuntimeOptions options;
  options.command_line = "Qelmo.exe";
  options.headless = true;
  ImportRegistry registry;
  build_import_registry(registry);
  auto loaded = runtime_load_file(exe, aot, std::move(registry), options);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  RuntimeState& rs = *loaded->state;
  const auto& imports = loaded->pe.imports;
  ASSERT_EQ(imports.size(), 8u);
  ASSERT_EQ(rs.imports.size(), 8u);
  auto slot = [&](size_t i) { return *arena_read_u32(rs.arena, imports[i].iat_va); };
  // A thunk address is 0x70000000 plus 4 times the import's index. Data imports use up their index
  // too: import 5 gets 0x70000014 although 3 and 4 point to cells.
  EXPECT_EQ(slot(0), 0x70000000u);
  EXPECT_EQ(slot(1), 0x70000004u);
  EXPECT_EQ(slot(2), 0x70000008u);
  EXPECT_NE(rs.imports[0].handler, nullptr);
  EXPECT_EQ(rs.imports[1].handler, nullptr);  // bound all the same; traps when called
  EXPECT_EQ(rs.imports[0].dll, "KERNEL32.dll");
  // The key ignores the case of the DLL name, and for the repeated ExitProcess it leads to the
  // first one, 0, not 2.
  EXPECT_EQ(rs.import_keys.at(make_import_key("kernel32.dll", "ExitProcess")), 0u);
  // _adjust_fdiv: a zero cell in the heap.
  uint32_t fdiv = slot(3);
  EXPECT_GE(fdiv, 0x10000000u);
  EXPECT_EQ(*arena_read_u32(rs.arena, fdiv), 0u);
  // Wrong case and ordinals get thunks.
  EXPECT_EQ(slot(5), 0x70000014u);
  EXPECT_EQ(slot(6), 0x70000018u);
  // Two _acmdln cells, one string.
  uint32_t cell_a = slot(4), cell_b = slot(7);
  EXPECT_NE(cell_a, cell_b);
  // Two steps: the slot holds the cell's address, and the cell holds the string's address.
  uint32_t text = *arena_read_u32(rs.arena, cell_a);
  EXPECT_EQ(*arena_read_u32(rs.arena, cell_b), text);
  EXPECT_EQ(*arena_read_cstr(rs.arena, text, 64), "Qelmo.exe");
  // The address table sits in a writable section here; its page keeps its protection.
  EXPECT_TRUE(arena_check_writable(rs.arena, imports[0].iat_va, 4).ok());
}


TEST_F(RuntimeRun, RunEntryPushesArgumentsAndDoesNotWaitForeverForThreads) {
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  std::string aot = write_aot(code_ret());
  // In a child: running the entry reads the process-wide settings, which other tests expect
  // this process not to have read yet.
  int status = test::status_of_child([&] {
    RuntimeOptions options;
    options.headless = true;
    auto loaded = runtime_load_file(exe, aot, ImportRegistry{}, options);
    if (!loaded) return 10;
    auto state = loaded->state;
    state->threads.push_back(std::make_shared<std::atomic<bool>>(false));  // never ends
    // The arguments are pushed last first below 0x7F7FFFF0: 2 at 0x7F7FFFEC, 1 at 0x7F7FFFE8, then
    // the sentinel at 0x7F7FFFE4. The RET pops only the sentinel, leaving ESP at 0x7F7FFFE8.
    auto record = run_entry(state, kEntry, {1, 2});
    if (!record) return 11;
    if (record->reason != static_cast<uint32_t>(ExitReason::Returned)) return 12;
    if (record->esp != 0x7F7FFFE8) return 13;  // two arguments stay; the sentinel was popped
    if (*arena_read_u32(state->arena, 0x7F7FFFEC) != 2 || *arena_read_u32(state->arena, 0x7F7FFFE8) != 1) return 14;
    // The added thread flag never turns true, so an empty list shows that run_entry gave up
    // waiting and dropped it.
    if (!state->exiting.load() || !state->threads.empty()) return 15;
    // The two expected owners are `loaded->state` and the local `state`.
    if (state.use_count() != 2) return 16;  // the main thread let its reference go
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RuntimeRun, SlotInReadOnlyTableIsWrittenAndStaysReadOnly) {
  tables_characteristics_ = test::kRData;
  std::string exe = write_exe({kernel32({"ExitProcess"})});
  std::string aot = write_aot(code_ret());
  RuntimeOptions options;
  options.headless = true;
  auto loaded = runtime_load_file(exe, aot, ImportRegistry{}, options);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  uint32_t slot = loaded->pe.imports[0].iat_va;
  // The registry is empty, so the import has no handler, yet its slot is still filled with the
  // first thunk address.
  EXPECT_EQ(*arena_read_u32(loaded->state->arena, slot), 0x70000000u);
  EXPECT_FALSE(arena_check_writable(loaded->state->arena, slot, 4).ok());
}

}  // namespace
}  // namespace kavrin
