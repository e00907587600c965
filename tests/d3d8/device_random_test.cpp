// Seeded random calls into every slot of the six interfaces with random argument words: pointers
// into committed, read-only and unmapped pages, huge counts, live and released objects. Every
// call must end in a result or an error text, with no sanitizer report and no allocation beyond
// what one resource may take. KAVRIN_SEED repeats a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "d3d8/backend.h"
#include "d3d8/com.h"
#include "d3d8/context.h"
#include "d3d8/device.h"
#include "d3d8/direct3d8.h"
#include "tests/d3d8/alloc_counter.h"
#include "tests/support/d3d8_calls.h"

namespace kavrin {
namespace {

// A 16 MiB window of 4 KiB pages at 0x10000000: 1 MiB of data, 64 KiB read-only, a hole, a
// heap that never reuses a block, and space for regions. Everything else is unmapped.
class PagedMemory final : public GuestMemory {
 public:
  static constexpr uint32_t kBase = 0x10000000, kSize = 16 << 20, kPage = 4096;
  static constexpr uint32_t kData = kBase, kDataSize = 1 << 20;
  static constexpr uint32_t kReadOnly = kBase + kDataSize, kReadOnlySize = 64 << 10;
  static constexpr uint32_t kHeap = kBase + (2 << 20), kHeapEnd = kBase + (6 << 20);
  static constexpr uint32_t kRegions = kHeapEnd, kRegionsEnd = kBase + kSize;
  // The order counts: check compares a page's state with the needed one by <, so each state must
  // grant everything the ones before it do.
  enum : uint8_t { kUnmapped, kRo, kRw };

  // Takes words from the caller's generator, so the contents belong to the seeded run. They go
  // straight into bytes_, past check, since the read-only pages that follow the data must be
  // filled too; heap and regions start as zeros.
  explicit PagedMemory(std::mt19937& rng) : bytes_(kSize), pages_(kSize / kPage, kUnmapped) {
    mark(kData, kDataSize, kRw);
    mark(kReadOnly, kReadOnlySize, kRo);
    mark(kHeap, kHeapEnd - kHeap, kRw);
    // Data words: mostly small numbers, some anything.
    for (uint32_t at = 0; at < kDataSize + kReadOnlySize; at += 4) {
      uint32_t w = rng() % 4 == 0 ? uint32_t(rng()) : uint32_t(rng() % 64);
      std::memcpy(&bytes_[at], &w, 4);
    }
  }

