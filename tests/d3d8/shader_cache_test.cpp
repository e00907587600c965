/*
 * Pins the shader cache's file format, recipe keys, in-memory store and file handling.
 * golden_cache() and golden_image() state the same two entries independently, once through the API
 * and once as bytes, so the serializer and parser are each checked against fixed data and not only
 * against each other. The malformed images are built from header(), token_entry() and
 * with_checksum(), then edited so that one chosen check fails. The mutation test widens this with
 * seeded random edits. The fixture tests work on real files and use forked processes to show that
 * a published file is complete even when writers compete or are killed.
 */
#include "d3d8/shader_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/d3d8/alloc_counter.h"
#include "tests/support/files.h"

#include <csignal>

namespace kavrin::d3d8 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowest byte first, as the file stores its words: 0x875F becomes 5F 87 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// Redoes the checksum of an image whose body was edited.
void reseal(std::vector<uint8_t>& image) {
  // Drops the old checksum, so the image must hold at least 8 bytes; with fewer the unsigned
  // subtraction wraps to a huge size. The new sum covers everything before it, magic included.
  image.resize(image.size() - 8);
  uint64_t sum = fnv1a64(image);
  for (int i = 0; i < 8; ++i) image.push_back(uint8_t(sum >> (8 * i)));
}

// The 8 filler bytes exist only because reseal() strips 8 bytes before it appends the sum.
std::vector<uint8_t> with_checksum(std::vector<uint8_t> body) {
  body.resize(body.size() + 8);
  reseal(body);
  return body;
}

// First entry of golden_image(). A change here needs the matching byte there and a new checksum;
// alpha_func, for instance, is byte 17 of the recipe.
FfpRecipe golden_ffp() {
  FfpRecipe r;
  r.xyzrhw = 1;
  r.texcoord_count = 2;
  r.light_types[0] = 3;
  r.fog_mode = 3;
  r.alpha_func = 5;
  r.stages[0] = FfpStage{4, 2, 1, 2, 2, 0, 1, 1, 2};
  return r;
}

// Leaves pixel_shader empty and vertex_stage at its defaults, so the image also covers a
// zero-length token list and an all-zero nested recipe.
ShaderFields golden_shader() {
  ShaderFields f;
  f.declaration = {0x20000000, 0xFFFFFFFF};
  f.vertex_shader = {0xFFFE0101, 0x0000FFFF};
  f.alpha_func = 7;
  f.fog_mode = 1;
  f.stages[1].color_op = 4;
  f.specular_enable = 1;
  return f;
}

// Each recipe is inserted before its binary is set, because a binary for an absent recipe is
// dropped. The second entry has none, which covers the other value of the binary flag.
ShaderCache golden_cache() {
  ShaderCache c = shader_cache_new();
  c.driver_id = "Mesa|3";
  EXPECT_TRUE(shader_cache_insert(c, golden_ffp()));
  shader_cache_set_binary(c, golden_ffp(), ProgramBinary{0x875F, {0xDE, 0xAD}});
  EXPECT_TRUE(shader_cache_insert(c, golden_shader()));
  return c;
}

// The file image of golden_cache(), laid out by hand; checksum computed separately.
std::vector<uint8_t> golden_image() {
  // Magic, version 4, entry count 2 and driver id length 6, then the id itself without a
  // terminator: 22 bytes before the first entry.
  std::vector<uint8_t> out = {'K', 'V', 'S', 'C', 4, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 'M', 'e', 's', 'a', '|', '3'};
  std::vector<uint8_t> ffp = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 5, 4, 2, 1, 2, 2, 0, 1, 1, 2};
  // 18 leading bytes plus four stages of 9 bytes make 54; the stages not listed are zero.
  ffp.resize(54, 0);
  out.push_back(0);
  append(out, ffp);
  // A flag byte of 1 announces a binary: a four-byte format, a four-byte length of 2, then the
  // bytes.
  append(out, {1, 0x5F, 0x87, 0, 0, 2, 0, 0, 0, 0xDE, 0xAD});
  out.push_back(1);
  // Each token list is a word count followed by its words, so the empty pixel shader further down
  // takes just four zero bytes.
  append(out, {2, 0, 0, 0, 0, 0, 0, 0x20, 0xFF, 0xFF, 0xFF, 0xFF});
  append(out, {2, 0, 0, 0, 0x01, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0});
  append(out, {0, 0, 0, 0});
  append(out, {7, 1});
  std::vector<uint8_t> stages(36, 0);
  // Stages are 9 bytes each, so byte 9 is the first byte of stage 1, its color_op.
  stages[9] = 4;
  append(out, stages);
  out.push_back(1);
  append(out, std::vector<uint8_t>(54, 0));
  out.push_back(0);
  append(out, {0xFF, 0x74, 0xE1, 0xB7, 0x14, 0x6C, 0xF4, 0xB6});  // 0xB6F46C14B7E174FF
  return out;
}

