// A mingw program built for SSE arithmetic, with SSE, SSE2 and MMX intrinsics, discovered,
// lifted for each host and run: every result equals, bit for bit, the same C code compiled for
// the host.
#include <gtest/gtest.h>

#include <emmintrin.h>
#include <mmintrin.h>

#include <cmath>
#include <cstring>

#include "tests/recomp/lift_harness.h"

extern "C" {
#include "tests/guest/special/ssemath.c"
}

namespace kavrin::test {
namespace {

class SseProgram : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(SseProgram, ScalarAndPackedMathGivesTheHostResults) {
  std::vector<uint8_t> results;
  ASSERT_NO_FATAL_FAILURE(run_results_program("ssemath", GetParam(), sizeof(ssemath_results), results));
  ssemath_results guest;
  std::memcpy(&guest, results.data(), sizeof guest);

  ssemath_results host;
  std::memset(&host, 0, sizeof host);
  ssemath_run(&host);
  for (int k = 0; k < SSEMATH_FLOATS; ++k) {
    EXPECT_EQ(std::memcmp(&guest.f[k], &host.f[k], 4), 0) << "float " << k << ": " << guest.f[k] << " vs " << host.f[k];
  }
  for (int k = 0; k < SSEMATH_DOUBLES; ++k) {
    EXPECT_EQ(std::memcmp(&guest.d[k], &host.d[k], 8), 0) << "double " << k << ": " << guest.d[k] << " vs " << host.d[k];
  }
  for (int k = 0; k < SSEMATH_INTS; ++k) EXPECT_EQ(guest.i[k], host.i[k]) << "int " << k;
  for (int k = 0; k < SSEMATH_WORDS; ++k) EXPECT_EQ(guest.w[k], host.w[k]) << std::hex << "word " << k;
}

INSTANTIATE_TEST_SUITE_P(Hosts, SseProgram, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
