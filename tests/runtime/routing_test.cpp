// call_va's routing, the COM entry points and call_guest, on a loaded runtime whose image holds
// trampolines into the guest bodies below.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/win32/mod.h"
#include "runtime/win32/program.h"
#include "runtime/runtime.h"
#include "runtime/services.h"
#include "runtime/win32/d3d8.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/guest_program.h"

namespace kavrin {
namespace {

using namespace test;

// A word in guest memory that count_and_ret raises, so a test can tell whether that body ran and
// how often.
constexpr uint32_t kCounter = kDataVa + 0x200;

void count_and_ret(GuestContext* c) {
  // Goes through guest memory and not a host variable, so the count starts afresh with each loaded
  // runtime.
  store32(c, kCounter, load32(c, kCounter) + 1);
  c->gpr[kEax] = 0x1234;
  ret(c);
}
// stdcall with two arguments: EAX = a - b.
void subtract_stdcall(GuestContext* c) {
  // On entry ESP points at the return address, so the first argument is at +4 and the second at
  // +8.
  c->gpr[kEax] = load32(c, c->gpr[kEsp] + 4) - load32(c, c->gpr[kEsp] + 8);
  // Drops the return address and then the 8 bytes of arguments, as stdcall leaves that to the
  // called function.
  ret(c, 8);
}
// Stops without returning, so the return address and the arguments stay on the stack for the test
// to find.
void halts(GuestContext* c) {
  c->gpr[kEax] = 77;
  c->exit_reason = 2;
}
void leaves_through_sentinel(GuestContext* c) {
  c->gpr[kEax] = 5;
  // Pops its own return address and jumps there. Under call_guest that address is the sentinel
  // 0xFFFFF000.
  jump_indirect(c, pop(c));
}
// Slot 1 is Beep, for which the registry has no handler.
void calls_unbound_import(GuestContext* c) { call_import_slot(c, 1, 0x401510); }
// As longjmp leaves it: the buffer's ESP and EIP.
void longjmps(GuestContext* c) {
  c->gpr[kEsp] = kMainStackPointer - 0x40;
  c->eip = 0x401234;
  c->exit_reason = 7;
}
void exits_process(GuestContext* c) {
  // The exit code, which the test expects to find again in exit_detail and in the process state.
  push(c, 6);
  call_import_slot(c, 0, 0x401710);
}
// GetProcAddress(kernel32, <unreadable name>): the handler fails.
void failing_handler(GuestContext* c) {
  // Arguments are pushed last first: the name pointer, then the module handle.
  push(c, 0x00300000);
  push(c, 0x76000000);
  call_import_slot(c, 2, 0x401810);
}
// Runs `count_and_ret` through _initterm: a callback inside a callback.
void nested(GuestContext* c) {
  // The end of the table goes first, then its start. The range holds one word, the address
  // 0x401000.
  push(c, kDataVa + 4);
  push(c, kDataVa);
  // False means the thread has stopped. Going on would change the registers and stack it stopped
  // with.
  if (!call_import_slot(c, 3, 0x401910)) return;
  // _initterm is cdecl, so the caller removes its two arguments.
  c->gpr[kEsp] += 8;
  // Differs from the 0x1234 of the inner callback, so the test can tell whose result came back.
  c->gpr[kEax] = 99;
  ret(c);
}

// Loads a small guest program for each test and keeps one guest thread with its context, so that
// tests can enter the runtime as generated code or as a handler would.
class Routing : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    GuestProgram p;
    // Slots are numbered through both libraries in this order: ExitProcess 0, Beep 1,
    // GetProcAddress 2, _initterm 3. The bodies and the thunk addresses, 0x70000000 + 4 * slot,
    // depend on it.
    p.imports = {import_of("KERNEL32.dll", {"ExitProcess", "Beep", "GetProcAddress"}),
                 import_of("msvcrt.dll", {"_initterm"})};
    p.functions = {{0x401000, count_and_ret},  {0x401100, subtract_stdcall}, {0x401200, halts},
                   {0x401300, leaves_through_sentinel}, {0x401500, calls_unbound_import},
                   {0x401600, longjmps},       {0x401700, exits_process},  {0x401800, failing_handler},
                   {0x401900, nested}};
    // The one-entry function table that nested hands to _initterm.
    p.data = {{kDataVa, le32_bytes({0x401000})}};
    auto [exe, aot] = write_program(dir_, p);
    ImportRegistry registry;
    build_import_registry(registry);
    RuntimeOptions options;
    options.headless = true;
    options.module_name = "game.exe";
    auto loaded = runtime_load_file(exe, aot, std::move(registry), options);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    rs_ = loaded->state;
    // The result is dropped; the call is made so that kernel32 has a module handle before the
    // guest passes 0x76000000 as one.
    module_handle_for_name(rs_->win32->state(), "kernel32.dll");
    thread_.runtime = rs_;
    fill_service_table(table_, thread_);
    ctx_ = make_main_context(*rs_, 0x401000);
    // A new context has no service table, so each test that rebuilds ctx_ must set this again
    // before calling into the runtime.
    ctx_.services = &table_;
  }
  void TearDown() override {
    // The thread holds a reference of its own, so both are released before the base class cleans
    // up.
    thread_.runtime.reset();
    rs_.reset();
    ScratchDirTest::TearDown();
  }

