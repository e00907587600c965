// DirectInput handlers called as the dispatcher calls them, on a headless Win32 state and over a
// scripted SDL2 stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/registry.h"
#include "runtime/win32/d3d8.h"
#include "runtime/win32/dinput8.h"
#include "runtime/win32/mod.h"
#include "tests/runtime/fake_sdl.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace kavrin::dinput8;

constexpr uint8_t kSysKeyboard[16] = {0x61, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                      0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
constexpr uint8_t kSysMouse[16] = {0x60, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                   0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
constexpr uint8_t kGamepad[16] = {0x00, 0x34, 0x4C, 0x51, 0x41, 0x47, 0x45, 0x4D,
                                  0x50, 0x41, 0x44, 0x30, 0x30, 0x30, 0x30, 0x31};
constexpr uint8_t kIidDevice8A[16] = {0x80, 0x10, 0xD4, 0x54, 0x15, 0xDC, 0x33, 0x48,
                                      0xA4, 0x1B, 0x8F, 0x73, 0x73, 0xA3, 0x81, 0x79};
constexpr uint8_t kIidDirectInput8A[16] = {0x30, 0x80, 0x79, 0xBF, 0x3A, 0x48, 0xA2, 0x4D,
                                           0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00};

constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kFail = 0x80004005;
constexpr uint32_t kNoInterface = 0x80004002;
constexpr uint32_t kInputLost = 0x8007001E;

class DinputHandlers : public test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    build_import_registry(registry_);
    di_ = call<DirectInput8Create>({0, 0x800, 0, out_, 0});
    di_ = get(out_);
  }

  template <auto F>
  uint32_t call(const std::vector<uint32_t>& args) {
    HandlerResult r = stdcall<F>(args);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return eax();
  }

  uint32_t guid(const uint8_t (&bytes)[16]) {
    const uint32_t g = alloc(16);
    std::memcpy(arena_.host(g), bytes, 16);
    return g;
  }

  uint32_t device(const uint8_t (&g)[16], bool acquire = true) {
    EXPECT_EQ(call<DI8_CreateDevice>({di_, guid(g), out_, 0}), 0u);
    const uint32_t d = get(out_);
    if (acquire) EXPECT_EQ(call<DIDev8_Acquire>({d}), 0u);
    return d;
  }

  std::vector<uint8_t> state(uint32_t d, uint32_t size, uint32_t* hr = nullptr) {
    const uint32_t buffer = alloc(4096);
    std::memset(arena_.host(buffer), 0xEE, 4096);
    const uint32_t r = call<DIDev8_GetDeviceState>({d, size, buffer});
    if (hr) *hr = r;
    const uint8_t* p = arena_.host(buffer);
    return {p, p + size + 1};  // one byte past: must stay untouched
  }

  std::vector<DeviceEvent> data(uint32_t d, uint32_t n, uint32_t flags = 0) {
    const uint32_t rgdod = alloc(20 * 64);
    put(out_, n);
    EXPECT_EQ(call<DIDev8_GetDeviceData>({d, 20, rgdod, out_, flags}), 0u);
    std::vector<DeviceEvent> events;
    for (uint32_t i = 0; i < get(out_); ++i) {
      const uint32_t a = rgdod + 20 * i;
      events.push_back({get(a), get(a + 4), get(a + 8), get(a + 12)});
      EXPECT_EQ(get(a + 16), 0u);
    }
    return events;
  }

  DInputDevice& record(uint32_t d) { return win32_->dinput.devices.at(d); }

  uint32_t out_ = alloc(64);
  uint32_t di_ = 0;
};

TEST_F(DinputHandlers, CreateBuildsVtablesOfThunks) {
  EXPECT_EQ(call<DirectInput8Create>({0, 0x800, 0, 0, 0}), kInvalidArg);
  EXPECT_EQ(win32_->dinput.objects.size(), 1u);
  const uint32_t vtable = get(di_);
  const auto thunk = [&](const char* name) {
    return *import_thunk_for(imports_, keys_, registry_, "__dinput8_com__", ImportName{std::string(name)});
  };
  EXPECT_EQ(get(vtable), thunk("DI8_QueryInterface"));
  EXPECT_EQ(get(vtable + 8), thunk("DI8_Release"));
  EXPECT_EQ(get(vtable + 24), thunk("Std0_3"));
  const uint32_t d = device(kSysMouse, false);
  EXPECT_EQ(get(get(d) + 4 * 9), thunk("DIDev8_GetDeviceState"));
  EXPECT_EQ(get(get(d) + 4 * 25), thunk("DIDev8_Poll"));
  EXPECT_NE(get(d), get(device(kSysMouse, false)));  // each object has its own vtable block
}

