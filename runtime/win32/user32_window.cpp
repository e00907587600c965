// user32 window classes and windows. A window is its client size, its window procedure and a few
// flags; it may own one host window of the SDL2 platform.
#include "runtime/win32/user32_window.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/ascii.h"
#include "runtime/services.h"
#include "runtime/win32/user32_state.h"

namespace kavrin {

// Keeps the guest's window classes and windows as records in UiState, classes by lower-cased name
// and windows by handle. Registration gives a class an atom, and CreateWindowExA accepts the name
// or the atom, copies the class's procedure into a WindowRecord, may make a host window, and sends
// WM_CREATE before it returns. Guest procedures run through call_window_proc and may change these
// maps, so records are looked up again after such a call. Both a refused creation and
// DestroyWindow end in destroy_window_record; the remaining calls mostly read or change single
// record fields.
bool destroy_window_record(UiState& ui, uint32_t hwnd) {
  auto it = ui.windows.find(hwnd);
  if (it == ui.windows.end()) return false;
  // Taken out before the erase, which frees the record that holds the pointer.
  SdlWindow* host = it->second.host;
  ui.windows.erase(it);
  if (ui.platform && host) destroy_host_window(*ui.platform, host);
  // An empty optional equals no handle, so this is harmless when no main window is set. No other
  // window is promoted in its place.
  if (ui.main_window == hwnd) ui.main_window.reset();
  if (ui.focus_window == hwnd) ui.focus_window.reset();
  return true;
}

}  // namespace kavrin

