// Shader recipes, the program cache beside them and its file format.
#include "d3d8/shader_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/bytes.h"
#include "core/host_io.h"
#include "core/utf8.h"

namespace kavrin::d3d8 {
namespace {

// Both the recipe hash and the checksum stored in cache files start from this basis and multiply
// by the prime below, so changing either constant makes every existing file fail its checksum.
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// Four bytes with no terminating NUL, so it is compared with memcmp and copied by explicit length.
constexpr char kMagic[4] = {'K', 'V', 'S', 'C'};
constexpr size_t kStageRecordSize = 9;

// FNV-1a over the recipe's fields as they would be laid out with their counts.
class RecipeHasher {
 public:
  // The XOR comes before the multiplication, as FNV-1a requires. The product wraps modulo 2^64,
  // which unsigned arithmetic defines.
  void byte(uint8_t b) { h_ = (h_ ^ b) * kFnvPrime; }
  void bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) byte(p[i]);
  }
  // Bytes are fed lowest first by shifting, so the result does not depend on the machine's byte
  // order.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(uint8_t(v >> (8 * i)));
  }
  // The count goes in before the tokens so that neighbouring lists cannot run together: {1,2},{3}
  // and {1},{2,3} hold the same tokens but hash different byte sequences.
  void tokens(std::span<const uint32_t> t) {
    u64(t.size());
    for (uint32_t v : t)
      for (int i = 0; i < 4; ++i) byte(uint8_t(v >> (8 * i)));
  }
  // Hashes the array's memory directly, so equal stages hash equally only as long as FfpStage has
  // no padding bytes.
  void stages(const std::array<FfpStage, 4>& s) {
    u64(4);
    bytes(reinterpret_cast<const uint8_t*>(s.data()), sizeof s);
  }
  // Takes the first 18 bytes of the flat recipe in runs of 8, 8 and 2, with a count of 8 before
  // the second run. The stages follow with their own count of 4.
  void ffp(const FfpRecipe& r) {
    auto b = ffp_recipe_bytes(r);
    bytes(b.data(), 8);
    u64(8);
    bytes(b.data() + 8, 8);
    bytes(b.data() + 16, 2);
    stages(r.stages);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = kFnvOffset;
};

// Appends in little-endian order whatever the host uses: 4 becomes 04 00 00 00.
// CacheReader::read_le_u32 is the matching reader.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Flag bytes are written as 0 or 1 whatever the recipe holds.
constexpr bool kFfpFlagByte[kFfpRecipeSize] = {
    true, true, true, true, false, true, true, false,                                  // 0-7
    false, false, false, false, false, false, false, false, false, false,              // 8-17
    false, false, false, false, false, false, false, true, false,                      // stage 0
    false, false, false, false, false, false, false, true, false,                      // stage 1
    false, false, false, false, false, false, false, true, false,                      // stage 2
    false, false, false, false, false, false, false, true, false,                      // stage 3
};

// Writes the recipe's flat bytes in order, with no length in front, since read_ffp_recipe expects
// exactly kFfpRecipeSize of them. A flag byte holding 5 goes out as 1.
void put_ffp(std::vector<uint8_t>& out, const FfpRecipe& r) {
  auto b = ffp_recipe_bytes(r);
  for (size_t i = 0; i < kFfpRecipeSize; ++i) out.push_back(kFfpFlagByte[i] ? uint8_t(b[i] != 0) : b[i]);
}

// Wraps the stages in an otherwise default recipe to reuse its byte layout, then skips the 18
// bytes before stage 0. What remains is 4 records of 9 bytes, 36 in all, which read_stage_records
// takes back.
void put_stages(std::vector<uint8_t>& out, const std::array<FfpStage, 4>& stages) {
  auto b = ffp_recipe_bytes(FfpRecipe{.stages = stages});
  for (size_t i = 18; i < kFfpRecipeSize; ++i) out.push_back(kFfpFlagByte[i] ? uint8_t(b[i] != 0) : b[i]);
}

void put_tokens(std::vector<uint8_t>& out, const std::vector<uint32_t>& tokens) {
  put_u32(out, uint32_t(tokens.size()));
  for (uint32_t t : tokens) put_u32(out, t);
}

std::string hex16(uint64_t v) {
  // Sixteen hex digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string errno_text(int e) { return std::strerror(e); }

const char kEof[] = "unexpected EOF in shader cache";
const char kEofU32[] = "unexpected EOF reading u32 in shader cache";
const char kEofSlice[] = "unexpected EOF reading slice in shader cache";

}  // namespace

