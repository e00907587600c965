// Imports that run without the state lock in a real program (tests/guest/special/import_rows.c),
// recompiled for this host and run whole: reached through their slots, a stub, GetProcAddress and
// a rewritten slot, each answers as it does in the host call frame, which a traced or timed run
// takes; a faulting argument stops the run with the same report, and a fault after one names it.
// strcmp (tests/guest/special/strcmp_pages.c) likewise, on string pairs and at page edges of its
// strings and of its argument words; memcpy, memmove and memset (tests/guest/special/block_pages.c)
// on counts, overlaps and page ends. The C runtime's math (tests/guest/special/math_in_line.c)
// answered in line as through a pointer, which takes the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/runtime/recompiled_program.h"

namespace kavrin {
namespace {

using test::failed_checks;
using test::ProgramRun;
using test::ProgramSetting;
using RecompiledImports = test::RecompiledProgramTest;

const std::vector<std::string> kChecks = {"compares", "lengths", "blocks", "doubles",
                                          "heap",     "proc-address", "rebound"};

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A run's error output without the import traces and the runtime's notes: its report.
std::string report_of(const ProgramRun& r) {
  std::string rest;
  for (const auto& line : lines_with(r.err, "")) {
    if (line.rfind("[import] ", 0) != 0 && line.rfind("[kavrin-rt] ", 0) != 0) rest += line + "\n";
  }
  return rest;
}

struct Way {
  const char* label;
  ProgramSetting setting;
};

const Way kWays[] = {
    {"direct", {}},
    {"traced", {{}, nullptr, nullptr, {"--trace-imports"}}},
    {"timed", {{}, nullptr, "1", {}}},
};

TEST_F(RecompiledImports, EveryWayToAnImportAnswersAsInTheFrame) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    ProgramRun r;
    if (!run("import_rows", r, way.setting)) GTEST_SKIP() << "import_rows not built";
    ASSERT_TRUE(r.halted) << r.out << r.err;
    EXPECT_EQ(r.checks, (1u << kChecks.size()) - 1) << failed_checks(r.checks, kChecks);
    const auto strlen_lines = lines_with(r.err, "[import] msvcrt.dll!Name(\"strlen\")(");
    if (way.setting.options.empty()) {
      EXPECT_TRUE(lines_with(r.err, "[import]").empty());
    } else {
      // Five calls through the slot or the stub (two after the slot was rewritten), two through
      // GetProcAddress's pointer.
      EXPECT_EQ(strlen_lines.size(), 7u) << r.err;
    }
  }
}

TEST_F(RecompiledImports, AFaultingArgumentStopsTheRunAsInTheFrame) {
  const std::string error = "Execution error: arena error: unmapped guest memory access at 0x00000010\n";
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    ProgramRun r;
    if (!run("import_rows_fault1", r, way.setting)) GTEST_SKIP() << "import_rows_fault1 not built";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the error besides the trace lines, and those name both calls with their arguments.
    EXPECT_EQ(report_of(r), error);
    if (!way.setting.options.empty()) {
      const auto traced = lines_with(r.err, "[import] ");
      ASSERT_EQ(traced.size(), 2u) << r.err;
      EXPECT_EQ(traced[0].rfind("[import] msvcrt.dll!Name(\"strcmp\")(", 0), 0u) << traced[0];
      EXPECT_EQ(traced[1].rfind("[import] msvcrt.dll!Name(\"strlen\")(0x00000010, ", 0), 0u) << traced[1];
    }
  }
}

// A store to unmapped memory right after strcmp: the fault report names strcmp as the last import.
TEST_F(RecompiledImports, TheFaultReportNamesTheLastImport) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    ProgramRun r;
    if (!run("import_rows_fault2", r, way.setting)) GTEST_SKIP() << "import_rows_fault2 not built";
    const auto reports = lines_with(r.err, "[SIGSEGV] ");
    ASSERT_EQ(reports.size(), 1u) << r.err;
    EXPECT_NE(reports[0].find(" guest=0x0000000000000100 "), std::string::npos) << reports[0];
    const std::string last = " last_import=msvcrt.dll!strcmp";
    EXPECT_EQ(reports[0].substr(reports[0].size() - std::min(reports[0].size(), last.size())), last) << reports[0];
  }
}

