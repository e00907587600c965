// The compile driver and `kavrin-recomp compile`: images of the guest programs for both
// architectures, the exact summary, and the refusals.
#include "recomp/compile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "recomp/cfg.h"
#include "recomp/cli.h"
#include "tests/recomp/lift_harness.h"
#include "tests/support/files.h"

namespace kavrin {
namespace {

// Holds the status of one in-process command run next to all it wrote to both streams, so a test
// can compare the text as a whole.
struct Outcome {
  CliOutcome outcome;
  std::string out, err;
};

// Calls the command line in this process instead of starting the binary. run_cli gets a full
// argument list, so the program name goes in front. The context works on these two local streams,
// and their text is copied out once the call has returned.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "kavrin-recomp");
  std::ostringstream out, err;
  CliContext ctx{out, err};
  CliOutcome outcome = run_cli(args, ctx);
  return {outcome, out.str(), err.str()};
}

// Directory iteration has no defined order, so the names are sorted. That keeps the order of the
// cases, and the choice between two programs with equally many functions, the same from run to
// run.
std::vector<std::string> guest_programs() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(KAVRIN_GUEST_DIR)) {
    if (e.path().extension() == ".exe") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the two values that change between runs, so the rest can be compared exactly. "Elapsed
// time: 37 ms" becomes "Elapsed time: <ms> ms". A line that does not have the expected shape stays
// as it is, and the comparison then fails on it.
std::string normalise(std::string summary) {
  summary = std::regex_replace(summary, std::regex("Elapsed time: [0-9]+ ms\n"), "Elapsed time: <ms> ms\n");
  return std::regex_replace(summary, std::regex("Peak RSS: [0-9]+ KiB \\([0-9.]+ MiB\\)\n"), "Peak RSS: <rss>\n");
}

// Keeps two decimals, as the summary does: 3670016 bytes with a unit of 1048576 give "3.50".
std::string mib(uint64_t bytes, double unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / unit);
  return buf;
}

