// kernel32 paths, the current directory, directories and file handles, called directly.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <map>
#include <thread>

#include "runtime/win32/errors.h"
#include "runtime/win32/kernel32_directory.h"
#include "runtime/win32/kernel32_file.h"
#include "runtime/win32/kernel32_find.h"
#include "runtime/win32/kernel32_handle.h"
#include "runtime/win32/kernel32_sync.h"
#include "runtime/write_watch.h"
#include "tests/runtime/kernel32_fixture.h"

namespace kavrin {
namespace {

using namespace test;
using namespace win32;
// Turns a name in the kernel32 namespace into the handler that call() and try_call() run. The name
// is pasted in as a template argument, so it has to be the function itself, not a pointer held in
// a variable.
#define K32(fn) stdcall_handler<kernel32::fn>

// Each access right is a single bit, so the two combine with |: kRead | kWrite is 0xC0000000.
constexpr uint32_t kRead = 0x80000000, kWrite = 0x40000000;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5;
// Several calls report failure with this same value: a handle from CreateFileA, attributes from
// GetFileAttributesA, a size or a file position. The write() helper below borrows it too.
constexpr uint32_t kBad = 0xFFFFFFFF;

class Files : public Kernel32Test {
 protected:
  // Sharing, security, flags and template stay zero, so a test varies just the name, access and
  // disposition. The caller closes the handle; on failure the answer is kBad and the reason is in
  // last_error_.
  uint32_t create(const std::string& name, uint32_t access, uint32_t disposition) {
    return call(K32(CreateFileA), {str(name), access, 0, 0, disposition, 0, 0});
  }
  std::string cwd() {
    uint32_t b = alloc(600);
    call(K32(GetCurrentDirectoryA), {600, b});
    return text(b);
  }
  // The handler stores a guest address for the file part, which differs from run to run.
  // Subtracting the buffer's start turns it into an index, 3 for "C:\bar.txt", and 0 stands for a
  // null pointer. The slot starts as 0xDEAD so that a handler which never wrote it can't pass for
  // one that stored null.
  std::string full(const std::string& name, uint32_t* part_offset = nullptr) {
    uint32_t b = alloc(600), part = alloc(4);
    put(part, 0xDEAD);
    call(K32(GetFullPathNameA), {str(name), 600, b, part});
    if (part_offset) *part_offset = get(part) == 0 ? 0 : get(part) - b;
    return text(b);
  }
  // Answers the byte count the handler stored, not the size asked for. On failure the stored count
  // is dropped, so a test of partial writes has to call WriteFile itself.
  uint32_t write(uint32_t h, const std::string& data) {
    uint32_t b = str(data), n = alloc(4);
    uint32_t ok = call(K32(WriteFile), {h, b, static_cast<uint32_t>(data.size()), n, 0});
    return ok ? get(n) : kBad;
  }
  // "<fail>" keeps a refused read apart from a successful read at the end of the file, which
  // answers an empty string.
  std::string read(uint32_t h, uint32_t n) {
    uint32_t b = alloc(n + 1), count = alloc(4);
    if (!call(K32(ReadFile), {h, b, n, count, 0})) return "<fail>";
    return bytes(b, get(count));
  }
};

TEST_F(Files, CurrentDirectoryWalksInGuestFormAndDotDotStopsAtTheGameDirectory) {
  put_file("Data/Sub/x.txt", "x");
  put_file("readme", "r");
  uint32_t b = alloc(8);
  // On success the answer is the length without the NUL, 3 for "C:\". When the buffer is too small
  // it is the size needed with the NUL, 4. A buffer of 3 therefore counts as too small although
  // the letters would fit.
  EXPECT_EQ(call(K32(GetCurrentDirectoryA), {8, b}), 3u);
  EXPECT_EQ(text(b), "C:\\");
  EXPECT_EQ(call(K32(GetCurrentDirectoryA), {3, b}), 4u);  // no room for the NUL
  // A null buffer asks for the needed size, whatever size is passed with it.
  EXPECT_EQ(call(K32(GetCurrentDirectoryA), {100, 0}), 4u);
  // The steps build on each other: each starts in the directory the one before left, so their
  // order matters. Three ".." from C:\Data\Sub go one level further than there are parents and
  // stop at C:\. A failed step leaves the directory alone, and a file gives the same error 3 as a
  // missing name. The last step ends in C:\Data, where the lookups after the loop begin.
  struct Step {
    const char* to;
    uint32_t eax, error;
    const char* cwd;
  } steps[] = {
      {"data", 1, 0, "C:\\Data"},     {"SUB", 1, 0, "C:\\Data\\Sub"}, {"..\\..\\..", 1, 0, "C:\\"},
      {"data\\sub", 1, 0, "C:\\Data\\Sub"}, {"\\", 1, 0, "C:\\"},         {"data", 1, 0, "C:\\Data"},
      {"..", 1, 0, "C:\\"},          {"readme", 0, 3, "C:\\"},        {"nothing", 0, 3, "C:\\"},
      {"D:\\data", 1, 0, "C:\\Data"},
  };
  for (const Step& s : steps) {
    // Starting from 99 shows that a successful change writes 0 instead of leaving the old error.
    last_error_ = 99;
    EXPECT_EQ(call(K32(SetCurrentDirectoryA), {str(s.to)}), s.eax) << s.to;
    EXPECT_EQ(last_error_, s.error) << s.to;
    EXPECT_EQ(cwd(), s.cwd) << s.to;
  }
  // From C:\Data, "..\save\a.sav" names C:\save\a.sav; paths below it resolve from it.
  EXPECT_EQ(full("..\\save\\a.sav"), "C:\\save\\a.sav");
  EXPECT_EQ(full("sub\\..\\x.txt"), "C:\\Data\\x.txt");
  // C:\Data has one parent, so the two surplus ".." are dropped.
  EXPECT_EQ(full("..\\..\\..\\x"), "C:\\x");
}

TEST_F(Files, FullPathNamesPointAtTheirFilePart) {
  put_file("Data/Foo.txt", "f");
  uint32_t part = 0;
  // There is no such file, so the name keeps the guest's spelling. "C:\" is three characters long,
  // which puts the file part at index 3.
  EXPECT_EQ(full("bar.txt", &part), "C:\\bar.txt");
  EXPECT_EQ(part, 3u);
  // The file lies in Data while the current directory is C:\, so the lookup falls back to Data and
  // answers with the host's spelling. "C:\Data\" takes eight characters, hence index 8.
  EXPECT_EQ(full("FOO.TXT", &part), "C:\\Data\\Foo.txt");
  EXPECT_EQ(part, 8u);
  // A path that ends at the root has no file part, and the pointer comes back null.
  EXPECT_EQ(full("C:\\", &part), "C:\\");
  EXPECT_EQ(part, 0u);
  uint32_t b = alloc(8), p = alloc(4);
  put(p, 0xDEAD);
  // "C:\abcdefgh" is 11 characters, 12 with the NUL, and the buffer holds 8.
  EXPECT_EQ(call(K32(GetFullPathNameA), {str("abcdefgh"), 8, b, p}), 12u);
  EXPECT_EQ(get(p), 0xDEADu);  // not written: untouched
}

TEST_F(Files, DirectoriesAttributesDrivesAndFreeSpace) {
  EXPECT_EQ(call(K32(CreateDirectoryA), {str("Saves"), 0}), 1u);
  EXPECT_TRUE(fs::is_directory(at("Saves")));
  // The host directory is "Saves"; a name that differs just in case counts as the same directory.
  EXPECT_EQ(call(K32(CreateDirectoryA), {str("saves"), 0}), 0u);
  EXPECT_EQ(last_error_, kErrorAlreadyExists);
  EXPECT_EQ(call(K32(CreateDirectoryA), {str("no\\such\\dir"), 0}), 0u);
  EXPECT_EQ(last_error_, kErrorFileNotFound);
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("C:\\")}), kFileAttributeDirectory);
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("SAVES")}), kFileAttributeDirectory);
  put_file("Saves/a.sav", "a");
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("saves\\A.SAV")}), kFileAttributeNormal);
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("missing")}), kBad);
  EXPECT_EQ(last_error_, kErrorFileNotFound);
  EXPECT_EQ(call(K32(RemoveDirectoryA), {str("saves")}), 0u);
  EXPECT_EQ(last_error_, kErrorAccessDenied);  // not empty
  fs::remove(at("Saves/a.sav"));
  EXPECT_EQ(call(K32(RemoveDirectoryA), {str("saves")}), 1u);
  EXPECT_FALSE(exists("Saves"));
  // A directory made after its parent was listed is found in any letter case.
  EXPECT_EQ(call(K32(CreateDirectoryA), {str("NewDir"), 0}), 1u);
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("newdir")}), kFileAttributeDirectory);

  // By Win32's numbering 3 is a fixed disk, 5 a CD-ROM drive and 1 a root that does not exist. The
  // trailing backslash may be left out, as "D:" shows.
  struct {
    const char* root;
    uint32_t type;
  } drives[] = {{"c:\\", 3}, {"d:\\", 5}, {"D:", 5}, {"E:\\", 1}, {"", 1}};
  for (auto& d : drives) EXPECT_EQ(call(K32(GetDriveTypeA), {str(d.root)}), d.type) << d.root;
  EXPECT_EQ(call(K32(GetDriveTypeA), {0}), 3u);
  // Room for three 64-bit values, of which two are requested: the bytes free to the caller at out
  // and the total at out + 8. The free space has a low half of 0x80000000, and out + 12 is the
  // high half of the total, so the total stays below 4 GiB.
  uint32_t out = alloc(24);
  EXPECT_EQ(call(K32(GetDiskFreeSpaceExA), {0, out, out + 8, 0}), 1u);
  EXPECT_EQ(get(out), 0x80000000u);
  EXPECT_EQ(get(out + 12), 0u);
  EXPECT_EQ(call(K32(GetDiskFreeSpaceExA), {0, 0, 0, 0}), 1u);
}

