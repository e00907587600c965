// DirectSound handlers called as the dispatcher calls them, on a headless Win32 state.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "runtime/win32/program.h"
#include "runtime/win32/dsound.h"
#include "runtime/win32/table.h"
#include "tests/runtime/handler_fixture.h"

namespace kavrin {
namespace {

using namespace kavrin::dsound;

// Guest arguments and memory are 32-bit words, so a float travels as its bit pattern: f(1) is
// 0x3F800000.
uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

// Each test starts with one DirectSound object at ds_. The helpers build guest structures, call
// handlers on them, and look through the guest object at the mixer's own state.
class DsoundHandlers : public test::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    build_import_registry(registry_);
    // The new object's address arrives through out_ and is saved in ds_ at once, because buffer()
    // and the tests reuse out_. A failure here is fatal, so no test body runs without an object.
    ASSERT_EQ(stdcall<DirectSoundCreate>({0, out_, 0}).ok(), true);
    ds_ = get(out_);
  }

  Mixer& mixer() { return *win32_->sound.mixer; }

  // Runs a handler that must not fault and returns EAX, which holds an HRESULT or a reference
  // count. A test that expects a fault uses stdcall directly, since this helper would record a
  // failure.
  template <auto F>
  uint32_t call(const std::vector<uint32_t>& args) {
    HandlerResult r = stdcall<F>(args);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    return eax();
  }

  // A WAVEFORMATEX in guest memory.
  uint32_t format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Two 16-bit fields share a word, the first in the low half: tag 1 with 2 channels is
    // 0x00020001. The bytes-per-second word at offset 8 is left unwritten and the block alignment
    // is zero, so tests that create buffers this way do not supply a usable frame size.
    const uint32_t w = alloc(18);
    put(w, tag | uint32_t{channels} << 16);
    put(w + 4, rate);
    put(w + 12, uint32_t{bits} << 16);
    return w;
  }

  // Creates a buffer; its object, or 0 with the HRESULT in hr_.
  uint32_t buffer(uint32_t flags, uint32_t bytes, uint32_t wfx) {
    const uint32_t desc = alloc(36);
    put(desc, 36);
    put(desc + 4, flags);
    put(desc + 8, bytes);
    put(desc + 16, wfx);
    // The marker makes a returned 0 meaningful: on refusal the handler itself must have cleared
    // the result, not just left it alone.
    put(out_, 0xDEAD);
    hr_ = call<DS_CreateSoundBuffer>({ds_, desc, out_, 0});
    return get(out_);
  }
  uint32_t stereo16(uint32_t bytes) { return buffer(0, bytes, format(1, 2, 48000, 16)); }

  // Goes from the guest address to the object record, then by its mixer id to the host buffer.
  // Both lookups use at(), so an object that was released throws instead of creating an empty
  // entry.
  MixBuffer& mix_of(uint32_t object) {
    return mixer().buffers.at(win32_->sound.buffer_objects.at(object).mixer_id);
  }

  // Scratch for results and IIDs. It is allocated while the fixture is constructed, before SetUp,
  // which already passes it to DirectSoundCreate.
  uint32_t out_ = alloc(64);
  uint32_t ds_ = 0;
  uint32_t hr_ = 0;
};

