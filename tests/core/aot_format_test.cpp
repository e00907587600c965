/*
 * Checks that a written AOT image reads back with the same records, strings and code, and that
 * damaged images are refused with the expected message. The tests build one small fixture image
 * through a temporary file, edit copies of its bytes and pass them to the in-memory check, in
 * places also to the file check. Checksums are verified before record contents, so an edit meant
 * to reach a later check must be followed by reseal, which makes the CRCs match again. The last
 * test applies seeded random damage and requires both checks to agree.
 */
#include "core/aot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "tests/core/aot_fixture.h"

namespace kavrin {
namespace {

using namespace aot_test;

// Chosen so that strings repeat: kernel32.dll is used twice and ExitProcess comes from two DLLs,
// while the ordinal import adds no name. The table therefore holds five strings for seven uses.
std::vector<PeImport> fixture_imports() {
  return {
      import_by_name("kernel32.dll", "ExitProcess", 0x405000),
      import_by_ordinal("kernel32.dll", 17, 0x405004),
      import_by_name("user32.dll", "ExitProcess", 0x405010),
      import_by_name("msvcrt.dll", "printf", 0x405020),
  };
}

// Three functions: 5 bytes (entry, with a kind-3 reference that stays unpatched), 16 bytes
// calling the first, 0 bytes.
std::vector<FunctionInput> fixture_functions() {
  return {
      {0x401000, true, code_of({0x90, 0x90, 0x90, 0x90, 0xC3}, {{0, 0x00999999, 7, RelocKind{3}}})},
      {0x402000, false,
       code_of({0xE8, 0, 0, 0, 0, 0xC3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{1, 0x401000, -4, RelocKind::X86Rel32}})},
      {0x403000, false, code_of({})},
  };
}

std::vector<uint8_t> fixture_image() {
  TempFile file;
  auto summary = write_image(file, AotArch::X86_64, fixture_imports(), fixture_functions());
  EXPECT_TRUE(summary.ok()) << summary.error().message();
  return file.bytes();
}

// Reads the entries unchecked, so the image must be well formed. entries keeps the file's order,
// while by_kind is indexed by kind - 1.
AotDirectory directory_of(const std::vector<uint8_t>& image) {
  AotDirectory dir;
  for (size_t i = 0; i < kAotSectionCount; ++i) {
    auto e = read_section_entry(&image[kAotDirectoryOffset + i * kAotEntrySize]);
    dir.entries.push_back(e);
    if (e.kind >= 1 && e.kind <= kAotSectionCount) dir.by_kind[e.kind - 1] = e;
  }
  return dir;
}

// Recomputes the CRC of every section the directory names, then the directory's CRC.
void reseal(std::vector<uint8_t>& image) {
  // Mutated images may be too short for a header or claim more entries than fit; they are left as
  // they are, and the check has to cope with them.
  if (image.size() < kAotHeaderSize) return;
  AotHeader h = read_header(image.data());
  uint64_t count = h.section_count;
  if (kAotDirectoryOffset + count * kAotEntrySize > image.size()) return;
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = kAotDirectoryOffset + i * kAotEntrySize;
    AotSectionEntry e = read_section_entry(&image[at]);
    // Subtracting avoids the wrap that offset + size could have. An entry pointing outside the
    // image keeps its old CRC, as there are no bytes to compute one from.
    if (e.offset <= image.size() && e.size <= image.size() - e.offset) {
      e.crc = crc32(image.data() + e.offset, e.size);
      serialize_section_entry(e, &image[at]);
    }
  }
  // The directory's CRC, at byte 44 of the header, comes last because the entries it covers hold
  // the section CRCs just rewritten.
  put_le32(image, 44, crc32(&image[kAotDirectoryOffset], count * kAotEntrySize));
}

void set_entry(std::vector<uint8_t>& image, size_t index, const AotSectionEntry& e) {
  serialize_section_entry(e, &image[kAotDirectoryOffset + index * kAotEntrySize]);
}

TEST(AotImage, RoundTripsRecordsStringsAndCode) {
  TempFile file;
  auto summary = write_image(file, AotArch::X86_64, fixture_imports(), fixture_functions());
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  std::vector<uint8_t> image = file.bytes();

  // The length is given because the text contains NULs: 13 + 12 + 11 + 11 + 7 = 54 bytes, which
  // puts the strings at 0, 13, 25, 36 and 47.
  const std::string strings("kernel32.dll\0ExitProcess\0user32.dll\0msvcrt.dll\0printf\0", 54);
  // The reference of kind 3 is kept as a record but not patched, so only the call counts.
  EXPECT_EQ(summary->patched_relocations, 1u);
  EXPECT_EQ(summary->function_count, 3u);
  EXPECT_EQ(summary->import_count, 4u);
  EXPECT_EQ(summary->code_bytes, 32u);
  // 65536 bytes before the code, 32 of code, then 48, 32 and 64 bytes of 16-byte records and 54 of
  // strings: 65766 in all.
  EXPECT_EQ(summary->file_size, 0x10000u + 32 + 3 * 16 + 2 * 16 + 4 * 16 + strings.size());
  EXPECT_EQ(image.size(), summary->file_size);

  auto checked = check_aot_image(image);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  const AotContents& c = *checked;
  EXPECT_EQ(c.arch(), AotArch::X86_64);
  EXPECT_EQ(aot_arch_name(c.arch()), "X86_64");
  EXPECT_EQ(c.header.source_sha1, test_sha1());
  EXPECT_EQ(c.header.entry_va, kEntryVa);
  EXPECT_EQ(c.header.image_base, kImageBase);
  EXPECT_EQ(c.header.file_size, image.size());

  std::vector<AotFunctionRecord> functions{{0x401000, 0, 5, 1}, {0x402000, 16, 16, 0}, {0x403000, 32, 0, 0}};
  EXPECT_EQ(c.functions, functions);
  // Offsets count from the start of the code section: the call's displacement lies at 16 + 1 = 17.
  std::vector<AotRelocRecord> relocs{{0, 0x00999999, 3, 0, 7}, {17, 0x401000, 1, 0, -4}};
  EXPECT_EQ(c.relocations, relocs);
  // The same DLL shares one offset, and so does the same name from two DLLs.
  std::vector<AotImportRecord> records{{0x405000, 0, 13, 0, 0},
                                       {0x405004, 0, kAotNoName, 17, 1},
                                       {0x405010, 25, 13, 0, 0},
                                       {0x405020, 36, 47, 0, 0}};
  EXPECT_EQ(c.import_records, records);
  EXPECT_EQ(std::string(c.strings.begin(), c.strings.end()), strings);
  auto imports = fixture_imports();
  ASSERT_EQ(c.imports.size(), imports.size());
  for (size_t i = 0; i < imports.size(); ++i) {
    EXPECT_EQ(c.imports[i].dll, imports[i].dll);
    EXPECT_EQ(c.imports[i].name, imports[i].name);
    EXPECT_EQ(c.imports[i].iat_va, imports[i].iat_va);
  }

  // Code: 5 bytes, int3 fill to 16, the caller with its call displacement patched (0 - 17 - 4).
  std::vector<uint8_t> code(image.begin() + 0x10000, image.begin() + 0x10000 + 32);
  // The displacement is -21, stored little-endian as EB FF FF FF after the E8 opcode.
  std::vector<uint8_t> expected{0x90, 0x90, 0x90, 0x90, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xE8, 0xEB, 0xFF, 0xFF, 0xFF, 0xC3,
                                1,    2,    3,    4,    5,    6,    7,    8,    9,    10};
  EXPECT_EQ(code, expected);

  // Sections back to back in kind order after the code; the zero area stays zero.
  uint64_t at = 0x10000;
  for (uint32_t kind = 1; kind <= 5; ++kind) {
    const AotSectionEntry& e = c.directory.entries[kind - 1];
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.offset, at) << "kind " << kind;
    EXPECT_EQ(e.crc, crc32(image.data() + e.offset, e.size)) << "kind " << kind;
    at += e.size;
  }
  EXPECT_EQ(at, image.size());
  EXPECT_EQ(c.directory.section(AotSectionKind::Code).count, 3u);
  EXPECT_EQ(c.directory.section(AotSectionKind::Strings).count, strings.size());
  // ASSERT stops at the first wrong byte; EXPECT could report tens of thousands of them.
  for (size_t i = kAotHeaderSize + kAotDirectorySize; i < 0x10000; ++i) ASSERT_EQ(image[i], 0) << i;