// Works on a copy, so the draw's own recipe is untouched. Whatever is not cleared here stays in
// the key, and draws that differ in it still get separate programs.
FfpRecipe vertex_stage_recipe(const FfpRecipe& draw) {
  FfpRecipe r = draw;
  r.alpha_func = 0;
  for (auto& st : r.stages) {
    st.color_op = st.color_arg1 = st.color_arg2 = 0;
    st.alpha_op = st.alpha_arg1 = st.alpha_arg2 = 0;
    st.texture_bound = 0;
  }
  return r;
}

uint64_t hash_ffp_recipe(const FfpRecipe& recipe) {
  RecipeHasher h;
  // The leading 0 here and 1 in hash_shader_recipe keep the two kinds of recipe apart, using the
  // same values as the tags in the file.
  h.byte(0);
  h.ffp(recipe);
  return h.value();
}

// Takes the fields separately, so a caller can compute the key without first building a
// ShaderFields and copying its token lists.
uint64_t hash_shader_recipe(std::span<const uint32_t> declaration, std::span<const uint32_t> vertex_shader,
                            std::span<const uint32_t> pixel_shader, uint8_t alpha_func, uint8_t fog_mode,
                            const std::array<FfpStage, 4>& stages, uint8_t specular_enable,
                            const FfpRecipe& vertex_stage) {
  RecipeHasher h;
  h.byte(1);
  h.tokens(declaration);
  h.tokens(vertex_shader);
  h.tokens(pixel_shader);
  h.byte(alpha_func);
  h.byte(fog_mode);
  h.stages(stages);
  h.byte(specular_enable);
  h.ffp(vertex_stage);
  return h.value();
}

// Forwards to the field-by-field overload, so both forms give the same hash for the same fields.
uint64_t hash_shader_recipe(const ShaderFields& f) {
  return hash_shader_recipe(f.declaration, f.vertex_shader, f.pixel_shader, f.alpha_func, f.fog_mode, f.stages,
                            f.specular_enable, f.vertex_stage);
}

uint64_t hash_recipe(const ShaderRecipe& recipe) {
  if (const auto* ffp = std::get_if<FfpRecipe>(&recipe)) return hash_ffp_recipe(*ffp);
  return hash_shader_recipe(std::get<ShaderFields>(recipe));
}

ShaderCache shader_cache_new() { return ShaderCache{}; }

bool shader_cache_insert(ShaderCache& cache, ShaderRecipe recipe) {
  if (cache.index.contains(recipe)) return false;
  // The index maps a recipe to its position in both vectors. It must be filled before the
  // push_back below, while size() is still the new position and the recipe has not been moved
  // from.
  cache.index.emplace(recipe, cache.recipes.size());
  cache.recipes.push_back(std::move(recipe));
  // Keeps binaries the same length as recipes, which lets shader_cache_set_binary use one position
  // for both.
  cache.binaries.emplace_back();
  return true;
}

void shader_cache_set_binary(ShaderCache& cache, const ShaderRecipe& recipe, ProgramBinary binary) {
  auto it = cache.index.find(recipe);
  if (it == cache.index.end()) return;
  cache.binaries[it->second] = std::move(binary);
}

bool set_driver_id(ShaderCache& cache, std::string_view driver_id) {
  if (cache.driver_id == driver_id) return true;
  cache.driver_id = std::string(driver_id);
  // Only the contents are dropped; the slots stay, so positions held in the index remain valid.
  for (auto& b : cache.binaries) b.reset();
  return false;
}

// The same step as RecipeHasher::byte, over raw bytes. An empty span returns the starting basis.
uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = kFnvOffset;
  for (uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}

