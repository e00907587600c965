/*
 * Checks how calls from guest code into imported functions reach host handlers, and what those
 * handlers leave behind in the guest's registers and memory. A test lays out a call frame with
 * call_with, the return address at ESP and the arguments above it, then runs a handler directly
 * through run or by table index through invoke_import. Results are read back from EAX, ESP, EIP
 * and the exit reason and detail, or from the fixture's trap_, first_error_ and process state.
 * Because one context serves several calls within a test, the frame, ECX and any field to be
 * checked have to be set again before the next call.
 */
#include "runtime/imports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/heap.h"
#include "runtime/loader.h"
#include "runtime/win32/program.h"
#include "runtime/win32/extra.h"
#include "runtime/win32/kernel32_process.h"
#include "runtime/win32/mod.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using win32::cdecl_handler;
using win32::stdcall_handler;
constexpr ImportHandler ExitProcess = stdcall_handler<kernel32::ExitProcess>;
constexpr ImportHandler RegOpenKeyA = stdcall_handler<advapi32::RegOpenKeyA>;
// The string members take their object in ECX and pop their own stack arguments, so they are
// wrapped as stdcall; basic_string_less is cdecl and leaves both operands for the caller to pop.
constexpr ImportHandler basic_string_from_cstr = stdcall_handler<msvcp70::basic_string_from_cstr>;
constexpr ImportHandler basic_string_copy = stdcall_handler<msvcp70::basic_string_copy>;
constexpr ImportHandler basic_string_destroy = stdcall_handler<msvcp70::basic_string_destroy>;
constexpr ImportHandler basic_string_less = cdecl_handler<msvcp70::basic_string_less>;

constexpr uint32_t kStackTop = test::kHandlerStackTop;
constexpr uint32_t kReturnAddress = test::kHandlerReturnAddress;

class HandlerTest : public test::HandlerFixture {};

TEST_F(HandlerTest, StackArgReadsArgumentsAboveTheReturnAddress) {
  call_with({11, 22, 33});
  EXPECT_EQ(*stack_arg(ctx_, arena_, 0), 11u);
  EXPECT_EQ(*stack_arg(ctx_, arena_, 2), 33u);
  // Argument i is read at ESP + 4 + 4 * i, so argument 0 is at 0x7F7FFFFC and argument 1 at
  // 0x7F800000.
  ctx_.gpr[kEsp] = 0x7F7FFFF8;  // argument 1 is the first word past the stack
  EXPECT_TRUE(std::holds_alternative<ArenaError::Unmapped>(stack_arg(ctx_, arena_, 1).error().kind));
  // Now even argument 0 is out of reach: 0xFFFFFFFC + 4 is 2^32, which must be reported as an
  // overflow and not wrap round to address 0.
  ctx_.gpr[kEsp] = 0xFFFFFFFC;
  EXPECT_TRUE(std::holds_alternative<ArenaError::Overflow>(stack_arg(ctx_, arena_, 0).error().kind));
  EXPECT_TRUE(std::holds_alternative<ArenaError::Overflow>(stack_arg(ctx_, arena_, 0xFFFFFFFF).error().kind));
  // Here 4 * 0x3FFFFFFF = 0xFFFFFFFC still fits in 32 bits, so it is the additions that overflow,
  // not the multiplication as with index 0xFFFFFFFF. The address expected in the error equals ESP.
  EXPECT_EQ(std::get<ArenaError::Overflow>(stack_arg(ctx_, arena_, 0x3FFFFFFF).error().kind).address, 0xFFFFFFFCu);
}

