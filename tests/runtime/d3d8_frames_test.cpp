// Frames drawn by Direct3D 8 programs on the GLES backend (tests/guest/d3d8/*_frame.c), checked
// pixel by pixel against values worked out by hand. The discovered runs use SDL's offscreen
// driver; the Xvfb entry of tests/CMakeLists.txt runs them again on X11, where the window itself
// is read back for the aspect modes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loader.h"
#include "runtime/runtime.h"
#include "runtime/win32/program.h"
#include "tests/runtime/child_probe.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#define KAVRIN_TEST_X11 1
#endif

namespace kavrin {
namespace {

using test::RunOutput;

constexpr uint32_t kClear = 0x336699;

struct Rect {
  int x0, y0, x1, y1;
  uint32_t rgb;
};

// An RGB image, row 0 at the top.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
  void paint(const Rect& r) {
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) px[size_t(y) * width + x] = r.rgb;
  }
};

// A pixel's wanted colour, each channel within `slack` of it.
struct Want {
  uint32_t rgb;
  int slack = 0;
};

bool near(uint32_t got, const Want& w) {
  for (int shift : {0, 8, 16}) {
    const int d = int((got >> shift) & 0xFF) - int((w.rgb >> shift) & 0xFF);
    if (d > w.slack || -d > w.slack) return false;
  }
  return true;
}

// Every pixel for which `want` gives a colour must hold it; the first few differences are named.
std::string differences(const Image& got, const std::function<std::optional<Want>(int, int)>& want) {
  std::ostringstream out;
  int wrong = 0;
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x) {
      auto w = want(x, y);
      if (w && !near(got.at(x, y), *w) && ++wrong <= 6)
        out << "(" << x << "," << y << ") has " << std::hex << got.at(x, y) << " not " << w->rgb << std::dec << "; ";
    }
  if (wrong) out << wrong << " pixels differ";
  return out.str();
}

class D3d8FramePrograms : public test::ScratchDirTest {
 protected:
  // On a real X server when the Xvfb entry asks for it, else SDL's offscreen driver.
  static bool on_x11() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    return std::getenv("DISPLAY") && driver && std::string(driver) == "x11";
  }
  static void window_environment() {
    if (!on_x11()) {
      ::unsetenv("DISPLAY");
      ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    }
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // No JIT under emulation: Mesa's softpipe instead of llvmpipe.
    if (host_aot_arch() == AotArch::AArch64) ::setenv("GALLIUM_DRIVER", "softpipe", 0);
  }
  // The shader cache goes to the scratch directory, not next to the program in the build tree.
  std::vector<std::string> arguments(const std::string& name, std::vector<std::string> extra) const {
    const std::string arch = host_aot_arch() == AotArch::AArch64 ? "aarch64" : "x86_64";
    std::vector<std::string> args = {"kavrin-runtime", std::string(KAVRIN_GUEST_DIR) + "/" + name + ".exe",
                                     std::string(KAVRIN_GUEST_DIR) + "/" + name + "." + arch + ".aot",
                                     "--shader-cache", dir_ + "/progs.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static bool built(const std::vector<std::string>& args) {
    return ::access(args[1].c_str(), R_OK) == 0 && ::access(args[2].c_str(), R_OK) == 0;
  }

  // Runs the program for three presents and reads its dumped frame; an empty reason on success.
  std::string run_frames(const std::string& name, Image& frame) {
    const std::string ppm = dir_ + "/frame.ppm";
    auto args = arguments(name, {"--max-frames", "3", "--dump-frame", ppm});
    if (!built(args)) return "not built";
    RunOutput r = test::output_of_child(dir_, [&] {
      window_environment();
      return runtime_main(args);
    });
    if (r.out.find("GLES3 stats:") == std::string::npos) return "no GLES window here: " + r.out + r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Exit reason: Halt"), std::string::npos) << r.out << r.err;
    const std::string bytes = test::slurp(ppm);
    const std::string header = "P6\n640 480\n255\n";
    EXPECT_EQ(bytes.size(), header.size() + 640 * 480 * 3) << r.out << r.err;
    if (bytes.size() != header.size() + 640 * 480 * 3 || bytes.compare(0, header.size(), header) != 0) {
      ADD_FAILURE() << "no 640x480 frame: " << r.out << r.err;
      return "";
    }
    frame.width = 640;
    frame.height = 480;
    frame.px.resize(640 * 480);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + header.size());
    for (size_t i = 0; i < frame.px.size(); ++i)
      frame.px[i] = uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2];
    return "";
  }
};

