// The C runtime start-up handlers: the edges the recompiled programs do not reach.
#include "runtime/win32/msvcrt_startup.h"

#include <gtest/gtest.h>

#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace msvcrt;

class StartupHandlers : public test::HandlerFixture {};

TEST_F(StartupHandlers, MainArgsThroughNullPointersAndFreshBlocksEachCall) {
  uint32_t cells = alloc(12);
  // Argument count, argument vector and environment go to the cells at +0, +4 and +8.
  ASSERT_TRUE(cdecl<__getmainargs>({cells, cells + 4, cells + 8, 0, 0}).ok());
  const uint32_t argv = get(cells + 4);
  EXPECT_EQ(get(cells), 1u);
  EXPECT_EQ(*arena_read_cstr(arena_, get(argv), 64), "qelmo.exe");
  EXPECT_EQ(get(argv + 4), 0u);
  // The environment list is valid but empty: its first entry is already the null terminator.
  EXPECT_EQ(get(get(cells + 8)), 0u);
  // Null count and environment cells are skipped, while argv gets a new block, so changes a caller
  // made to the first one do not show in the second.
  ASSERT_TRUE(cdecl<__getmainargs>({0, cells + 4, 0, 0, 0}).ok());
  EXPECT_NE(get(cells + 4), argv);
  EXPECT_FALSE(cdecl<__getmainargs>({0x100, 0, 0}).ok()) << "an unwritable argc cell traps";
}

TEST_F(StartupHandlers, ControlWordIsAnsweredNotChanged) {
  ctx_.x87_fcw = 0x037F;
  ASSERT_TRUE(cdecl<_controlfp>({0x30000, 0x30000}).ok());
  EXPECT_EQ(eax(), 0x037Fu);
  EXPECT_EQ(ctx_.x87_fcw, 0x037F);
}

TEST_F(StartupHandlers, ExitFunctionsAreKept) {
  ASSERT_TRUE(cdecl<atexit>({0x401000}).ok());
  EXPECT_EQ(eax(), 0u);
  ASSERT_TRUE(cdecl<__dllonexit>({0x401010, 0, 0}).ok());
  EXPECT_EQ(eax(), 0x401010u);
  // A null function is answered with 0 and not recorded, so the list below has two entries, in
  // call order, from atexit and __dllonexit alike.
  ASSERT_TRUE(cdecl<_onexit>({0}).ok());
  EXPECT_EQ(eax(), 0u);
  EXPECT_EQ(win32_->crt_startup.exit_functions, (std::vector<uint32_t>{0x401000, 0x401010}));
}

}  // namespace
}  // namespace kavrin