TEST_F(DinputHandlers, CreateDeviceChoosesTheKindByGuid) {
  uint8_t near_mouse[16];
  std::memcpy(near_mouse, kSysMouse, 16);
  near_mouse[15] = 1;
  uint8_t joystick[16] = {0x70, 0x2B, 0x1D, 0x6F};
  EXPECT_EQ(record(device(kSysKeyboard)).kind, DeviceKind::Keyboard);
  EXPECT_EQ(record(device(kSysMouse)).kind, DeviceKind::Mouse);
  EXPECT_EQ(record(device(kGamepad)).kind, DeviceKind::Gamepad);
  EXPECT_EQ(record(device(near_mouse)).kind, DeviceKind::Gamepad);
  EXPECT_EQ(record(device(joystick)).kind, DeviceKind::Gamepad);
  EXPECT_EQ(record(device(kSysMouse)).data_size, 16u);
  EXPECT_EQ(call<DI8_CreateDevice>({di_, 0, out_, 0}), kInvalidArg);
  EXPECT_EQ(call<DI8_CreateDevice>({di_, guid(kSysMouse), 0, 0}), kInvalidArg);
}

TEST_F(DinputHandlers, ReferenceCountsAndQueryInterface) {
  const uint32_t d = device(kSysKeyboard, false);
  EXPECT_EQ(call<DIDev8_AddRef>({d}), 2u);
  EXPECT_EQ(call<DIDev8_Release>({d}), 1u);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, guid(kIidDevice8A), out_}), 0u);
  EXPECT_EQ(get(out_), d);
  EXPECT_EQ(record(d).ref_count, 2u);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, guid(kIidDirectInput8A), out_}), kNoInterface);
  EXPECT_EQ(get(out_), 0u);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, 0, out_}), kNoInterface);
  EXPECT_EQ(call<DIDev8_QueryInterface>({d, 0, 0}), kInvalidArg);
  EXPECT_EQ(call<DIDev8_Release>({d}), 1u);
  EXPECT_EQ(call<DIDev8_Release>({d}), 0u);
  EXPECT_EQ(call<DIDev8_Release>({d}), 0u);
  EXPECT_EQ(call<DIDev8_AddRef>({d}), 1u);
  EXPECT_EQ(call<DIDev8_Acquire>({d}), kFail);
  EXPECT_EQ(state(d, 256)[0], 0xEE);
  uint32_t hr = 0;
  state(d, 256, &hr);
  EXPECT_EQ(hr, kFail);

  EXPECT_EQ(call<DI8_QueryInterface>({di_, guid(kIidDirectInput8A), out_}), 0u);
  EXPECT_EQ(call<DI8_AddRef>({di_}), 3u);
  EXPECT_EQ(call<DI8_Release>({di_}), 2u);
}

TEST_F(DinputHandlers, HeadlessStatusFindAndDataFormat) {
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, guid(kGamepad)}), 1u);
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, guid(kSysMouse)}), 0u);
  EXPECT_EQ(call<DI8_GetDeviceStatus>({di_, 0}), kInvalidArg);
  EXPECT_EQ(call<DI8_FindDevice>({di_, 0, 0, out_}), 0x80070002u);
  EXPECT_EQ(call<DI8_FindDevice>({di_, 0, 0, 0}), kInvalidArg);
  const uint32_t d = device(kSysKeyboard);
  const uint32_t df = alloc(24);
  EXPECT_EQ(call<DIDev8_SetDataFormat>({d, df}), 0u);
  EXPECT_EQ(record(d).data_size, 256u);
  put(df + 12, 80);
  EXPECT_EQ(call<DIDev8_SetDataFormat>({d, df}), 0u);
  EXPECT_EQ(record(d).data_size, 80u);
  EXPECT_EQ(call<DIDev8_SetDataFormat>({d, 0}), kInvalidArg);
}