TEST_F(DsoundHandlers, CreateGivesVtablesOfThunksAndTheRequestedSize) {
  const uint32_t a = stereo16(22050);
  const uint32_t b = stereo16(100);
  ASSERT_NE(a, 0u);
  EXPECT_NE(get(a), get(b));  // each object has its own vtable block
  // The two tables lie at different addresses but hold the same non-zero entries, so objects of
  // one kind share their thunks.
  for (uint32_t slot = 0; slot < 22; ++slot) {
    EXPECT_EQ(get(get(a) + 4 * slot), get(get(b) + 4 * slot));
    EXPECT_NE(get(get(a) + 4 * slot), 0u) << slot;
  }
  EXPECT_EQ(win32_->sound.buffer_objects.at(b).mixer_id, win32_->sound.buffer_objects.at(a).mixer_id + 1);

  // Ordinary sizes are kept, even 8 MiB. A request of 0 becomes 65536, 2 becomes 4096, and 256 MiB
  // is replaced by 4 MiB rather than refused.
  struct Case {
    uint32_t requested, size;
  } sizes[] = {{100, 100}, {4, 4}, {0, 65536}, {2, 4096}, {8u << 20, 8u << 20}, {0x10000000, 0x400000}};
  for (const Case& c : sizes) {
    const uint32_t o = buffer(0, c.requested, format(1, 1, 22050, 8));
    EXPECT_EQ(win32_->sound.buffer_objects.at(o).size, c.size) << c.requested;
    EXPECT_EQ(mix_of(o).data.size(), c.size);
    EXPECT_EQ(mix_of(o).data[0], 0x80);                              // 8-bit silence on the host
    EXPECT_EQ(get(win32_->sound.buffer_objects.at(o).data_region), 0u);  // the guest block starts zeroed
    call<DSB_Release>({o});
  }
  // Flag 1 asks for the primary buffer. It needs no format, ignores the requested 5000 bytes and
  // has no guest block, which is why Lock refuses it later.
  const uint32_t primary = buffer(1, 5000, 0);
  EXPECT_EQ(win32_->sound.buffer_objects.at(primary).data_region, 0u);
  EXPECT_EQ(win32_->sound.buffer_objects.at(primary).size, 0u);
  EXPECT_TRUE(mix_of(primary).primary);
}

TEST_F(DsoundHandlers, CreateRefusesFormatsAndNullPointers) {
  // Each row differs from 16-bit stereo PCM at 48000 Hz in one field, so each refusal can come
  // from that field alone.
  struct Case {
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
  } bad[] = {{1, 2, 48000, 24}, {1, 6, 48000, 16}, {0xFFFE, 2, 48000, 16}, {1, 2, 0, 16}, {1, 0, 48000, 16}};
  for (const Case& c : bad) {
    EXPECT_EQ(buffer(0, 4096, format(c.tag, c.channels, c.rate, c.bits)), 0u);
    EXPECT_EQ(hr_, kDsErrBadFormat);
  }
  EXPECT_EQ(call<DS_CreateSoundBuffer>({ds_, 0, out_, 0}), kEInvalidArg);
  EXPECT_EQ(call<DirectSoundCreate>({0, 0, 0}), kEInvalidArg);
  EXPECT_EQ(call<DSB_SetFormat>({stereo16(64), 0}), kEInvalidArg);
  // An unreadable format is an invalid argument, not a fault.
  EXPECT_EQ(buffer(0, 4096, 0x00300000), 0u);
  EXPECT_EQ(hr_, kEInvalidArg);
}