  uint32_t counter() { return *arena_read_u32(rs_->arena, kCounter); }

  // call_guest as a handler runs it: under the lock.
  Result<uint32_t, RuntimeError> guest_call(uint32_t target, std::vector<uint32_t> args) {
    auto lock = state_lock(*rs_);
    thread_.lock_held = 1;
    thread_.held_state = &rs_->win32->state();
    // Points at a local lock, which is why the thread's fields are cleared again before this
    // function returns.
    thread_.held_lock = &lock;
    HandlerEnv env = make_handler_env(*rs_, thread_);
    auto r = call_guest(env, ctx_, target, args);
    thread_.lock_held = 0;
    thread_.held_state = nullptr;
    thread_.held_lock = nullptr;
    return r;
  }

  std::shared_ptr<RuntimeState> rs_;
  GuestThreadState thread_;
  ServiceTable table_;
  GuestContext ctx_;
};

TEST_F(Routing, CallVaOrderOfTests) {
  // The sentinel halts and runs nothing.
  call_va(&ctx_, 0xFFFFF000);
  EXPECT_EQ(ctx_.exit_reason, 2u);
  EXPECT_EQ(ctx_.exit_detail, 0xFFFFF000u);
  // Reaching the sentinel is an ordinary end, so no trap is recorded.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(thread_.trap));
  // A stopped thread transfers nowhere.
  call_va(&ctx_, 0x401000);
  // The context still has exit reason 2 from the call above, which is enough to keep the function
  // from running.
  EXPECT_EQ(counter(), 0u);

  // A compiled function runs (and returns as RET does).
  ctx_ = make_main_context(*rs_, 0x401000);
  ctx_.services = &table_;
  // call_va does not push a return address; the caller has to, as a CALL instruction would.
  push(&ctx_, 0x401234);
  call_va(&ctx_, 0x401000);
  EXPECT_EQ(ctx_.exit_reason, 0u);
  EXPECT_EQ(counter(), 1u);
  EXPECT_EQ(ctx_.eip, 0x401234u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);

  // Import thunk 2 is GetProcAddress: two arguments, answers 127 for an unknown name.
  push(&ctx_, kDataVa + 0x300);  // an empty name
  push(&ctx_, 0x76000000);
  push(&ctx_, 0x401240);
  // 0x70000008 is 0x70000000 + 2 * 4, the thunk of slot 2.
  call_va(&ctx_, 0x70000008);
  EXPECT_EQ(ctx_.exit_reason, 0u);
  EXPECT_EQ(ctx_.gpr[kEax], 0u);
  EXPECT_EQ(rs_->last_error, 127u);
  // The return address and both arguments are gone, 12 bytes in total.
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);

  // Not a multiple of 4: not a thunk, and no function starts there.
  call_va(&ctx_, 0x70000009);
  EXPECT_EQ(ctx_.exit_reason, 3u);
  EXPECT_EQ(ctx_.exit_detail, 0x70000009u);
  EXPECT_EQ(thread_.trap, TrapRecord(IndirectCallTrap{0x70000009}));
}

TEST_F(Routing, AddressInsideAFunctionIsUnmapped) {
  // The function at 0x401000 is compiled, but an address 4 bytes into it is not an entry point.
  call_va(&ctx_, 0x401004);
  EXPECT_EQ(ctx_.exit_reason, 3u);
  EXPECT_EQ(ctx_.exit_detail, 0x401004u);
  EXPECT_EQ(trap_message(thread_.trap).value(), "Trap: unresolved indirect call target 0x00401004");
}