TEST_F(Files, DispositionsOpenCreateTruncateAndReportTheirErrors) {
  put_file("old.txt", "old contents");
  // The cases run in order on one directory and depend on it: old.txt must be read before
  // CREATE_ALWAYS empties it, and new2.txt is created by one case and found by the next.
  struct Case {
    const char* name;
    uint32_t access, disposition;
    bool ok;
    // Checked on success too: opening or emptying a file that was already there succeeds with
    // kErrorAlreadyExists, while creating a new one gives 0.
    uint32_t error;
    const char* after;  // contents afterwards, or null when the file must not exist
  } cases[] = {
      {"old.txt", kWrite, kCreateNew, false, kErrorFileExists, "old contents"},
      {"new1.txt", kWrite, kCreateNew, true, 0, ""},
      {"OLD.TXT", kRead, kOpenExisting, true, 0, "old contents"},
      {"gone.txt", kRead, kOpenExisting, false, kErrorFileNotFound, nullptr},
      {"gone.txt", kRead, kTruncateExisting, false, kErrorFileNotFound, nullptr},
      {"new2.txt", kRead, kOpenAlways, true, 0, ""},
      {"new2.txt", kRead, kOpenAlways, true, kErrorAlreadyExists, ""},
      {"new3.txt", 0, 0, false, kErrorInvalidParameter, nullptr},
      {"new3.txt", 0, 6, false, kErrorInvalidParameter, nullptr},
      {"old.txt", kWrite, kCreateAlways, true, kErrorAlreadyExists, ""},
      {"new4.txt", kWrite, kCreateAlways, true, 0, ""},
  };
  for (const Case& c : cases) {
    last_error_ = 99;
    uint32_t h = create(c.name, c.access, c.disposition);
    EXPECT_EQ(h != kBad, c.ok) << c.name << " " << c.disposition;
    EXPECT_EQ(last_error_, c.error) << c.name << " " << c.disposition;
    std::string host = c.name;  // every host name here is lower case
    for (char& ch : host) ch = static_cast<char>(std::tolower(ch));
    // Needed besides the contents check, because file() answers an empty string both for an empty
    // file and for a missing one.
    EXPECT_EQ(exists(host), c.after != nullptr) << c.name;
    if (c.after) {
      EXPECT_EQ(file(host), c.after) << c.name;
    }
    if (h != kBad) {
      EXPECT_EQ(call(K32(CloseHandle), {h}), 1u);
    }
  }
  // OPEN_ALWAYS without GENERIC_WRITE is read-only: a write fails with 5.
  uint32_t h = create("new2.txt", kRead, kOpenAlways);
  EXPECT_EQ(write(h, "x"), kBad);
  EXPECT_EQ(last_error_, kErrorAccessDenied);
  call(K32(CloseHandle), {h});
  // A directory is not a file; nothing stays open.
  fs::create_directory(at("Dir"));
  // Compared again after the loop, so a refused open that left an entry in the handle table would
  // show.
  const size_t handles = win32_->handles.size();
  for (uint32_t d : {kOpenExisting, kOpenAlways, kCreateAlways}) {
    EXPECT_EQ(create("dir", kRead, d), kBad) << d;
    EXPECT_EQ(last_error_, kErrorAccessDenied) << d;
  }
  EXPECT_EQ(win32_->handles.size(), handles);
}

