/*
 * Runs the command line inside the test process with string streams in place of the standard ones,
 * then checks three things: the outcome, what went to standard output and what went to standard
 * error. Most messages are compared whole, so a stray extra line or a usage text in the wrong
 * place fails a test. The grammar tests call the argument parsers directly, while the verify,
 * inspect and compile tests go through the full command on files that are built or fetched for
 * them. Failed covers bad arguments and unreadable input, whereas Refused covers input that was
 * read and then turned down. The last test starts the built program to tie these outcomes to exit
 * statuses.
 */
#include "recomp/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pe_builder.h"

namespace kavrin {
namespace {

using test::PeBuilder;

const std::string kUsage =
    "Usage:\n"
    "  kavrin-recomp verify <path-to-exe>\n"
    "  kavrin-recomp inspect <path-to-exe> [--imports]\n"
    "  kavrin-recomp compile <path-to-exe> -o <output.bin> [--arch x86_64|aarch64] [--strict]\n";

struct Outcome {
  CliOutcome outcome;
  std::string out, err;
};

// Puts the program name in front, so callers list only the command and its arguments. A null
// `supported` leaves the context's own digest in place; a non-null one replaces it, which lets a
// test make a file of its choice the supported one.
Outcome run(std::vector<std::string> args, const Sha1Digest* supported = nullptr) {
  args.insert(args.begin(), "kavrin-recomp");
  std::ostringstream out, err;
  CliContext ctx{out, err};
  if (supported) ctx.supported = *supported;
  CliOutcome outcome = run_cli(args, ctx);
  return {outcome, out.str(), err.str()};
}

// A protected executable: a loader section and a helper import beside the code.
std::string write_protected_exe(const std::string& dir) {
  // The section name and the import below must agree with the text of kProtectedFindings, since
  // the report quotes both. Changing one side alone breaks the verify, inspect, compile and binary
  // tests together.
  PeBuilder b = test::minimal_exe();
  PeBuilder::Section s;
  s.name = "stxt774";
  s.data = {0};
  s.characteristics = test::kData;
  b.sections.push_back(s);
  b.imports.push_back({"secdrv.sys", {PeBuilder::Thunk::named("x")}});
  std::string path = dir + "/protected.exe";
  test::write_file(path, b.build());
  return path;
}

// Searched for as one substring, so the report may have other text around it, but these lines must
// stay adjacent and in this order: the section finding before the import finding.
const char kProtectedFindings[] =
    "Verdict: REJECTED (SafeDisc/DRM protection detected)\n"
    "  - DRM/SafeDisc section 'stxt774' present\n"
    "  - imports SafeDisc helper 'secdrv.sys'\n"
    "Action required: supply an unprotected vanilla North American v1.0 qelmo.exe.\n";

TEST(Cli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // printed before the usage text
  };
  // An empty message means that the usage text stands alone. Command names are case-sensitive, a
  // lone "-" counts as an option rather than a path, and --imports belongs to inspect only. An
  // empty string after the path is still a surplus argument, hence the message that ends in a
  // space.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"frobnicate"}, ""},
      {{"Verify", "a.exe"}, ""},
      {{"verify"}, ""},
      {{"verify", "-x"}, "Unknown option: -x\n"},
      {{"verify", "-", "a.exe"}, "Unknown option: -\n"},
      {{"verify", "a.exe", "b.exe"}, "Unexpected argument: b.exe\n"},
      {{"verify", "a.exe", "--imports"}, "Unknown option: --imports\n"},
      {{"inspect"}, ""},
      {{"inspect", "--imports"}, ""},
      {{"inspect", "a.exe", "--all"}, "Unknown option: --all\n"},
      {{"inspect", "a.exe", "", "--imports"}, "Unexpected argument: \n"},
      {{"compile"}, ""},
      {{"compile", "-o", "out.bin"}, ""},
      {{"compile", "game.exe"}, ""},
      {{"compile", "game.exe", "-o"}, "Missing path after -o\n"},
      {{"compile", "game.exe", "--output"}, "Missing path after --output\n"},
      {{"compile", "game.exe", "-o", "out.bin", "--arch"}, "Missing architecture after --arch\n"},
      {{"compile", "game.exe", "-o", "out.bin", "--Strict"}, "Unknown option: --Strict\n"},
      {{"compile", "game.exe", "-o", "out.bin", "other.exe"}, "Unexpected argument: other.exe\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The quotes keep an empty argument visible in the failure trace.
    for (const std::string& a : c.args) joined += " '" + a + "'";
    SCOPED_TRACE(joined);
    Outcome o = run(c.args);
    EXPECT_EQ(o.outcome, CliOutcome::Failed);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message + kUsage);
  }

