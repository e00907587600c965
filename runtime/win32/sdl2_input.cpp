// Host input through SDL2: queued events and keyboard, mouse and controller snapshots.
#include "runtime/win32/sdl2_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kavrin {
namespace {

// Turns SDL2 input into key, focus and quit events for a message pump and into polled snapshots of
// keyboard, mouse and gamepad. The two paths share the platform object: draining the queue updates
// its key table, adds up wheel motion and opens or closes the controller, while a snapshot rereads
// live device state and takes the wheel total. Wheel motion and hot-plug therefore reach a
// snapshot only after the queue has been drained. Gamepad readings go through a mapping without
// side effects that builds the button slots, sticks and point of view.
constexpr uint32_t kEventQuit = 0x100;
constexpr uint32_t kEventWindow = 0x200;
constexpr uint32_t kEventKeyDown = 0x300;
constexpr uint32_t kEventKeyUp = 0x301;
constexpr uint32_t kEventMouseWheel = 0x403;
constexpr uint32_t kEventControllerAdded = 0x653;
constexpr uint32_t kEventControllerRemoved = 0x654;

constexpr uint8_t kWindowFocusGained = 12;
constexpr uint8_t kWindowFocusLost = 13;
constexpr uint8_t kWindowClose = 14;

constexpr uint32_t kWheelFlipped = 1;
constexpr int kTriggerPressed = 8192;
constexpr int kDpadDeadZone = 8192;

// Copies a field out with memcpy, so no typed pointer into the byte buffer is needed. The caller
// must keep offset plus the size of T within 56; the furthest read here ends at byte 28.
template <typename T>
T read_at(const SdlEventBuffer& e, size_t offset) {
  T v;
  std::memcpy(&v, e.bytes + offset, sizeof v);
  return v;
}

int32_t saturate(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Widening to 64 bits before the sign change matters: -2147483648 has no 32-bit negation, so
// flipped it becomes 2147483648 and is clamped to 2147483647. The sum is also formed in 64 bits,
// so a long undrained total sticks at the limit rather than wrapping.
void add_wheel(SdlPlatform& p, const SdlEventBuffer& e) {
  int64_t y = read_at<int32_t>(e, 20);
  if (read_at<uint32_t>(e, 24) == kWheelFlipped) y = -y;
  p.wheel = saturate(int64_t{p.wheel} + saturate(y));
}

// The argument is a device index, valid for opening, not the instance id that removal events
// carry. A pad already held wins, so later arrivals are ignored until it goes away.
void controller_added(SdlPlatform& p, int32_t device_index) {
  if (p.controller || p.no_gamepad) return;
  if (!p.SDL_IsGameController || !p.SDL_GameControllerOpen) return;
  if (!p.SDL_IsGameController(device_index)) return;
  if (SdlGameController* c = p.SDL_GameControllerOpen(device_index)) p.controller = c;
}

void controller_removed(SdlPlatform& p, int32_t instance_id) {
  if (!p.controller) return;
  // Without the lookup function the pads cannot be told apart, and any removal then closes the
  // held one.
  if (p.SDL_GameControllerFromInstanceID &&
      p.SDL_GameControllerFromInstanceID(instance_id) != p.controller) {
    return;  // another pad went away
  }
  if (p.SDL_GameControllerClose) p.SDL_GameControllerClose(p.controller);
  p.controller = nullptr;
  // The pointer must be null by now, as the old handle is closed; another pad still plugged in can
  // take over.
  open_first_controller(p);
}

// Scancodes of 512 and above are dropped, which keeps the write inside the table.
void set_key(SdlPlatform& p, uint32_t scancode, uint8_t down) {
  if (scancode < 512) p.key_states[scancode] = down;
}

}  // namespace

// SDL scancodes follow USB key order, so runs map by a fixed shift: 4 + 61 = 65 is 'A', 30 + 19 =
// 49 is '1', 58 + 54 = 112 is F1. Zero comes after 9 there and needs its own case. Left and right
// modifiers fold into one code.
std::optional<uint8_t> sdl_scancode_to_vk(uint32_t sc) {
  if (sc >= 4 && sc <= 29) return static_cast<uint8_t>(sc + 61);   // A..Z
  if (sc >= 30 && sc <= 38) return static_cast<uint8_t>(sc + 19);  // 1..9
  if (sc >= 58 && sc <= 69) return static_cast<uint8_t>(sc + 54);  // F1..F12
  switch (sc) {
    case 39: return 0x30;
    case 40: return 0x0D;
    case 41: return 0x1B;
    case 42: return 0x08;
    case 43: return 0x09;
    case 44: return 0x20;
    case 79: return 0x27;
    case 80: return 0x25;
    case 81: return 0x28;
    case 82: return 0x26;
    case 224: case 228: return 0x11;
    case 225: case 229: return 0x10;
    case 226: case 230: return 0x12;
    default: return std::nullopt;
  }
}

std::vector<InputEvent> pump_events(SdlPlatform& p) {
  std::vector<InputEvent> out;
  SdlEventBuffer e;
  while (p.SDL_PollEvent(&e) != 0) {
    switch (read_at<uint32_t>(e, 0)) {
      case kEventQuit:
        out.push_back({InputEventKind::Quit, 0});
        break;
      case kEventWindow:
        switch (read_at<uint8_t>(e, 12)) {
          case kWindowFocusGained: out.push_back({InputEventKind::FocusGained, 0}); break;
          case kWindowFocusLost: out.push_back({InputEventKind::FocusLost, 0}); break;
          case kWindowClose: out.push_back({InputEventKind::CloseRequested, 0}); break;
          default: break;
        }
        break;
      case kEventKeyDown:
      case kEventKeyUp: {
        const bool down = read_at<uint32_t>(e, 0) == kEventKeyDown;
        const uint32_t scancode = read_at<uint32_t>(e, 16);
        // The key table is updated even for keys with no virtual-key code, which produce no event.
        set_key(p, scancode, down ? 1 : 0);
        if (auto vk = sdl_scancode_to_vk(scancode)) {
          out.push_back({down ? InputEventKind::KeyDown : InputEventKind::KeyUp, *vk});
        }
        break;
      }
      case kEventMouseWheel:
        add_wheel(p, e);
        break;
      case kEventControllerAdded:
        controller_added(p, read_at<int32_t>(e, 8));
        break;
      case kEventControllerRemoved:
        controller_removed(p, read_at<int32_t>(e, 8));
        break;
      default:
        break;
    }
  }
  return out;
}

GamepadState map_gamepad(const ControllerReading& r, bool nintendo, bool swap) {
  using namespace sdl;
  const auto& b = r.buttons;
  const bool left_trigger = r.axes[kAxisTriggerLeft] > kTriggerPressed;
  const bool right_trigger = r.axes[kAxisTriggerRight] > kTriggerPressed;
  // The upper face button by position: X on a Nintendo layout, Y otherwise.
  const bool top = nintendo ? b[kButtonX] : b[kButtonY];

  GamepadState g;
  auto& s = g.buttons;
  s[0] = nintendo ? b[kButtonB] : b[kButtonA];
  s[1] = nintendo ? b[kButtonY] : b[kButtonX];
  s[2] = b[kButtonRightStick];
  s[3] = nintendo ? b[kButtonA] : b[kButtonB];
  s[5] = 0;
  s[6] = swap ? b[kButtonLeftShoulder] : left_trigger;
  s[7] = swap ? b[kButtonRightShoulder] : right_trigger;
  // Slots 4 and 11 share the upper button, with slot 7 as the shift, so slot 7 must be set first.
  // Upper button with slot 7 held gives slot 11; alone it gives slot 4. With swap, the right
  // shoulder is the shift instead of the trigger.
  s[4] = top && !s[7];
  s[8] = b[kButtonBack];
  s[9] = b[kButtonStart];
  s[10] = b[kButtonLeftStick];
  s[11] = top && s[7];
  s[12] = swap ? left_trigger : b[kButtonLeftShoulder];
  s[13] = swap ? right_trigger : b[kButtonRightShoulder];

  g.left_x = r.axes[kAxisLeftX];
  g.left_y = r.axes[kAxisLeftY];
  g.right_x = r.axes[kAxisRightX];
  g.right_y = r.axes[kAxisRightY];
  // The analogue values stay with their own triggers; swapping affects just the button slots.
  g.left_trigger = r.axes[kAxisTriggerLeft];
  g.right_trigger = r.axes[kAxisTriggerRight];

  const bool up = b[kButtonDpadUp], down = b[kButtonDpadDown];
  const bool left = b[kButtonDpadLeft], right = b[kButtonDpadRight];
  // The d-pad drives an axis at full scale while the stick rests within 8191 of centre; beyond
  // that the stick wins. Opposite directions together leave the stick value alone.
  if (std::abs(int{g.left_x}) < kDpadDeadZone) {
    if (left && !right) g.left_x = -32768;
    if (right && !left) g.left_x = 32767;
  }
  if (std::abs(int{g.left_y}) < kDpadDeadZone) {
    if (up && !down) g.left_y = -32768;
    if (down && !up) g.left_y = 32767;
  }

  const int vertical = (up && !down) ? -1 : (down && !up) ? 1 : 0;
  const int horizontal = (left && !right) ? -1 : (right && !left) ? 1 : 0;
  // Indexed by [vertical + 1][horizontal + 1].
  static constexpr int32_t kPov[3][3] = {
      {31500, 0, 4500},
      {27000, -1, 9000},
      {22500, 18000, 13500},
  };
  // Up and right give vertical -1 and horizontal 1, hence row 0, column 2: 4500, or 45 degrees.
  g.pov = kPov[vertical + 1][horizontal + 1];
  return g;
}

InputSnapshot input_snapshot(SdlPlatform& p) {
  InputSnapshot snap;
  // Refreshes the state SDL reports below without removing queued events, which stay for
  // pump_events.
  if (p.SDL_PumpEvents) p.SDL_PumpEvents();
  if (p.SDL_GetKeyboardState) {
    int n = 0;
    const uint8_t* keys = p.SDL_GetKeyboardState(&n);
    if (keys && n > 0) {
      // Entries beyond the count SDL returns keep what key events last stored.
      for (int i = 0; i < std::min(n, 512); ++i) p.key_states[i] = keys[i] != 0 ? 1 : 0;
    }
  }

  if (p.SDL_GetRelativeMouseState) {
    int dx = 0, dy = 0;
    // SDL measures this motion since the previous call, so each snapshot consumes it.
    snap.mouse_buttons = p.SDL_GetRelativeMouseState(&dx, &dy);
    snap.mouse_dx = dx;
    snap.mouse_dy = dy;
  } else if (p.SDL_GetMouseState) {
    int x = 0, y = 0;
    // Absolute positions are discarded here; the deltas stay 0 and just the buttons are reported.
    snap.mouse_buttons = p.SDL_GetMouseState(&x, &y);
  }
  snap.wheel = p.wheel;
  // Clearing the total makes each wheel step count in one snapshot.
  p.wheel = 0;

  if (p.controller) {
    if (p.SDL_GameControllerUpdate) p.SDL_GameControllerUpdate();
    ControllerReading r;
    if (p.SDL_GameControllerGetAxis) {
      for (int a = 0; a < sdl::kAxisCount; ++a) {
        r.axes[a] = p.SDL_GameControllerGetAxis(p.controller, a);
      }
    }
    if (p.SDL_GameControllerGetButton) {
      for (int b = 0; b < sdl::kButtonCount; ++b) {
        if (b == 5) continue;  // Guide is not read
        r.buttons[b] = p.SDL_GameControllerGetButton(p.controller, b) != 0;
      }
    }
    snap.gamepad = map_gamepad(r, p.nintendo_buttons, p.swap_shoulders);
  }

  std::memcpy(snap.keys.data(), p.key_states, sizeof p.key_states);
  // Set in the copy, not in the platform's table, so the key does not stay down after the button
  // is released.
  if (snap.gamepad && snap.gamepad->buttons[3]) snap.keys[15] = 1;  // scancode L
  return snap;
}

}  // namespace kavrin
