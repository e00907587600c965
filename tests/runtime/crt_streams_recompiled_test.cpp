// The C runtime's streams, math, rand, qsort, time, setjmp and longjmp in real programs: C built
// by mingw (tests/guest/text, tests/guest/crt), recompiled for this host and run whole in a
// scratch game directory, with the program's standard output compared byte for byte. The math
// table is compared with the same calls on this host's C library.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "runtime/win32/mod.h"
#include "runtime/win32/sdl2.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using test::RunOutput;
using test::ScratchDirTest;

// The math lines on this host's C library.
std::string g_host_math;
#define MATH_OUT(text) g_host_math += (text)
#define MATH_FABS std::fabs
#define MATH_FINITE std::isfinite
#include "tests/guest/text/crt_math_table.h"
#undef MATH_OUT
#undef MATH_FABS
#undef MATH_FINITE

void* no_library(const char*) { return nullptr; }
void* no_symbol(void*, const char*) { return nullptr; }
void no_close(void*) {}
void no_pin() {}
const SdlHost kNoSdl{no_library, no_symbol, no_close, no_pin, no_pin};

class RecompiledCrtStreams : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    game_ = dir_ + "/game";
    fs::create_directories(game_ + "/data/sub");
    fs::create_directories(game_ + "/adir");
    std::ofstream(game_ + "/ten.bin") << "0123456789";
    std::ofstream(game_ + "/data/sub/file.txt") << "sub file\n";
    fs::create_symlink("/dev/full", game_ + "/full.bin");
  }

  // Runs <name>.exe with its image for this host in the game directory, without SDL2; the
  // child prints the count of host file reads on stderr after the run. False when not built.
  bool run(const std::string& name, RunOutput& r, bool headless = false) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    r = test::output_of_child(dir_, [&] {
      set_default_sdl_host(&kNoSdl);
      std::vector<std::string> args{"kavrin-runtime", exe, aot, "--game-dir", game_};
      if (headless) args.push_back("--headless");
      const int status = runtime_main(args);
      std::fprintf(stderr, "\nhost file reads: %llu\n", static_cast<unsigned long long>(host_file_reads()));
      return status;
    });
    return true;
  }

  // What the program printed before the exit report; fails the test when there is no report.
  static std::string printed(const RunOutput& r) {
    const size_t report = r.out.find("Exit reason: ");
    EXPECT_NE(report, std::string::npos) << r.out << r.err;
    return r.out.substr(0, report);
  }

  std::string file(const std::string& rel) const { return test::slurp(game_ + "/" + rel); }

  std::string game_;
};

