// A scripted stand-in for the SDL2 library, reached through the platform's loader seam: every
// call is logged so tests can check order and arguments.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/win32/sdl2.h"

namespace kavrin::testing {

struct FakeSdl {
  std::set<std::string> sonames{"libSDL2-2.0.so.0"};
  std::set<std::string> missing_symbols{"SDL_GameControllerAddMappingsFromFile"};
  int init_full_result = 0;   // SDL_Init(0x2020)
  int init_video_result = 0;  // SDL_Init(0x20)
  int init_subsystem_result = 0;
  bool create_window_fails = false;
  bool create_context_fails = false;
  bool make_current_fails = false;
  std::vector<bool> joysticks;  // true: SDL accepts it as a game controller
  std::deque<SdlEventBuffer> events;
  std::vector<uint8_t> keyboard;  // SDL_GetKeyboardState; empty gives null
  int drawable_w = 0, drawable_h = 0, window_w = 0, window_h = 0;
  int16_t axes[6] = {};
  uint8_t buttons[21] = {};
  int rel_dx = 0, rel_dy = 0;
  uint32_t mouse_mask = 0;

  std::vector<std::string> calls;
  int next_window = 1, next_context = 1;

  // Installs this fake for the loader seam; one at a time.
  FakeSdl();
  ~FakeSdl();
  SdlHost host() const;

  // Calls whose text starts with the prefix, in order.
  std::vector<std::string> calls_starting(const std::string& prefix) const;
};

SdlWindow* fake_window(int n);
SdlGameController* fake_controller(int index);
SdlGlContextHandle fake_context(int n);

// Builders of raw SDL events at the library's byte offsets.
SdlEventBuffer sdl_event(uint32_t type);
SdlEventBuffer sdl_key_event(bool down, uint32_t scancode);
SdlEventBuffer sdl_wheel_event(int32_t y, uint32_t direction);
SdlEventBuffer sdl_window_event(uint8_t event);
SdlEventBuffer sdl_device_event(uint32_t type, int32_t which);

}  // namespace kavrin::testing