// With no input the result is the FNV-1a offset basis itself; the other two values catch a wrong
// prime or the xor and multiply steps swapped.
TEST(ShaderCacheFile, ChecksumIsFnv1a64) {
  EXPECT_EQ(fnv1a64({}), 0xCBF29CE484222325ull);
  const uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a64(a), 0xAF63DC4C8601EC8Cull);
  const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(fnv1a64(foobar), 0x85944171F73967E8ull);
}

// Compares the bytes first, so a mistake made alike in writer and parser cannot cancel out.
// Serializing the parsed cache again shows that entry order and the missing binary survive.
TEST(ShaderCacheFile, GoldenImageRoundTrips) {
  auto image = serialize_shader_cache(golden_cache());
  ASSERT_EQ(image, golden_image());
  auto parsed = parse_shader_cache(image);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->driver_id, "Mesa|3");
  ASSERT_EQ(parsed->recipes.size(), 2u);
  EXPECT_EQ(parsed->recipes[0], ShaderRecipe(golden_ffp()));
  EXPECT_EQ(parsed->recipes[1], ShaderRecipe(golden_shader()));
  EXPECT_EQ(parsed->binaries[0], (ProgramBinary{0x875F, {0xDE, 0xAD}}));
  EXPECT_FALSE(parsed->binaries[1]);
  EXPECT_EQ(serialize_shader_cache(*parsed), image);
}

// Four header words and the 8-byte checksum: 4 * 4 + 8 = 24.
TEST(ShaderCacheFile, EmptyCacheIs24Bytes) {
  auto image = serialize_shader_cache(shader_cache_new());
  std::vector<uint8_t> expected = {'K', 'V', 'S', 'C', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0x56, 0xCD, 0xEE, 0xAF, 0x8C, 0xED, 0xE8, 0xF0};
  EXPECT_EQ(image, expected);
  auto parsed = parse_shader_cache(image);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->recipes.empty());
  EXPECT_EQ(parsed->driver_id, "");
}