TEST_F(Files, DataFallbackMakesBothNamesOneFile) {
  put_file("data/save.dat", "saved game");
  // The game directory has no save.dat of its own, so the name resolves to data/save.dat.
  // CREATE_ALWAYS then empties that file and reports that it existed; the three bytes written next
  // replace all ten old ones.
  uint32_t h = create("SAVE.DAT", kWrite, kCreateAlways);
  ASSERT_NE(h, kBad);
  EXPECT_EQ(last_error_, kErrorAlreadyExists);
  EXPECT_EQ(write(h, "new"), 3u);
  call(K32(CloseHandle), {h});
  EXPECT_EQ(file("data/save.dat"), "new");
  EXPECT_FALSE(exists("save.dat"));
  // Copying one onto the other would truncate it: refused, the file intact.
  EXPECT_EQ(call(K32(CopyFileA), {str("save.dat"), str("data\\save.dat"), 0}), 0u);
  EXPECT_EQ(last_error_, kErrorSharingViolation);
  EXPECT_EQ(file("data/save.dat"), "new");
  EXPECT_EQ(call(K32(DeleteFileA), {str("save.dat")}), 1u);
  EXPECT_FALSE(exists("data/save.dat"));
}

TEST_F(Files, ReadWriteSeekAndSizeShareOneFilePointer) {
  uint32_t h = create("rw.bin", kRead | kWrite, kCreateAlways);
  ASSERT_NE(h, kBad);
  EXPECT_EQ(write(h, "0123456789"), 10u);
  uint32_t high = alloc(4);
  EXPECT_EQ(call(K32(GetFileSize), {h, high}), 10u);
  EXPECT_EQ(get(high), 0u);
  // From position 2 the read of three bytes gives "234" and leaves the pointer at 5. The seek from
  // the end that follows is measured from the size, 10 - 2 = 8, not from there.
  EXPECT_EQ(call(K32(SetFilePointer), {h, 2, 0, 0}), 2u);
  EXPECT_EQ(read(h, 3), "234");
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0xFFFFFFFE, 0, 2}), 8u);  // -2 from the end
  EXPECT_EQ(read(h, 100), "89");
  EXPECT_EQ(read(h, 100), "");  // at the end: success, 0 bytes
  // With no high part the distance is a signed 32-bit number, here -1 from the start. A position
  // before the file is refused.
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0xFFFFFFFF, 0, 0}), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidParameter);
  // The methods are 0 for the start, 1 for the current position and 2 for the end; 3 is none of
  // them.
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0, 0, 3}), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidParameter);
  EXPECT_EQ(call(K32(SetFilePointer), {0x9999, 0, 0, 3}), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidParameter);  // the method is checked first
  EXPECT_EQ(call(K32(SetFilePointer), {0x9999, 0, 0, 0}), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  EXPECT_EQ(call(K32(GetFileSize), {0x9999, 0}), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  EXPECT_EQ(call(K32(GetFileType), {h}), 1u);
  // Guest handles 1, 2 and 3 are the standard streams and report type 2, a character device; the
  // disk file above reports 1 and an unknown handle 0.
  for (uint32_t std_handle : {1u, 2u, 3u}) EXPECT_EQ(call(K32(GetFileType), {std_handle}), 2u);
  EXPECT_EQ(call(K32(GetFileType), {0x9999}), 0u);
  EXPECT_EQ(call(K32(CloseHandle), {h}), 1u);
  // The buffer is valid, so the failure can come just from the handle, whose number no longer
  // refers to anything after the close.
  EXPECT_EQ(call(K32(ReadFile), {h, alloc(4), 4, 0, 0}), 0u);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  EXPECT_EQ(file("rw.bin"), "0123456789");
}

TEST_F(Files, FiveGiBFileReportsHighParts) {
  // The comma operator creates the empty file first and then hands its path to truncate, which
  // extends it to 5 GiB without writing data.
  ASSERT_EQ(::truncate((put_file("big.bin", ""), at("big.bin")).c_str(), 5ll << 30), 0);
  uint32_t h = create("big.bin", kRead, kOpenExisting);
  uint32_t high = alloc(4);
  // 5 GiB is 0x140000000: the low half is 0x40000000 and the high half is 1.
  EXPECT_EQ(call(K32(GetFileSize), {h, high}), 0x40000000u);
  EXPECT_EQ(get(high), 1u);
  // The high part is read and written: it goes in as the upper half of the distance and comes back
  // as the upper half of the new position. Here the target is 0x100000010.
  put(high, 1);
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0x10, high, 0}), 0x10u);
  EXPECT_EQ(get(high), 1u);
  // Must be cleared first: the 1 left by the last seek would ask for 4 GiB beyond the end.
  put(high, 0);
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0, high, 2}), 0x40000000u);
  EXPECT_EQ(get(high), 1u);
}