TEST_F(Routing, ComThunksAndTheReservedBlock) {
  struct Row {
    // For a thunk, detail is the interface in the upper 16 bits and the method in the lower:
    // interface 2, method 97 gives 0x00020061. An address in the block that is no thunk gives
    // itself as detail and a trap of {0, 0}.
    uint32_t va, reason, detail;
    TrapRecord trap;
  } rows[] = {
      {com_thunk_address(1, 16), 5, 0x00010010, ComCallTrap{1, 16}},  // one past IDirect3D8::CreateDevice
      {com_thunk_address(2, 97), 5, 0x00020061, ComCallTrap{2, 97}},
      {com_thunk_address(6, 14), 5, 0x0006000E, ComCallTrap{6, 14}},
      {com_thunk_address(6, 200), 5, 0x000600C8, ComCallTrap{6, 200}},  // beyond its table
      {0x70801800, 5, 0x70801800, ComCallTrap{0, 0}},
      {0x70FFFFFC, 5, 0x70FFFFFC, ComCallTrap{0, 0}},
      {0x70800002, 5, 0x70800002, ComCallTrap{0, 0}},
  };
  for (const Row& r : rows) {
    GuestContext ctx = make_main_context(*rs_, 0x401000);
    ctx.services = &table_;
    // The thread is shared by the rows, so a trap left by the previous one could hide that none
    // was recorded.
    thread_.trap = {};
    call_va(&ctx, r.va);
    EXPECT_EQ(ctx.exit_reason, r.reason) << std::hex << r.va;
    EXPECT_EQ(ctx.exit_detail, r.detail) << std::hex << r.va;
    EXPECT_EQ(thread_.trap, r.trap) << std::hex << r.va;
  }
  EXPECT_EQ(trap_message(ComCallTrap{2, 15}).value(), "Trap: unimplemented COM call interface=2 method=15");
  // Called directly, an unknown interface keeps its numbers in the trap, even interface 0.
  for (auto [iface, method, detail] : {std::tuple{7u, 3u, 0x70003u}, {0u, 1u, 0x1u}, {2u, 97u, 0x20061u}}) {
    GuestContext ctx = make_main_context(*rs_, 0x401000);
    ctx.services = &table_;
    call_com(&ctx, iface, method);
    EXPECT_EQ(ctx.exit_reason, 5u);
    EXPECT_EQ(ctx.exit_detail, detail);
    EXPECT_EQ(thread_.trap, TrapRecord(ComCallTrap{iface, method}));
  }
}

TEST_F(Routing, OtherThreadsHaltOnceTheRuntimeEnds) {
  rs_->exiting = true;
  // Any identity but the main thread's will do; the main thread is exempt, as the end of the test
  // shows.
  thread_.identity = 0x104;
  for (uint32_t va : {0xFFFFF000u, 0x70000000u, 0x401000u}) {
    GuestContext ctx = make_main_context(*rs_, 0x401000);
    ctx.services = &table_;
    push(&ctx, 0x401234);
    call_va(&ctx, va);
    EXPECT_EQ(ctx.exit_reason, 2u);
    // The sentinel normally leaves its own address here. Zero shows that the ending runtime is
    // noticed before the address is looked at.
    EXPECT_EQ(ctx.exit_detail, 0u);
  }
  EXPECT_EQ(counter(), 0u);
  thread_.identity = kMainThreadId;
  call_va(&ctx_, 0x401000);
  EXPECT_EQ(counter(), 1u);
}

