// Host events and input snapshots, over a scripted SDL2 and as pure mappings.
#include "runtime/win32/sdl2_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "tests/runtime/fake_sdl.h"

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeSdl;
using testing::fake_controller;
using testing::sdl_device_event;
using testing::sdl_event;
using testing::sdl_key_event;
using testing::sdl_wheel_event;
using testing::sdl_window_event;

// Covers the way from host events to the input the guest sees. SDL events queued in the fake pass
// through pump_events, which returns input events and also updates key states, wheel and
// controller in the platform object; input_snapshot then combines that kept state with what SDL
// reports at the moment. The scancode and gamepad mappings are pure functions and are tested from
// tables without a platform. Tests on the platform share one object, so the order of pumps and
// snapshots within a test matters.
TEST(SdlScancodes, MapToVirtualKeys) {
  std::map<uint32_t, uint8_t> expected;
  // Scancodes 4 to 29 are the letters in alphabetical order, so 4 gives 'A' and 29 gives 'Z'.
  for (uint32_t i = 0; i < 26; ++i) expected[4 + i] = 'A' + i;
  // 30 to 38 are the digits 1 to 9. The 0 comes after the 9 at scancode 39, though its character
  // code is below that of '1', so it is listed separately.
  for (uint32_t i = 0; i < 9; ++i) expected[30 + i] = '1' + i;
  for (uint32_t i = 0; i < 12; ++i) expected[58 + i] = 0x70 + i;
  // Left and right modifiers share one virtual key: 224 and 228 both give 0x11, 225 and 229 give
  // 0x10, and 226 and 230 give 0x12.
  expected.insert({{39, '0'}, {40, 0x0D}, {41, 0x1B}, {42, 0x08}, {43, 0x09}, {44, 0x20},
                   {79, 0x27}, {80, 0x25}, {81, 0x28}, {82, 0x26}, {224, 0x11}, {228, 0x11},
                   {225, 0x10}, {229, 0x10}, {226, 0x12}, {230, 0x12}});
  // Goes through unmapped scancodes as well, and past 511, so an accidental extra mapping fails
  // just like a missing one.
  for (uint32_t sc = 0; sc < 1024; ++sc) {
    auto it = expected.find(sc);
    EXPECT_EQ(sdl_scancode_to_vk(sc),
              it == expected.end() ? std::nullopt : std::optional<uint8_t>(it->second))
        << "scancode " << sc;
  }
  EXPECT_EQ(sdl_scancode_to_vk(227), std::nullopt);  // GUI keys
  EXPECT_EQ(sdl_scancode_to_vk(0xFFFFFFFFu), std::nullopt);
}

class SdlPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = load_sdl(false, 0, fake_.host());
    ASSERT_NE(platform_, nullptr);
    // Loading already makes SDL calls; dropping them lets a test compare only the calls it caused.
    fake_.calls.clear();
  }
  std::vector<InputEvent> pump(std::vector<SdlEventBuffer> events) {
    // Replaces the queue instead of appending, so a pump sees exactly the events given to it.
    fake_.events.assign(events.begin(), events.end());
    return pump_events(*platform_);
  }
  // Declared before platform_ and so destroyed after it: calls made while the platform is torn
  // down still find the fake alive.
  FakeSdl fake_;
  std::unique_ptr<SdlPlatform> platform_;
};