  // Without any argument the usage names the program itself.
  std::ostringstream out, err;
  // Calls run_cli directly because the helper would insert a program name. With an empty list the
  // usage falls back to the default name.
  EXPECT_EQ(run_cli({}, out, err), CliOutcome::Failed);
  EXPECT_EQ(err.str(), kUsage);
  std::ostringstream err2;
  EXPECT_EQ(run_cli({"./bin/kr"}, out, err2), CliOutcome::Failed);
  std::string named = kUsage;
  // 13 is the length of "kavrin-recomp". The loop ends because the replacement does not contain
  // the searched name, so each pass leaves one occurrence fewer.
  for (size_t at; (at = named.find("kavrin-recomp")) != std::string::npos;) named.replace(at, 13, "./bin/kr");
  EXPECT_EQ(err2.str(), named);
}

TEST(Cli, UnsupportedArchitectureHasNoUsage) {
  Outcome o = run({"compile", "game.exe", "--arch", "mips", "-o", "out.bin"});
  EXPECT_EQ(o.outcome, CliOutcome::Failed);
  // Whole-text equality proves that no usage follows, and that the architecture is reported
  // without any complaint about game.exe.
  EXPECT_EQ(o.err, "Unsupported architecture 'mips' (expected x86_64 or aarch64)\n");
}

TEST(Cli, CompileArgumentGrammar) {
  struct Case {
    std::vector<std::string> args;
    std::string input, output;
    AotArch arch;
    bool strict;
  };
  // The rules pinned here: architecture names have aliases and ignore case, and the last --arch or
  // output option wins. The word after -o or --output is taken as it stands, even with a leading
  // dash. So "--output --strict" names a file called "--strict" and leaves strict false. An empty
  // input path passes the parser too.
  const std::vector<Case> cases = {
      {{"game.exe", "-o", "out.bin"}, "game.exe", "out.bin", AotArch::X86_64, false},
      {{"game.exe", "--arch", "ARM64", "-o", "out.bin"}, "game.exe", "out.bin", AotArch::AArch64, false},
      {{"--arch", "aarch64", "--arch", "AMD64", "-o", "a", "game.exe", "--strict"}, "game.exe", "a",
       AotArch::X86_64, true},
      {{"game.exe", "--arch", "x64", "-o", "-x.bin"}, "game.exe", "-x.bin", AotArch::X86_64, false},
      {{"-o", "first", "--output", "--strict", "game.exe"}, "game.exe", "--strict", AotArch::X86_64, false},
      {{"", "-o", "out"}, "", "out", AotArch::X86_64, false},
  };
  for (const Case& c : cases) {
    // The parser receives the full argument list, so the program name and the command must come
    // first.
    std::vector<std::string> args = {"kavrin-recomp", "compile"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    CliContext ctx{out, err};
    auto parsed = parse_compile_args(args, ctx);
    ASSERT_TRUE(parsed.has_value()) << err.str();
    EXPECT_EQ(parsed->input, c.input);
    EXPECT_EQ(parsed->output, c.output);
    EXPECT_EQ(parsed->arch, c.arch);
    EXPECT_EQ(parsed->strict, c.strict);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Cli, InspectArgumentGrammar) {
  std::ostringstream out, err;
  CliContext ctx{out, err};
  // The flag may stand before the path and may be repeated. Both parses share one error stream, so
  // the check at the end covers the two of them.
  auto parsed = parse_inspect_args({"kr", "inspect", "--imports", "game.exe", "--imports"}, ctx);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->path, "game.exe");
  EXPECT_TRUE(parsed->imports);
  parsed = parse_inspect_args({"kr", "inspect", "game.exe"}, ctx);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->imports);
  EXPECT_EQ(err.str(), "");
}