// Layout: magic, version, recipe count, driver id length and text, then the entries, then an
// 8-byte checksum. parse_shader_cache reads in exactly this order, so a change here needs the same
// change there and a new kShaderCacheVersion.
std::vector<uint8_t> serialize_shader_cache(const ShaderCache& cache) {
  std::vector<uint8_t> out;
  // Only an estimate to save reallocations; longer token lists and binaries make the vector grow.
  out.reserve(64 * cache.recipes.size() + 20);
  out.insert(out.end(), kMagic, kMagic + 4);
  put_u32(out, kShaderCacheVersion);
  put_u32(out, uint32_t(cache.recipes.size()));
  put_u32(out, uint32_t(cache.driver_id.size()));
  out.insert(out.end(), cache.driver_id.begin(), cache.driver_id.end());
  for (size_t i = 0; i < cache.recipes.size(); ++i) {
    const ShaderRecipe& recipe = cache.recipes[i];
    if (const auto* ffp = std::get_if<FfpRecipe>(&recipe)) {
      out.push_back(0);
      put_ffp(out, *ffp);
    } else {
      const auto& f = std::get<ShaderFields>(recipe);
      out.push_back(1);
      put_tokens(out, f.declaration);
      put_tokens(out, f.vertex_shader);
      put_tokens(out, f.pixel_shader);
      out.push_back(f.alpha_func);
      out.push_back(f.fog_mode);
      put_stages(out, f.stages);
      out.push_back(f.specular_enable != 0);
      put_ffp(out, f.vertex_stage);
    }
    // A recipe without a slot counts as having no binary. The conditional yields a temporary
    // optional, whose life the reference extends to the end of this iteration.
    const auto& binary = i < cache.binaries.size() ? cache.binaries[i] : std::nullopt;
    if (binary && binary->bytes.size() <= kMaxProgramBinaryLength) {
      out.push_back(1);
      put_u32(out, binary->format);
      put_u32(out, uint32_t(binary->bytes.size()));
      out.insert(out.end(), binary->bytes.begin(), binary->bytes.end());
    } else {
      out.push_back(0);
    }
  }
  // Computed before any checksum byte is appended, so it covers everything from the magic to the
  // last entry.
  uint64_t sum = fnv1a64(out);
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(sum >> (8 * i)));
  return out;
}

// On failure the position does not move, and the same holds for the other fixed-size reads.
Result<uint8_t, std::string> CacheReader::read_u8() {
  if (remaining() < 1) return err(std::string(kEof));
  return bytes_[pos_++];
}

Result<bool, std::string> CacheReader::read_bool() {
  auto b = read_u8();
  if (!b) return err(b.error());
  // Any non-zero byte counts as true. The test on b above asks whether the read succeeded, while
  // *b is the byte itself.
  return *b != 0;
}

Result<uint32_t, std::string> CacheReader::read_le_u32() {
  if (remaining() < 4) return err(std::string(kEofU32));
  const uint8_t* p = bytes_.data() + pos_;
  pos_ += 4;
  return load_le32(p);
}

