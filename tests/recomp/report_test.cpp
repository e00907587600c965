/*
 * Checks the wording of the discovery report at three levels: print_discovery on hand-filled
 * results, the inspect command called in-process, and the built program run through a pipe. The
 * table test needs no real code, since it sets the counters directly. The inspect test writes a
 * synthesized executable to a scratch directory, and its expected text is the verification report
 * followed by kFixtureDiscovery. That constant and fixture() must change together, because its
 * counts follow from the fixture's bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "recomp/cfg.h"
#include "recomp/cli.h"
#include "tests/recomp/cfg_test_support.h"
#include "tests/support/files.h"

namespace kavrin {
namespace {

using namespace kavrin::test;
constexpr uint32_t T = kTextVa;
constexpr uint32_t D = kRdataVa;

DiscoveredFunction fn(uint32_t entry, SeedKind kind) {
  DiscoveredFunction f;
  f.entry = entry;
  f.kind = kind;
  f.blocks[entry] = {entry, entry + 1};
  return f;
}

TEST(DiscoveryReport, Lines) {
  struct Case {
    const char* what;
    CfgResult result;
    bool imports;
    std::string text;
  };
  // With zero code bytes the percentage must print as 0.00%, not as the result of 0 / 0. Its case
  // also asks for imports, which shows that the seed and symbol headings disappear when there is
  // nothing to list.
  CfgResult empty;
  CfgResult full;
  full.code_bytes = full.covered_bytes = 4096;
  CfgResult third;
  third.code_bytes = 3;
  third.covered_bytes = 1;
  third.functions[0x401000] = fn(0x401000, SeedKind::EntryPoint);
  CfgResult kinds;
  kinds.code_bytes = 8;
  // The eight functions below hold one byte each, yet 1 / 8 (12.50%) is expected: the report
  // prints this stored counter and does not add up blocks.
  kinds.covered_bytes = 1;
  // The first seven names run in reverse alphabetical order over rising addresses, so output in
  // address order would fail. The second DirectCall makes one count exceed 1.
  const SeedKind all[] = {SeedKind::TlsCallback, SeedKind::TailCall,   SeedKind::PrologueScan, SeedKind::Export,
                          SeedKind::EntryPoint,  SeedKind::DirectCall, SeedKind::DataPointer,  SeedKind::DirectCall};
  for (uint32_t i = 0; i < 8; ++i) kinds.functions[0x401000 + i] = fn(0x401000 + i, all[i]);
  kinds.jump_tables.push_back({{0x401000}, 0x401002, 0x402000});
  kinds.imports["user32.dll"] = {"GetDC"};
  // The repeated #5 is counted and printed twice, in the given order, so the total is 1 + 3 + 1 =
  // 5. Names differing only in case stay separate DLLs, with uppercase bytes sorting first.
  kinds.imports["USER32.dll"] = {"#5", "MessageBoxA", "#5"};
  kinds.imports["KERNEL32.dll"] = {"ExitProcess"};
  CfgResult one_dll;
  one_dll.imports["a.dll"] = {"f"};

  const std::vector<Case> cases = {
      {"nothing found",
       empty,
       true,
       "Discovered functions: 0\nCode coverage: 0 / 0 bytes (0.00%)\nJump tables: 0\n"
       "Imports: 0 symbols across 0 DLLs\n"},
      {"full coverage", full, false,
       "Discovered functions: 0\nCode coverage: 4096 / 4096 bytes (100.00%)\nJump tables: 0\n"
       "Imports: 0 symbols across 0 DLLs\n"},
      {"one byte of three", third, false,
       "Discovered functions: 1\nCode coverage: 1 / 3 bytes (33.33%)\nJump tables: 0\n"
       "Imports: 0 symbols across 0 DLLs\nSeeds breakdown:\n  EntryPoint: 1\n"},
      {"one DLL keeps the plural", one_dll, false,
       "Discovered functions: 0\nCode coverage: 0 / 0 bytes (0.00%)\nJump tables: 0\n"
       "Imports: 1 symbols across 1 DLLs\n"},
      {"every kind, sorted by name; imports by DLL name bytes", kinds, true,
       "Discovered functions: 8\n"
       "Code coverage: 1 / 8 bytes (12.50%)\n"
       "Jump tables: 1\n"
       "Imports: 5 symbols across 3 DLLs\n"
       "Seeds breakdown:\n"
       "  DataPointer: 1\n"
       "  DirectCall: 2\n"
       "  EntryPoint: 1\n"
       "  Export: 1\n"
       "  PrologueScan: 1\n"
       "  TailCall: 1\n"
       "  TlsCallback: 1\n"
       "Imported symbols:\n"
       "  KERNEL32.dll (1):\n"
       "    - ExitProcess\n"
       "  USER32.dll (3):\n"
       "    - #5\n"
       "    - MessageBoxA\n"
       "    - #5\n"
       "  user32.dll (1):\n"
       "    - GetDC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(print_discovery(c.result, c.imports), c.text);
  }
  // Without --imports the symbol list is left out.
  const std::string without = print_discovery(kinds, false);
  EXPECT_EQ(without.find("Imported symbols:"), std::string::npos);
}

// A small executable with one function of each common kind, a switch and imports of two DLLs.
std::vector<uint8_t> fixture() {
  Synth s;
  s.text.assign(0x100, 0xCC);
  s.imports.push_back({"KERNEL32.dll", {PeBuilder::Thunk::named("ExitProcess"), PeBuilder::Thunk::named("Sleep")}});
  s.imports.push_back({"USER32.dll", {PeBuilder::Thunk::ordinal(17), PeBuilder::Thunk::named("MessageBoxA")}});
  // The slot address depends on the layout, so the imports must be added before this line; f's
  // indirect call below embeds it.
  const uint32_t exit_slot = s.builder().layout().iat_vas[0][0];
  // entry: call f; push g; cmp eax, 1; ja +0; jmp [D + eax*4]
  s.put(Asm(T).call(T + 0x40).b({0x68}).u32(T + 0x60).b({0x83, 0xF8, 0x01, 0x77, 0x00, 0xFF, 0x24, 0x85}).u32(D));
  // f: push 0; call [ExitProcess]; ret (never reached)
  s.put(Asm(T + 0x40).b({0x6A, 0x00, 0xFF, 0x15}).u32(exit_slot).ret());
  // g (16-byte aligned, reached by an immediate): inc eax; ret
  s.put(Asm(T + 0x60).b({0x40}).ret());
  // the two cases (blocks of the entry, not functions), then a frame function nothing calls
  s.put(Asm(T + 0x70).b({0x31, 0xC0}).ret().b({0x40}).ret());
  // push ebp; mov ebp, esp is the only trace of this function, so it has to be found by the
  // prologue scan.
  s.put(Asm(T + 0x80).b({0x55, 0x8B, 0xEC, 0x5D}).ret());
  // The second case starts 3 bytes after the first, past xor eax, eax and ret. cmp eax, 1 with ja
  // limits the table to these two entries.
  s.data_u32(D, T + 0x70).data_u32(D + 4, T + 0x73);
  return s.builder().build();
}

// The 42 covered bytes are 22 for the entry, 8 for f without its ret, 2 for g, 5 for the two cases
// and 5 for the frame function. The 0xCC filler counts only towards the 256.
const char kFixtureDiscovery[] =
    "Discovered functions: 4\n"
    "Code coverage: 42 / 256 bytes (16.41%)\n"
    "Jump tables: 1\n"
    "Imports: 4 symbols across 2 DLLs\n"
    "Seeds breakdown:\n"
    "  DataPointer: 1\n"
    "  DirectCall: 1\n"
    "  EntryPoint: 1\n"
    "  PrologueScan: 1\n"
    "Imported symbols:\n"
    "  KERNEL32.dll (2):\n"
    "    - ExitProcess\n"
    "    - Sleep\n"
    "  USER32.dll (2):\n"
    "    - #17\n"
    "    - MessageBoxA\n";

TEST(Inspect, PrintsTheVerificationThenTheDiscoveryReport) {
  const std::string dir = scratch_dir("inspect-report");
  const std::string path = dir + "/fixture.exe";
  write_file(path, fixture());
  const PeImage image = parse_or_fail(read_file(path));

  std::ostringstream out, err;
  CliContext ctx{out, err};
  EXPECT_EQ(run_cli({"kavrin-recomp", "inspect", path, "--imports"}, ctx), CliOutcome::Done);
  EXPECT_EQ(err.str(), "");
  const std::string verification = format_report(verify_pe(image, ctx.supported));
  EXPECT_EQ(out.str(), verification + kFixtureDiscovery);

  std::ostringstream plain_out, plain_err;
  CliContext plain{plain_out, plain_err};
  EXPECT_EQ(run_cli({"kavrin-recomp", "inspect", path}, plain), CliOutcome::Done);
  // Passing the char array selects the constructor that keeps the first n characters, here
  // everything before the symbol list. With a std::string as first argument the same call would
  // keep the tail instead.
  const std::string without_imports(kFixtureDiscovery, std::string(kFixtureDiscovery).find("Imported symbols:"));
  EXPECT_EQ(plain_out.str(), verification + without_imports);

  // The program prints exactly the same.
  const std::string cmd = std::string(KAVRIN_BINARY_DIR) + "/bin/kavrin-recomp inspect " + path + " --imports";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) printed.append(buf, n);
  // The pipe is read to its end before closing, so the child can finish writing and its exit
  // status is meaningful.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(printed, out.str());
}

}  // namespace
}  // namespace kavrin
