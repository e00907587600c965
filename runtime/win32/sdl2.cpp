// The SDL2 platform layer, loaded at run time: windows, GL contexts and audio.
#include "runtime/win32/sdl2.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/environment.h"
#include "core/utf8.h"
#include "runtime/threads.h"

namespace kavrin {
namespace {

// Opens SDL2 at run time and wraps it in an SdlPlatform, a table of function pointers plus the
// windows, GL contexts and controller made through it. Library access goes through an SdlHost, so
// opening, symbol lookup and CPU pinning can be replaced. Loading binds the required entry points,
// starts video, binds the optional ones, and only then marks the platform as loaded. Window and
// context creation record what they make, and the destructor undoes it before closing the library.
void* default_open(const char* soname) { return dlopen(soname, RTLD_LAZY | RTLD_GLOBAL); }

// Symbols already present in the process win over the opened library's, so an SDL2 that is linked
// in or preloaded is used. A null library leaves just that first search.
void* default_symbol(void* library, const char* name) {
  if (void* found = dlsym(RTLD_DEFAULT, name)) return found;
  return library ? dlsym(library, name) : nullptr;
}

void default_close(void* library) { dlclose(library); }

// Fills empty pin hooks in load_sdl, so HelperPin can call both without testing them.
void no_pin() {}

// Binds one entry point into a typed function pointer.
template <typename F>
void bind(const SdlHost& host, void* library, const char* name, F& slot) {
  // A symbol that is not found leaves the slot null; that null is how the rest of the code tells
  // that an entry point is absent.
  slot = reinterpret_cast<F>(host.symbol(library, name));
}

// Helper CPUs for the span of an SDL2 call that may start library threads; back to the main
// CPU on every path.
class HelperPin {
 public:
  explicit HelperPin(const SdlHost& host) : host_(host) { host_.pin_helper(); }
  ~HelperPin() { host_.pin_main(); }
  HelperPin(const HelperPin&) = delete;
  HelperPin& operator=(const HelperPin&) = delete;