// Generated code calls a recorded entry without call_va: only compiled functions are recorded,
// never thunks, GetProcAddress results, addresses no function starts at or ones outside the
// range, nor anything once the runtime is ending.
TEST_F(Routing, CallVaRecordsOnlyCompiledFunctionsAsCallEntries) {
  ASSERT_EQ(ctx_.call_first, 0x401000u);
  // One entry for each address from the first function to the last: 0x401900 - 0x401000 + 1 =
  // 0x901.
  ASSERT_EQ(ctx_.call_count, 0x901u);
  ASSERT_EQ(ctx_.call_entries, rs_->aot.call_entries);
  // Addresses outside the range share the extra entry at index call_count. One below the range
  // wraps to a huge unsigned offset and is clamped too: 0x400000 gives 0xFFFFF000, then 0x901.
  auto entry = [&](uint32_t va) { return ctx_.call_entries[std::min(va - ctx_.call_first, ctx_.call_count)]; };
  const uint32_t beep = 0x70000004;
  struct Row {
    uint32_t va;
    bool recorded;
  } rows[] = {{0x401000, true}, {0x401100, true}, {beep, false}, {0x401004, false}, {0x401904, false},
              {0x405000, false}, {0x400000, false}};
  for (const Row& r : rows) {
    ctx_ = make_main_context(*rs_, 0x401000);
    ctx_.services = &table_;
    // Two dummy arguments, because subtract_stdcall reads two and removes them on return.
    push(&ctx_, 0);
    push(&ctx_, 0);
    push(&ctx_, 0x401234);
    call_va(&ctx_, r.va);
    EXPECT_EQ(entry(r.va) != 0, r.recorded) << std::hex << r.va;
    // The entry holds the host address of the compiled function, so generated code can jump to it
    // directly.
    if (r.recorded) EXPECT_EQ(entry(r.va), reinterpret_cast<uint64_t>(find_function(rs_->aot, r.va)));
  }
  // GetProcAddress answers Beep's thunk, which stays with call_va.
  ctx_ = make_main_context(*rs_, 0x401000);
  ctx_.services = &table_;
  push(&ctx_, kDataVa + 0x300);
  store32(&ctx_, kDataVa + 0x300, 0x70656542);  // "Beep"
  store32(&ctx_, kDataVa + 0x304, 0);
  push(&ctx_, 0x76000000);
  push(&ctx_, 0x401240);
  call_va(&ctx_, 0x70000008);
  ASSERT_EQ(ctx_.gpr[kEax], beep);
  EXPECT_EQ(entry(beep), 0u);
  forget_call_entries(rs_->aot);
  for (const Row& r : rows) EXPECT_EQ(entry(r.va), 0u) << std::hex << r.va;
  rs_->exiting = true;
  ctx_ = make_main_context(*rs_, 0x401000);
  ctx_.services = &table_;
  push(&ctx_, 0x401234);
  call_va(&ctx_, 0x401000);
  // One run from the table above and one just now: the main thread still executes the function
  // while the runtime ends, but leaves no entry.
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(entry(0x401000), 0u);
}

// ---- call_guest -----------------------------------------------------------------------------

