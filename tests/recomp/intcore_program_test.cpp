// A real program: integer routines built with mingw (no C runtime), compiled by kavrin-recomp
// for each host, run in the harness and compared with the same C code built for the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include "tests/recomp/lift_harness.h"

namespace host {
#include "tests/guest/special/intcore.c"
}  // namespace host

namespace kavrin::test {
namespace {

using harness::GuestCase;

// Stands in the frame as the return address. A routine that returns properly leaves EIP here,
// which run_all checks.
constexpr uint32_t kReturnSentinel = 0xFFFFF000;
// The two guest buffers lie 0x10000 bytes apart. The largest array used here is 257 dwords, or
// 1028 bytes, so they cannot overlap; a test with bigger arrays has to keep that true.
constexpr uint32_t kBufferA = 0x00700000;
constexpr uint32_t kBufferB = 0x00710000;

// Copies the host's in-memory representation unchanged, so using it for guest integers relies on a
// little-endian host.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// One guest call with the host's answer. An empty expect_memory turns the memory comparison off,
// so a routine that writes a buffer needs both a watch and the expected bytes.
struct Call {
  std::string what;
  GuestCase c;
  std::optional<uint32_t> expect_eax;  // none for a void routine
  std::vector<uint8_t> expect_memory;  // of the first watch, when there is one
};

class IntcoreProgram : public ::testing::TestWithParam<cg::Arch> {
 protected:
  void SetUp() override {
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/intcore.exe";
    // Without the guest executable the test is skipped rather than failed, and the test body does
    // not run.
    if (access(exe.c_str(), R_OK) != 0) GTEST_SKIP() << "guest program not built: " << exe;
    std::ifstream in(exe, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pe = parse_pe32(std::move(bytes));
    ASSERT_TRUE(pe.ok());
    pe_ = pe.value();
    exports_ = export_vas(pe_);
    // The process id and the host name keep test processes that run side by side from overwriting
    // each other's image.
    image_ = std::string(KAVRIN_BINARY_DIR) + "/tests/intcore_" + std::to_string(getpid()) + "_" +
             arch_name(GetParam()) + ".bin";
    const std::string command = std::string(KAVRIN_RECOMP_BIN) + " compile '" + exe + "' -o '" + image_ +
                                "' --arch " + arch_name(GetParam()) + " > /dev/null";
    // Goes through the real command line tool, so this covers its argument handling and image
    // output as well as the lifter.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto program = load_aot_program(image_, pe_);
    // Removed before the load result is checked, so a failed load leaves no image behind either.
    unlink(image_.c_str());
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = std::move(program.value());
  }

  // A cdecl call of an exported function: arguments on the stack above the return address.
  GuestCase call(const std::string& name, const std::vector<uint32_t>& args) {
    // Indexing exports_ with an unknown name would quietly insert address 0, so a missing export
    // is reported here first.
    EXPECT_TRUE(exports_.count(name)) << name;
    GuestCase c = default_case(exports_[name]);
    // This assignment replaces the memory list, so it has to come before the frame and before any
    // buffers that callers append.
    c.memory = image_memory(pe_);
    // Starts with the return address, then the arguments in order. For fib(10) the sentinel is at
    // kStackTop and 10 at kStackTop + 4, which is what the callee sees right after a CALL.
    std::vector<uint8_t> frame = bytes_of(&kReturnSentinel, 4);
    for (uint32_t a : args) {
      auto b = bytes_of(&a, 4);
      frame.insert(frame.end(), b.begin(), b.end());
    }
    c.memory.push_back({kStackTop, frame});
    return c;
  }

  // Runs every call in one batch and matches results to calls by index. The register and service
  // checks report and go on to the next call, while a failed ASSERT ends the whole loop.
  void run_all(std::vector<Call>& calls) {
    std::vector<GuestCase> cases;
    for (const auto& call : calls) cases.push_back(call.c);
    auto results = run_batch(program_, cases);
    ASSERT_TRUE(results.ok()) << results.error();
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& r = results.value()[i];
      EXPECT_EQ(r.context.exit_reason, 0u) << calls[i].what;
      EXPECT_EQ(r.context.eip, kReturnSentinel) << calls[i].what;
      // RET pops the return address and nothing else, as cdecl leaves the arguments to the caller.
      // A different ESP means unbalanced pushes and pops.
      EXPECT_EQ(r.context.gpr[kEsp], kStackTop + 4) << calls[i].what;
      // Tests whether a result is expected, not its value, so an expected 0 is still compared.
      if (calls[i].expect_eax) {
        EXPECT_EQ(r.context.gpr[kEax], *calls[i].expect_eax) << calls[i].what;
      }
      // Calls stayed between compiled functions and the switch ran through its jump table:
      // nothing but flag materialisation (a multiply before a return) went to the runtime.
      for (const auto& service : r.calls) {
        if (service.slot == static_cast<uint32_t>(ServiceSlot::MaterializeFlags)) continue;
        ADD_FAILURE() << calls[i].what << ": service " << service.slot << " (" << std::hex << service.a << ")";
      }
      if (!calls[i].expect_memory.empty()) {
        ASSERT_FALSE(r.memory.empty());
        EXPECT_EQ(r.memory[0].bytes, calls[i].expect_memory) << calls[i].what;
      }
    }
  }

