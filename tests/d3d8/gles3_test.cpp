/*
 * Checks the GLES 3 backend in two layers: the entry-point loader alone over a fake driver, then
 * whole backends on a real Mesa context. The second layer passes the driver's lookup through a
 * wrapper, so a test can hide a name, make shader creation fail, or tell from the number of
 * compiles whether a program came from source or from a saved binary. Both helpers keep their
 * state in statics and have to be reset before each use. The cache tests work by building a
 * backend, destroying it or saving, and then reading the file or building a second backend from
 * it; destruction itself writes a dirty cache, so scopes and reset() calls in them are part of the
 * test.
 */
#include "d3d8/gles3.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "tests/d3d8/shader_assembler.h"
#include "tests/support/files.h"
#include "tests/support/gles_fixture.h"

namespace kavrin::d3d8 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Loading over a fake driver -------------------------------------------------------------

struct FakeDriver {
  // Filled in after reset(), which empties it.
  static inline std::set<std::string> absent;
  static inline std::vector<std::string> looked_up;
  static inline std::vector<std::string> symbols;
  // Counts attempts, failed ones included, so two library names that both fail to open leave 2
  // here.
  static inline int opens = 0;
  static inline int closes = 0;
  static inline bool library_present = false;
  // Its address stands for every library handle and entry point. It is only good for comparing
  // with null: a loader that called an entry while loading would jump into this byte.
  static inline char cell;

  // The statics outlive a test, so each load begins here; otherwise the names recorded by the
  // previous load would still be in front of the new ones.
  static void reset(bool library) {
    absent.clear();
    looked_up.clear();
    symbols.clear();
    opens = closes = 0;
    library_present = library;
  }
  // Records the name before answering, so a refused name is in the list too and looked_up.back()
  // is the one the load stopped at.
  static void* lookup(const char* name) {
    looked_up.push_back(name);
    return absent.contains(name) ? nullptr : &cell;
  }
  static void* open(const char*) {
    ++opens;
    return library_present ? &cell : nullptr;
  }
  // Answers null for each name, so the fake library can be opened but supplies nothing. What the
  // lookup refuses is then missing altogether, and the list shows which names were passed on to
  // the library.
  static void* symbol(void*, const char* name) {
    symbols.push_back(name);
    return nullptr;
  }
  static void close(void*) { ++closes; }
  static GlLoader loader() { return GlLoader{open, symbol, close}; }
};

TEST(GlesLoading, LookupAloneGivesACompleteTableWithoutALibrary) {
  FakeDriver::reset(false);
  auto gl = load_gl_functions(FakeDriver::lookup, FakeDriver::loader());
  ASSERT_TRUE(gl) << gl.error();
  // A library that can't be opened is no error as long as the lookup supplies the entries.
  EXPECT_EQ(gl->library, nullptr);
  EXPECT_EQ(FakeDriver::opens, 2);  // both names tried
  // The fixed count makes a change to the table show up here. The loop then proves one lookup per
  // entry, in table order, which the failure tests rely on when they say which missing name is
  // reported.
  ASSERT_EQ(FakeDriver::looked_up.size(), 80u);
  for (size_t i = 0; i < kGlEntryPoints.size(); ++i) EXPECT_EQ(FakeDriver::looked_up[i], kGlEntryPoints[i].name);
  EXPECT_EQ(FakeDriver::looked_up.front(), "glGetError");
  EXPECT_EQ(FakeDriver::looked_up.back(), "glReadPixels");
  // The flag adds as 0 or 1. These six are the names hidden in OptionalEntriesMayBeAbsent, so
  // everything else in the table is required.
  size_t optional = 0;
  for (const auto& e : kGlEntryPoints) optional += e.optional;
  EXPECT_EQ(optional, 6u);
}

// With no source of entry points at all, the load ends with a message about the library and not
// about the first symbol.
TEST(GlesLoading, NoLibraryAndNoLookupFails) {
  FakeDriver::reset(false);
  auto gl = load_gl_functions(nullptr, FakeDriver::loader());
  ASSERT_FALSE(gl);
  EXPECT_EQ(gl.error(), "failed to open libGLESv2.so.2 and no get_proc_address supplied");
}