TEST_F(Files, OverlappedReadsAtItsOffsetAndSignalsItsEvent) {
  put_file("o.bin", std::string(100, '-') + "HELLO");
  uint32_t h = create("o.bin", kRead, kOpenExisting);
  uint32_t event = call(stdcall_handler<kernel32::CreateEventA>, {0, 1, 0, 0});
  // The 20 bytes follow the Win32 OVERLAPPED layout: status at 0, transferred count at 4, offset
  // at 8 and 12, event at 16. The 0x77 put in the status shows that completion overwrites it.
  uint32_t ov = alloc(20), b = alloc(16), n = alloc(4);
  put(ov, 0x77);
  put(ov + 8, 100);
  put(ov + 16, event);
  // Only 5 of the 16 bytes asked for exist from offset 100 on. The short read is a success, and it
  // is complete when the call returns.
  EXPECT_EQ(call(K32(ReadFile), {h, b, 16, n, ov}), 1u);
  EXPECT_EQ(bytes(b, get(n)), "HELLO");
  EXPECT_EQ(get(ov), 0u);
  EXPECT_EQ(get(ov + 4), 5u);
  EXPECT_TRUE(std::get<EventObject>(win32_->handles.at(event)).signalled);
  EXPECT_TRUE(win32_->sync.wake);
  // Moving by 0 from the current position queries the pointer. The positioned read has moved it to
  // its own end, 100 + 5.
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0, 0, 1}), 105u);
  uint32_t got = alloc(4);
  EXPECT_EQ(call(K32(GetOverlappedResult), {h, ov, got, 1}), 1u);
  EXPECT_EQ(get(got), 5u);
  // Without an OVERLAPPED structure there is no count to take, and the call succeeds with 0.
  EXPECT_EQ(call(K32(GetOverlappedResult), {h, 0, got, 1}), 1u);
  EXPECT_EQ(get(got), 0u);
}

