// DirectInput handlers called as the dispatcher calls them, on a headless Win32 state and over a
// scripted SDL2 stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/win32/program.h"
#include "runtime/win32/d3d8.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/mod.h"
#include "tests/runtime/fake_sdl.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace kavrin::dinput8;

// The mouse GUID differs from the keyboard's in its first byte alone, so telling the kinds apart
// depends on an exact comparison of the 16 bytes.
constexpr uint8_t kSysKeyboard[16] = {0x61, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                      0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
constexpr uint8_t kSysMouse[16] = {0x60, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                   0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
constexpr uint8_t kGamepad[16] = {0x00, 0x34, 0x4C, 0x51, 0x41, 0x47, 0x45, 0x4D,
                                  0x50, 0x41, 0x44, 0x30, 0x30, 0x30, 0x30, 0x31};

// A GUID in memory order as mingw's dinput.h, what a game is compiled against, defines it; empty
// when the header or the name is missing.
std::vector<uint8_t> platform_guid(const std::string& name) {
  std::ifstream header("/usr/share/mingw-w64/include/dinput.h");
  // The comma is part of the prefix so that a longer name starting with the same letters does not
  // match.
  const std::string prefix = "DEFINE_GUID(" + name + ",";
  std::string line;
  while (std::getline(header, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    // A DEFINE_GUID line carries eleven numbers: one of 32 bits, two of 16 bits and eight single
    // bytes, 4 + 4 + 8 = 16 bytes in memory.
    unsigned long v[11];
    std::string field;
    for (unsigned long& x : v) {
      if (!std::getline(fields, field, ',')) return {};
      // Base 0 accepts the 0x prefix, and parsing stops at the first character that is no digit,
      // so the ");" behind the last field does no harm.
      x = std::stoul(field, nullptr, 0);
    }
    std::vector<uint8_t> g;
    // The wide fields are stored low byte first, as the guest's memory holds them: 0x11223344
    // becomes 44 33 22 11. The eight single bytes keep their order.
    for (int i = 0; i < 4; ++i) g.push_back(static_cast<uint8_t>(v[0] >> 8 * i));
    for (int k = 1; k <= 2; ++k) {
      g.push_back(static_cast<uint8_t>(v[k]));
      g.push_back(static_cast<uint8_t>(v[k] >> 8));
    }
    for (int k = 3; k < 11; ++k) g.push_back(static_cast<uint8_t>(v[k]));
    return g;
  }
  return {};
}

// Expected from reading or polling a device that exists but is not acquired. A device whose last
// reference is gone answers kEFail instead.
constexpr uint32_t kInputLost = 0x8007001E;

// Fixture that drives the handlers through guest memory. SetUp leaves one DirectInput object in
// di_. Tests and helpers share out_ as the cell handlers write results to, so a result has to be
// read before the next call that uses the cell.
class DinputHandlers : public test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    build_import_registry(registry_);
    // The HRESULT lands in di_ first and is then replaced by the guest address of the interface
    // that the handler wrote to out_.
    di_ = call<DirectInput8Create>({0, 0x800, 0, out_, 0});
    di_ = get(out_);
  }

  template <auto F>
  uint32_t call(const std::vector<uint32_t>& args) {
    // The handler runs with its arguments passed the stdcall way, and its answer is taken from
    // eax: an HRESULT for most methods, the new reference count for AddRef and Release. A
    // host-side error is reported as a test failure, but the call still returns.
    HandlerResult r = stdcall<F>(args);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return eax();
  }

  uint32_t guid(const uint8_t (&bytes)[16]) {
    const uint32_t g = alloc(16);
    std::memcpy(arena_.host(g), bytes, 16);
    return g;
  }
  uint32_t guid(const std::vector<uint8_t>& bytes) {
    // This check does not end the test, so the copy below is also bounded by the vector's size; a
    // short vector is never read past its end.
    EXPECT_EQ(bytes.size(), 16u);
    const uint32_t g = alloc(16);
    std::memcpy(arena_.host(g), bytes.data(), std::min<size_t>(bytes.size(), 16));
    return g;
  }

  // Creates a device and, unless told otherwise, acquires it. The address is taken from out_
  // before Acquire runs, and each call makes a new device, also for a GUID used before.
  uint32_t device(const uint8_t (&g)[16], bool acquire = true) {
    EXPECT_EQ(call<DI8_CreateDevice>({di_, guid(g), out_, 0}), 0u);
    const uint32_t d = get(out_);
    if (acquire) {
      EXPECT_EQ(call<DIDev8_Acquire>({d}), 0u);
    }
    return d;
  }

  std::vector<uint8_t> state(uint32_t d, uint32_t size, uint32_t* hr = nullptr) {
    const uint32_t buffer = alloc(4096);
    // The fill makes a byte the handler left alone (0xEE) distinguishable from a zero it wrote.
    // After a failed read the whole result is still 0xEE.
    std::memset(arena_.host(buffer), 0xEE, 4096);
    const uint32_t r = call<DIDev8_GetDeviceState>({d, size, buffer});
    if (hr) *hr = r;
    const uint8_t* p = arena_.host(buffer);
    return {p, p + size + 1};  // one byte past: must stay untouched
  }

  // Reads up to n buffered events as 20-byte records. n must not exceed 64, the number of records
  // the guest array holds. Flag 1 peeks, leaving the events in the buffer.
  std::vector<DeviceEvent> data(uint32_t d, uint32_t n, uint32_t flags = 0) {
    const uint32_t rgdod = alloc(20 * 64);
    // out_ works both ways: it carries the capacity in and the number of events delivered out,
    // which then bounds the loop.
    put(out_, n);
    EXPECT_EQ(call<DIDev8_GetDeviceData>({d, 20, rgdod, out_, flags}), 0u);
    std::vector<DeviceEvent> events;
    for (uint32_t i = 0; i < get(out_); ++i) {
      const uint32_t a = rgdod + 20 * i;
      events.push_back({get(a), get(a + 4), get(a + 8), get(a + 12)});
      // The fifth word is the application data that only the 20-byte record has; the 16-byte
      // record ends after the sequence number.
      EXPECT_EQ(get(a + 16), 0u);
    }
    return events;
  }

  // Gives the live host-side record, so a test can set fields such as buffer_size directly,
  // without SetProperty and its clamping. An unknown address makes at() throw.
  DInputDevice& record(uint32_t d) { return win32_->dinput.devices.at(d); }
  // The COM thunk of the interface's method of that name; 0 when it has none.
  static uint32_t method_thunk(const ComInterface& iface, std::string_view name) {
    for (uint32_t slot = 0; slot < iface.rows.size(); ++slot) {
      // The index of a row is also the vtable slot, so the order of the rows decides where the
      // guest finds each method.
      if (iface.rows[slot].name == name) return com_thunk_address(iface.id, slot);
    }
    return 0;
  }

  // Allocated while the fixture is being constructed, so alloc has to work before SetUp runs.
  uint32_t out_ = alloc(64);
  uint32_t di_ = 0;
};

TEST_F(DinputHandlers, CreateBuildsVtablesOfThunks) {
  EXPECT_EQ(call<DirectInput8Create>({0, 0x800, 0, 0, 0}), kEInvalidArg);
  // The one object is the one SetUp made; the refused call above must not have left a second.
  EXPECT_EQ(win32_->dinput.objects.size(), 1u);
  const uint32_t vtable = get(di_);
  EXPECT_EQ(get(vtable), method_thunk(kDirectInput8, "QueryInterface"));
  // Guest pointers take 4 bytes, so slot n sits at vtable + 4 * n: offset 8 is slot 2 and offset
  // 24 is slot 6.
  EXPECT_EQ(get(vtable + 8), method_thunk(kDirectInput8, "Release"));
  EXPECT_EQ(get(vtable + 24), method_thunk(kDirectInput8, "RunControlPanel"));
  const uint32_t d = device(kSysMouse, false);
  EXPECT_EQ(get(get(d) + 4 * 9), method_thunk(kInputDevice8, "GetDeviceState"));
  EXPECT_EQ(get(get(d) + 4 * 25), method_thunk(kInputDevice8, "Poll"));
  EXPECT_NE(get(d), get(device(kSysMouse, false)));  // each object has its own vtable block
}

TEST_F(DinputHandlers, CreateDeviceChoosesTheKindByGuid) {
  uint8_t near_mouse[16];
  std::memcpy(near_mouse, kSysMouse, 16);
  // One changed byte at the very end is enough to stop this being the mouse. A GUID that is
  // neither system device gives a gamepad rather than an error, which the joystick GUID below
  // shows as well.
  near_mouse[15] = 1;
  uint8_t joystick[16] = {0x70, 0x2B, 0x1D, 0x6F};
  EXPECT_EQ(record(device(kSysKeyboard)).kind, DeviceKind::Keyboard);
  EXPECT_EQ(record(device(kSysMouse)).kind, DeviceKind::Mouse);
  EXPECT_EQ(record(device(kGamepad)).kind, DeviceKind::Gamepad);
  EXPECT_EQ(record(device(near_mouse)).kind, DeviceKind::Gamepad);
  EXPECT_EQ(record(device(joystick)).kind, DeviceKind::Gamepad);
  // The size a mouse starts with, before any SetDataFormat call.
  EXPECT_EQ(record(device(kSysMouse)).data_size, 16u);
  EXPECT_EQ(call<DI8_CreateDevice>({di_, 0, out_, 0}), kEInvalidArg);
  EXPECT_EQ(call<DI8_CreateDevice>({di_, guid(kSysMouse), 0, 0}), kEInvalidArg);
}

TEST_F(DinputHandlers, ReferenceCountsAndQueryInterface) {
  const std::vector<uint8_t> kIidDevice8A = platform_guid("IID_IDirectInputDevice8A");
  const std::vector<uint8_t> kIidDirectInput8A = platform_guid("IID_IDirectInput8A");
  if (kIidDevice8A.empty()) GTEST_SKIP() << "mingw's dinput.h not found";
  const uint32_t d = device(kSysKeyboard, false);
  // A new device holds one reference, so the first AddRef answers 2.
  EXPECT_EQ(call<DIDev8_AddRef>({d}), 2u);
  EXPECT_EQ(call<DIDev8_Release>({d}), 1u);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, guid(kIidDevice8A), out_}), 0u);
  EXPECT_EQ(get(out_), d);
  // A successful QueryInterface hands out the same address and counts as a reference: 1 became 2.
  // The refused queries that follow add none, since the next two releases answer 1 and 0.
  EXPECT_EQ(record(d).ref_count, 2u);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, guid(kIidDirectInput8A), out_}), kENoInterface);
  // A refused query clears the result cell, so the guest cannot go on using the pointer from the
  // query before.
  EXPECT_EQ(get(out_), 0u);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, 0, out_}), kENoInterface);
  // With both pointers null the answer is about the missing result cell, so that is checked before
  // the interface id.
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, 0, 0}), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_Release>({d}), 1u);
  EXPECT_EQ(call<DIDev8_Release>({d}), 0u);
  // Releasing a dead object stays at 0 instead of wrapping round. AddRef then answers 1 but does
  // not bring the device back: Acquire and GetDeviceState still fail.
  EXPECT_EQ(call<DIDev8_Release>({d}), 0u);
  EXPECT_EQ(call<DIDev8_AddRef>({d}), 1u);
  EXPECT_EQ(call<DIDev8_Acquire>({d}), kEFail);
  EXPECT_EQ(state(d, 256)[0], 0xEE);
  uint32_t hr = 0;
  state(d, 256, &hr);
  EXPECT_EQ(hr, kEFail);

  EXPECT_EQ(call<DI8_QueryInterface>({di_, guid(kIidDirectInput8A), out_}), 0u);
  // SetUp's reference is 1, the query made it 2, and AddRef makes it 3.
  EXPECT_EQ(call<DI8_AddRef>({di_}), 3u);
  EXPECT_EQ(call<DI8_Release>({di_}), 2u);
}

