// A mingw program doing double arithmetic in the compiler's default x87 code, discovered,
// lifted for each host and run: every result equals, bit for bit, the same C code compiled for
// the host.
#include <gtest/gtest.h>

#include <cstring>

#include "recomp/cfg.h"
#include "tests/harness/guest_case.h"
#include "tests/recomp/lift_harness.h"

extern "C" {
#include "tests/guest/special/x87math.c"
}

namespace kavrin::test {
namespace {

constexpr uint32_t kReturnSentinel = 0xFFFFF000;

class X87Program : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(X87Program, DoubleMathGivesTheHostResults) {
  std::vector<uint8_t> file;
  ASSERT_TRUE(harness::read_file(std::string(KAVRIN_GUEST_DIR) + "/x87math.exe", file));
  auto pe = parse_pe32(file);
  ASSERT_TRUE(pe.ok());
  const CfgResult cfg = discover_functions(pe.value());
  auto lifted = lift_image(pe.value(), cfg.functions, cfg.jump_tables, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  for (const auto& f : lifted->compiled) EXPECT_EQ(f.unsupported_count, 0u) << std::hex << f.entry;

  harness::GuestCase c = default_case(pe->entry_va());
  uint32_t results_va = 0;
  for (const PeSection& s : pe->sections) {
    std::vector<uint8_t> bytes(std::max(s.virtual_size, s.raw_size));
    std::memcpy(bytes.data(), pe->data.data() + s.raw_offset, std::min<size_t>(s.raw_size, bytes.size()));
    c.memory.push_back({pe->image_base + s.virtual_address, std::move(bytes)});
    if (s.name == ".results") results_va = pe->image_base + s.virtual_address;
  }
  ASSERT_NE(results_va, 0u);
  c.memory.push_back({kStackTop, {0x00, 0xF0, 0xFF, 0xFF}});
  c.watches.push_back({results_va, sizeof(x87math_results)});
  auto ran = run_case(lifted.value(), c);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->context.eip, kReturnSentinel);
  EXPECT_EQ(ran->context.exit_reason, 0u);
  ASSERT_EQ(ran->memory.size(), 1u);
  x87math_results guest;
  std::memcpy(&guest, ran->memory[0].bytes.data(), sizeof guest);

  x87math_results host;
  std::memset(&host, 0, sizeof host);
  x87math_run(&host);
  for (int k = 0; k < X87MATH_DOUBLES; ++k) {
    uint64_t g, h;
    std::memcpy(&g, &guest.d[k], 8);
    std::memcpy(&h, &host.d[k], 8);
    EXPECT_EQ(g, h) << "double " << k << ": " << guest.d[k] << " vs " << host.d[k];
  }
  for (int k = 0; k < X87MATH_INTS; ++k) EXPECT_EQ(guest.i[k], host.i[k]) << "int " << k;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(guest.q[k], host.q[k]) << "int64 " << k;
  for (int k = 0; k < 8; ++k) EXPECT_EQ(std::memcmp(&guest.f[k], &host.f[k], 4), 0) << "float " << k;
}

INSTANTIATE_TEST_SUITE_P(Hosts, X87Program, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
