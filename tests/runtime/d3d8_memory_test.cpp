// The Direct3D library's view of guest memory on a real arena, heap and virtual allocator (also
// with 64 KiB host pages), the guest records and capability words written through it, and the
// guest COM objects on the real heap.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "d3d8/com.h"
#include "d3d8/context.h"
#include "d3d8/direct3d8.h"
#include "d3d8/types.h"
#include "runtime/arena.h"
#include "runtime/heap.h"
#include "runtime/win32/d3d8.h"
#include "runtime/write_watch.h"
#include "tests/support/d3d8_calls.h"

namespace kavrin {
namespace {

// Every parameterised test starts from a new arena holding a writable range, a read-only range
// directly behind it and addresses with nothing committed, so one access can start in allowed
// memory and end in forbidden memory. The tests write through the adapter and read back through
// the arena, or the other way round, so a mistake in one path is not hidden by the same mistake in
// the other. The first tests cover plain access, heap blocks, regions and write watching; the
// later ones build records, COM objects and method calls on that base. Failures are compared by
// their exact text, including the guest address named in it.
constexpr uint32_t kData = 0x00400000;      // 128 KiB committed writable
// The range ends at 0x00430000, where nothing is committed, so a read near its end runs into
// unmapped memory, while a write starting just below it crosses from writable to read-only pages.
constexpr uint32_t kReadOnly = 0x00420000;  // 64 KiB committed read-only, right after kData
constexpr uint32_t kUnmapped = 0x00500000;

// Eight lower-case digits with leading zeros, the form the adapter's error texts use for
// addresses.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Parameter: the host page size the arena works with (0: the real one).
class D3d8Memory : public ::testing::TestWithParam<int64_t> {
 protected:
  // Both ranges start and end on multiples of 64 KiB, so their protections share no host page with
  // either page size.
  void SetUp() override {
    auto made = GetParam() == 0 ? arena_new() : arena_new_with_page_size(GetParam());
    ASSERT_TRUE(made.ok()) << made.error().message();
    arena_ = std::move(made).value();
    ASSERT_TRUE(arena_protect(arena_, kData, 0x20000, true).ok());
    ASSERT_TRUE(arena_protect(arena_, kReadOnly, 0x10000, false).ok());
  }
  // This runs before the fixture's members are destroyed, while the arena is still there. Tests
  // that never watched anything make the same call.
  void TearDown() override {
    // Watched pages must not stay read-only behind the arena.
    memory_.unwatch_writes(kData, 0x10000);
  }
  // Reads through the arena and not the adapter, so it checks the adapter's writes independently.
  uint32_t word_at(uint32_t address) { return arena_read_u32(arena_, address).value(); }
  // Copies straight to host memory with no guest check or write-watch call; the caller must keep
  // the whole list inside committed writable pages.
  void put(uint32_t address, std::vector<uint32_t> words) {
    std::memcpy(arena_.host(address), words.data(), words.size() * 4);
  }

