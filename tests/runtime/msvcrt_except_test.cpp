// _CxxThrowException, setjmp, longjmp and the exception copy constructor as the dispatcher calls
// them: what they pop, which registers they save and restore, and nothing changed on a fault.
#include <gtest/gtest.h>

#include "runtime/win32/msvcrt_except.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace win32;
using MsvcrtExcept = test::HandlerFixture;

constexpr uint32_t kReturnAddress = test::kHandlerReturnAddress;

// Scans msvcrt_table() for the exact export name and returns null when no row matches, so a
// misspelt name reaches run() as a null handler.
ImportHandler handler_named(std::string_view name) {
  for (const Row& row : msvcrt_table()) {
    if (row.name == name) return row.handler;
  }
  return nullptr;
}

TEST_F(MsvcrtExcept, SetjmpSavesSixWordsAndLongjmpRestoresThemWithoutPopping) {
  const uint32_t buf = alloc(64);
  // Word 6 lies just past the six saved ones. Finding 0xCAFE there after each run shows that
  // setjmp wrote no more than 24 bytes.
  put(buf + 24, 0xCAFE);
  ctx_.gpr[kEbp] = 0x1111;
  ctx_.gpr[kEbx] = 0x2222;
  ctx_.gpr[kEdi] = 0x3333;
  ctx_.gpr[kEsi] = 0x4444;
  for (const char* name : {"setjmp", "_setjmp3"}) {
    call_with({buf, 0, 0});
    const uint32_t esp = ctx_.gpr[kEsp];
    ctx_.gpr[kEax] = 9;
    ASSERT_TRUE(run(handler_named(name)).ok()) << name;
    EXPECT_EQ(ctx_.gpr[kEax], 0u);
    EXPECT_EQ((ctx_.gpr[kEsp] - esp), 4u);
    // In buffer order: ebp, ebx, edi, esi, esp, eip. The saved esp is esp + 4, its value once the
    // return address is popped, so longjmp resumes as if setjmp had just returned.
    const uint32_t expected[] = {0x1111, 0x2222, 0x3333, 0x4444, esp + 4, kReturnAddress, 0xCAFE};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(get(buf + 4 * i), expected[i]) << name << " word " << i;
  }
  const uint32_t saved_esp = get(buf + 16);

  // The registers are zeroed first, so 0x1111 and 0x4444 must come from the buffer. A value of 0
  // arrives as 1, since 0 in eax would look like setjmp's first return.
  for (uint32_t value : {5u, 0u}) {
    ctx_.gpr[kEbp] = ctx_.gpr[kEbx] = ctx_.gpr[kEdi] = ctx_.gpr[kEsi] = 0;
    ctx_.exit_reason = 0;
    call_with({buf, value});
    ASSERT_TRUE(run(handler_named("longjmp")).ok());
    EXPECT_EQ(ctx_.gpr[kEax], value == 0 ? 1u : value);
    EXPECT_EQ(ctx_.gpr[kEsp], saved_esp);
    EXPECT_EQ(ctx_.eip, kReturnAddress);
    EXPECT_EQ(ctx_.gpr[kEbp], 0x1111u);
    EXPECT_EQ(ctx_.gpr[kEsi], 0x4444u);
    EXPECT_EQ(ctx_.exit_reason, uint32_t(ExitReason::Longjmp));
  }
}

TEST_F(MsvcrtExcept, ABufferThatCannotBeReadChangesNothing) {
  alloc(16);
  const uint32_t edge = heap_.committed_end - 20;  // only 20 of the 24 bytes are committed
  call_with({edge, 3});
  const GuestContext before = ctx_;
  EXPECT_FALSE(run(handler_named("longjmp")).ok());
  EXPECT_EQ(std::memcmp(&before, &ctx_, sizeof ctx_), 0);
  call_with({edge, 0, 0});
  EXPECT_FALSE(run(handler_named("setjmp")).ok());
  // This word is inside the committed part and could have been written; 0 shows the failed setjmp
  // stored nothing there.
  EXPECT_EQ(get(edge), 0u);
}

TEST_F(MsvcrtExcept, AThrowStopsTheThreadWithTheObjectAndTheCopyConstructorCopiesNothing) {
  call_with({0x12345678, 0x00402000});
  uint32_t esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(run(handler_named("_CxxThrowException")).ok());
  EXPECT_EQ(ctx_.exit_reason, uint32_t(ExitReason::GuestException));
  EXPECT_EQ(ctx_.exit_detail, 0x12345678u);
  // 12 is the return address plus both arguments: the callee pops them, unlike setjmp above.
  EXPECT_EQ((ctx_.gpr[kEsp] - esp), 12u);

  const uint32_t object = alloc(16), source = alloc(16);
  put(source, 0xAAAA);
  ctx_.exit_reason = 0;
  ctx_.gpr[kEcx] = object;
  call_with({source});
  esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(run(handler_named("??0exception@@QAE@ABV0@@Z")).ok());
  EXPECT_EQ(ctx_.gpr[kEax], object);
  // 8 is the return address plus the one stack argument; the object comes in ecx.
  EXPECT_EQ((ctx_.gpr[kEsp] - esp), 8u);
  EXPECT_EQ(get(object), 0u);
}

}  // namespace
}  // namespace kavrin