TEST(GlesLoading, OptionalEntriesMayBeAbsent) {
  FakeDriver::reset(false);
  FakeDriver::absent = {"glGetStringi", "glProgramParameteri", "glGetProgramBinary",
                        "glProgramBinary", "glMapBufferRange", "glUnmapBuffer"};
  auto gl = load_gl_functions(FakeDriver::lookup, FakeDriver::loader());
  ASSERT_TRUE(gl) << gl.error();
  // A missing optional entry is left null in the table instead of failing the load, so code that
  // uses one must test it first.
  EXPECT_EQ(gl->glGetStringi, nullptr);
  EXPECT_EQ(gl->glProgramBinary, nullptr);
  EXPECT_EQ(gl->glUnmapBuffer, nullptr);
  EXPECT_NE(gl->glReadPixels, nullptr);
}

TEST(GlesLoading, FirstMissingRequiredEntryStopsAndClosesTheLibrary) {
  FakeDriver::reset(true);
  // Both names are required. The report names glCreateShader because it comes earlier in the
  // table, not because of the order in this set.
  FakeDriver::absent = {"glCreateShader", "glReadPixels"};
  auto gl = load_gl_functions(FakeDriver::lookup, FakeDriver::loader());
  ASSERT_FALSE(gl);
  EXPECT_EQ(gl.error(), "missing GLES 3.0 symbol glCreateShader");
  EXPECT_EQ(FakeDriver::looked_up.back(), "glCreateShader");  // nothing later was looked up
  // Names the lookup resolved before this one were not asked of the library.
  EXPECT_THAT(FakeDriver::symbols, ::testing::ElementsAre("glCreateShader"));  // the library second
  EXPECT_EQ(FakeDriver::opens, 1);
  // A failed load returns no table, so nobody else could close the handle; on success it is handed
  // over in gl->library.
  EXPECT_EQ(FakeDriver::closes, 1);

  FakeDriver::reset(false);
  // The last entry of the table, so the load has to notice a failure on its final step as well,
  // this time without a library to ask.
  FakeDriver::absent = {"glReadPixels"};
  gl = load_gl_functions(FakeDriver::lookup, FakeDriver::loader());
  ASSERT_FALSE(gl);
  EXPECT_EQ(gl.error(), "missing GLES 3.0 symbol glReadPixels");
}

// ---- Mesa ------------------------------------------------------------------------------------

// The fixture's eglGetProcAddress, with some names hidden and a few entry points counted.
struct Wrapped {
  // Set in SetUp, and null until then, as are the three real_ pointers below.
  static inline GlProcLookup real = nullptr;
  static inline std::set<std::string> hidden;
  // Counts shaders, not programs: building one program from source adds 2.
  static inline int compiles = 0;
  static inline int create_programs = 0;
  static inline int create_shader_zero = 0;  // glCreateShader answers 0 this many times
  static inline void (*real_compile)(gl::GLuint) = nullptr;
  static inline gl::GLuint (*real_create_program)() = nullptr;
  static inline gl::GLuint (*real_create_shader)(gl::GLenum) = nullptr;

  // Has the signature of the GL entry it replaces, because the backend calls it through the
  // pointer it got from lookup().
  static void compile(gl::GLuint s) {
    ++compiles;
    real_compile(s);
  }
  static gl::GLuint create_program() {
    ++create_programs;
    return real_create_program();
  }
  static gl::GLuint create_shader(gl::GLenum type) {
    // Each refused call uses up one zero, so with the counter at 1 the first creation fails and
    // the next reaches the driver. No GL object is made for the refused call.
    if (create_shader_zero > 0) {
      --create_shader_zero;
      return 0;
    }
    return real_create_shader(type);
  }
  static void* lookup(const char* name) {
    // Comes before the wrapped names, so those can be hidden too.
    if (hidden.contains(name)) return nullptr;
    std::string_view n = name;
    if (n == "glCompileShader") return reinterpret_cast<void*>(compile);
    if (n == "glCreateProgram") return reinterpret_cast<void*>(create_program);
    if (n == "glCreateShader") return reinterpret_cast<void*>(create_shader);
    return real(name);
  }
  // Leaves the real_ pointers alone: they belong to the driver, not to one test.
  static void reset() {
    hidden.clear();
    compiles = create_programs = create_shader_zero = 0;
  }
};

void* no_library(const char*) { return nullptr; }
void no_close(void*) {}
// Only the wrapped lookup: no library to fall back on.
GlLoader lookup_only() { return GlLoader{no_library, nullptr, no_close}; }

class GlesBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ctx_ = test::GlesContext::get(&why);
    // Skipping in SetUp keeps gtest from running the test body, so the tests may use ctx_ without
    // checking it.
    if (!ctx_) GTEST_SKIP() << "no GLES 3 context: " << why;
    // Has to be set before the three lines below, which look up the uncounted entry points through
    // it.
    Wrapped::real = ctx_->proc_lookup();
    Wrapped::real_compile = reinterpret_cast<void (*)(gl::GLuint)>(Wrapped::real("glCompileShader"));
    Wrapped::real_create_program = reinterpret_cast<gl::GLuint (*)()>(Wrapped::real("glCreateProgram"));
    Wrapped::real_create_shader = reinterpret_cast<gl::GLuint (*)(gl::GLenum)>(Wrapped::real("glCreateShader"));
    Wrapped::reset();
    // Named after the running test, so that no test picks up a progs.bin written by another.
    dir_ = test::scratch_dir(std::string("gles3-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = dir_ + "/progs.bin";
  }

  // An empty path gives a backend without a cache file. Failure is noted with EXPECT and answered
  // with null, since ASSERT can't be used in a function that returns a value; callers then stop on
  // the null. The error text is read only on failure, because a successful result has none.
  std::unique_ptr<Gles3Backend> make(std::optional<std::string> path) {
    auto b = gles3_backend_new(Wrapped::lookup, nullptr, std::move(path), lookup_only());
    EXPECT_TRUE(b) << (b ? "" : b.error());
    return b ? std::move(*b) : nullptr;
  }

  // Borrowed from GlesContext; the fixture does not free it.
  test::GlesContext* ctx_ = nullptr;
  std::string dir_;
  std::string path_;
};

TEST_F(GlesBackendTest, MesaLoadsThroughEglAndItsLibrary) {
  // Uses the default loader, so the real library is opened as well. On success the caller owns
  // that handle, hence the dlclose below.
  auto gl = load_gl_functions(ctx_->proc_lookup());
  ASSERT_TRUE(gl) << gl.error();
  EXPECT_NE(gl->library, nullptr);
  EXPECT_NE(gl->glProgramBinary, nullptr);
  EXPECT_NE(gl->glGetStringi, nullptr);
  dlclose(gl->library);
  // The library alone resolves every entry too.
  auto by_library = load_gl_functions(nullptr);
  ASSERT_TRUE(by_library) << by_library.error();
  dlclose(by_library->library);
}

TEST_F(GlesBackendTest, ConstructionReadsTheDriver) {
  auto b = make(std::nullopt);
  ASSERT_TRUE(b);
  const char* renderer = reinterpret_cast<const char*>(ctx_->api().GetString(0x1F01));
  const char* version = reinterpret_cast<const char*>(ctx_->api().GetString(0x1F02));
  // This string decides whether binaries in a cache file may be used, so the backend and its cache
  // must hold the same one.
  EXPECT_EQ(b->driver_id, std::string(renderer) + "|" + version);
  EXPECT_EQ(b->shader_cache.driver_id, b->driver_id);
  EXPECT_EQ(b->max_texture_size(), 16384u);
  EXPECT_TRUE(b->supports_dxt());
  EXPECT_NE(b->present_program, 0u);
  // A uniform that isn't active has location -1, while 0 is a valid location; program and vertex
  // array names use 0 for none. The two checks therefore compare with different values.
  EXPECT_NE(b->present_tex0_location, -1);
  EXPECT_NE(b->present_vertex_array, 0u);
  EXPECT_NE(b->draw_vertex_array, b->present_vertex_array);
  EXPECT_EQ(b->vertex_stream.target, 0x8892u);
  EXPECT_EQ(b->vertex_stream.minimum_size, 131072u);
  EXPECT_EQ(b->index_stream.target, 0x8893u);
  EXPECT_EQ(b->index_stream.minimum_size, 32768u);
  EXPECT_NE(b->vertex_stream.buffer, b->index_stream.buffer);
  // The present program is built during construction but is neither listed in programs nor a
  // reason to save.
  EXPECT_FALSE(b->cache_dirty);
  EXPECT_TRUE(b->programs.empty());
  EXPECT_FALSE(b->cache_state.program);
  EXPECT_EQ(b->cache_state.depth_test, 2);
  // GL keeps an error until it is read, so one zero at the end speaks for all the calls since the
  // previous read.
  EXPECT_EQ(ctx_->api().GetError(), 0u);
}

TEST_F(GlesBackendTest, MissingReadPixelsFailsBeforeAnyGlObject) {
  // The last entry in the table: everything else resolves, and still no program or shader may be
  // created.
  Wrapped::hidden = {"glReadPixels"};
  // Called directly because make() reports a failed construction as a test failure.
  auto b = gles3_backend_new(Wrapped::lookup, nullptr, path_, lookup_only());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "missing GLES 3.0 symbol glReadPixels");
  EXPECT_EQ(Wrapped::create_programs, 0);
  EXPECT_EQ(Wrapped::compiles, 0);
}