TEST_F(HandlerTest, StdcallReturnPopsArgumentsAndCdeclOnlyTheReturnAddress) {
  call_with({1, 2, 3});
  uint32_t esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(stdcall_return(ctx_, arena_, 3, 0xABCD).ok());
  // Four bytes of return address plus three argument words make 16.
  EXPECT_EQ(ctx_.gpr[kEsp], esp + 16);
  EXPECT_EQ(ctx_.eip, kReturnAddress);
  EXPECT_EQ(ctx_.gpr[kEax], 0xABCDu);

  call_with({1, 2, 3});
  ASSERT_TRUE(stdcall_return(ctx_, arena_, 0, 7).ok());
  // Comparing with the esp saved from the first call works because call_with puts a frame of the
  // same size at the same place.
  EXPECT_EQ(ctx_.gpr[kEsp], esp + 4);

  // ESP + 16 would pass 4 GiB: nothing changes. Map the top page so the return address reads.
  ASSERT_TRUE(arena_protect(arena_, 0xFFFFF000, 0x1000, true).ok());
  // 0xFFFFFFF4 + 16 is 0x100000004. EIP and EAX get marker values first, so a return that updates
  // some registers before noticing the overflow would show.
  ctx_.gpr[kEsp] = 0xFFFFFFF4;
  ctx_.eip = 5;
  ctx_.gpr[kEax] = 6;
  auto r = stdcall_return(ctx_, arena_, 3, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<ArenaError::Overflow>(r.error().kind));
  EXPECT_EQ(ctx_.gpr[kEsp], 0xFFFFFFF4u);
  EXPECT_EQ(ctx_.eip, 5u);
  EXPECT_EQ(ctx_.gpr[kEax], 6u);
}

// The two failing handlers differ only in their text, which lets a test tell whose error was kept.
void failing_handler(HandlerResult& result, HandlerEnv&, GuestContext&) {
  result.fail(RuntimeError::HandlerFailed{"first"});
}
void second_failing_handler(HandlerResult& result, HandlerEnv&, GuestContext&) {
  result.fail(RuntimeError::HandlerFailed{"second"});
}
void throwing_handler(HandlerResult&, HandlerEnv&, GuestContext&) { throw std::runtime_error("boom"); }

TEST_F(HandlerTest, MissingHandlerTrapsWithTheImportNamed) {
  imports_.push_back({"KERNEL32.dll", ImportName{std::string("GetTickCount")}, nullptr});
  imports_.push_back({"DSOUND.dll", ImportName{uint16_t{11}}, nullptr});
  call_with({});
  HandlerEnv e = env();
  invoke_import(e, ctx_, 1);
  EXPECT_EQ(ctx_.exit_reason, static_cast<uint32_t>(ExitReason::HostTrap));
  // The exit detail carries the index of the import in the table, not its ordinal.
  EXPECT_EQ(ctx_.exit_detail, 1u);
  EXPECT_EQ(trap_message(trap_), "Trap: unresolved import #1 (DSOUND.dll!Ordinal(11))");
  // The last-import text writes an ordinal as #11, while the trap message writes Ordinal(11).
  EXPECT_EQ(last_import_text(), "DSOUND.dll!#11");

  ctx_.exit_reason = 0;
  invoke_import(e, ctx_, 9);  // beyond the table: empty name, last import unchanged
  EXPECT_EQ(ctx_.exit_detail, 9u);
  EXPECT_EQ(trap_message(trap_), "Trap: unresolved import #9 (!Ordinal(0))");
  EXPECT_EQ(last_import_text(), "DSOUND.dll!#11");
}

TEST_F(HandlerTest, HandlerErrorsTrapAndKeepTheFirstError) {
  imports_.push_back({"a.dll", ImportName{std::string("f")}, failing_handler});
  imports_.push_back({"a.dll", ImportName{std::string("g")}, second_failing_handler});
  imports_.push_back({"a.dll", ImportName{std::string("h")}, throwing_handler});
  HandlerEnv e = env();
  invoke_import(e, ctx_, 0);
  EXPECT_EQ(ctx_.exit_reason, static_cast<uint32_t>(ExitReason::HostTrap));
  // A handler's own error goes to first_error_ and leaves the trap record empty; an import with no
  // handler fills the trap record instead.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(trap_));
  invoke_import(e, ctx_, 1);
  // The exit detail follows the latest call even though the recorded error stays that of the
  // first.
  EXPECT_EQ(ctx_.exit_detail, 1u);
  ASSERT_TRUE(first_error_.has_value());
  EXPECT_EQ(first_error_->message(), "import handler failed: first");

  // An error is recorded only while none is held, so without this reset the next check would still
  // see "first".
  first_error_.reset();
  invoke_import(e, ctx_, 2);  // a host exception becomes a handler error
  EXPECT_EQ(ctx_.exit_detail, 2u);
  EXPECT_EQ(first_error_->message(), "import handler failed: boom");
}

