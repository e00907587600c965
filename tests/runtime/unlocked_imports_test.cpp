// Handlers that run without the state lock: every row marked so keeps to its arguments and guest
// memory, and one that reaches for shared state or guest code all the same is refused.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/win32/program.h"
#include "runtime/win32/kernel32_process.h"
#include "runtime/win32/kernel32_memory.h"
#include "runtime/win32/msvcrt_math.h"
#include "runtime/win32/msvcrt_string.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace win32;

bool refused(const HandlerResult& r) {
  const auto* failed = r.error ? std::get_if<RuntimeError::HandlerFailed>(&r.error->kind) : nullptr;
  return failed != nullptr && failed->message == kUnlockedRefusal;
}

std::vector<Row> every_row() {
  std::vector<Row> rows;
  for (auto table : {kernel32_table, kernel32_gdi32_extras, kernel32_winmm_extras, msvcrt_table, user32_table,
                     user32_gdi32_extras, advapi32_table, ole32_table, msvcp70_table, dsound_table, binkw32_table,
                     dinput8_table}) {
    for (const Row& row : table()) rows.push_back(row);
  }
  return rows;
}

class UnlockedImports : public test::HandlerFixture {
 protected:
  HandlerResult run_unlocked(ImportHandler handler, const std::vector<uint32_t>& args) {
    call_with(args);
    HandlerResult result;
    HandlerEnv e = env();
    e.unlocked = true;
    handler(result, e, ctx_);
    return result;
  }
};

// Each marked row, fed strings, buffers, small numbers and nulls, never reaches shared state;
// the registry marks exactly the handlers of those rows.
TEST_F(UnlockedImports, MarkedRowsReachNoSharedState) {
  ImportRegistry registry;
  build_import_registry(registry);
  const uint32_t text = cstr("12 abc %d %s");
  const uint32_t buffer = alloc(4096);
  const std::vector<std::vector<uint32_t>> argument_sets = {
      {buffer, text, 4, 4, 4, 4},
      {text, text, text, text, text, text},
      {buffer, buffer, 16, 0, 0, 0},
      {0, 0, 0, 0, 0, 0},
  };
  // The heap rows take these words as sizes: a small heap refuses the large ones instead of
  // committing hundreds of megabytes.
  heap_.limit = heap_.top + 0x100000;
  std::set<ImportHandler> marked;
  for (const Row& row : every_row()) {
    if (!row.unlocked) continue;
    ASSERT_NE(row.handler, nullptr) << row.name;
    marked.insert(row.handler);
    for (const auto& args : argument_sets) {
      std::memcpy(arena_.host(buffer), "x", 2);
      EXPECT_FALSE(refused(run_unlocked(row.handler, args))) << row.name;
    }
  }
  EXPECT_GE(marked.size(), 40u);
  EXPECT_EQ(std::set<ImportHandler>(registry.unlocked.begin(), registry.unlocked.end()), marked);
}

// Through the bare call: Win32 state, last error and guest callbacks are refused and stop
// the thread as any handler error does; a handler that keeps to its arguments returns as usual.
TEST_F(UnlockedImports, SharedStateIsRefusedAndTheThreadStops) {
  const uint32_t block = alloc(16);
  const uint32_t text = cstr("four");
  struct Case {
    const char* label;
    ImportHandler handler;
    std::vector<uint32_t> args;
    bool refused;
  };
  const Case cases[] = {
      {"kernel32.dll!HeapCreate", stdcall_handler<kernel32::HeapCreate>, {0, 0, 0}, true},
      {"msvcrt.dll!rand", cdecl_handler<msvcrt::rand>, {}, true},
      {"kernel32.dll!SetLastError", stdcall_handler<kernel32::SetLastError>, {5}, true},
      {"msvcrt.dll!qsort", cdecl_handler<msvcrt::qsort>, {block, 2, 4, 0x401000}, true},
      {"msvcrt.dll!strlen", cdecl_handler<msvcrt::strlen>, {text}, false},
  };
  uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ctx_.exit_reason = 0;
    first_error_.reset();
    call_with(c.args);
    const uint32_t esp = ctx_.gpr[kEsp];
    HandlerEnv e = env();
    invoke_unlocked(e, ctx_, ++index, UnlockedImport{c.handler, intern_last_import(c.label)});
    EXPECT_EQ(last_import_text(), c.label);
    if (c.refused) {
      EXPECT_EQ(ctx_.exit_reason, static_cast<uint32_t>(ExitReason::HostTrap));
      EXPECT_EQ(ctx_.exit_detail, index);
      ASSERT_TRUE(first_error_.has_value());
      EXPECT_TRUE(refused(HandlerResult{first_error_}));
      // With the lock the same call is not refused.
      call_with(c.args);
      EXPECT_FALSE(refused(run(c.handler)));
    } else {
      EXPECT_EQ(ctx_.exit_reason, 0u);
      EXPECT_FALSE(first_error_.has_value());
      EXPECT_EQ(eax(), 4u);
      EXPECT_EQ(ctx_.eip, test::kHandlerReturnAddress);
      EXPECT_EQ(ctx_.gpr[kEsp], esp + 4);
    }
  }
}

}  // namespace
}  // namespace kavrin
