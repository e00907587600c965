// The C runtime's stream handlers on a real arena and host files in a scratch game directory:
// results, the FILE block's flag word, the read-ahead buffer's position keeping and host
// failures as answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/win32/msvcrt_printf.h"
#include "runtime/win32/msvcrt_stdio.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using namespace msvcrt;

constexpr uint32_t kEof = 0xFFFFFFFF;

class CrtStreams : public test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/kavrin-streams-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    game_ = dir;
    win32_->options.game_dir = game_;
    win32_->directory.current_dir = game_;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(game_, ignored);
  }

  void make(const std::string& name, const std::string& bytes) {
    std::ofstream(game_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string file(const std::string& name) { return test::slurp(game_ + "/" + name); }

  uint32_t open(const std::string& path, const std::string& mode) {
    return eax_of(win32::cdecl_handler<fopen>, {cstr(path), cstr(mode)});
  }
  template <auto F>
  uint32_t c(const std::vector<uint32_t>& args) {
    return eax_of(win32::cdecl_handler<F>, args);
  }
  // Reads the flag word from guest memory, where the tests see 0x01 for reading, 0x02 for writing
  // and 0x80 for both, with 0x10 added at end of file and 0x20 after an error.
  uint32_t flags(uint32_t stream) { return get(stream + kFileFlagOffset); }

  std::string game_;
};

TEST_F(CrtStreams, ModesGiveTheirBaseBitsAndOthersOpenNothing) {
  make("a.bin", "abc");
  struct Case {
    const char* mode;
    uint32_t flags;  // 0: no stream
  } cases[] = {{"rb", 0x01}, {"r", 0x01}, {"r+b", 0x80}, {"rb+", 0x80}, {"wb", 0x02}, {"w+", 0x80},
               {"ab", 0x02}, {"a+t", 0x80}, {"x", 0}, {"", 0}, {"br", 0}};
  for (const Case& k : cases) {
    // Made again for each mode, because "wb" and "w+" empty the file.
    make("a.bin", "abc");
    // The name differs in case from the file on disk, so each success also depends on the
    // case-insensitive lookup.
    const uint32_t f = open("A.BIN", k.mode);
    if (k.flags == 0) {
      EXPECT_EQ(f, 0u) << k.mode;
      continue;
    }
    ASSERT_NE(f, 0u) << k.mode;
    EXPECT_EQ(flags(f), k.flags) << k.mode;
    // The other words of the 32-byte block stay zero; offset 12 is left out because it holds the
    // flags.
    for (uint32_t off : {0u, 4u, 8u, 16u, 20u, 24u, 28u}) EXPECT_EQ(get(f + off), 0u) << k.mode << " +" << off;
    EXPECT_EQ(c<fclose>({f}), 0u);
  }
  EXPECT_EQ(file("a.bin"), "abc");
  EXPECT_FALSE(fs::exists(game_ + "/x"));
}

TEST_F(CrtStreams, MissingFilesAndDirectoriesOpenNothingAndWriteModesCreate) {
  fs::create_directories(game_ + "/dir");
  EXPECT_EQ(open("missing.bin", "rb"), 0u);
  EXPECT_EQ(open("dir", "rb"), 0u);
  EXPECT_EQ(open("DIR", "r+b"), 0u);
  EXPECT_EQ(open("dir", "wb"), 0u);
  // A file made by "w" is found by a case-insensitive name at once (the listing is refreshed).
  EXPECT_EQ(open("new.bin", "rb"), 0u);
  const uint32_t w = open("new.bin", "wb");
  ASSERT_NE(w, 0u);
  const uint32_t r = open("NEW.BIN", "rb");
  EXPECT_NE(r, 0u);
  EXPECT_EQ(c<fclose>({w}), 0u);
  // The first fclose ended the stream, so its address now names nothing and the answer is EOF.
  EXPECT_EQ(c<fclose>({w}), kEof);
  EXPECT_EQ(c<fclose>({r}), 0u);
}

TEST_F(CrtStreams, TenByteFileReadAsThreeItemsOfFour) {
  make("ten.bin", "0123456789");
  const uint32_t f = open("ten.bin", "rb");
  const uint32_t buf = alloc(16);
  std::memset(arena_.host(buf), '#', 16);
  // Ten bytes hold two whole items of four, so the answer is 2, but the two bytes left over are
  // stored too. The ## after them shows bytes 10 and 11 untouched.
  EXPECT_EQ(c<fread>({buf, 4, 3, f}), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(arena_.host(buf)), 12), "0123456789##");
  EXPECT_EQ(flags(f), 0x11u);
  EXPECT_EQ(c<feof>({f}), 1u);
  EXPECT_EQ(c<fread>({buf, 0, 3, f}), 0u);
  EXPECT_EQ(c<fread>({buf, 4, 0, f}), 0u);
}