TEST_F(DsoundHandlers, LockRegionsWrapAndAreCutToTheBuffer) {
  const uint32_t b = stereo16(4096);
  const uint32_t region = win32_->sound.buffer_objects.at(b).data_region;
  const uint32_t p = alloc(16);
  // first_at is an offset into the region, while second_at is a guest address, 0 when there is no
  // second part. Locking 2000 bytes at 3000 of 4096 gives 4096 - 3000 = 1096, then 904 at the
  // start. Offset 5000 wraps to 904, and 9000 bytes are cut to 4096 before the split.
  struct Case {
    uint32_t offset, bytes, flags;
    uint32_t first_at, first, second_at, second;
  } cases[] = {
      {3000, 2000, 0, 3000, 1096, region, 904},
      {5000, 100, 0, 904, 100, 0, 0},
      {7, 9000, 2, 0, 4096, 0, 0},        // entire buffer
      {0, 0, 0, 0, 0, 0, 0},              // nothing
      {100, 9000, 0, 100, 3996, region, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call<DSB_Lock>({b, c.offset, c.bytes, p, p + 4, p + 8, p + 12, c.flags}), kSOk);
    EXPECT_EQ(get(p), region + c.first_at) << c.offset;
    EXPECT_EQ(get(p + 4), c.first) << c.offset;
    EXPECT_EQ(get(p + 8), c.second_at) << c.offset;
    EXPECT_EQ(get(p + 12), c.second) << c.offset;
  }
  // From the write cursor: one second of 48 kHz stereo at frame 100.5 locks at (100 + 1024) x 4.
  const uint32_t second = stereo16(192000);
  mix_of(second).play_pos = 100.5;
  // Flag 1 locks from the write cursor. The length and second-region pointers are null here, and
  // the call must still succeed.
  call<DSB_Lock>({second, 0, 16, p, 0, 0, 0, 1});
  EXPECT_EQ(get(p), win32_->sound.buffer_objects.at(second).data_region + 4496);

  // A real buffer without a guest block is an invalid argument, while an address that is no buffer
  // at all is a plain failure.
  EXPECT_EQ(call<DSB_Lock>({buffer(1, 0, 0), 0, 4, p, 0, 0, 0, 0}), kEInvalidArg);
  EXPECT_EQ(call<DSB_Lock>({0x1234, 0, 4, p, 0, 0, 0, 0}), kEFail);
}

TEST_F(DsoundHandlers, UnlockCopiesClippedRegionsAndAGuestFaultLeavesTheMixerWorking) {
  const uint32_t b = buffer(0, 0x3000, format(1, 1, 48000, 8));
  const uint32_t region = win32_->sound.buffer_objects.at(b).data_region;
  // Writes the guest block only. The mixer plays from a separate copy that still holds 0x80, so
  // every 0x11 found there was carried over by Unlock.
  std::memset(arena_.host(region), 0x11, 0x3000);
  // These 64 bytes reach 48 bytes into the block, but a start below it drops the whole region
  // instead of trimming it.
  call<DSB_Unlock>({b, region - 16, 64, 0, 0});         // below the region: nothing
  call<DSB_Unlock>({b, region + 0x3000, 64, 0, 0});     // past the end: nothing
  EXPECT_EQ(mix_of(b).data[0], 0x80);
  // Only 16 of the 1000 bytes fit, 0x2FF0 to 0x2FFF. The second region covers bytes 2 and 3, so
  // the bytes next to both ranges must stay silent.
  call<DSB_Unlock>({b, region + 0x2FF0, 1000, region + 2, 2});  // the first cut at the end
  EXPECT_EQ(mix_of(b).data[0x2FFF], 0x11);
  EXPECT_EQ(mix_of(b).data[0x2FEF], 0x80);
  EXPECT_EQ(mix_of(b).data[2], 0x11);
  EXPECT_EQ(mix_of(b).data[4], 0x80);

  // A region over an uncommitted page stops the thread but does not break the mixer lock.
  const uint32_t page = (region + 0x1000) & ~0xFFFu;
  // Rounding down gives a page that starts after region and ends no later than region + 0x2000. It
  // lies wholly inside the 0x3000-byte block, so decommitting it touches no other allocation.
  ASSERT_TRUE(arena_decommit(arena_, page, 0x1000).ok());
  EXPECT_FALSE(stdcall<DSB_Unlock>({b, region, 0x3000, 0, 0}).ok());
  EXPECT_FALSE(mixer().broken);
  EXPECT_EQ(call<DSB_SetVolume>({b, static_cast<uint32_t>(-2000)}), kSOk);
  EXPECT_EQ(mix_of(b).volume, -2000);
}