// The top three bits of a declaration word are its kind: 1 selects a stream, 2 names a register.
// The register's type starts at bit 16 and its number is in the low bits, so decl_reg(5, 4) is
// 0x40040005.
uint32_t decl_stream(uint32_t s) { return 0x20000000 | s; }
uint32_t decl_reg(uint32_t reg, uint32_t type) { return 0x40000000 | (type << 16) | reg; }

// One recipe for each way the two halves of a program can be paired: both fixed, only a vertex
// shader, only a pixel shader (with and without a declaration), and both shaders.
struct RecipeKinds {
  FfpRecipe ffp;
  ShaderFields vs_only, ps_over_fvf, ps_over_declaration, both;
};

RecipeKinds recipe_kinds() {
  RecipeKinds k;
  k.ffp.has_normal = 1;
  k.ffp.has_diffuse = 1;
  k.ffp.texcoord_count = 1;
  k.ffp.lighting = 1;
  // Light 0 is switched on so that the program really uses light_diffuse[0]; an unused uniform
  // would have no location to test.
  k.ffp.light_mask = 1;
  k.ffp.light_types[0] = 3;
  k.ffp.stages[0] = FfpStage{4, 2, 0, 2, 2, 0, 0, 1, 0};
  k.ffp.stages[1] = FfpStage{4, 2, 1, 1, 0, 0, 0, 1, 0};  // texture 1 times the current colour
  k.ffp.stages[2].color_op = 1;                           // disabled

  // Position as three floats in v0, a colour in v5 and two floats in v7: the very registers the
  // vertex shader below reads.
  std::vector<uint32_t> decl = {decl_stream(0), decl_reg(0, 2), decl_reg(5, 4), decl_reg(7, 1), 0xFFFFFFFF};
  auto vs = test::assemble_shader("vs_1_1; m4x4 oPos, v0, c0; mov oD0, v5; mov oT0, v7");
  // Reads t0 and v0, so whatever vertex half it is joined to has to supply texture coordinates and
  // a colour.
  auto ps = test::assemble_shader("ps_1_1; tex t0; mul r0, t0, v0");

  k.vs_only.declaration = decl;
  k.vs_only.vertex_shader = vs;
  k.vs_only.stages[0] = FfpStage{4, 2, 0, 2, 2, 0, 0, 1, 0};
  k.vs_only.stages[1].color_op = 1;

  // The fixed-function draw that runs in front of the pixel shader. Its colour and coordinate set
  // have to survive in the vertex stage recipe, or the shader would read constants.
  FfpRecipe fvf_draw;
  fvf_draw.has_diffuse = 1;
  fvf_draw.texcoord_count = 1;
  fvf_draw.stages[0] = FfpStage{4, 2, 0, 2, 2, 0, 0, 1, 0};
  k.ps_over_fvf.pixel_shader = ps;
  k.ps_over_fvf.vertex_stage = vertex_stage_recipe(fvf_draw);

  k.ps_over_declaration.declaration = decl;
  k.ps_over_declaration.pixel_shader = ps;
  k.ps_over_declaration.vertex_stage = vertex_stage_recipe(fvf_draw);
  // Adds an alpha test that discards a pixel unless its alpha is greater than the reference.
  k.ps_over_declaration.alpha_func = 5;

  k.both.declaration = decl;
  k.both.vertex_shader = vs;
  k.both.pixel_shader = ps;
  return k;
}

// The order matters: tests use the position here as the program index, for example 1 for the
// vertex shader alone and 4 for both shaders.
std::vector<ShaderRecipe> all_kinds() {
  RecipeKinds k = recipe_kinds();
  return {k.ffp, k.vs_only, k.ps_over_fvf, k.ps_over_declaration, k.both};
}