TEST_F(HandlerTest, TraceLineShowsFourWordsAndZeroesPastTheSpace) {
  imports_.push_back({"KERNEL32.dll", ImportName{std::string("Sleep")}, nullptr});
  win32_->options.trace_imports = true;
  call_with({0x10, 0x20});
  HandlerEnv e = env();
  testing::internal::CaptureStderr();
  invoke_import(e, ctx_, 0);
  // Four words are shown whatever the function takes, and the line is printed even though this
  // import has no handler. The trap message itself is not written to stderr here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[import] KERNEL32.dll!Name(\"Sleep\")(0x00000010, 0x00000020, 0x00000000, 0x00000000)\n");

  ASSERT_TRUE(arena_protect(arena_, 0xFFFFF000, 0x1000, true).ok());
  put(0xFFFFFFFC, 0x99);
  // Argument 0 is the last word of the address space. The next three would lie at 2^32 and beyond,
  // and tracing must show them as zero without failing.
  ctx_.gpr[kEsp] = 0xFFFFFFF8;
  ctx_.exit_reason = 0;
  testing::internal::CaptureStderr();
  invoke_import(e, ctx_, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[import] KERNEL32.dll!Name(\"Sleep\")(0x00000099, 0x00000000, 0x00000000, 0x00000000)\n");
}

TEST_F(HandlerTest, LastImportTextIsCutAt96Bytes) {
  std::string name(120, 'x');
  imports_.push_back({"k.dll", ImportName{name}, nullptr});
  HandlerEnv e = env();
  invoke_import(e, ctx_, 0);
  // "k.dll!" takes 6 of the 96 bytes, so 90 of the 120 x's remain.
  EXPECT_EQ(last_import_text(), ("k.dll!" + name).substr(0, 96));
}

TEST_F(HandlerTest, ImportThunkForReusesBoundPairsAndAppendsKnownOnes) {
  build_import_registry(registry_);
  imports_.push_back({"KERNEL32.dll", ImportName{std::string("ExitProcess")}, ExitProcess});
  // The key maps the DLL and function pair to its index in imports_; thunk addresses are
  // 0x70000000 + 4 * index.
  keys_.emplace(make_import_key("KERNEL32.dll", "ExitProcess"), 0);
  EXPECT_EQ(import_thunk_for(imports_, keys_, registry_, "KERNEL32.DLL", ImportName{std::string("ExitProcess")}),
            0x70000000u);
  EXPECT_EQ(imports_.size(), 1u);
  // A function the registry doesn't know yields no thunk and must not grow the table.
  EXPECT_FALSE(import_thunk_for(imports_, keys_, registry_, "kernel32.dll", ImportName{std::string("Nope")}));
  EXPECT_EQ(imports_.size(), 1u);
  const ImportName sleep{std::string("Sleep")};
  EXPECT_EQ(import_thunk_for(imports_, keys_, registry_, "kernel32.dll", sleep), 0x70000004u);
  EXPECT_EQ(imports_[1].dll, "kernel32.dll");
  // Appending also records the key, so asking again in another case finds index 1 and adds no
  // second entry.
  EXPECT_EQ(import_thunk_for(imports_, keys_, registry_, "KERNEL32.DLL", sleep), 0x70000004u);
}

TEST_F(HandlerTest, RegistryMatchesDllNamesWithoutCase) {
  build_import_registry(registry_);
  ImportHandler lower = lookup_import_handler(registry_, "msvcrt.dll", ImportName{std::string("exit")});
  // Without this check, two failed lookups would compare equal below and the test would pass on
  // null.
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lookup_import_handler(registry_, "MSVCRT.DLL", ImportName{std::string("exit")}), lower);
  EXPECT_EQ(lookup_import_handler(registry_, "Msvcr70.dll", ImportName{std::string("exit")}), lower);
  // Only the DLL name ignores case; function names must match exactly.
  EXPECT_EQ(lookup_import_handler(registry_, "msvcrt.dll", ImportName{std::string("EXIT")}), nullptr);
  EXPECT_EQ(lookup_import_handler(ImportRegistry{}, "msvcrt.dll", ImportName{std::string("exit")}), nullptr);
}