TEST_F(RecompiledCrtStreams, StreamsWriteReadSeekAndFailPrintExactly) {
  RunOutput r;
  if (!run("crt_streams", r)) GTEST_SKIP() << "crt_streams not built";
  const std::string want =
      "open wb 1 flags 02\n"
      "fwrite 5\n"
      "fputs 0\n"
      "fprintf 5\n"
      "fwrite size 0 0\n"
      "flags 02 ferror 0\n"
      "fclose 0 again -1\n"
      "open rb 1 flags 01\n"
      "fgetc 0 10 getc 233 fgetc 255\n"
      "ftell 4\n"
      "fgets 1\n"
      "  line: 41 78 e9 ff 79 0a 00 23\n"
      "fread 5 flags 11 feof 1\n"
      "  tail: ff e9 7c 34 32\n"
      "fgetc at end -1 fgets at end 0\n"
      "fseek set 0 flags 01 feof 0 -> 233\n"
      "fseek end 0 -> 50\n"
      "fgetc 255 fseek cur 0 -> 233 ftell 7\n"
      "fseek before start -1 ferror 1 flags 21\n"
      "clearerr ferror 0 flags 01\n"
      "feof 1 rewind feof 0 flags 01 ftell 0\n"
      "fread whole 15 same 1\n"
      "fwrite to r 0 flags 21 ferror 1\n"
      "fflush 0 fflush all 0\n"
      "fread 4x3 2 flags 11 feof 1\n"
      "  ten: 30 31 32 33 34 35 36 37 38 39 23 23\n"
      "missing 0\n"
      "mode x 0 then 0\n"
      "directory 0 0\n"
      "r+b flags 80\n"
      "ab flags 02\n"
      "data path 1 fgets sub file\n"
      "w+b flags 80 fputs 0 fgetc a fgetc d ftell 4 fgets aXYdefgh\n"
      "a+b fgetc a ftell 9 fgets aXYdefghZ\n"
      "full open 1 fwrite 0 ferror 1 fputs -1 flags 22 fprintf -1 flags 22\n"
      "unknown fputs 0 fwrite 0 fprintf 4 fgetc -1 fgets 0 fclose -1 feof 0 ftell -1\n"
      "ab\n"
      "\n"
      "c\n";
  EXPECT_EQ(printed(r), want);
  EXPECT_EQ(r.status, 0) << r.err;
  // The guest's bytes reached the file unchanged, and the files it made are there.
  EXPECT_EQ(file("Out.BIN"), std::string("\x00\x0A\xE9\xFF" "Ax\xE9\xFFy\n\xFF\xE9|42", 15));
  EXPECT_EQ(file("mix.bin"), "aXYdefghZ");
  EXPECT_TRUE(fs::exists(game_ + "/append.bin"));
  EXPECT_FALSE(fs::exists(game_ + "/new.bin"));
  EXPECT_EQ(file("ten.bin"), "0123456789");

  // With --headless neither printf nor puts prints.
  RunOutput quiet;
  ASSERT_TRUE(run("crt_streams", quiet, true));
  EXPECT_EQ(quiet.out.rfind("Exit reason: ", 0), 0u) << quiet.out;
}

// One host read per 8 KiB for fgetc, and a large fread straight into the guest's buffer: the
// 64 KiB fread on a fresh stream is one read (eight through the buffer), the fgetc pass over
// 1 MiB is 128 reads and the one that finds the end.
TEST_F(RecompiledCrtStreams, ReadAheadCostsOneHostReadPer8KiB) {
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(game_ + "/big.bin", std::ios::binary) << bytes;
  uint64_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  RunOutput r;
  if (!run("crt_readahead", r)) GTEST_SKIP() << "crt_readahead not built";
  EXPECT_EQ(printed(r), "fread 65536 first 3 last " + std::to_string(static_cast<unsigned char>(bytes[65535])) +
                            "\nfgetc 1048576 bytes sum " + std::to_string(sum & 0xFFFFFFFF) + " feof 1\n");
  EXPECT_NE(r.err.find("host file reads: 130\n"), std::string::npos) << r.err;
}

TEST_F(RecompiledCrtStreams, MathMatchesTheHostLibraryAndX87HelpersKeepTheStack) {
  g_host_math.clear();
  math_table();
  RunOutput r;
  if (!run("crt_math", r)) GTEST_SKIP() << "crt_math not built";
  const std::string x87 =
      "== x87\n"
      "_ftol(2.5) = 00000000 00000002 depth 0\n"
      "_ftol(-2.5) = ffffffff fffffffe depth 0\n"
      "_ftol(nan) = 80000000 00000000 depth 0\n"
      "_ftol(2^10) = 00000000 00000400 depth 0\n"
      "_ftol(-2^63) = 80000000 00000000 depth 0\n"
      "_ftol(2^63) = 80000000 00000000 depth 0\n"
      "_ftol(1e300) = 80000000 00000000 depth 0\n"
      "_ftol(-0.9) = 00000000 00000000 depth 0\n"
      "_CIpow = 4090000000000000 depth 1 eax 12345678 edx 9abcdef0\n"
      "_CIfmod = bff0000000000000 depth 1 eax 12345678 edx 9abcdef0\n"
      "_CIacos = 0000000000000000 depth 1 eax 12345678 edx 9abcdef0\n"
      "_CIasin = 3ff921fb54442d18 depth 1 eax 12345678 edx 9abcdef0\n"
      "_CIacos = nan depth 1 eax 12345678 edx 9abcdef0\n"
      "cos = 3ff0000000000000 depth 1 eax 12345678 edx 9abcdef0\n";
  const std::string got = printed(r);
  const size_t split = got.find("== x87\n");
  ASSERT_NE(split, std::string::npos) << got;
  // Line by line, so that a difference names its call.
  std::istringstream guest_lines(got.substr(0, split)), host_lines(g_host_math);
  std::string g, h;
  int compared = 0;
  while (std::getline(host_lines, h)) {
    ASSERT_TRUE(std::getline(guest_lines, g)) << "guest output ends before " << h;
    EXPECT_EQ(g, h);
    ++compared;
  }
  EXPECT_FALSE(std::getline(guest_lines, g)) << g;
  EXPECT_GT(compared, 400);
  EXPECT_EQ(got.substr(split), x87);
  EXPECT_EQ(r.status, 0) << r.err;
}