TEST_F(DsoundHandlers, SettersClampAndGettersReadBack) {
  const uint32_t b = buffer(0, 2000, format(1, 1, 48000, 16));
  const uint32_t p = alloc(32);
  // One value goes to both setters because their ranges differ: volume stops at 0 and pan at
  // 10000, with -10000 the floor of both. So 100 gives volume 0 but pan 100.
  struct Case {
    uint32_t value;
    int32_t volume, pan;
  } cases[] = {{100, 0, 100}, {static_cast<uint32_t>(-20000), -10000, -10000}, {12000, 0, 10000}};
  for (const Case& c : cases) {
    call<DSB_SetVolume>({b, c.value});
    call<DSB_SetPan>({b, c.value});
    call<DSB_GetVolume>({b, p});
    call<DSB_GetPan>({b, p + 4});
    EXPECT_EQ(static_cast<int32_t>(get(p)), c.volume);
    EXPECT_EQ(static_cast<int32_t>(get(p + 4)), c.pan);
  }
  // Frequencies are clamped to 100..200000 as unsigned numbers. 0 gets no special meaning and
  // becomes 100, and 0xFFFFFFFF counts as huge, not as -1.
  for (auto [in, stored] : {std::pair{50u, 100u}, std::pair{0u, 100u}, std::pair{0xFFFFFFFFu, 200000u},
                            std::pair{22050u, 22050u}}) {
    call<DSB_SetFrequency>({b, in});
    call<DSB_GetFrequency>({b, p});
    EXPECT_EQ(get(p), stored) << in;
  }
  // SetCurrentPosition(4097) on 1000 frames of 16-bit mono: 2048 mod 1000.
  call<DSB_SetCurrentPosition>({b, 4097});
  EXPECT_EQ(mix_of(b).play_pos, 48.0);
  // Cursors of a 1000-frame 8-bit mono buffer at 999.7: play 999, write 249.
  const uint32_t c8 = buffer(0, 1000, format(1, 1, 22050, 8));
  mix_of(c8).play_pos = 999.7;
  call<DSB_GetCurrentPosition>({c8, p, p + 4});
  EXPECT_EQ(get(p), 999u);
  // The write cursor leads by 250 frames here, a quarter of the buffer, because the 1024 frames
  // used for the one-second buffer would exceed its whole length: 999 + 250 wraps to 249.
  EXPECT_EQ(get(p + 4), 249u);

  // GetFormat with room for 16 bytes writes 16 and still says 18.
  std::memset(arena_.host(p), 0xEE, 32);
  call<DSB_GetFormat>({c8, p, 16, p + 24});
  EXPECT_EQ(get(p), 1u | 1u << 16);
  EXPECT_EQ(get(p + 4), 22050u);
  // Bytes per second, which format() never filled in: 22050 frames of 1 byte.
  EXPECT_EQ(get(p + 8), 22050u);
  EXPECT_EQ(get(p + 12), 1u | 8u << 16);
  EXPECT_EQ(get(p + 16), 0xEEEEEEEEu);
  EXPECT_EQ(get(p + 24), 18u);

  call<DSB_Play>({c8, 0, 0, 1});
  call<DSB_GetStatus>({c8, p});
  // Playing (1) plus looping (4), as Play was given the looping flag.
  EXPECT_EQ(get(p), 5u);
  call<DSB_Stop>({c8});
  call<DSB_GetStatus>({c8, p});
  EXPECT_EQ(get(p), 0u);
  EXPECT_EQ(mix_of(c8).play_pos != 0.0, true);  // Stop keeps the position

  // Unknown objects: defaults, no error.
  call<DSB_GetFrequency>({0x1234, p});
  EXPECT_EQ(get(p), 48000u);
  // Setters accept an unknown object silently, unlike Lock and DuplicateSoundBuffer, which fail on
  // one.
  EXPECT_EQ(call<DSB_SetVolume>({0x1234, 5}), kSOk);
}