TEST_F(GlesBackendTest, EveryRecipeKindLinksWithItsUniforms) {
  auto b = make(std::nullopt);
  ASSERT_TRUE(b);
  auto kinds = all_kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto index = get_or_build_program(*b, kinds[i]);
    ASSERT_TRUE(index) << i << ": " << index.error();
    // The index is the position in programs, given out in build order.
    EXPECT_EQ(*index, i);
  }
  ASSERT_EQ(b->programs.size(), 5u);
  const auto& ffp = b->programs[0].uniforms;
  EXPECT_NE(ffp.world, -1);
  EXPECT_NE(ffp.light_diffuse[0], -1);
  EXPECT_NE(ffp.tex[0], -1);
  // No vertex shader, so no constant array; for the same reason the constant count is 0.
  EXPECT_EQ(ffp.vc, -1);
  EXPECT_EQ(b->programs[0].vs_constant_count, 0u);
  const auto& vs = b->programs[1].uniforms;
  EXPECT_NE(vs.vc, -1);
  EXPECT_EQ(vs.world, -1);
  EXPECT_NE(vs.tex[0], -1);  // the fixed-function stage samples unit 0
  // m4x4 with c0 reads the rows c0 to c3, so four constants have to be uploaded.
  EXPECT_EQ(b->programs[1].vs_constant_count, 4u);
  for (int p : {2, 3}) {
    const auto& u = b->programs[p].uniforms;
    EXPECT_NE(u.tex[0], -1) << p;
    EXPECT_NE(u.world, -1) << p;  // fixed-function vertex half
    EXPECT_EQ(u.vc, -1) << p;
  }
  EXPECT_NE(b->programs[4].uniforms.vc, -1);
  for (const auto& r : b->programs) EXPECT_NE(r.uniforms.y_flip, -1);

  // The never-changing uniforms were set once.
  auto get_uniformf = reinterpret_cast<void (*)(gl::GLuint, gl::GLint, float*)>(ctx_->proc_lookup()("glGetUniformfv"));
  auto get_uniformi = reinterpret_cast<void (*)(gl::GLuint, gl::GLint, int32_t*)>(ctx_->proc_lookup()("glGetUniformiv"));
  float flip = 0;
  // The test sets no uniform itself, so -1 must come from building the program.
  get_uniformf(b->programs[0].program, b->programs[0].uniforms.y_flip, &flip);
  EXPECT_EQ(flip, -1.0f);
  int32_t unit = -1;
  // Sampler 1 is read because a fresh sampler uniform is 0: reading 0 from tex[0] would not show
  // that anything had been set.
  get_uniformi(b->programs[0].program, b->programs[0].uniforms.tex[1], &unit);
  EXPECT_EQ(unit, 1);
  // Setting uniforms needs the program in use, so the last one built stays bound and the cached
  // state has to say so.
  EXPECT_EQ(b->cache_state.program, b->programs[4].program);

  // Mesa hands out binaries; every program marked the cache dirty.
  EXPECT_TRUE(b->cache_dirty);
  ASSERT_EQ(b->shader_cache.recipes.size(), 5u);
  for (const auto& bin : b->shader_cache.binaries) {
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->format, 0x875Fu);
    EXPECT_FALSE(bin->bytes.empty());
  }
  EXPECT_EQ(b->perf.progs, 5u);
  // An equal recipe is found, not built.
  int compiles = Wrapped::compiles;
  // The binary is junk on purpose. The recipe is found before the binary is looked at, so the
  // answer is the old index 3 and nothing is compiled.
  auto again = get_or_build_program(*b, kinds[3], ProgramBinary{1, {1, 2}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(Wrapped::compiles, compiles);
  EXPECT_EQ(ctx_->api().GetError(), 0u);
}

TEST_F(GlesBackendTest, JoinedVaryingsUseOneSetOfNames) {
  RecipeKinds k = recipe_kinds();
  // Only the source text is made here. GLSL ES joins the two stages by variable name, so the
  // vertex shader's colour takes the fixed-function name v_diffuse when a fixed-function fragment
  // stage follows, and the fixed-function vertex half takes v_oD0 and v_oT0 when a pixel shader
  // follows.
  auto vs_only = program_sources(k.vs_only);
  ASSERT_TRUE(vs_only);
  EXPECT_THAT(vs_only->vertex, HasSubstr("v_diffuse"));
  EXPECT_THAT(vs_only->vertex, ::testing::Not(HasSubstr("v_oD0")));
  auto ps_fvf = program_sources(k.ps_over_fvf);
  ASSERT_TRUE(ps_fvf);
  EXPECT_THAT(ps_fvf->vertex, HasSubstr("out vec4 v_oD0"));
  EXPECT_THAT(ps_fvf->vertex, HasSubstr("v_oT0"));
  EXPECT_THAT(ps_fvf->vertex, ::testing::Not(HasSubstr("v_diffuse")));
  // The pixel shader's vertex half is the draw's, not one without colour and coordinates.
  EXPECT_EQ(ps_fvf->vertex.find("v_oT0 = vec4(0.0)"), std::string::npos);
}

TEST_F(GlesBackendTest, SavedCacheRestoresEveryProgramWithoutCompiling) {
  {
    auto b = make(path_);
    for (const auto& r : all_kinds()) ASSERT_TRUE(get_or_build_program(*b, r));
    ASSERT_TRUE(save_shader_cache(*b, path_));
    EXPECT_TRUE(b->cache_dirty);  // the exit save leaves it for the teardown
  }
  // Cleared once the first backend is gone, so that only the second construction is counted.
  Wrapped::compiles = 0;
  auto b = make(path_);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->programs.size(), 5u);
  EXPECT_EQ(Wrapped::compiles, 2);  // the present program's two shaders only
  EXPECT_FALSE(b->cache_dirty);
  // Restored programs count the same as built ones.
  EXPECT_EQ(b->perf.progs, 5u);
  // The file keeps the order of insertion, so program indices come out the same after a restart.
  for (size_t i = 0; i < b->programs.size(); ++i) EXPECT_EQ(b->programs[i].recipe, all_kinds()[i]);
  // Restored programs have their uniform locations looked up too.
  EXPECT_NE(b->programs[0].uniforms.world, -1);
}