TEST(Compile, EveryGuestProgramBecomesAValidImageForBothArchitectures) {
  const std::string dir = test::scratch_dir("compile-guests");
  size_t compiled = 0;
  for (const std::string& name : guest_programs()) {
    auto pe = parse_pe32(test::read_file(test::guest_exe(name)));
    ASSERT_TRUE(pe.ok()) << name;
    // The verdict is worked out here as well, and it decides which of the two outcomes the command
    // must have for this program.
    const VerifyReport report = verify_pe(pe.value(), supported_sha1());
    for (const char* arch : {"x86_64", "aarch64"}) {
      const std::string out_path = dir + "/" + name + "-" + arch + ".bin";
      Outcome o = run({"compile", test::guest_exe(name), "-o", out_path, "--arch", arch});
      // A refused program must leave no output file behind, and it does not add to the count of
      // compiled images.
      if (report.verdict.refused()) {
        EXPECT_EQ(o.outcome, CliOutcome::Refused) << name;
        EXPECT_FALSE(std::filesystem::exists(out_path)) << name;
        continue;
      }
      ASSERT_EQ(o.outcome, CliOutcome::Done) << name << " " << arch << ": " << o.err;
      EXPECT_EQ(o.err, "");
      const auto file = test::read_file(out_path);
      auto image = check_aot_image(file);
      ASSERT_TRUE(image.ok()) << name << ": " << image.error().message();
      const AotArch want = std::string(arch) == "x86_64" ? AotArch::X86_64 : AotArch::AArch64;
      EXPECT_EQ(image->arch(), want);
      // The hash and the entry address tie the image to the executable it was made from, so both
      // must equal what the parser read from the input.
      EXPECT_EQ(image->header.source_sha1, pe->sha1);
      EXPECT_EQ(image->header.entry_va, pe->entry_va());

      // Discovery runs again on the same input to give the expected set of functions, which is
      // then compared with the image in both directions.
      const CfgResult cfg = discover_functions(pe.value());
      // Every discovered function, and besides them only entries of code that discovered
      // functions share (an address inside one of their blocks).
      auto inside_a_function = [&](uint32_t va) {
        // Blocks are half open: an address equal to block.end lies outside. The search is linear,
        // and it runs just for image entries that are not discovered functions.
        for (const auto& [entry, f] : cfg.functions) {
          for (const auto& [start, block] : f.blocks) {
            if (va >= start && va < block.end) return true;
          }
        }
        return false;
      };
      std::set<uint32_t> got_vas;
      for (const auto& f : image->functions) got_vas.insert(f.va);
      for (const auto& [va, f] : cfg.functions) EXPECT_TRUE(got_vas.count(va)) << name << " " << va;
      for (uint32_t va : got_vas) {
        if (!cfg.functions.count(va)) EXPECT_TRUE(inside_a_function(va)) << name << " " << va;
      }
      uint64_t patched = 0;
      // Only relocations of kind 1 or 2 enter the number the summary prints as patched; other
      // kinds in the image are not counted.
      for (const auto& r : image->relocations) patched += (r.kind == 1 || r.kind == 2) ? 1 : 0;
      const uint64_t code_bytes = image->directory.section(AotSectionKind::Code).size;

      const std::string n = std::to_string(cfg.functions.size());
      const std::string summary =
          std::string("Target arch: ") + (want == AotArch::X86_64 ? "X86_64" : "AArch64") + "\n" +
          "Functions compiled: " + n + " / " + n + " (skipped: 0)\n";
      // The verification report comes first in the output, word for word. This has to be an
      // ASSERT: if the output were shorter than the report, the substr on the next line would
      // start past its end and throw.
      ASSERT_EQ(o.out.substr(0, format_report(report).size()), format_report(report));
      const std::string rest = normalise(o.out.substr(format_report(report).size()));
      ASSERT_EQ(rest.substr(0, summary.size()), summary) << rest;
      // The number of unsupported instructions is not predicted here, so this one line is located
      // and skipped. Everything after its line break is compared exactly, which also proves that
      // no further line follows.
      const size_t unsupported_at = rest.find("Unsupported instructions: ");
      ASSERT_NE(unsupported_at, std::string::npos);
      const std::string tail = rest.substr(rest.find('\n', unsupported_at) + 1);
      EXPECT_EQ(tail, "Patched relocations: " + std::to_string(patched) + "\n" +
                          "Imports recorded: " + std::to_string(pe->imports.size()) + "\n" +
                          "Code bytes: " + std::to_string(code_bytes) + " (" + mib(code_bytes, 1048576.0) + " MiB)\n" +
                          "Total AOT file size: " + std::to_string(file.size()) + " (" +
                          mib(file.size(), 1048576.0) + " MiB)\n" + "Elapsed time: <ms> ms\n" + "Peak RSS: <rss>\n");
      ++compiled;
    }
  }
  // Keeps the test from passing with nothing checked, for example on an empty directory. An
  // accepted program counts twice, once per architecture, so four means at least two accepted
  // programs.
  EXPECT_GE(compiled, 4u);
}

// The program with the most discovered functions gives the threads the most to reorder.
TEST(Compile, ImageIsTheSameForAnyThreadCountAndRun) {
  std::string largest;
  size_t most = 0;
  for (const std::string& name : guest_programs()) {
    auto pe = parse_pe32(test::read_file(test::guest_exe(name)));
    ASSERT_TRUE(pe.ok()) << name;
    if (verify_pe(pe.value(), supported_sha1()).verdict.refused()) continue;
    const size_t n = discover_functions(pe.value()).functions.size();
    // The strict comparison keeps the first name in sorted order when two programs tie, so the
    // choice is repeatable.
    if (n > most) most = n, largest = name;
  }
  // Also stops the test when no program was accepted, since `largest` would then be empty. With
  // eight functions, four threads have two each on average.
  ASSERT_GE(most, 8u);
  const std::string dir = test::scratch_dir("compile-jobs");
  for (AotArch arch : {AotArch::X86_64, AotArch::AArch64}) {
    std::vector<uint8_t> one;
    // The single-threaded run comes first and becomes the reference. Four threads run twice to
    // catch differences between equal runs, and 0 is the value compile_jobs_from gives when no
    // usable count is set.
    for (unsigned jobs : {1u, 4u, 4u, 0u}) {
      const std::string out = dir + "/" + largest + "-" + std::to_string(jobs) + ".bin";
      auto stats = compile_to_aot(test::guest_exe(largest), out, arch, false, supported_sha1(), jobs);
      ASSERT_TRUE(stats.ok()) << stats.error().message();
      // Compiled and skipped together must equal the discovered functions, although the image may
      // hold additional entries for shared code.
      EXPECT_EQ(stats->functions_compiled + stats->functions_skipped, most);
      const auto bytes = test::read_file(out);
      // `one` is empty only on the first pass for an architecture. Its image is validated before
      // the others are compared with it, so equal but malformed images cannot pass.
      if (one.empty()) {
        one = bytes;
        ASSERT_TRUE(check_aot_image(one).ok());
      } else {
        EXPECT_TRUE(bytes == one) << largest << " with " << jobs << " threads differs from one thread";
      }
    }
  }
}

