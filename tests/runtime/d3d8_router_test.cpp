// The COM call router on a loaded runtime: Direct3DCreate8 through its import, methods through
// the COM thunks of the object's vtable (Direct3D, DirectSound, DirectInput), stdcall pops, traps
// that leave the stack alone and method errors that become the thread's first error.
#include <gtest/gtest.h>

#include "d3d8/com.h"
#include "runtime/win32/mod.h"
#include "runtime/win32/program.h"
#include "runtime/runtime.h"
#include "runtime/services.h"
#include "runtime/win32/d3d8.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/dsound.h"
#include "tests/runtime/child_probe.h"
#include "tests/runtime/guest_program.h"

namespace kavrin {
namespace {

using namespace test;

constexpr uint32_t kReturn = 0x401F00;
constexpr uint32_t kForged = kDataVa + 0x100;  // a 16-byte object the test writes itself

void never_runs(GuestContext* c) { ret(c); }

// A DirectSound or DirectInput method's slot, by its name.
uint32_t slot_of(const win32::ComInterface& iface, std::string_view name) {
  for (uint32_t slot = 0; slot < iface.rows.size(); ++slot) {
    if (iface.rows[slot].name == name) return slot;
  }
  ADD_FAILURE() << iface.name << " has no " << name;
  return 0;
}

class D3d8Router : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    GuestProgram p;
    p.imports = {import_of("d3d8.dll", {"Direct3DCreate8"})};
    p.functions = {{0x401000, never_runs}};
    auto [exe, aot] = write_program(dir_, p);
    ImportRegistry registry;
    build_import_registry(registry);
    RuntimeOptions options;
    options.headless = true;
    options.module_name = "game.exe";
    auto loaded = runtime_load_file(exe, aot, std::move(registry), options);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    rs_ = loaded->state;
    thread_.runtime = rs_;
    fill_service_table(table_, thread_);
    fresh_context();
  }
  void TearDown() override {
    thread_.runtime.reset();
    rs_.reset();
    ScratchDirTest::TearDown();
  }
  void fresh_context() {
    ctx_ = make_main_context(*rs_, 0x401000);
    ctx_.services = &table_;
    thread_.trap = {};
    thread_.first_error.reset();
  }
  uint32_t create(uint32_t sdk_version) {
    push(&ctx_, sdk_version);
    call_import_slot(&ctx_, 0, kReturn);
    EXPECT_EQ(ctx_.exit_reason, 0u);
    return eax(&ctx_);
  }
  // A stdcall COM call: the words last first, the return address, the thunk.
  void com(uint32_t interface_id, uint32_t slot, std::vector<uint32_t> words) {
    for (auto it = words.rbegin(); it != words.rend(); ++it) push(&ctx_, *it);
    push(&ctx_, kReturn);
    call_va(&ctx_, com_thunk_address(interface_id, slot));
  }
  std::string first_error() { return thread_.first_error ? thread_.first_error->message() : ""; }

  std::shared_ptr<RuntimeState> rs_;
  GuestThreadState thread_;
  ServiceTable table_;
  GuestContext ctx_;
};

TEST_F(D3d8Router, MethodsPopTheirWordsAndAnswerInEax) {
  const uint32_t d3d = create(220);
  ASSERT_NE(d3d, 0u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  EXPECT_EQ(rs_->last_error, 0u);
  EXPECT_EQ(rs_->win32->state().d3d8_sdk_versions, std::vector<uint32_t>{220});
  com(kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterCount), {d3d});
  EXPECT_EQ(ctx_.exit_reason, 0u);
  EXPECT_EQ(eax(&ctx_), 1u);
  EXPECT_EQ(ctx_.eip, kReturn);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  com(kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterModeCount), {d3d, 0});
  EXPECT_EQ(eax(&ctx_), 12u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  com(kIidDirect3D8, slot_index(Direct3D8Slot::AddRef), {d3d});
  EXPECT_EQ(eax(&ctx_), 2u);
}