TEST_F(GlesBackendTest, RefusedBinaryIsRebuiltAndReplaced) {
  ShaderRecipe recipe = recipe_kinds().ffp;
  // Taken from a backend that is destroyed at the end of the block: the bytes are a copy and don't
  // depend on the program they were read from.
  ProgramBinary good;
  {
    auto b = make(std::nullopt);
    ASSERT_TRUE(get_or_build_program(*b, recipe));
    good = *b->shader_cache.binaries[0];
  }
  ProgramBinary flipped = good;
  // Turns over all eight bits of one byte in the middle. The format and length stay right, so only
  // the driver can find the damage.
  flipped.bytes[flipped.bytes.size() / 2] ^= 0xFF;
  auto b = make(std::nullopt);
  // After make(), because construction compiles the present program's two shaders.
  Wrapped::compiles = 0;
  auto index = get_or_build_program(*b, recipe, flipped);
  ASSERT_TRUE(index) << index.error();
  // One vertex and one fragment shader: the refusal led to an ordinary build instead of an error.
  EXPECT_EQ(Wrapped::compiles, 2);
  EXPECT_TRUE(b->cache_dirty);
  ASSERT_TRUE(b->shader_cache.binaries[0]);
  EXPECT_NE(b->shader_cache.binaries[0]->bytes, flipped.bytes);

  // The good binary restores without compiling, and the cache grows dirty only for a new recipe.
  auto c = make(std::nullopt);
  Wrapped::compiles = 0;
  ASSERT_TRUE(get_or_build_program(*c, recipe, good));
  EXPECT_EQ(Wrapped::compiles, 0);
  EXPECT_TRUE(c->cache_dirty);
  EXPECT_FALSE(c->shader_cache.binaries[0]);  // a restored program's binary is not read back
}

TEST_F(GlesBackendTest, FailingRecipesAreRememberedAndReturnedZeroIsRetried) {
  auto b = make(std::nullopt);
  ShaderFields bad;
  // The version word and the end word are valid, so the opcode alone makes the translation fail.
  bad.pixel_shader = {0xFFFF0101, 0x7FFF, 0x0000FFFF};  // no such instruction
  auto first = get_or_build_program(*b, bad);
  ASSERT_FALSE(first);
  Wrapped::compiles = 0;
  auto second = get_or_build_program(*b, bad);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // The failure is stored once under its recipe, and the second call answers from it with the same
  // text.
  EXPECT_EQ(b->failed_programs.size(), 1u);
  EXPECT_TRUE(b->programs.empty());
  EXPECT_TRUE(b->shader_cache.recipes.empty());

  // A zero from glCreateShader says nothing about the recipe. It is reported but not remembered,
  // so the same recipe builds on the next call and the failed list stays at the one entry from
  // above.
  Wrapped::create_shader_zero = 1;
  ShaderRecipe ffp = recipe_kinds().ffp;
  auto zero = get_or_build_program(*b, ffp);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "glCreateShader returned 0");
  EXPECT_FALSE(b->cache_dirty);
  EXPECT_EQ(b->perf.progs, 0u);
  auto retried = get_or_build_program(*b, ffp);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(b->failed_programs.size(), 1u);
}

TEST_F(GlesBackendTest, CompileAndLinkMessages) {
  auto gl = load_gl_functions(ctx_->proc_lookup());
  ASSERT_TRUE(gl);
  std::string broken = "#version 300 es\nvoid main() { nonsense; }\n";
  auto c = compile_shader(*gl, gl::kVertexShader, broken);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error(), StartsWith("shader compile failed: "));
  // The full source follows the driver's log, so a message can be read without finding the shader
  // that caused it.
  EXPECT_THAT(c.error(), ::testing::EndsWith("\n---SOURCE---\n" + broken));
  // The version line is 16 characters and the NUL is the 17th. The length has to be given, since a
  // string made from the bare literal would stop before the NUL.
  auto nul = compile_shader(*gl, gl::kVertexShader, std::string("#version 300 es\n\0", 17));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "shader source contains NUL");
  // A varying the vertex stage lacks fails only at link time.
  std::string vs = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
  std::string fs = "#version 300 es\nprecision mediump float;\nin vec4 v_x;\nout vec4 o;\nvoid main() { o = v_x; }\n";
  auto l = link_program(*gl, vs, fs, false);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error(), StartsWith("program link failed: "));
  dlclose(gl->library);
}