TEST_F(D3d8FramePrograms, EveryDrawPathFillsExactlyItsPixels) {
  Image got;
  if (std::string why = run_frames("d3d8_draw_frame", got); !why.empty()) GTEST_SKIP() << why;
  if (got.px.empty()) return;
  // In drawing order; the quads at depth 0.3 come after (over) their neighbours at 0.6.
  const std::vector<Rect> painted = {
      {0, 0, 640, 480, kClear},
      {0, 0, 20, 30, 0x00FF00},          // Clear {-10, -10, 20, 30}
      {30, 0, 50, 10, 0xFFFF00},         // two rectangles in one Clear, one past the corner
      {620, 470, 640, 480, 0xFFFF00},
      {100, 50, 300, 250, 0xFF0000},     // DrawPrimitiveUP, edges at 99.75 and 299.75
      {320, 50, 380, 110, 0x0000FF},     // DrawPrimitive from StartVertex 6
      {400, 50, 460, 110, 0x00FFFF},     // 16-bit indices, BaseVertexIndex 12
      {480, 50, 540, 110, 0x804000},     // 32-bit indices, BaseVertexIndex 16
      {560, 50, 620, 110, 0x408040},     // DrawIndexedPrimitiveUP
      {320, 130, 380, 190, 0x0000C0},    // dynamic buffer, third frame: DISCARD slot
      {400, 130, 460, 190, 0xC0C0C0},    // NOOVERWRITE slots
      {480, 130, 540, 190, 0xC00000},
      {150, 350, 250, 450, 0x654321},    // depth 0.6 drawn after 0.3
      {100, 300, 200, 400, 0x123456},
      {300, 300, 400, 400, 0xABCDEF},    // depth 0.6 drawn before 0.3
      {350, 350, 450, 450, 0xFEDCBA},
  };
  Image want{640, 480, std::vector<uint32_t>(640 * 480)};
  for (const Rect& r : painted) want.paint(r);
  EXPECT_EQ(differences(got, [&](int x, int y) { return std::optional<Want>(Want{want.at(x, y)}); }), "");
}

TEST_F(D3d8FramePrograms, TexturesShowTheirTexelsInEveryFormat) {
  Image got;
  if (std::string why = run_frames("d3d8_tex_frame", got); !why.empty()) GTEST_SKIP() << why;
  if (got.px.empty()) return;
  constexpr uint32_t C = kClear;  // a transparent texel under alpha blending
  // The DXT1 thirds of red and blue: 170 and 85 by the format, but llvmpipe's decoder weighs them
  // 85/256 and truncates (84, 169), so those two entries may be one off.
  constexpr uint32_t kThird1 = 0xAA0055, kThird2 = 0x5500AA;
  struct Tex {
    int x, y, columns;
    std::vector<uint32_t> texels;  // row by row
  };
  const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF;
  const std::vector<Tex> textures = {
      // DXT1: four-colour block red/blue with its thirds, then a three-colour block blue/red.
      {16, 16, 8, {R, B, kThird1, kThird2, B, R, C, C,          //
                   kThird2, kThird1, B, R, C, C, R, B,          //
                   R, R, B, B, B, C, B, C,                        //
                   B, B, R, R, R, B, R, B}},
      {16, 56, 4, std::vector<uint32_t>(16, 0x838141)},  // DXT4, alpha 128 over 0x4204
      {16, 96, 4, {0x112233, 0x8040C0, C, R}},            // A8R8G8B8
      {16, 112, 4, {R, G, B, 0x848284}},                  // R5G6B5
      {16, 128, 4, {R, G, C, 0x848484}},                  // A1R5G5B5
      {16, 144, 4, {R, G, C, 0x112233}},                  // A4R4G4B4
      {16, 160, 4, {0x000000, 0x808080, 0xFFFFFF, 0x333333}},  // L8
      {16, 176, 4, {0x404040, C, 0xC0C0C0, 0x000000}},    // A8L8
      {16, 192, 4, {0x123456, R, G, B}},                  // P8
      {300, 16, 4, std::vector<uint32_t>(8, 0xFF00FF)},   // 32768 x 2, minified through its mipmaps
  };
  // The 256 x 256 level on 64 x 64 pixels: cells 2 to 5 come from the sub-rectangle lock.
  Tex big{200, 16, 8, {}};
  for (int cy = 0; cy < 8; ++cy)
    for (int cx = 0; cx < 8; ++cx) big.texels.push_back(cx >= 2 && cx < 6 && cy >= 2 && cy < 6 ? 0x00FFFF : 0x204060);
  std::vector<Tex> all = textures;
  all.push_back(big);
  Image want{640, 480, std::vector<uint32_t>(640 * 480, 0)};
  std::vector<bool> covered(640 * 480, false);
  for (const Tex& t : all) {
    const int rows = int(t.texels.size()) / t.columns;
    for (int y = t.y; y < t.y + rows * 8; ++y)
      for (int x = t.x; x < t.x + t.columns * 8; ++x) covered[size_t(y) * 640 + x] = true;
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < t.columns; ++i)
        want.px[size_t(t.y + 8 * j + 4) * 640 + t.x + 8 * i + 4] = t.texels[size_t(j) * t.columns + i] | 0x1000000;
  }
  EXPECT_EQ(differences(got,
                        [&](int x, int y) -> std::optional<Want> {
                          const size_t i = size_t(y) * 640 + x;
                          if (want.px[i]) {  // a cell centre
                            const uint32_t rgb = want.px[i] & 0xFFFFFF;
                            return Want{rgb, rgb == kThird1 || rgb == kThird2 ? 1 : 0};
                          }
                          if (!covered[i]) return Want{kClear};
                          return std::nullopt;
                        }),
            "");
}

