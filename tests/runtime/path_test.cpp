#include "runtime/win32/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test: the listing cache is process-wide, so tests never share paths.
class GameDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavrin-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    game_ = root_ + "/game";
    fs::create_directory(game_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void touch(const std::string& rel) {
    fs::path p = fs::path(game_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string at(const std::string& rel) const { return game_ + "/" + rel; }

  std::string root_;
  std::string game_;
};

TEST_F(GameDir, ResolvesDriveUncAndRelativeFormsCaseInsensitively) {
  touch("Data/Movie.BIK");
  touch("textures/LEVEL1/Wall.DDS");
  touch("readme.TXT");
  fs::create_directory(at("Save"));

  struct Case {
    const char* guest;
    std::string want;
  } cases[] = {
      {"C:\\DATA\\movie.bik", at("Data/Movie.BIK")},
      {"\\\\?\\c:\\data\\MOVIE.bik", at("Data/Movie.BIK")},     /* long-path prefix */
      {"q:/Data//Movie.BIK", at("Data/Movie.BIK")},              /* any drive, '/' */
      {"DATA\\MOVIE.BIK", at("Data/Movie.BIK")},                 /* relative */
      {"\\Textures\\level1\\wall.dds", at("textures/LEVEL1/Wall.DDS")},
      {"C:\\", game_},
      {"", game_},
      {".\\README.txt", at("readme.TXT")},
      {"Save\\..\\readme.txt", at("readme.TXT")},
      {"SAVE\\Slot1.sav", at("Save/Slot1.sav")},                /* new file keeps its case */
      {"A\\B\\c", at("A/B/c")},                                  /* missing middle directory */
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate_guest_path(game_, c.guest), c.want) << c.guest;
  }
  EXPECT_EQ(translate_guest_path(at("Data"), "movie.bik"), at("Data/Movie.BIK"));
}

TEST_F(GameDir, DotDotNeverLeavesTheGameDirectory) {
  touch("b");
  touch("a/b");
  std::ofstream(root_ + "/outside.txt") << "secret";
  fs::create_directory(root_ + "/sibling");

  struct Case {
    const char* guest;
    std::string want;
  } cases[] = {
      {"a\\..\\..\\b", at("b")},
      {"a\\.\\b", at("a/b")},
      {"..\\outside.txt", at("outside.txt")},
      {"C:\\..\\..\\outside.txt", at("outside.txt")},
      {"\\\\?\\C:\\..\\sibling", at("sibling")},
      {"a/../../../../game/b", at("game/b")},
      {"..", game_},
      {"..\\..\\..", game_},
  };
  for (const Case& c : cases) {
    std::string got = translate_guest_path(game_, c.guest);
    EXPECT_EQ(got, c.want) << c.guest;
    EXPECT_EQ(got.find(".."), std::string::npos) << c.guest;
  }
}

TEST_F(GameDir, FallsBackToTheDataSubdirectory) {
  touch("data/x.tex");
  touch("data/Sub/Y.tex");
  touch("data/data/z.tex");

  struct Case {
    const char* guest;
    std::string want;
  } cases[] = {
      {"x.tex", at("data/x.tex")},
      {"C:\\X.TEX", at("data/x.tex")},
      {"sub\\y.TEX", at("data/Sub/Y.tex")},
      {"missing.tex", at("missing.tex")},        /* neither exists: the first result */
      {"DATA\\z.tex", at("data/z.tex")},         /* never a second "data" */
      {"Data", at("data")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate_guest_path(game_, c.guest), c.want) << c.guest;
  }
}

TEST_F(GameDir, ListingCacheSeesCreateAndDeleteOnlyAfterInvalidation) {
  touch("data/Known.TXT");
  // Neither the exact nor the lower-cased path exists, so this lists data/ and caches it.
  ASSERT_EQ(translate_guest_path(game_, "data\\known.txt"), at("data/Known.TXT"));

  // Created behind the cache's back: not found case-insensitively, exact case still works.
  touch("data/NewFile.TXT");
  EXPECT_EQ(translate_guest_path(game_, "data\\newfile.txt"), at("data/newfile.txt"));
  EXPECT_EQ(translate_guest_path(game_, "data\\NewFile.TXT"), at("data/NewFile.TXT"));
  // Invalidating the created file drops its parent's listing; the spelling of the path does
  // not matter.
  invalidate_path_cache(game_ + "//data/./NewFile.TXT");
  EXPECT_EQ(translate_guest_path(game_, "data\\newfile.txt"), at("data/NewFile.TXT"));

  // Deleted: the stale listing still answers until invalidated.
  fs::remove(at("data/Known.TXT"));
  EXPECT_EQ(translate_guest_path(game_, "data\\known.txt"), at("data/Known.TXT"));
  invalidate_path_cache(at("data/Known.TXT"));
  EXPECT_EQ(translate_guest_path(game_, "data\\known.txt"), at("data/known.txt"));

  // A directory invalidated by its own path (trailing separator allowed).
  fs::create_directory(at("data/Maps"));
  invalidate_path_cache(at("data/Maps"));  // as CreateDirectoryA does
  touch("data/Maps/One.map");
  ASSERT_EQ(translate_guest_path(game_, "data\\maps\\one.MAP"), at("data/Maps/One.map"));
  touch("data/Maps/Two.map");
  EXPECT_EQ(translate_guest_path(game_, "data\\maps\\two.MAP"), at("data/Maps/two.MAP"));
  invalidate_path_cache(at("data/Maps/"));
  EXPECT_EQ(translate_guest_path(game_, "data\\maps\\two.MAP"), at("data/Maps/Two.map"));
}

TEST_F(GameDir, InvalidatingEmptyRootOrUnrelatedPathsLeavesOtherListingsCached) {
  touch("data/Kept.TXT");
  ASSERT_EQ(translate_guest_path(game_, "data\\kept.txt"), at("data/Kept.TXT"));
  fs::remove(at("data/Kept.TXT"));
  for (const char* path : {"", "/", "relative", "/no/such/dir/", "data"}) invalidate_path_cache(path);
  // The stale listing of data/ still answers: none of those paths named it.
  EXPECT_EQ(translate_guest_path(game_, "data\\kept.txt"), at("data/Kept.TXT"));
}

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.*", "readme", false},  /* *.* needs a dot */
      {"*.*", "readme.txt", true},
      {"*", "anything.bin", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"A?C", "abc", true},      /* case-insensitive */
      {"a?c", "ac", false},      /* '?' is exactly one byte */
      {"a*c*e", "abcde", true},
      {"a*c*e", "ace", true},
      {"a*c*e", "acd", false},
      {"*.BIK", "intro.bik", true},
      {"save??.dat", "SAVE01.DAT", true},
      {"save??.dat", "save1.dat", false},
      {"*a", "banana", true},    /* backtracks to the last star */
      {"**x", "x", true},
      {"abc*", "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace kavrin