TEST(Cli, ReadAndParseFailures) {
  std::string dir = test::scratch_dir("cli-failures");
  test::write_file(dir + "/short.exe", std::vector<uint8_t>(10, 'M'));
  // Three separate stages fail here: opening a path that does not exist, reading a directory, and
  // parsing ten bytes, which are fewer than a DOS header needs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/missing.exe", "Failed to read '" + dir + "/missing.exe': No such file or directory\n"},
      {dir, "Failed to read '" + dir + "': Is a directory\n"},
      {dir + "/short.exe",
       "Failed to parse PE32 '" + dir + "/short.exe': file is too small to be a valid PE32 binary\n"},
  };
  for (const auto& [path, message] : cases) {
    for (const char* command : {"verify", "inspect"}) {
      Outcome o = run({command, path});
      EXPECT_EQ(o.outcome, CliOutcome::Failed) << command << " " << path;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, message);
    }
  }
  // Arguments are bytes: a path that is not valid UTF-8 is used as it stands.
  std::string odd = dir + "/h\xff\xfe.exe";
  test::write_file(odd, test::read_file(test::guest_exe("hello")));
  Outcome ok = run({"verify", odd});
  EXPECT_EQ(ok.outcome, CliOutcome::Done) << ok.err;

  // The same short file gives a different message here: compile adds its own prefix and leaves out
  // the path.
  Outcome o = run({"compile", dir + "/short.exe", "-o", dir + "/out.bin"});
  EXPECT_EQ(o.outcome, CliOutcome::Failed);
  EXPECT_EQ(o.err, "Compilation failed: PE parse error: file is too small to be a valid PE32 binary\n");
}

TEST(Cli, VerifyVerdictsAndExitStatus) {
  std::string dir = test::scratch_dir("cli-verify");
  std::string hello = test::guest_exe("hello");
  Outcome o = run({"verify", hello});
  EXPECT_EQ(o.outcome, CliOutcome::Done);
  EXPECT_EQ(o.err, "");
  // Missing imports only add a warning: the outcome is still Done.
  EXPECT_NE(o.out.find("Verdict: CLEAN PE (unverified hash)\n  warning: missing expected QL4 DLL imports: "
                       "d3d8.dll, dsound.dll, dinput8.dll, binkw32.dll\n"),
            std::string::npos);

  // Passing the file's own digest as the supported one reaches the SUPPORTED verdict without
  // needing the real executable.
  auto image = parse_pe32(test::read_file(hello));
  ASSERT_TRUE(image.ok());
  o = run({"verify", hello}, &image->sha1);
  EXPECT_EQ(o.outcome, CliOutcome::Done);
  EXPECT_EQ(o.out, format_report(verify_pe(*image, image->sha1)));
  EXPECT_NE(o.out.find("Verdict: SUPPORTED (Dezizud IZ u1.0 (zevidadaraz))\n"), std::string::npos);

  o = run({"verify", test::guest_exe("rich")});
  EXPECT_EQ(o.outcome, CliOutcome::Done);
  EXPECT_NE(o.out.find("Verdict: CLEAN PE (unverified hash)\n"), std::string::npos);
  EXPECT_EQ(o.out.find("warning"), std::string::npos);

  o = run({"verify", test::guest_exe("smalldll")});
  // A refusal is a result, not an error, so the verdict goes to standard output and standard error
  // stays empty.
  EXPECT_EQ(o.outcome, CliOutcome::Refused);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("Verdict: UNSUPPORTED (target PE is a DLL; expected an x86 executable (.exe))\n"),
            std::string::npos);

  o = run({"verify", write_protected_exe(dir)});
  EXPECT_EQ(o.outcome, CliOutcome::Refused);
  EXPECT_NE(o.out.find(kProtectedFindings), std::string::npos);
}