// Writes the count as given, whether or not that many entries follow, which lets tests claim false
// ones. The result still needs its entries and with_checksum().
std::vector<uint8_t> header(uint32_t version, uint32_t count, const std::string& id) {
  std::vector<uint8_t> out = {'K', 'V', 'S', 'C'};
  append(out, le32(version));
  append(out, le32(count));
  append(out, le32(uint32_t(id.size())));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// One complete token recipe entry without a binary. All the declaration words are really present,
// so a parse failure at a large count comes from the limit and not from running out of bytes.
std::vector<uint8_t> token_entry(uint32_t declaration_count) {
  std::vector<uint8_t> e = {1};
  append(e, le32(declaration_count));
  for (uint32_t i = 0; i < declaration_count; ++i) append(e, le32(i));
  append(e, le32(0));
  append(e, le32(0));
  // After the two empty token lists come 2 bytes for alpha_func and fog_mode, 36 for the stages, 1
  // for specular_enable, 54 for the vertex stage and 1 binary flag.
  e.resize(e.size() + 2 + 36 + 1 + 54 + 1, 0);
  return e;
}

TEST(ShaderCacheFile, ParserChecksInOrderWithExactMessages) {
  auto golden = golden_image();
  // Builds an image of exactly n bytes, checksum included. At 20 the body ends before the driver
  // id length, and at 23 it lacks one byte of it, so both fail while reading that word.
  auto small = [](size_t n) {
    std::vector<uint8_t> b = {'K', 'V', 'S', 'C', 4, 0, 0, 0};
    b.resize(n - 8, 0);
    return with_checksum(b);
  };
  auto bad_version = golden;
  bad_version[4] = 2;  // checksum now wrong too
  auto bad_magic = golden;
  bad_magic[0] = 'X';
  auto id_too_long = with_checksum(header(4, 0, std::string(4097, 'a')));
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  auto id_bad_utf8 = with_checksum(header(4, 0, "\xC3\x28"));
  auto bad_tag = header(4, 1, "");
  bad_tag.push_back(2);
  bad_tag = with_checksum(bad_tag);
  auto trailing = header(4, 0, "");
  trailing.push_back(0);
  trailing = with_checksum(trailing);
  auto huge_binary = header(4, 1, "");
  append(huge_binary, std::vector<uint8_t>(55, 0));
  huge_binary.push_back(1);
  append(huge_binary, le32(1));
  // One byte over the 16 MiB limit with no data behind it: the limit has to be tested before the
  // remaining bytes, or the message would be the EOF one.
  append(huge_binary, le32((16u << 20) + 1));
  huge_binary = with_checksum(huge_binary);
  auto short_binary = header(4, 1, "");
  append(short_binary, std::vector<uint8_t>(55, 0));
  short_binary.push_back(1);
  append(short_binary, le32(1));
  append(short_binary, le32(100));
  short_binary = with_checksum(short_binary);
  auto short_recipe = header(4, 1, "");
  // A tag and only 29 of the recipe's 54 bytes.
  append(short_recipe, std::vector<uint8_t>(30, 0));
  short_recipe = with_checksum(short_recipe);
  auto long_tokens = header(4, 1, "");
  append(long_tokens, token_entry(65537));
  long_tokens = with_checksum(long_tokens);
  auto flipped = golden;
  // Byte 40 is 18 bytes past the entry's tag at 22, which makes it the alpha_func of the first
  // recipe. The stored sum is left alone, so it appears as the expected one in the message.
  flipped[40] ^= 1;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(19, 0), "shader cache too small"},
      {"20 bytes", small(20), "unexpected EOF reading u32 in shader cache"},
      {"23 bytes", small(23), "unexpected EOF reading u32 in shader cache"},
      {"magic", bad_magic, "invalid shader cache magic"},
      {"version before checksum", bad_version, "unsupported shader cache version 2"},
      {"driver id limit", id_too_long, "driver id length 4097 exceeds limit"},
      {"driver id UTF-8", id_bad_utf8, "invalid UTF-8 in shader cache driver id"},
      {"tag", bad_tag, "unknown shader recipe tag 2"},
      {"trailing", trailing, "trailing bytes in shader cache payload"},
      {"binary limit", huge_binary, "program binary length 16777217 exceeds limit"},
      {"binary past end", short_binary, "unexpected EOF reading slice in shader cache"},
      {"recipe past end", short_recipe, "unexpected EOF in shader cache"},
      {"token limit", long_tokens, "shader token array length 65537 exceeds limit"},
  };
  for (const auto& c : cases) {
    auto r = parse_shader_cache(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  auto r = parse_shader_cache(flipped);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("shader cache checksum mismatch: expected 0xb6f46c14b7e174ff, got 0x"));
  // The 32 extra characters are two sums of 16 hex digits, so leading zeros must be kept.
  EXPECT_EQ(r.error().size(), std::string("shader cache checksum mismatch: expected 0x, got 0x").size() + 32);
}

// Starts at 8 because magic and version are checked before the checksum, and stops before the
// stored sum. A changed count or length must also report the mismatch, so the sum is verified
// before those fields are used. With FNV-1a, changing a single byte always changes the result.
TEST(ShaderCacheFile, EveryFlippedBodyByteFailsTheChecksum) {
  auto golden = golden_image();
  for (size_t i = 8; i + 8 < golden.size(); ++i) {
    auto b = golden;
    b[i] ^= 0x40;
    auto r = parse_shader_cache(b);
    ASSERT_FALSE(r) << i;
    EXPECT_THAT(r.error(), StartsWith("shader cache checksum mismatch")) << i;
  }
}

// Counterpart of the 65537 case above: exactly 65536 words must still load.
TEST(ShaderCacheFile, TokenArrayLimitIsInclusive) {
  auto image = header(4, 1, "");
  append(image, token_entry(65536));
  image = with_checksum(image);
  auto r = parse_shader_cache(image);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<ShaderFields>(r->recipes[0]).declaration.size(), 65536u);
}