// The pass that gives shared code entries of its own runs on threads too, and so does the one
// that finds the entries and returns no code reads flags after. Besides the guest programs, a
// snippet whose two functions jump into the same code, which gets an entry of its own.
TEST(Compile, SharedEntriesAreTheSameForAnyThreadCount) {
  // These count the programs that had a shared entry and a quiet return at all. The checks at the
  // end need them, because comparing two empty results proves nothing.
  size_t with_shared = 0, with_quiet = 0;
  // Builds the graphs separately for one and for four threads, so an ordering difference in that
  // earlier pass shows up in the later comparisons too.
  auto check = [&](const std::string& name, const PeImage& pe, const std::map<uint32_t, DiscoveredFunction>& functions,
                   const JumpTableMap& tables) {
    const ProgramGraphs graphs1 = program_graphs(pe, functions, tables, 1);
    const ProgramGraphs graphs4 = program_graphs(pe, functions, tables, 4);
    const auto one = shared_entries(graphs1, tables, 1);
    const auto many = shared_entries(graphs4, tables, 4);
    // The loop indexes both lists, so the sizes must agree first. A failed ASSERT leaves only this
    // lambda, and the caller carries on with the next program.
    ASSERT_EQ(one.size(), many.size()) << name;
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(one[i].entry, many[i].entry) << name;
      EXPECT_EQ(one[i].blocks_of, many[i].blocks_of) << name;
    }
    with_shared += !one.empty();

    // The flags pass needs the full set of entries, discovered functions and shared ones alike.
    // Both calls get the same set and the same shared list, so only the graphs and the thread
    // count differ.
    EntrySet entries;
    for (const auto& [va, f] : functions) entries.insert(va);
    for (const SharedEntry& s : one) entries.insert(s.entry);
    const ProgramFlags flags1 = program_flags(pe, graphs1, one, tables, entries, 1);
    const ProgramFlags flags4 = program_flags(pe, graphs4, one, tables, entries, 4);
    EXPECT_EQ(flags1.quiet_entries, flags4.quiet_entries) << name;
    EXPECT_EQ(flags1.quiet_returns, flags4.quiet_returns) << name;
    EXPECT_EQ(flags1.indirect_quiet, flags4.indirect_quiet) << name;
    with_quiet += !flags1.quiet_returns.empty();
  };
  for (const std::string& name : guest_programs()) {
    auto pe = parse_pe32(test::read_file(test::guest_exe(name)));
    ASSERT_TRUE(pe.ok()) << name;
    const CfgResult cfg = discover_functions(pe.value());
    JumpTableMap tables;
    for (const auto& t : cfg.jump_tables) tables[t.jump_va] = t;
    check(name, pe.value(), cfg.functions, tables);
  }
  // f1: JMP common.  f2: JMP common.  common: INC EAX; RET.
  constexpr uint32_t kF1 = 0x401000, kF2 = 0x401100, kCommon = 0x401200;
  auto jmp = [](uint32_t at) {
    // The displacement counts from the end of the five-byte jump. For kF1 it is 0x401200 -
    // 0x401005 = 0x1FB, encoded as E9 FB 01 00 00.
    const uint32_t d = kCommon - (at + 5);
    return std::vector<uint8_t>{0xE9, uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
  };
  // Both functions list the two bytes at kCommon as a block of their own, which is what makes the
  // code shared. The bytes themselves are given once, in the last member, as neither function's
  // byte list holds them.
  const test::SnippetProgram snippet{{{kF1, jmp(kF1), {{kF1, kF1 + 5}, {kCommon, kCommon + 2}}},
                                      {kF2, jmp(kF2), {{kF2, kF2 + 5}, {kCommon, kCommon + 2}}}},
                                     {},
                                     {},
                                     {{kCommon, {0x40, 0xC3}}}};
  auto pe = parse_pe32(test::snippet_builder(snippet).build());
  ASSERT_TRUE(pe.ok());
  check("snippet", pe.value(), test::snippet_functions(snippet), {});
  EXPECT_GE(with_shared, 1u);
  EXPECT_GE(with_quiet, 1u);
}

