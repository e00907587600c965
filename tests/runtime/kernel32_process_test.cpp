// Process, module and environment handlers: the edges the recompiled programs do not reach.
#include "runtime/win32/kernel32_process.h"

#include <gtest/gtest.h>

#include <string>

#include "core/guest_map.h"
#include "runtime/win32/program.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace kernel32;

class ProcessHandlers : public test::HandlerFixture {};

// The buffer is filled with 'x' before each call, so a byte the handler wrote can be told from one
// it left alone. The path has 12 characters and needs 13 bytes with its zero: size 13 succeeds
// with eax 12, while size 12 keeps 11 characters and the zero and reports 122.
TEST_F(ProcessHandlers, ModuleFileNameWritesOnlyWhatItAnswersFor) {
  uint32_t buf = alloc(64);
  std::memset(arena_.host(buf), 'x', 64);
  struct Case {
    uint32_t module;
    uint32_t size;
    uint32_t eax;
    uint32_t error;
    const char* text;  // nullptr: nothing written
  };
  const Case cases[] = {
      {0, 0xFFFFFFFF, 12, 0, "C:\\qelmo.exe"},                 // any size, no host buffer sized by it
      {test::kHandlerImageBase, 13, 12, 0, "C:\\qelmo.exe"},   // exactly enough
      {0, 12, 11, 122, "C:\\qelmo.ex"},                        // cut by one
      {0, 1, 0, 122, ""},
      {0, 0, 0, 122, nullptr},
      {0x12345, 64, 0, 6, nullptr},  // not a module
  };
  // last_error_ is not reset between rows, so the rows that expect 0 have to come before those
  // that set an error.
  for (const Case& c : cases) {
    std::memset(arena_.host(buf), 'x', 64);
    ASSERT_TRUE(stdcall<GetModuleFileNameA>({c.module, buf, c.size}).ok()) << c.size;
    EXPECT_EQ(eax(), c.eax) << c.size;
    EXPECT_EQ(last_error_, c.error) << c.size;
    if (c.text == nullptr) {
      // For these rows even a lone terminating zero would be wrong, and it would land on this
      // first byte.
      EXPECT_EQ(arena_.host(buf)[0], 'x') << c.size;
      continue;
    }
    size_t n = std::strlen(c.text);
    // Comparing n + 1 bytes takes the terminating zero in. For size 1 the text is empty, so byte 0
    // must be zero and byte 1 still 'x'.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(arena_.host(buf)), n + 1), std::string(c.text, n + 1));
    EXPECT_EQ(arena_.host(buf)[n + 1], 'x') << "byte after the zero left alone";
  }
  // NULL buffer: nothing written, 0 and 122. A buffer running into the null guard traps.
  ASSERT_TRUE(stdcall<GetModuleFileNameA>({0, 0, 100}).ok());
  EXPECT_EQ(last_error_, 122u);
  EXPECT_FALSE(stdcall<GetModuleFileNameA>({0, 0x8000, 100}).ok());
}

TEST_F(ProcessHandlers, ModuleHandlesByNameAndProcedures) {
  build_import_registry(registry_);
  ASSERT_TRUE(stdcall<GetModuleHandleA>({cstr("QELMO.EXE")}).ok());
  EXPECT_EQ(eax(), test::kHandlerImageBase);
  // Without its extension the name does not match the executable, so it takes the first handle of
  // the region; the next new name gets the one 0x10000 above it.
  ASSERT_TRUE(stdcall<GetModuleHandleA>({cstr("qelmo")}).ok());  // not the executable's name
  EXPECT_EQ(eax(), 0x76000000u);
  // The directory is dropped, case is ignored and the missing extension makes no difference:
  // LoadLibraryA with "kernel32.dll" below must answer the same handle.
  ASSERT_TRUE(stdcall<GetModuleHandleA>({cstr("C:\\dir\\KERNEL32")}).ok());
  EXPECT_EQ(eax(), 0x76010000u);
  const uint32_t kernel = eax();
  ASSERT_TRUE(stdcall<LoadLibraryA>({cstr("kernel32.dll")}).ok());
  EXPECT_EQ(eax(), kernel);
  EXPECT_FALSE(stdcall<LoadLibraryA>({0}).ok());  // NULL is read as a string

  ASSERT_TRUE(stdcall<GetProcAddress>({test::kHandlerImageBase, cstr("GetTickCount")}).ok());
  EXPECT_EQ(eax(), 0u);
  EXPECT_EQ(last_error_, 127u);
  ASSERT_TRUE(stdcall<GetProcAddress>({kernel, 77}).ok());  // an ordinal
  EXPECT_EQ(last_error_, 127u);
  // An unknown module is told apart from an unknown procedure: 6 here, 127 above.
  ASSERT_TRUE(stdcall<GetProcAddress>({0x999, cstr("GetTickCount")}).ok());
  EXPECT_EQ(last_error_, 6u);
}

