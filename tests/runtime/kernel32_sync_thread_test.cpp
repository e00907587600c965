// kernel32 waits, Interlocked, TLS, thread ids, priorities and exit codes, called as the
// dispatcher calls them.
#include <gtest/gtest.h>

#include "runtime/win32/kernel32_sync.h"
#include "runtime/win32/kernel32_thread.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace win32;
using Kernel32Sync = test::HandlerFixture;

TEST_F(Kernel32Sync, InterlockedWrapAndAFaultWritesNothing) {
  const uint32_t cell = alloc(16);
  put(cell, 0xFFFFFFFF);
  // Increment and decrement answer the new value, and both wrap: 0xFFFFFFFF + 1 gives 0, and 0 - 1
  // gives 0xFFFFFFFF again.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::InterlockedIncrement>, {cell}), 0u);
  EXPECT_EQ(get(cell), 0u);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::InterlockedDecrement>, {cell}), 0xFFFFFFFFu);
  EXPECT_EQ(get(cell), 0xFFFFFFFFu);
  // The address is unaligned on purpose. The four bytes from cell + 1 are FF FF FF 00, read low
  // byte first as 0x00FFFFFF, and exchange answers that old value.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::InterlockedExchange>, {cell + 1, 0x11223344}), 0x00FFFFFFu);
  EXPECT_EQ(get(cell + 1), 0x11223344u);

  // The last three bytes of the heap's committed range: readable up to the page end only.
  const uint32_t edge = heap_.committed_end - 3;
  // This is the last whole word of the range. A write at edge would change its upper three bytes
  // and then need one byte past the end.
  put(edge - 1, 0x5A5A5A5A);
  call_with({edge, 1});
  // Taken after call_with has laid out the arguments. A call that traps must leave them on the
  // stack, so ESP has to be the same afterwards.
  const uint32_t esp = ctx_.gpr[kEsp];
  EXPECT_FALSE(run(stdcall_handler<kernel32::InterlockedExchange>).ok());
  EXPECT_EQ(get(edge - 1), 0x5A5A5A5Au);
  EXPECT_EQ(ctx_.gpr[kEsp], esp);
}

TEST_F(Kernel32Sync, WaitsOnNumbersThatNameNothingWaitableFailWithError6) {
  const uint32_t file = alloc_object_handle(*win32_, HandleEntry{FileObject{}});
  const uint32_t mapping = alloc_object_handle(*win32_, HandleEntry{FileMappingObject{}});
  const uint32_t find = alloc_object_handle(*win32_, HandleEntry{FindObject{}});
  const uint32_t module = *module_handle_for_name(*win32_, "user32");
  const uint32_t heap = alloc_object_handle(*win32_, HandleEntry{HeapObject{}});
  // This number named an event until the close on the next line, so it checks that a stale handle
  // fails like one never handed out.
  const uint32_t closed = alloc_object_handle(*win32_, HandleEntry{EventObject{true, true, 0}});
  close_object_handle(*win32_, closed);
  struct {
    uint32_t handle;
    uint32_t answer;
  } cases[] = {
      {0xFFFFFFFF, kWaitObject0}, {0xFFFFFFFE, kWaitObject0}, {1, kWaitObject0},      {3, kWaitObject0},
      {file, kWaitObject0},       {mapping, kWaitFailed},     {find, kWaitFailed},    {module, kWaitFailed},
      {heap, kWaitFailed},        {closed, kWaitFailed},      {0x10000, kWaitFailed}, {0x7654321, kWaitFailed},
      {0, kWaitFailed},
  };
  for (const auto& c : cases) {
    last_error_ = 0;
    // The timeout is infinite, so a handler that took a bad number for something waitable would
    // leave a wait behind instead of answering. The pending_wait check below rules that out for
    // the successes too.
    EXPECT_EQ(eax_of(stdcall_handler<kernel32::WaitForSingleObject>, {c.handle, 0xFFFFFFFF}), c.answer) << c.handle;
    EXPECT_EQ(last_error_, c.answer == kWaitFailed ? 6u : 0u) << c.handle;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(win32_->sync.pending_wait)) << c.handle;
  }
}