// A positioned write lands at its offset (a database page, a save slot), not at the file pointer.
TEST_F(Files, OverlappedWritesAtItsOffsetAndSignalsItsEvent) {
  put_file("w.bin", std::string(8, '-'));
  uint32_t h = create("w.bin", kRead | kWrite, kOpenExisting);
  uint32_t event = call(stdcall_handler<kernel32::CreateEventA>, {0, 1, 0, 0});
  uint32_t ov = alloc(20), b = str("PAGE"), n = alloc(4);
  // The file is 8 bytes long, so writing at 24 leaves a gap of 16 bytes, which reads back as
  // zeros, and ends at 28.
  put(ov + 8, 24);
  put(ov + 16, event);
  EXPECT_EQ(call(K32(WriteFile), {h, b, 4, n, ov}), 1u);
  EXPECT_EQ(get(n), 4u);
  EXPECT_EQ(get(ov), 0u);
  EXPECT_EQ(get(ov + 4), 4u);
  EXPECT_TRUE(std::get<EventObject>(win32_->handles.at(event)).signalled);
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0, 0, 1}), 28u);
  // "PA" goes to offset 2, which leaves the file pointer at 4. The plain write after it has no
  // offset of its own and puts "GE" there, giving "--PAGE--".
  put(ov + 8, 2);
  EXPECT_EQ(call(K32(WriteFile), {h, b, 2, 0, ov}), 1u);
  EXPECT_EQ(call(K32(WriteFile), {h, b + 2, 2, 0, 0}), 1u);  // on from where the last one ended
  EXPECT_EQ(file("w.bin"), "--PAGE--" + std::string(16, '\0') + "PAGE");
}