// The result points into the reader's input and is not a copy, so it must be used or copied while
// that buffer lives. Comparing n with the remaining length avoids the overflow that adding it to
// the position could cause.
Result<std::span<const uint8_t>, std::string> CacheReader::read_slice(size_t n) {
  if (remaining() < n) return err(std::string(kEofSlice));
  auto s = bytes_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<std::vector<uint32_t>, std::string> CacheReader::read_token_array() {
  auto count = read_le_u32();
  if (!count) return err(count.error());
  if (*count > kMaxTokenArrayLength)
    return err("shader token array length " + std::to_string(*count) + " exceeds limit");
  // Reading past the end fails on the first missing token; check before allocating.
  if (remaining() / 4 < *count) return err(std::string(kEofU32));
  // With 10 bytes left, 10 / 4 allows 2 tokens, so a count of 3 has already failed above. Each
  // read below therefore succeeds and is dereferenced without a test.
  std::vector<uint32_t> tokens(*count);
  for (auto& t : tokens) t = *read_le_u32();
  return tokens;
}

Result<FfpRecipe, std::string> CacheReader::read_ffp_recipe() {
  if (remaining() < kFfpRecipeSize) return err(std::string(kEof));
  std::array<uint8_t, kFfpRecipeSize> b;
  std::memcpy(b.data(), bytes_.data() + pos_, kFfpRecipeSize);
  pos_ += kFfpRecipeSize;
  // Flags are brought to 0 or 1 as in put_ffp, so a recipe read from a file compares equal to one
  // built with plain flags.
  for (size_t i = 0; i < kFfpRecipeSize; ++i)
    if (kFfpFlagByte[i]) b[i] = b[i] != 0;
  return ffp_recipe_from_bytes(b);
}

Result<std::array<FfpStage, 4>, std::string> CacheReader::read_stage_records() {
  constexpr size_t kSize = 4 * kStageRecordSize;
  if (remaining() < kSize) return err(std::string(kEof));
  // The 18 bytes before the stages stay zero; they only fill the layout that ffp_recipe_from_bytes
  // expects, and just the stages are returned.
  std::array<uint8_t, kFfpRecipeSize> b{};
  std::memcpy(b.data() + 18, bytes_.data() + pos_, kSize);
  pos_ += kSize;
  for (size_t i = 18; i < kFfpRecipeSize; ++i)
    if (kFfpFlagByte[i]) b[i] = b[i] != 0;
  return ffp_recipe_from_bytes(b).stages;
}

Result<ShaderCache, std::string> parse_shader_cache(std::span<const uint8_t> bytes) {
  // Twenty bytes hold the magic, version, count and checksum. With fewer, the fixed offsets used
  // below would overlap or pass the end.
  if (bytes.size() <= 19) return err(std::string("shader cache too small"));
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return err(std::string("invalid shader cache magic"));
  // Covers exactly the version and the count, so both reads from it succeed without a test.
  CacheReader header(bytes.subspan(4, 8));
  uint32_t version = *header.read_le_u32();
  // Checked before the checksum, so a file of another version is reported as such even if its
  // layout differs.
  if (version != kShaderCacheVersion) return err("unsupported shader cache version " + std::to_string(version));
  // Offset of the stored checksum and end of the payload: in a 100-byte file it is 92, and the
  // payload reader gets bytes 12 to 91.
  size_t body = bytes.size() - 8;
  uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= uint64_t(bytes[body + i]) << (8 * i);
  uint64_t computed = fnv1a64(bytes.first(body));
  if (stored != computed)
    return err("shader cache checksum mismatch: expected 0x" + hex16(stored) + ", got 0x" + hex16(computed));
  uint32_t count = *header.read_le_u32();

  CacheReader r(bytes.subspan(12, body - 12));
  auto id_len = r.read_le_u32();
  if (!id_len) return err(id_len.error());
  if (*id_len > kMaxDriverIdLength) return err("driver id length " + std::to_string(*id_len) + " exceeds limit");
  auto id = r.read_slice(*id_len);
  if (!id) return err(id.error());
  if (!is_valid_utf8(*id)) return err(std::string("invalid UTF-8 in shader cache driver id"));

  ShaderCache cache = shader_cache_new();
  cache.driver_id.assign(id->begin(), id->end());
  // The count is not trusted for allocation: a small file may claim billions of entries.
  for (uint32_t n = 0; n < count; ++n) {
    auto tag = r.read_u8();
    if (!tag) return err(tag.error());
    ShaderRecipe recipe;
    if (*tag == 0) {
      auto ffp = r.read_ffp_recipe();
      if (!ffp) return err(ffp.error());
      recipe = *ffp;
    } else if (*tag == 1) {
      ShaderFields f;
      // The lists must be read in the order serialize_shader_cache writes them, as nothing in the
      // file names them.
      for (auto* list : {&f.declaration, &f.vertex_shader, &f.pixel_shader}) {
        auto tokens = r.read_token_array();
        if (!tokens) return err(tokens.error());
        *list = std::move(*tokens);
      }
      auto alpha = r.read_u8();
      if (!alpha) return err(alpha.error());
      auto fog = r.read_u8();
      if (!fog) return err(fog.error());
      auto stages = r.read_stage_records();
      if (!stages) return err(stages.error());
      auto specular = r.read_bool();
      if (!specular) return err(specular.error());
      auto vertex = r.read_ffp_recipe();
      if (!vertex) return err(vertex.error());
      f.alpha_func = *alpha;
      f.fog_mode = *fog;
      f.stages = *stages;
      f.specular_enable = *specular;
      f.vertex_stage = *vertex;
      recipe = std::move(f);
    } else {
      return err("unknown shader recipe tag " + std::to_string(*tag));
    }
    auto has_binary = r.read_bool();
    if (!has_binary) return err(has_binary.error());
    std::optional<ProgramBinary> binary;
    if (*has_binary) {
      auto format = r.read_le_u32();
      if (!format) return err(format.error());
      auto length = r.read_le_u32();
      if (!length) return err(length.error());
      if (*length > kMaxProgramBinaryLength)
        return err("program binary length " + std::to_string(*length) + " exceeds limit");
      auto data = r.read_slice(*length);
      if (!data) return err(data.error());
      binary = ProgramBinary{*format, std::vector<uint8_t>(data->begin(), data->end())};
    }
    // The insert consumes the recipe, so a copy is kept to find its slot. If an equal recipe came
    // earlier in the file, the insert returns false and this entry's binary is dropped.
    ShaderRecipe key = recipe;
    if (shader_cache_insert(cache, std::move(recipe)) && binary) shader_cache_set_binary(cache, key, std::move(*binary));
  }
  // Leftover bytes mean the count and the entries disagree, so the whole file is refused.
  if (!r.at_end()) return err(std::string("trailing bytes in shader cache payload"));
  return cache;
}

CacheFileRead read_shader_cache_file(const std::string& path) {
  CacheFileRead out;
  int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because the lstat below may overwrite errno before the message is built.
    int e = errno;
    struct stat st;
    // Something is there that we may not read: leave it alone.
    if (e != ENOENT && ::lstat(path.c_str(), &st) == 0) out.kind = CacheFileKind::Foreign;
    out.error = "failed to read " + path + ": " + errno_text(e);
    return out;
  }
  struct stat st;
  // Examines the opened descriptor rather than the path, so the answer holds for the very file
  // that is read next.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxShaderCacheFileSize) {
    ::close(fd);
    out.kind = CacheFileKind::Foreign;
    out.error = "failed to read " + path + ": not a regular file of at most 1 GiB";
    return out;
  }
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t got = 0;
  while (true) {
    // Also guarantees room for at least one byte, so a read of 0 can only mean end of file. A
    // 100-byte file read in one go grows the buffer to 4196, gets 0 and is cut back to 100.
    if (got == bytes.size()) bytes.resize(got + 4096);  // the file may have grown
    ssize_t n = read_retrying(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      out.error = "failed to read " + path + ": " + errno_text(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    got += size_t(n);
    if (got > kMaxShaderCacheFileSize) break;
  }
  ::close(fd);
  bytes.resize(got);
  // The length test comes before memcmp, which would otherwise read past a shorter buffer. An
  // empty file is therefore Foreign, as is one that grew past the limit while being read.
  if (got > kMaxShaderCacheFileSize || got < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) {
    out.kind = CacheFileKind::Foreign;
    out.error = "failed to read " + path + ": not a shader cache file";
    return out;
  }
  out.kind = CacheFileKind::Cache;
  out.bytes = std::move(bytes);
  return out;
}

Result<ShaderCache, std::string> load_shader_cache(const std::string& path) {
  CacheFileRead file = read_shader_cache_file(path);
  if (file.kind != CacheFileKind::Cache) return err(file.error);
  return parse_shader_cache(file.bytes);
}

Result<Unit, std::string> write_shader_cache(const std::string& path, std::span<const uint8_t> bytes) {
  // The process id keeps processes apart, but calls within one process for the same path share
  // this name and must not overlap. Staying in the same directory keeps the rename on one file
  // system.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err("failed to write " + tmp + ": " + errno_text(errno));
  int error = write_all(fd, bytes.data(), bytes.size()).second;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The close runs even after an earlier error, but the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return err("failed to write " + tmp + ": " + errno_text(error));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    error = errno;
    ::unlink(tmp.c_str());
    return err("failed to rename " + tmp + " to " + path + ": " + errno_text(error));
  }
  return Unit{};
}

