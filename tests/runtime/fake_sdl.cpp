/*
 * Supplies loader callbacks and SDL functions that take scripted results from the installed
 * FakeSdl and append most calls to its log as text. A loader gets the callbacks from host():
 * fake_open yields a library token, then fake_symbol turns names into the functions here through
 * one table. The callbacks carry no object pointer, so state is reached through g, and a FakeSdl
 * must be alive while they run. Handles are a base per kind plus a number and are never
 * dereferenced here; the log turns them back into names such as w1.
 */
#include "tests/runtime/fake_sdl.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kavrin::testing {
namespace {

FakeSdl* g = nullptr;
// A non-null token that is only compared, never dereferenced; fake_symbol and fake_close use it to
// tell this library from any other handle.
void* const kLibrary = reinterpret_cast<void*>(0x5D12);

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

void log(std::string s) { g->calls.push_back(std::move(s)); }

int SDL_Init(uint32_t flags) {
  log("SDL_Init " + hex(flags));
  // Only exactly 0x20 selects the video result; any other mask, such as 0x2020, gets
  // init_full_result, so a test can fail one and let the other succeed.
  return flags == 0x20 ? g->init_video_result : g->init_full_result;
}
int SDL_InitSubSystem(uint32_t flags) {
  log("SDL_InitSubSystem " + hex(flags));
  return g->init_subsystem_result;
}
void SDL_QuitSubSystem(uint32_t flags) { log("SDL_QuitSubSystem " + hex(flags)); }
SdlWindow* SDL_CreateWindow(const char* title, int x, int y, int w, int h, uint32_t flags) {
  log("SDL_CreateWindow '" + std::string(title) + "' " + hex(x) + " " + hex(y) + " " +
      std::to_string(w) + " " + std::to_string(h) + " " + hex(flags));
  // A scripted failure does not use up a number: the first window that succeeds is still 0x1001,
  // logged as w1.
  return g->create_window_fails ? nullptr : fake_window(g->next_window++);
}
std::string window_name(SdlWindow* w) {
  return "w" + std::to_string(reinterpret_cast<uintptr_t>(w) - 0x1000);
}
void SDL_DestroyWindow(SdlWindow* w) { log("SDL_DestroyWindow " + window_name(w)); }
void SDL_ShowWindow(SdlWindow* w) { log("SDL_ShowWindow " + window_name(w)); }
void SDL_HideWindow(SdlWindow* w) { log("SDL_HideWindow " + window_name(w)); }
int SDL_ShowCursor(int toggle) {
  log("SDL_ShowCursor " + std::to_string(toggle));
  return 0;
}
int SDL_PollEvent(SdlEventBuffer* e) {
  // Polls are not logged. An empty queue returns 0 and leaves *e untouched.
  if (g->events.empty()) return 0;
  *e = g->events.front();
  g->events.pop_front();
  return 1;
}
void SDL_PumpEvents() { log("SDL_PumpEvents"); }
const uint8_t* SDL_GetKeyboardState(int* n) {
  *n = static_cast<int>(g->keyboard.size());
  return g->keyboard.empty() ? nullptr : g->keyboard.data();
}
// Unlike SDL's own function, reading does not reset the deltas: with rel_dx = 5 each call reports
// 5 until the test changes the field.
uint32_t SDL_GetRelativeMouseState(int* x, int* y) {
  *x = g->rel_dx;
  *y = g->rel_dy;
  return g->mouse_mask;
}
uint32_t SDL_GetMouseState(int* x, int* y) {
  *x = 400;
  *y = 300;
  return g->mouse_mask;
}
int SDL_NumJoysticks() { return static_cast<int>(g->joysticks.size()); }
int SDL_IsGameController(int i) {
  return i >= 0 && i < static_cast<int>(g->joysticks.size()) && g->joysticks[i];
}
SdlGameController* SDL_GameControllerOpen(int i) {
  log("SDL_GameControllerOpen " + std::to_string(i));
  // The joysticks list is not consulted, so opening succeeds for any index.
  return fake_controller(i);
}
void SDL_GameControllerClose(SdlGameController* c) {
  log("SDL_GameControllerClose " + std::to_string(reinterpret_cast<uintptr_t>(c) - 0x2000));
}
void SDL_GameControllerUpdate() { log("SDL_GameControllerUpdate"); }
uint8_t SDL_GameControllerGetButton(SdlGameController*, int b) {
  // Throws so that a caller asking for this button fails loudly. Other indices are not
  // range-checked and must lie within 0 to 20.
  if (b == 5) throw std::logic_error("the Guide button is not read");
  return g->buttons[b];
}
int16_t SDL_GameControllerGetAxis(SdlGameController*, int a) { return g->axes[a]; }
int SDL_GameControllerRumble(SdlGameController*, uint16_t low, uint16_t high, uint32_t ms) {
  log("SDL_GameControllerRumble " + std::to_string(low) + " " + std::to_string(high) + " " + std::to_string(ms));
  return 0;
}
// Instance ids equal device indices here.
SdlGameController* SDL_GameControllerFromInstanceID(int32_t id) {
  return id >= 0 && id < static_cast<int>(g->joysticks.size()) ? fake_controller(id) : nullptr;
}
int SDL_GameControllerAddMappingsFromFile(const char* path) {
  // The logged text lacks the SDL_GameController prefix, so calls_starting must be given
  // "AddMappingsFromFile". By default missing_symbols holds this function's name, and it can be
  // looked up only after a test removes it.
  log("AddMappingsFromFile " + std::string(path));
  return 1;
}
SdlRWops* SDL_RWFromFile(const char* path, const char* mode) {
  log("SDL_RWFromFile " + std::string(path) + " " + mode);
  return reinterpret_cast<SdlRWops*>(0x4000);
}
int SDL_GameControllerAddMappingsFromRW(SdlRWops*, int freerw) {
  log("AddMappingsFromRW " + std::to_string(freerw));
  return 1;
}
int SDL_GL_SetAttribute(int attr, int value) {
  log("SDL_GL_SetAttribute " + std::to_string(attr) + " " + std::to_string(value));
  return 0;
}
SdlGlContextHandle SDL_GL_CreateContext(SdlWindow* w) {
  log("SDL_GL_CreateContext " + window_name(w));
  return g->create_context_fails ? nullptr : fake_context(g->next_context++);
}
std::string context_name(SdlGlContextHandle c) {
  return "c" + std::to_string(reinterpret_cast<uintptr_t>(c) - 0x3000);
}
void SDL_GL_DeleteContext(SdlGlContextHandle c) { log("SDL_GL_DeleteContext " + context_name(c)); }
int SDL_GL_MakeCurrent(SdlWindow* w, SdlGlContextHandle c) {
  log("SDL_GL_MakeCurrent " + window_name(w) + " " + context_name(c));
  return g->make_current_fails ? -1 : 0;
}
void SDL_GL_SwapWindow(SdlWindow* w) { log("SDL_GL_SwapWindow " + window_name(w)); }
void* SDL_GL_GetProcAddress(const char*) { return nullptr; }
void SDL_GL_GetDrawableSize(SdlWindow*, int* w, int* h) {
  *w = g->drawable_w;
  *h = g->drawable_h;
}
void SDL_GetWindowSize(SdlWindow*, int* w, int* h) {
  *w = g->window_w;
  *h = g->window_h;
}
int SDL_GL_SetSwapInterval(int i) {
  log("SDL_GL_SetSwapInterval " + std::to_string(i));
  return 0;
}

// Stringizing keeps each key equal to the function's name. A new fake also needs an entry in this
// table, or fake_symbol answers null for it.
#define ENTRY(name) {#name, reinterpret_cast<void*>(&name)}
const std::map<std::string, void*>& symbols() {
  static const std::map<std::string, void*> table = {
      ENTRY(SDL_Init), ENTRY(SDL_InitSubSystem), ENTRY(SDL_QuitSubSystem),
      ENTRY(SDL_CreateWindow), ENTRY(SDL_DestroyWindow), ENTRY(SDL_ShowWindow),
      ENTRY(SDL_HideWindow), ENTRY(SDL_ShowCursor), ENTRY(SDL_PollEvent), ENTRY(SDL_PumpEvents),
      ENTRY(SDL_GetKeyboardState), ENTRY(SDL_GetRelativeMouseState), ENTRY(SDL_GetMouseState),
      ENTRY(SDL_NumJoysticks), ENTRY(SDL_IsGameController), ENTRY(SDL_GameControllerOpen),
      ENTRY(SDL_GameControllerClose), ENTRY(SDL_GameControllerUpdate),
      ENTRY(SDL_GameControllerGetButton), ENTRY(SDL_GameControllerGetAxis), ENTRY(SDL_GameControllerRumble),
      ENTRY(SDL_GameControllerFromInstanceID), ENTRY(SDL_GameControllerAddMappingsFromFile),
      ENTRY(SDL_GameControllerAddMappingsFromRW), ENTRY(SDL_RWFromFile),
      ENTRY(SDL_GL_SetAttribute), ENTRY(SDL_GL_CreateContext), ENTRY(SDL_GL_DeleteContext),
      ENTRY(SDL_GL_MakeCurrent), ENTRY(SDL_GL_SwapWindow), ENTRY(SDL_GL_GetProcAddress),
      ENTRY(SDL_GL_GetDrawableSize), ENTRY(SDL_GetWindowSize), ENTRY(SDL_GL_SetSwapInterval),
  };
  return table;
}
#undef ENTRY

void* fake_open(const char* soname) {
  log(std::string("open ") + soname);
  return g->sonames.count(soname) ? kLibrary : nullptr;
}
void* fake_symbol(void* library, const char* name) {
  // missing_symbols is checked before the table, so a test can withdraw a function that is
  // implemented here.
  if (library != kLibrary || g->missing_symbols.count(name)) return nullptr;
  auto it = symbols().find(name);
  return it == symbols().end() ? nullptr : it->second;
}
void fake_close(void* library) {
  log(library == kLibrary ? "close" : "close unknown library");
}
void fake_pin_helper() { log("pin helper"); }
void fake_pin_main() { log("pin main"); }

}  // namespace