TEST(ShaderCacheFile, DuplicatesKeepTheFirstBinaryAndFlagsReadAsBooleans) {
  auto image = header(4, 2, "");
  std::vector<uint8_t> ffp(54, 0);
  // Any nonzero flag byte has to read as 1. Otherwise the same state could be stored under several
  // unequal keys.
  ffp[18 + 7] = 2;  // texture_bound of stage 0
  ffp[0] = 9;       // xyzrhw
  // Same recipe twice, differing only in the binary's one byte, so the result shows which entry
  // won.
  for (uint8_t first : {0xA1, 0xB2}) {
    image.push_back(0);
    append(image, ffp);
    image.push_back(1);
    append(image, le32(7));
    append(image, le32(1));
    image.push_back(first);
  }
  image = with_checksum(image);
  auto r = parse_shader_cache(image);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->recipes.size(), 1u);
  const auto& recipe = std::get<FfpRecipe>(r->recipes[0]);
  EXPECT_EQ(recipe.stages[0].texture_bound, 1);
  EXPECT_EQ(recipe.xyzrhw, 1);
  EXPECT_EQ(r->binaries[0], (ProgramBinary{7, {0xA1}}));
}

// One byte over the limit loses the binary but keeps the recipe, while exactly 16 MiB is kept.
// Without this the writer could produce a file that its own parser rejects.
TEST(ShaderCacheFile, OversizedBinaryIsWrittenAsNone) {
  ShaderCache c = shader_cache_new();
  shader_cache_insert(c, golden_ffp());
  shader_cache_set_binary(c, golden_ffp(), ProgramBinary{1, std::vector<uint8_t>((16u << 20) + 1, 7)});
  shader_cache_insert(c, golden_shader());
  shader_cache_set_binary(c, golden_shader(), ProgramBinary{1, std::vector<uint8_t>(16u << 20, 7)});
  auto r = parse_shader_cache(serialize_shader_cache(c));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->binaries[0]);
  ASSERT_TRUE(r->binaries[1]);
  EXPECT_EQ(r->binaries[1]->bytes.size(), 16u << 20);
}

TEST(ShaderCacheFile, HugeClaimedCountsAllocateNothingLarge) {
  auto entries = header(4, 0xFFFFFFFF, "");
  entries.push_back(0);
  append(entries, std::vector<uint8_t>(54, 0));
  entries.push_back(0);
  entries = with_checksum(entries);
  auto tokens = header(4, 1, "");
  tokens.push_back(1);
  append(tokens, le32(65536));
  tokens = with_checksum(tokens);
  test::take_largest_allocation();
  auto a = parse_shader_cache(entries);
  auto b = parse_shader_cache(tokens);
  // Taken before the assertions so that strings they build stay out of the measurement.
  size_t largest = test::take_largest_allocation();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "unexpected EOF in shader cache");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "unexpected EOF reading u32 in shader cache");
  // Reserving the 65536 claimed tokens up front would take 262144 bytes, so this bound shows that
  // storage follows the data present and not the claimed count.
  EXPECT_LT(largest, 4096u);
}

TEST(ShaderRecipeKey, EqualityAndHashCoverEveryField) {
  ShaderFields a = golden_shader();
  ShaderFields prefix = a;
  prefix.declaration.pop_back();
  EXPECT_NE(ShaderRecipe(a), ShaderRecipe(prefix));
  ShaderFields moved = a;  // same tokens, another list
  // Joined end to end, the two lists hold the same words as before, so a hash over the words alone
  // would collide; the list lengths have to count too. The token is copied before pop_back()
  // removes it.
  moved.vertex_shader.insert(moved.vertex_shader.begin(), moved.declaration.back());
  moved.declaration.pop_back();
  EXPECT_NE(ShaderRecipe(a), ShaderRecipe(moved));
  EXPECT_NE(hash_shader_recipe(a), hash_shader_recipe(moved));
  ShaderFields vertex = a;
  vertex.vertex_stage.has_diffuse = 1;
  EXPECT_NE(ShaderRecipe(a), ShaderRecipe(vertex));
  EXPECT_NE(hash_shader_recipe(a), hash_shader_recipe(vertex));
  // Both are default values, so only the kind of recipe can tell them apart, and it has to enter
  // the hash.
  EXPECT_NE(ShaderRecipe(FfpRecipe{}), ShaderRecipe(ShaderFields{}));
  EXPECT_NE(hash_recipe(FfpRecipe{}), hash_recipe(ShaderFields{}));
  ShaderFields copy = a;
  EXPECT_EQ(hash_recipe(copy), hash_recipe(a));
  for (size_t i = 0; i < kFfpRecipeSize; ++i) {
    auto bytes = ffp_recipe_bytes(golden_ffp());
    // Byte 0 turns from 1 into 0x11, so ffp_recipe_from_bytes() must keep raw values; reducing
    // flags to 0 or 1 there would give the golden hash again.
    bytes[i] ^= 0x10;
    EXPECT_NE(hash_ffp_recipe(ffp_recipe_from_bytes(bytes)), hash_ffp_recipe(golden_ffp())) << i;
  }
}