TEST_F(D3d8Router, SlotsBeyondTheTableTrapWithoutTouchingTheStack) {
  const uint32_t d3d = create(220);
  for (uint32_t iface : {kIidDirect3D8, kIidDevice8, kIidVertexBuffer8, kIidIndexBuffer8}) {
    const uint32_t slot = slot_count(iface);  // one past the table
    fresh_context();
    push(&ctx_, d3d);
    push(&ctx_, kReturn);
    const uint32_t esp = ctx_.gpr[kEsp];
    call_va(&ctx_, com_thunk_address(iface, slot));
    EXPECT_EQ(ctx_.exit_reason, 5u);
    EXPECT_EQ(ctx_.exit_detail, iface << 16 | slot);
    EXPECT_EQ(thread_.trap, TrapRecord(ComCallTrap{iface, slot}));
    EXPECT_EQ(ctx_.gpr[kEsp], esp);
    EXPECT_EQ(ctx_.eip, 0x401000u);
    EXPECT_EQ(first_error(), "");
  }
  // CreateDevice answers: null pointers are the game's error.
  fresh_context();
  com(kIidDirect3D8, slot_index(Direct3D8Slot::CreateDevice), {d3d, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(eax(&ctx_), kD3dErrInvalidCall);
}

TEST_F(D3d8Router, ObjectsOfAnotherInterfaceFailTheCall) {
  const uint32_t d3d = create(220);
  const std::vector<uint8_t> texture = le32_bytes({0, 5, 3, 0});
  ASSERT_TRUE(arena_write_cstr(rs_->arena, kForged, texture).ok());
  struct Case {
    uint32_t interface_id, slot, self;
    std::string error;
  } cases[] = {
      {kIidDevice8, slot_index(DeviceSlot::BeginScene), kForged, "COM interface mismatch: vtable is IDirect3DDevice8, object is IDirect3DTexture8"},
      {kIidDevice8, slot_index(DeviceSlot::BeginScene), d3d, "COM interface mismatch: vtable is IDirect3DDevice8, object is IDirect3D8"},
      // Index buffers call through the buffer table under their own name.
      {kIidIndexBuffer8, slot_index(BufferSlot::GetDesc), d3d, "COM interface mismatch: vtable is IDirect3DIndexBuffer8, object is IDirect3D8"},
      {kIidVertexBuffer8, slot_index(BufferSlot::QueryInterface), d3d, "COM interface mismatch: vtable is IDirect3DVertexBuffer8, object is IDirect3D8"},
      {kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterCount), 0, "null COM object pointer"},
      {kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterCount), kForged + 4, "invalid COM interface id 0 at 0x00402104"},
      {kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterCount), 0x00300000, "unmapped guest memory access at 0x00300004"},
  };
  for (const Case& c : cases) {
    fresh_context();
    com(c.interface_id, c.slot, {c.self, 0, 0, 0});
    EXPECT_EQ(ctx_.exit_reason, 5u);
    EXPECT_EQ(ctx_.exit_detail, c.interface_id << 16 | c.slot);
    EXPECT_EQ(first_error(), "import handler failed: " + c.error);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(thread_.trap));
    EXPECT_EQ(ctx_.eip, 0x401000u);  // nothing returned
  }
}

TEST_F(D3d8Router, ArgumentWordsOutsideGuestMemoryStopTheThread) {
  create(220);
  fresh_context();
  ctx_.gpr[kEsp] = 0xFFFFFFF8;  // the words would pass 4 GiB
  call_va(&ctx_, com_thunk_address(kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterCount)));
  EXPECT_EQ(ctx_.exit_reason, 5u);
  EXPECT_EQ(first_error(), "arena error: unmapped guest memory access at 0xfffffffc");
}