TEST_F(DinputHandlers, HeadlessStatusFindAndDataFormat) {
  // 1 is a success code meaning "not attached"; it applies to the gamepad because this state has
  // no controller, while the mouse counts as attached even here.
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, guid(kGamepad)}), 1u);
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, guid(kSysMouse)}), 0u);
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, 0}), kEInvalidArg);
  EXPECT_EQ(call<DI8_FindDevice>({di_, 0, 0, out_}), 0x80070002u);
  EXPECT_EQ(call<DI8_FindDevice>({di_, 0, 0, 0}), kEInvalidArg);
  const uint32_t d = device(kSysKeyboard);
  const uint32_t df = alloc(24);
  // The data size field, at offset 12, has not been filled in yet, and the keyboard keeps its 256
  // bytes. Once the field holds 80, that value is taken over.
  EXPECT_EQ(call<DIDev8_SetDataFormat>({d, df}), 0u);
  EXPECT_EQ(record(d).data_size, 256u);
  put(df + 12, 80);
  EXPECT_EQ(call<DIDev8_SetDataFormat>({d, df}), 0u);
  EXPECT_EQ(record(d).data_size, 80u);
  EXPECT_EQ(call<DIDev8_SetDataFormat>({d, 0}), kEInvalidArg);
}

TEST_F(DinputHandlers, StateSizesAndAcquisition) {
  const uint32_t k = device(kSysKeyboard, false);
  uint32_t hr = 0;
  state(k, 256, &hr);
  EXPECT_EQ(hr, kInputLost);
  call<DIDev8_Acquire>({k});
  // An entry is start frame, length in frames and key code, so this key is down during frame 0
  // only.
  win32_->dinput.script_keys = {{0, 1, 0x1E}};
  auto s = state(k, 300, &hr);
  EXPECT_EQ(hr, 0u);
  EXPECT_EQ(s[0x1E], 0x80);
  // A request for more than the 256 key bytes is filled up with zeros: 300 bytes hold one 0x80 and
  // 299 zeros. A shorter request, 10 bytes below, is simply cut off.
  EXPECT_EQ(std::count(s.begin(), s.end() - 1, 0), 299);
  EXPECT_EQ(s[300], 0xEE);
  s = state(k, 10, &hr);
  EXPECT_EQ(s[10], 0xEE);
  for (uint32_t bad : {0u, 4097u}) {
    state(k, bad, &hr);
    EXPECT_EQ(hr, kEInvalidArg);
  }
  call<DIDev8_Unacquire>({k});
  state(k, 256, &hr);
  EXPECT_EQ(hr, kInputLost);
  put(out_, 5);
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 16, 0, out_, 0}), kInputLost);
  // The count is cleared even though the call fails, so a guest that ignores the error does not
  // walk over 5 stale records.
  EXPECT_EQ(get(out_), 0u);
  // The device is still not acquired, yet the answer is kEInvalidArg: the record size is checked
  // before the acquisition.
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 24, 0, out_, 0}), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_Poll>({k}), kInputLost);
}