TEST(ShaderRecipeKey, VertexStageDropsWhatOnlyTheFragmentStageReads) {
  FfpRecipe draw = golden_ffp();
  draw.has_diffuse = 1;
  draw.stages[0].texture_transform = 2;
  FfpRecipe v = vertex_stage_recipe(draw);
  EXPECT_EQ(v.alpha_func, 0);
  // Only the seventh and ninth stage values survive. Draws that differ just in the zeroed ones
  // therefore share one vertex stage key.
  EXPECT_EQ(v.stages[0], (FfpStage{0, 0, 0, 0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(v.has_diffuse, 1);
  EXPECT_EQ(v.fog_mode, draw.fog_mode);
  EXPECT_EQ(v.texcoord_count, draw.texcoord_count);
}

// A second insert of the same recipe returns false. set_driver_id() returns true for an unchanged
// id; a new id returns false and drops the binaries, since they are tied to the driver that made
// them, but keeps the recipes for rebuilding.
TEST(ShaderCacheStore, InsertSetBinaryAndDriverChange) {
  ShaderCache c = golden_cache();
  EXPECT_FALSE(shader_cache_insert(c, golden_ffp()));
  shader_cache_set_binary(c, FfpRecipe{}, ProgramBinary{1, {1}});  // not present: dropped
  EXPECT_EQ(c.recipes.size(), 2u);
  EXPECT_TRUE(set_driver_id(c, "Mesa|3"));
  EXPECT_TRUE(c.binaries[0]);
  EXPECT_FALSE(set_driver_id(c, "Other|1"));
  EXPECT_EQ(c.driver_id, "Other|1");
  EXPECT_EQ(c.recipes.size(), 2u);
  EXPECT_FALSE(c.binaries[0]);
}

// Seeded mutations of valid images: bit flips, truncations, huge counts and lengths; half with
// the checksum redone so the parser's later checks run. Each failure must be a listed message.
TEST(ShaderCacheMutation, ParserSurvivesMutatedImages) {
  // Matched as prefixes, because several messages go on with a number or a checksum.
  const std::vector<std::string> messages = {
      "shader cache too small", "invalid shader cache magic", "unsupported shader cache version ",
      "shader cache checksum mismatch: expected 0x", "driver id length ", "invalid UTF-8 in shader cache driver id",
      "unknown shader recipe tag ", "program binary length ", "trailing bytes in shader cache payload",
      "unexpected EOF in shader cache", "unexpected EOF reading u32 in shader cache",
      "unexpected EOF reading slice in shader cache", "shader token array length "};
  std::vector<std::vector<uint8_t>> bases = {golden_image(), serialize_shader_cache(shader_cache_new())};
  {
    // A third base with pixel tokens, a filled vertex stage and a 300-byte binary, giving the
    // edits longer runs to hit than the golden image has.
    ShaderCache c = golden_cache();
    ShaderFields ps;
    ps.pixel_shader = {0xFFFF0101, 0x00000042, 0x800F0000, 0xB0E40000, 0x0000FFFF};
    ps.vertex_stage = golden_ffp();
    shader_cache_insert(c, ps);
    shader_cache_set_binary(c, ps, ProgramBinary{0x875F, std::vector<uint8_t>(300, 0x5A)});
    bases.push_back(serialize_shader_cache(c));
  }
  std::mt19937_64 rng(0x5EEDC0DEull);
  size_t parsed_ok = 0;
  constexpr int kCases = 60000;
  for (int n = 0; n < kCases; ++n) {
    std::vector<uint8_t> b = bases[rng() % bases.size()];
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:
          b.resize(rng() % (b.size() + 1));
          // Keeps the image non-empty, since a later edit takes a remainder by its size.
          if (b.empty()) b.push_back(uint8_t(rng()));
          break;
        case 2: {  // a huge count or length over any aligned-or-not word
          if (b.size() < 4) break;
          size_t at = rng() % (b.size() - 3);
          // Includes the values one past the token, binary and driver id limits, and the largest
          // token count still allowed.
          static constexpr uint32_t kHuge[] = {0xFFFFFFFF, 0x80000000, 65537, 65536, (16u << 20) + 1, 4097};
          auto w = le32(kHuge[rng() % std::size(kHuge)]);
          std::copy(w.begin(), w.end(), b.begin() + ptrdiff_t(at));
          break;
        }
        default:
          b.insert(b.begin() + ptrdiff_t(rng() % (b.size() + 1)), uint8_t(rng()));
          break;
      }
    }
    // Odd cases get a valid sum and reach the checks behind it. The size test also keeps reseal()
    // from subtracting 8 from a smaller size.
    if ((n & 1) && b.size() >= 20) reseal(b);
    auto r = parse_shader_cache(b);
    // A mutated image may still parse, for example after a resealed flip inside a binary's bytes,
    // so success is counted and not treated as an error.
    if (r) {
      ++parsed_ok;
      continue;
    }
    bool listed = false;
    for (const auto& m : messages) listed = listed || r.error().rfind(m, 0) == 0;
    ASSERT_TRUE(listed) << "case " << n << ": " << r.error();
  }
  RecordProperty("parsed", int(parsed_ok));
}

// Each test gets its own folder: ctest runs the tests of this binary in parallel.
class ShaderCacheWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::scratch_dir(std::string("shader-cache-") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = (dir_ / "progs.bin").string();
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, and ElementsAre compares in order.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path dir_;
  std::string path_;
};

// Entries differ in their tokens and in the fill byte of their 4096-byte binaries. One entry takes
// 4467 bytes, so 40 of them give an image of about 178 KB, long enough for an interrupted or mixed
// write to show.
ShaderCache cache_with_id(const std::string& id, size_t entries) {
  ShaderCache c = shader_cache_new();
  c.driver_id = id;
  for (size_t i = 0; i < entries; ++i) {
    ShaderFields f;
    f.pixel_shader.assign(64, uint32_t(i));
    shader_cache_insert(c, f);
    shader_cache_set_binary(c, f, ProgramBinary{0x875F, std::vector<uint8_t>(4096, uint8_t(i))});
  }
  return c;
}

TEST_F(ShaderCacheWriteTest, WritesAtomicallyAndLeavesNoTemporaryFile) {
  auto image = golden_image();
  ASSERT_TRUE(write_shader_cache(path_, image));
  // The second write has to replace an existing file, not just create one.
  ASSERT_TRUE(write_shader_cache(path_, image));
  EXPECT_THAT(listing(), ::testing::ElementsAre("progs.bin"));
  auto loaded = load_shader_cache(path_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->recipes.size(), 2u);
}

// The temporary file sits beside the target and carries the process id, so a missing folder
// already fails at creating it, before any rename.
TEST_F(ShaderCacheWriteTest, MissingFolderNamesTheTemporaryPath) {
  std::string path = (dir_ / "absent" / "progs.bin").string();
  auto r = write_shader_cache(path, golden_image());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write " + path + ".tmp." + std::to_string(getpid()) + ": No such file or directory");
  EXPECT_TRUE(listing().empty());
}

TEST_F(ShaderCacheWriteTest, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  // A regular file cannot be renamed over a directory, so the write of the temporary succeeds and
  // only the last step fails.
  std::filesystem::create_directory(path_);  // a folder where the file would go
  auto r = write_shader_cache(path_, golden_image());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("failed to rename " + path_ + ".tmp." + std::to_string(getpid()) + " to " + path_ + ": "));
  EXPECT_THAT(listing(), ::testing::ElementsAre("progs.bin"));
}