  // The streaming check agrees, and writing again gives the same bytes.
  auto from_file = check_aot_file(file.fd());
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  EXPECT_EQ(from_file->functions, c.functions);
  EXPECT_EQ(from_file->strings, c.strings);
  EXPECT_EQ(fixture_image(), image);
}

TEST(AotImage, EmptyImageHasAnEmptyCodeSectionAtItsFixedOffset) {
  TempFile file;
  auto summary = write_image(file, AotArch::AArch64, {}, {});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->file_size, 0x10000u);
  auto c = check_aot_image(file.bytes());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->arch(), AotArch::AArch64);
  EXPECT_EQ(aot_arch_name(c->arch()), "AArch64");
  EXPECT_EQ(c->directory.section(AotSectionKind::Code), (AotSectionEntry{1, 0, 0x10000, 0, 0, 0}));
  EXPECT_EQ(c->directory.section(AotSectionKind::Dispatch).offset, 0x10000u);
  EXPECT_TRUE(c->functions.empty());
  EXPECT_TRUE(c->imports.empty());
}

TEST(AotImage, FlippedByteInEachSectionNamesThatSectionsChecksum) {
  const std::vector<uint8_t> good = fixture_image();
  AotDirectory dir = directory_of(good);
  struct Case {
    const char* name;
    uint64_t at;
    uint32_t stored;
    uint64_t offset, size;
  };
  // Byte 100 of the directory is 3 * 32 + 4, the reserved field of the fourth entry, so only the
  // checksum can object. The directory's stored CRC is at header byte 44, and its five entries of
  // 32 bytes span 160 bytes from 64.
  std::vector<Case> cases{{"section_directory", kAotDirectoryOffset + 100, le32(good, 44), 64, 160}};
  for (auto kind : {AotSectionKind::Code, AotSectionKind::Dispatch, AotSectionKind::Relocations,
                    AotSectionKind::Imports, AotSectionKind::Strings}) {
    const AotSectionEntry& e = dir.section(kind);
    for (uint64_t at : {e.offset, e.offset + e.size - 1}) {
      cases.push_back({aot_section_name(kind).data(), at, e.crc, e.offset, e.size});
    }
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    // A single flipped bit always changes a CRC-32, so the expected and the computed value differ
    // in every case.
    image[c.at] ^= 0x20;
    char expected[128];
    std::snprintf(expected, sizeof expected, "checksum mismatch in %s section: expected 0x%08x, got 0x%08x",
                  c.name, c.stored, crc32(image.data() + c.offset, c.size));
    EXPECT_EQ(check_message(image), expected) << "byte " << c.at;
  }
}

