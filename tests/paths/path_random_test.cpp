// Seeded random guest paths through the path rule: no translation leaves the game directory,
// whatever the spelling of the game directory itself. Built for the sanitizer run as well.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/win32/path.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// Lexical normal form: absolute, "." and ".." applied, no trailing separator.
std::string normal(const std::string& path) {
  // absolute() resolves against the current working directory, so a relative path means the right
  // thing only while the directory it was translated under is still current. Symlinks are not
  // resolved.
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

bool inside(const std::string& path, const std::string& dir) {
  std::string p = normal(path), d = normal(dir);
  // Normalizing keeps a final slash, so "/t/game/" would turn d + "/" into a prefix with two
  // slashes that matches nothing.
  if (!d.empty() && d.back() == '/') d.pop_back();
  if (!p.empty() && p.back() == '/') p.pop_back();
  // The added slash makes the match stop at a component boundary: "/t/game2" is not inside
  // "/t/game".
  return p == d || p.rfind(d + "/", 0) == 0;
}

std::string random_guest_path(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "..", ".", "", "a", "A", "data", "Data", "sub", "x.txt", "C:", "d:", "\\\\?\\", "\xff\xfe", "...", "..\\..",
      "\\\\host\\share", "/etc", "..a", "a..", " ..", ".. "};
  // The empty separator glues pieces together, so ".." and "a" can also give "..a".
  static const std::vector<std::string> seps = {"\\", "/", "\\\\", "//", ""};
  std::string out;
  const int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < n; ++i) {
    out += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    out += seps[std::uniform_int_distribution<size_t>(0, seps.size() - 1)(rng)];
  }
  return out;
}

TEST(PathConfinement, RandomGuestPathsNeverLeaveTheGameDirectory) {
  // mkdtemp replaces the X's in the buffer itself, so tmpl names the real directory only after
  // this call.
  std::string tmpl = (fs::temp_directory_path() / "kavrin-paths-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  const std::string game = root + "/game";
  fs::create_directories(game + "/Data/Sub");
  fs::create_directories(game + "/a");
  std::ofstream(game + "/Data/x.txt") << "x";
  std::ofstream(root + "/x.txt") << "outside";
  const fs::path saved = fs::current_path();
  fs::current_path(root);
  // The game directory as the command line may give it: absolute, relative, ".", with a "/".
  struct Spelling {
    std::string game_dir;
    std::string cwd;  // the process's working directory for it
  } spellings[] = {{game, root}, {"game", root}, {"game/", root}, {"./game//", root}, {".", game}, {"./", game}};
  // One generator with a fixed seed runs through all the spellings, so a failure repeats. Changing
  // the pieces or the loop counts shifts the paths that follow.
  std::mt19937 rng(20261214);
  for (const Spelling& s : spellings) {
    fs::current_path(s.cwd);
    const std::string sub = s.game_dir + (s.game_dir.back() == '/' ? "" : "/") + "Data/Sub";
    for (const std::string& current : {s.game_dir, sub}) {
      for (int i = 0; i < 600; ++i) {
        const std::string guest = random_guest_path(rng);
        const std::string host = guest_to_host_path(s.game_dir, current, guest);
        ASSERT_TRUE(inside(host, s.game_dir)) << "game dir '" << s.game_dir << "', current '" << current
                                              << "', guest '" << guest << "' -> '" << host << "'";
        // Nothing in the host path itself climbs.
        for (const auto& part : fs::path(host)) ASSERT_NE(part, "..") << guest << " -> " << host;
        // The way back must start at the drive root and keep no ".." between two separators.
        const std::string back = host_to_guest_path(host, s.game_dir);
        ASSERT_EQ(back.rfind("C:\\", 0), 0u);
        ASSERT_EQ(back.find("\\..\\"), std::string::npos) << back;
      }
    }
  }
  // The last spellings run inside the game directory, so the process has to leave it before the
  // tree is deleted.
  fs::current_path(saved);
  fs::remove_all(root);
}

// "/other/y" lies outside "/g" and keeps its whole path under C:\. The byte FF is not valid UTF-8
// and comes back as U+FFFD, the bytes EF BF BD.
TEST(PathConfinement, GuestFormOfHostPaths) {
  struct {
    const char* host;
    const char* game;
    const char* guest;
  } cases[] = {{"/g", "/g", "C:\\"},           {"/g/Data/x", "/g", "C:\\Data\\x"}, {"/g/./Data//x/", "/g/", "C:\\Data\\x"},
               {"./Data", ".", "C:\\Data"},     {"/other/y", "/g", "C:\\other\\y"}, {"/g/a\xff", "/g", "C:\\a\xef\xbf\xbd"}};
  for (auto& c : cases) EXPECT_EQ(host_to_guest_path(c.host, c.game), c.guest) << c.host;
}

}  // namespace
}  // namespace kavrin