TEST_F(DinputHandlers, StateSizesAndAcquisition) {
  const uint32_t k = device(kSysKeyboard, false);
  uint32_t hr = 0;
  state(k, 256, &hr);
  EXPECT_EQ(hr, kInputLost);
  call<DIDev8_Acquire>({k});
  win32_->dinput.script_keys = {{0, 1, 0x1E}};
  auto s = state(k, 300, &hr);
  EXPECT_EQ(hr, 0u);
  EXPECT_EQ(s[0x1E], 0x80);
  EXPECT_EQ(std::count(s.begin(), s.end() - 1, 0), 299);
  EXPECT_EQ(s[300], 0xEE);
  s = state(k, 10, &hr);
  EXPECT_EQ(s[10], 0xEE);
  for (uint32_t bad : {0u, 4097u}) {
    state(k, bad, &hr);
    EXPECT_EQ(hr, kInvalidArg);
  }
  call<DIDev8_Unacquire>({k});
  state(k, 256, &hr);
  EXPECT_EQ(hr, kInputLost);
  put(out_, 5);
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 16, 0, out_, 0}), kInputLost);
  EXPECT_EQ(get(out_), 0u);
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 24, 0, out_, 0}), kInvalidArg);
  EXPECT_EQ(call<DIDev8_Poll>({k}), kInputLost);
}

TEST_F(DinputHandlers, GamepadWithoutControllerIsCentred) {
  const uint32_t g = device(kGamepad);
  auto s = state(g, 272);
  uint32_t w[20];
  std::memcpy(w, s.data(), 80);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], 0u) << i;
  for (int i = 8; i < 12; ++i) EXPECT_EQ(w[i], 0xFFFFFFFFu) << i;
  EXPECT_EQ(std::count(s.begin() + 48, s.end() - 1, 0), 272 - 48);
  // A non-symmetric range with an override on axis 3: lRx and the first slider move together.
  record(g).axis_ranges[3] = {1, 0, 100};
  record(g).range_min = 0;
  record(g).range_max = 65535;
  s = state(g, 80);
  std::memcpy(w, s.data(), 80);
  EXPECT_EQ(w[0], 32767u);
  EXPECT_EQ(w[3], 50u);
  EXPECT_EQ(w[6], 50u);
}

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
  EXPECT_EQ(sdl_scancode_to_dik(4), 0x1E);
  EXPECT_EQ(sdl_scancode_to_dik(29), 0x2C);
  EXPECT_EQ(sdl_scancode_to_dik(30), 0x02);
  EXPECT_EQ(sdl_scancode_to_dik(67), 0x44);
  EXPECT_EQ(sdl_scancode_to_dik(97), 0x49);
  EXPECT_EQ(sdl_scancode_to_dik(231), 0xDC);
  for (uint32_t none : {0u, 50u, 102u, 103u, 107u, 223u, 232u, 511u, 0xFFFFFFFFu}) {
    EXPECT_EQ(sdl_scancode_to_dik(none), std::nullopt) << none;
  }
  EXPECT_EQ(dik_to_vk(0x10), 0x51);
  EXPECT_EQ(dik_to_vk(0x19), 0x50);
  EXPECT_EQ(dik_to_vk(0x26), 0x4C);
  EXPECT_EQ(dik_to_vk(0x32), 0x4D);
  EXPECT_EQ(dik_to_vk(0x9C), 0x0D);
  EXPECT_EQ(dik_to_vk(0x44), 0x79);
  for (uint8_t none : {0x00, 0xC7, 0xCF, 0xC9, 0xD1, 0xD2, 0xD3, 0x0C, 0xFF}) {
    EXPECT_EQ(dik_to_vk(none), std::nullopt) << int(none);
  }
}

TEST_F(DinputHandlers, BufferedDataSequencesPeekAndFlush) {
  const uint32_t k = device(kSysKeyboard);
  record(k).buffer_size = 2;
  win32_->dinput.script_keys = {{0, 1, 0x02}, {0, 1, 0x03}, {0, 1, 0x04}, {0, 1, 0x05}, {0, 1, 0x06}};
  EXPECT_EQ(call<DIDev8_Poll>({k}), 0u);
  auto peeked = data(k, 10, 1);
  ASSERT_EQ(peeked.size(), 2u);
  EXPECT_EQ(peeked[0].offset, 0x05u);
  EXPECT_EQ(peeked[0].data, 0x80u);
  EXPECT_EQ(peeked[0].sequence, 4u);
  EXPECT_EQ(peeked[1].sequence, 5u);
  EXPECT_EQ(data(k, 10, 1), peeked);
  put(out_, 0);
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 16, 0, out_, 1}), 0u);
  EXPECT_EQ(get(out_), 2u);
  put(out_, 0xFFFFFFFF);
  EXPECT_EQ(call<DIDev8_GetDeviceData>({k, 16, 0, out_, 0}), 0u);
  EXPECT_EQ(get(out_), 0u);
  EXPECT_TRUE(data(k, 10).empty());
  // Without a buffer nothing is kept, yet the sequence goes on.
  record(k).buffer_size = 0;
  win32_->presented_frames = 1;
  EXPECT_TRUE(data(k, 10).empty());
  EXPECT_EQ(win32_->dinput.event_sequence, 11u);
}