TEST_F(DsoundHandlers, DuplicateCopiesSettingsAndGuestBytesButNotThePlayState) {
  // Flag 0x10 asks for 3D control, so has_3d is set from creation and the copy must inherit it. A
  // buffer made without it turns 3D on only when a position is set.
  const uint32_t b = buffer(0x10, 64, format(1, 2, 44100, 16));
  const uint32_t region = win32_->sound.buffer_objects.at(b).data_region;
  for (uint32_t i = 0; i < 64; i += 4) put(region + i, 0x01020304 + i);
  call<DSB_Unlock>({b, region, 64, 0, 0});
  call<DSB_SetVolume>({b, static_cast<uint32_t>(-300)});
  call<DSB_Play>({b, 0, 0, 1});
  mix_of(b).params.min_distance = 4.0f;
  EXPECT_EQ(call<DS_DuplicateSoundBuffer>({ds_, b, out_}), kSOk);
  const uint32_t d = get(out_);
  ASSERT_NE(d, b);
  const MixBuffer& copy = mix_of(d);
  EXPECT_FALSE(copy.playing);
  EXPECT_FALSE(copy.looping);
  EXPECT_EQ(copy.play_pos, 0.0);
  EXPECT_EQ(copy.volume, -300);
  EXPECT_EQ(copy.frequency, 44100u);
  EXPECT_TRUE(copy.has_3d);
  EXPECT_EQ(copy.params.min_distance, 4.0f);
  EXPECT_EQ(copy.data, mix_of(b).data);
  const uint32_t copy_region = win32_->sound.buffer_objects.at(d).data_region;
  EXPECT_EQ(std::memcmp(arena_.host(copy_region), arena_.host(region), 64), 0);
  EXPECT_EQ(call<DS_DuplicateSoundBuffer>({ds_, 0x1234, out_}), kEFail);
  EXPECT_EQ(call<DS_DuplicateSoundBuffer>({ds_, b, 0}), kEInvalidArg);
}

TEST_F(DsoundHandlers, QueryInterfaceComparesWholeIids) {
  const uint32_t b = stereo16(64);
  const uint32_t iid = alloc(16);
  const Guid kTail = make_guid(0, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60});
  auto query_guid = [&](uint32_t self, const Guid& g) {
    std::memcpy(arena_.host(iid), g.data(), 16);
    put(out_, 0xDEAD);
    return call<QueryInterface>({self, iid, out_});
  };
  // The IDirectSound family: 0x279AFA8x with one tail.
  auto query = [&](uint32_t self, uint32_t data1) {
    Guid g = kTail;
    std::memcpy(g.data(), &data1, 4);
    return query_guid(self, g);
  };
  EXPECT_EQ(query_guid(b, kSoundBuffer8.iid), kSOk);
  EXPECT_EQ(get(out_), b);
  EXPECT_EQ(win32_->sound.buffer_objects.at(b).ref_count, 2u);
  EXPECT_EQ(call<DSB_Release>({b}), 1u);
  EXPECT_EQ(query(b, 0x279AFA85), kSOk);
  EXPECT_EQ(query(ds_, 0x279AFA85), kSOk);  // the same object, whatever kind it is
  EXPECT_EQ(get(out_), ds_);
  EXPECT_EQ(query(b, 0xB0210783), kENoInterface);  // IDirectSoundNotify
  EXPECT_EQ(get(out_), 0u);
  Guid near = kSoundBuffer8.iid;
  near[15] ^= 1;
  EXPECT_EQ(query_guid(b, near), kENoInterface);  // its first word alone does not match
  EXPECT_EQ(call<QueryInterface>({b, 0x00300000, out_}), kENoInterface);  // unreadable
  EXPECT_EQ(call<QueryInterface>({b, 0, out_}), kENoInterface);
  // The result pointer is checked before the IID: this IID is unreadable too, yet the answer is an
  // invalid argument, not a missing interface.
  EXPECT_EQ(call<QueryInterface>({b, 0x00300000, 0}), kEInvalidArg);

  // Asking a buffer for its 3D interface makes a new object with its own count each time, while
  // asking the 3D object returns itself with one more reference.
  EXPECT_EQ(query(b, 0x279AFA86), kSOk);
  const uint32_t first = get(out_);
  query(b, 0x279AFA86);
  const uint32_t second = get(out_);
  EXPECT_NE(first, second);
  EXPECT_EQ(win32_->sound.buffer3d_objects.at(first).ref_count, 1u);
  query(first, 0x279AFA86);
  EXPECT_EQ(get(out_), first);
  EXPECT_EQ(win32_->sound.buffer3d_objects.at(first).ref_count, 2u);
  // On a non-buffer: a detached 3D object answering new-buffer values.
  query(ds_, 0x279AFA86);
  const uint32_t detached = get(out_);
  EXPECT_EQ(win32_->sound.buffer3d_objects.at(detached).mixer_id, 0u);
  call<DS3DB_GetMaxDistance>({detached, iid});
  // These are the bits of 1e9f, the default maximum distance. Mixer id 0 means there is no buffer
  // to read, so the getter answers with defaults.
  EXPECT_EQ(get(iid), 0x4E6E6B28u);
  query(ds_, 0x279AFA84);
  EXPECT_NE(get(out_), 0u);
  EXPECT_NE(get(get(get(out_)) + 4 * 17), 0u);  // a listener vtable down to CommitDeferredSettings
}

