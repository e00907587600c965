// A mingw program whose memcpy, memmove, memset, strlen, memcmp and memchr are string
// instructions, recompiled and run on both hosts: its arena and results equal what the host's C
// library computes from the same start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "recomp/cfg.h"
#include "tests/recomp/lift_harness.h"

namespace kavrin::test {
namespace {

// Guest address of the arena. The eight 32-bit results follow straight after its 1024 bytes, so
// one watch covers both.
constexpr uint32_t kResults = 0x00700000;
constexpr size_t kArena = 1024;

// The C standard fixes only the sign of memcmp's result, so both sides have to be reduced to -1, 0
// or 1 before they can be compared.
int sign(int v) { return (v > 0) - (v < 0); }

// The program's work, done by the host.
std::vector<uint8_t> host_results() {
  // Seed and generator must match the guest's exactly, and so must the order of the operations
  // below, because later ones read bytes that earlier ones wrote.
  uint32_t seed = 0x1234567u;
  std::vector<uint8_t> a(kArena);
  for (auto& byte : a) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t v = seed >> 16;
    // Multiples of 7 become zero bytes, which scatters terminators through the arena for the
    // strlen calls.
    byte = v % 7 == 0 ? 0 : uint8_t(v);
  }
  uint8_t* p = a.data();
  uint32_t r[8];
  r[0] = uint32_t(std::strlen(reinterpret_cast<const char*>(p + 5)));
  r[1] = uint32_t(std::strlen(reinterpret_cast<const char*>(p + 100)));
  std::memcpy(p + 600, p + 10, 123);
  // Source 0..199 and destination 20..219 overlap with the destination higher, so an upward byte
  // copy would overwrite source bytes not yet read. The next move overlaps the other way, 305 down
  // to 300.
  std::memmove(p + 20, p, 200);
  std::memmove(p + 300, p + 305, 77);
  std::memset(p + 800, 0x5A, 37);
  for (int i = 0; i < 9; ++i) {
    const uint32_t v = 0x11223344u;
    std::memcpy(p + 840 + 4 * i, &v, 4);
  }
  // Yields 0: the first copy put the original bytes 10..132 at 600, and the move up by 20 put the
  // same bytes at 30..152.
  r[2] = uint32_t(sign(std::memcmp(p + 600, p + 30, 123)));
  r[3] = uint32_t(sign(std::memcmp(p, p + 1, 50)));
  r[4] = 0;
  auto find = [&](const uint8_t* from, int c, size_t n) {
    const void* hit = std::memchr(from, c, n);
    return hit ? uint32_t(static_cast<const uint8_t*>(hit) - from) : 0xFFFFFFFFu;
  };
  r[5] = find(p, p[77], 200);
  // A certain miss, giving 0xFFFFFFFF: bytes 800..836 all hold 0x5A, and the first 0x33 lies
  // beyond them at 841.
  r[6] = find(p + 800, 0x33, 37);
  const char text[] = "Hello, World! abc-xyz {}";
  // sizeof counts the terminator, so it is copied too and the strlen below stops at 24.
  for (size_t i = 0; i < sizeof text; ++i) {
    const char c = text[i];
    p[900 + i] = uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  r[7] = uint32_t(std::strlen(reinterpret_cast<const char*>(p + 900)));
  std::vector<uint8_t> out = a;
  out.resize(kArena + sizeof r);
  std::memcpy(out.data() + kArena, r, sizeof r);
  return out;
}

class StringGuest : public ::testing::TestWithParam<cg::Arch> {};

TEST_P(StringGuest, StringRoutinesGiveTheHostsResults) {
  std::ifstream in(std::string(KAVRIN_GUEST_DIR) + "/string_ops.exe", std::ios::binary);
  ASSERT_TRUE(in) << "string_ops.exe was not built";
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto pe = parse_pe32(bytes);
  ASSERT_TRUE(pe.ok()) << pe.error().message();
  const CfgResult cfg = discover_functions(pe.value());
  auto lifted = lift_image(pe.value(), cfg.functions, cfg.jump_tables, GetParam());
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  for (const auto& f : lifted->compiled) EXPECT_EQ(f.unsupported_count, 0u) << std::hex << f.entry;

  harness::GuestCase c = default_case(pe->entry_va());
  // The image's bytes where the loader would map them (the arena and the string literal).
  for (const auto& s : pe->sections) {
    // A section without raw data has no bytes in the file to copy.
    if (s.raw_size == 0) continue;
    const size_t n = std::min<size_t>(s.raw_size, bytes.size() - s.raw_offset);
    c.memory.push_back({pe->image_base + s.virtual_address,
                        std::vector<uint8_t>(bytes.begin() + s.raw_offset, bytes.begin() + s.raw_offset + n)});
  }
  c.watches.push_back({kResults, uint32_t(kArena + 32)});
  auto r = run_case(lifted.value(), c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->context.exit_reason, uint32_t(ExitReason::Halt));
  const std::vector<uint8_t> want = host_results();
  const std::vector<uint8_t>& got = r->memory.at(0).bytes;
  ASSERT_EQ(got.size(), want.size());
  // Stops at the first mismatch, since one wrong arena byte can spoil many later ones.
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first difference at " << (i < kArena ? "arena byte " : "result byte ")
                    << (i < kArena ? i : i - kArena) << ": " << int(got[i]) << " != " << int(want[i]);
      break;
    }
  }
  // Equal bytes alone would not show that a long REP MOVS or REP STOS left the inline loop, so at
  // least one block service call is required.
  bool used_block_services = false;
  for (const auto& call : r->calls) {
    used_block_services |= call.slot == uint32_t(ServiceSlot::RepMovs) || call.slot == uint32_t(ServiceSlot::RepStos);
  }
  EXPECT_TRUE(used_block_services);
}

INSTANTIATE_TEST_SUITE_P(Hosts, StringGuest, ::testing::ValuesIn(runnable_arches()),
                         [](const auto& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace kavrin::test
