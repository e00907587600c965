// kernel32 directory search and file mappings, called directly.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_file.h"
#include "runtime/win32/kernel32_find.h"
#include "runtime/win32/kernel32_handle.h"
#include "runtime/win32/kernel32_mapping.h"
#include "runtime/win32/structs.h"
#include "tests/runtime/kernel32_fixture.h"

namespace kavrin {
namespace {

using namespace test;
using namespace win32;
#define K32(fn) stdcall_handler<kernel32::fn>

// Marks a failed open or search, and also serves as the file handle that asks for a mapping
// without a file.
constexpr uint32_t kBad = 0xFFFFFFFF;

// The parts of a search entry that tests compare. The defaulted == lets one check cover a whole
// entry, and the << below makes a mismatch readable.
struct Found {
  std::string name;
  uint32_t attributes;
  uint64_t size;
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Found& f) {
  return o << f.name << "/" << f.attributes << "/" << f.size;
}

class Search : public Kernel32Test {
 protected:
  Found found(uint32_t data) {
    WIN32_FIND_DATAA d;
    std::memcpy(&d, arena_.host(data), sizeof d);
    // The high half is widened before the shift, or it would be lost: for 5 GiB, 1 << 32 |
    // 0x40000000.
    return {d.cFileName, d.dwFileAttributes, uint64_t{d.nFileSizeHigh} << 32 | d.nFileSizeLow};
  }
  // Every entry of a search, or {"<error N>"} when FindFirstFileA fails.
  std::vector<std::string> names(const std::string& pattern) {
    std::vector<std::string> out;
    for (const Found& f : all(pattern)) out.push_back(f.name);
    return out;
  }
  // A failed search becomes a single entry named after its error, so tables can list "<error 2>"
  // like any other result. Each FindNextFileA overwrites the same guest buffer, so an entry is
  // copied out before the next call.
  std::vector<Found> all(const std::string& pattern) {
    uint32_t data = alloc(320);
    uint32_t h = call(K32(FindFirstFileA), {str(pattern), data});
    if (h == kBad) return {{"<error " + std::to_string(last_error_) + ">", 0, 0}};
    // FindFirstFileA already delivers the first entry, which therefore goes in before the loop.
    std::vector<Found> out{found(data)};
    while (call(K32(FindNextFileA), {h, data})) out.push_back(found(data));
    // Tells a search that ran to its end from one that broke off with another error.
    EXPECT_EQ(last_error_, kErrorNoMoreFiles);
    EXPECT_EQ(call(K32(FindClose), {h}), 1u);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(Search, ListsDotsFirstThenCaseInsensitiveOrder) {
  for (const char* f : {"b.txt", "A.txt", "C.txt", "ab.txt", "AB.TXT", "README", "x.dat"}) put_file(f, "12345");
  fs::create_directory(at("Data"));
  const std::string long_name(255, 'L');
  put_file(long_name, "");
  // An existing directory with no match gives error 2, a missing directory error 3. An empty
  // directory still yields its two dot entries for "*". "a?.txt" leaves out A.txt because "?"
  // stands for exactly one character.
  struct Case {
    const char* pattern;
    Names want;
  } cases[] = {
      {"*", {".", "..", "A.txt", "AB.TXT", "ab.txt", "b.txt", "C.txt", "Data", long_name, "README", "x.dat"}},
      {"*.*", {".", "..", "A.txt", "AB.TXT", "ab.txt", "b.txt", "C.txt", "Data", long_name, "README", "x.dat"}},
      {"a?.txt", {"AB.TXT", "ab.txt"}},
      {"*.dat", {"x.dat"}},
      {"\\*.dat", {"x.dat"}},
      {"C:\\*.DAT", {"x.dat"}},
      {"data\\*", {".", ".."}},
      {"*.none", {"<error 2>"}},
      {"C:\\data\\", {"<error 2>"}},
      {"nodir\\*", {"<error 3>"}},
  };
  for (const Case& c : cases) {
    Names got = names(c.pattern);
    // Names equal but for case keep the host's order: put that pair in a fixed order.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      if (got[i] == "ab.txt" && got[i + 1] == "AB.TXT") std::swap(got[i], got[i + 1]);
    }
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  // The 255-byte name is cut at 259 bytes only when longer: here whole.
  EXPECT_EQ(all("L*").front(), (Found{long_name, kFileAttributeNormal, 0}));
}

TEST_F(Search, EntriesCarrySizesKindsAndFollowLinks) {
  put_file("five.bin", "");
  ASSERT_EQ(::truncate(at("five.bin").c_str(), 5ll << 30), 0);
  put_file("small.txt", "1234567");
  fs::create_directory(at("Sub"));
  fs::create_symlink(at("small.txt"), at("link.txt"));
  fs::create_directory_symlink(at("Sub"), at("linkdir"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  std::vector<Found> got = all("*");
  // A missing name yields a placeholder entry, so the failed check prints which name was absent.
  auto by = [&](const std::string& n) {
    for (const Found& f : got) {
      if (f.name == n) return f;
    }
    return Found{"<missing " + n + ">", 0, 0};
  };
  EXPECT_EQ(by("five.bin"), (Found{"five.bin", kFileAttributeNormal, 5ull << 30}));
  // The size is that of the link's target, 7 bytes, not of the link itself.
  EXPECT_EQ(by("link.txt"), (Found{"link.txt", kFileAttributeNormal, 7}));
  EXPECT_EQ(by("linkdir").attributes, kFileAttributeDirectory);
  EXPECT_EQ(by("Sub").attributes, kFileAttributeDirectory);
  // A link to nothing can't be followed, yet it stays in the list as a normal file.
  EXPECT_EQ(by("dangling").attributes, kFileAttributeNormal);
  EXPECT_EQ(by(".").attributes, kFileAttributeDirectory);
}

TEST_F(Search, IsASnapshotAndHandlesAreChecked) {
  put_file("a.txt", "");
  uint32_t data = alloc(320);
  uint32_t h = call(K32(FindFirstFileA), {str("*.txt"), data});
  ASSERT_NE(h, kBad);
  // The list is fixed when the search begins, so a matching file created now is not reported.
  put_file("b.txt", "");
  EXPECT_EQ(call(K32(FindNextFileA), {h, data}), 0u);
  EXPECT_EQ(last_error_, kErrorNoMoreFiles);
  // Reaching the end does not close the search: asking again fails the same way, and the handle
  // still has to be closed.
  EXPECT_EQ(call(K32(FindNextFileA), {h, data}), 0u);
  EXPECT_EQ(call(K32(FindClose), {h}), 1u);
  EXPECT_EQ(call(K32(FindClose), {h}), 0u);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  EXPECT_EQ(call(K32(FindNextFileA), {h, data}), 0u);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  // An unwritable result area stops the thread and leaves no handle behind.
  const size_t handles = win32_->handles.size();
  EXPECT_FALSE(try_call(K32(FindFirstFileA), {str("*"), 0x100}).ok());
  EXPECT_EQ(win32_->handles.size(), handles);
}

// Just a trailing ".*" may match nothing, so "read*.*" takes README, while "*.dat" still needs its
// dot. The part before it counts as usual, which is why "x*.*" refuses README.
TEST(FindPattern, DotStarAlsoTakesDotlessNames) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*.*", "README", true}, {"*.*", "a.b", true},   {"read*.*", "README", true},
               {"x*.*", "README", false}, {"*.dat", "README", false}, {"a?.txt", "a.txt", false},
               {"*.*", ".", true},       {"*.*", "..", true}};
  for (auto& c : cases) EXPECT_EQ(kernel32::find_pattern_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

class Mappings : public Kernel32Test {
 protected:
  // Opens for reading and writing, because a test writes through the handle after the mapping is
  // made.
  uint32_t open(const std::string& name) {
    return call(K32(CreateFileA), {str(name), 0xC0000000, 0, 0, 3, 0, 0});
  }
  // A size of 0 takes the length of the file. Protection 4 is Win32's PAGE_READWRITE.
  uint32_t mapping_of(uint32_t file, uint32_t size = 0) {
    return call(K32(CreateFileMappingA), {file, 0, 4, 0, size, 0});
  }
  uint32_t view(uint32_t mapping, uint32_t offset, uint32_t n) {
    return call(K32(MapViewOfFile), {mapping, 0xF001F, 0, offset, n});
  }
};

TEST_F(Mappings, ViewsAreIndependentCopiesThatOutliveMappingAndFile) {
  put_file("ten.bin", "0123456789");
  uint32_t f = open("ten.bin");
  // Moves the pointer off 0 so that a mapping which read the file through it and failed to put it
  // back would be noticed.
  EXPECT_EQ(call(K32(SetFilePointer), {f, 3, 0, 0}), 3u);
  uint32_t m = mapping_of(f);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(call(K32(SetFilePointer), {f, 0, 0, 1}), 3u);  // the file pointer is where it was
  // v1 asks for 100 bytes at offset 4, where 6 are left; the byte after them reads as zero. A view
  // at 20, past the end of the data, is still granted.
  uint32_t v1 = view(m, 4, 100), v2 = view(m, 0, 0), empty = view(m, 20, 0);
  ASSERT_TRUE(v1 && v2 && empty);
  // Views start on 64 KiB boundaries, as on Windows.
  for (uint32_t v : {v1, v2, empty}) EXPECT_EQ(v % 0x10000, 0u);
  EXPECT_EQ(bytes(v1, 7), std::string("456789\0", 7));
  EXPECT_EQ(bytes(v2, 10), "0123456789");
  arena_.host(v1)[0] = 'X';
  EXPECT_EQ(bytes(v2, 10), "0123456789");
  // Written to the file after the snapshot: not in later views.
  uint32_t b = str("ZZ"), n = alloc(4);
  call(K32(SetFilePointer), {f, 0, 0, 0});
  call(K32(WriteFile), {f, b, 2, n, 0});
  // The file now begins with "ZZ", but the mapping holds the contents from when it was created.
  EXPECT_EQ(bytes(view(m, 0, 4), 4), "0123");
  EXPECT_EQ(file("ten.bin"), "ZZ23456789");
  call(K32(CloseHandle), {m});
  call(K32(CloseHandle), {f});
  // Both handles are closed, yet the view keeps its data, including the "X" stored through it.
  EXPECT_EQ(bytes(v1, 6), "X56789");
  EXPECT_EQ(call(K32(UnmapViewOfFile), {v1}), 1u);
  EXPECT_FALSE(arena_is_committed(arena_, v1, 1));
  // Unmapping an address that is no view reports success.
  EXPECT_EQ(call(K32(UnmapViewOfFile), {0x12345}), 1u);
  EXPECT_EQ(call(K32(MapViewOfFile), {f, 0, 0, 0, 0}), 0u);  // closed, and never a mapping
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  EXPECT_EQ(call(K32(CreateFileMappingA), {0x9999, 0, 4, 0, 0, 0}), 0u);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
}

TEST_F(Mappings, WithoutAFileOnlyTheLengthIsKept) {
  uint32_t small = mapping_of(kBad, 100);
  uint32_t v = view(small, 0, 0);
  EXPECT_EQ(bytes(v, 4096), std::string(4096, '\0'));
  // The 100 bytes are rounded up to a full 64 KiB, and nothing beyond that is committed.
  EXPECT_TRUE(arena_is_committed(arena_, v, 0x10000));
  EXPECT_FALSE(arena_is_committed(arena_, v + 0x10000, 1));

  rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  // The same constant has two meanings here: no file, and a length one byte short of 4 GiB.
  uint32_t huge = mapping_of(kBad, kBad);
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_NE(huge, 0u);
  // ru_maxrss is a peak, so memory that was taken and given back during the call would show too.
  // The limit is 64 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB: nothing near 4 GiB
  EXPECT_EQ(std::get<FileMappingObject>(win32_->handles.at(huge)).zero_length, 0xFFFFFFFFu);
  // Creating the mapping costs nothing, but a view of the whole length finds no room in the
  // guest's address space. The 128 KiB view below, 256 MiB into it, does.
  EXPECT_EQ(view(huge, 0, 0), 0u);
  EXPECT_EQ(last_error_, kErrorNotEnoughMemory);
  uint32_t part = view(huge, 0x10000000, 0x20000);
  ASSERT_NE(part, 0u);
  EXPECT_EQ(bytes(part, 8), std::string(8, '\0'));
}

TEST_F(Mappings, UnmapNeverReleasesAnAllocationThatReplacedTheView) {
  uint32_t m = mapping_of(kBad, 0x20000);
  uint32_t v = view(m, 0, 0);
  // Releases the view's memory behind the mapping code's back, so that its address can be handed
  // out again.
  ASSERT_TRUE(virtual_free(vmem_, arena_, v, 0, kMemRelease).ok());
  uint32_t again = virtual_alloc(vmem_, arena_, 0, 0x30000, kMemReserve | kMemCommit, kPageReadWrite).value();
  // Without the same address the rest would test nothing, so the test stops here if the allocator
  // picks another one.
  ASSERT_EQ(again, v);
  // The call reports success but must leave the new, larger allocation reserved and committed.
  EXPECT_EQ(call(K32(UnmapViewOfFile), {v}), 1u);
  EXPECT_TRUE(vmem_.reservations.count(again));
  EXPECT_TRUE(arena_is_committed(arena_, again, 0x30000));
}

}  // namespace
}  // namespace kavrin