TEST_F(DinputHandlers, ScriptKeysFollowPresentedFrames) {
  const uint32_t k = device(kSysKeyboard);
  win32_->dinput.script_keys = {{100, 5, 0x1C}, {7, 0, 0x39}};
  for (uint64_t f : {99, 100, 104, 105}) {
    win32_->presented_frames = f;
    EXPECT_EQ(state(k, 256)[0x1C], f >= 100 && f < 105 ? 0x80 : 0) << f;
    win32_->presented_frames = 7;
    EXPECT_EQ(state(k, 256)[0x39], 0);
  }
  EXPECT_TRUE(script_key_active({~0ull, 5, 1}, ~0ull - 1) == false);
  EXPECT_TRUE(script_key_active({~0ull - 1, 5, 1}, ~0ull - 1));
}

TEST_F(DinputHandlers, InjectionPostsMessagesAndKeyStates) {
  auto& ui = win32_->ui;
  ui.main_window = 0x10010;
  win32_->dinput.script_keys = {{10, 5, 0x2A}, {10, 3, 0x36}, {100, 2, 0x1C}, {5, 1, 0xC7}};
  HandlerEnv e = env();
  std::vector<std::pair<uint64_t, GuestMsg>> seen;
  for (uint64_t f = 1; f <= 103; ++f) {
    win32_->presented_frames = f;
    inject_script_keys(e);
    if (f == 13) EXPECT_EQ(ui.key_states[0x10], 0);
    if (f == 101) EXPECT_EQ(ui.key_states[0x0D], 1);
    while (!ui.messages.empty()) {
      seen.emplace_back(f, ui.messages.front());
      ui.messages.pop_front();
    }
  }
  const std::vector<std::pair<uint64_t, GuestMsg>> want = {
      {10, {0x10010, 0x100, 0x10, 1, 0, 0, 0}},          {10, {0x10010, 0x100, 0x10, 1, 0, 0, 0}},
      {13, {0x10010, 0x101, 0x10, 0xC0000001, 0, 0, 0}}, {15, {0x10010, 0x101, 0x10, 0xC0000001, 0, 0, 0}},
      {100, {0x10010, 0x100, 0x0D, 1, 0, 0, 0}},         {102, {0x10010, 0x101, 0x0D, 0xC0000001, 0, 0, 0}},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].first, want[i].first) << i;
    GuestMsg m = seen[i].second;
    m.time = 0;
    EXPECT_EQ(m, want[i].second) << i;
  }
  // One injection per frame number.
  win32_->dinput.script_key_down = {};
  win32_->presented_frames = 103;
  inject_script_keys(e);
  EXPECT_TRUE(ui.messages.empty());
}

class DinputOverSdl : public DinputHandlers {
 protected:
  void SetUp() override {
    DinputHandlers::SetUp();
    fake_.joysticks = {true};
    win32_->ui.platform = load_sdl(false, 0, fake_.host());
    ASSERT_NE(win32_->ui.platform, nullptr);
  }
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
  fake_.rel_dx = fake_.rel_dy = 0;
  auto s = state(m, 16);
  int32_t w[3];
  std::memcpy(w, s.data(), 12);
  EXPECT_EQ(w[0], 7);
  EXPECT_EQ(w[1], -3);
  EXPECT_EQ(w[2], 120);
  auto events = data(m, 10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].offset, 0u);
  EXPECT_EQ(events[1].data, static_cast<uint32_t>(-3));
  EXPECT_EQ(events[2].offset, 8u);
  EXPECT_EQ(events[2].data, 120u);
  s = state(m, 16);
  std::memcpy(w, s.data(), 12);
  EXPECT_EQ(w[0], 0);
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
  EXPECT_EQ(w[0], 999);
  EXPECT_EQ(w[1], 0);

  const uint32_t info = alloc(580);
  HandlerEnv e = env();
  win32::Call c{e, ctx_};
  write_device_instance(c, info, 580, DeviceKind::Gamepad, std::string(300, 'n'));
  EXPECT_EQ(get(info + 36), 0x215u);
  EXPECT_EQ(arena_.host(info)[40 + 258], 'n');
  EXPECT_EQ(arena_.host(info)[40 + 259], 0);
  EXPECT_EQ(get(info + 576), 0x50001u);
}

}  // namespace
}  // namespace kavrin