TEST_F(Files, ReadIntoAWriteWatchedRangeDeliversTheBytes) {
  put_file("tex.bin", std::string(8192, 'T'));
  constexpr uint32_t kLocked = 0x50000000;
  ASSERT_TRUE(arena_protect(arena_, kLocked, 0x10000, true).ok());
  ASSERT_TRUE(watch_writes(arena_, kLocked, 0x10000));
  uint32_t h = create("tex.bin", kRead, kOpenExisting);
  uint32_t n = alloc(4);
  last_error_ = 0;
  // The target starts one 4096-byte step into the watched range and ends well before its end, so
  // the read has to get through the watch in the middle of it. last_error_ was cleared so that a
  // failure message shows this call's error.
  EXPECT_EQ(call(K32(ReadFile), {h, kLocked + 4096, 8192, n, 0}), 1u) << last_error_;
  EXPECT_EQ(get(n), 8192u);
  EXPECT_EQ(bytes(kLocked + 4096, 8192), std::string(8192, 'T'));
  // The bytes the handler delivers count as a write to the range, just as the guest's own stores
  // would.
  EXPECT_EQ(is_written(arena_, kLocked, 0x10000), std::optional<bool>(true));
  unwatch_writes(arena_, kLocked, 0x10000);
}

TEST_F(Files, StandardHandlesAndBadHandles) {
  // -10, -11 and -12 are Win32's constants for standard input, output and error.
  EXPECT_EQ(call(K32(GetStdHandle), {static_cast<uint32_t>(-10)}), 1u);
  // GetStdHandle leaves the last error alone on success, unlike CreateFileA, which sets it to 0.
  last_error_ = 55;
  EXPECT_EQ(call(K32(GetStdHandle), {static_cast<uint32_t>(-11)}), 2u);
  EXPECT_EQ(last_error_, 55u);
  EXPECT_EQ(call(K32(GetStdHandle), {static_cast<uint32_t>(-12)}), 3u);
  EXPECT_EQ(call(K32(GetStdHandle), {static_cast<uint32_t>(-13)}), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidParameter);
  // Headless: nothing is printed, the whole count is reported.
  EXPECT_EQ(write(2, "silent"), 6u);
  EXPECT_EQ(write(3, "silent"), 6u);
  EXPECT_EQ(write(1, "x"), kBad);
  EXPECT_EQ(last_error_, kErrorInvalidHandle);
  // The source buffer is read before the handle is looked at.
  EXPECT_FALSE(try_call(K32(WriteFile), {0x9999, 0x100, 4, 0, 0}).ok());
}