  // An empty range succeeds at any address, mapped or not. Otherwise the span points into bytes_,
  // which is never resized, so it stays valid but shows later writes.
  MemResult<std::span<const uint8_t>> slice(uint32_t address, uint64_t length) const override {
    if (auto bad = check(address, length, kRo)) return err(*bad);
    if (length == 0) return std::span<const uint8_t>{};
    return std::span<const uint8_t>(&bytes_[address - kBase], length);
  }
  MemResult<std::vector<uint8_t>> read_vec(uint32_t address, uint64_t length) const override {
    auto s = slice(address, length);
    if (!s) return err(s.error());
    return std::vector<uint8_t>(s->begin(), s->end());
  }
  MemResult<Unit> read_into(uint32_t address, std::span<uint8_t> destination) const override {
    auto s = slice(address, destination.size());
    if (!s) return err(s.error());
    std::copy(s->begin(), s->end(), destination.begin());
    return Unit{};
  }
  MemResult<uint32_t> read_u32(uint32_t address) const override {
    uint32_t v = 0;
    auto r = read_into(address, std::span(reinterpret_cast<uint8_t*>(&v), 4));
    if (!r) return err(r.error());
    return v;
  }
  MemResult<int32_t> read_i32(uint32_t address) const override {
    auto v = read_u32(address);
    if (!v) return err(v.error());
    return int32_t(*v);
  }
  MemResult<float> read_f32(uint32_t address) const override {
    auto v = read_u32(address);
    if (!v) return err(v.error());
    float f;
    std::memcpy(&f, &*v, 4);
    return f;
  }
  // The whole range is checked before the first byte is copied, so a refused write changes nothing
  // and marks no watched range as written.
  MemResult<Unit> write_bytes(uint32_t address, std::span<const uint8_t> bytes) override {
    if (auto bad = check(address, bytes.size(), kRw)) return err(*bad);
    if (!bytes.empty()) std::memcpy(&bytes_[address - kBase], bytes.data(), bytes.size());
    note_write(address, bytes.size());
    return Unit{};
  }
  MemResult<Unit> write_u32(uint32_t address, uint32_t value) override {
    return write_bytes(address, std::span(reinterpret_cast<const uint8_t*>(&value), 4));
  }
  MemResult<Unit> write_i32(uint32_t address, int32_t value) override { return write_u32(address, uint32_t(value)); }
  MemResult<Unit> write_f32(uint32_t address, float value) override {
    uint32_t v;
    std::memcpy(&v, &value, 4);
    return write_u32(address, v);
  }
  MemResult<Unit> zero_bytes(uint32_t address, uint64_t length) override {
    if (auto bad = check(address, length, kRw)) return err(*bad);
    if (length != 0) std::memset(&bytes_[address - kBase], 0, length);
    note_write(address, length);
    return Unit{};
  }
  // Hands out addresses from a cursor that only moves up, even after free_guest, so a stale
  // pointer to a released object never names a newer one. Sizes round up to 16 bytes: 0 takes 16
  // and 17 takes 32.
  MemResult<uint32_t> alloc_guest(uint64_t size, bool zero) override {
    const uint64_t rounded = (std::max<uint64_t>(size, 1) + 15) & ~uint64_t(15);
    if (rounded > kHeapEnd - heap_next_) return err(std::string("guest heap exhausted"));
    const uint32_t at = heap_next_;
    heap_next_ += uint32_t(rounded);
    blocks_.insert(at);
    if (zero) std::memset(&bytes_[at - kBase], 0, size);
    return at;
  }
  MemResult<Unit> free_guest(uint32_t address) override {
    if (blocks_.erase(address) == 0) return err("free of a non-block at " + hex(address));
    return Unit{};
  }
  // First fit in steps of 64 KiB: a request for 1 byte takes 0x10000 and the rounded size is
  // returned, which release_region then insists on. Unlike heap blocks, regions are reused, so the
  // bytes are cleared each time.
  MemResult<std::pair<uint32_t, uint64_t>> reserve_region(uint64_t size) override {
    const uint64_t rounded = (std::max<uint64_t>(size, 1) + 0xFFFF) & ~uint64_t(0xFFFF);
    for (uint32_t at = kRegions; uint64_t(at) + rounded <= kRegionsEnd; at += 0x10000) {
      bool free = true;
      for (uint64_t p = at; p < at + rounded && free; p += kPage) free = pages_[(p - kBase) / kPage] == kUnmapped;
      if (!free) continue;
      mark(at, rounded, kRw);
      std::memset(&bytes_[at - kBase], 0, rounded);
      regions_[at] = rounded;
      return std::pair<uint32_t, uint64_t>{at, rounded};
    }
    return err(std::string("no room for a region"));
  }
  MemResult<Unit> release_region(uint32_t address, uint64_t length) override {
    auto it = regions_.find(address);
    if (it == regions_.end() || it->second != length) return err("release of a non-region at " + hex(address));
    mark(address, length, kUnmapped);
    regions_.erase(it);
    return Unit{};
  }
  // check returns an error text when it fails, so a set optional means refusal. Watching an
  // address again replaces its length and clears the written flag.
  bool watch_writes(uint32_t address, uint64_t length) override {
    if (check(address, length, kRw)) return false;
    watched_[address] = {length, false};
    return true;
  }
  std::optional<bool> is_written(uint32_t address, uint64_t length) const override {
    auto it = watched_.find(address);
    if (it == watched_.end() || it->second.first != length) return std::nullopt;
    return it->second.second;
  }
  void unwatch_writes(uint32_t address, uint64_t) override { watched_.erase(address); }