TEST(Cli, InspectPrintsTheReportBeforeRefusing) {
  std::string dir = test::scratch_dir("cli-inspect");
  Outcome o = run({"inspect", write_protected_exe(dir), "--imports"});
  EXPECT_EQ(o.outcome, CliOutcome::Refused);
  EXPECT_NE(o.out.find(kProtectedFindings), std::string::npos);
  EXPECT_EQ(o.err, "");
}

TEST(Cli, CompileRefusalsExitTwoWithoutOutput) {
  std::string dir = test::scratch_dir("cli-compile");
  std::string out_path = dir + "/out.bin";
  std::string protected_exe = write_protected_exe(dir);
  auto image = parse_pe32(test::read_file(protected_exe));
  ASSERT_TRUE(image.ok());

  Outcome o = run({"compile", protected_exe, "-o", out_path});
  EXPECT_EQ(o.outcome, CliOutcome::Refused);
  EXPECT_EQ(o.out, "");
  // Unlike verify, compile sends the report to standard error, followed by one more newline, and
  // keeps standard output empty.
  EXPECT_EQ(o.err, format_report(verify_pe(*image, Sha1Digest{})) + "\n");

  o = run({"compile", test::guest_exe("smalldll"), "-o", out_path, "--arch", "arm64"});
  EXPECT_EQ(o.outcome, CliOutcome::Refused);
  EXPECT_NE(o.err.find("Verdict: UNSUPPORTED"), std::string::npos);

  // A plain verify accepts this file with an unverified hash; --strict turns that same state into
  // a refusal.
  o = run({"compile", test::guest_exe("hello"), "-o", out_path, "--strict"});
  EXPECT_EQ(o.outcome, CliOutcome::Refused);
  EXPECT_EQ(o.err, "strict verification enabled: PE hash is not in known supported profiles\n");
  // The three runs share one output path, so this single check covers them all.
  EXPECT_FALSE(std::filesystem::exists(out_path));
}

// The real program: argv, streams and exit status end to end.
TEST(Cli, Binary) {
  const std::string bin = std::string(KAVRIN_BINARY_DIR) + "/bin/kavrin-recomp";
  std::string dir = test::scratch_dir("cli-binary");
  // Returns the exit status and standard output. Standard error goes through a file, which the
  // shell truncates on each run, so text from an earlier call cannot leak into a later check.
  auto sh = [&](const std::string& args, std::string* err_text) {
    int status = -1;
    std::string out = test::run_command(bin + " " + args + " 2>'" + dir + "/err'", &status);
    std::vector<uint8_t> e = test::read_file(dir + "/err");
    *err_text = std::string(e.begin(), e.end());
    return std::make_pair(status, out);
  };
  std::string err;
  auto [status, out] = sh("", &err);
  // The statuses checked in this test are 1 for Failed, 0 for Done and 2 for Refused.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Usage:\n  " + bin + " verify <path-to-exe>\n  " + bin + " inspect <path-to-exe> [--imports]\n  " +
                     bin + " compile <path-to-exe> -o <output.bin> [--arch x86_64|aarch64] [--strict]\n");

  std::string hello = test::guest_exe("hello");
  std::tie(status, out) = sh("verify '" + hello + "'", &err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  // An independent tool supplies the digest: its line starts with 40 hex digits. The report's
  // first line is then 7 characters of "SHA-1: ", those 40 and a newline, 48 in total.
  std::string sha1sum = test::run_command("sha1sum '" + hello + "'").substr(0, 40);
  EXPECT_EQ(out.substr(0, 48), "SHA-1: " + sha1sum + "\n");
  auto image = parse_pe32(test::read_file(hello));
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(out, format_report(verify_pe(*image)));

  std::tie(status, out) = sh("verify '" + test::guest_exe("smalldll") + "'", &err);
  EXPECT_EQ(status, 2);
  std::tie(status, out) = sh("compile '" + write_protected_exe(dir) + "' -o '" + dir + "/o.bin'", &err);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find(kProtectedFindings), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/o.bin"));
  std::tie(status, out) = sh("compile x.exe --arch mips -o o.bin", &err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Unsupported architecture 'mips' (expected x86_64 or aarch64)\n");
}

}  // namespace
}  // namespace kavrin