TEST_F(D3d8Router, HandlesWrapPastTheTopToOneAndFailedCreatesAnswerZero) {
  rs_->win32->state().d3d8.next_handle = 0xFFFFFFFF;
  const uint32_t last = create(220);
  const uint32_t wrapped = create(220);
  EXPECT_EQ(*arena_read_u32(rs_->arena, last + 4), 0xFFFFFFFFu);
  EXPECT_EQ(*arena_read_u32(rs_->arena, wrapped + 4), 1u);
  rs_->heap.limit = rs_->heap.top;
  EXPECT_EQ(create(120), 0u);
  EXPECT_EQ(rs_->last_error, 8u);
  EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
  EXPECT_EQ(rs_->win32->state().d3d8_sdk_versions, (std::vector<uint32_t>{220, 220, 120}));
}

// DirectSound and DirectInput vtables hold numbered thunks of the same router: a method pops its
// words and answers in EAX; a slot inside the table without a method traps naming it, one past
// the table by number, an id between the groups as an address of no interface.
TEST_F(D3d8Router, SoundAndInputSlotsRunThroughTheSameRouter) {
  constexpr uint32_t kSound = kComIdsDirectSound, kSoundBuffer = kComIdsDirectSound + 1;
  constexpr uint32_t kInput = kComIdsDirectInput, kInputDevice = kComIdsDirectInput + 1;
  struct Case {
    uint32_t interface_id, slot;
    std::vector<uint32_t> words;
    uint32_t eax;
  } answered[] = {
      {kSound, slot_of(dsound::kDirectSound8, "AddRef"), {kForged}, 1},
      {kInput, slot_of(dinput8::kDirectInput8, "RunControlPanel"), {kForged, 0, 0}, 0},
      {kInputDevice, slot_of(dinput8::kInputDevice8, "GetDeviceState"), {kForged, 16, kForged}, 0x80004005u},  // no device
  };
  for (const Case& c : answered) {
    fresh_context();
    com(c.interface_id, c.slot, c.words);
    EXPECT_EQ(ctx_.exit_reason, 0u) << c.interface_id << ":" << c.slot << " " << first_error();
    EXPECT_EQ(eax(&ctx_), c.eax) << c.interface_id << ":" << c.slot;
    EXPECT_EQ(ctx_.gpr[kEsp], kMainStackPointer);
    EXPECT_EQ(ctx_.eip, kReturn);
  }
  struct Trap {
    uint32_t va, detail;
    ComCallTrap trap;
    std::string message;
  } traps[] = {
      {com_thunk_address(kSoundBuffer, 22), kSoundBuffer << 16 | 22,
       ComCallTrap{kSoundBuffer, 22, "IDirectSoundBuffer8::AcquireResources"},
       "Trap: unimplemented COM call interface=18 method=22 (IDirectSoundBuffer8::AcquireResources)"},
      {com_thunk_address(kSoundBuffer, 24), kSoundBuffer << 16 | 24, ComCallTrap{kSoundBuffer, 24},
       "Trap: unimplemented COM call interface=18 method=24"},
      {com_thunk_address(kComIdsDirectSound + 4, 0), com_thunk_address(kComIdsDirectSound + 4, 0), ComCallTrap{},
       "Trap: unimplemented COM call interface=0 method=0"},
  };
  for (const Trap& t : traps) {
    fresh_context();
    push(&ctx_, kForged);
    push(&ctx_, kReturn);
    const uint32_t esp = ctx_.gpr[kEsp];
    call_va(&ctx_, t.va);
    EXPECT_EQ(ctx_.exit_reason, 5u) << t.message;
    EXPECT_EQ(ctx_.exit_detail, t.detail) << t.message;
    EXPECT_EQ(thread_.trap, TrapRecord(t.trap));
    EXPECT_EQ(trap_message(thread_.trap), t.message);
    EXPECT_EQ(ctx_.gpr[kEsp], esp);
    EXPECT_EQ(first_error(), "");
  }
}

}  // namespace
}  // namespace kavrin
