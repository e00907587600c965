/*
 * Builds small images with write_image, or with AotWriter directly, reads them back through
 * check_aot_image, and compares function records, relocation records, code bytes and the code CRC
 * with values worked out by hand. Failing writes are checked twice: by the exact error message
 * and, in several tests, by how check_message rejects the file left on disk. Functions land in the
 * code section in the order they are given, so the expected offsets follow from the sizes and
 * alignments of those before them.
 */
#include "core/aot_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/crc32.h"
#include "tests/core/aot_fixture.h"

namespace kavrin {
namespace {

using namespace aot_test;

// Copies the section using the offset and size from the directory without a bounds check, so pass
// only contents that check_aot_image has accepted for this same image.
std::vector<uint8_t> code_section(const std::vector<uint8_t>& image, const AotContents& c) {
  const AotSectionEntry& e = c.directory.section(AotSectionKind::Code);
  return {image.begin() + e.offset, image.begin() + e.offset + e.size};
}

TEST(AotWriter, PadsEachFunctionToSixteenBytesWithTheArchitecturesFill) {
  for (auto [arch, fill] : {std::pair{AotArch::X86_64, uint8_t{0xCC}}, std::pair{AotArch::AArch64, uint8_t{0}}}) {
    TempFile file;
    auto summary = write_image(file, arch, {},
                               {{0x1000, false, code_of({1, 2, 3, 4, 5})},
                                {0x2000, false, code_of(std::vector<uint8_t>(16, 7))},
                                {0x3000, false, code_of({})}});
    ASSERT_TRUE(summary.ok()) << summary.error().message();
    EXPECT_EQ(summary->code_bytes, 32u);
    auto image = file.bytes();
    auto c = check_aot_image(image);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // Each record holds the VA, code offset, unpadded size and flag. Five bytes are padded to 16,
    // sixteen need no padding, and the empty function still gets a record at 32 without adding
    // code.
    std::vector<AotFunctionRecord> expected{{0x1000, 0, 5, 0}, {0x2000, 16, 16, 0}, {0x3000, 32, 0, 0}};
    EXPECT_EQ(c->functions, expected);
    // The first resize pads 5 bytes to 16 with the fill; the second appends the other function's
    // sixteen 7s. The CRC below is taken over this whole buffer, so it covers the padding too.
    std::vector<uint8_t> code{1, 2, 3, 4, 5};
    code.resize(16, fill);
    code.resize(32, 7);
    EXPECT_EQ(code_section(image, *c), code);
    // Nothing patched: the running CRC stands.
    EXPECT_EQ(c->directory.section(AotSectionKind::Code).crc, crc32(code.data(), code.size()));
  }
}

// Code laid out for a wider alignment (its loop heads) starts at that alignment in the image.
TEST(AotWriter, PlacesAFunctionAtTheAlignmentItsCodeAssumes) {
  CompiledFunction wide = code_of(std::vector<uint8_t>(8, 7));
  wide.align = 64;
  TempFile file;
  auto summary = write_image(file, AotArch::X86_64, {}, {{0x1000, false, code_of({1})}, {0x2000, false, wide}});
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  auto image = file.bytes();
  auto c = check_aot_image(image);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::vector<AotFunctionRecord> expected{{0x1000, 0, 1, 0}, {0x2000, 64, 8, 0}};
  EXPECT_EQ(c->functions, expected);
  // The one-byte function ends at offset 1, so the fill has to cover everything up to 64, not just
  // the gap to the next multiple of 16.
  std::vector<uint8_t> code(64, 0xCC);
  code[0] = 1;
  code.resize(72, 7);
  EXPECT_EQ(code_section(image, *c), code);

  // 64 is accepted above and 128 is refused, even for the first function, whose offset 0 would
  // satisfy either alignment.
  wide.align = 128;
  TempFile refused;
  EXPECT_FALSE(write_image(refused, AotArch::X86_64, {}, {{0x1000, false, wide}}).ok());
}

TEST(AotWriter, SortsFunctionRecordsAndRefusesADuplicateVa) {
  TempFile file;
  auto ok = write_image(file, AotArch::X86_64, {},
                        {{0x3000, false, code_of({1})}, {0x1000, true, code_of({2})}});
  ASSERT_TRUE(ok.ok());
  auto c = check_aot_image(file.bytes());
  ASSERT_TRUE(c.ok());
  // Only the records are sorted by VA. The code stays in append order, so 0x3000 keeps offset 0
  // and 0x1000, added second, sits at 16.
  std::vector<AotFunctionRecord> expected{{0x1000, 16, 1, 1}, {0x3000, 0, 1, 0}};
  EXPECT_EQ(c->functions, expected);

  TempFile dup;
  // The repeated VA is not adjacent to its first use, so comparing each function only with the one
  // before it would miss it.
  auto r = write_image(dup, AotArch::X86_64, {},
                       {{0x1000, false, code_of({1})}, {0x2000, false, code_of({2})}, {0x1000, false, code_of({3})}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "duplicate function VA: 0x00001000");
}

// Two 8-byte functions at code offsets 0 (VA 0x1000) and 16 (VA 0x2000). A forward delta is
// patched at site 0, a backward one at site 16; the addend sets the distance.
struct PatchCase {
  uint16_t kind;
  // Distance in bytes that the patched field must express: target offset plus addend minus site.
  int64_t delta;
  bool ok;
};

void run_patch_case(const PatchCase& pc) {
  SCOPED_TRACE("kind " + std::to_string(pc.kind) + " delta " + std::to_string(pc.delta));
  const bool forward = pc.delta >= 0;
  const uint32_t site = forward ? 0 : 16;
  const uint32_t target = forward ? 0x2000 : 0x1000;
  // Solves target + addend - site = delta: forward is 16 + addend - 0, backward is 0 + addend -
  // 16. The 16 bytes between the functions also keep the addend within int32_t when delta is just
  // outside it: a delta of 2^31 needs only 2^31 - 16.
  const int64_t addend = forward ? pc.delta - 16 : pc.delta + 16;
  // imm26 fields hold junk: only the six opcode bits (BL in the first function, B in the
  // second) may survive.
  std::vector<uint8_t> first{0xFF, 0xFF, 0xFF, 0x97, 0, 0, 0, 0};
  std::vector<uint8_t> second{0xFF, 0xFF, 0xFF, 0x17, 0, 0, 0, 0};
  // The relocation offset is relative to its own function, so 0 serves both directions; the
  // writer's error message reports the site within the whole code section.
  CodeReloc reloc{0, target, static_cast<int32_t>(addend), static_cast<RelocKind>(pc.kind)};
  std::vector<FunctionInput> fns{{0x1000, false, code_of(first)}, {0x2000, false, code_of(second)}};
  (forward ? fns[0] : fns[1]).compiled.relocations.push_back(reloc);
  const AotArch arch = pc.kind == 1 ? AotArch::X86_64 : AotArch::AArch64;

  TempFile file;
  auto summary = write_image(file, arch, {}, fns);
  if (!pc.ok) {
    ASSERT_FALSE(summary.ok());
    char expected[96];
    std::snprintf(expected, sizeof expected, "relocation out of range at code offset 0x%08x targeting 0x%08x",
                  site, target);
    EXPECT_EQ(summary.error().message(), expected);
    // The header is written last: the unfinished file is no image.
    EXPECT_EQ(check_message(file.bytes()), "invalid AOT file magic");
    return;
  }
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->patched_relocations, 1u);
  auto image = file.bytes();
  auto c = check_aot_image(image);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The code section starts at file offset 0x10000 in these images, so the site is added to that.
  uint32_t word = le32(image, 0x10000 + site);
  if (pc.kind == 1) {
    EXPECT_EQ(static_cast<int32_t>(word), pc.delta);
  } else {
    // The field counts four-byte instructions. For delta -16 the quotient is -4, masked to
    // 0x03FFFFFC, which gives the word 0x17FFFFFC.
    uint32_t opcode = forward ? 0x94000000u : 0x14000000u;
    EXPECT_EQ(word, opcode | (static_cast<uint32_t>(pc.delta / 4) & 0x03FFFFFFu));
  }
  // Patched: the code CRC is that of the bytes as they are now.
  auto code = code_section(image, *c);
  EXPECT_EQ(c->directory.section(AotSectionKind::Code).crc, crc32(code.data(), code.size()));
}

TEST(AotWriter, PatchesCallsUpToTheEncodingsLimits) {
  const int64_t k31 = int64_t{1} << 31;
  const int64_t k27 = int64_t{1} << 27;
  // A signed 32-bit field reaches from -2^31 to 2^31 - 1. A signed 26-bit count of instructions
  // reaches from -2^27 to 2^27 - 4 bytes. Deltas 6 and -6 are near enough but not multiples of
  // four, and they fail with the same out-of-range message.
  const PatchCase cases[] = {
      {1, k31 - 1, true},  {1, k31, false},     {1, -k31, true},     {1, -k31 - 1, false},
      {1, 0, true},        {1, -16, true},      {2, k27 - 4, true},  {2, k27, false},
      {2, -k27, true},     {2, -k27 - 4, false}, {2, 6, false},      {2, -6, false},
      {2, 16, true},       {2, -16, true},
  };
  // A failed ASSERT returns only from the helper, so the remaining cases still run.
  for (const PatchCase& pc : cases) run_patch_case(pc);
}

// A call to a register entry lands that far into the callee's code, on both encodings; the
// record's addend carries the distance, so it still names the patched target.
TEST(AotWriter, PatchesCallsToRegisterEntriesAtTheirOffset) {
  for (auto [arch, kind, addend] :
       {std::tuple{AotArch::X86_64, RelocKind::X86Rel32, -4}, std::tuple{AotArch::AArch64, RelocKind::AArch64Imm26, 0}}) {
    CompiledFunction callee = code_of(std::vector<uint8_t>(32, 0));
    callee.body_offset = 24;
    std::vector<uint8_t> call{0, 0, 0, 0x94};
    if (kind == RelocKind::X86Rel32) call = {0xE8, 0, 0, 0, 0};
    // On x86-64 the field follows the 0xE8 opcode byte; on AArch64 it is part of the instruction
    // word itself.
    const uint32_t site = kind == RelocKind::X86Rel32 ? 1 : 0;
    TempFile file;
    auto summary = write_image(file, arch, {},
                               {{0x1000, false, code_of(call, {{site, 0x2000, addend, kind, /*to_body=*/true}})},
                                {0x2000, false, callee}});
    ASSERT_TRUE(summary.ok()) << summary.error().message();
    auto image = file.bytes();
    auto c = check_aot_image(image);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // The callee's code starts at 16; its register entry at 16 + 24.
    const int64_t delta = 16 + 24 - int64_t{site} + addend;
    // For x86-64 the delta is 40 - 1 - 4 = 35, counted from the end of the five-byte call: 5 + 35
    // = 40. For AArch64 it is 40, stored as 10 instructions.
    const uint32_t word = le32(image, 0x10000 + site);
    if (kind == RelocKind::X86Rel32) {
      EXPECT_EQ(static_cast<int32_t>(word), delta);
    } else {
      EXPECT_EQ(word, 0x94000000u | static_cast<uint32_t>(delta / 4));
    }
    // The recorded addend becomes 20 on x86-64 and 24 on AArch64, while the target stays the
    // callee's VA.
    std::vector<AotRelocRecord> expected{{site, 0x2000, static_cast<uint16_t>(kind), 0, addend + 24}};
    EXPECT_EQ(c->relocations, expected);
  }
}

TEST(AotWriter, KeepsOtherRelocationKindsUnpatched) {
  TempFile file;
  std::vector<uint8_t> code{0xE8, 0xAA, 0xBB, 0xCC, 0xDD, 0xC3};
  auto summary = write_image(file, AotArch::X86_64, {},
                             {{0x1000, false, code_of(code, {{1, 0x1000, -4, RelocKind{3}}, {1, 0xDEAD0000, 0, RelocKind{3}}})}});
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->patched_relocations, 0u);
  auto image = file.bytes();
  auto c = check_aot_image(image);
  ASSERT_TRUE(c.ok());
  // The section is exactly these six bytes: padding goes in front of a following function, not
  // after the last one.
  EXPECT_EQ(code_section(image, *c), code);
  std::vector<AotRelocRecord> expected{{1, 0x1000, 3, 0, -4}, {1, 0xDEAD0000, 3, 0, 0}};
  EXPECT_EQ(c->relocations, expected);
}

TEST(AotWriter, RefusesCallsItCannotResolve) {
  struct Case {
    const char* what;
    std::vector<FunctionInput> functions;
    const char* message;
  };
  // A target must be the exact VA of a function in the image: 0x1800 lies between two functions
  // and still fails, although the first function's call to itself is valid. In the site case, a
  // four-byte field at offset 2 would end at 6, past the five bytes of code. In the last case the
  // callee exists, so only the missing register entry makes the target unresolved.
  const std::vector<Case> cases{
      {"skipped callee",
       {{0x1000, false, code_of({0xE8, 0, 0, 0, 0}, {{1, 0x1000, -4, RelocKind::X86Rel32}})},
        {0x2000, false, code_of({0xE8, 0, 0, 0, 0}, {{1, 0x1800, -4, RelocKind::X86Rel32}})}},
       "unresolved internal relocation target VA: 0x00001800"},
      {"imm26 to a skipped callee",
       {{0x1000, false, code_of({0, 0, 0, 0x94}, {{0, 0x4000, 0, RelocKind::AArch64Imm26}})}},
       "unresolved internal relocation target VA: 0x00004000"},
      {"site past the code",
       {{0x1000, false, code_of({0x90, 0xE8, 0, 0, 0}, {{2, 0x1000, -4, RelocKind::X86Rel32}})}},
       "relocation out of range at code offset 0x00000002 targeting 0x00001000"},
      {"register entry of a callee without one",
       {{0x1000, false, code_of({0xE8, 0, 0, 0, 0}, {{1, 0x1000, -4, RelocKind::X86Rel32, /*to_body=*/true}})}},
       "unresolved internal relocation target VA: 0x00001000"},
  };
  for (const Case& c : cases) {
    TempFile file;
    auto r = write_image(file, AotArch::X86_64, {}, c.functions);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(check_message(file.bytes()), "invalid AOT file magic") << c.what;
  }
}

TEST(AotWriter, ReportsIoFailuresAndLeavesNoImageBehind) {
  TempFile file;
  int read_only = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  // Creation itself has to fail here, before a function is appended. The descriptor is closed
  // ahead of the assertions because a failed ASSERT would leave the test early.
  auto w = AotWriter::create(read_only, AotArch::X86_64, test_sha1(), kEntryVa, kImageBase);
  ::close(read_only);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(std::holds_alternative<AotError::Io>(w.error().kind));
  EXPECT_EQ(w.error().message(), "I/O error: Bad file descriptor");
  // Nothing can be written through a read-only descriptor, so the file is as TempFile made it and
  // is rejected with a different message from the zero prefix below.
  EXPECT_EQ(check_message(file.bytes()), "corrupt AOT header");

  // Stopped after some code: the zero prefix and the code, but no header.
  auto writer = AotWriter::create(file.fd(), AotArch::X86_64, test_sha1(), kEntryVa, kImageBase);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->append_function(0x1000, true, code_of({0xC3})).ok());
  auto partial = file.bytes();
  // 0x10000 bytes of prefix plus the single code byte.
  EXPECT_EQ(partial.size(), 0x10001u);
  EXPECT_EQ(check_message(partial), "invalid AOT file magic");
}

}  // namespace
}  // namespace kavrin