#ifdef KAVRIN_TEST_X11
// The pixels of the mapped 1000 x 1000 top-level window, through libX11 loaded at run time.
class WindowGrab {
 public:
  WindowGrab() {
    lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    open_ = reinterpret_cast<decltype(open_)>(::dlsym(lib_, "XOpenDisplay"));
    close_ = reinterpret_cast<decltype(close_)>(::dlsym(lib_, "XCloseDisplay"));
    tree_ = reinterpret_cast<decltype(tree_)>(::dlsym(lib_, "XQueryTree"));
    attributes_ = reinterpret_cast<decltype(attributes_)>(::dlsym(lib_, "XGetWindowAttributes"));
    image_ = reinterpret_cast<decltype(image_)>(::dlsym(lib_, "XGetImage"));
    free_ = reinterpret_cast<decltype(free_)>(::dlsym(lib_, "XFree"));
    if (open_ && close_ && tree_ && attributes_ && image_ && free_) display_ = open_(nullptr);
  }
  ~WindowGrab() {
    if (display_) close_(display_);
    if (lib_) ::dlclose(lib_);
  }
  bool ready() const { return display_ != nullptr; }

  // False while no such window is mapped.
  bool grab(Image& out) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!tree_(display_, root, &root, &parent, &children, &count)) return false;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes a;
      if (attributes_(display_, children[i], &a) && a.map_state == IsViewable && a.width == 1000 && a.height == 1000)
        found = children[i];
    }
    if (children) free_(children);
    if (!found) return false;
    XImage* img = image_(display_, found, 0, 0, 1000, 1000, AllPlanes, ZPixmap);
    if (!img) return false;
    out = Image{1000, 1000, std::vector<uint32_t>(1000 * 1000)};
    for (int y = 0; y < 1000; ++y)
      for (int x = 0; x < 1000; ++x) out.px[size_t(y) * 1000 + x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    XDestroyImage(img);
    return true;
  }

 private:
  void* lib_ = nullptr;
  Display* display_ = nullptr;
  Display* (*open_)(const char*) = nullptr;
  int (*close_)(Display*) = nullptr;
  Status (*tree_)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
  Status (*attributes_)(Display*, Window, XWindowAttributes*) = nullptr;
  XImage* (*image_)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
  int (*free_)(void*) = nullptr;
};

TEST_F(D3d8FramePrograms, AspectModesPlaceTheFrameInTheWindow) {
  if (!on_x11()) GTEST_SKIP() << "needs an X server (the Xvfb entry)";
  // Window rows, top first: 16:9 shows the 800 x 600 frame (red over blue) in GL's blit rectangle
  // (0, 218, 1000, 563), i.e. rows 219 to 781; stretch fills the window. Rows near the colour
  // change are filtered and left out.
  struct Case {
    const char* aspect;
    int top, bottom;  // first and last row of the frame
  };
  for (const Case& c : {Case{"16:9", 219, 781}, Case{"stretch", 0, 999}}) {
    SCOPED_TRACE(c.aspect);
    auto args = arguments("d3d8_aspect_frame", {"--aspect", c.aspect});
    if (!built(args)) GTEST_SKIP() << "d3d8_aspect_frame not built";
    const double middle = c.top + (c.bottom - c.top + 1) / 2.0;
    auto want = [&](int, int y) -> std::optional<Want> {
      if (y < c.top || y > c.bottom) return Want{0x000000};
      if (y < middle - 3) return Want{0xFF0000};
      if (y > middle + 3) return Want{0x0000FF};
      return std::nullopt;
    };
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      window_environment();
      _exit(runtime_main(args));
    }
    ASSERT_GT(pid, 0);
    std::string last = "the window never appeared";
    bool ended = false;
    {
      WindowGrab x;
      ASSERT_TRUE(x.ready());
      // Until the presented frame is on screen; the program presents for far longer.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < give_up && !last.empty()) {
        Image shot;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          last = "the program ended: " + test::slurp(dir_ + "/stdout") + test::slurp(dir_ + "/stderr");
          break;
        }
        if (x.grab(shot)) last = differences(shot, want);
        if (!last.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(last, "");
  }
}
#endif

}  // namespace
}  // namespace kavrin