TEST(Compile, ThreadCountFromTheEnvironment) {
  // Accepts plain decimal numbers up to 1024 and gives 0 for the rest: null, empty text, 1025, a
  // number too large for the type, a sign, trailing letters or a leading space.
  const struct {
    const char* text;
    unsigned jobs;
  } rows[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"8", 8}, {"1024", 1024}, {"1025", 0},
              {"99999999999", 0}, {"-2", 0}, {"4x", 0}, {" 4", 0}};
  for (const auto& row : rows) EXPECT_EQ(compile_jobs_from(row.text), row.jobs) << (row.text ? row.text : "null");
}

TEST(Compile, SummaryTextIsExact) {
  CompileStats s;
  s.arch = AotArch::AArch64;
  s.functions_total = 12;
  s.functions_compiled = 10;
  s.functions_skipped = 2;
  s.unsupported_instructions = 7;
  s.patched_relocations = 30;
  s.imports_recorded = 4;
  // Three and a half MiB, 3670016 bytes, which must print as 3.50.
  s.code_bytes = 3 * 1048576 + 524288;
  // One byte short of a MiB: the quotient 0.999999 rounds up to 1.00, while the exact byte count
  // next to it stays 1048575.
  s.file_size = 1048575;
  s.elapsed_ms = 1234;
  s.peak_rss_kib = 2560;
  EXPECT_EQ(format_compile_summary(s),
            "Target arch: AArch64\n"
            "Functions compiled: 10 / 12 (skipped: 2)\n"
            "Unsupported instructions: 7\n"
            "Patched relocations: 30\n"
            "Imports recorded: 4\n"
            "Code bytes: 3670016 (3.50 MiB)\n"
            "Total AOT file size: 1048575 (1.00 MiB)\n"
            "Elapsed time: 1234 ms\n"
            "Peak RSS: 2560 KiB (2.50 MiB)\n");
  // Without a reading the whole line is left out, rather than printed with a zero.
  s.peak_rss_kib.reset();
  s.arch = AotArch::X86_64;
  const std::string text = format_compile_summary(s);
  EXPECT_EQ(text.substr(0, 20), "Target arch: X86_64\n");
  EXPECT_EQ(text.find("Peak RSS"), std::string::npos);
}

TEST(Compile, PeakRssIsReadFromVmHwm) {
  struct Row {
    const char* text;
    // Empty means that the text gives no usable figure. The first row surrounds the wanted line
    // with VmPeak and VmRSS values of 100 and 1, so picking the wrong line would show.
    std::optional<uint64_t> kib;
  } rows[] = {
      {"Name:\tx\nVmPeak:\t 100 kB\nVmHWM:\t   5120 kB\nVmRSS:\t 1 kB\n", 5120},
      {"VmHWM: +42 kB\r\n", 42},                 /* leading plus, CR dropped */
      {"VmHWM:\t7 kB\nVmHWM:\t9 kB\n", 7},        /* first line wins */
      {"VmRSS:\t1 kB\n", std::nullopt},           /* no line */
      {"VmHWM:\n", std::nullopt},                 /* no token */
      {"VmHWM:\tabc kB\n", std::nullopt},         /* not a number */
      {"VmHWM:\t99999999999999999999999 kB\n", std::nullopt}, /* overflows */
      {" VmHWM:\t5 kB\n", std::nullopt},          /* must start the line */
  };
  for (const auto& row : rows) EXPECT_EQ(parse_vmhwm_kib(row.text), row.kib) << row.text;
  // Unlike the rows above, this takes a real reading for the running test process.
  EXPECT_TRUE(peak_rss_kib().has_value());
}