TEST_F(DinputHandlers, GamepadWithoutControllerIsCentred) {
  const uint32_t g = device(kGamepad);
  auto s = state(g, 272);
  uint32_t w[20];
  std::memcpy(w, s.data(), 80);
  // The words are eight axes, then four hats, with the buttons from byte 48. In the default range
  // of -1000 to 1000 the centre is 0, and a hat at rest reads 0xFFFFFFFF.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], 0u) << i;
  for (int i = 8; i < 12; ++i) EXPECT_EQ(w[i], 0xFFFFFFFFu) << i;
  EXPECT_EQ(std::count(s.begin() + 48, s.end() - 1, 0), 272 - 48);
  // A non-symmetric range with an override on axis 3: lRx and the first slider move together.
  record(g).axis_ranges[3] = {1, 0, 100};
  record(g).range_min = 0;
  record(g).range_max = 65535;
  s = state(g, 80);
  std::memcpy(w, s.data(), 80);
  // The centre of 0 to 65535 is 65535 / 2, cut to 32767. Axis 3 goes by its own range of 0 to 100
  // and rests at 50, and word 6 follows it.
  EXPECT_EQ(w[0], 32767u);
  EXPECT_EQ(w[3], 50u);
  EXPECT_EQ(w[6], 50u);
}

// Pins down rounding and both ends of the scaling. Results are cut towards the centre, so 1 and -1
// both give 0. A dead zone counts in ten-thousandths: 5000 swallows half the travel, so 16384
// gives 0, and the remaining half is stretched over the full range, so 24576 lands near the middle
// at 499. At 10000 nothing is left and even 32767 gives 0.
TEST(DinputAxes, ScaleAxisRangesAndDeadZone) {
  struct Case {
    int16_t raw;
    int32_t min, max;
    uint32_t dead;
    int32_t want;
  };
  const Case cases[] = {
      {32767, -1000, 1000, 0, 1000},     {-32768, -1000, 1000, 0, -1000}, {0, -1000, 1000, 0, 0},
      {16384, -1000, 1000, 0, 500},      {1, -1000, 1000, 0, 0},          {-1, -1000, 1000, 0, 0},
      {16384, -1000, 1000, 5000, 0},     {-16385, -1000, 1000, 5000, 0},  {32767, -1000, 1000, 5000, 999},
      {-32768, -1000, 1000, 5000, -1000}, {24576, -1000, 1000, 5000, 499}, {0, 0, 65535, 0, 32767},
      {32767, 0, 65535, 0, 65535},       {-32768, 0, 65535, 0, 0},        {32767, -1000, 1000, 10000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scale_axis(c.raw, c.min, c.max, c.dead), c.want) << c.raw << " " << c.dead;
  }
}

TEST(DinputKeys, ScancodesAndVirtualKeys) {
  // SDL numbers keys by the USB usage table, letters in alphabetical order, whereas DirectInput
  // codes follow the rows of the keyboard. A fixed offset cannot convert them: 4 and 29 (A and Z)
  // become 0x1E and 0x2C.
  EXPECT_EQ(sdl_scancode_to_dik(4), 0x1E);
  EXPECT_EQ(sdl_scancode_to_dik(29), 0x2C);
  EXPECT_EQ(sdl_scancode_to_dik(30), 0x02);
  EXPECT_EQ(sdl_scancode_to_dik(67), 0x44);
  EXPECT_EQ(sdl_scancode_to_dik(97), 0x49);
  EXPECT_EQ(sdl_scancode_to_dik(231), 0xDC);
  // Codes without a counterpart, including gaps inside the mapped range. The last two values check
  // that a large code is refused instead of being used as an index.
  for (uint32_t none : {0u, 50u, 102u, 103u, 107u, 223u, 232u, 511u, 0xFFFFFFFFu}) {
    EXPECT_EQ(sdl_scancode_to_dik(none), std::nullopt) << none;
  }
  EXPECT_EQ(dik_to_vk(0x10), 0x51);
  EXPECT_EQ(dik_to_vk(0x19), 0x50);
  EXPECT_EQ(dik_to_vk(0x26), 0x4C);
  EXPECT_EQ(dik_to_vk(0x32), 0x4D);
  // The Enter key of the number pad shares the virtual key of the main Enter key.
  EXPECT_EQ(dik_to_vk(0x9C), 0x0D);
  EXPECT_EQ(dik_to_vk(0x44), 0x79);
  // Codes with no virtual key give nothing. The injection test relies on this for 0xC7, which must
  // not produce a message.
  for (uint8_t none : {0x00, 0xC7, 0xCF, 0xC9, 0xD1, 0xD2, 0xD3, 0x0C, 0xFF}) {
    EXPECT_EQ(dik_to_vk(none), std::nullopt) << int(none);
  }
}