TEST_F(ShaderCacheWriteTest, WhatLiesAtThePathDecidesWhetherItIsRead) {
  std::string fifo = (dir_ / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain blocking open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text = (dir_ / "notes.txt").string();
  test::write_file(text, {'h', 'e', 'l', 'l', 'o', '\n'});
  std::string empty = (dir_ / "empty").string();
  test::write_file(empty, {});
  std::string cache = (dir_ / "cache").string();
  test::write_file(cache, golden_image());
  std::string corrupt = (dir_ / "corrupt").string();
  auto bad = golden_image();
  // Damages only the stored checksum. The file still counts as a Cache, which shows that the kind
  // is decided without verifying the sum, and loading then reports the mismatch.
  bad.back() ^= 1;
  test::write_file(corrupt, bad);
  struct Case {
    std::string path;
    CacheFileKind kind;
  } cases[] = {
      {fifo, CacheFileKind::Foreign},   {text, CacheFileKind::Foreign},
      {dir_.string(), CacheFileKind::Foreign}, {empty, CacheFileKind::Foreign},
      {cache, CacheFileKind::Cache},    {corrupt, CacheFileKind::Cache},
      {(dir_ / "absent").string(), CacheFileKind::Missing},
  };
  for (const auto& c : cases) EXPECT_EQ(read_shader_cache_file(c.path).kind, c.kind) << c.path;
  auto r = load_shader_cache((dir_ / "absent").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to read " + (dir_ / "absent").string() + ": No such file or directory");
  EXPECT_THAT(load_shader_cache(corrupt).error(), StartsWith("shader cache checksum mismatch"));
}

// Two processes publishing different caches to one path: a reader never sees a mix.
TEST_F(ShaderCacheWriteTest, ConcurrentWritersNeverPublishATornFile) {
  auto a = serialize_shader_cache(cache_with_id("first", 40));
  auto b = serialize_shader_cache(cache_with_id("second", 41));
  // Published before the fork so that the reader finds a file from its first pass on.
  ASSERT_TRUE(write_shader_cache(path_, a));
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      const auto& mine = k == 0 ? a : b;
      for (int i = 0; i < 200; ++i)
        if (!write_shader_cache(path_, mine)) _exit(1);
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // process.
      _exit(0);
    }
  }
  int reads = 0;
  bool running = true;
  while (running) {
    auto bytes = test::read_file(path_);
    auto parsed = parse_shader_cache(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(bytes == a || bytes == b);
    ++reads;
    running = false;
    // waitpid gives 0 while a child still runs. Once it has been reaped, later calls fail with -1,
    // which also counts as finished.
    for (pid_t c : children) running = running || waitpid(c, nullptr, WNOHANG) == 0;
  }
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
  }
  auto final_bytes = test::read_file(path_);
  EXPECT_TRUE(final_bytes == a || final_bytes == b);
  EXPECT_THAT(listing(), ::testing::ElementsAre("progs.bin"));
  RecordProperty("reads", reads);
}