// Every shared stub a table binds does what its name says ("stub_ret1_2args": pops two argument
// words, answers 1; "stub_cdecl_ret0": pops none; "stub_return_this": answers ECX) and changes
// nothing else: no other register, no argument word.
TEST_F(HandlerTest, SharedStubsDoWhatTheirNamesSay) {
  // A set, because several rows may bind the same stub and one run of it is enough.
  std::set<const win32::Stub*> stubs;
  for (auto table : {win32::kernel32_table, win32::kernel32_gdi32_extras, win32::kernel32_winmm_extras,
                     win32::msvcrt_table, win32::user32_table, win32::user32_gdi32_extras, win32::advapi32_table,
                     win32::ole32_table, win32::msvcp70_table, win32::dsound_table, win32::binkw32_table,
                     win32::dinput8_table}) {
    for (const win32::Row& row : table()) {
      if (row.stub != nullptr) stubs.insert(row.stub);
    }
  }
  ASSERT_FALSE(stubs.empty());
  // Group 1 marks cdecl, group 2 is the answer and group 4 the argument count: "stub_ret1_2args"
  // gives no group 1, "1" and "2".
  const std::regex named("stub_(cdecl_)?ret([01])(_([0-9])args?)?|stub_return_this");
  for (const win32::Stub* stub : stubs) {
    const std::string name(stub->name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, named)) << name;
    const bool returns_this = name == "stub_return_this";
    const uint32_t pops = m[4].matched ? uint32_t(std::stoul(m[4])) : 0;
    // Exactly one side must hold: a plain "stub_ret0" is rejected for not giving its argument
    // count, and "stub_cdecl_ret0_2args" for giving one.
    ASSERT_EQ(m[1].matched || returns_this, !m[4].matched) << name << ": only stdcall pops arguments";
    const std::vector<uint32_t> args = {11, 22, 33, 44, 55, 66, 77};
    call_with(args);
    const uint32_t esp = ctx_.gpr[kEsp];
    // Every register but ESP gets its own nonzero value, so a stray write or a swap is visible;
    // ESP has to keep pointing at the frame.
    for (uint32_t g = 0; g < 8; ++g) {
      if (g != kEsp) ctx_.gpr[g] = 0x1000 * (g + 1);
    }
    const GuestContext before = ctx_;
    ASSERT_TRUE(run(stub->handler).ok()) << name;
    EXPECT_EQ(ctx_.gpr[kEsp], esp + 4 + 4 * pops) << name;
    EXPECT_EQ(ctx_.eip, kReturnAddress) << name;
    // The choice comes before the conversion because group 2 is unmatched for stub_return_this,
    // and std::stoul throws when it finds no digits.
    EXPECT_EQ(ctx_.gpr[kEax], returns_this ? before.gpr[kEcx] : uint32_t(std::stoul(m[2]))) << name;
    for (uint32_t g = 0; g < 8; ++g) {
      if (g != kEax && g != kEsp) {
        EXPECT_EQ(ctx_.gpr[g], before.gpr[g]) << name << " register " << g;
      }
    }
    // Addresses are taken from the saved esp, since the stub has moved ESP past these words.
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(get(esp + 4 + 4 * uint32_t(i)), args[i]) << name;
  }
}