TEST_F(GlesBackendTest, AnotherDriversCacheKeepsRecipesAndGetsNewBinaries) {
  ShaderCache foreign = shader_cache_new();
  // Matches no driver id here, so the three-byte binaries below must be dropped and the programs
  // built from source.
  foreign.driver_id = "Other GPU|OpenGL ES 3.0";
  for (const auto& r : all_kinds()) {
    shader_cache_insert(foreign, r);
    shader_cache_set_binary(foreign, r, ProgramBinary{0x1234, {1, 2, 3}});
  }
  ASSERT_TRUE(write_shader_cache(path_, serialize_shader_cache(foreign)));
  auto b = make(path_);
  ASSERT_EQ(b->programs.size(), 5u);
  // The file still holds the other driver's id and binaries, so it has to be written again.
  EXPECT_TRUE(b->cache_dirty);
  EXPECT_EQ(b->shader_cache.driver_id, b->driver_id);
  for (const auto& bin : b->shader_cache.binaries) {
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->format, 0x875Fu);
  }
}

TEST_F(GlesBackendTest, UnbuildableRecipeStaysInTheFile) {
  ShaderCache c = shader_cache_new();
  ShaderFields bad;
  bad.pixel_shader = {0xFFFF0101, 0x7FFF, 0x0000FFFF};
  shader_cache_insert(c, bad);
  shader_cache_insert(c, recipe_kinds().ffp);
  ASSERT_TRUE(write_shader_cache(path_, serialize_shader_cache(c)));
  {
    auto b = make(path_);
    // The refused recipe makes no program but keeps its place in the cache, so the two lists no
    // longer run in step: the fixed-function recipe is number 1 in the cache and program 0.
    EXPECT_EQ(b->programs.size(), 1u);
    EXPECT_EQ(b->shader_cache.recipes.size(), 2u);
  }  // teardown saves the dirty cache
  auto reread = load_shader_cache(path_);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->recipes.size(), 2u);
  // The recipe that did build gained its binary in that save.
  EXPECT_TRUE(reread->binaries[1]);
}

TEST_F(GlesBackendTest, CorruptOrMissingCacheStartsEmptyAndSilently) {
  // Begins with the letters KVSC and then breaks off. It can't be loaded, but unlike the text file
  // in the next test it does not mark the path as foreign, so it may be replaced.
  test::write_file(path_, {'K', 'V', 'S', 'C', 4, 0, 0, 0, 1, 2, 3});
  ::testing::internal::CaptureStderr();
  auto b = make(path_);
  auto missing = make(dir_ + "/absent.bin");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(b->programs.empty());
  EXPECT_FALSE(b->cache_path_foreign);
  ASSERT_TRUE(get_or_build_program(*b, recipe_kinds().ffp));
  // Destroying the backend writes the cache that the new program made dirty.
  b.reset();  // the corrupt file is replaced
  EXPECT_TRUE(load_shader_cache(path_));
}