TEST_F(ShaderCacheWriteTest, KilledWriterLeavesAParseableFile) {
  auto a = serialize_shader_cache(cache_with_id("first", 200));
  auto b = serialize_shader_cache(cache_with_id("second", 201));
  ASSERT_TRUE(write_shader_cache(path_, a));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Loops until killed, swapping the two images so that the file's content keeps changing. The
      // random sleep lets the signal land at different points of a write.
      for (int i = 0;; ++i) (void)write_shader_cache(path_, i % 2 ? a : b);
    }
    usleep(useconds_t(rng() % 20000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto parsed = load_shader_cache(path_);
    ASSERT_TRUE(parsed) << round << ": " << parsed.error();
    // A killed writer cannot clean up its temporary, whose name ends in the child's process id;
    // remove() just returns false if there is none.
    std::filesystem::remove(path_ + ".tmp." + std::to_string(child));
  }
}

TEST_F(ShaderCacheWriteTest, WriterWritesTheLastJobBeforeStopping) {
  ShaderCacheWriter writer;
  stop_shader_cache_writer(writer);  // never started: returns at once
  auto older = serialize_shader_cache(cache_with_id("older", 3));
  auto newer = serialize_shader_cache(cache_with_id("newer", 3));
  {
    // Held so that both jobs queue before the thread can take one: only the newer is written.
    std::lock_guard lock(writer.mutex);
    // Placed straight into the slot and not through queue_shader_cache_job(), so the next call
    // meets an occupied slot and its job has to win.
    writer.job = ShaderCacheJob{path_, older};
  }
  queue_shader_cache_job(writer, ShaderCacheJob{path_, newer});
  // The file is compared right after this returns, so stopping has to wait until the pending job
  // is on disk. The repeated call must do nothing.
  stop_shader_cache_writer(writer);
  stop_shader_cache_writer(writer);
  EXPECT_EQ(test::read_file(path_), newer);
  EXPECT_FALSE(writer.job);
  // Saving goes on after a stop.
  queue_shader_cache_job(writer, ShaderCacheJob{path_, older});
  stop_shader_cache_writer(writer);
  EXPECT_EQ(test::read_file(path_), older);
}

}  // namespace
}  // namespace kavrin::d3d8