 private:
  // A reference, so the host must outlive the pin; both of its pin hooks must be set.
  const SdlHost& host_;
};

// stat follows symbolic links, so a link to a file passes while a directory does not.
bool is_regular_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Example: "\t 1024 \n" has its first kept character at 2 and its last at 5, giving the 4
// characters "1024". Text of nothing but white space gives an empty string.
std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Directory entries other than "." and "..", sorted so reports come out in a stable order.
std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Packs the three switches into the one word that the other load_sdl overload takes apart again.
uint32_t SdlOptions::gamepad_flags() const {
  return (no_gamepad ? kGamepadFlagNoGamepad : 0) |
         (nintendo_buttons ? kGamepadFlagNintendoButtons : 0) |
         (swap_shoulders ? kGamepadFlagSwapShoulders : 0);
}

namespace {
// While set, replaces the built-in host for each later default_sdl_host call; platforms already
// loaded keep their own copy.
std::optional<SdlHost> g_host_override;
}  // namespace

SdlHost default_sdl_host() {
  if (g_host_override) return *g_host_override;
  return SdlHost{default_open, default_symbol, default_close, pin_helper_thread, pin_main_thread};
}

// Copies `*host`, so the caller's object may go away afterwards; null brings back the built-in
// host.
void set_default_sdl_host(const SdlHost* host) {
  if (host) {
    g_host_override = *host;
  } else {
    g_host_override.reset();
  }
}

std::unique_ptr<SdlPlatform> load_sdl(const SdlOptions& options, const SdlHost& host) {
  return load_sdl(options.headless, options.gamepad_flags(), host);
}

namespace {

// The first SDL2 library the host can open; null when none.
void* open_sdl_library(const SdlHost& host) {
  // The order of kSdlSonames is the order of preference: the search ends at the first that opens.
  for (const char* soname : kSdlSonames) {
    if (void* library = host.open(soname)) return library;
  }
  return nullptr;
}

// The entry points without which no window can be had, and SDL_Init; false when one is missing.
bool bind_required(const SdlHost& host, void* library, SdlPlatform& platform, int (*&sdl_init)(uint32_t)) {
  // SDL_Init goes to the caller's variable rather than the platform, as only start-up needs it.
  // All slots are bound before the test, so a false result leaves some of them filled.
  SdlPlatform* p = &platform;
  bind(host, library, "SDL_Init", sdl_init);
  bind(host, library, "SDL_QuitSubSystem", p->SDL_QuitSubSystem);
  bind(host, library, "SDL_CreateWindow", p->SDL_CreateWindow);
  bind(host, library, "SDL_DestroyWindow", p->SDL_DestroyWindow);
  bind(host, library, "SDL_ShowWindow", p->SDL_ShowWindow);
  bind(host, library, "SDL_HideWindow", p->SDL_HideWindow);
  bind(host, library, "SDL_ShowCursor", p->SDL_ShowCursor);
  bind(host, library, "SDL_PollEvent", p->SDL_PollEvent);
  return sdl_init && p->SDL_QuitSubSystem && p->SDL_CreateWindow && p->SDL_DestroyWindow && p->SDL_ShowWindow &&
         p->SDL_HideWindow && p->SDL_ShowCursor && p->SDL_PollEvent;
}

// Starts video, with game controllers unless told not to or unavailable, on a helper CPU: whether
// controllers came up; none, the library closed, when video does not start.
std::optional<bool> init_sdl(const SdlHost& host, void* library, const SdlPlatform& p, int (*sdl_init)(uint32_t),
                             bool no_gamepad) {
  // Lives to the end of the function, so the retries and the closing of the library also happen on
  // the helper CPUs.
  HelperPin pin(host);
  // A contained false is success without controllers; an empty optional is failure, and by then
  // the library is closed.
  const auto video_only = [&]() -> std::optional<bool> {
    if (sdl_init(sdl::kInitVideo) == 0) return false;
    host.close(library);
    return std::nullopt;
  };
  if (no_gamepad) return video_only();
  if (sdl_init(sdl::kInitVideo | sdl::kInitGameController) == 0) return true;
  // Tests whether the optional holds a value, not the value: video alone having started counts as
  // success here.
  if (!video_only()) return std::nullopt;
  // Asks for controllers once more on their own. A refusal costs only the controllers, because
  // video is already running.
  return p.SDL_InitSubSystem && p.SDL_InitSubSystem(sdl::kInitGameController) == 0;
}

// Input, audio and GL entry points; any may be missing.
void bind_optional(const SdlHost& host, void* library, SdlPlatform& platform) {
  // Null slots are allowed here, so code using one of these entry points has to test it first.
  SdlPlatform* p = &platform;
  bind(host, library, "SDL_PumpEvents", p->SDL_PumpEvents);
  bind(host, library, "SDL_GetKeyboardState", p->SDL_GetKeyboardState);
  bind(host, library, "SDL_GetRelativeMouseState", p->SDL_GetRelativeMouseState);
  bind(host, library, "SDL_GetMouseState", p->SDL_GetMouseState);
  bind(host, library, "SDL_NumJoysticks", p->SDL_NumJoysticks);
  bind(host, library, "SDL_IsGameController", p->SDL_IsGameController);
  bind(host, library, "SDL_GameControllerOpen", p->SDL_GameControllerOpen);
  bind(host, library, "SDL_GameControllerClose", p->SDL_GameControllerClose);
  bind(host, library, "SDL_GameControllerUpdate", p->SDL_GameControllerUpdate);
  bind(host, library, "SDL_GameControllerGetButton", p->SDL_GameControllerGetButton);
  bind(host, library, "SDL_GameControllerGetAxis", p->SDL_GameControllerGetAxis);
  bind(host, library, "SDL_GameControllerRumble", p->SDL_GameControllerRumble);
  bind(host, library, "SDL_GameControllerName", p->SDL_GameControllerName);
  bind(host, library, "SDL_GameControllerFromInstanceID", p->SDL_GameControllerFromInstanceID);
  bind(host, library, "SDL_GameControllerAddMappingsFromFile",
       p->SDL_GameControllerAddMappingsFromFile);
  bind(host, library, "SDL_GameControllerAddMappingsFromRW",
       p->SDL_GameControllerAddMappingsFromRW);
  bind(host, library, "SDL_RWFromFile", p->SDL_RWFromFile);
  bind(host, library, "SDL_OpenAudioDevice", p->SDL_OpenAudioDevice);
  bind(host, library, "SDL_PauseAudioDevice", p->SDL_PauseAudioDevice);
  bind(host, library, "SDL_CloseAudioDevice", p->SDL_CloseAudioDevice);
  bind(host, library, "SDL_GL_SetAttribute", p->SDL_GL_SetAttribute);
  bind(host, library, "SDL_GL_CreateContext", p->SDL_GL_CreateContext);
  bind(host, library, "SDL_GL_DeleteContext", p->SDL_GL_DeleteContext);
  bind(host, library, "SDL_GL_MakeCurrent", p->SDL_GL_MakeCurrent);
  bind(host, library, "SDL_GL_SwapWindow", p->SDL_GL_SwapWindow);
  bind(host, library, "SDL_GL_GetProcAddress", p->SDL_GL_GetProcAddress);
  bind(host, library, "SDL_GL_GetDrawableSize", p->SDL_GL_GetDrawableSize);
  bind(host, library, "SDL_GetWindowSize", p->SDL_GetWindowSize);
  bind(host, library, "SDL_GL_SetSwapInterval", p->SDL_GL_SetSwapInterval);
}

}  // namespace

// Returns null when headless, when no library opens, when a required symbol is absent or when
// video does not start. The guest can then still run without a host window layer.
std::unique_ptr<SdlPlatform> load_sdl(bool headless, uint32_t gamepad_flags,
                                      const SdlHost& host_in) {
  if (headless) return nullptr;
  // A private copy, because the empty pin hooks are filled in below and the caller's host is
  // const.
  SdlHost host = host_in;
  if (!host.pin_helper) host.pin_helper = no_pin;
  if (!host.pin_main) host.pin_main = no_pin;

  void* library = open_sdl_library(host);
  if (!library) return nullptr;
  // Until `library` is set, destroying this object does nothing, so the early returns must close
  // the library themselves.
  auto p = std::make_unique<SdlPlatform>();
  int (*sdl_init)(uint32_t) = nullptr;
  if (!bind_required(host, library, *p, sdl_init)) {
    host.close(library);
    return nullptr;
  }
  // Bound ahead of the other optional entry points, because init_sdl uses it for the second
  // controller attempt.
  bind(host, library, "SDL_InitSubSystem", p->SDL_InitSubSystem);

  const bool no_gamepad = (gamepad_flags & kGamepadFlagNoGamepad) != 0;
  const std::optional<bool> controller_available = init_sdl(host, library, *p, sdl_init, no_gamepad);
  // No close here: init_sdl has already closed the library on this path.
  if (!controller_available) return nullptr;
  bind_optional(host, library, *p);

  // From here on the destructor owns the clean-up: it shuts the subsystems down and closes the
  // library.
  p->library = library;
  p->host = host;
  p->no_gamepad = no_gamepad;
  p->nintendo_buttons = (gamepad_flags & kGamepadFlagNintendoButtons) != 0;
  p->swap_shoulders = (gamepad_flags & kGamepadFlagSwapShoulders) != 0;
  p->controller_available = *controller_available;

  // Mappings are loaded before the search, since SDL2 recognises a joystick as a game controller
  // only when it has a mapping for it.
  if (*controller_available && !no_gamepad) {
    load_controller_db(*p);
    open_first_controller(*p);
  }
  return p;
}

// Tears down in reverse order of dependence: controller, contexts, windows, subsystems, library.
// Contexts go before the windows they draw to.
SdlPlatform::~SdlPlatform() {
  if (!library) return;  // never finished loading
  if (controller && SDL_GameControllerClose) SDL_GameControllerClose(controller);
  controller = nullptr;
  if (SDL_GL_DeleteContext) {
    for (auto it = gl_contexts.rbegin(); it != gl_contexts.rend(); ++it) SDL_GL_DeleteContext(*it);
  }
  gl_contexts.clear();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) SDL_DestroyWindow(*it);
  windows.clear();
  creation_sizes.clear();
  // Only subsystems that came up are quit. Video has no test, because a platform that finished
  // loading has it running.
  if (audio_initialised) SDL_QuitSubSystem(sdl::kInitAudio);
  if (controller_available) SDL_QuitSubSystem(sdl::kInitGameController);
  SDL_QuitSubSystem(sdl::kInitVideo);
  // Must stay last: the function pointers used above lead into this library.
  host.close(library);
}

// Makes a centred window and records it for the destructor. On failure the result is the default
// CreatedWindow and nothing is recorded.
CreatedWindow create_window(SdlPlatform& p, const std::string& title, int32_t width,
                            int32_t height, bool fullscreen) {
  HelperPin pin(p.host);
  // SDL2 reads these attributes when it creates the window and context, so they come before
  // SDL_CreateWindow: an ES 3.0 context, double buffered, with 24 depth and 8 stencil bits.
  if (p.SDL_GL_SetAttribute) {
    p.SDL_GL_SetAttribute(sdl::kGlContextProfileMask, sdl::kGlContextProfileEs);
    p.SDL_GL_SetAttribute(sdl::kGlContextMajorVersion, 3);
    p.SDL_GL_SetAttribute(sdl::kGlContextMinorVersion, 0);
    p.SDL_GL_SetAttribute(sdl::kGlDoubleBuffer, 1);
    p.SDL_GL_SetAttribute(sdl::kGlDepthSize, 24);
    p.SDL_GL_SetAttribute(sdl::kGlStencilSize, 8);
  }
  // A NUL inside the title would cut it short at c_str(), so such a title is replaced whole.
  const std::string name =
      title.find('\0') == std::string::npos ? title : std::string("kavrin-runtime");
  // A zero or negative size becomes 1, so 0x480 is created as 1x480.
  width = std::max(width, 1);
  height = std::max(height, 1);
  SdlWindow* window =
      p.SDL_CreateWindow(name.c_str(), sdl::kWindowPosCentered, sdl::kWindowPosCentered, width,
                         height, fullscreen ? sdl::kWindowFlagsFullscreen : sdl::kWindowFlags);
  if (!window) return {};
  p.windows.push_back(window);
  // Remembered after clamping; create_gl_context hands it to the surface as the last resort for
  // its size.
  p.creation_sizes[window] = {width, height};
  return {true, window};
}

// Forgets the window and destroys it. Neither gl_windows nor gl_contexts is touched, so it suits
// windows that never got a context; destroy_host_window sees to that.
void unregister_gl_context(SdlPlatform& p, SdlWindow* window) {
  if (!window) return;
  // Fills the gap with the last element instead of shifting: removing A from {A, B, C} leaves {C,
  // B}. An unlisted window is still destroyed below.
  auto it = std::find(p.windows.begin(), p.windows.end(), window);
  if (it != p.windows.end()) {
    *it = p.windows.back();
    p.windows.pop_back();
  }
  p.creation_sizes.erase(window);
  p.SDL_DestroyWindow(window);
}

void destroy_host_window(SdlPlatform& p, SdlWindow* window) {
  if (!window) return;
  // A window with a GL context is only hidden, because the context and its surface still refer to
  // it. It stays in `windows` and is destroyed with the platform.
  if (std::find(p.gl_windows.begin(), p.gl_windows.end(), window) != p.gl_windows.end()) {
    p.SDL_HideWindow(window);
    return;
  }
  unregister_gl_context(p, window);
}

// Makes the context current on the calling thread and leaves it so. An empty result means nothing
// was recorded, and the window is left as it was.
std::optional<GlContextInit> create_gl_context(SdlPlatform& p, SdlWindow* window) {
  HelperPin pin(p.host);
  // Checked up front, so the surface can later call the swap function without a test.
  if (!window || !p.SDL_GL_CreateContext || !p.SDL_GL_MakeCurrent || !p.SDL_GL_SwapWindow ||
      !p.SDL_GL_GetProcAddress) {
    return std::nullopt;
  }
  SdlGlContextHandle context = p.SDL_GL_CreateContext(window);
  if (!context) return std::nullopt;
  if (p.SDL_GL_MakeCurrent(window, context) != 0) {
    if (p.SDL_GL_DeleteContext) p.SDL_GL_DeleteContext(context);
    return std::nullopt;
  }
  // Applies to the current context, hence after SDL_GL_MakeCurrent. A driver may refuse the
  // interval; the context is used all the same.
  if (p.SDL_GL_SetSwapInterval) (void)p.SDL_GL_SetSwapInterval(1);
  p.gl_contexts.push_back(context);
  p.gl_windows.push_back(window);
  // Stays 0x0 for a window that create_window did not record.
  std::pair<int32_t, int32_t> size{0, 0};
  if (auto it = p.creation_sizes.find(window); it != p.creation_sizes.end()) size = it->second;
  GlContextInit init;
  init.get_proc_address = p.SDL_GL_GetProcAddress;
  init.surface = std::make_unique<SdlGlSurface>(p.SDL_GL_SwapWindow, window,
                                                p.SDL_GL_GetDrawableSize, p.SDL_GetWindowSize,
                                                size.first, size.second);
  return init;
}

// Asks for the size in pixels first, then the window size, then falls back to the size at
// creation. An answer counts only when both sides are positive: 800x0 moves on to the next source.
std::pair<uint32_t, uint32_t> SdlGlSurface::drawable_size() const {
  if (get_drawable_size_) {
    int w = 0, h = 0;
    get_drawable_size_(window_, &w, &h);
    if (w > 0 && h > 0) return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  if (get_window_size_) {
    int w = 0, h = 0;
    get_window_size_(window_, &w, &h);
    if (w > 0 && h > 0) return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  // A stored size is never negative (create_window clamps it to at least 1).
  return {static_cast<uint32_t>(std::max(creation_width_, 0)),
          static_cast<uint32_t>(std::max(creation_height_, 0))};
}

void SdlGlSurface::swap_buffers() { swap_window_(window_); }

// Does nothing when a controller is already open, so repeated calls keep the first. A device that
// fails to open is passed over for the next index.
void open_first_controller(SdlPlatform& p) {
  if (p.no_gamepad || p.controller) return;
  if (!p.SDL_NumJoysticks || !p.SDL_IsGameController || !p.SDL_GameControllerOpen) return;
  // SDL2 reports an error as a negative count, which simply skips the loop.
  const int count = p.SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    if (!p.SDL_IsGameController(index)) continue;
    if (SdlGameController* c = p.SDL_GameControllerOpen(index)) {
      p.controller = c;
      return;
    }
  }
}

// Loads the configured file first, then "gamecontrollerdb.txt" from the working directory; both
// are used when both exist. A path that is not a regular file is skipped without a message.
void load_controller_db(SdlPlatform& p) {
  if (std::optional<std::string> file = controller_mappings_file()) {
    if (is_regular_file(file->c_str())) load_controller_mappings(p, *file);
  }
  if (is_regular_file("gamecontrollerdb.txt")) load_controller_mappings(p, "gamecontrollerdb.txt");
}

void load_controller_mappings(SdlPlatform& p, const std::string& path) {
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) return;
  // SDL2's headers define this name as a macro over the RW call, so a library may well not export
  // it; the branch below then does the same work.
  if (p.SDL_GameControllerAddMappingsFromFile) {
    (void)p.SDL_GameControllerAddMappingsFromFile(path.c_str());
    return;
  }
  if (p.SDL_GameControllerAddMappingsFromRW && p.SDL_RWFromFile) {
    // The 1 passed with the stream tells SDL2 to close it, so it is not closed here even when
    // adding fails.
    if (SdlRWops* rw = p.SDL_RWFromFile(path.c_str(), "rb")) {
      (void)p.SDL_GameControllerAddMappingsFromRW(rw, 1);
    }
  }
}

// Deletes the heap-held shared_ptr, which gives up one reference; the Mixer itself goes only if
// that was the last. Null is accepted.
void drop_audio_userdata(std::shared_ptr<Mixer>* userdata) { delete userdata; }

void report_alsa_params() { report_alsa_params("/proc/asound", stderr); }

void report_alsa_params(const std::string& root, std::FILE* out) {
  auto cards = list_dir(root);
  if (!cards) return;
  for (const std::string& card : *cards) {
    if (card.size() < 4 || !starts_with(card, "card")) continue;
    const std::string card_dir = root + "/" + card;
    auto pcms = list_dir(card_dir);
    if (!pcms) continue;
    for (const std::string& pcm : *pcms) {
      if (pcm.size() < 3 || !starts_with(pcm, "pcm")) continue;
      const std::string pcm_dir = card_dir + "/" + pcm;
      auto subs = list_dir(pcm_dir);
      if (!subs) continue;
      for (const std::string& sub : *subs) {
        // Plain files beside the substream directories come through here as well; appending
        // "/hw_params" to them gives a path that does not open.
        const std::string path = pcm_dir + "/" + sub + "/hw_params";
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (in.bad()) continue;
        const std::string text = buffer.str();
        // ALSA writes this single word for a substream nobody has open.
        if (trim(text) == "closed") continue;
        std::string period, buffer_size, rate;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // The offsets are the label lengths, 12, 12 and 5: "rate: 48000 (48000/1)" leaves "48000
          // (48000/1)" after trimming.
          if (starts_with(line, "period_size:")) {
            period = trim(line.substr(12));
          } else if (starts_with(line, "buffer_size:")) {
            buffer_size = trim(line.substr(12));
          } else if (starts_with(line, "rate:")) {
            rate = trim(line.substr(5));
          }
        }
        // A rate alone is not worth a line; one of the two sizes is enough, and the other then
        // prints empty.
        if (period.empty() && buffer_size.empty()) continue;
        std::fprintf(out, "[kavrin-audio] alsa=%s period_size=%s buffer_size=%s rate=%s\n",
                     path.c_str(), period.c_str(), buffer_size.c_str(), rate.c_str());
      }
    }
  }
}

}  // namespace kavrin
