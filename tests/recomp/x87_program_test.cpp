// A mingw program doing double arithmetic in the compiler's default x87 code, discovered,
// lifted for each host and run: every result equals, bit for bit, the same C code compiled for
// the host.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/recomp/lift_harness.h"

extern "C" {
#include "tests/guest/special/x87math.c"
}

namespace kavrin::test {
namespace {

class X87Program : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(X87Program, DoubleMathGivesTheHostResults) {
  std::vector<uint8_t> results;
  ASSERT_NO_FATAL_FAILURE(run_results_program("x87math", GetParam(), sizeof(x87math_results), results));
  x87math_results guest;
  std::memcpy(&guest, results.data(), sizeof guest);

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