TEST(AotImage, BadHeaderFieldsAndLengthsGiveTheirErrors) {
  const std::vector<uint8_t> good = fixture_image();
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Numbers are little-endian: {3, 1} at byte 8 reads as 0x0103 = 259, which shows that both bytes
  // of the architecture count. Bytes 48 and 55 are the lowest and highest of the 64-bit file size.
  const std::vector<Case> cases{
      {"magic", 0, {'k'}, "invalid AOT file magic"},
      {"version 4", 4, {4}, "unsupported AOT format version: 4"},
      {"version 2, whose services took the C convention", 4, {2}, "unsupported AOT format version: 2"},
      {"version 1", 4, {1}, "unsupported AOT format version: 1"},
      {"arch 0", 8, {0}, "unsupported AOT target architecture: 0"},
      {"arch 0x103", 8, {3, 1}, "unsupported AOT target architecture: 259"},
      {"file size", 48, {1}, "corrupt AOT header"},
      {"file size high", 55, {1}, "corrupt AOT header"},
      {"four sections", 12, {4}, "corrupt AOT header"},
      {"directory beyond the file", 12, {0xFF, 0xFF, 0xFF, 0xFF}, "corrupt AOT header"},
      // Fields the reader takes as they are.
      {"reserved", 10, {0xFF, 0xFF}, "ok"},
      {"reserved tail", 56, {1, 2, 3}, "ok"},
      {"entry and base", 36, {1, 2, 3, 4, 5, 6, 7, 8}, "ok"},
      {"sha1", 16, {0}, "ok"},
      {"entry reserved", kAotDirectoryOffset + 4, {9}, "checksum mismatch"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + c.at);
    // Directory bytes are covered by a CRC, so these cases are checked twice: first for the
    // mismatch, matched by prefix because the CRC values follow, then resealed to show that the
    // field itself is accepted.
    if (c.at >= kAotDirectoryOffset) {
      EXPECT_EQ(check_message(image).rfind(c.message, 0), 0u) << c.what;
      reseal(image);
      EXPECT_EQ(check_message(image), "ok") << c.what << " resealed";
      continue;
    }
    EXPECT_EQ(check_message(image), c.message) << c.what;
  }

  // The cuts fall around byte 64, where the directory starts, inside the directory (200), at the
  // start of the code and one byte short of the end.
  for (size_t length : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{200}, size_t{0x10000},
                        good.size() - 1}) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + length);
    EXPECT_EQ(check_message(cut), "corrupt AOT header") << "cut to " << length;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(check_message(longer), "corrupt AOT header");

  // A cut file whose header claims the new length: the last section now runs past the end.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  // Writes 65765 = 0x100E5 as E5 00 01; the higher bytes of the size are 0 already. The string
  // section still ends at 65766, one past the file.
  cut[48] = static_cast<uint8_t>(cut.size());
  cut[49] = static_cast<uint8_t>(cut.size() >> 8);
  cut[50] = static_cast<uint8_t>(cut.size() >> 16);
  EXPECT_EQ(check_message(cut), "invalid or out-of-bounds AOT section");
}