TEST_F(DinputHandlers, BufferedDataSequencesPeekAndFlush) {
  const uint32_t k = device(kSysKeyboard);
  // With room for two events, five presses keep the newest two. The sequence numbers count the
  // dropped ones too, so the survivors are 4 and 5, for keys 0x05 and 0x06.
  record(k).buffer_size = 2;
  win32_->dinput.script_keys = {{0, 1, 0x02}, {0, 1, 0x03}, {0, 1, 0x04}, {0, 1, 0x05}, {0, 1, 0x06}};
  EXPECT_EQ(call<DIDev8_Poll>({k}), 0u);
  auto peeked = data(k, 10, 1);
  ASSERT_EQ(peeked.size(), 2u);
  EXPECT_EQ(peeked[0].offset, 0x05u);
  EXPECT_EQ(peeked[0].data, 0x80u);
  EXPECT_EQ(peeked[0].sequence, 4u);
  EXPECT_EQ(peeked[1].sequence, 5u);
  // Peeking twice has to give the same events; only a call without flag 1 takes them out.
  EXPECT_EQ(data(k, 10, 1), peeked);
  put(out_, 0);
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 16, 0, out_, 1}), 0u);
  // With no array given, a peek reports how many events are waiting, whatever capacity was passed
  // in.
  EXPECT_EQ(get(out_), 2u);
  put(out_, 0xFFFFFFFF);
  // No array and no peek flag empties the buffer; the count comes back as 0, not as the number
  // thrown away.
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 16, 0, out_, 0}), 0u);
  EXPECT_EQ(get(out_), 0u);
  EXPECT_TRUE(data(k, 10).empty());
  // Without a buffer nothing is kept, yet the sequence goes on.
  record(k).buffer_size = 0;
  win32_->presented_frames = 1;
  EXPECT_TRUE(data(k, 10).empty());
  // The counter holds the next number to hand out. Five presses used 1 to 5; moving to frame 1
  // releases the five keys, which uses 6 to 10, so 11 is next.
  EXPECT_EQ(win32_->dinput.event_sequence, 11u);
}

TEST_F(DinputHandlers, ScriptKeysFollowPresentedFrames) {
  const uint32_t k = device(kSysKeyboard);
  win32_->dinput.script_keys = {{100, 5, 0x1C}, {7, 0, 0x39}};
  for (uint64_t f : {99, 100, 104, 105}) {
    win32_->presented_frames = f;
    // The window includes its start and excludes its end: start 100 with length 5 covers frames
    // 100 to 104. An entry of length 0, like the one at frame 7, is never active.
    EXPECT_EQ(state(k, 256)[0x1C], f >= 100 && f < 105 ? 0x80 : 0) << f;
    win32_->presented_frames = 7;
    EXPECT_EQ(state(k, 256)[0x39], 0);
  }
  EXPECT_TRUE(script_key_active({~0ull, 5, 1}, ~0ull - 1) == false);
  // Start plus length wraps round here: 2^64 - 2 plus 5 is 3. The start frame must still count as
  // active, so the end cannot be found by a plain addition.
  EXPECT_TRUE(script_key_active({~0ull - 1, 5, 1}, ~0ull - 1));
}

TEST_F(DinputHandlers, InjectionPostsMessagesAndKeyStates) {
  auto& ui = win32_->ui;
  ui.main_window = 0x10010;
  // The two shift keys 0x2A and 0x36 map to the same virtual key 0x10 and are released at
  // different frames, 15 and 13.
  win32_->dinput.script_keys = {{10, 5, 0x2A}, {10, 3, 0x36}, {100, 2, 0x1C}, {5, 1, 0xC7}};
  HandlerEnv e = env();
  std::vector<std::pair<uint64_t, GuestMsg>> seen;
  for (uint64_t f = 1; f <= 103; ++f) {
    win32_->presented_frames = f;
    inject_script_keys(e);
    if (f == 13) {
      // The state is kept per virtual key, so the release of 0x36 at frame 13 clears it while the
      // entry for 0x2A runs until frame 15.
      EXPECT_EQ(ui.key_states[0x10], 0);
    }
    if (f == 101) {
      EXPECT_EQ(ui.key_states[0x0D], 1);
    }
    // The queue is emptied after each frame so that every message can be paired with the frame
    // that posted it.
    while (!ui.messages.empty()) {
      seen.emplace_back(f, ui.messages.front());
      ui.messages.pop_front();
    }
  }
  // Key-down is 0x100 with a repeat count of 1; key-up is 0x101 with the two top bits set as well,
  // marking a key that was down and is now released. The release comes at start plus length: 100 +
  // 2 = 102. Each shift entry posts its own pair.
  const std::vector<std::pair<uint64_t, GuestMsg>> want = {
      {10, {0x10010, 0x100, 0x10, 1, 0, 0, 0}},          {10, {0x10010, 0x100, 0x10, 1, 0, 0, 0}},
      {13, {0x10010, 0x101, 0x10, 0xC0000001, 0, 0, 0}}, {15, {0x10010, 0x101, 0x10, 0xC0000001, 0, 0, 0}},
      {100, {0x10010, 0x100, 0x0D, 1, 0, 0, 0}},         {102, {0x10010, 0x101, 0x0D, 0xC0000001, 0, 0, 0}},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].first, want[i].first) << i;
    GuestMsg m = seen[i].second;
    // The time stamp is not predictable, so it is left out of the comparison.
    m.time = 0;
    EXPECT_EQ(m, want[i].second) << i;
  }
  // One injection per frame number.
  win32_->dinput.script_key_down = {};
  win32_->presented_frames = 103;
  inject_script_keys(e);
  EXPECT_TRUE(ui.messages.empty());
}

// Runs the same handlers on a platform loaded over the fake SDL, with one joystick that counts as
// a game controller. Tests set input through fake_ and read back the SDL calls it logged.
class DinputOverSdl : public DinputHandlers {
 protected:
  void SetUp() override {
    DinputHandlers::SetUp();
    fake_.joysticks = {true};
    win32_->ui.platform = load_sdl(false, 0, fake_.host());
    ASSERT_NE(win32_->ui.platform, nullptr);
  }
  // fake_ belongs to the derived class and is destroyed before the members of the base, so the
  // platform built on it has to go first.
  void TearDown() override { win32_->ui.platform.reset(); }
  testing::FakeSdl fake_;
};

