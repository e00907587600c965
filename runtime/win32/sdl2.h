// SDL2 platform layer: the library is loaded at run time (never linked), so a host without SDL2
// runs on without windows, host input, GL or audio.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "d3d8/gl_surface.h"

namespace kavrin {

// Opaque SDL objects; only pointers to them cross the binding.
struct SdlWindow;
struct SdlGameController;
struct SdlRWops;
struct SdlAudioSpec;
using SdlGlContextHandle = void*;

// The parts of SDL_Event the platform reads, by byte offset (the union is 56 bytes).
struct alignas(8) SdlEventBuffer {
  unsigned char bytes[56];
};

namespace sdl {
constexpr uint32_t kInitAudio = 0x10;
constexpr uint32_t kInitVideo = 0x20;
constexpr uint32_t kInitGameController = 0x2000;

constexpr int kGlDoubleBuffer = 5;
constexpr int kGlDepthSize = 6;
constexpr int kGlStencilSize = 7;
constexpr int kGlContextMajorVersion = 17;
constexpr int kGlContextMinorVersion = 18;
constexpr int kGlContextProfileMask = 21;
constexpr int kGlContextProfileEs = 4;

constexpr int kWindowPosCentered = 0x2FFF0000;
constexpr uint32_t kWindowFlags = 0x6;             // OPENGL | SHOWN
constexpr uint32_t kWindowFlagsFullscreen = 0x1007;  // + FULLSCREEN_DESKTOP
}  // namespace sdl

// Bits of the gamepad flags word given to load_sdl.
constexpr uint32_t kGamepadFlagNoGamepad = 1u << 0;
constexpr uint32_t kGamepadFlagNintendoButtons = 1u << 8;
constexpr uint32_t kGamepadFlagSwapShoulders = 1u << 16;

// The command-line choices the platform depends on.
struct SdlOptions {
  bool headless = false;
  bool no_gamepad = false;
  bool nintendo_buttons = false;
  bool swap_shoulders = false;

  uint32_t gamepad_flags() const;
};

// How the platform reaches the dynamic loader, and the CPU pinning around SDL2 calls that may
// start library threads. Tests replace the loader; the thread layer plugs in its pinning.
struct SdlHost {
  void* (*open)(const char* soname);
  // Global scope first, then the opened library.
  void* (*symbol)(void* library, const char* name);
  void (*close)(void* library);
  void (*pin_helper)();
  void (*pin_main)();
};

// dlopen/dlsym/dlclose, with the thread layer's helper and main pinning, unless another loader
// was set below.
SdlHost default_sdl_host();
// Replaces what default_sdl_host() answers for the whole process, so that a test can run the
// complete program over another loader; null goes back to dlopen.
void set_default_sdl_host(const SdlHost* host);

// The sonames tried, in order.
inline constexpr const char* kSdlSonames[] = {"libSDL2-2.0.so.0", "libSDL2.so"};

struct SdlPlatform {
  SdlPlatform() = default;
  SdlPlatform(const SdlPlatform&) = delete;
  SdlPlatform& operator=(const SdlPlatform&) = delete;
  // Closes the controller, deletes contexts and windows (last first), quits the subsystems and
  // closes the library.
  ~SdlPlatform();

  SdlGameController* controller = nullptr;
  std::vector<SdlGlContextHandle> gl_contexts;
  std::vector<SdlWindow*> windows;
  uint8_t key_states[512] = {};

  // Required.
  void (*SDL_QuitSubSystem)(uint32_t) = nullptr;
  SdlWindow* (*SDL_CreateWindow)(const char*, int, int, int, int, uint32_t) = nullptr;
  void (*SDL_DestroyWindow)(SdlWindow*) = nullptr;
  void (*SDL_ShowWindow)(SdlWindow*) = nullptr;
  void (*SDL_HideWindow)(SdlWindow*) = nullptr;
  int (*SDL_ShowCursor)(int) = nullptr;
  int (*SDL_PollEvent)(SdlEventBuffer*) = nullptr;

  std::unordered_map<SdlWindow*, std::pair<int32_t, int32_t>> creation_sizes;
  void* library = nullptr;
  int (*SDL_InitSubSystem)(uint32_t) = nullptr;