TEST_F(CrtStreams, FgetcGivesByte255AndFgetsStopsAtNewlineOrCount) {
  make("ff.bin", std::string("\xFF", 1));
  make("letters.txt", "abcdef");
  make("lines.txt", "ab\ncd");
  const uint32_t ff = open("ff.bin", "rb");
  // Byte 0xFF must come back zero-extended as 255; sign-extended it would equal EOF.
  EXPECT_EQ(c<fgetc>({ff}), 255u);
  EXPECT_EQ(c<fgetc>({ff}), kEof);
  EXPECT_EQ(flags(ff), 0x11u);

  const uint32_t buf = alloc(16);
  // n counts the terminator: 5 takes four letters, and 1 or less leaves no room for text, so the
  // answer is 0 and nothing, not even a terminator, is stored. A newline ends the read early and
  // is kept.
  struct Case {
    const char* file;
    int32_t n;
    const char* stored;  // null: returns 0 and leaves the buffer alone
  } cases[] = {{"letters.txt", 5, "abcd"}, {"lines.txt", 5, "ab\n"}, {"lines.txt", 1, nullptr},
               {"lines.txt", 0, nullptr},  {"lines.txt", -1, nullptr}, {"lines.txt", 100, "ab\n"}};
  for (const Case& k : cases) {
    const uint32_t f = open(k.file, "rb");
    std::memset(arena_.host(buf), '#', 16);
    const uint32_t got = c<fgets>({buf, static_cast<uint32_t>(k.n), f});
    if (k.stored == nullptr) {
      EXPECT_EQ(got, 0u) << k.file << " " << k.n;
      EXPECT_EQ(arena_.host(buf)[0], '#');
    } else {
      EXPECT_EQ(got, buf);
      EXPECT_STREQ(reinterpret_cast<char*>(arena_.host(buf)), k.stored);
    }
    c<fclose>({f});
  }
  // The rest of the line, then end of file: 0 and the buffer untouched.
  const uint32_t f = open("lines.txt", "rb");
  EXPECT_EQ(c<fgets>({buf, 16, f}), buf);
  // The last line has no newline. Reaching end of file after at least one byte still counts as a
  // line, and it is the next call that answers 0.
  EXPECT_EQ(c<fgets>({buf, 16, f}), buf);
  EXPECT_STREQ(reinterpret_cast<char*>(arena_.host(buf)), "cd");
  EXPECT_EQ(c<fgets>({buf, 16, f}), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(arena_.host(buf)), "cd");
  EXPECT_EQ(flags(f), 0x11u);
}

TEST_F(CrtStreams, PositionsCountFromWhatTheGameReadNotFromTheReadAhead) {
  make("abc.bin", "abcdefgh");
  const uint32_t f = open("abc.bin", "rb");
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'a'});
  // The host descriptor may already be further on because of the read-ahead, so ftell and SEEK_CUR
  // must work from the game's position: 1, and then 1 + 2 = 3.
  EXPECT_EQ(c<ftell>({f}), 1u);
  EXPECT_EQ(c<fseek>({f, 2, SEEK_CUR}), 0u);
  EXPECT_EQ(c<ftell>({f}), 3u);
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'d'});
  // Eight bytes less two is position 6, the letter g. The offset is passed as 0xFFFFFFFE and taken
  // as signed.
  EXPECT_EQ(c<fseek>({f, static_cast<uint32_t>(-2), SEEK_END}), 0u);
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'g'});
  EXPECT_EQ(c<fseek>({f, 0, 3}), kEof);  // unknown origin: nothing changes
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'h'});
  EXPECT_EQ(c<fgetc>({f}), kEof);
  // A seek before the start fails: error set, end of file cleared.
  EXPECT_EQ(c<fseek>({f, static_cast<uint32_t>(-1), SEEK_SET}), kEof);
  EXPECT_EQ(flags(f), 0x21u);
  EXPECT_EQ(c<ferror>({f}), 1u);
  EXPECT_EQ(c<feof>({f}), 0u);
  EXPECT_EQ(c<rewind>({f}), 0u);
  EXPECT_EQ(flags(f), 0x01u);
  EXPECT_EQ(c<ferror>({f}), 0u);
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'a'});
  // fflush puts the descriptor back where the game is.
  EXPECT_EQ(c<fflush>({f}), 0u);
  EXPECT_EQ(c<ftell>({f}), 1u);
  EXPECT_EQ(c<fflush>({0}), 0u);
}