TEST_F(Kernel32Sync, TlsSlotsReportThroughTheLastErrorAndRunOutAt1088) {
  const uint32_t a = eax_of(stdcall_handler<kernel32::TlsAlloc>, {});
  EXPECT_EQ(last_error_, 0u);
  // A leftover error makes it visible that a successful TlsSetValue clears the last error.
  last_error_ = 5;
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsSetValue>, {a, 77}), 1u);
  EXPECT_EQ(last_error_, 0u);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsGetValue>, {a}), 77u);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsFree>, {a}), 1u);
  // Once freed, the slot is refused by reading and by a second free alike.
  for (auto h : {stdcall_handler<kernel32::TlsGetValue>, stdcall_handler<kernel32::TlsFree>}) {
    last_error_ = 0;
    EXPECT_EQ(eax_of(h, {a}), 0u);
    EXPECT_EQ(last_error_, 87u);
  }
  last_error_ = 0;
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsSetValue>, {5000, 1}), 0u);
  EXPECT_EQ(last_error_, 87u);
  // The freed index is handed out again, and the 77 stored by its previous owner must not show
  // through.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsAlloc>, {}), a);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsGetValue>, {a}), 0u);

  // One slot is already held, so the count starts at 1 and kTlsMaxSlots - 1 more calls fill the
  // table.
  for (uint32_t i = 1; i < kTlsMaxSlots; ++i) eax_of(stdcall_handler<kernel32::TlsAlloc>, {});
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::TlsAlloc>, {}), 0xFFFFFFFFu);
  EXPECT_EQ(last_error_, 8u);
}

TEST_F(Kernel32Sync, ThreadIdsPrioritiesAndExitCodesByHandle) {
  ThreadObject running;
  running.priority = -2;
  const uint32_t worker = alloc_object_handle(*win32_, HandleEntry{running});
  const uint32_t event = alloc_object_handle(*win32_, HandleEntry{EventObject{}});

  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetCurrentThread>, {}), 0xFFFFFFFEu);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetCurrentThreadId>, {}), 1u);
  // A worker's thread id is its handle number, and the pseudo handle 0xFFFFFFFE is resolved
  // through thread_id_, so it now reaches the worker's record with priority -2.
  thread_id_ = worker;
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetCurrentThreadId>, {}), worker);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetThreadPriority>, {0xFFFFFFFE}), uint32_t(-2));
  thread_id_ = 0x10000 + 3;  // a timer callback: the main thread's record
  win32_->threads.main_thread_priority = 1;
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetThreadPriority>, {0xFFFFFFFE}), 1u);
  // A real handle names its thread whichever thread is running, so the answer is still -2 and not
  // the main thread's 1.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetThreadPriority>, {worker}), uint32_t(-2));
  last_error_ = 0;
  // An event is a live handle but no thread. Since -2 and 1 are valid priorities, failure needs a
  // value outside their range, 0x7FFFFFFF.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetThreadPriority>, {event}), 0x7FFFFFFFu);
  EXPECT_EQ(last_error_, 6u);

  const uint32_t out = alloc(16);
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetExitCodeThread>, {worker, out}), 1u);
  // 259 is STILL_ACTIVE, the answer for a thread that has not finished; exit_code counts only once
  // finished is set.
  EXPECT_EQ(get(out), 259u);
  std::get<ThreadObject>(win32_->handles.at(worker)).finished = true;
  std::get<ThreadObject>(win32_->handles.at(worker)).exit_code = 7;
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetExitCodeThread>, {worker, out}), 1u);
  EXPECT_EQ(get(out), 7u);
  // thread_id_ is still the timer callback's, so the pseudo handle means the main thread, which is
  // running, and not the finished worker.
  EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetExitCodeThread>, {0xFFFFFFFE, out}), 1u);
  EXPECT_EQ(get(out), 259u);
  // A marker in the cell shows that a refused handle leaves the output untouched.
  put(out, 0xDEAD);
  for (uint32_t h : {event, 0x7654321u}) {
    last_error_ = 0;
    EXPECT_EQ(eax_of(stdcall_handler<kernel32::GetExitCodeThread>, {h, out}), 0u);
    EXPECT_EQ(last_error_, 6u);
    EXPECT_EQ(get(out), 0xDEADu);
  }
}

}  // namespace
}  // namespace kavrin