// strcmp, which generated code answers in line for short strings within their pages: every pair
// and page edge as expected in each way, every call still traced, and a string that runs into a
// reserved page, lies on one or in the null guard, or an argument word on a reserved page, stops
// the run with the report of the row call.
TEST_F(RecompiledImports, StrcmpAnswersAndFaultsAsTheRowCall) {
  const std::vector<std::string> checks = {"table", "stub", "page-edge", "page-end", "stack-edge"};
  const std::string faults[] = {"unmapped guest memory access at 0x40001000", "unmapped guest memory access at 0x40001000",
                                "unmapped guest memory access at 0x00000020", "unmapped guest memory access at 0x40001000",
                                "unmapped guest memory access at 0x40001000"};
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    // Also bound to the C runtime's other name, which has the same handlers (mingw's import
    // library names that one in capitals).
    for (const std::string dll : {"msvcrt.dll", "MSVCR70.dll"}) {
      SCOPED_TRACE(dll);
      ProgramRun r;
      const std::string program = dll == "msvcrt.dll" ? "strcmp_pages" : "strcmp_pages_70";
      if (!run(program, r, way.setting)) GTEST_SKIP() << program << " not built";
      ASSERT_TRUE(r.halted) << r.out << r.err;
      EXPECT_EQ(r.checks, (1u << checks.size()) - 1) << failed_checks(r.checks, checks);
      // 32 pairs each through the slot and the stub, four calls at each of six page ends, six at
      // each of five page edges, two at each of seven stack places.
      const size_t traced = lines_with(r.err, "[import] " + dll + "!Name(\"strcmp\")(").size();
      EXPECT_EQ(traced, way.setting.options.empty() ? 0u : 132u) << r.err;
    }
    for (int n = 1; n <= 5; ++n) {
      SCOPED_TRACE(n);
      ProgramRun f;
      ASSERT_TRUE(run("strcmp_pages_fault" + std::to_string(n), f, way.setting));
      EXPECT_EQ(f.status, 1);
      EXPECT_EQ(f.out, "");
      EXPECT_EQ(report_of(f), "Execution error: arena error: " + faults[n - 1] + "\n");
    }
  }
}

// memcpy, memmove and memset, which generated code answers in line for up to a page of pages the
// handler takes: every count, alignment, overlap and page end as the byte loops give them, every
// call still traced, and a range into or from a reserved page, into a read-only page or from the
// null guard stops the run with the report of the row call.
TEST_F(RecompiledImports, BlockMovesAndFillsAnswerAndFaultAsTheRowCall) {
  const std::vector<std::string> checks = {"counts", "overlap", "page-end", "page-edge", "read-only"};
  const std::string faults[] = {"unmapped guest memory access at 0x40001000", "unmapped guest memory access at 0x40001000",
                                "write to read-only guest memory at 0x4000000a",
                                "write to read-only guest memory at 0x40000ffa",
                                "unmapped guest memory access at 0x00001000"};
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    ProgramRun r;
    if (!run("block_pages", r, way.setting)) GTEST_SKIP() << "block_pages not built";
    ASSERT_TRUE(r.halted) << r.out << r.err;
    EXPECT_EQ(r.checks, (1u << checks.size()) - 1) << failed_checks(r.checks, checks);
    // 41 counts at 64 alignments and 8 more at 2, copied and filled; 105 overlaps each way; 8 page
    // ends three times, 5 page edges three times; 4 calls on the read-only page.
    const size_t traced = lines_with(r.err, "[import] msvcrt.dll!Name(\"mem").size();
    EXPECT_EQ(traced, way.setting.options.empty() ? 0u : 2u * (41 * 64 + 8 * 2) + 210 + 24 + 15 + 4);
    for (int n = 1; n <= 5; ++n) {
      SCOPED_TRACE(n);
      ProgramRun f;
      ASSERT_TRUE(run("block_pages_fault" + std::to_string(n), f, way.setting));
      EXPECT_EQ(f.status, 1);
      EXPECT_EQ(report_of(f), "Execution error: arena error: " + faults[n - 1] + "\n");
    }
  }
}

// Every math import through its slot gives the bits the row call gives, NaN payloads and signed
// zeros included, also with argument words across a page edge; every call is still traced.
TEST_F(RecompiledImports, MathAnswersAsTheRowCall) {
  const std::vector<std::string> checks = {"unary", "binary", "ftol", "stack-edge", "stack-forms"};
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    for (const std::string dll : {"msvcrt.dll", "MSVCR70.dll"}) {
      SCOPED_TRACE(dll);
      ProgramRun r;
      const std::string program = dll == "msvcrt.dll" ? "math_in_line" : "math_in_line_70";
      if (!run(program, r, way.setting)) GTEST_SKIP() << program << " not built";
      ASSERT_TRUE(r.halted) << r.out << r.err;
      EXPECT_EQ(r.checks, (1u << checks.size()) - 1) << failed_checks(r.checks, checks);
      // Both ways of each call: 34 arguments to 13 functions, their 34 * 34 pairs to 3 and to the
      // 4 stack forms, 34 to _ftol, 11 stack places for sin and fmod.
      const size_t traced = lines_with(r.err, "[import] " + dll + "!").size();
      const size_t calls = 2u * (34 * 13 + 34 * 34 * 7 + 34 + 11 * 2);
      EXPECT_EQ(traced, way.setting.options.empty() ? 0u : calls);
    }
  }
}

}  // namespace
}  // namespace kavrin
