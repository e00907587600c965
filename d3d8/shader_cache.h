// The key of every GL program (ShaderRecipe), the program cache kept beside it (ShaderCache), its
// file format, and the file half of saving: reading, atomic writing and the writer thread's slot.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.h"
#include "d3d8/shader_ffp.h"

namespace kavrin::d3d8 {

// The fields of a program made from the game's shader tokens, in the order they are compared,
// hashed and stored.
struct ShaderFields {
  std::vector<uint32_t> declaration;
  std::vector<uint32_t> vertex_shader;
  std::vector<uint32_t> pixel_shader;
  uint8_t alpha_func = 0;
  uint8_t fog_mode = 0;
  // The texture stages, only for a vertex shader without a pixel shader; else zero.
  std::array<FfpStage, 4> stages{};
  uint8_t specular_enable = 0;
  // For a pixel shader without a vertex shader: the fixed-function vertex stage the draw needs
  // (see vertex_stage_recipe); else zero.
  FfpRecipe vertex_stage{};
  bool operator==(const ShaderFields&) const = default;
};

// Index 0 fixed function, 1 shader tokens.
using ShaderRecipe = std::variant<FfpRecipe, ShaderFields>;

// The fixed-function vertex stage kept with a pixel shader: the draw's recipe without what only
// the fragment stage reads, so that draws differing in those share one program.
FfpRecipe vertex_stage_recipe(const FfpRecipe& draw);

struct ProgramBinary {
  uint32_t format = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const ProgramBinary&) const = default;
};

// A 64-bit key for looking programs up; equal recipes give equal hashes. Never stored.
uint64_t hash_ffp_recipe(const FfpRecipe& recipe);
uint64_t hash_shader_recipe(std::span<const uint32_t> declaration, std::span<const uint32_t> vertex_shader,
                            std::span<const uint32_t> pixel_shader, uint8_t alpha_func, uint8_t fog_mode,
                            const std::array<FfpStage, 4>& stages, uint8_t specular_enable,
                            const FfpRecipe& vertex_stage);
uint64_t hash_shader_recipe(const ShaderFields& fields);
uint64_t hash_recipe(const ShaderRecipe& recipe);

struct RecipeHash {
  size_t operator()(const ShaderRecipe& recipe) const { return size_t(hash_recipe(recipe)); }
};

inline constexpr uint32_t kShaderCacheVersion = 4;
inline constexpr uint32_t kMaxDriverIdLength = 4096;
inline constexpr uint32_t kMaxTokenArrayLength = 65536;
inline constexpr uint32_t kMaxProgramBinaryLength = 16u << 20;

struct ShaderCache {
  std::string driver_id;
  std::vector<ShaderRecipe> recipes;
  std::vector<std::optional<ProgramBinary>> binaries;  // one per recipe
  std::unordered_map<ShaderRecipe, size_t, RecipeHash> index;
};

ShaderCache shader_cache_new();
// Appends the recipe without a binary unless an equal one is present; true when it was added.
bool shader_cache_insert(ShaderCache& cache, ShaderRecipe recipe);
// Gives an existing equal recipe this binary; otherwise drops it.
void shader_cache_set_binary(ShaderCache& cache, const ShaderRecipe& recipe, ProgramBinary binary);
// True when the identity already matched; otherwise takes it and forgets every binary (they
// belong to another driver), keeping the recipes.
bool set_driver_id(ShaderCache& cache, std::string_view driver_id);

uint64_t fnv1a64(std::span<const uint8_t> bytes);

// The whole file image. A binary above the file's limit is written as none, so that one entry
// cannot make the file unreadable.
std::vector<uint8_t> serialize_shader_cache(const ShaderCache& cache);
Result<ShaderCache, std::string> parse_shader_cache(std::span<const uint8_t> bytes);

// Reads the payload of a cache file; each read fails with its message at the payload's end.
class CacheReader {
 public:
  explicit CacheReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<uint8_t, std::string> read_u8();
  Result<bool, std::string> read_bool();
  Result<uint32_t, std::string> read_le_u32();
  Result<std::span<const uint8_t>, std::string> read_slice(size_t n);
  Result<std::vector<uint32_t>, std::string> read_token_array();
  Result<FfpRecipe, std::string> read_ffp_recipe();
  Result<std::array<FfpStage, 4>, std::string> read_stage_records();
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// What lies at a cache path.
enum class CacheFileKind {
  Missing,   // nothing there, or nothing that can be examined
  Cache,     // a regular file of at most 1 GiB starting with "KVSC"
  Foreign,   // anything else: never read further, never overwritten
};

inline constexpr uint64_t kMaxShaderCacheFileSize = 1ull << 30;

struct CacheFileRead {
  CacheFileKind kind = CacheFileKind::Missing;
  std::vector<uint8_t> bytes;  // the whole file when kind is Cache
  std::string error;           // why it could not be read, when Missing
};

// Opens without blocking (a FIFO at the path must not stall start-up) and reads only a regular
// file of at most 1 GiB.
CacheFileRead read_shader_cache_file(const std::string& path);
Result<ShaderCache, std::string> load_shader_cache(const std::string& path);

// Writes "<path>.tmp.<pid>", syncs it and renames it over the path, so concurrent writers of
// one path never publish a torn file. On failure the temporary file is removed and the old
// file stays.
Result<Unit, std::string> write_shader_cache(const std::string& path, std::span<const uint8_t> bytes);

struct ShaderCacheJob {
  std::string path;
  std::vector<uint8_t> bytes;
};

// Shared between the backend and the "kavrin-shader-cache" thread.
struct ShaderCacheWriter {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<ShaderCacheJob> job;
  bool shutdown = false;
  std::thread thread;  // owned by the backend, outside the mutex
};

// Replaces a job not yet taken, starting the thread on first use.
void queue_shader_cache_job(ShaderCacheWriter& writer, ShaderCacheJob job);
// The writer thread: writes each job taken from the slot until shut down with the slot empty.
void shader_cache_writer_loop(ShaderCacheWriter& writer);
// Stops and joins the thread after it wrote a job still queued; harmless when none runs. A
// later job starts a new thread.
void stop_shader_cache_writer(ShaderCacheWriter& writer);

}  // namespace kavrin::d3d8