// Touches writer.thread without the mutex, so calls to this function and to
// stop_shader_cache_writer must not run at the same time.
void queue_shader_cache_job(ShaderCacheWriter& writer, ShaderCacheJob job) {
  {
    std::lock_guard lock(writer.mutex);
    writer.job = std::move(job);
  }
  if (!writer.thread.joinable()) {
    try {
      // The thread keeps a reference to the writer, which must stay in place until
      // stop_shader_cache_writer has joined it.
      writer.thread = std::thread([&writer] { shader_cache_writer_loop(writer); });
      // The kernel keeps 15 bytes of a thread name and refuses a longer one whole.
      pthread_setname_np(writer.thread.native_handle(), std::string("kavrin-shader-cache").substr(0, 15).c_str());
    } catch (const std::system_error&) {
      // No thread now: the job waits in the slot and the next save tries again.
    }
  }
  // A notification sent before the thread starts waiting is not lost, because the wait checks the
  // slot first.
  writer.wake.notify_one();
}

void shader_cache_writer_loop(ShaderCacheWriter& writer) {
  while (true) {
    std::unique_lock lock(writer.mutex);
    writer.wake.wait(lock, [&] { return writer.job.has_value() || writer.shutdown; });
    // Waking with an empty slot can only mean shutdown. A job still queued at shutdown is written
    // first, and the next pass ends the loop.
    if (!writer.job) return;
    ShaderCacheJob job = std::move(*writer.job);
    // Moving out of an optional leaves it engaged, so without the reset the loop would take the
    // emptied job again.
    writer.job.reset();
    // The file is written without the lock, so queueing a newer job does not wait for the disk.
    lock.unlock();
    (void)write_shader_cache(job.path, job.bytes);
  }
}

void stop_shader_cache_writer(ShaderCacheWriter& writer) {
  {
    std::lock_guard lock(writer.mutex);
    // Set under the mutex so that the thread cannot miss it between testing its condition and
    // going to sleep.
    writer.shutdown = true;
  }
  writer.wake.notify_one();
  if (writer.thread.joinable()) writer.thread.join();
  // A later background save starts a new thread.
  std::lock_guard lock(writer.mutex);
  // Cleared only after the join; earlier, the thread might never see it and the join would hang.
  // Left set, it would make a later thread exit as soon as its slot is empty.
  writer.shutdown = false;
}

}  // namespace kavrin::d3d8