TEST_F(HandlerTest, ExitFamilyRecordsTheCodeAndHalts) {
  build_import_registry(registry_);
  struct Case {
    const char* dll;
    const char* name;
    uint32_t pops;
    uint32_t code;
  };
  const Case cases[] = {{"kernel32.dll", "ExitProcess", 1, 3},       {"msvcrt.dll", "exit", 0, 4},
                        {"msvcr70.dll", "_exit", 0, 5},              {"msvcrt.dll", "_amsg_exit", 0, 25},
                        {"msvcrt.dll", "__security_error_handler", 0, 6}, {"msvcrt.dll", "?terminate@@YAXXZ", 0, 1}};
  for (const Case& c : cases) {
    ImportHandler h = lookup_import_handler(registry_, c.dll, ImportName{std::string(c.name)});
    ASSERT_NE(h, nullptr) << c.name;
    // The terminate entry, the only one with code 1, is given 77 to show that its code is fixed
    // and not read from the stack.
    call_with({c.code == 1 ? 77u : c.code});
    uint32_t esp = ctx_.gpr[kEsp];
    ctx_.exit_reason = 0;
    EXPECT_TRUE(run(h).ok());
    EXPECT_EQ(ctx_.exit_reason, static_cast<uint32_t>(ExitReason::Halt)) << c.name;
    EXPECT_EQ(ctx_.exit_detail, c.code) << c.name;
    EXPECT_EQ(ctx_.gpr[kEax], c.code) << c.name;
    EXPECT_EQ(win32_->process.exit_code, c.code) << c.name;
    // The stack is unwound although the run halts: 8 bytes for ExitProcess, 4 for the cdecl
    // functions.
    EXPECT_EQ(ctx_.gpr[kEsp] - esp, 4 + 4 * c.pops) << c.name;
  }
  // An unreadable argument records nothing.
  win32_->process.exit_code.reset();
  // The return address is the last stack word, so the code at 0x7F800000 can't be read. The
  // handler must fail before it records a code or sets an exit reason.
  ctx_.gpr[kEsp] = 0x7F7FFFFC;
  ctx_.exit_reason = 0;
  EXPECT_FALSE(run(ExitProcess).ok());
  EXPECT_FALSE(win32_->process.exit_code.has_value());
  EXPECT_EQ(ctx_.exit_reason, 0u);
}

TEST_F(HandlerTest, RegOpenKeyFailsAndClearsTheResult) {
  uint32_t out = alloc(4);
  // Filled with a nonzero value so that clearing it can be seen.
  put(out, 0xFFFF);
  call_with({0x80000002, 0, out});
  EXPECT_TRUE(run(RegOpenKeyA).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 2u);
  EXPECT_EQ(get(out), 0u);
  // A null result pointer is accepted and gives the same answer; a non-null one that can't be
  // written makes the handler itself fail.
  call_with({0x80000002, 0, 0});
  EXPECT_TRUE(run(RegOpenKeyA).ok());
  EXPECT_EQ(ctx_.gpr[kEax], 2u);
  call_with({0x80000002, 0, 0x100});  // unwritable result pointer
  EXPECT_FALSE(run(RegOpenKeyA).ok());
}

// The guest string object is 28 bytes: at +4 a 16-byte inline buffer or a pointer to a heap block,
// at +20 the length, at +24 the capacity without the terminator.
class StdStringTest : public HandlerTest {
 protected:
  uint32_t construct(const std::string& text) {
    uint32_t self = alloc(28);
    ctx_.gpr[kEcx] = self;
    // Empty text is passed as a null pointer, so the constructor must accept null and build an
    // empty string.
    call_with({text.empty() ? 0u : cstr(text)});
    EXPECT_TRUE(run(basic_string_from_cstr).ok());
    EXPECT_EQ(ctx_.gpr[kEax], self);
    return self;
  }
  uint32_t less(uint32_t a, uint32_t b) {
    call_with({a, b});
    uint32_t esp = ctx_.gpr[kEsp];
    EXPECT_TRUE(run(basic_string_less).ok());
    EXPECT_EQ(ctx_.gpr[kEsp], esp + 4);  // cdecl
    return ctx_.gpr[kEax];
  }
};