FakeSdl::FakeSdl() {
  // Checked before g is assigned: a constructor that throws runs no destructor, so the first fake
  // stays installed.
  if (g) throw std::logic_error("one FakeSdl at a time");
  g = this;
}
FakeSdl::~FakeSdl() { g = nullptr; }

SdlHost FakeSdl::host() const {
  return SdlHost{fake_open, fake_symbol, fake_close, fake_pin_helper, fake_pin_main};
}

std::vector<std::string> FakeSdl::calls_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // Searching backwards from position 0 can match only at the start, so "close" finds both
    // "close" and "close unknown library", but not a later occurrence.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

// The bases of windows, controllers and contexts lie 0x1000 apart, so the kinds stay distinct for
// numbers below that.
SdlWindow* fake_window(int n) { return reinterpret_cast<SdlWindow*>(uintptr_t{0x1000} + n); }
SdlGameController* fake_controller(int i) {
  return reinterpret_cast<SdlGameController*>(uintptr_t{0x2000} + i);
}
SdlGlContextHandle fake_context(int n) { return reinterpret_cast<void*>(uintptr_t{0x3000} + n); }

SdlEventBuffer sdl_event(uint32_t type) {
  SdlEventBuffer e{};
  // The type fills the first four bytes in host byte order; the rest stay zero, so fields a
  // builder does not set read as 0.
  std::memcpy(e.bytes, &type, 4);
  return e;
}
SdlEventBuffer sdl_key_event(bool down, uint32_t scancode) {
  SdlEventBuffer e = sdl_event(down ? 0x300 : 0x301);
  e.bytes[12] = down ? 1 : 0;
  std::memcpy(e.bytes + 16, &scancode, 4);
  return e;
}
SdlEventBuffer sdl_wheel_event(int32_t y, uint32_t direction) {
  SdlEventBuffer e = sdl_event(0x403);
  // The horizontal amount at offset 16 stays zero, which makes this a purely vertical scroll.
  std::memcpy(e.bytes + 20, &y, 4);
  std::memcpy(e.bytes + 24, &direction, 4);
  return e;
}
SdlEventBuffer sdl_window_event(uint8_t event) {
  SdlEventBuffer e = sdl_event(0x200);
  e.bytes[12] = event;
  return e;
}
SdlEventBuffer sdl_device_event(uint32_t type, int32_t which) {
  SdlEventBuffer e = sdl_event(type);
  std::memcpy(e.bytes + 8, &which, 4);
  return e;
}

}  // namespace kavrin::testing