// The same image prints the same NaN bits on every host: x86's default NaN (sign set) where an
// operation makes one, in the C runtime, in lifted x87 and SSE code and in the x87 operations the
// runtime carries out; a NaN operand quieted.
TEST_F(RecompiledCrtStreams, NanResultsHaveX86sBitsOnEveryHost) {
  RunOutput r;
  if (!run("crt_nan", r)) GTEST_SKIP() << "crt_nan not built";
  const std::string want =
      "== made by the C runtime\n"
      "pow(-8, 1/3) = fff8000000000000\n"
      "fmod(1, 0) = fff8000000000000\n"
      "fmod(inf, 2) = fff8000000000000\n"
      "sqrt(-1) = fff8000000000000\n"
      "log(-1) = fff8000000000000\n"
      "acos(2) = fff8000000000000\n"
      "_CIpow(-8, 1/3) = fff8000000000000\n"
      "_CIfmod(1, 0) = fff8000000000000\n"
      "== passed through, quieted\n"
      "pow(quiet, 2) = 7ff80000deadbeef\n"
      "atan2(1, signalling) = fffc000000001234\n"
      "fmod(quiet, larger) = fff8000100000000\n"
      "_CIfmod(quiet, 0) = 7ff80000deadbeef\n"
      "== x87\n"
      "0 / 0 = fff8000000000000\n"
      "inf - inf = fff8000000000000\n"
      "0 * inf = fff8000000000000\n"
      "-inf + inf = fff8000000000000\n"
      "quiet + 1 = 7ff80000deadbeef\n"
      "fsqrt(-2) = fff8000000000000\n"
      "fdivr m64 (0 / 0) = fff8000000000000\n"
      "fsin(inf) = fff8000000000000\n"
      "fprem(1, 0) = fff8000000000000\n"
      "fyl2x(1, -1) = fff8000000000000\n"
      "fst m32 of quiet = 7fc00006\n"
      "== SSE\n"
      "divss 0 / 0 = ffc00000\n"
      "mulss inf * 0 = ffc00000\n"
      "mulps 0 * inf = ffc00000\n"
      "sqrtss -1 = ffc00000\n"
      "addss quiet + 1 = 7fc0beef\n"
      "subsd inf - inf = fff8000000000000\n"
      "sqrtsd -1 = fff8000000000000\n"
      "divsd 0 / 0 = fff8000000000000\n"
      "cvtsd2ss quiet = 7fc00006\n";
  EXPECT_EQ(printed(r), want);
  EXPECT_EQ(r.status, 0) << r.err;
}