TEST_F(DsoundHandlers, CapsClearAndWriteNoMoreThanTheirStructures) {
  const uint32_t caps = alloc(256);
  // Sets the structure's size word and marks everything after it, so a word that still reads
  // 0xA5A5A5A5 was not written.
  auto fill = [&](uint32_t size) {
    for (uint32_t i = 0; i < 256; i += 4) put(caps + i, 0xA5A5A5A5);
    put(caps, size);
  };
  fill(96);
  call<DS_GetCaps>({ds_, caps});
  const uint32_t want[] = {0xCF0, 100, 100000, 1, 32, 32, 32};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(get(caps + 4 + 4 * i), want[i]);
  for (uint32_t at = 32; at < 96; at += 4) EXPECT_EQ(get(caps + at), 0u);
  fill(200);
  call<DS_GetCaps>({ds_, caps});
  EXPECT_EQ(get(caps + 92), 0u);
  EXPECT_EQ(get(caps + 96), 0xA5A5A5A5u);
  // Too small for the full 96 bytes: the declared 20 bytes are cleared but no capability is
  // reported, and nothing past them is touched.
  fill(20);
  call<DS_GetCaps>({ds_, caps});
  EXPECT_EQ(get(caps + 4), 0u);
  EXPECT_EQ(get(caps + 16), 0u);
  EXPECT_EQ(get(caps + 20), 0xA5A5A5A5u);
  fill(4);
  call<DS_GetCaps>({ds_, caps});
  EXPECT_EQ(get(caps + 4), 0xA5A5A5A5u);
  EXPECT_EQ(call<DS_GetCaps>({ds_, 0}), kEInvalidArg);

  // The buffer structure is 20 bytes, so a declared size of 200 must not extend the write beyond
  // offset 20.
  const uint32_t b = buffer(0xE8, 22050, format(1, 2, 48000, 16));
  fill(200);
  call<DSB_GetCaps>({b, caps});
  EXPECT_EQ(get(caps + 4), 0xE8u);
  EXPECT_EQ(get(caps + 8), 22050u);
  EXPECT_EQ(get(caps + 16), 0u);
  EXPECT_EQ(get(caps + 20), 0xA5A5A5A5u);
  fill(8);
  call<DSB_GetCaps>({b, caps});
  EXPECT_EQ(get(caps + 4), 0u);
  EXPECT_EQ(get(caps + 8), 0xA5A5A5A5u);

  put(caps, 0x77);
  call<DS_GetSpeakerConfig>({ds_, caps});
  EXPECT_EQ(get(caps), 0u);
}