  GuestArena arena_;
  GuestHeap heap_;
  VirtualAllocator vmem_;
  // Declared last so that the arena, heap and allocator exist before it and outlive it. SetUp
  // assigns the arena after this is constructed and tests lower the heap limit directly, so the
  // adapter has to see these very members, not copies.
  GuestMemoryAdapter memory_{arena_, heap_, vmem_};
};

// Each TEST_P runs twice, and the lambda turns the page size into a readable suffix for the test
// name.
INSTANTIATE_TEST_SUITE_P(HostPages, D3d8Memory, ::testing::Values(0, 65536),
                         [](const auto& info) { return info.param == 0 ? std::string("Native") : std::string("64KiB"); });

TEST_P(D3d8Memory, ReadsAndWritesAreCheckedPageByPage) {
  for (uint32_t address : {kData, kUnmapped}) {
    // Nothing is read for an empty range.
    EXPECT_TRUE(memory_.slice(kData, 0)->empty());
    EXPECT_TRUE(memory_.read_vec(kData, 0)->empty());
    // With kUnmapped this shows that an empty read succeeds even where a single byte could not be
    // read.
    EXPECT_TRUE(memory_.read_into(address, {}).ok());
  }
  EXPECT_EQ(memory_.read_u32(kUnmapped).error(), "unmapped guest memory access at 0x00500000");
  // The read starts at 0x0042FFFE and its first two bytes are readable; the error names
  // 0x00430000, where the failing page begins, not the start of the read.
  EXPECT_EQ(memory_.read_vec(kReadOnly + 0xFFFE, 4).error(), "unmapped guest memory access at 0x00430000");
  // Committed but read-only memory has its own text, distinct from the unmapped one.
  EXPECT_EQ(memory_.write_u32(kReadOnly, 1).error(), "write to read-only guest memory at 0x00420000");
  EXPECT_EQ(memory_.zero_bytes(kUnmapped, 8).error(), "unmapped guest memory access at 0x00500000");

  put(kData, {0x3F800000});
  EXPECT_EQ(*memory_.read_f32(kData), 1.0f);
  ASSERT_TRUE(memory_.write_i32(kData + 4, -1).ok());
  EXPECT_EQ(word_at(kData + 4), 0xFFFFFFFFu);
  EXPECT_EQ(*memory_.read_i32(kData + 4), -1);
  ASSERT_TRUE(memory_.write_f32(kData + 8, -2.5f).ok());
  EXPECT_EQ(word_at(kData + 8), std::bit_cast<uint32_t>(-2.5f));
  ASSERT_TRUE(memory_.write_bytes(kData + 0x1FFE, std::vector<uint8_t>{1, 2, 3, 4}).ok());  // across a page
  EXPECT_EQ(*memory_.read_vec(kData + 0x1FFE, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> into(3);
  // Starts one byte after the write above, so it returns the last three of the four bytes, again
  // from both sides of the 4 KiB boundary at kData + 0x2000.
  ASSERT_TRUE(memory_.read_into(kData + 0x1FFF, into).ok());
  EXPECT_EQ(into, (std::vector<uint8_t>{2, 3, 4}));
  ASSERT_TRUE(memory_.zero_bytes(kData, 12).ok());
  EXPECT_EQ(word_at(kData + 4), 0u);

  // A write whose last page is read-only changes nothing at all.
  put(kReadOnly - 8, {0x11111111, 0x22222222});
  // Twelve bytes from kReadOnly - 8 put eight in writable memory and four in the read-only page.
  // The whole range must be checked before the first byte is stored, or the two words below would
  // already be 0xABABABAB.
  EXPECT_FALSE(memory_.write_bytes(kReadOnly - 8, std::vector<uint8_t>(12, 0xAB)).ok());
  EXPECT_EQ(word_at(kReadOnly - 8), 0x11111111u);
  EXPECT_EQ(word_at(kReadOnly - 4), 0x22222222u);
}

TEST_P(D3d8Memory, HeapBlocksComeFromTheGuestHeapAndFreeOnlyAtTheirStart) {
  auto block = memory_.alloc_guest(40, true);
  ASSERT_TRUE(block.ok()) << block.error();
  // Heap blocks lie below 0x40000000 and regions at or above it, as the region test checks, so an
  // address tells which allocator it came from.
  EXPECT_GE(*block, 0x10000000u);
  EXPECT_LT(*block, 0x40000000u);
  EXPECT_EQ(word_at(*block + 36), 0u);
  // A pointer inside the block is refused and leaves the block live, which is why freeing its
  // start still succeeds on the next line. A second free gets the same error.
  EXPECT_EQ(memory_.free_guest(*block + 16).error(), "invalid guest allocation pointer 0x" + hex8(*block + 16));
  EXPECT_TRUE(memory_.free_guest(*block).ok());
  EXPECT_EQ(memory_.free_guest(*block).error(), "invalid guest allocation pointer 0x" + hex8(*block));
  heap_.limit = heap_.top;  // nothing left
  EXPECT_EQ(memory_.alloc_guest(16, false).error(), "guest allocator exhausted virtual address space");
}

// The usable size is rounded up to host pages, the reservation to 64 KiB. For 0x10001 bytes, 4 KiB
// pages give 17 pages, 0x11000 usable, and 64 KiB pages give two, 0x20000; both reserve 0x20000.
// Size 0 still gets one page.
TEST_P(D3d8Memory, RegionsRoundToHostPagesAndReserveWhole64KiBSteps) {
  const uint64_t page = std::max<uint64_t>(arena_.host_page_size, 4096);
  struct Case {
    uint64_t size, usable, reserved;
  } cases[] = {
      {0, page, 0x10000},
      {5000, page == 4096 ? 8192u : page, 0x10000},
      {0x10000, 0x10000, 0x10000},
      {0x10001, page == 4096 ? 0x11000u : 0x20000u, 0x20000},
  };
  for (const Case& c : cases) {
    auto region = memory_.reserve_region(c.size);
    ASSERT_TRUE(region.ok()) << region.error();
    auto [base, usable] = *region;
    EXPECT_EQ(usable, c.usable) << c.size;
    EXPECT_GE(base, 0x40000000u);
    EXPECT_EQ(vmem_.reservations.at(base), c.reserved);
    // The whole reservation is writable, including the part beyond the usable size.
    EXPECT_TRUE(arena_check_writable(arena_, base, c.reserved).ok());
    // Release is given the usable size, yet the entire reservation has to go.
    EXPECT_TRUE(memory_.release_region(base, usable).ok());
    EXPECT_FALSE(arena_is_committed(arena_, base, 4096));
    EXPECT_EQ(vmem_.reservations.count(base), 0u);
  }
  EXPECT_EQ(memory_.release_region(0x40000000, 16).error(), "invalid guest allocation pointer 0x40000000");
  // The sizes are 64-bit on purpose: 1 << 40 cut to 32 bits would be 0, which is a valid request
  // for one page.
  for (uint64_t size : {uint64_t{0x20000001}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 40}) {
    EXPECT_EQ(memory_.reserve_region(size).error(), "guest allocator exhausted virtual address space") << size;
  }
  // A refused request must not leave a reservation behind.
  EXPECT_TRUE(vmem_.reservations.empty());
}

TEST_P(D3d8Memory, WatchedRangesReportHostAndGuestWrites) {
  const uint32_t base = kData;  // 64 KiB aligned: a whole host page in both page sizes
  const uint64_t length = 0x10000;
  // A start that is not on a page boundary is refused, as are unmapped and empty ranges below.
  EXPECT_FALSE(memory_.watch_writes(base + 8, length));
  // The answer has three states: nullopt for a range that is not watched, false for watched and
  // unwritten, true for written.
  EXPECT_EQ(memory_.is_written(base + 8, length), std::nullopt);
  EXPECT_FALSE(memory_.watch_writes(kUnmapped, length));
  EXPECT_FALSE(memory_.watch_writes(base, 0));

  ASSERT_TRUE(memory_.watch_writes(base, length));
  EXPECT_EQ(memory_.is_written(base, length), false);
  ASSERT_TRUE(memory_.write_u32(base + 100, 5).ok());  // through the view
  EXPECT_EQ(memory_.is_written(base, length), true);
  EXPECT_EQ(word_at(base + 100), 5u);
  ASSERT_TRUE(memory_.watch_writes(base, length));  // again: the mark is cleared
  EXPECT_EQ(memory_.is_written(base, length), false);
  *reinterpret_cast<volatile uint8_t*>(arena_.host(base + 0xFFFF)) = 7;  // as guest code writes
  // The store hit the last byte of the range, so the watch must cover the range to its end;
  // volatile keeps the compiler from dropping the store.
  EXPECT_EQ(memory_.is_written(base, length), true);
  memory_.unwatch_writes(base, length);
  EXPECT_EQ(memory_.is_written(base, length), std::nullopt);

  // Releasing a region stops watching it.
  auto region = memory_.reserve_region(0x10000);
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(memory_.watch_writes(region->first, 0x10000));
  ASSERT_TRUE(memory_.release_region(region->first, 0x10000).ok());
  // Asks the watch table by host address, because the guest range is no longer committed after the
  // release.
  EXPECT_EQ(write_watch_query(uint64_t(arena_.host(region->first)), 0x10000), std::nullopt);
}

// ---- Records --------------------------------------------------------------------------------

TEST_P(D3d8Memory, ReadersTakeFieldsAsStoredAndWritersAllOrNothing) {
  // Thirteen words, 52 bytes. Zero height and the other unusual values must come back unchanged;
  // the reader does not fill in defaults.
  put(kData, {640, 0, 22, 0, 0, 1, 0x20000, 1, 1, 0, 0, 0, 0x80000000});
  auto pp = read_present_parameters(memory_, kData);
  ASSERT_TRUE(pp.ok());
  EXPECT_EQ(*pp, (PresentParameters{640, 0, 22, 0, 0, 1, 0x20000, 1, 1, 0, 0, 0, 0x80000000}));
  // Only 16 bytes remain before unmapped memory, so the record does not fit.
  EXPECT_FALSE(read_present_parameters(memory_, kReadOnly + 0xFFF0).ok());

  put(kData, {uint32_t(-5), uint32_t(-5), 10, 10});
  EXPECT_EQ(*read_rect(memory_, kData), (D3dRect{-5, -5, 10, 10}));

  Light light;
  light.type = 7;  // no such light type: passed on
  light.diffuse = {0.5f, 0.25f, 1, 0};
  light.position = {1, 2, 3};
  light.direction = {0, -1, 0};
  light.phi = 0.75f;
  ASSERT_TRUE(write_light(light, memory_, kData).ok());
  EXPECT_EQ(word_at(kData), 7u);
  EXPECT_EQ(word_at(kData + 4), std::bit_cast<uint32_t>(0.5f));
  // The type takes 4 bytes and three four-float colours take 48, so Position starts at 52 and its
  // z is at 60; Direction follows at 64.
  EXPECT_EQ(word_at(kData + 60), std::bit_cast<uint32_t>(3.0f));  // Position.z
  EXPECT_EQ(word_at(kData + 68), std::bit_cast<uint32_t>(-1.0f));  // Direction.y
  EXPECT_EQ(word_at(kData + 100), std::bit_cast<uint32_t>(0.75f));
  auto back = read_light(memory_, kData);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type, 7u);
  EXPECT_EQ(back->phi, 0.75f);

  Material material;
  material.emissive = {0, 0, 0.5f, 1};
  material.power = 8;
  ASSERT_TRUE(write_material(material, memory_, kData).ok());
  // Emissive is the fourth 16-byte colour and starts at 48, so its third float is at 56; Power
  // follows the colours at 64.
  EXPECT_EQ(word_at(kData + 56), std::bit_cast<uint32_t>(0.5f));
  EXPECT_EQ(word_at(kData + 64), std::bit_cast<uint32_t>(8.0f));
  EXPECT_EQ(read_material(memory_, kData)->power, 8.0f);

  Matrix m{};
  for (int i = 0; i < 16; ++i) m[i] = float(i) + 0.5f;
  ASSERT_TRUE(write_matrix(m, memory_, kData).ok());
  EXPECT_EQ(word_at(kData + 4 * 9), std::bit_cast<uint32_t>(9.5f));  // _22
  EXPECT_EQ(*read_matrix(memory_, kData), m);

  ASSERT_TRUE(write_viewport(Viewport{1, 2, 640, 480, 0, 1}, memory_, kData).ok());
  auto viewport = read_viewport(memory_, kData);
  EXPECT_EQ(viewport->height, 480u);
  EXPECT_EQ(word_at(kData + 20), 0x3F800000u);

  // Every writer leaves a record that runs into a read-only page untouched.
  put(kReadOnly - 16, {1, 2, 3, 4});
  // Each record here is longer than 16 bytes, so each write would start in writable memory and end
  // in the read-only page.
  EXPECT_FALSE(write_matrix(m, memory_, kReadOnly - 16).ok());
  EXPECT_FALSE(write_light(light, memory_, kReadOnly - 16).ok());
  EXPECT_FALSE(write_material(material, memory_, kReadOnly - 16).ok());
  EXPECT_FALSE(write_viewport(Viewport{}, memory_, kReadOnly - 16).ok());
  EXPECT_FALSE(write_caps(reported_caps(1, 4096), memory_, kReadOnly - 16).ok());
  // The four words as little-endian bytes, still as put stored them after five failed writes.
  EXPECT_EQ(*memory_.read_vec(kReadOnly - 16, 16), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
}

// The texture width and height follow the backend's limit but never drop below 256, and the volume
// extent is that width capped at 2048. A limit of 128 gives 256 and 256; 16384 gives 16384 and
// 2048.
TEST_P(D3d8Memory, CapsFollowTheBackendLimitWithTheirFloatBitPatterns) {
  struct Case {
    uint32_t max_texture, width, volume;
  } cases[] = {{16384, 16384, 2048}, {4096, 4096, 2048}, {1024, 1024, 1024}, {128, 256, 256}};
  for (const Case& c : cases) {
    ASSERT_TRUE(write_caps(reported_caps(2, c.max_texture), memory_, kData).ok());
    EXPECT_EQ(word_at(kData), 2u);
    EXPECT_EQ(word_at(kData + 88), c.width);
    EXPECT_EQ(word_at(kData + 92), c.width);
    EXPECT_EQ(word_at(kData + 96), c.volume);
  }
  // Read from the record the loop wrote last, the one for a limit of 128.
  const std::pair<uint32_t, uint32_t> fixed[] = {
      {8, 0x00020000},   {28, 0x001BEFF0},  {60, 0x00034C8D}, {112, 0x501502F9}, {116, 0xC7000000},
      {124, 0x47000000}, {132, 0},          {144, 0x03FFFFFF}, {176, 0x42800000}, {196, 0xFFFE0101},
      {204, 0xFFFF0101}, {208, 0x3F800000}};
  for (auto [offset, value] : fixed) EXPECT_EQ(word_at(kData + offset), value) << offset;
  EXPECT_EQ(std::bit_cast<float>(word_at(kData + 112)), 1.0e10f);
}

// ---- Guest COM objects ----------------------------------------------------------------------

TEST_P(D3d8Memory, ComObjectsShareOneVtablePerInterface) {
  GuestVtableCache vtables{};
  auto device = create_com_object(vtables, memory_, kIidDevice8, 42);
  ASSERT_TRUE(device.ok()) << device.error();
  const uint32_t device_vtable = word_at(*device);
  // The cache is indexed by interface id minus one: the device's id is 2, as its object stores at
  // offset 8, and its entry is 1.
  EXPECT_EQ(vtables[1].present, 1u);
  EXPECT_EQ(vtables[1].address, device_vtable);
  EXPECT_EQ(word_at(device_vtable), 0x70800400u);
  // Entries are consecutive addresses 4 apart: slot 96 is 0x70800400 + 96 * 4 = 0x70800580.
  EXPECT_EQ(word_at(device_vtable + 96 * 4), 0x70800580u);
  EXPECT_EQ(word_at(*device + 4), 42u);
  EXPECT_EQ(word_at(*device + 8), 2u);
  EXPECT_EQ(word_at(*device + 12), 0u);
  EXPECT_EQ(*read_com_object(memory_, *device), (ComObjectRef{2, 42}));

  auto first = create_com_object(vtables, memory_, kIidTexture8, 7);
  // Taken after the first texture, so the block of the texture vtable is already counted.
  const size_t blocks = heap_.live_blocks;
  auto second = create_com_object(vtables, memory_, kIidTexture8, 8);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(heap_.live_blocks, blocks + 1);  // only the 16-byte object
  EXPECT_EQ(heap_.live_size(*second).value(), 16u);
  EXPECT_EQ(word_at(*first), word_at(*second));
  EXPECT_EQ(word_at(word_at(*first) + 18 * 4), 0x70800848u);
  EXPECT_EQ(read_com_object(memory_, *second)->handle, 8u);
}

TEST_P(D3d8Memory, ComObjectReadsAndFailedAllocationsReportTheirTexts) {
  EXPECT_EQ(read_com_object(memory_, 0).error(), "null COM object pointer");
  // The words are vtable, handle, interface id and a zero; only the id is out of range here.
  put(kData, {0x1234, 5, 9, 0});
  EXPECT_EQ(read_com_object(memory_, kData).error(), "invalid COM interface id 9 at 0x00400000");
  put(kData, {0x1234, 5, 0, 0});
  EXPECT_EQ(read_com_object(memory_, kData).error(), "invalid COM interface id 0 at 0x00400000");
  // The address ends in 4 because reading begins at the handle; the vtable word at offset 0 is not
  // needed.
  EXPECT_EQ(read_com_object(memory_, kUnmapped).error(), "unmapped guest memory access at 0x00500004");
  // The id at offset 8 would lie at 0x100000000, past the end of the 32-bit address space.
  EXPECT_FALSE(read_com_object(memory_, 0xFFFFFFF8).ok());

  // Room for the vtable only: it is made and cached, the object fails.
  GuestVtableCache vtables{};
  // The IDirect3D8 vtable has 16 entries of 4 bytes, so it uses up these 64 bytes exactly.
  heap_.limit = heap_.top + 16 * 4;
  auto object = create_com_object(vtables, memory_, kIidDirect3D8, 1);
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error(), "guest allocator exhausted virtual address space");
  EXPECT_EQ(vtables[0].present, 1u);
  // No room at all: nothing is cached.
  auto none = create_com_object(vtables, memory_, kIidSurface8, 2);
  EXPECT_EQ(none.error(), "guest allocator exhausted virtual address space");
  EXPECT_EQ(vtables[3].present, 0u);
}

// ---- Dispatch and the IDirect3D8 handler ----------------------------------------------------

TEST_P(D3d8Memory, DispatchChecksTheTableTheWordCountAndTheObject) {
  D3d8Context ctx = d3d8_context_new(std::make_unique<NullBackend>());
  auto d3d = direct3d_create8(ctx, memory_, 220);
  ASSERT_TRUE(d3d.ok());
  const std::vector<uint32_t> words = {*d3d, 0, 0};
  // Slots run from 0 to 15, so 16 is the first one past the table.
  auto beyond = test::dispatch_com_method(ctx, memory_, kIidDirect3D8, 16, words);
  EXPECT_EQ(beyond.error().message, "unknown COM method IDirect3D8::#16");
  auto few = test::dispatch_com_method(ctx, memory_, kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterIdentifier), words);
  EXPECT_EQ(few.error().message, "IDirect3D8::GetAdapterIdentifier expected 4 args, got 3");
  // CreateDevice with Adapter != 0 is the game's error.
  auto refused = test::dispatch_com_method(ctx, memory_, kIidDirect3D8, slot_index(Direct3D8Slot::CreateDevice), std::vector<uint32_t>(7, *d3d));
  // All seven words are the object pointer, so Adapter is not zero. The dispatch itself succeeds
  // and the refusal travels in the result, unlike the two errors above, which stop the call before
  // any method result exists.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->result, kD3dErrInvalidCall);
  auto done = test::dispatch_com_method(ctx, memory_, kIidDirect3D8, slot_index(Direct3D8Slot::GetAdapterModeCount), words);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->result, 12u);
  // Three words were passed to a method that takes two; extra words are accepted but not reported
  // as used.
  EXPECT_EQ(done->words, 2u);  // the row's count, not the words given
}

TEST_P(D3d8Memory, IDirect3D8WithoutItsRecordAnswersAsDocumented) {
  D3d8Context ctx = d3d8_context_new(std::make_unique<NullBackend>());
  put(kData, {0, 999, kIidDirect3D8, 0});  // no record has handle 999
  // Puts the object pointer in front of the arguments, as a guest call does. A failed call is
  // recorded as a test failure and returns 0xDEAD, so the comparison at the caller fails too.
  auto call = [&](Direct3D8Slot slot, std::vector<uint32_t> words) {
    words.insert(words.begin(), kData);
    auto r = test::run_method(ctx, memory_, kIidDirect3D8, 999, slot_index(slot), words);
    EXPECT_TRUE(r.ok()) << slot_index(slot);
    return r.ok() ? *r : 0xDEADu;
  };
  put(kData + 32, {0xAAAA});
  EXPECT_EQ(call(Direct3D8Slot::QueryInterface, {0, kData + 32}), kENoInterface);
  // The 0xAAAA stored beforehand proves that the refusal writes a null to the output pointer.
  EXPECT_EQ(word_at(kData + 32), 0u);
  EXPECT_EQ(call(Direct3D8Slot::QueryInterface, {0, 0}), kEPointer);
  EXPECT_EQ(call(Direct3D8Slot::AddRef, {}), 0u);
  EXPECT_EQ(call(Direct3D8Slot::Release, {}), 0u);
  // Without a record there are no modes to count; the dispatch test gets 12 from an object that
  // has one.
  EXPECT_EQ(call(Direct3D8Slot::GetAdapterModeCount, {0}), 0u);
  EXPECT_EQ(call(Direct3D8Slot::EnumAdapterModes, {0, 0, kData + 32}), kD3dErrInvalidCall);
  // The display mode does not depend on the record: width is the first word and the format the
  // fourth, at kData + 32 + 12.
  EXPECT_EQ(call(Direct3D8Slot::GetAdapterDisplayMode, {0, kData + 32}), kD3dOk);
  EXPECT_EQ(word_at(kData + 32), 640u);
  EXPECT_EQ(word_at(kData + 44), 22u);
  // A record's Release that reaches 0 frees its guest object; the next answers 0.
  auto d3d = direct3d_create8(ctx, memory_, 120);
  ASSERT_TRUE(d3d.ok());
  // Kept from the object while it is still allocated, since the first Release frees that memory
  // and the second call still needs the handle.
  const uint32_t handle = word_at(*d3d + 4);
  EXPECT_EQ(*test::run_method(ctx, memory_, kIidDirect3D8, handle, slot_index(Direct3D8Slot::Release), std::vector<uint32_t>{*d3d}), 0u);
  EXPECT_EQ(heap_.live_size(*d3d).has_value(), false);
  EXPECT_EQ(*test::run_method(ctx, memory_, kIidDirect3D8, handle, slot_index(Direct3D8Slot::Release), std::vector<uint32_t>{*d3d}), 0u);
  // A write the method cannot make is its error.
  auto again = direct3d_create8(ctx, memory_, 120);
  const uint32_t h = word_at(*again + 4);
  auto fault = test::run_method(ctx, memory_, kIidDirect3D8, h, slot_index(Direct3D8Slot::GetDeviceCaps), std::vector<uint32_t>{*again, 0, 1, kReadOnly});
  // The bad output address comes back as an error of the call, not as a Direct3D result code.
  EXPECT_EQ(fault.error(), "write to read-only guest memory at 0x00420000");
}

// A loan moves the buffer out of the context and gives it back when it ends, so the context's own
// vector is empty meanwhile and the storage is reused by the next loan.
TEST(D3d8Context, ScratchBuffersKeepTheirCapacityAcrossLoans) {
  D3d8Context ctx = d3d8_context_new(std::make_unique<NullBackend>());
  {
    ScratchLoan loan(ctx.convert_bytes);
    loan.bytes.resize(1 << 20);
    EXPECT_TRUE(ctx.convert_bytes.empty());
  }
  EXPECT_GE(ctx.convert_bytes.capacity(), size_t{1} << 20);
  const uint8_t* storage = ctx.convert_bytes.data();
  {
    ScratchLoan loan(ctx.convert_bytes);
    // The same address as before shows that the second loan got the existing storage without a new
    // allocation.
    EXPECT_EQ(loan.bytes.data(), storage);
  }
  ctx.next_handle = 0xFFFFFFFE;
  EXPECT_EQ(take_handle(ctx), 0xFFFFFFFEu);
  EXPECT_EQ(take_handle(ctx), 0xFFFFFFFFu);
  // After 0xFFFFFFFF the counter goes to 1, so 0 is skipped when it wraps.
  EXPECT_EQ(take_handle(ctx), 1u);
}

}  // namespace
}  // namespace kavrin
