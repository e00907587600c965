// Seeded mutation of real and synthetic executables: the reader must answer every copy with a
// PeImage or a PeError, never a crash (this also runs under the sanitizers).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/pe.h"
#include "tests/support/files.h"
#include "tests/support/pe_builder.h"

namespace kavrin {
namespace {

using test::PeBuilder;

// Builds a seed by hand so one base holds features the guest programs may lack: imports with and
// without a lookup table, an ordinal import, a forwarded export and TLS callbacks.
std::vector<uint8_t> synthetic_base() {
  PeBuilder b = test::minimal_exe();
  // With 0x80 bytes of code, the RVAs 0x1010, 0x1020 and 0x1030 used below fall inside the section
  // rather than past its end.
  b.sections[0].data.resize(0x80, 0xC3);
  PeBuilder::Section data;
  data.name = ".data";
  data.data = {'h', 'i', 0, 0};
  data.characteristics = test::kData;
  b.sections.push_back(data);
  b.imports.push_back({"KERNEL32.dll", {PeBuilder::Thunk::named("ExitProcess"), PeBuilder::Thunk::ordinal(3)}});
  b.imports.push_back({"d3d8.dll", {PeBuilder::Thunk::named("Direct3DCreate8")}, false});
  b.exports = {{"f", 0x1010, {}}, {"g", 0, "X.y"}};
  b.tls_callbacks = {0x401020, 0x401030};
  return b.build();
}

// Drives the lookups over an image that still parsed. Most results are dropped, since a crash or
// sanitizer report is the failure looked for. The generator is shared with mutate, so a draw added
// here changes the copies that follow.
void exercise(const PeImage& image, std::mt19937& rng) {
  for (const PeSection& s : image.sections) {
    (void)read_cstr_at_rva(image, s.virtual_address);
    // The 16-byte read starts 8 bytes before the end of the raw data, so it straddles that end.
    uint8_t buf[16];
    (void)read_bytes_at_rva(image, s.virtual_address + s.raw_size - 8, buf, sizeof buf);
  }
  // Compares addresses, not pointers: two imports can share a slot after a mutation, and the
  // lookup then gives the later one.
  for (const PeImport& imp : image.imports) ASSERT_EQ(import_at_iat(image, imp.iat_va)->iat_va, imp.iat_va);
  for (int i = 0; i < 8; ++i) {
    uint32_t va = image.image_base + (rng() & 0xFFFF);
    (void)read_u32_at_va(image, va);
    (void)read_u32_at_va(image, uint32_t(rng()));
    (void)va_in_executable_section(image, va);
    (void)read_cstr_at_rva(image, uint32_t(rng()));
  }
  EXPECT_LE(image.tls_callbacks.size(), 64u);
  EXPECT_LE(image.exports.size(), 65536u);
}

std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  static const uint32_t kValues[] = {0, 1, 2, 0x40, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 0xFFFF};
  // Needs at least `width` bytes, or the subtraction wraps; the loop's size check ensures that.
  // The limit is inclusive: 100 bytes and width 4 give 0 to 96.
  auto pos = [&](size_t width) -> size_t {
    size_t limit = bytes.size() - width;
    // Half the time aim at the headers, where one byte changes the most.
    if (rng() & 1) limit = std::min<size_t>(limit, 0x400);
    return std::uniform_int_distribution<size_t>(0, limit)(rng);
  };
  int count = 1 + int(rng() % 4);
  // The size is tested again on each pass because case 4 can shorten the copy, even to nothing.
  for (int m = 0; m < count && bytes.size() > 8; ++m) {
    switch (rng() % 5) {
      case 0:
        bytes[pos(1)] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        bytes[pos(1)] = uint8_t(rng());
        break;
      case 2: {
        uint32_t v = rng() % 3 ? kValues[rng() % std::size(kValues)] : uint32_t(rng());
        // One time in four the value lies near the file size: for 0x400 bytes, 0x3F8 to 0x407.
        if (rng() % 4 == 0) v = uint32_t(bytes.size() + (rng() % 16) - 8);
        test::put_u32(bytes, pos(4), v);
        break;
      }
      case 3:
        test::put_u16(bytes, pos(2), uint16_t(kValues[rng() % std::size(kValues)]));
        break;
      case 4:
        bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(rng));
        break;
    }
  }
  return bytes;
}

TEST(PeReaderMutation, MutatedExecutablesGiveImagesOrCleanErrors) {
  std::map<std::string, std::vector<uint8_t>> bases;
  for (const char* name : {"hello", "exit7", "rich", "smalldll"}) {
    bases[name] = test::read_file(test::guest_exe(name));
    ASSERT_FALSE(bases[name].empty()) << "missing guest program " << name;
    ASSERT_TRUE(parse_pe32(bases[name]).ok()) << name;
  }
  bases["synthetic"] = synthetic_base();

  std::mt19937 rng(20021125);
  std::map<int, int> outcomes;  // -1 parsed, else the error kind
  const int per_base = 1500;
  for (const auto& [name, base] : bases) {
    for (int i = 0; i < per_base; ++i) {
      std::vector<uint8_t> copy = mutate(base, rng);
      auto r = parse_pe32(copy);
      if (r.ok()) {
        exercise(*r, rng);
        outcomes[-1]++;
      } else {
        EXPECT_FALSE(r.error().message().empty());
        outcomes[r.error().code()]++;
      }
    }
  }
  int total = 0;
  for (const auto& [kind, n] : outcomes) total += n;
  EXPECT_EQ(total, per_base * int(bases.size()));
  // The mutations reach both outcomes and the deeper errors, not just the first checks.
  EXPECT_GT(outcomes[-1], 0);
  // operator[] inserts a zero for a kind that never came up, so the expectation fails cleanly.
  EXPECT_GT(outcomes[PeError{PeError::CorruptImports{}}.code()], 0);
  EXPECT_GT(outcomes[PeError{PeError::BadSectionTable{}}.code()], 0);
}

}  // namespace
}  // namespace kavrin