TEST_F(CrtStreams, WritesLandAtTheReadPositionAndKeepTheGuestsBytes) {
  make("rw.bin", "abcdef");
  const uint32_t f = open("rw.bin", "r+b");
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'a'});
  const uint32_t text = cstr("X\xE9\xFF");
  // One byte has been read, so these three replace b, c and d. The position is then 4 and the next
  // byte e; a write at the end of the read-ahead would land elsewhere.
  EXPECT_EQ(c<fputs>({text, f}), 0u);
  EXPECT_EQ(c<ftell>({f}), 4u);
  EXPECT_EQ(c<fgetc>({f}), uint32_t{'e'});
  const uint32_t fmt = cstr("%s|%d");
  // Three bytes from %s, the bar and two digits make 6. They start at position 5, so f is
  // overwritten and the file grows to 11 bytes.
  EXPECT_EQ(eax_of(win32::cdecl_handler<fprintf>, {f, fmt, text, 42}), 6u);
  EXPECT_EQ(c<fclose>({f}), 0u);
  // The literal is split because the escape \xFF would otherwise take the e after it as another
  // hex digit.
  EXPECT_EQ(file("rw.bin"), "aX\xE9\xFF" "eX\xE9\xFF|42");
}

TEST_F(CrtStreams, FailedWritesAreAnswersAndTheErrorBit) {
  make("ro.bin", "abc");
  const uint32_t ro = open("ro.bin", "rb");
  const uint32_t src = cstr("xyz");
  EXPECT_EQ(c<fwrite>({src, 1, 3, ro}), 0u);
  EXPECT_EQ(flags(ro), 0x21u);
  EXPECT_EQ(c<fwrite>({src, 0, 3, ro}), 0u);
  EXPECT_EQ(c<clearerr>({ro}), 0u);
  EXPECT_EQ(flags(ro), 0x01u);

  // On Linux a write to /dev/full fails with no space left, and the link makes it reachable under
  // the game directory. The failure shows in the call that wrote, not first at fclose.
  fs::create_symlink("/dev/full", game_ + "/full.bin");
  const uint32_t full = open("full.bin", "wb");
  ASSERT_NE(full, 0u);
  EXPECT_EQ(c<fwrite>({src, 1, 3, full}), 0u);
  EXPECT_EQ(c<ferror>({full}), 1u);
  c<clearerr>({full});
  EXPECT_EQ(c<fputs>({src, full}), kEof);
  EXPECT_EQ(flags(full), 0x22u);
  c<clearerr>({full});
  EXPECT_EQ(eax_of(win32::cdecl_handler<fprintf>, {full, src}), kEof);
  EXPECT_EQ(flags(full), 0x22u);
  EXPECT_EQ(file("ro.bin"), "abc");
}

TEST_F(CrtStreams, UnknownStreamsNameNothing) {
  // A block that fopen did not return. Calls on it are answered, not failed, and the loop at the
  // end checks that its words stay zero.
  const uint32_t fake = alloc(32);
  const uint32_t buf = alloc(8), text = cstr("abc"), fmt = cstr("%s!");
  EXPECT_EQ(c<fputs>({text, fake}), 0u);
  EXPECT_EQ(c<fputs>({0, fake}), 0u);
  EXPECT_EQ(c<fwrite>({text, 1, 3, fake}), 0u);
  // The text is still formatted and its length returned: abc! is 4.
  EXPECT_EQ(eax_of(win32::cdecl_handler<fprintf>, {fake, fmt, text}), 4u);
  EXPECT_EQ(c<fread>({buf, 1, 3, fake}), 0u);
  EXPECT_EQ(c<fgetc>({fake}), kEof);
  EXPECT_EQ(c<fgets>({buf, 8, fake}), 0u);
  EXPECT_EQ(c<fseek>({fake, 0, 0}), kEof);
  EXPECT_EQ(c<ftell>({fake}), kEof);
  EXPECT_EQ(c<feof>({fake}), 0u);
  EXPECT_EQ(c<ferror>({fake}), 0u);
  EXPECT_EQ(c<rewind>({fake}), 0u);
  EXPECT_EQ(c<clearerr>({fake}), 0u);
  EXPECT_EQ(c<fflush>({fake}), 0u);
  EXPECT_EQ(c<fclose>({fake}), kEof);
  for (uint32_t off = 0; off < 32; off += 4) EXPECT_EQ(get(fake + off), 0u);
}

TEST_F(CrtStreams, BadGuestPointersStopTheThread) {
  make("a.bin", "abc");
  const uint32_t f = open("a.bin", "rb");
  EXPECT_FALSE(cdecl<fopen>({0x100, cstr("rb")}).ok());
  EXPECT_FALSE(cdecl<fopen>({cstr("a.bin"), cstr("rbbbbbbbbbbbbbbbbbbbb")}).ok());  // mode over 16 bytes
  EXPECT_FALSE(cdecl<fread>({0x1000, 1, 3, f}).ok());
  // 0xFFFFFFF0 + 0x20 passes 2^32, so a check on a wrapped end address would see 0x10.
  EXPECT_FALSE(cdecl<fread>({0xFFFFFFF0, 1, 0x20, f}).ok());
  EXPECT_FALSE(cdecl<fwrite>({0x1000, 1, 3, f}).ok());
  EXPECT_FALSE(cdecl<fputs>({0x1000, f}).ok());
  EXPECT_FALSE(cdecl<puts>({0x1000}).ok());
}

}  // namespace
}  // namespace kavrin