TEST_F(SdlPumpTest, EventsBecomeInputEventsInQueueOrder) {
  auto events = pump({
      sdl_key_event(true, 4),     // A
      sdl_key_event(true, 230),   // right Alt
      sdl_key_event(true, 227),   // left GUI: key state only
      sdl_window_event(12),
      sdl_window_event(13),
      sdl_window_event(14),
      sdl_window_event(5),        // resized: ignored
      sdl_event(0x400),           // mouse motion: ignored
      sdl_key_event(false, 4),
      sdl_key_event(false, 230),
      sdl_event(0x100),
  });
  using K = InputEventKind;
  // Eleven events give eight results. The left GUI key has no virtual key, and the resize and
  // mouse motion events are dropped.
  EXPECT_THAT(events, ElementsAre(InputEvent{K::KeyDown, 0x41}, InputEvent{K::KeyDown, 0x12},
                                  InputEvent{K::FocusGained, 0}, InputEvent{K::FocusLost, 0},
                                  InputEvent{K::CloseRequested, 0}, InputEvent{K::KeyUp, 0x41},
                                  InputEvent{K::KeyUp, 0x12}, InputEvent{K::Quit, 0}));
  EXPECT_EQ(platform_->key_states[4], 0);
  EXPECT_EQ(platform_->key_states[230], 0);
  // No release was sent for this key, so its state stays set even though it produced no input
  // event.
  EXPECT_EQ(platform_->key_states[227], 1);
}

TEST_F(SdlPumpTest, RepeatedKeyDownsAreKeptAndHugeScancodesIgnored) {
  // 44 is the space bar. 512 is the first scancode past the end of the kept key states, so storing
  // it would write outside the array.
  auto events = pump({sdl_key_event(true, 44), sdl_key_event(true, 44),
                      sdl_key_event(true, 512), sdl_key_event(true, 0xFFFFFFFFu)});
  EXPECT_THAT(events, ElementsAre(InputEvent{InputEventKind::KeyDown, 0x20},
                                  InputEvent{InputEventKind::KeyDown, 0x20}));
  EXPECT_EQ(platform_->key_states[44], 1);
}

TEST_F(SdlPumpTest, WheelAccumulatesUntilTheNextSnapshot) {
  EXPECT_THAT(pump({sdl_wheel_event(1, 0), sdl_wheel_event(1, 0)}), IsEmpty());
  // Taking a snapshot hands out the sum, here 1 + 1, and sets it back to zero, which is why the
  // second snapshot reads 0.
  EXPECT_EQ(input_snapshot(*platform_).wheel, 2);
  EXPECT_EQ(input_snapshot(*platform_).wheel, 0);
  pump({sdl_wheel_event(1, 1)});  // flipped
  EXPECT_EQ(platform_->wheel, -1);
  // Starts from the -1 left above: adding INT_MAX gives INT_MAX - 1, and the further 5 stops at
  // INT_MAX instead of wrapping round.
  pump({sdl_wheel_event(INT_MAX, 0), sdl_wheel_event(5, 0)});
  EXPECT_EQ(platform_->wheel, INT_MAX);
  platform_->wheel = 0;
  pump({sdl_wheel_event(INT_MIN, 1), sdl_wheel_event(INT_MIN, 0), sdl_wheel_event(INT_MIN, 0)});
  // Flipped INT_MIN negates to INT_MAX; then -1; then the sum saturates.
  EXPECT_EQ(platform_->wheel, INT_MIN);
}

TEST_F(SdlPumpTest, ControllerHotPlug) {
  // One entry per joystick index, telling whether SDL accepts it as a controller.
  fake_.joysticks = {false, true, true};
  // Nothing was connected at load time.
  EXPECT_EQ(platform_->controller, nullptr);
  pump({sdl_device_event(0x653, 0)});  // SDL refuses joystick 0 as a controller
  EXPECT_EQ(platform_->controller, nullptr);
  // Joystick 1 is opened; 2 is also acceptable but is ignored because a controller is already
  // open.
  pump({sdl_device_event(0x653, 1), sdl_device_event(0x653, 2)});
  EXPECT_EQ(platform_->controller, fake_controller(1));
  // Another pad goes away: the open one stays.
  pump({sdl_device_event(0x654, 2)});
  EXPECT_EQ(platform_->controller, fake_controller(1));
  EXPECT_THAT(fake_.calls_starting("SDL_GameControllerClose"), IsEmpty());
  // The open one goes away: closed, and the first acceptable joystick is opened.
  fake_.joysticks = {false, false, true};
  pump({sdl_device_event(0x654, 1)});
  EXPECT_THAT(fake_.calls_starting("SDL_GameControllerClose"),
              ElementsAre("SDL_GameControllerClose 1"));
  EXPECT_EQ(platform_->controller, fake_controller(2));
  // Without FromInstanceID any removal closes the open controller.
  platform_->SDL_GameControllerFromInstanceID = nullptr;
  // With no joystick left there is nothing to open in place of the closed controller.
  fake_.joysticks = {};
  // The removed id 7 does not belong to the open controller 2, which is closed all the same since
  // the ids cannot be compared.
  pump({sdl_device_event(0x654, 7)});
  EXPECT_EQ(platform_->controller, nullptr);
  pump({sdl_device_event(0x654, 7)});  // nothing open: ignored
  // The total over the whole test: one close for controller 1 and one for controller 2.
  EXPECT_EQ(fake_.calls_starting("SDL_GameControllerClose").size(), 2u);
}