TEST_F(GlesBackendTest, PathThatIsNotACacheIsNeverWritten) {
  std::string text = dir_ + "/notes.txt";
  std::vector<uint8_t> words = {'k', 'e', 'e', 'p', '\n'};
  test::write_file(text, words);
  std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so a construction that
  // simply opened the path would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {text, fifo}) {
    ::testing::internal::CaptureStderr();
    auto b = make(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[gles3] shader cache " + path + " is not a shader cache file; not saving\n");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->cache_path_foreign);
    ASSERT_TRUE(get_or_build_program(*b, recipe_kinds().ffp));
    // Ten seconds is well past the waiting time, so the missing thread is due to the foreign path
    // and not to saving too soon.
    queue_background_cache_save(*b, Clock::now() + std::chrono::seconds(10));
    EXPECT_FALSE(b->writer.thread.joinable());
    auto saved = save_shader_cache(*b, path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "not a shader cache file, left untouched");
  }
  // Each backend was destroyed with a dirty cache at the end of its loop pass, so this covers the
  // teardown save as well as the explicit one.
  EXPECT_EQ(test::read_file(text), words);
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  // Also shows that no ordinary file was moved over the FIFO.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(GlesBackendTest, BackgroundSaveWaitsThreeSecondsAndTheExitSaveIsNewest) {
  auto b = make(path_);
  RecipeKinds k = recipe_kinds();
  ASSERT_TRUE(get_or_build_program(*b, k.ffp));
  // The time is passed in, so the test steps over the delay without sleeping; 2999 ms is one
  // millisecond short.
  Clock::time_point t0 = b->cache_dirty_since;
  queue_background_cache_save(*b, t0 + std::chrono::milliseconds(2999));
  EXPECT_TRUE(b->cache_dirty);  // too soon
  queue_background_cache_save(*b, t0 + std::chrono::seconds(4));
  // The mark is cleared when the save is handed to the thread. The thread stays joinable even if
  // it has already finished.
  EXPECT_FALSE(b->cache_dirty);
  EXPECT_TRUE(b->writer.thread.joinable());
  // Comes after the background save took its data, so only the save below can hold both recipes.
  // That save joins the thread first; otherwise the older write could land last and leave one
  // recipe in the file.
  ASSERT_TRUE(get_or_build_program(*b, k.vs_only));
  ASSERT_TRUE(save_shader_cache(*b, path_));
  EXPECT_FALSE(b->writer.thread.joinable());
  auto saved = load_shader_cache(path_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->recipes.size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // No temporary file is left beside the cache.
  EXPECT_THAT(names, ::testing::ElementsAre("progs.bin"));
}

// Mesa keeps no binaries when its shader cache is off; ctest runs this once more with
// MESA_SHADER_CACHE_DISABLE=true.
TEST_F(GlesBackendTest, WithoutMesaShaderCacheEntriesAreSavedWithoutBinaries) {
  const char* off = std::getenv("MESA_SHADER_CACHE_DISABLE");
  if (!off || std::string(off) != "true") GTEST_SKIP() << "run with MESA_SHADER_CACHE_DISABLE=true";
  {
    auto b = make(path_);
    ASSERT_TRUE(get_or_build_program(*b, recipe_kinds().ffp));
    // A missing binary does not stop the recipe from being worth saving.
    EXPECT_TRUE(b->cache_dirty);
  }
  auto saved = load_shader_cache(path_);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->recipes.size(), 1u);
  EXPECT_FALSE(saved->binaries[0]);
}

// By hand: d3d8_tests --gtest_also_run_disabled_tests --gtest_filter='*WarmUpBenchmark*'
TEST_F(GlesBackendTest, DISABLED_WarmUpBenchmark) {
  ShaderCache cache = shader_cache_new();
  // The light mask runs from 1 to 200 and so differs in each pass, which keeps the 200 recipes
  // distinct; an equal one would be merged and the count below would fall short.
  for (int i = 0; i < 200; ++i) {
    FfpRecipe r;
    r.has_normal = 1;
    r.lighting = 1;
    r.light_mask = uint8_t(1 + i % 255);
    r.light_types[i % 8] = uint8_t(1 + i % 3);
    r.texcoord_count = uint8_t(i % 3);
    r.fog_mode = uint8_t(i % 4);
    r.stages[0] = FfpStage{4, 2, 0, 2, 2, 0, 0, uint8_t(i % 2), 0};
    shader_cache_insert(cache, r);
  }
  // Not a driver's id, so the first construction has to build everything from source.
  cache.driver_id = "none yet";
  ASSERT_TRUE(write_shader_cache(path_, serialize_shader_cache(cache)));
  // Returns the backend with the time, so that its destruction, which may write a file, happens
  // outside the measurement.
  auto time_construction = [&] {
    auto start = Clock::now();
    auto b = make(path_);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_EQ(b->programs.size(), 200u);
    return std::pair{ms, std::move(b)};
  };
  auto [source_ms, first] = time_construction();
  ASSERT_TRUE(save_shader_cache(*first, path_));
  // The file has just been saved; a cache left dirty would be written once more on reset().
  first->cache_dirty = false;
  first.reset();
  Wrapped::compiles = 0;
  auto [binary_ms, second] = time_construction();
  EXPECT_EQ(Wrapped::compiles, 2);  // the present program only
  std::printf("warm-up of 200 fixed-function programs: from source %.1f ms (%.2f ms each), from binaries %.1f ms "
              "(%.2f ms each), %.1fx\n",
              source_ms, source_ms / 200, binary_ms, binary_ms / 200, source_ms / binary_ms);
}

}  // namespace
}  // namespace kavrin::d3d8