TEST_F(DsoundHandlers, LastReleaseTearsTheBufferDown) {
  const uint32_t b = stereo16(64);
  const uint64_t id = win32_->sound.buffer_objects.at(b).mixer_id;
  std::memcpy(arena_.host(out_), kSoundBuffer3d.iid.data(), 16);
  call<QueryInterface>({b, out_, out_ + 16});
  const uint32_t b3 = get(out_ + 16);
  // The answer is 2, not 3: the 3D object made above holds no reference on the buffer, so it
  // cannot keep the buffer alive.
  EXPECT_EQ(call<DSB_AddRef>({b}), 2u);
  EXPECT_EQ(call<DSB_Release>({b}), 1u);
  EXPECT_EQ(call<DSB_Release>({b}), 0u);
  EXPECT_EQ(mixer().buffers.count(id), 0u);
  EXPECT_EQ(call<DSB_Release>({b}), 0u);
  EXPECT_EQ(call<DSB_AddRef>({b}), 1u);
  // Its 3D object stays and now finds no buffer.
  call<DS3DB_SetPosition>({b3, f(1), f(2), f(3), 0});
  call<DS3DB_GetPosition>({b3, out_});
  EXPECT_EQ(get(out_), 0u);
  EXPECT_EQ(call<DS3DB_Release>({b3}), 0u);
  EXPECT_EQ(call<DS3DB_Release>({b3}), 0u);
  // Plants an object whose count is already at the maximum. AddRef must stay there, because
  // wrapping to 0 would make a live object look released.
  win32_->sound.buffer3d_objects[0x4444] = Buffer3dObject{0, 0xFFFFFFFF};
  EXPECT_EQ(call<DS3DB_AddRef>({0x4444}), 0xFFFFFFFFu);
}

TEST_F(DsoundHandlers, Buffer3dSettersStoreBitsAndTurn3dOnOnlyByPosition) {
  const uint32_t b = stereo16(64);
  std::memcpy(arena_.host(out_), kSoundBuffer3d.iid.data(), 16);
  call<QueryInterface>({b, out_, out_ + 16});
  const uint32_t b3 = get(out_ + 16);
  call<DS3DB_SetVelocity>({b3, f(1), f(1), f(1), 1});
  call<DS3DB_SetMinDistance>({b3, f(10.0f), 1});
  EXPECT_FALSE(mix_of(b).has_3d);
  EXPECT_EQ(mix_of(b).params.min_distance, 10.0f);  // deferred or not: at once
  call<DS3DB_SetPosition>({b3, f(5), 0, 0, 0});
  EXPECT_TRUE(mix_of(b).has_3d);
  call<DS3DB_SetMode>({b3, 7, 0});
  call<DS3DB_GetMode>({b3, out_});
  EXPECT_EQ(get(out_), 7u);
  call<DS3DB_SetMinDistance>({b3, 0x7FA00001, 0});  // a signalling NaN comes back as it went in
  call<DS3DB_GetMinDistance>({b3, out_});
  EXPECT_EQ(get(out_), 0x7FA00001u);

  const uint32_t params = alloc(64);
  for (uint32_t i = 0; i < 16; ++i) put(params + 4 * i, 0x100 + i);
  // A size word of 0 is accepted on the way in, and the 20 given to the getter below does not
  // limit it: all 64 bytes are written and the size becomes 64. The caps calls, in contrast, obey
  // the declared size.
  put(params, 0);
  EXPECT_EQ(call<DS3DB_SetAllParameters>({b3, params, 0}), kSOk);
  const uint32_t back = alloc(64);
  put(back, 20);
  EXPECT_EQ(call<DS3DB_GetAllParameters>({b3, back}), kSOk);
  EXPECT_EQ(get(back), 64u);
  for (uint32_t i = 1; i < 16; ++i) EXPECT_EQ(get(back + 4 * i), 0x100 + i) << i;
  EXPECT_EQ(call<DS3DB_GetAllParameters>({b3, 0}), kEInvalidArg);
  EXPECT_EQ(call<DS3DB_SetAllParameters>({b3, 0, 0}), kEInvalidArg);
  // The return address and three arguments took 16 bytes, and stdcall makes the callee remove
  // them, even when it refuses the call. The sum therefore comes back to kHandlerStackTop.
  EXPECT_EQ(ctx_.gpr[kEsp], test::kHandlerStackTop - 4 * 4 + 4 + 4 * 3);  // popped 3
  put(out_, 0x55);
  // Either angle pointer may be null. The outer angle is word 8 of the structure, which was filled
  // with 0x108.
  EXPECT_EQ(call<DS3DB_GetConeAngles>({b3, 0, out_}), kSOk);
  EXPECT_EQ(get(out_), 0x108u);
}