TEST_F(Files, GuestFaultsStopTheThreadBeforeTheHostChanges) {
  put_file("f.txt", "abcdef");
  uint32_t h = create("f.txt", kRead | kWrite, kOpenExisting);
  uint32_t b = str("XYZ");
  constexpr uint32_t kUnmapped = 0x100;
  // The bad address is the count's, which a handler might touch only after the transfer. It has to
  // fault before any byte moves, or the file would change although the call never finished.
  // try_call is used because call() expects the handler to succeed.
  EXPECT_FALSE(try_call(K32(WriteFile), {h, b, 3, kUnmapped, 0}).ok());
  EXPECT_FALSE(try_call(K32(ReadFile), {h, b, 3, kUnmapped, 0}).ok());
  EXPECT_FALSE(try_call(K32(ReadFile), {h, 0x100, 3, 0, 0}).ok());
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0, 0, 1}), 0u);  // nothing read or written
  EXPECT_EQ(file("f.txt"), "abcdef");
  // A seek that can't reach its high part must not move the pointer to 4 either.
  EXPECT_FALSE(try_call(K32(SetFilePointer), {h, 4, kUnmapped, 0}).ok());
  EXPECT_EQ(call(K32(SetFilePointer), {h, 0, 0, 1}), 0u);
  uint32_t out = str("unchanged");
  // "C:\x" fits in 10 bytes, so the unmapped file-part pointer is what stops the call, and it does
  // so before the path is stored.
  EXPECT_FALSE(try_call(K32(GetFullPathNameA), {str("x"), 10, out, kUnmapped}).ok());
  EXPECT_EQ(text(out), "unchanged");
}

TEST_F(Files, WriteFailingPartWayStoresWhatWasWritten) {
  // A pipe with room for 64 KiB and no reader left: the first bytes go, then EPIPE.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::signal(SIGPIPE, SIG_IGN);
  // Wraps the pipe's write end as a file object directly, since no path given to CreateFileA would
  // produce a write that fails half way.
  uint32_t h = alloc_object_handle(*win32_, HandleEntry{FileObject{fds[1], "pipe"}});
  uint32_t b = alloc(200000), n = alloc(4);
  // WriteFile blocks once the pipe is full, so the reader needs its own thread. It waits for 65536
  // queued bytes, takes 1000 and closes the last read end, after which the blocked write fails.
  std::thread reader([&] {
    int queued = 0;
    while (::ioctl(fds[0], FIONREAD, &queued) == 0 && queued < 65536) ::usleep(1000);
    char chunk[1000];
    (void)!::read(fds[0], chunk, sizeof chunk);
    ::close(fds[0]);
  });
  EXPECT_EQ(call(K32(WriteFile), {h, b, 200000, n, 0}), 0u);
  reader.join();
  EXPECT_EQ(last_error_, kErrorAccessDenied);
  // The count is stored although the call failed, so the guest can tell how much went out.
  EXPECT_GT(get(n), 0u);
  EXPECT_LT(get(n), 200000u);
}

TEST_F(Files, CopyDeleteAndWideNames) {
  put_file("src.txt", "payload");
  ::chmod(at("src.txt").c_str(), 0640);
  // The last argument, 1, refuses to replace an existing file; with 0 the copy overwrites it.
  EXPECT_EQ(call(K32(CopyFileA), {str("SRC.TXT"), str("Dst.txt"), 1}), 1u);
  EXPECT_EQ(file("Dst.txt"), "payload");
  struct stat st;
  ASSERT_EQ(::stat(at("Dst.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The copy is found in any letter case at once.
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("dst.TXT")}), kFileAttributeNormal);
  EXPECT_EQ(call(K32(CopyFileA), {str("src.txt"), str("dst.txt"), 1}), 0u);
  EXPECT_EQ(last_error_, kErrorAlreadyExists);
  // One byte shorter than "payload", so a copy that did not empty the target first would leave a
  // stray letter.
  put_file("src.txt", "second");
  EXPECT_EQ(call(K32(CopyFileA), {str("src.txt"), str("dst.txt"), 0}), 1u);
  EXPECT_EQ(file("Dst.txt"), "second");
  EXPECT_EQ(call(K32(CopyFileA), {str("none.txt"), str("x.txt"), 0}), 0u);
  EXPECT_EQ(last_error_, kErrorFileNotFound);
  EXPECT_EQ(call(K32(DeleteFileA), {str("dst.txt")}), 1u);
  EXPECT_EQ(call(K32(DeleteFileA), {str("dst.txt")}), 0u);
  EXPECT_EQ(last_error_, kErrorFileNotFound);

  // Puts UTF-16 text into guest memory: two bytes for each unit and two more for the NUL that
  // c_str() supplies.
  auto wide = [&](const std::u16string& s) {
    uint32_t a = alloc(static_cast<uint32_t>(2 * s.size() + 2));
    std::memcpy(arena_.host(a), s.c_str(), 2 * s.size() + 2);
    return a;
  };
  // Listed first, then created through the wide name: still found in another letter case.
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("wide.txt")}), kBad);
  uint32_t h = call(K32(CreateFileW), {wide(u"Wide\u00e9.txt"), kWrite, 0, 0, kCreateNew, 0, 0});
  ASSERT_NE(h, kBad);
  // The wide name reaches the host as UTF-8, where U+00E9 is the two bytes C3 A9.
  EXPECT_TRUE(exists("Wide\xc3\xa9.txt"));
  EXPECT_EQ(call(K32(GetFileAttributesA), {str("WIDE\xc3\xa9.TXT")}), kFileAttributeNormal);
  // No end within 512 units: refused, nothing created.
  EXPECT_EQ(call(K32(CreateFileW), {wide(std::u16string(600, u'a')), kWrite, 0, 0, kCreateAlways, 0, 0}), kBad);
  EXPECT_EQ(last_error_, kErrorFilenameExcedRange);
  // Also catches a name that was cut short instead of refused; the files made earlier in this test
  // don't begin with "a".
  for (const auto& e : fs::directory_iterator(game_)) EXPECT_NE(e.path().filename().string()[0], 'a');
}