TEST_F(DinputOverSdl, MouseKeepsMotionOtherDevicesTook) {
  const uint32_t k = device(kSysKeyboard);
  const uint32_t m = device(kSysMouse);
  record(m).buffer_size = 16;
  fake_.rel_dx = 7;
  fake_.rel_dy = -3;
  win32_->ui.platform->wheel = 1;  // one step the message pump gathered
  state(k, 256);  // this snapshot takes the motion
  // Cleared by hand so that the 7 and -3 read next can only be what the keyboard's snapshot
  // gathered and passed on to the mouse.
  fake_.rel_dx = fake_.rel_dy = 0;
  auto s = state(m, 16);
  int32_t w[3];
  std::memcpy(w, s.data(), 12);
  EXPECT_EQ(w[0], 7);
  EXPECT_EQ(w[1], -3);
  // One wheel step counts as 120.
  EXPECT_EQ(w[2], 120);
  auto events = data(m, 10);
  // Reading the state did not use up the buffered events: x, y and wheel arrive at offsets 0, 4
  // and 8. The state itself is relative, so another read with no new motion gives 0.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].offset, 0u);
  EXPECT_EQ(events[1].data, static_cast<uint32_t>(-3));
  EXPECT_EQ(events[2].offset, 8u);
  EXPECT_EQ(events[2].data, 120u);
  s = state(m, 16);
  std::memcpy(w, s.data(), 12);
  EXPECT_EQ(w[0], 0);
}

TEST_F(DinputOverSdl, MouseDropsMotionMadeWhileNotAcquired) {
  const uint32_t k = device(kSysKeyboard);
  const uint32_t m = device(kSysMouse);
  const uint32_t watcher = device(kSysMouse);  // stays acquired throughout
  record(m).buffer_size = 16;
  const auto motion = [&](uint32_t mouse) {
    const std::vector<uint8_t> s = state(mouse, 16);
    std::array<int32_t, 3> w;
    std::memcpy(w.data(), s.data(), 12);
    return w;
  };
  const auto move = [&](int dx, int dy, int32_t wheel) {
    fake_.rel_dx = dx;
    fake_.rel_dy = dy;
    win32_->ui.platform->wheel = wheel;
  };
  EXPECT_EQ(call<DIDev8_Unacquire>({m}), 0u);
  move(7, -3, 1);
  state(k, 256);    // another device's snapshot takes this motion
  move(5, 2, 2);    // this motion is still in SDL2 when the game acquires the mouse again
  EXPECT_EQ(call<DIDev8_Acquire>({m}), 0u);
  // Without this the read below would pick up the 5 and 2 again as motion made after Acquire.
  move(0, 0, 0);
  EXPECT_EQ(motion(m), (std::array<int32_t, 3>{0, 0, 0}));
  EXPECT_TRUE(data(m, 10).empty());
  // The watcher gets both portions: 7 + 5 = 12, -3 + 2 = -1 and (1 + 2) * 120 = 360. Dropping
  // motion for one mouse must not take it from another.
  EXPECT_EQ(motion(watcher), (std::array<int32_t, 3>{12, -1, 360}));
  // Motion after Acquire arrives, also when another device's snapshot took it.
  move(4, 1, 0);
  state(k, 256);
  move(0, 0, 0);
  EXPECT_EQ(motion(m), (std::array<int32_t, 3>{4, 1, 0}));
  // One event each for x and y; the wheel did not move and adds none.
  EXPECT_EQ(data(m, 10).size(), 2u);
}

TEST_F(DinputOverSdl, ControllerIsListedAndRead) {
  EXPECT_EQ(gamepad_name(*win32_), std::optional<std::string>("QL4 Gamepad"));
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, guid(kGamepad)}), 0u);
  EXPECT_EQ(call<DI8_FindDevice>({di_, 0, 0, out_}), 0u);
  EXPECT_EQ(std::memcmp(arena_.host(out_), kGamepad, 16), 0);
  const uint32_t g = device(kGamepad);
  record(g).dead_zone = 5000;
  fake_.axes[0] = 32767;
  fake_.axes[1] = 16384;
  auto s = state(g, 80);
  int32_t w[2];
  std::memcpy(w, s.data(), 8);
  // The dead zone of 5000 acts here as in the scaling test: full deflection gives 999, and 16384
  // is still inside the zone.
  EXPECT_EQ(w[0], 999);
  EXPECT_EQ(w[1], 0);

  const uint32_t info = alloc(580);
  HandlerEnv e = env();
  win32::Call c{e, ctx_};
  // A name of 300 characters has to fit a 260-byte field: 259 characters stay, at indexes 0 to
  // 258, and index 259 holds the terminator.
  write_device_instance(c, info, 580, DeviceKind::Gamepad, std::string(300, 'n'));
  EXPECT_EQ(get(info + 36), 0x215u);
  EXPECT_EQ(arena_.host(info)[40 + 258], 'n');
  EXPECT_EQ(arena_.host(info)[40 + 259], 0);
  EXPECT_EQ(get(info + 576), 0x50001u);
}

// The caller's size field decides how much is written. Size 20 ends after four words, 4 + 4 * 4,
// and other sizes such as 40 and 48 are refused. The gamepad reports itself attached, with force
// feedback, even though no controller is present.
TEST_F(DinputHandlers, CapabilitiesBySizeAndKind) {
  struct Case {
    const uint8_t* guid;
    uint32_t size, hr;
    std::vector<uint32_t> words;  // dwFlags onwards, up to the size given
  };
  const Case cases[] = {
      {kSysMouse, 44, 0, {0x5, 0x212, 3, 8, 0, 0, 0, 0, 0, 0}},
      {kSysMouse, 20, 0, {0x5, 0x212, 3, 8}},
      {kSysKeyboard, 24, 0, {0x5, 0x413, 0, 256, 0}},
      {kGamepad, 24, 0, {0x101, 0x215, 6, 16, 1}},
      {kGamepad, 44, 0, {0x101, 0x215, 6, 16, 1, 1000, 1000, 1, 1, 1}},
      {kGamepad, 40, kEInvalidArg, {}},
      {kGamepad, 48, kEInvalidArg, {}},
  };
  for (const Case& c : cases) {
    // The table stores the GUID as a plain pointer, which loses the array length that device()
    // needs in its parameter type.
    const uint32_t d = device(*reinterpret_cast<const uint8_t(*)[16]>(c.guid), false);
    const uint32_t caps = alloc(64);
    std::memset(arena_.host(caps), 0xEE, 64);
    put(caps, c.size);
    EXPECT_EQ(call<DIDev8_GetCapabilities>({d, caps}), c.hr) << c.size;
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(get(caps + 4 + 4 * i), c.words[i]) << c.size << " " << i;
    // On success the first untouched byte lies right behind the given size; on a refusal it is
    // byte 4, right behind the size field the test wrote itself.
    const uint32_t end = c.hr == 0 ? c.size : 4;
    EXPECT_EQ(arena_.host(caps)[end], 0xEE) << c.size;
  }
  EXPECT_EQ(call<DIDev8_GetCapabilities>({out_, alloc(44)}), kEFail);
  EXPECT_EQ(call<DIDev8_GetCapabilities>({device(kGamepad), 0}), kEInvalidArg);
}