namespace kavrin::user32 {

namespace {

constexpr uint64_t kClassNameLimit = 256;
constexpr uint64_t kTitleLimit = 512;
constexpr int32_t kGwlWndProc = -4;
constexpr int32_t kGwlUserData = -21;
constexpr uint32_t kSwpNoSize = 1;
constexpr uint32_t kCreateStructSize = 48;

// A class-name argument: 0 is no class, up to 0xFFFF an atom, above a pointer to the name.
std::optional<std::string> resolve_class_name(const Call& call, uint32_t value) {
  if (value == 0) return std::nullopt;
  if (value <= 0xFFFF) {
    const auto& atoms = ui_of(call.state()).atoms;
    auto it = atoms.find(static_cast<uint16_t>(value));
    if (it == atoms.end()) return std::nullopt;
    return it->second;
  }
  // Lower-cased just as register_window_class stores it, so "MyWnd" finds the class kept as
  // "mywnd".
  return ascii_lower(call.read_cstr(value, kClassNameLimit));
}

// The pointer holds while other windows are added, but not once this one is erased; do not keep it
// across a call into guest code.
WindowRecord* find_window(const Call& call, uint32_t hwnd) {
  auto& windows = ui_of(call.state()).windows;
  auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : &it->second;
}

// An option's host size: 0 counts as 1, and nothing beyond what SDL takes as a size.
int32_t host_extent(std::optional<uint32_t> option, int32_t fallback) {
  if (!option) return fallback;
  // The upper bound keeps the cast positive: 0xFFFFFFFF becomes 0x7FFFFFFF instead of -1.
  return static_cast<int32_t>(std::clamp<uint32_t>(*option, 1, 0x7FFFFFFF));
}

// Runs the window procedure with a CREATESTRUCTA below the caller's stack, valid for the call.
uint32_t send_create(Call& call, uint32_t proc, uint32_t hwnd, const uint32_t (&fields)[12]) {
  GuestContext& ctx = call.ctx;
  const uint32_t saved_esp = ctx.gpr[kEsp];
  // Leaves room for the 48 bytes and rounds down to a multiple of 4: from 0x10003E, less 0x30 is
  // 0x10000E, which becomes 0x10000C.
  const uint32_t at = (saved_esp - kCreateStructSize) & ~uint32_t{3};
  call.write_bytes(at, fields, kCreateStructSize);
  // With ESP at the structure, whatever the call pushes lands below it and does not overwrite it.
  ctx.gpr[kEsp] = at;
  const uint32_t result = call_window_proc(call, proc, hwnd, kWmCreate, 0, at);
  ctx.gpr[kEsp] = saved_esp;
  return result;
}

}  // namespace

// The arguments go in the order a window procedure declares them, hwnd first. Guest code may
// create or destroy windows during the call, so callers must not rely on a WindowRecord pointer
// obtained before it.
uint32_t call_window_proc(Call& call, uint32_t proc, uint32_t hwnd, uint32_t message, uint32_t wparam,
                          uint32_t lparam) {
  const uint32_t args[] = {hwnd, message, wparam, lparam};
  return checked(call_guest(call.env, call.ctx, proc, args));
}

uint16_t register_window_class(Call& call, uint32_t style, uint32_t window_proc, uint32_t instance,
                               uint32_t class_name) {
  if (class_name == 0) return 0;
  // Below 0x10000 the read fails as unmapped (the null guard).
  const std::string name = ascii_lower(call.read_cstr(class_name, kClassNameLimit));
  UiState& ui = ui_of(call.state());
  // Registering a known name again updates the class in place and keeps its atom. Windows already
  // made keep the procedure they copied at creation.
  if (auto it = ui.classes.find(name); it != ui.classes.end()) {
    it->second.style = style;
    it->second.window_proc = window_proc;
    it->second.instance = instance;
    return it->second.atom;
  }
  const uint16_t atom = ui.next_atom;
  // Wraps from 0xFFFF to 1, because 0 stands for failure here and for no class in
  // resolve_class_name.
  ui.next_atom = ui.next_atom == 0xFFFF ? 1 : static_cast<uint16_t>(ui.next_atom + 1);
  // The two maps go together: atoms leads from the atom to the name, and the class holds the atom,
  // which UnregisterClassA uses to remove both entries.
  ui.classes[name] = WindowClass{name, style, window_proc, instance, atom};
  ui.atoms[atom] = name;
  return atom;
}

// Offsets 0, 4, 16 and 36 are the style, procedure, instance and class name of a 32-bit WNDCLASSA;
// the other fields are not read.
uint32_t RegisterClassA(Call& call, uint32_t lpWndClass) {
  const uint32_t style = call.read_u32(lpWndClass);
  const uint32_t proc = call.read_u32(lpWndClass + 4);
  const uint32_t instance = call.read_u32(lpWndClass + 16);
  const uint32_t name = call.read_u32(lpWndClass + 36);
  return register_window_class(call, style, proc, instance, name);
}

// WNDCLASSEXA starts with its size field, so each offset is 4 more than in RegisterClassA. The
// size itself is not checked.
uint32_t RegisterClassExA(Call& call, uint32_t lpWndClassEx) {
  const uint32_t style = call.read_u32(lpWndClassEx + 4);
  const uint32_t proc = call.read_u32(lpWndClassEx + 8);
  const uint32_t instance = call.read_u32(lpWndClassEx + 20);
  const uint32_t name = call.read_u32(lpWndClassEx + 40);
  return register_window_class(call, style, proc, instance, name);
}

uint32_t UnregisterClassA(Call& call, uint32_t lpClassName, uint32_t) {
  std::optional<std::string> name = resolve_class_name(call, lpClassName);
  if (!name) return 0;
  UiState& ui = ui_of(call.state());
  auto it = ui.classes.find(*name);
  if (it == ui.classes.end()) return 0;
  // The atom is read from the class record, so this has to come before the class is erased.
  // Existing windows of the class are not touched.
  ui.atoms.erase(it->second.atom);
  ui.classes.erase(it);
  return 1;
}

uint32_t CreateWindowExA(Call& call, uint32_t dwExStyle, uint32_t lpClassName, uint32_t lpWindowName,
                         uint32_t dwStyle, int32_t X, int32_t Y, int32_t nWidth, int32_t nHeight,
                         uint32_t hWndParent, uint32_t hMenu, uint32_t hInstance, uint32_t lpParam) {
  UiState& ui = ui_of(call.state());
  const RuntimeOptions& options = options_of(call.state());
  const uint32_t entry_esp = call.ctx.gpr[kEsp];
  // Zero and negative sizes take the default. CW_USEDEFAULT, 0x80000000, is negative as an int32_t
  // and so gives 640.
  const int32_t width = nWidth > 0 ? nWidth : kDefaultWidth;
  const int32_t height = nHeight > 0 ? nHeight : kDefaultHeight;
  // Stays 0 for an unknown class: the window is still made, but gets no WM_CREATE.
  uint32_t proc = 0;
  if (std::optional<std::string> name = resolve_class_name(call, lpClassName)) {
    if (auto it = ui.classes.find(*name); it != ui.classes.end()) proc = it->second.window_proc;
  }
  const std::string title = lpWindowName == 0 ? std::string("kavrin-runtime") : call.read_cstr(lpWindowName, kTitleLimit);

  const uint32_t hwnd = ui.next_hwnd;
  // Advanced before any guest code runs, so a window created inside WM_CREATE gets its own handle:
  // 0x20000, then 0x20004.
  ui.next_hwnd += 4;
  SdlWindow* host = nullptr;
  if (ui.platform) {
    // The size options change only the host window; the record below keeps the size the guest
    // asked for.
    host = create_window(*ui.platform, title, host_extent(options.width, width),
                         host_extent(options.height, height), options.fullscreen)
               .window;
  }
  // Stored before WM_CREATE is sent, so the procedure can already use the handle, for example with
  // GetClientRect.
  ui.windows[hwnd] = WindowRecord{hwnd, host, title, proc, width, height, 0, true};
  if (!ui.main_window) {
    ui.main_window = hwnd;
    ui.focus_window = hwnd;
  }

  const bool trace = options.trace_imports;
  if (proc != 0) {
    if (trace) {
      std::fprintf(stderr, "[user32] CreateWindowExA -> invoking WndProc(0x%08" PRIx32 ", hwnd=0x%08" PRIx32
                   ", WM_CREATE) esp=0x%08" PRIx32 "\n", proc, hwnd, entry_esp);
    }
    // The order is that of CREATESTRUCTA, with height before width and y before x. The sizes are
    // those after defaulting, while X and Y are passed as given.
    const uint32_t fields[12] = {lpParam,
                                 hInstance,
                                 hMenu,
                                 hWndParent,
                                 static_cast<uint32_t>(height),
                                 static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(Y),
                                 static_cast<uint32_t>(X),
                                 dwStyle,
                                 lpWindowName,
                                 lpClassName,
                                 dwExStyle};
    const uint32_t result = send_create(call, proc, hwnd, fields);
    if (trace) std::fprintf(stderr, "[user32] WndProc(WM_CREATE) returned 0x%08" PRIx32 "\n", result);
    // An answer of -1 to WM_CREATE refuses the window. Its record and host window go without a
    // WM_DESTROY, and the handle is not given back.
    if (result == 0xFFFFFFFF) {
      destroy_window_record(ui_of(call.state()), hwnd);
      return 0;
    }
  }
  if (trace) std::fprintf(stderr, "[user32] CreateWindowExA returning hwnd=0x%08" PRIx32 "\n", hwnd);
  return hwnd;
}

uint32_t DestroyWindow(Call& call, uint32_t hWnd) {
  // WM_DESTROY is sent while the record still exists, so the procedure can still query its window.
  if (WindowRecord* w = find_window(call, hWnd); w && w->window_proc != 0) {
    (void)call_window_proc(call, w->window_proc, hWnd, kWmDestroy, 0, 0);
  }
  // The procedure may have destroyed the window itself: the record is looked up again.
  return destroy_window_record(ui_of(call.state()), hWnd) ? 1 : 0;
}

uint32_t ShowWindow(Call& call, uint32_t hWnd, uint32_t nCmdShow) {
  WindowRecord* w = find_window(call, hWnd);
  if (!w) return 0;
  const bool was_visible = w->visible;
  // Zero hides and any other command shows. The flag is kept even without a host window, so the
  // returned earlier state stays right headless.
  w->visible = nCmdShow != 0;
  SdlPlatform* platform = ui_of(call.state()).platform.get();
  if (platform && w->host) {
    if (w->visible) {
      platform->SDL_ShowWindow(w->host);
    } else {
      platform->SDL_HideWindow(w->host);
    }
  }
  return was_visible ? 1 : 0;
}

uint32_t SetFocus(Call& call, uint32_t hWnd) {
  UiState& ui = ui_of(call.state());
  const uint32_t previous = ui.focus_window.value_or(0);
  // An unknown handle, 0 included, leaves the focus where it was; the previous one is returned
  // either way.
  if (find_window(call, hWnd)) ui.focus_window = hWnd;
  return previous;
}

uint32_t SetForegroundWindow(Call& call, uint32_t hWnd) {
  if (!find_window(call, hWnd)) return 0;
  // The main window also receives host input and supplies the size in GetSystemMetrics, so this
  // call redirects both.
  ui_of(call.state()).main_window = hWnd;
  return 1;
}

namespace {

// Grows or shrinks the size the game sees; the host window keeps its own.
uint32_t resize_window(const Call& call, uint32_t hwnd, int32_t width, int32_t height) {
  WindowRecord* w = find_window(call, hwnd);
  if (!w) return 0;
  // Each side is taken only when positive: 800 by 0 on a 640 x 480 window gives 800 x 480.
  if (width > 0) w->width = width;
  if (height > 0) w->height = height;
  return 1;
}

}  // namespace

uint32_t MoveWindow(Call& call, uint32_t hWnd, int32_t, int32_t, int32_t nWidth, int32_t nHeight, uint32_t) {
  return resize_window(call, hWnd, nWidth, nHeight);
}

uint32_t SetWindowPos(Call& call, uint32_t hWnd, uint32_t, int32_t, int32_t, int32_t cx, int32_t cy,
                      uint32_t uFlags) {
  // With this flag cx and cy carry no size and must not reach the record; the answer only tells
  // whether the window exists.
  if (uFlags & kSwpNoSize) return find_window(call, hWnd) ? 1 : 0;
  return resize_window(call, hWnd, cx, cy);
}

uint32_t GetForegroundWindow(Call& call) { return ui_of(call.state()).main_window.value_or(0); }

uint32_t GetClientRect(Call& call, uint32_t hWnd, uint32_t lpRect) {
  WindowRecord* w = find_window(call, hWnd);
  if (!w) return 0;
  // Left, top, right, bottom. The origin is 0, 0 because a record has no position, which also lets
  // the table serve GetWindowRect from here.
  const int32_t rect[4] = {0, 0, w->width, w->height};
  call.write_bytes(lpRect, rect, sizeof rect);
  return 1;
}

// Windows have no frame: the rectangle stays as it is.
uint32_t AdjustWindowRect(Call&, uint32_t, uint32_t, uint32_t) { return 1; }
uint32_t AdjustWindowRectEx(Call&, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }

uint32_t SetWindowLongA(Call& call, uint32_t hWnd, int32_t nIndex, uint32_t dwNewLong) {
  WindowRecord* w = find_window(call, hWnd);
  if (!w) return 0;
  // Index -21 picks user_data and -4 the window procedure; others answer 0 and change nothing. A
  // new procedure applies to this window from its next message, and the class keeps its own.
  uint32_t* field = nIndex == kGwlUserData ? &w->user_data : nIndex == kGwlWndProc ? &w->window_proc : nullptr;
  if (!field) return 0;
  return std::exchange(*field, dwNewLong);
}

// A 0 can mean an unknown window, an index not kept, or a stored 0.
uint32_t GetWindowLongA(Call& call, uint32_t hWnd, int32_t nIndex) {
  WindowRecord* w = find_window(call, hWnd);
  if (!w) return 0;
  if (nIndex == kGwlUserData) return w->user_data;
  if (nIndex == kGwlWndProc) return w->window_proc;
  return 0;
}

}  // namespace kavrin::user32