TEST(Compile, OutputThatIsTheInputItselfIsRefusedBeforeWriting) {
  const std::string dir = test::scratch_dir("compile-same-file");
  const std::string exe = dir + "/game.exe";
  // Works on a copy, so that a failure of this check would damage the copy and not the guest
  // program other tests use.
  const auto original = test::read_file(test::guest_exe("hello"));
  test::write_file(exe, original);
  const std::string link = dir + "/alias.bin";
  ASSERT_EQ(::link(exe.c_str(), link.c_str()), 0);
  // The same file under three names: the identical path, a path with a redundant "./", and a hard
  // link. Comparing or normalising path text cannot detect the last one; the identity of the files
  // has to be compared.
  for (const std::string& out : {exe, dir + "/./game.exe", link}) {
    Outcome o = run({"compile", exe, "-o", out});
    EXPECT_EQ(o.outcome, CliOutcome::Failed) << out;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Compilation failed: I/O error: output path '" + out + "' is the input executable itself\n");
    EXPECT_EQ(test::read_file(exe), original);
  }
}

TEST(Compile, UnwritableOutputIsAnIoError) {
  Outcome o = run({"compile", test::guest_exe("hello"), "-o", "/nonexistent-dir/out.bin"});
  EXPECT_EQ(o.outcome, CliOutcome::Failed);
  // The words after the prefix are the system's own text for a missing directory.
  EXPECT_EQ(o.err, "Compilation failed: I/O error: No such file or directory\n");
}

TEST(Compile, EveryErrorKindHasItsCodeAndMessage) {
  // The code depends on the kind of error only: the three lifter errors share 2 although their
  // texts differ. Code 0 belongs to parse errors, so it must not be read as success. Addresses are
  // padded to eight digits, 0x401000 giving 0x00401000.
  const struct {
    RecompError error;
    int code;
    const char* message;
  } rows[] = {
      {RecompError::Pe{PeError::MissingMz{}}, 0, "PE parse error: missing MZ DOS header magic"},
      {RecompError::Aot{AotError::UnresolvedRelocation{0x401000}}, 1,
       "AOT write error: unresolved internal relocation target VA: 0x00401000"},
      {RecompError::Lift{LiftError::NoDecodableInstructions{0x401234}}, 2,
       "lifter error: no decodable instructions at 0x00401234"},
      {RecompError::Lift{LiftError::Codegen{"bad block"}}, 2, "lifter error: code generation failed: bad block"},
      {RecompError::Lift{LiftError::IsaConfig{"no target"}}, 2,
       "lifter error: target configuration failed: no target"},
      {RecompError::Io{"Permission denied"}, 3, "I/O error: Permission denied"},
      {RecompError::Rejected{"refused"}, 4, "binary rejected: refused"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.code(), row.code) << row.message;
    EXPECT_EQ(row.error.message(), row.message);
  }
}

// Both targets must be available whatever machine runs the test, since compiling for the other
// architecture is a normal use.
TEST(Compile, TargetsOfBothTriplesAreBuilt) {
  for (AotArch arch : {AotArch::X86_64, AotArch::AArch64}) {
    auto target = build_target_isa(arch);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target.value()->arch(), arch == AotArch::X86_64 ? cg::Arch::X86_64 : cg::Arch::AArch64);
  }
}

TEST(Compile, BinaryWritesTheImageAndTheSummary) {
  const std::string dir = test::scratch_dir("compile-binary");
  const std::string out = dir + "/hello.bin";
  // Starts at -1 so that a status that was never set cannot pass for success.
  int status = -1;
  // Goes through the real binary, with the paths quoted for the shell. It also covers the spelling
  // ARM64, which must select the same architecture as aarch64.
  const std::string text = test::run_command(std::string(KAVRIN_RECOMP_BIN) + " compile '" +
                                                 test::guest_exe("hello") + "' --arch ARM64 -o '" + out + "'",
                                             &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("Target arch: AArch64\n"), std::string::npos);
  auto image = check_aot_image(test::read_file(out));
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->arch(), AotArch::AArch64);
}

}  // namespace
}  // namespace kavrin