// Module handles stop at the end of their region: the next new name fails with error 214, the
// names already known still answer.
TEST_F(ProcessHandlers, ModuleHandlesEndAtTheirRegion) {
  constexpr uint32_t kRoom = (kModuleHandleEnd - kFirstModuleHandle) / kModuleHandleStep;
  uint32_t last = 0;
  // Each name is new, so each pass uses up one handle and kRoom passes fill the region exactly.
  for (uint32_t i = 0; i < kRoom; ++i) {
    ASSERT_TRUE(stdcall<LoadLibraryA>({cstr("m" + std::to_string(i))}).ok());
    ASSERT_GE(eax(), kFirstModuleHandle) << i;
    ASSERT_LT(eax(), kModuleHandleEnd) << i;
    last = eax();
  }
  // Both handlers hand out a handle for a name not seen before, so both must meet the limit. They
  // are values here, not template arguments, hence call_with and run in place of stdcall.
  for (ImportHandler handler : {win32::stdcall_handler<LoadLibraryA>, win32::stdcall_handler<GetModuleHandleA>}) {
    last_error_ = 0;
    call_with({cstr("one.dll")});
    ASSERT_TRUE(run(handler).ok());
    EXPECT_EQ(eax(), 0u);
    EXPECT_EQ(last_error_, 214u);
  }
  // Upper case and an added extension still find the last name registered in the loop. The call
  // also has to clear the 214 left by the failures above.
  ASSERT_TRUE(stdcall<LoadLibraryA>({cstr("M" + std::to_string(kRoom - 1) + ".DLL")}).ok());
  EXPECT_EQ(eax(), last);
  EXPECT_EQ(last_error_, 0u);
}

TEST_F(ProcessHandlers, VersionInfoKeepsTheSizeAndClearsWhatItOwns) {
  struct Case {
    uint32_t size;
    uint32_t cleared;
  };
  // The cleared length is the largest known layout that fits the claimed size: 150 falls back to
  // 148, and 400 stops at 156. Size 0 still gets the five leading 32-bit fields, 20 bytes.
  for (Case c : {Case{0, 20}, Case{148, 148}, Case{150, 148}, Case{156, 156}, Case{400, 156}}) {
    uint32_t p = alloc(400);
    std::memset(arena_.host(p), 0xAB, 400);
    put(p, c.size);
    ASSERT_TRUE(stdcall<GetVersionExA>({p}).ok()) << c.size;
    EXPECT_EQ(eax(), 1u);
    EXPECT_EQ(get(p), c.size);
    EXPECT_EQ(get(p + 4), 5u);
    EXPECT_EQ(get(p + 12), 2600u);
    // The last owned byte is cleared and the next one keeps its fill, which pins the length from
    // both sides.
    EXPECT_EQ(arena_.host(p)[c.cleared - 1], 0) << c.size;
    EXPECT_EQ(arena_.host(p)[c.cleared], 0xAB) << c.size;
    if (c.size >= 156) {
      EXPECT_EQ(arena_.host(p)[154], 1) << "workstation";
    }
  }
  // The whole structure must be writable before anything is written.
  uint32_t end = heap_.committed_end - 100;
  // Only 100 bytes are left before the committed end, so a structure of 156 runs 56 bytes past it.
  put(end, 156);
  EXPECT_FALSE(stdcall<GetVersionExA>({end}).ok());
  EXPECT_EQ(get(end), 156u);
  EXPECT_EQ(get(end + 4), 0u);
}

TEST_F(ProcessHandlers, CachedStringsFilterAndDebugOutput) {
  ASSERT_TRUE(stdcall<GetCommandLineA>({}).ok());
  const uint32_t cmd = eax();
  EXPECT_EQ(*arena_read_cstr(arena_, cmd, 64), "qelmo.exe");
  // The second call must give the same address, because the string is made once and programs may
  // hold on to the pointer.
  ASSERT_TRUE(stdcall<GetCommandLineA>({}).ok());
  EXPECT_EQ(eax(), cmd);
  ASSERT_TRUE(stdcall<GetEnvironmentStrings>({}).ok());
  // The block is eight characters, the zero ending that entry and a second zero ending the list.
  // The length is given explicitly because a plain C string would stop at the first zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(arena_.host(eax())), 10), std::string("PATH=C:\\\0\0", 10));
  // Unreadable and unterminated debug strings are ignored.
  ASSERT_TRUE(stdcall<OutputDebugStringA>({0x8000}).ok());
  ASSERT_TRUE(stdcall<OutputDebugStringA>({0}).ok());
  EXPECT_FALSE(stdcall<GetStartupInfoA>({0}).ok());
  uint32_t si = alloc(68);
  // The fill shows that the handler sets the size field itself and clears through to the last
  // field, at offset 64.
  std::memset(arena_.host(si), 0xAB, 68);
  ASSERT_TRUE(stdcall<GetStartupInfoA>({si}).ok());
  EXPECT_EQ(get(si), 68u);
  EXPECT_EQ(get(si + 64), 0u);
}

}  // namespace
}  // namespace kavrin