TEST_F(DinputHandlers, ObjectInfoByOffsetAndIdentifier) {
  const uint32_t g = device(kGamepad, false);
  const uint32_t k = device(kSysKeyboard, false);
  const uint32_t m = device(kSysMouse, false);
  struct Case {
    uint32_t dev, obj, how;
    const char* name;  // null: not found
  };
  // With how = 1 the object is given by its offset in the state, with 2 by an identifier: type
  // bits in the low byte, instance number above. 0x0F04 is button 15, while 0x1004 would be button
  // 16, which does not exist. Without type bits, 0x100 finds the first object with instance 1, the
  // Y axis.
  const Case cases[] = {
      {g, 48, 1, "Button 0"},     {g, 28, 1, nullptr},       {g, 0x104, 2, "Button 1"}, {g, 0x10C, 2, "Button 1"},
      {g, 0x10, 2, "Hat Switch"}, {g, 0x102, 2, "Y Axis"},   {g, 0x100, 2, "Y Axis"},   {g, 0x0F04, 2, "Button 15"},
      {g, 0x1004, 2, nullptr},    {g, 0, 0, nullptr},        {g, 0, 3, nullptr},        {k, 0x1E, 1, "Key 0x1E"},
      {k, 0xDD04, 2, "Key 0xDD"}, {k, 0xDE, 1, nullptr},     {m, 0x4, 2, "Button 0"},   {m, 0x201, 2, "Wheel"},
  };
  const uint32_t info = alloc(320);
  for (const Case& c : cases) {
    put(info, 316);
    const uint32_t hr = call<DIDev8_GetObjectInfo>({c.dev, info, c.obj, c.how});
    if (c.name == nullptr) {
      EXPECT_EQ(hr, 0x80070002u) << std::hex << c.obj;
      continue;
    }
    EXPECT_EQ(hr, 0u) << std::hex << c.obj;
    EXPECT_STREQ(reinterpret_cast<const char*>(arena_.host(info + 32)), c.name) << std::hex << c.obj;
  }
  // The force-feedback fields only in the large form.
  std::memset(arena_.host(info), 0xEE, 320);
  put(info, 316);
  EXPECT_EQ(call<DIDev8_GetObjectInfo>({g, info, 0, 1}), 0u);
  EXPECT_EQ(get(info + 24), 0x01000002u);
  EXPECT_EQ(get(info + 28), 0x101u);
  EXPECT_EQ(get(info + 292), 10000u);
  EXPECT_EQ(get(info + 296), 1000u);
  EXPECT_EQ(get(info + 300), 0u);
  EXPECT_EQ(arena_.host(info)[316], 0xEE);
  std::memset(arena_.host(info), 0xEE, 320);
  put(info, 292);
  EXPECT_EQ(call<DIDev8_GetObjectInfo>({g, info, 0, 1}), 0u);
  // The name field runs from 32 to 291, so its last byte is cleared and the short form of 292
  // bytes ends exactly there.
  EXPECT_EQ(arena_.host(info)[291], 0);
  EXPECT_EQ(arena_.host(info)[292], 0xEE);
  put(info, 300);
  EXPECT_EQ(call<DIDev8_GetObjectInfo>({g, info, 0, 1}), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_GetObjectInfo>({out_, info, 0, 1}), kEFail);

  // The gamepad describes itself without a controller; the short form ends at its size.
  const uint32_t di = alloc(600);
  std::memset(arena_.host(di), 0xEE, 600);
  put(di, 560);
  EXPECT_EQ(call<DIDev8_GetDeviceInfo>({g, di}), 0u);
  EXPECT_EQ(std::memcmp(arena_.host(di + 4), kGamepad, 16), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(arena_.host(di + 40)), "QL4 Gamepad");
  EXPECT_EQ(arena_.host(di)[560], 0xEE);
  put(di, 570);
  EXPECT_EQ(call<DIDev8_GetDeviceInfo>({g, di}), kEInvalidArg);
}

TEST_F(DinputHandlers, PropertiesStoreClampAndRead) {
  const uint32_t g = device(kGamepad);
  const uint32_t p = alloc(24);
  // Fills the one shared block with a property header of 16 bytes and one or two values. Size 20
  // holds a single value, size 24 a range. Each call overwrites the block, so results have to be
  // read before the next one.
  auto prop = [&](uint32_t size, uint32_t obj, uint32_t how, uint32_t a, uint32_t b = 0) {
    const uint32_t words[6] = {size, 16, obj, how, a, b};
    std::memcpy(arena_.host(p), words, sizeof words);
    return p;
  };
  auto set = [&](uint32_t n, uint32_t size, uint32_t obj, uint32_t how, uint32_t a, uint32_t b = 0) {
    return call<DIDev8_SetProperty>({g, n, prop(size, obj, how, a, b)});
  };
  auto get_dword = [&](uint32_t n) {
    // 0xEEEE is placed in the value first, so a handler that answers 0 without writing would be
    // noticed.
    EXPECT_EQ(call<DIDev8_GetProperty>({g, n, prop(20, 0, 0, 0xEEEE)}), 0u) << n;
    return get(p + 16);
  };
  auto range = [&](uint32_t obj, uint32_t how) {
    EXPECT_EQ(call<DIDev8_GetProperty>({g, 4, prop(24, obj, how, 0, 0)}), 0u);
    return std::pair<int32_t, int32_t>(int32_t(get(p + 16)), int32_t(get(p + 20)));
  };
  EXPECT_EQ(set(1, 20, 0, 0, 100000), 0u);
  // Buffer sizes are cut to 4096 instead of being refused.
  EXPECT_EQ(get_dword(1), 4096u);
  EXPECT_EQ(set(7, 20, 0, 0, 5000), 0u);
  EXPECT_EQ(get_dword(7), 5000u);
  EXPECT_EQ(set(6, 20, 0, 0, 7000), 0u);
  EXPECT_EQ(get_dword(6), 7000u);
  EXPECT_EQ(get_dword(3), 1u);
  EXPECT_EQ(get_dword(11), 1u);
  // The answer 1 is a success code for a property that was accepted without effect; reading
  // properties 3 and 11 still works, while reading 12 is refused as not implemented.
  EXPECT_EQ(set(3, 20, 0, 0, 5), 1u);
  EXPECT_EQ(set(11, 20, 0, 0, 5), 1u);
  EXPECT_EQ(set(12, 20, 0, 0, 5), 1u);
  EXPECT_EQ(set(5, 16, 0, 0, 5), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_GetProperty>({g, 12, prop(20, 0, 0, 0)}), 0x80004001u);
  EXPECT_EQ(call<DIDev8_GetProperty>({g, 0, prop(20, 0, 0, 0)}), 0x80004001u);
  put(p + 4, 20);
  EXPECT_EQ(call<DIDev8_SetProperty>({g, 5, p}), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_SetProperty>({g, 5, 0}), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_SetProperty>({out_, 5, prop(20, 0, 0, 0)}), kEFail);

  // Ranges: one axis by offset, then the device range clears the override.
  EXPECT_EQ(set(4, 24, 12, 1, 0, 255), 0u);
  // Offset 12 and identifier 0x302 name the same axis: 12 / 4 = 3, and instance 3 of the axis
  // type.
  EXPECT_EQ(range(0x302, 2), std::make_pair(0, 255));
  EXPECT_EQ(range(0, 1), std::make_pair(-1000, 1000));
  EXPECT_EQ(set(4, 24, 13, 1, uint32_t(-50), 50), 0u);  // no such axis: the device range
  // The fallback to the device range keeps the axis override, unlike a call with how = 0, which
  // clears it and so gives -100 to 100 below.
  EXPECT_EQ(range(12, 1), std::make_pair(0, 255));
  EXPECT_EQ(range(0, 0), std::make_pair(-50, 50));
  EXPECT_EQ(set(4, 24, 0, 0, uint32_t(-100), 100), 0u);
  EXPECT_EQ(range(12, 1), std::make_pair(-100, 100));
  EXPECT_EQ(set(4, 24, 0, 0, 10, 5), kEInvalidArg);
  EXPECT_EQ(set(4, 20, 0, 0, 0, 5), kEInvalidArg);

  // A full dead zone centres every axis.
  EXPECT_EQ(set(5, 20, 0, 0, 20000), 0u);
  // 20000 is cut to 10000, the whole travel. The range is -100 to 100 by now, so a centred axis
  // reads 0.
  EXPECT_EQ(get_dword(5), 10000u);
  uint32_t w[6];
  std::memcpy(w, state(g, 80).data(), 24);
  for (uint32_t v : w) EXPECT_EQ(v, 0u);
}