// The records crt_sort.c sorts, sorted with the host's stable sort, as its hash.
std::string host_sorted_records_hash() {
  struct Record {
    int key, seq;
  };
  std::vector<Record> records;
  uint32_t x = 12345;
  for (int i = 0; i < 1000; ++i) {
    x = x * 1103515245u + 12345u;
    records.push_back({static_cast<int>((x >> 16) % 100), i});
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
  uint32_t hash = 2166136261u;
  for (const Record& rec : records) {
    hash = (hash ^ static_cast<uint32_t>(rec.key)) * 16777619u;
    hash = (hash ^ static_cast<uint32_t>(rec.seq)) * 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

TEST_F(RecompiledCrtStreams, RandQsortAndTimeAsTheGameCallsThem) {
  RunOutput r;
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  if (!run("crt_sort", r)) GTEST_SKIP() << "crt_sort not built";
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  const std::string got = printed(r);
  const std::string want =
      "rand 41 18467 6334\n"
      "worker 26500 main 19169\n"
      "srand(1) 41 18467 6334\n"
      "srand(12345) 7584\n"
      "qsort {3,1,2} -> 1 2 3 after 3 calls\n"
      "equal -> 5 4 3 2 1 after 4 calls\n"
      "reversed -> 1 2 3 4 5 after 8 calls\n"
      "count 0, 1, width 0: 0 calls\n"
      "stable: 0/4 1/1 1/3 2/0 2/2 2/5\n"
      "1000 records: hash " +
      host_sorted_records_hash() + " after ";
  ASSERT_EQ(got.substr(0, want.size()), want) << got;
  unsigned long a = 0, b = 0, t = 0;
  const size_t time_line = got.find("time ");
  ASSERT_NE(time_line, std::string::npos) << got;
  ASSERT_EQ(std::sscanf(got.c_str() + time_line, "time %lu %lu %lu", &a, &b, &t), 3) << got;
  EXPECT_GE(a + 2, before);
  EXPECT_LE(b, after + 2);
  EXPECT_LE(a, b);
  EXPECT_EQ(t, b);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(RecompiledCrtStreams, ComparatorThatExitsEndsTheRunWithItsCode) {
  RunOutput r;
  if (!run("crt_sort_exit", r)) GTEST_SKIP() << "crt_sort_exit not built";
  EXPECT_EQ(printed(r), "before\n");
  EXPECT_NE(r.out.find("Guest ExitProcess code: 77\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 77) << r.out << r.err;
}

TEST_F(RecompiledCrtStreams, ComparatorWithoutCompiledCodeStopsWithTheRuntimesError) {
  RunOutput r;
  if (!run("crt_sort_badcmp", r)) GTEST_SKIP() << "crt_sort_badcmp not built";
  EXPECT_EQ(r.out.rfind("before\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("after"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("no recompiled function found at callback VA 0x12345678"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.status, 0);
}

TEST_F(RecompiledCrtStreams, LongjmpLandsInTheActivationThatCalledSetjmp) {
  RunOutput r;
  if (!run("protected_calls", r)) GTEST_SKIP() << "protected_calls not built";
  // What the same source prints built natively.
  const std::string want =
      "level 2 caught 7, its local 200\n"
      "level 1 got 207\n"
      "level 0 got 208\n"
      "descend to 2 of 5: 209\n"
      "level 0 caught 3, its local 0\n"
      "descend to 0 of 4: 3\n"
      "level 3 caught 40, its local 300\n"
      "level 1 caught 41, its local 100\n"
      "level 0 got 141\n"
      "descend to 3, relayed to 1: 142\n"
      "level 4 caught 9, its local 400\n"
      "level 3 got 409\n"
      "level 2 got 410\n"
      "level 1 got 411\n"
      "level 0 got 412\n"
      "descend to 4 of 4: 413\n"
      "plain: 5\n"
      "  inner protect: 21\n"
      "nested: 20\n"
      "deep: 77\n"
      "  depth 1 caught 10\n"
      "  depth 2 caught 11\n"
      "  depth 3 caught 12\n"
      "unwinding: 13\n"
      "after all, a handler left: no\n"
      "second caught 5\n"
      "first caught 6 at step 2\n"
      "out of qsort: 13\n"
      "out of qsort, from deep inside: 77\n"
      "sorted: 1 2 4 7 8 9, mismatches 0\n";
  EXPECT_EQ(printed(r), want) << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace kavrin