// Every file below `dir` with its contents, and every directory.
std::map<std::string, std::string> tree(const std::string& dir, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Leaves the skipped directory out and also keeps the iterator from entering it; continue
    // alone would still list its contents.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().string()] = it->is_directory() ? "<dir>" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(Files, HostilePathsChangeNothingOutsideTheGameDirectory) {
  // root_ is the parent of the game directory, and an absolute path passes through put_file
  // unchanged, so these sentinels lie outside it.
  put_file(root_ + "/x", "sentinel");
  put_file(root_ + "/outside/x", "sentinel");
  fs::create_directory(root_ + "/outside/dir");
  fs::create_directories(at("Data"));
  // The game directory is left out because the calls below may change it freely.
  const auto before = tree(root_, game_);
  const char* hostile[] = {"..\\..\\x",   "C:\\..\\..\\x", "\\\\?\\C:\\..\\x", "/etc/x",
                           "\\\\host\\share\\x", "D:..\\x",    "\xff\xfe..\\x",   "..\\outside\\x",
                           "../outside/dir",   "..",            "C:/../outside",     "..\\.\\..\\x"};
  // The same relative path climbs to a different place from the root and from one level down.
  for (const char* cwd : {"\\", "data"}) {
    ASSERT_EQ(call(K32(SetCurrentDirectoryA), {str(cwd)}), 1u);
    for (const char* p : hostile) {
      uint32_t h = call(K32(CreateFileA), {str(p), kWrite, 0, 0, kCreateAlways, 0, 0});
      // Success is no failure here: a path may be held inside the game directory, as "..\..\x"
      // becomes C:\x. What counts is the tree outside, compared at the end.
      if (h != kBad) {
        write(h, "guest");
        call(K32(CloseHandle), {h});
      }
      call(K32(CreateDirectoryA), {str(std::string(p) + "\\made"), 0});
      // Each path serves as source and as destination, which tries reading from outside as well as
      // writing there.
      call(K32(CopyFileA), {str(p), str("stolen"), 0});
      call(K32(CopyFileA), {str("stolen"), str(p), 0});
      call(K32(DeleteFileA), {str(p)});
      call(K32(RemoveDirectoryA), {str(p)});
      uint32_t data = alloc(320);
      uint32_t f = call(K32(FindFirstFileA), {str(std::string(p) + "\\*"), data});
      if (f != kBad) {
        do {
          // The file name starts 44 bytes into WIN32_FIND_DATAA. "outside" is an entry of the game
          // directory's parent, so seeing it would mean the search had left the game directory.
          EXPECT_NE(std::string(text(data + 44)), "outside") << p;
        } while (call(K32(FindNextFileA), {f, data}));
        call(K32(FindClose), {f});
      }
    }
  }
  EXPECT_EQ(tree(root_, game_), before);
  EXPECT_NE(file("stolen"), "sentinel");
}

}  // namespace
}  // namespace kavrin