TEST(SdlPump, NoGamepadIgnoresAddedControllers) {
  FakeSdl fake;
  auto p = load_sdl(false, kGamepadFlagNoGamepad, fake.host());
  ASSERT_NE(p, nullptr);
  fake.joysticks = {true};
  fake.events = {sdl_device_event(0x653, 0)};
  EXPECT_THAT(pump_events(*p), IsEmpty());
  EXPECT_EQ(p->controller, nullptr);
  // The gamepad is absent from the snapshot, not present with neutral values.
  EXPECT_FALSE(input_snapshot(*p).gamepad);
}

struct PadCase {
  const char* what;
  std::vector<int> pressed;  // SDL buttons
  // Left stick x and y, right stick x and y, then the left and right triggers.
  std::array<int16_t, 6> axes;
  bool nintendo, swap;
  // Must be in ascending order, since the test collects the pressed slots from 0 upwards and
  // compares the lists.
  std::vector<int> slots;  // expected pressed slots
  int16_t left_x, left_y;
  // Hundredths of a degree clockwise from up, so right is 9000 and up-left 31500; -1 means no
  // direction.
  int32_t pov;
};

TEST(SdlGamepadMapping, SlotsSticksAndPointOfView) {
  using namespace sdl;
  const std::array<int16_t, 6> rest{};
  // 20000 is well past the trigger threshold, so these two readings count as pressed.
  const std::array<int16_t, 6> lt{0, 0, 0, 0, 20000, 0};
  const std::array<int16_t, 6> rt{0, 0, 0, 0, 0, 20000};
  // Slot 7 turns Y from slot 4 into slot 11, whichever control drives it: the right trigger
  // normally, the right shoulder when swapped. A trigger counts only above 8192, so 8192 is
  // released and 8193 pressed. The d-pad replaces a stick axis only while that axis is within 8191
  // of the centre: 8191 becomes 32767 with d-pad right, while -8192 stays. The axes are treated
  // separately, and the point of view follows the d-pad even when the stick wins.
  const PadCase cases[] = {
      {"nothing", {}, rest, false, false, {}, 0, 0, -1},
      {"A", {kButtonA}, rest, false, false, {0}, 0, 0, -1},
      {"A nintendo", {kButtonA}, rest, true, false, {3}, 0, 0, -1},
      {"B", {kButtonB}, rest, false, false, {3}, 0, 0, -1},
      {"B nintendo", {kButtonB}, rest, true, false, {0}, 0, 0, -1},
      {"X", {kButtonX}, rest, false, false, {1}, 0, 0, -1},
      {"X nintendo is the top button", {kButtonX}, rest, true, false, {4}, 0, 0, -1},
      {"Y", {kButtonY}, rest, false, false, {4}, 0, 0, -1},
      {"Y nintendo", {kButtonY}, rest, true, false, {1}, 0, 0, -1},
      {"Y with right trigger", {kButtonY}, rt, false, false, {7, 11}, 0, 0, -1},
      {"X nintendo with right trigger", {kButtonX}, rt, true, false, {7, 11}, 0, 0, -1},
      {"left trigger at threshold", {}, {0, 0, 0, 0, 8192, 8192}, false, false, {}, 0, 0, -1},
      {"triggers past threshold", {}, {0, 0, 0, 0, 8193, 8193}, false, false, {6, 7}, 0, 0, -1},
      {"shoulders", {kButtonLeftShoulder, kButtonRightShoulder}, rest, false, false, {12, 13}, 0,
       0, -1},
      {"LB swapped", {kButtonLeftShoulder}, rest, false, true, {6}, 0, 0, -1},
      {"RB swapped with Y", {kButtonRightShoulder, kButtonY}, rest, false, true, {7, 11}, 0, 0,
       -1},
      {"RB swapped ignores right trigger for slot 7", {kButtonY}, rt, false, true, {4, 13}, 0, 0,
       -1},
      {"left trigger swapped", {}, lt, false, true, {12}, 0, 0, -1},
      {"both options", {kButtonA, kButtonLeftShoulder}, rest, true, true, {3, 6}, 0, 0, -1},
      {"menu and sticks", {kButtonBack, kButtonStart, kButtonLeftStick, kButtonRightStick}, rest,
       false, false, {2, 8, 9, 10}, 0, 0, -1},
      {"guide is not read", {5}, rest, false, false, {}, 0, 0, -1},
      {"up-left on a resting stick", {kButtonDpadUp, kButtonDpadLeft}, rest, false, false, {},
       -32768, -32768, 31500},
      {"stick pushed wins over d-pad", {kButtonDpadLeft}, {20000, 0, 0, 0, 0, 0}, false, false,
       {}, 20000, 0, 27000},
      {"stick inside dead zone", {kButtonDpadRight}, {8191, -8191, 0, 0, 0, 0}, false, false, {},
       32767, -8191, 9000},
      {"stick on the dead-zone edge", {kButtonDpadRight}, {-8192, 0, 0, 0, 0, 0}, false, false,
       {}, -8192, 0, 9000},
      {"most negative stick", {kButtonDpadDown}, {0, -32768, 0, 0, 0, 0}, false, false, {}, 0,
       -32768, 18000},
      {"opposites cancel", {kButtonDpadUp, kButtonDpadDown, kButtonDpadLeft, kButtonDpadRight},
       rest, false, false, {}, 0, 0, -1},
      {"up and down cancel, right stays", {kButtonDpadUp, kButtonDpadDown, kButtonDpadRight}, rest,
       false, false, {}, 32767, 0, 9000},
      {"up", {kButtonDpadUp}, rest, false, false, {}, 0, -32768, 0},
      {"up-right", {kButtonDpadUp, kButtonDpadRight}, rest, false, false, {}, 32767, -32768, 4500},
      {"down-right", {kButtonDpadDown, kButtonDpadRight}, rest, false, false, {}, 32767, 32767,
       13500},
      {"down-left", {kButtonDpadDown, kButtonDpadLeft}, rest, false, false, {}, -32768, 32767,
       22500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerReading r;
    r.axes = c.axes;
    for (int b : c.pressed) r.buttons[b] = true;
    GamepadState g = map_gamepad(r, c.nintendo, c.swap);
    std::vector<int> slots;
    for (int i = 0; i < 14; ++i) {
      if (g.buttons[i]) slots.push_back(i);
    }
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(g.left_x, c.left_x);
    EXPECT_EQ(g.left_y, c.left_y);
    EXPECT_EQ(g.pov, c.pov);
    // The right stick and the triggers are passed on unchanged. Swapping shoulders and triggers
    // moves button slots only, not these analogue values.
    EXPECT_EQ(g.right_x, c.axes[2]);
    EXPECT_EQ(g.right_y, c.axes[3]);
    EXPECT_EQ(g.left_trigger, c.axes[4]);
    EXPECT_EQ(g.right_trigger, c.axes[5]);
  }
}

TEST_F(SdlPumpTest, SnapshotReadsKeyboardMouseAndController) {
  platform_->nintendo_buttons = true;
  fake_.joysticks = {true};
  open_first_controller(*platform_);
  ASSERT_EQ(platform_->controller, fake_controller(0));
  // Longer than the 512 states the platform keeps, so the copy has to stop at its own limit and
  // not at the length SDL reports.
  fake_.keyboard.assign(600, 0);
  fake_.keyboard[4] = 1;
  // Any nonzero state must come out as 1, which the check on key 511 confirms.
  fake_.keyboard[511] = 7;
  fake_.keyboard[599] = 1;  // beyond the 512 kept
  fake_.rel_dx = -3;
  fake_.rel_dy = 9;
  fake_.mouse_mask = 0x5;
  fake_.buttons[sdl::kButtonA] = 1;  // slot 3 with Nintendo buttons
  fake_.axes[sdl::kAxisRightX] = -1234;
  fake_.calls.clear();
  InputSnapshot s = input_snapshot(*platform_);
  // The snapshot refreshes SDL's state itself, so it is current even when no events were pumped
  // beforehand.
  EXPECT_THAT(fake_.calls, ElementsAre("SDL_PumpEvents", "SDL_GameControllerUpdate"));
  EXPECT_EQ(s.keys[4], 1);
  EXPECT_EQ(s.keys[511], 1);
  EXPECT_EQ(s.mouse_dx, -3);
  EXPECT_EQ(s.mouse_dy, 9);
  EXPECT_EQ(s.mouse_buttons, 0x5u);
  ASSERT_TRUE(s.gamepad);
  EXPECT_EQ(s.gamepad->buttons[3], 1);
  EXPECT_EQ(s.gamepad->right_x, -1234);
  // Slot 3 presses L (scancode 15) in the snapshot only.
  EXPECT_EQ(s.keys[15], 1);
  // Keys pressed by the gamepad must not enter the platform's own states, or they would seem held
  // after the button is released.
  EXPECT_EQ(platform_->key_states[15], 0);
  // The keyboard read, in contrast, is written back to the platform and is what a later snapshot
  // falls back on.
  EXPECT_EQ(platform_->key_states[4], 1);
}

TEST_F(SdlPumpTest, SnapshotWithoutOptionalEntryPoints) {
  fake_.joysticks = {true};
  open_first_controller(*platform_);
  pump({sdl_key_event(true, 20)});
  fake_.keyboard = {};  // SDL hands back no array: the pumped key states stand
  fake_.mouse_mask = 0x2;
  fake_.rel_dx = 5;
  fake_.buttons[sdl::kButtonA] = 1;
  InputSnapshot s = input_snapshot(*platform_);
  EXPECT_EQ(s.keys[20], 1);
  EXPECT_EQ(s.mouse_dx, 5);

  // The fallback reports positions, not movement, so the deltas are zero while the button mask
  // still comes through.
  platform_->SDL_GetRelativeMouseState = nullptr;  // absolute state: buttons only
  s = input_snapshot(*platform_);
  EXPECT_EQ(s.mouse_dx, 0);
  EXPECT_EQ(s.mouse_dy, 0);
  EXPECT_EQ(s.mouse_buttons, 0x2u);

  platform_->SDL_GetMouseState = nullptr;
  platform_->SDL_GameControllerGetButton = nullptr;
  platform_->SDL_GameControllerGetAxis = nullptr;
  platform_->SDL_PumpEvents = nullptr;
  platform_->SDL_GetKeyboardState = nullptr;
  s = input_snapshot(*platform_);
  EXPECT_EQ(s.mouse_buttons, 0u);
  ASSERT_TRUE(s.gamepad);
  // The controller is still open, so the snapshot has a gamepad, but one in its default state as
  // neither buttons nor axes can be read.
  EXPECT_EQ(*s.gamepad, GamepadState{});
  // With no keyboard function left, the key state pumped at the start is still reported.
  EXPECT_EQ(s.keys[20], 1);
}

}  // namespace
}  // namespace kavrin