TEST(AotImage, DirectoryEntriesAreCheckedAsASet) {
  const std::vector<uint8_t> good = fixture_image();
  const AotDirectory dir = directory_of(good);
  // Resealing after each edit keeps the checksums right, so the answer comes from the check under
  // test.
  auto with = [&](auto edit) {
    std::vector<uint8_t> image = good;
    edit(image);
    reseal(image);
    return check_message(image);
  };
  const std::string bad = "invalid or out-of-bounds AOT section";

  EXPECT_EQ(with([&](auto& im) {
              set_entry(im, 0, dir.entries[3]);
              set_entry(im, 3, dir.entries[0]);
            }),
            "ok");
  EXPECT_EQ(with([&](auto& im) {
              for (size_t i = 0; i < 5; ++i) set_entry(im, i, dir.entries[4 - i]);
            }),
            "ok");
  for (uint32_t kind : {0u, 6u, 0x101u}) {
    EXPECT_EQ(with([&](auto& im) {
                AotSectionEntry e = dir.entries[2];
                e.kind = kind;
                set_entry(im, 2, e);
              }),
              bad)
        << "kind " << kind;
  }
  // Code appears twice and the strings are missing, although the range of each entry is still
  // valid.
  EXPECT_EQ(with([&](auto& im) {
              AotSectionEntry e = dir.entries[4];
              e.kind = 1;
              set_entry(im, 4, e);
            }),
            bad);
  struct Range {
    uint64_t offset, size;
  };
  // The first range wraps: 0xFFFFFFFFFFFFFFF0 + 32 is 16, which a plain comparison of the end
  // would accept. The other two end one byte past the file.
  for (Range r : {Range{~uint64_t{0} - 15, 32}, Range{good.size(), 1}, Range{0, good.size() + 1}}) {
    EXPECT_EQ(with([&](auto& im) {
                AotSectionEntry e = dir.entries[1];
                e.offset = r.offset;
                e.size = r.size;
                set_entry(im, 1, e);
              }),
              bad)
        << r.offset << "+" << r.size;
  }
  // Sections may overlap or sit anywhere inside the file; a zero-sized one at its very end too.
  EXPECT_EQ(with([&](auto& im) {
              AotSectionEntry e = dir.entries[2];
              e.offset = good.size();
              e.size = 0;
              e.count = 0;
              set_entry(im, 2, e);
            }),
            "ok");

  // A sixth entry of any kind, even a repeat of a valid one, is refused.
  for (uint32_t kind : {0u, 1u, 3u, 5u, 6u}) {
    EXPECT_EQ(with([&](auto& im) {
                // Raises the section count at byte 12 to 6. The new entry lands at 64 + 5 * 32 =
                // 224, in the zero area, so the five good ones stay whole.
                im[12] = 6;
                AotSectionEntry e = dir.entries[kind >= 1 && kind <= 5 ? kind - 1 : 0];
                e.kind = kind;
                set_entry(im, 5, e);
              }),
              bad)
        << "sixth entry kind " << kind;
  }
}

