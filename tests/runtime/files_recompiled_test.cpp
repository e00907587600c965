// Guest files in a real program: C compiled by mingw (tests/guest/files/files_walk.c), recompiled
// for this host's architecture and run whole in a scratch game directory; it prints through
// WriteFile to the standard output, and the host files are checked afterwards.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using test::RunOutput;
using test::ScratchDirTest;

// SetUp lays out the host files, run() starts the guest on them, and file() reads back what it
// left.
class RecompiledFiles : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The game gets its own subdirectory, so files placed directly in dir_ stay out of the guest's
    // root listing.
    game_ = dir_ + "/game";
    fs::create_directories(game_ + "/Data/Sub");
    // Mixed case tests the listing order: ab.txt is expected before b.txt and C.txt, while a plain
    // byte order would put C.txt first. Each file contains its own name.
    for (const char* f : {"README", "b.txt", "A.txt", "C.txt", "ab.txt"}) std::ofstream(game_ + "/" + f) << f;
    // A 255-byte name, the longest that common Linux file systems accept; the expected listing
    // shows it as <255 bytes>.
    std::ofstream(game_ + "/" + std::string(255, 'L')) << "";
    std::ofstream(game_ + "/map.bin") << "0123456789";
    std::ofstream(game_ + "/big.bin") << "";
    // Sets the length without writing data. 5 GiB does not fit in 32 bits: it is 1 * 2^32 +
    // 1073741824, the high and low words expected in the 5 GiB section.
    fs::resize_file(game_ + "/big.bin", 5ull << 30);
  }

  // Runs <name>.exe with its image for this host, not headless (the standard output is what is
  // checked), without a display. False when the program or its image was not built.
  bool run(const std::string& name, RunOutput& r) {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    const std::string exe = std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe";
    const std::string aot = std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot";
    // Both files are checked before anything is started, so on false r is unchanged and the test
    // can skip.
    if (::access(exe.c_str(), R_OK) != 0 || ::access(aot.c_str(), R_OK) != 0) return false;
    // The variables are set inside the callback, so they apply to the child and not to the test
    // process.
    r = test::output_of_child(dir_, [&] {
      ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);
      return runtime_main({"kavrin-runtime", exe, aot, "--game-dir", game_});
    });
    return true;
  }

  // A missing file gives an empty string, so comparing with non-empty text also proves that the
  // file exists. The name must match the host's case.
  std::string file(const std::string& rel) const {
    std::ifstream in(game_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string game_;
};

TEST_F(RecompiledFiles, WalkFilesSearchAndMappingsPrintExactly) {
  RunOutput r;
  if (!run("files_walk", r)) GTEST_SKIP() << "files_walk not built";
  const size_t report = r.out.find("Exit reason:");
  // Must stop the test here: without the marker, the later substr(report) would throw instead of
  // showing the output.
  ASSERT_NE(report, std::string::npos) << r.out << r.err;
  const std::string printed = r.out.substr(0, report);
  // The number after a path is its length, as in C:\Data\Sub (11). State carries over between
  // lines: the overlapped read of 3 bytes at offset 6 leaves the pointer at 9.
  const std::string want = R"(== current directory
  cwd C:\ (3)
data 1 le=0
  cwd C:\Data (7)
SUB 1 le=0
  cwd C:\Data\Sub (11)
.. 1 le=0
  cwd C:\Data (7)
.. 1 le=0
  cwd C:\ (3)
..\..\.. 1 le=0
  cwd C:\ (3)
Data\Sub 1 le=0
  cwd C:\Data\Sub (11)
\ 1 le=0
  cwd C:\ (3)
README 0 le=3
  cwd C:\ (3)
nowhere 0 le=3
  cwd C:\ (3)
d:\DATA 1 le=0
  cwd C:\Data (7)
full ..\save\a.sav -> C:\save\a.sav (13) part a.sav
full sub\x.txt -> C:\Data\Sub\x.txt (17) part x.txt
C:\ 1 le=0
  cwd C:\ (3)
full foo.txt -> C:\foo.txt (10) part foo.txt
full C:\ -> C:\ (3) part <none>
full \\?\c:\data\..\readme -> C:\README (9) part README
== files
mkdir Save 1 le=0
mkdir save 0 le=183
create new 1 le=0
create new again 0 le=80
write 1 le=0
11 written
seek 6 6 le=0
read 1 le=0
  read world
size 11 le=0
seek -1 4294967295 le=87
type 1 le=0
close 1 le=0
read closed 0 le=6
open always 1 le=183
copy 1 le=0
copy again 0 le=183
copy over 1 le=0
attributes copy 128 le=0
delete copy 1 le=0
delete copy again 0 le=2
open missing 0 le=2
std handle 2 le=0
bad std handle 4294967295 le=87
== overlapped
wait before 258 le=0
read at 6 1 le=0
wait after 0 le=0
internal 0 le=0
internal high 3 le=0
overlapped result 1 le=0
3 transferred
pointer 9 le=0
== 5 GiB
size 1073741824 le=0
  high 1 le=0
seek 4 GiB + 16 16 le=0
  high 1 le=0
seek end 1073741824 le=0
  high 1 le=0
find high 1 le=0
find low 1073741824 le=0
== search
find *: ./ ../ A.txt ab.txt b.txt big.bin C.txt Data/ <255 bytes> map.bin README Save/ end le=18
  close 1 le=0
  close again 0 le=6
find *.*: ./ ../ A.txt ab.txt b.txt big.bin C.txt Data/ <255 bytes> map.bin README Save/ end le=18
  close 1 le=0
  close again 0 le=6
find a?.txt: ab.txt end le=18
  close 1 le=0
  close again 0 le=6
find C:\DATA\*: ./ ../ Sub/ end le=18
  close 1 le=0
  close again 0 le=6
find \*.txt: A.txt ab.txt b.txt C.txt end le=18
  close 1 le=0
  close again 0 le=6
find *.none: none le=2
find nodir\*: none le=3
== mappings
mapping 1 le=0
pointer kept 3 le=0
  aligned 1
  v1 is file same
  v2 is 456 same
  v2 after v1 write same
  v3 is the snapshot same
  v1 after close same
unmap 1 le=0
unmap other 1 le=0
  zero view same
huge mapping 1 le=0
huge view 0 le=8
view of a file 0 le=6
done
)";
  EXPECT_EQ(printed, want);
  EXPECT_EQ(r.status, 0) << r.out.substr(report);
  // The host files afterwards.
  EXPECT_EQ(file("Save/Game.SAV"), "hello world");
  // The guest deleted its copy, so the host must not have it any more.
  EXPECT_FALSE(fs::exists(game_ + "/Save/Copy.sav"));
  // On a case-sensitive host a second directory would show that "mkdir save" had missed the
  // existing Save instead of failing with 183.
  EXPECT_FALSE(fs::exists(game_ + "/save"));
  // The guest's writes through a mapping reach the host file: offsets 3 and 4 become ZZ, and the
  // length stays 10.
  EXPECT_EQ(file("map.bin"), "012ZZ56789");
  // Seeking and searching must leave the large file's size alone.
  EXPECT_EQ(fs::file_size(game_ + "/big.bin"), 5ull << 30);
}

}  // namespace
}  // namespace kavrin