TEST_F(StdStringTest, ConstructorStoresInlineOrInAPowerOfTwoBlock) {
  // Fifteen characters and the terminator just fill the 16 inline bytes; one more moves the text
  // to the heap.
  uint32_t inl = construct(std::string(15, 'a'));
  EXPECT_EQ(get(inl + 20), 15u);
  EXPECT_EQ(get(inl + 24), 15u);
  EXPECT_EQ(*arena_read_cstr(arena_, inl + 4, 16), std::string(15, 'a'));
  struct Case {
    size_t length;
    uint32_t capacity;
  };
  // The block is the next power of two that holds text and terminator: 16 characters need 17
  // bytes, so 32 and capacity 31; 32 need 33, so 64 and capacity 63.
  for (Case c : {Case{16, 31}, Case{32, 63}}) {
    uint32_t s = construct(std::string(c.length, 'b'));
    EXPECT_EQ(get(s + 24), c.capacity);
    uint32_t buffer = get(s + 4);
    EXPECT_EQ(heap_.live_size(buffer).has_value(), true);
    EXPECT_EQ(*arena_read_cstr(arena_, buffer, 100), std::string(c.length, 'b'));
  }
  uint32_t empty = construct("");
  EXPECT_EQ(get(empty + 20), 0u);
  EXPECT_EQ(get(empty + 24), 15u);
  EXPECT_EQ(get(empty + 4), 0u);
}

TEST_F(StdStringTest, CopyDestroyAndCompare) {
  uint32_t src = construct(std::string(20, 'z'));
  uint32_t dst = alloc(28);
  ctx_.gpr[kEcx] = dst;
  call_with({src});
  ASSERT_TRUE(run(basic_string_copy).ok());
  EXPECT_EQ(get(dst + 20), 20u);
  // Twenty characters don't fit inline, so +4 is a pointer in both objects. The copy must own a
  // separate block, or destroying one would free the other's text.
  EXPECT_NE(get(dst + 4), get(src + 4));
  EXPECT_EQ(*arena_read_cstr(arena_, get(dst + 4), 64), std::string(20, 'z'));

  // Saved now because destroying resets the object to an empty inline string and the pointer is
  // lost.
  uint32_t buffer = get(dst + 4);
  ctx_.gpr[kEcx] = dst;
  call_with({});
  uint32_t esp = ctx_.gpr[kEsp];
  ASSERT_TRUE(run(basic_string_destroy).ok());
  EXPECT_EQ(ctx_.gpr[kEsp], esp + 4);
  EXPECT_EQ(heap_.live_size(buffer).has_value(), false);
  EXPECT_EQ(get(dst + 20), 0u);
  EXPECT_EQ(get(dst + 24), 15u);

  uint32_t ab = construct("ab"), abc = construct("abc"), ab2 = construct("ab");
  EXPECT_EQ(less(ab, abc), 1u);
  EXPECT_EQ(less(abc, ab), 0u);
  // Equal text in two different objects: the comparison must look at contents, not addresses.
  EXPECT_EQ(less(ab, ab2), 0u);
  uint32_t high = alloc(28), low = alloc(28);
  HandlerEnv e = env();
  win32::Call call{e, ctx_};
  // Bytes compare as unsigned: 0xE9 is 233 and sorts after "A" at 65, whereas a signed char would
  // make it -23 and reverse the order.
  msvcp70::write_guest_std_string(call, high, "\xE9");
  msvcp70::write_guest_std_string(call, low, "A");
  EXPECT_EQ(less(low, high), 1u);
  EXPECT_EQ(less(high, low), 0u);
}

TEST(TrapMessages, EveryKindHasItsLine) {
  // A record that holds no trap gives no message at all, not an empty line.
  EXPECT_FALSE(trap_message(TrapRecord{}).has_value());
  EXPECT_EQ(trap_message(IndirectCallTrap{0x1234}), "Trap: unresolved indirect call target 0x00001234");
  EXPECT_EQ(trap_message(ComCallTrap{2, 97}), "Trap: unimplemented COM call interface=2 method=97");
  EXPECT_EQ(trap_message(InstructionTrap{0x401000, 3}), "Trap: unhandled instruction at 0x00401000 (reason=3)");
  // Quotes, backslashes and newlines in an import name are escaped, which keeps the message on one
  // line.
  EXPECT_EQ(trap_message(UnresolvedImportTrap{"K.dll", ImportName{std::string("a\"b\\c\n")}, 4}),
            "Trap: unresolved import #4 (K.dll!Name(\"a\\\"b\\\\c\\n\"))");
}

}  // namespace
}  // namespace kavrin