TEST(AotImage, RecordTablesAreCheckedAfterTheirChecksums) {
  const std::vector<uint8_t> good = fixture_image();
  const AotDirectory dir = directory_of(good);
  const AotSectionEntry fns = dir.section(AotSectionKind::Dispatch);
  const AotSectionEntry imps = dir.section(AotSectionKind::Imports);
  const AotSectionEntry strs = dir.section(AotSectionKind::Strings);
  auto with = [&](auto edit) {
    std::vector<uint8_t> image = good;
    edit(image);
    reseal(image);
    return check_message(image);
  };
  auto count_plus_one = [&](AotSectionKind kind) {
    // kind is captured by value because the returned lambda outlives the parameter.
    return [&, kind](auto& im) {
      AotSectionEntry e = dir.section(kind);
      e.count += 1;
      set_entry(im, static_cast<size_t>(kind) - 1, e);
    };
  };
  const std::string bad = "invalid or out-of-bounds AOT section";
  // A table's count has to agree with its size: 4 function records would need 64 bytes, and the
  // section has 48.
  EXPECT_EQ(with(count_plus_one(AotSectionKind::Dispatch)), bad);
  EXPECT_EQ(with(count_plus_one(AotSectionKind::Relocations)), bad);
  EXPECT_EQ(with(count_plus_one(AotSectionKind::Imports)), bad);
  // The code section's count and the string table's count are not checked.
  EXPECT_EQ(with(count_plus_one(AotSectionKind::Code)), "ok");
  EXPECT_EQ(with(count_plus_one(AotSectionKind::Strings)), "ok");

  // Function VAs: equal neighbours are a duplicate, a smaller one a bad section.
  EXPECT_EQ(with([&](auto& im) { put_le32(im, fns.offset + 16, 0x401000); }),
            "duplicate function VA: 0x00401000");
  // Overwrites the third record's VA, which now falls below the second's 0x402000.
  EXPECT_EQ(with([&](auto& im) { put_le32(im, fns.offset + 32, 0x400000); }), bad);
  // Flags and code offsets are taken as they are.
  EXPECT_EQ(with([&](auto& im) { put_le32(im, fns.offset + 12, 0xFFFF); }), "ok");

  const std::string bad_string = "invalid AOT string table entry";
  struct StringCase {
    const char* what;
    size_t record;
    size_t field;  // byte offset inside the import record
    uint32_t value;
    uint16_t by_ordinal;
    const char* message;
  };
  const uint32_t table = static_cast<uint32_t>(strs.size);
  // The table is 54 bytes, so 53 is the last valid offset and gives an empty string, while 3 gives
  // "nel32.dll". Bit 0 of by_ordinal alone decides whether the name offset is checked: 0 and 2
  // check it, 1 and 3 do not.
  const std::vector<StringCase> cases{
      {"dll at the table's end", 0, 4, table, 0, "bad"},
      {"dll far outside", 0, 4, 0x7FFFFFFF, 0, "bad"},
      {"dll inside a string", 0, 4, 3, 0, "ok"},
      {"dll at the last NUL", 0, 4, table - 1, 0, "ok"},
      {"name outside", 0, 8, table + 5, 0, "bad"},
      {"no name by name", 0, 8, kAotNoName, 0, "bad"},
      {"no name, bit 0 clear", 0, 8, kAotNoName, 2, "bad"},
      {"no name, bit 0 set", 0, 8, kAotNoName, 3, "ok"},
      {"bad name ignored by ordinal", 0, 8, table + 5, 1, "ok"},
      {"ordinal import with its name checked", 1, 8, table + 5, 0, "bad"},
  };
  for (const StringCase& c : cases) {
    std::string got = with([&](auto& im) {
      size_t rec = imps.offset + c.record * 16;
      put_le32(im, rec + c.field, c.value);
      // by_ordinal takes bytes 14 and 15 of the 16-byte record, after the ordinal at 12; its high
      // byte is 0 already.
      im[rec + 14] = static_cast<uint8_t>(c.by_ordinal);
    });
    EXPECT_EQ(got, std::string(c.message) == "bad" ? bad_string : "ok") << c.what;
  }

  // String contents: a missing final NUL, bytes that are not UTF-8; valid UTF-8 passes.
  struct TextCase {
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const std::vector<TextCase> texts{
      {{0xC3, 0xA9}, true},          // é
      {{0xF0, 0x9F, 0x98, 0x80}, true},  // U+1F600
      {{0xFF}, false},
      {{0xC0, 0x80}, false},         // overlong NUL
      {{0xED, 0xA0, 0x80}, false},   // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xE2, 0x82}, false},         // cut short by the NUL
  };
  for (const TextCase& t : texts) {
    std::string got = with([&](auto& im) {
      // Overwriting in place keeps all offsets valid. At most "nel3" is replaced, so the NUL at 12
      // still ends the string, which the first two imports use.
      std::copy(t.bytes.begin(), t.bytes.end(), im.begin() + strs.offset + 3);  // inside "kernel32.dll"
    });
    EXPECT_EQ(got, t.ok ? "ok" : bad_string) << int(t.bytes[0]);
  }
  // That byte is the NUL of "printf", the last string, without which the name would run off the
  // table.
  EXPECT_EQ(with([&](auto& im) { im[strs.offset + strs.size - 1] = 'x'; }), bad_string);
}

// Random damage to written images, with and without resealed checksums, must end in a clean
// error or a valid image; the in-memory and the file check agree on every case.
TEST(AotImage, SeededMutationsEndInCleanErrors) {
  const std::vector<uint8_t> good = fixture_image();
  const uint64_t tables = directory_of(good).section(AotSectionKind::Dispatch).offset;
  // mt19937 gives the same numbers for a seed on every platform, so a failing round can be
  // repeated.
  std::mt19937 rng(0x4B56414F);
  TempFile file;
  int valid = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> image = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      switch (rng() % 6) {
        case 0:  // header or directory
          image[rng() % (kAotHeaderSize + kAotDirectorySize)] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // directory with a random value
          image[kAotDirectoryOffset + rng() % kAotDirectorySize] = static_cast<uint8_t>(rng());
          break;
        case 2:  // record tables and strings
        case 3:
          image[tables + rng() % (good.size() - tables)] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 4:  // code
          image[0x10000 + rng() % 32] = static_cast<uint8_t>(rng());
          break;
        case 5:  // length
          image.resize(rng() % 2 ? rng() % image.size() : image.size() + rng() % 64);
          break;
      }
    }
    // Damage inside a section otherwise stops at its checksum; about half the rounds reseal so
    // that it reaches the checks behind.
    if (rng() % 2) reseal(image);

    auto mem = check_aot_image(image);
    file.replace(image);
    auto disk = check_aot_file(file.fd());
    ASSERT_EQ(mem.ok(), disk.ok()) << "round " << round;
    if (mem.ok()) {
      ++valid;
      EXPECT_EQ(mem->functions, disk->functions);
      continue;
    }
    EXPECT_EQ(mem.error(), disk.error()) << "round " << round;
    // Damaged content has to be reported as a format error, not as a failed read; the equality
    // above extends this to the file check.
    EXPECT_FALSE(std::holds_alternative<AotError::Io>(mem.error().kind)) << mem.error().message();
    EXPECT_FALSE(mem.error().message().empty());
  }
  // Guards against a check that refuses everything, which the loop above would let through.
  EXPECT_GT(valid, 0);
}

}  // namespace
}  // namespace kavrin