TEST_F(Routing, CallGuestAnswersEaxAndRestoresTheCaller) {
  // Recognisable values, to show that the callback's own EIP and exit detail do not remain in the
  // caller.
  ctx_.eip = 0x401999;
  ctx_.exit_detail = 0x55;
  auto r = guest_call(0x401100, {10, 3});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 7u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  EXPECT_EQ(ctx_.eip, 0x401999u);
  EXPECT_EQ(ctx_.exit_reason, 0u);
  EXPECT_EQ(ctx_.exit_detail, 0x55u);
  // Arguments go last first: args[0] at the lowest address above the sentinel.
  EXPECT_EQ(*arena_read_u32(rs_->arena, kMainStackPointer - 12), 0xFFFFF000u);
  EXPECT_EQ(*arena_read_u32(rs_->arena, kMainStackPointer - 8), 10u);
  EXPECT_EQ(*arena_read_u32(rs_->arena, kMainStackPointer - 4), 3u);
  // Leaving through the sentinel by a jump is a return too.
  auto s = guest_call(0x401300, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, 5u);
  // The jump to the sentinel would halt a thread elsewhere; here call_guest takes it as the return
  // and the caller goes on.
  EXPECT_EQ(ctx_.exit_reason, 0u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
}

TEST_F(Routing, CallGuestWithoutCompiledCodeOrStackChangesNothing) {
  auto none = guest_call(0x401004, {1});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no recompiled function found at callback VA 0x00401004");
  // The target is looked up before anything is pushed, so the stack pointer has not moved.
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  // Leaves room for one word, at address 0, so pushing the argument already fails.
  ctx_.gpr[kEsp] = 4;
  auto low = guest_call(0x401000, {1});
  ASSERT_FALSE(low.ok());
  ASSERT_TRUE(std::holds_alternative<RuntimeError::Arena>(low.error().kind));
  EXPECT_EQ(std::get<RuntimeError::Arena>(low.error().kind).error, ArenaError(ArenaError::Unmapped{0}));
  ctx_.gpr[kEsp] = 3;
  // Without arguments the sentinel is the first push, and an ESP of 3 has no whole word below it.
  auto lower = guest_call(0x401000, {});
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(std::get<RuntimeError::Arena>(lower.error().kind).error, ArenaError(ArenaError::NullGuard{0}));
  EXPECT_EQ(counter(), 0u);
}

TEST_F(Routing, CallbackThatEndsItsThreadEndsTheCaller) {
  // HLT: the thread halts where the callback stopped.
  auto h = guest_call(0x401200, {1, 2});
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(std::holds_alternative<RuntimeError::CallbackStopped>(h.error().kind));
  EXPECT_EQ(ctx_.exit_reason, 2u);
  EXPECT_EQ(ctx_.eip, 0x401200u);
  // Two arguments and the sentinel, 12 bytes, are still on the stack because the body did not
  // return.
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer - 12);
  EXPECT_EQ(ctx_.gpr[kEax], 77u);

  // ExitProcess inside the callback records its code.
  ctx_ = make_main_context(*rs_, 0x401000);
  ctx_.services = &table_;
  auto e = guest_call(0x401700, {});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(std::holds_alternative<RuntimeError::CallbackStopped>(e.error().kind));
  EXPECT_EQ(ctx_.exit_reason, 2u);
  EXPECT_EQ(ctx_.exit_detail, 6u);
  EXPECT_EQ(rs_->win32->state().process.exit_code, 6u);

  // An import without a handler: HostTrap with the import's index, and the trap names it.
  ctx_ = make_main_context(*rs_, 0x401000);
  ctx_.services = &table_;
  auto t = guest_call(0x401500, {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "guest callback 0x00401500 stopped its thread (HostTrap, detail 0x00000001)");
  EXPECT_EQ(ctx_.exit_reason, 5u);
  // The detail is the slot number, 1 for Beep.
  EXPECT_EQ(ctx_.exit_detail, 1u);
  EXPECT_EQ(trap_message(thread_.trap).value(), "Trap: unresolved import #1 (KERNEL32.dll!Name(\"Beep\"))");
  EXPECT_FALSE(thread_.first_error.has_value());
}

TEST_F(Routing, LongjmpOutOfACallbackGoesOnFromTheCallerAndHandlerErrorsFailIt) {
  // The handler stops; the generated code of its caller lands or returns.
  auto j = guest_call(0x401600, {});
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(std::holds_alternative<RuntimeError::CallbackStopped>(j.error().kind));
  EXPECT_EQ(ctx_.exit_reason, 7u);
  EXPECT_EQ(ctx_.eip, 0x401234u);
  // Both registers stay as the body set them. Restoring the caller's values here, as after a
  // normal return, would undo the jump.
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer - 0x40);

  ctx_ = make_main_context(*rs_, 0x401000);
  ctx_.services = &table_;
  auto f = guest_call(0x401800, {});
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Arena>(f.error().kind));  // the handler's own error, as it was
  EXPECT_FALSE(thread_.first_error.has_value());     // taken out: the outer handler reports it
}

TEST_F(Routing, CallbacksNest) {
  ctx_.eip = 0x401777;
  auto r = guest_call(0x401900, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 99u);
  // The inner function ran once, for the single table entry, though the result comes from the
  // outer one.
  EXPECT_EQ(counter(), 1u);
  EXPECT_EQ(ctx_.eip, 0x401777u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  EXPECT_EQ(ctx_.exit_reason, 0u);
}

TEST_F(Routing, PushGuestArgsKeepsThePushesMadeBeforeAFailure) {
  GuestContext ctx = make_main_context(*rs_, 0);
  uint32_t args[] = {1, 2, 3};
  ASSERT_TRUE(push_guest_args(ctx, rs_->arena, args).ok());
  // Three arguments and the sentinel make four words, 16 bytes.
  EXPECT_EQ(ctx.gpr[kEsp], kMainStackPointer - 16);
  EXPECT_EQ(*arena_read_u32(rs_->arena, ctx.gpr[kEsp]), 0xFFFFF000u);
  EXPECT_EQ(*arena_read_u32(rs_->arena, ctx.gpr[kEsp] + 4), 1u);
  ctx.gpr[kEsp] = 0x7F700008;  // two words above the bottom of the main stack
  auto r = push_guest_args(ctx, rs_->arena, args);
  ASSERT_FALSE(r.ok());
  // The values 3 and 2 fill the two remaining words, and the push of 1 fails without moving ESP
  // further. Restoring the pointer is left to the caller.
  EXPECT_EQ(ctx.gpr[kEsp], 0x7F700000u);
}

}  // namespace
}  // namespace kavrin
