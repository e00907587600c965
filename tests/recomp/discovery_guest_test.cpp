// Discovery on real mingw programs, checked against their symbol tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "recomp/cfg.h"
#include "tests/recomp/cfg_test_support.h"

namespace kavrin {
namespace {

std::string guest(const char* name) { return std::string(KAVRIN_GUEST_DIR) + "/" + name; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Symbol {
  uint32_t va;
  std::string name;
};

// Text symbols (nm types T and t) other than section symbols.
std::vector<Symbol> text_symbols(const std::string& path) {
  std::vector<Symbol> out;
  const std::string cmd = "i686-w64-mingw32-nm " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    unsigned va;
    char type;
    char name[400];
    if (std::sscanf(line, "%x %c %399s", &va, &type, name) != 3) continue;
    if ((type != 'T' && type != 't') || name[0] == '.') continue;
    out.push_back({va, name});
  }
  pclose(pipe);
  return out;
}

// Labels in .text that are not functions, or that no code of the program reaches.
const std::set<std::string> kNotReachedFunctions = {
    "__CTOR_LIST__", "___CTOR_LIST__", "__DTOR_LIST__", "___DTOR_LIST__",  // pointer lists
    "__fu0__atexit",               // pseudo-relocation label inside an instruction
    "__pei386_runtime_relocator",  // the start-up's empty stub, never called
};

// Checks that every symbol is a discovered function or at least a block of one; returns the
// names found only as blocks.
std::set<std::string> expect_every_symbol_discovered(const char* exe) {
  SCOPED_TRACE(exe);
  const std::string path = guest(exe);
  const std::vector<uint8_t> file = read_file(path);
  if (file.empty()) {
    ADD_FAILURE() << "missing " << path;
    return {};
  }
  const PeImage image = test::parse_or_fail(file);
  const CfgResult r = discover_functions(image);
  const std::vector<Symbol> symbols = text_symbols(path);
  EXPECT_GT(symbols.size(), 3u) << "no symbols from i686-w64-mingw32-nm";

  std::set<uint32_t> block_starts;
  for (const auto& [va, f] : r.functions) {
    for (const auto& [start, b] : f.blocks) block_starts.insert(start);
  }
  std::set<std::string> blocks_only;
  for (const Symbol& s : symbols) {
    if (kNotReachedFunctions.contains(s.name) || r.functions.contains(s.va)) continue;
    EXPECT_TRUE(block_starts.contains(s.va)) << s.name << " at " << std::hex << s.va << " not discovered";
    blocks_only.insert(s.name);
  }
  return blocks_only;
}

TEST(DiscoveryOnMingwPrograms, EveryReachableFunctionOfTheSymbolTableIsDiscovered) {
  // Only code reached by a jump alone stays a block of the function that jumps there: the cold
  // part of the switch function, and a static function entered only by a sibling call whose
  // entry has no prologue after a function end.
  EXPECT_EQ(expect_every_symbol_discovered("discovery_syms.exe"),
            (std::set<std::string>{"_describe.cold", "_finish"}));
  EXPECT_EQ(expect_every_symbol_discovered("hello_syms.exe"), std::set<std::string>{});
}

TEST(DiscoveryOnMingwPrograms, GccSwitchBecomesAJumpTable) {
  const std::string path = guest("discovery_syms.exe");
  const PeImage image = test::parse_or_fail(read_file(path));
  const CfgResult r = discover_functions(image);
  uint32_t describe = 0;
  for (const Symbol& s : text_symbols(path)) {
    if (s.name == "_describe") describe = s.va;
  }
  ASSERT_NE(describe, 0u);
  ASSERT_TRUE(r.functions.contains(describe));
  const DiscoveredFunction& f = r.functions.at(describe);
  // The switch jump lies inside describe; cases 0 to 8 give nine entries.
  const JumpTable* table = nullptr;
  for (const JumpTable& t : r.jump_tables) {
    for (const auto& [start, b] : f.blocks) {
      if (t.jump_va >= b.start && t.jump_va < b.end) table = &t;
    }
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->targets.size(), 9u);
  for (uint32_t target : table->targets) EXPECT_TRUE(f.blocks.contains(target)) << std::hex << target;
}

TEST(DiscoveryOnMingwPrograms, TwoRunsGiveIdenticalOutput) {
  for (const char* exe : {"discovery.exe", "discovery_syms.exe", "hello.exe"}) {
    SCOPED_TRACE(exe);
    const PeImage image = test::parse_or_fail(read_file(guest(exe)));
    const std::string first = test::dump(discover_functions(image));
    EXPECT_EQ(first, test::dump(discover_functions(image)));
  }
}

}  // namespace
}  // namespace kavrin