  bool watching() const { return !watched_.empty(); }
  // A word that points somewhere of the given kind.
  uint32_t pointer(std::mt19937& rng, int kind) const {
    switch (kind) {
      case 0:
        return kData + 4 * uint32_t(rng() % (kDataSize / 4));
      case 1:
        return kReadOnly + 4 * uint32_t(rng() % (kReadOnlySize / 4));
      case 2:
        // Steps back 0 to 7 words from the end of the data, where the read-only pages begin: reads
        // across the edge succeed, while writes across it fail.
        return kData + kDataSize - 4 * uint32_t(rng() % 8);  // a record that runs off the data
      default: {
        // These lie below the window, in the hole, near the top of the 32-bit range and in the
        // last 8 bytes of the region space. The last one becomes valid if a region is reserved up
        // to the window's end.
        static const uint32_t unmapped[] = {4, 0x1000, 0x00400000, kReadOnly + kReadOnlySize + 64, 0xFFFFFFF0,
                                            kRegionsEnd - 8};
        return unmapped[rng() % 6];
      }
    }
  }

 private:
  static std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
  }
  void mark(uint32_t address, uint64_t length, uint8_t state) {
    for (uint64_t p = address; p < address + length; p += kPage) pages_[(p - kBase) / kPage] = state;
  }
  // Returns an error text, or nothing when the range is allowed. The end is a 64-bit sum, so
  // 0xFFFFFFF0 plus 0x20 gives 0x100000010 and fails instead of wrapping to a small address.
  std::optional<std::string> check(uint32_t address, uint64_t length, uint8_t need) const {
    if (length == 0) return std::nullopt;
    const uint64_t end = uint64_t(address) + length;
    if (address < kBase || end > uint64_t(kBase) + kSize) return "unmapped guest memory access at " + hex(address);
    // Starting from the page boundary catches a range that crosses pages: 8 bytes at 0x10000FFC
    // test the pages at 0x10000000 and 0x10001000.
    for (uint64_t p = address & ~uint64_t(kPage - 1); p < end; p += kPage) {
      const uint8_t state = pages_[(p - kBase) / kPage];
      if (state == kUnmapped) return "unmapped guest memory access at " + hex(uint32_t(p));
      if (state < need) return "write to read-only guest memory at " + hex(uint32_t(p));
    }
    return std::nullopt;
  }
  void note_write(uint32_t address, uint64_t length) {
    for (auto& [at, watch] : watched_) {
      if (address < at + watch.first && at < address + length) watch.second = true;
    }
  }

  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> pages_;
  uint32_t heap_next_ = kHeap;
  std::set<uint32_t> blocks_;
  std::map<uint32_t, uint64_t> regions_;
  // Keyed by start address: the watched length and whether a write has touched it.
  std::map<uint32_t, std::pair<uint64_t, bool>> watched_;
};

// Every guest object the context ever handed out, by interface; released ones stay listed.
void collect_objects(const D3d8Context& ctx, std::array<std::vector<uint32_t>, kInterfaceCount>& seen,
                     std::set<uint32_t>& known) {
  // Interface ids start at 1, hence the index iid - 1. The known set keeps an address from being
  // listed twice over many calls, and 0 stands for a surface without a guest object.
  auto add = [&](uint32_t iid, uint32_t address) {
    if (address != 0 && known.insert(address).second) seen[iid - 1].push_back(address);
  };
  for (const auto& [h, r] : ctx.direct3d_objects) add(kIidDirect3D8, r.guest_object);
  for (const auto& [h, r] : ctx.devices) add(kIidDevice8, r.guest_object);
  for (const auto& [h, r] : ctx.textures) add(kIidTexture8, r.guest_object);
  for (const auto& [h, r] : ctx.surfaces) add(kIidSurface8, r.guest_object.value_or(0));
  for (const auto& [h, r] : ctx.vertex_buffers) add(kIidVertexBuffer8, r.guest_object);
  for (const auto& [h, r] : ctx.index_buffers) add(kIidIndexBuffer8, r.guest_object);
}

// Picks by percentage: 25 small numbers up to 16, 8 up to 4096, 9 huge or arbitrary, 20 data
// pointers, 5 read-only, 3 at the end of the data, 5 outside the mapped pages, 5 zero, and the
// last 20 an object of a random interface, live or released.
uint32_t random_word(std::mt19937& rng, const PagedMemory& memory,
                     const std::array<std::vector<uint32_t>, kInterfaceCount>& seen) {
  const uint32_t pick = rng() % 100;
  if (pick < 25) return rng() % 17;
  if (pick < 33) return rng() % 4097;
  if (pick < 42) {
    static const uint32_t huge[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x10000001, 0x40000000, 65536};
    return rng() % 2 ? huge[rng() % 6] : uint32_t(rng());
  }
  if (pick < 62) return memory.pointer(rng, 0);
  if (pick < 67) return memory.pointer(rng, 1);
  if (pick < 70) return memory.pointer(rng, 2);
  if (pick < 75) return memory.pointer(rng, 3);
  if (pick < 80) return 0;
  const auto& list = seen[rng() % kInterfaceCount];
  return list.empty() ? 0 : list[rng() % list.size()];
}

TEST(D3d8CallMutation, HundredThousandCallsEndInAResultOrAnErrorText) {
  const char* env = std::getenv("KAVRIN_SEED");
  const uint32_t seed = env ? uint32_t(std::strtoul(env, nullptr, 10)) : 31;
  std::printf("seed %u (KAVRIN_SEED repeats it)\n", seed);
  std::mt19937 rng(seed);
  constexpr int kBatches = 100, kCalls = 1000;
  int results = 0, errors = 0;
  test::take_largest_allocation();
  for (int batch = 0; batch < kBatches; ++batch) {
    // Fresh memory and context per batch keep one batch's leftover objects and used heap from
    // starving the next; the generator carries on, so the batches differ.
    PagedMemory memory(rng);
    D3d8Context ctx = d3d8_context_new(std::make_unique<NullBackend>());
    std::array<std::vector<uint32_t>, kInterfaceCount> seen;
    std::set<uint32_t> known;
    ASSERT_TRUE(direct3d_create8(ctx, memory, 220).ok());
    for (int call = 0; call < kCalls; ++call) {
      // Scanning before each call lets objects made by the previous one serve as arguments, and
      // records them before a later call can release them.
      collect_objects(ctx, seen, known);
      const uint32_t iid = 1 + rng() % kInterfaceCount;
      const uint32_t slot = rng() % (test::d3d8_rows(iid).size() + 2);  // now and then past the table
      std::array<uint32_t, 16> words;
      for (uint32_t& w : words) w = random_word(rng, memory, seen);
      const auto& own = seen[iid - 1];
      // Nine times in ten the first word is an object of the called interface; a purely random
      // word would seldom be one, and few calls would reach a method's own work.
      if (!own.empty() && rng() % 10 < 9) words[0] = own[rng() % own.size()];
      // Slot 15 is CreateDevice, which takes the parameter block in word 5 and the output address
      // in word 6. Both go into the first 4 KiB of data. Textures, buffers and image surfaces are
      // created through a device, so a run without one would exercise little.
      if (iid == kIidDirect3D8 && slot == 15 && rng() % 2) {
        words[1] = 0;  // a device that may well be made: small or zero parameters
        words[5] = PagedMemory::kData + 4 * uint32_t(rng() % 1024);
        words[6] = PagedMemory::kData + 4 * uint32_t(rng() % 1024);
      }
      // Slots past the table have no word count, so all 16 are passed. For known slots the span
      // has just the method's words, at least one for the object.
      const uint32_t count = slot < test::d3d8_rows(iid).size() ? test::d3d8_rows(iid)[slot].words : 16;
      auto r = test::dispatch_com_method(ctx, memory, iid, slot, std::span(words.data(), std::max<uint32_t>(count, 1)));
      if (r) {
        ++results;
        EXPECT_EQ(r->words, count);
      } else {
        ++errors;
        ASSERT_FALSE(r.error().message.empty())
            << "interface " << iid << " slot " << slot << " batch " << batch << " call " << call;
      }
    }
    // Watched ranges belong to live staging blocks only.
    std::set<uint32_t> staging;
    for (const auto& [h, s] : ctx.surfaces) {
      if (s.staging_watched) staging.insert(*s.staging);
    }
    // Only emptiness is compared: a watch left behind after its surface is gone shows up when no
    // surface in the table is watched.
    EXPECT_EQ(memory.watching(), !staging.empty());
  }
  std::printf("%d results, %d errors\n", results, errors);
  // Guards against a run that proves little because nearly every call is refused, or hardly any
  // is; the total is 100,000.
  EXPECT_GT(results, 10000);
  EXPECT_GT(errors, 1000);
  // Nothing was ever sized beyond what one resource may take (256 MiB) plus its conversion.
  EXPECT_LE(test::take_largest_allocation(), size_t(kVideoMemory) * 2);
}

// A host that cannot give the bytes of a resource: the creation answers E_OUTOFMEMORY and leaves
// no surface or object behind; the run goes on.
TEST(D3d8HostMemory, FailedAllocationsAnswerOutOfMemory) {
  std::mt19937 rng(1);
  PagedMemory memory(rng);
  D3d8Context ctx = d3d8_context_new(std::make_unique<NullBackend>());
  const uint32_t d3d = *direct3d_create8(ctx, memory, 220);
  constexpr uint32_t kParams = PagedMemory::kData, kOut = PagedMemory::kData + 0x100;
  // Pads the words to 16 so a case can leave out trailing zeros. A dispatch error is reported and
  // turned into 0xDEADBEEF, which also fails the caller's comparison.
  auto call = [&](uint32_t iid, auto slot, std::vector<uint32_t> words) {
    words.resize(16, 0);
    auto r = test::dispatch_com_method(ctx, memory, iid, slot_index(slot), words);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->result : 0xDEADBEEF;
  };
  // Thirteen words make the 52-byte present parameters. Width and height are the first two, and
  // zeros here lead to 640 x 480.
  const uint32_t params[13] = {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0};
  ASSERT_TRUE(memory.write_bytes(kParams, std::span(reinterpret_cast<const uint8_t*>(params), 52)).ok());
  ASSERT_EQ(call(kIidDirect3D8, Direct3D8Slot::CreateDevice, {d3d, 0, 1, 0, 0, kParams, kOut}), kD3dOk);
  const uint32_t dev = *memory.read_u32(kOut);
  const size_t surfaces = ctx.surfaces.size();
  // Two MiB lies between the sizes used: 1024 x 1024 at 4 bytes a pixel is 4 MiB and fails, 640 x
  // 480 is 1,228,800 bytes and passes.
  test::fail_allocations_above(2 << 20);
  EXPECT_EQ(call(kIidDevice8, DeviceSlot::CreateTexture, {dev, 1024, 1024, 0, 0, 21, 1, kOut}), kEOutOfMemory);
  EXPECT_EQ(call(kIidDevice8, DeviceSlot::CreateVertexBuffer, {dev, 4 << 20, 0, 0, 0, kOut}), kEOutOfMemory);
  EXPECT_EQ(call(kIidDevice8, DeviceSlot::CreateImageSurface, {dev, 1024, 1024, 21, kOut}), kEOutOfMemory);
  EXPECT_EQ(call(kIidDirect3D8, Direct3D8Slot::CreateDevice, {d3d, 0, 1, 0, 0, kParams, kOut}), kD3dOk);               // 640 x 480 fits
  const uint32_t big[13] = {1024, 1024, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0};
  // Overwrites the block in place, so the later Reset calls read the 1024 x 1024 size as well.
  ASSERT_TRUE(memory.write_bytes(kParams, std::span(reinterpret_cast<const uint8_t*>(big), 52)).ok());
  EXPECT_EQ(call(kIidDirect3D8, Direct3D8Slot::CreateDevice, {d3d, 0, 1, 0, 0, kParams, kOut}), kEOutOfMemory);
  EXPECT_EQ(call(kIidDevice8, DeviceSlot::Reset, {dev, kParams}), kEOutOfMemory);
  test::fail_allocations_above(0);
  // The two devices are the ones that succeeded, each with the same number of surfaces. A failed
  // Reset must also leave the old surfaces as they were, so no width of 1024 may appear.
  EXPECT_EQ(ctx.textures.size(), 0u);
  EXPECT_EQ(ctx.devices.size(), 2u);
  EXPECT_EQ(ctx.surfaces.size(), 2 * surfaces);
  for (const auto& [handle, s] : ctx.surfaces) EXPECT_EQ(s.width, 640u);
  // With the memory back, the same creations succeed.
  EXPECT_EQ(call(kIidDevice8, DeviceSlot::CreateTexture, {dev, 1024, 1024, 0, 0, 21, 1, kOut}), kD3dOk);
  EXPECT_EQ(call(kIidDevice8, DeviceSlot::Reset, {dev, kParams}), kD3dOk);
}

}  // namespace
}  // namespace kavrin
