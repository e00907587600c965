// Discovery over a large generated executable: many frame functions with calls, branches and
// switches. KAVRIN_DISCOVERY_KB sets the code size in KiB (default 256) to measure larger ones.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdlib>

#include "recomp/cfg.h"
#include "tests/recomp/cfg_test_support.h"

namespace kavrin {
namespace {

using namespace kavrin::test;

struct Generated {
  PeImage image;
  std::vector<uint32_t> entries;
  uint32_t switches = 0;
};

Generated generate(size_t code_bytes) {
  constexpr uint32_t kFunctionSize = 128;
  const uint32_t count = static_cast<uint32_t>(code_bytes / kFunctionSize);
  const uint32_t text_va = kTextVa;
  const uint32_t table_va = 0x400000 + 0x1000 + static_cast<uint32_t>(code_bytes) + 0x10000;
  Generated g;
  std::vector<uint8_t> text(size_t(count) * kFunctionSize, 0xCC);
  std::vector<uint8_t> tables;
  uint32_t seed = 12345;
  auto next_random = [&] { return seed = seed * 1103515245u + 12345u; };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = text_va + i * kFunctionSize;
    g.entries.push_back(at);
    Asm a(at);
    a.b({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10});          // push ebp; mov ebp, esp; sub esp, 16
    a.b({0xB8}).u32(0x10000000 + next_random() % 0x1000);  // mov eax, constant (not code)
    a.b({0x8B, 0x4D, 0x08, 0x85, 0xC9});                 // mov ecx, [ebp+8]; test ecx, ecx
    if (i + 1 < count) {
      a.b({0x74, 0x05}).call(at + kFunctionSize);  // jz over; call the next function
    }
    a.call(text_va + (next_random() % count) * kFunctionSize);
    if (i % 8 == 0) {
      // cmp eax, 3; ja over; jmp [table + eax*4]; four cases that rejoin
      const uint32_t table = table_va + static_cast<uint32_t>(tables.size());
      a.b({0x83, 0xF8, 0x03, 0x77, 0x0B, 0xFF, 0x24, 0x85}).u32(table);
      const uint32_t cases = a.here();
      a.b({0x40, 0x40, 0x40, 0x40});
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t target = cases + k;
        for (int s = 0; s < 4; ++s) tables.push_back(static_cast<uint8_t>(target >> (8 * s)));
      }
      ++g.switches;
    }
    a.b({0x8B, 0xE5, 0x5D, 0xC3});  // mov esp, ebp; pop ebp; ret
    if (a.bytes.size() > kFunctionSize) std::abort();
    std::copy(a.bytes.begin(), a.bytes.end(), text.begin() + size_t(i) * kFunctionSize);
  }
  PeBuilder b;
  b.image_base = 0x400000;
  b.sections.push_back({".text", text_va - 0x400000, std::move(text), kText, {}, {}, {}});
  b.sections.push_back({".rdata", table_va - 0x400000, std::move(tables), kRData, {}, {}, {}});
  b.entry_rva = text_va - 0x400000;
  g.image = parse_or_fail(b.build());
  return g;
}

TEST(DiscoveryScale, EveryFunctionAndSwitchOfALargeExecutable) {
  size_t kib = 256;
  if (const char* env = std::getenv("KAVRIN_DISCOVERY_KB")) kib = std::strtoul(env, nullptr, 10);
  const Generated g = generate(kib << 10);

  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  const CfgResult r = discover_functions(g.image);
  const double cpu_ms = double(std::clock() - cpu_start) * 1000.0 / CLOCKS_PER_SEC;
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("discovery of %zu KiB of code: %.1f ms (%.1f ms CPU), %zu functions\n", kib, ms, cpu_ms,
              r.functions.size());

  for (uint32_t entry : g.entries) ASSERT_TRUE(r.functions.contains(entry)) << std::hex << entry;
  // Case labels stay blocks, even those that pass for code addresses (a table address byte that
  // happens to be 0xE9 five bytes before them looks like the end of a JMP rel32).
  EXPECT_EQ(r.functions.size(), g.entries.size());
  EXPECT_EQ(r.jump_tables.size(), g.switches);
  for (const JumpTable& t : r.jump_tables) EXPECT_EQ(t.targets.size(), 4u);
}

}  // namespace
}  // namespace kavrin