TEST_F(DinputHandlers, EffectInfoStaysInsideItsStructure) {
  const uint32_t g = device(kGamepad, false);
  const uint32_t info = alloc(1100);
  // Larger than the structure, exactly its size, and too small for the name. At most 292 bytes are
  // written; at 100 the name is left empty rather than cut.
  for (uint32_t size : {1000u, 292u, 100u}) {
    std::memset(arena_.host(info), 0xEE, 1100);
    put(info, size);
    EXPECT_EQ(call<DIDev8_GetEffectInfo>({g, info, 0}), 0u);
    EXPECT_EQ(get(info), size);
    EXPECT_EQ(get(info + 4), 0x13541C20u);
    EXPECT_EQ(get(info + 20), 1u);
    EXPECT_EQ(get(info + 24), 0u);
    const char* name = reinterpret_cast<const char*>(arena_.host(info + 32));
    EXPECT_STREQ(name, size >= 292 ? "Constant Force" : "") << size;
    EXPECT_EQ(arena_.host(info)[std::min(size, 292u)], 0xEE) << size;
  }
  put(info, 31);
  EXPECT_EQ(call<DIDev8_GetEffectInfo>({g, info, 0}), kEInvalidArg);
  EXPECT_EQ(call<DIDev8_GetEffectInfo>({g, 0, 0}), kEInvalidArg);
}

// Magnitude and both gains count in ten-thousandths and scale 65535, with the fraction dropped.
// 10000 with two gains of 5000 is a quarter: 16383.75 becomes 16383. Values above 10000 are held
// at full strength.
TEST(DinputRumble, StrengthFromMagnitudeAndGains) {
  struct Case {
    uint32_t magnitude, gain, device_gain;
    uint16_t want;
  };
  const Case cases[] = {{5000, 10000, 10000, 32767}, {10000, 10000, 10000, 65535}, {20000, 20000, 20000, 65535},
                        {10000, 5000, 5000, 16383},  {1, 10000, 10000, 6},         {0, 10000, 10000, 0}};
  for (const Case& c : cases) EXPECT_EQ(rumble_strength(c.magnitude, c.gain, c.device_gain), c.want) << c.magnitude;
}