  PeImage pe_;
  std::map<std::string, uint32_t> exports_;
  std::string image_;
  LiftedProgram program_;
};

TEST_P(IntcoreProgram, EveryRoutineGivesTheHostResults) {
  // A fixed seed gives the same inputs on each run and on each host, so a failure can be repeated.
  std::mt19937 rng(20261214);
  std::vector<Call> calls;

  for (int n : {1, 2, 17, 64}) {
    std::vector<int> values(n);
    // Values lie in -100..99, which makes duplicates likely. About a quarter are lifted near the
    // top of the int range, at most 0x7FFFFF00 + 99, which still fits in an int.
    for (int& v : values) v = static_cast<int>(rng() % 200) - 100 + (rng() % 4 == 0 ? int(0x7FFFFF00) : 0);
    std::vector<int> sorted = values;
    // Sorts a copy: the guest must receive the unsorted values. The bounds are inclusive, so n = 1
    // passes 0 and 0.
    host::sort_ints(sorted.data(), 0, n - 1);
    Call c{"sort_ints n=" + std::to_string(n), call("sort_ints", {kBufferA, 0, uint32_t(n - 1)}), {}, {}};
    c.c.memory.push_back({kBufferA, bytes_of(values.data(), 4 * n)});
    c.c.watches.push_back({kBufferA, uint32_t(4 * n)});
    c.expect_memory = bytes_of(sorted.data(), 4 * n);
    calls.push_back(std::move(c));
  }

  std::vector<std::vector<uint8_t>> buffers = {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {}, {0xFF, 0x00, 0x80}};
  buffers.emplace_back(300);
  for (auto& b : buffers.back()) b = uint8_t(rng());
  for (const auto& buf : buffers) {
    const uint32_t want = host::crc32_mpeg2(buf.data(), static_cast<unsigned>(buf.size()));
    Call c{"crc32 of " + std::to_string(buf.size()) + " bytes", call("crc32_mpeg2", {kBufferA, uint32_t(buf.size())}),
           want, {}};
    // The empty buffer adds no memory and passes length 0, so only the routine's result for no
    // input is compared.
    if (!buf.empty()) c.c.memory.push_back({kBufferA, buf});
    calls.push_back(std::move(c));
  }
  // Ties the host build to a known answer, so the two builds cannot agree on a wrong checksum
  // unnoticed.
  EXPECT_EQ(host::crc32_mpeg2(buffers[0].data(), 9), 0x0376E6E7u);  // the CRC-32/MPEG-2 check value

  for (auto [size, seed, count] : {std::tuple{257u, 1u, 150u}, {101u, 0xDEADBEEFu, 100u}, {31u, 7u, 25u}}) {
    std::vector<unsigned> keys(size), values(size);
    const uint32_t want = host::hash_table_run(keys.data(), values.data(), size, seed, count, 1000);
    Call c{"hash table size " + std::to_string(size),
           call("hash_table_run", {kBufferA, kBufferB, size, seed, count, 1000}), want, {}};
    // Only the key array is compared byte for byte; the values array can show a difference only
    // through the returned number.
    c.c.watches.push_back({kBufferA, 4 * size});
    c.expect_memory = bytes_of(keys.data(), 4 * size);
    calls.push_back(std::move(c));
  }

  for (int n : {0, 1, 2, 10, 18}) calls.push_back({"fib " + std::to_string(n), call("fib", {uint32_t(n)}), uint32_t(host::fib(n)), {}});
  // Includes a negative operand and a zero on either side. The casts to uint32_t keep the two's
  // complement bits, so -48 reaches the guest as 0xFFFFFFD0.
  for (auto [a, b] : {std::pair{1071, 462}, {-48, 18}, {17, 0}, {0, 5}, {1 << 30, 6}}) {
    calls.push_back({"gcd", call("gcd", {uint32_t(a), uint32_t(b)}), uint32_t(host::gcd(a, b)), {}});
  }
  for (auto [m, n] : {std::pair{0, 5}, {1, 3}, {2, 3}, {3, 3}}) {
    calls.push_back({"ackermann", call("ackermann", {uint32_t(m), uint32_t(n)}), uint32_t(host::ackermann(m, n)), {}});
  }
  // Every case of the jump table, and the default on both sides of it.
  for (int x = -3; x <= 12; ++x) {
    // Five values of y for each of the 16 values of x give 80 calls, each labelled with its x and
    // y.
    for (int y : {-1700, -1, 0, 5, 1000}) {  // no signed overflow in the host build
      const int z = 7;
      calls.push_back({"classify " + std::to_string(x) + " " + std::to_string(y),
                       call("classify", {uint32_t(x), uint32_t(y), uint32_t(z)}), uint32_t(host::classify(x, y, z)), {}});
    }
  }
  for (auto [a, b, c, d] : {std::tuple{100, 7, 1000u, 3u}, {-100, 7, 0xFFFFFFF0u, 16u}, {-7, -2, 5u, 0u},
                            {12345, 0, 77u, 8u}, {-30000, 300, 0x80000000u, 0xFFFFFFFFu}}) {
    calls.push_back({"mixed_arith", call("mixed_arith", {uint32_t(a), uint32_t(b), c, d}),
                     uint32_t(host::mixed_arith(a, b, c, d)), {}});
  }
  run_all(calls);
}

INSTANTIATE_TEST_SUITE_P(Hosts, IntcoreProgram, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
