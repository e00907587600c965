// The typed handler adapters: argument reads, pops per convention, results in EAX, EDX:EAX or
// on the x87 stack, and guest memory errors as the thread's stop.
#include "runtime/win32/handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/heap.h"
#include "runtime/loader.h"
#include "runtime/win32/mod.h"
#include "runtime/win32/structs.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace win32;

uint32_t sum3(Call&, uint32_t a, int32_t b, uint32_t c) { return a + static_cast<uint32_t>(b) + c; }
uint64_t wide(Call&, uint64_t v) { return v + 1; }
double half(Call&, double x) { return x / 2; }
uint32_t text_length(Call& call, Str<8> s) { return static_cast<uint32_t>(s.read(call).size()); }
void write_status(Call& call, Ptr<MEMORYSTATUS> out) { out.write(call, MEMORYSTATUS{32, 1, 2, 3, 4, 5, 6, 7}); }
uint32_t this_plus(Call&, This self, uint32_t n) { return self.address + n; }
uint32_t first_vararg(Call& call, uint32_t, VarArgs rest) { return call.read_u32(rest.address); }

constexpr uint32_t kReturnAddress = test::kHandlerReturnAddress;

class AdapterTest : public test::HandlerFixture {
 protected:
  uint32_t popped(uint32_t esp_before) const { return ctx_.gpr[kEsp] - esp_before; }
};

TEST_F(AdapterTest, StdcallPopsItsWordsAndCdeclOnlyTheReturnAddress) {
  static_assert(argument_words<sum3>() == 3 && argument_words<wide>() == 2 && argument_words<this_plus>() == 1);
  call_with({1, 0xFFFFFFFF, 5});
  uint32_t esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(run(stdcall_handler<sum3>).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 5u);
  EXPECT_EQ(popped(esp), 16u);
  EXPECT_EQ(ctx_.eip, kReturnAddress);
  call_with({1, 2, 3});
  esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(run(cdecl_handler<sum3>).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 6u);
  EXPECT_EQ(popped(esp), 4u);
}

TEST_F(AdapterTest, WideAndFloatingResults) {
  call_with({0xFFFFFFFF, 1});
  ASSERT_TRUE(run(cdecl_handler<wide>).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 0u);
  EXPECT_EQ(ctx_.gpr[kEdx], 2u);
  double x = 5.0;
  uint32_t w[2];
  std::memcpy(w, &x, 8);
  call_with({w[0], w[1]});
  ctx_.gpr[kEax] = 77;
  ASSERT_TRUE(run(cdecl_handler<half>).ok());
  EXPECT_EQ(ctx_.x87_top, 7u);
  EXPECT_EQ(ctx_.x87_regs[7], 2.5);
  EXPECT_EQ(ctx_.gpr[kEax], 77u);
}

TEST_F(AdapterTest, ThisComesFromEcxAndVarArgsFollowTheFixedWords) {
  ctx_.gpr[kEcx] = 0x1000;
  call_with({5});
  uint32_t esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(run(stdcall_handler<this_plus>).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 0x1005u);
  EXPECT_EQ(popped(esp), 8u);
  call_with({1, 42, 43});
  ASSERT_TRUE(run(cdecl_handler<first_vararg>).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 42u);
}

TEST_F(AdapterTest, GuestMemoryErrorsStopTheThreadAndWriteNothing) {
  uint32_t text = heap_alloc(heap_, arena_, 16, true).value();
  std::memcpy(arena_.host(text), "abc", 4);
  call_with({text});
  ASSERT_TRUE(run(stdcall_handler<text_length>).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 3u);
  std::memcpy(arena_.host(text), "abcdefghij", 11);  // no zero within 8 bytes
  call_with({text});
  uint32_t esp = ctx_.gpr[kEsp];
  HandlerResult r = run(stdcall_handler<text_length>);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<ArenaError::UnterminatedString>(std::get<RuntimeError::Arena>(r.error->kind).error.kind));
  EXPECT_EQ(ctx_.gpr[kEsp], esp);  // nothing popped

  // A structure that does not fit in writable memory is not written at all.
  uint32_t page_end = heap_.committed_end - 16;
  put(page_end, 0xAAAA);
  call_with({page_end});
  EXPECT_FALSE(run(stdcall_handler<write_status>).ok());
  EXPECT_EQ(*arena_read_u32(arena_, page_end), 0xAAAAu);
  // An argument word beyond the stack top.
  ctx_.gpr[kEsp] = 0x7F7FFFFC;
  EXPECT_FALSE(run(stdcall_handler<sum3>).ok());
}

// The argument words are read as one block; a block that does not lie in committed memory
// fails with the error of its first unreadable word, as a word-by-word read would.
TEST_F(AdapterTest, ArgumentBlockReadsWholeOrNamesItsFirstBadWord) {
  struct Case {
    uint32_t esp;
    std::optional<ArenaError> error;
  };
  const Case cases[] = {
      {0x7F7FEFF4, std::nullopt},                                        // words on both sides of a page edge
      {0x7F7FFFF8, ArenaError{ArenaError::Unmapped{0x7F800000}}},        // second word above the stack
      {0x7F7FFFFC, ArenaError{ArenaError::Unmapped{0x7F800000}}},        // first word above the stack
      {0x0000FFF0, ArenaError{ArenaError::Unmapped{0x0000FFF4}}},        // inside the null guard
      {0xFFFFFFF8, ArenaError{ArenaError::Unmapped{0xFFFFFFFC}}},        // last word of the space
      {0xFFFFFFFC, ArenaError{ArenaError::Overflow{0xFFFFFFFC, 8}}},     // past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.esp);
    ctx_.gpr[kEsp] = c.esp;
    if (!c.error) {
      put(c.esp, kReturnAddress);
      for (uint32_t i = 0; i < 3; ++i) put(c.esp + 4 + 4 * i, 10u << i);
    }
    HandlerResult r = run(stdcall_handler<sum3>);
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(eax(), 70u);
      EXPECT_EQ(ctx_.gpr[kEsp], c.esp + 16);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(std::get<RuntimeError::Arena>(r.error->kind).error, *c.error);
    EXPECT_EQ(ctx_.gpr[kEsp], c.esp);
  }
}

}  // namespace
}  // namespace kavrin