TEST_F(DinputOverSdl, EffectsRumbleTheController) {
  const uint32_t g = device(kGamepad);
  const uint32_t force = alloc(8);
  const uint32_t eff = alloc(64);
  // Builds an effect description in one reused block. Size 52 ends before the start delay, and 56
  // includes it. cb is the byte count of the force data: 4 for a constant force, 8 for a ramp with
  // two ends, 0 for none.
  auto dieffect = [&](uint32_t size, uint32_t duration, uint32_t gain, uint32_t cb, int32_t a, int32_t b = 0) {
    std::memset(arena_.host(eff), 0, 64);
    put(eff, size);
    put(eff + 8, duration);
    put(eff + 16, gain);
    put(eff + 44, cb);
    put(eff + 48, force);
    put(force, uint32_t(a));
    put(force + 4, uint32_t(b));
    return eff;
  };
  // Returns the arguments of the rumble calls since the last time and empties the log. 25 is the
  // length of the prefix, including its space; what remains is two motor strengths and a time in
  // milliseconds.
  auto rumbles = [&] {
    auto r = fake_.calls_starting("SDL_GameControllerRumble ");
    fake_.calls.clear();
    for (auto& s : r) s = s.substr(25);
    return r;
  };
  using V = std::vector<std::string>;
  const uint32_t status = alloc(4);
  auto effect_status = [&](uint32_t e) {
    EXPECT_EQ(call<DIEff_GetEffectStatus>({e, status}), 0u);
    return get(status);
  };
  // The answer is 3 while nothing plays and 1 while an effect plays.
  auto ff_state = [&] {
    EXPECT_EQ(call<DIDev8_GetForceFeedbackState>({g, status}), 0u);
    return get(status);
  };

  EXPECT_EQ(call<DIDev8_CreateEffect>({g, 0, dieffect(52, 1500000, 10000, 4, -5000), out_, 0}), 0u);
  const uint32_t e = get(out_);
  EXPECT_EQ(get(get(e) + 4 * 7), method_thunk(kInputEffect, "Start"));
  EXPECT_EQ(effect_status(e), 0u);
  EXPECT_EQ(ff_state(), 3u);
  EXPECT_EQ(call<DIEff_Start>({e, 2, 0}), 0u);
  // The sign of -5000 is ignored, giving half strength, and 1500000 microseconds times two
  // iterations is 3000 ms.
  EXPECT_EQ(rumbles(), V{"32767 32767 3000"});
  EXPECT_EQ(effect_status(e), 1u);
  EXPECT_EQ(ff_state(), 1u);
  // A new magnitude while playing is sent at once, for one iteration.
  EXPECT_EQ(call<DIEff_SetParameters>({e, dieffect(56, 1500000, 10000, 4, 10000), 0}), 0u);
  EXPECT_EQ(rumbles(), V{"65535 65535 1500"});
  // Zero iterations act as a stop and send zero strengths.
  EXPECT_EQ(call<DIEff_Start>({e, 0, 0}), 0u);
  EXPECT_EQ(rumbles(), V{"0 0 0"});
  EXPECT_EQ(effect_status(e), 0u);
  EXPECT_EQ(ff_state(), 3u);

  // Durations of a start.
  struct Start {
    uint32_t duration, iterations;
    const char* sent;
  };
  // A duration is rounded up to a whole millisecond before it is multiplied: 500 microseconds
  // twice gives 2 ms, not 1. Anything longer than 60000 ms, an infinite count or duration
  // included, is cut to that.
  for (const Start& s : {Start{1500000, 2, "65535 65535 3000"}, Start{500, 2, "65535 65535 2"},
                         Start{500, 0xFFFFFFFF, "65535 65535 60000"}, Start{40000000, 2, "65535 65535 60000"},
                         Start{0xFFFFFFFF, 1, "65535 65535 60000"}}) {
    // No force data is passed, so the magnitude of 10000 set earlier stays in use.
    EXPECT_EQ(call<DIEff_SetParameters>({e, dieffect(52, s.duration, 10000, 0, 0), 0}), 0u);
    rumbles();  // what the change of a playing effect sent
    EXPECT_EQ(call<DIEff_Start>({e, s.iterations, 0}), 0u);
    EXPECT_EQ(rumbles(), (V{s.sent})) << s.duration;
  }
  // SetParameters with DIEP_START starts a stopped effect; a ramp takes its larger end; the
  // device gain scales it.
  EXPECT_EQ(call<DIEff_Stop>({e}), 0u);
  rumbles();
  ASSERT_EQ(call<DIDev8_SetProperty>({g, 7, [&] {
                                        const uint32_t p = alloc(20);
                                        const uint32_t w[5] = {20, 16, 0, 0, 5000};
                                        std::memcpy(arena_.host(p), w, sizeof w);
                                        return p;
                                      }()}),
            0u);
  EXPECT_EQ(call<DIEff_SetParameters>({e, dieffect(52, 1000000, 10000, 8, -2000, 7000), 0x20000000}), 0u);
  // The larger end is 7000; with the device gain of 5000 that is 0.35 * 65535 = 22937.25, cut to
  // 22937.
  EXPECT_EQ(rumbles(), V{"22937 22937 1000"});
  EXPECT_EQ(effect_status(e), 1u);
  // Reading parameters back.
  std::memset(arena_.host(eff), 0xEE, 64);
  put(eff, 56);
  EXPECT_EQ(call<DIEff_GetParameters>({e, eff, 0}), 0u);
  EXPECT_EQ(get(eff + 8), 1000000u);
  EXPECT_EQ(get(eff + 16), 10000u);
  EXPECT_EQ(get(eff + 52), 0u);
  // The byte count still shows the fill pattern: the force data is not described on reading back,
  // while the start delay is written because the size is 56.
  EXPECT_EQ(get(eff + 44), 0xEEEEEEEEu);

  // The reset command stops it; releasing a playing effect stops the controller too.
  EXPECT_EQ(call<DIDev8_SendForceFeedbackCommand>({g, 0x4}), 0u);
  EXPECT_EQ(rumbles(), V{});
  EXPECT_EQ(call<DIDev8_SendForceFeedbackCommand>({g, 0x1}), 0u);
  EXPECT_EQ(rumbles(), V{"0 0 0"});
  EXPECT_EQ(effect_status(e), 0u);
  EXPECT_EQ(call<DIEff_Start>({e, 1, 0}), 0u);
  rumbles();
  EXPECT_EQ(call<DIEff_AddRef>({e}), 2u);
  EXPECT_EQ(call<DIEff_Release>({e}), 1u);
  // Only the last release stops the motors; dropping one of two references sends nothing.
  EXPECT_EQ(rumbles(), V{});
  EXPECT_EQ(call<DIEff_Release>({e}), 0u);
  EXPECT_EQ(rumbles(), V{"0 0 0"});
  EXPECT_TRUE(win32_->dinput.effects.empty());
  EXPECT_EQ(call<DIEff_Release>({e}), 0u);
  // As with devices, AddRef answers 1 for a dead effect without reviving it, so Start and
  // GetParameters fail.
  EXPECT_EQ(call<DIEff_AddRef>({e}), 1u);
  EXPECT_EQ(call<DIEff_Start>({e, 1, 0}), kEFail);
  EXPECT_EQ(call<DIEff_GetParameters>({e, dieffect(52, 0, 0, 0, 0), 0}), kEFail);
  EXPECT_EQ(rumbles(), V{});

  // Refused descriptions and arguments.
  put(out_, 0x1234);
  EXPECT_EQ(call<DIDev8_CreateEffect>({g, 0, dieffect(48, 0, 0, 0, 0), out_, 0}), kEInvalidArg);
  EXPECT_EQ(get(out_), 0u);
  EXPECT_EQ(call<DIDev8_CreateEffect>({g, 0, 0, 0, 0}), kEInvalidArg);
  // An effect may be created without a description; it then has a default duration of 200000
  // microseconds and can be given parameters later.
  EXPECT_EQ(call<DIDev8_CreateEffect>({g, guid(kGamepad), 0, out_, 0}), 0u);
  const uint32_t other = get(out_);
  EXPECT_EQ(call<DIEff_GetEffectGuid>({other, eff}), 0u);
  EXPECT_EQ(std::memcmp(arena_.host(eff), kGamepad, 16), 0);
  EXPECT_EQ(call<DIEff_QueryInterface>({other, guid(kGamepad), out_}), kENoInterface);
  EXPECT_EQ(get(out_), 0u);
  const std::vector<uint8_t> iid_effect = platform_guid("IID_IDirectInputEffect");
  // Without the header this part is passed over, and the remaining checks still run.
  if (!iid_effect.empty()) {
    EXPECT_EQ(call<DIEff_QueryInterface>({other, guid(iid_effect), out_}), 0u);
    EXPECT_EQ(get(out_), other);
  }
  EXPECT_EQ(call<DIEff_SetParameters>({other, dieffect(51, 0, 0, 0, 0), 0}), kEInvalidArg);
  // A refused description changes nothing: the duration of 0 in it has not replaced the default.
  EXPECT_EQ(win32_->dinput.effects.at(other).duration, 200000u);
}

}  // namespace
}  // namespace kavrin