TEST_F(DsoundHandlers, ListenerDefersUntilCommit) {
  const uint32_t pos = alloc(12);
  // The listener handlers take object 0 throughout, as the state they change is the mixer's single
  // listener. Apply value 1 defers, so the getter still reads the old position until the commit.
  call<DS3DL_SetPosition>({0, f(1), f(2), f(3), 1});
  call<DS3DL_GetPosition>({0, pos});
  EXPECT_EQ(get(pos), f(0));
  call<DS3DL_CommitDeferredSettings>({0});
  call<DS3DL_GetPosition>({0, pos});
  EXPECT_EQ(get(pos + 8), f(3));

  // Deferred A, then B at once, then commit: B. Velocity deferred, position at once (apply 2).
  call<DS3DL_SetPosition>({0, f(7), 0, 0, 1});
  call<DS3DL_SetVelocity>({0, f(9), 0, 0, 1});
  // A set at once must also replace the pending position, or the commit below would bring back 7.
  // The pending velocity is left waiting.
  call<DS3DL_SetPosition>({0, f(8), 0, 0, 2});
  EXPECT_EQ(mixer().listener.position.x, 8.0f);
  EXPECT_EQ(mixer().listener.velocity.x, 0.0f);
  call<DS3DL_CommitDeferredSettings>({0});
  EXPECT_EQ(mixer().listener.position.x, 8.0f);
  EXPECT_EQ(mixer().listener.velocity.x, 9.0f);

  call<DS3DL_SetOrientation>({0, 0, 0, 0, f(0), f(1), f(0), 0});
  const uint32_t top = alloc(12);
  put(pos, 0xAB);
  call<DS3DL_GetOrientation>({0, 0, top});
  EXPECT_EQ(get(top + 4), f(1));
  EXPECT_EQ(get(pos), 0xABu);

  const uint32_t all = alloc(64);
  EXPECT_EQ(call<DS3DL_GetAllParameters>({0, all}), kSOk);
  EXPECT_EQ(get(all), 64u);
  EXPECT_EQ(get(all + 4), f(8));
  EXPECT_EQ(get(all + 52), f(1));
  put(all + 56, f(3.5f));
  call<DS3DL_SetAllParameters>({0, all, 1});
  // With the deferred flag the new rolloff reaches only listener_deferred, and the listener in use
  // keeps its value until a commit.
  EXPECT_EQ(mixer().listener.rolloff_factor, 1.0f);
  EXPECT_EQ(mixer().listener_deferred.rolloff_factor, 3.5f);
  EXPECT_EQ(call<DS3DL_GetAllParameters>({0, 0}), kEInvalidArg);
}

TEST_F(DsoundHandlers, RegistryHoldsTheExportsAndTheRouterEveryInterface) {
  // Looks up one export by ordinal and one by name, with the DLL name in different case, as import
  // tables may spell it either way.
  EXPECT_NE(lookup_import_handler(registry_, "DSOUND.dll", ImportName{uint16_t{11}}), nullptr);
  EXPECT_NE(lookup_import_handler(registry_, "dsound.dll", ImportName{std::string("DirectSoundCreate")}), nullptr);
  // Comparing pointers also catches two interfaces registered under the same id, since one of them
  // would then get the other back.
  for (const win32::ComInterface* iface : kSoundInterfaces) EXPECT_EQ(win32::com_interface(iface->id), iface);
}

}  // namespace
}  // namespace kavrin