  // Optional: null when the symbol is missing.
  void (*SDL_PumpEvents)() = nullptr;
  const uint8_t* (*SDL_GetKeyboardState)(int*) = nullptr;
  uint32_t (*SDL_GetRelativeMouseState)(int*, int*) = nullptr;
  uint32_t (*SDL_GetMouseState)(int*, int*) = nullptr;
  int (*SDL_NumJoysticks)() = nullptr;
  int (*SDL_IsGameController)(int) = nullptr;
  SdlGameController* (*SDL_GameControllerOpen)(int) = nullptr;
  void (*SDL_GameControllerClose)(SdlGameController*) = nullptr;
  void (*SDL_GameControllerUpdate)() = nullptr;
  uint8_t (*SDL_GameControllerGetButton)(SdlGameController*, int) = nullptr;
  int16_t (*SDL_GameControllerGetAxis)(SdlGameController*, int) = nullptr;
  int (*SDL_GameControllerRumble)(SdlGameController*, uint16_t, uint16_t, uint32_t) = nullptr;
  const char* (*SDL_GameControllerName)(SdlGameController*) = nullptr;
  SdlGameController* (*SDL_GameControllerFromInstanceID)(int32_t) = nullptr;
  int (*SDL_GameControllerAddMappingsFromFile)(const char*) = nullptr;
  int (*SDL_GameControllerAddMappingsFromRW)(SdlRWops*, int) = nullptr;
  SdlRWops* (*SDL_RWFromFile)(const char*, const char*) = nullptr;
  uint32_t (*SDL_OpenAudioDevice)(const char*, int, const SdlAudioSpec*, SdlAudioSpec*, int) =
      nullptr;
  void (*SDL_PauseAudioDevice)(uint32_t, int) = nullptr;
  void (*SDL_CloseAudioDevice)(uint32_t) = nullptr;
  int (*SDL_GL_SetAttribute)(int, int) = nullptr;
  SdlGlContextHandle (*SDL_GL_CreateContext)(SdlWindow*) = nullptr;
  void (*SDL_GL_DeleteContext)(SdlGlContextHandle) = nullptr;
  int (*SDL_GL_MakeCurrent)(SdlWindow*, SdlGlContextHandle) = nullptr;
  void (*SDL_GL_SwapWindow)(SdlWindow*) = nullptr;
  void* (*SDL_GL_GetProcAddress)(const char*) = nullptr;
  void (*SDL_GL_GetDrawableSize)(SdlWindow*, int*, int*) = nullptr;
  void (*SDL_GetWindowSize)(SdlWindow*, int*, int*) = nullptr;
  int (*SDL_GL_SetSwapInterval)(int) = nullptr;

  int32_t wheel = 0;
  bool audio_initialised = false;
  bool no_gamepad = false;
  bool nintendo_buttons = false;
  bool swap_shoulders = false;
  bool controller_available = false;

  SdlHost host{};
};

// None when headless, when SDL2 cannot be loaded, lacks a required entry point or does not
// initialise; the caller then runs on without a platform layer.
std::unique_ptr<SdlPlatform> load_sdl(bool headless, uint32_t gamepad_flags,
                                      const SdlHost& host = default_sdl_host());
std::unique_ptr<SdlPlatform> load_sdl(const SdlOptions& options,
                                      const SdlHost& host = default_sdl_host());

struct CreatedWindow {
  bool created = false;
  SdlWindow* window = nullptr;
};

CreatedWindow create_window(SdlPlatform& platform, const std::string& title, int32_t width,
                            int32_t height, bool fullscreen);

// Forgets the window and destroys it (even when it was not ours). GL contexts stay.
void unregister_gl_context(SdlPlatform& platform, SdlWindow* window);

class SdlGlSurface final : public GlSurface {
 public:
  SdlGlSurface(void (*swap_window)(SdlWindow*), SdlWindow* window,
               void (*get_drawable_size)(SdlWindow*, int*, int*),
               void (*get_window_size)(SdlWindow*, int*, int*), int32_t creation_width,
               int32_t creation_height)
      : swap_window_(swap_window),
        window_(window),
        get_drawable_size_(get_drawable_size),
        get_window_size_(get_window_size),
        creation_width_(creation_width),
        creation_height_(creation_height) {}

  std::pair<uint32_t, uint32_t> drawable_size() const override;
  void swap_buffers() override;

 private:
  void (*swap_window_)(SdlWindow*);
  SdlWindow* window_;
  void (*get_drawable_size_)(SdlWindow*, int*, int*);
  void (*get_window_size_)(SdlWindow*, int*, int*);
  int32_t creation_width_;
  int32_t creation_height_;
};

struct GlContextInit {
  GlProcLookup get_proc_address = nullptr;
  std::unique_ptr<GlSurface> surface;
};

// An OpenGL ES 3.0 context for the window, made current with swap interval 1.
std::optional<GlContextInit> create_gl_context(SdlPlatform& platform, SdlWindow* window);

void open_first_controller(SdlPlatform& platform);
// SDL_GAMECONTROLLERCONFIG_FILE first, then gamecontrollerdb.txt in the working directory.
void load_controller_db(SdlPlatform& platform);
void load_controller_mappings(SdlPlatform& platform, const std::string& path);

// The sound part hands SDL2 a boxed shared mixer reference; this releases it.
struct Mixer;
void drop_audio_userdata(std::shared_ptr<Mixer>* userdata);

// One "[kavrin-audio] alsa=..." line on stderr per open ALSA PCM substream.
void report_alsa_params();
// The same over another /proc/asound tree and stream.
void report_alsa_params(const std::string& asound_root, std::FILE* out);

}  // namespace kavrin
