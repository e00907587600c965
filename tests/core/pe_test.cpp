/*
 * Checks parse_pe32 and the address lookups on images built in memory. Most tests take a minimal
 * PeBuilder, change a few fields, build the bytes, parse them through parse_ok and compare the
 * resulting PeImage. Damage the builder has no setting for is patched into the built bytes at
 * offsets found through layout(), which must come from the same builder state as the bytes. Files
 * that must be rejected sit in one table, which pairs each with its error kind and message.
 */
#include "core/pe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pe_builder.h"

namespace kavrin {
namespace {

using test::PeBuilder;
using test::section;

// Returns a value, so it cannot use the ASSERT macros: a failed parse is recorded and the test
// goes on with an empty image.
PeImage parse_ok(std::vector<uint8_t> bytes) {
  auto r = parse_pe32(std::move(bytes));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  return std::move(r).value();
}

// Gives three imports from two DLLs. The second has no lookup table, so its names have to come
// from the address table.
PeBuilder with_imports() {
  PeBuilder b = test::minimal_exe();
  b.imports.push_back({"KERNEL32.dll",
                       {PeBuilder::Thunk::named("ExitProcess", 7), PeBuilder::Thunk::ordinal(42)}});
  b.imports.push_back({"msvcrt.dll", {PeBuilder::Thunk::named("printf")}, /*original_first_thunk=*/false});
  return b;
}

struct ErrorCase {
  const char* what;
  std::vector<uint8_t> bytes;
  // Compared by code() alone; details such as the machine number are checked through the message.
  PeError kind;
  const char* message;
};

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> cases;
  const PeBuilder ok = test::minimal_exe();
  // The 4-byte signature starts here, the 20-byte COFF header at pe + 4 and the optional header at
  // pe + 24.
  const uint32_t pe = ok.pe_offset;

  // One byte short of the 64-byte DOS header. The bytes do not start with MZ either, so this also
  // shows that the size is checked first.
  cases.push_back({"63 bytes", std::vector<uint8_t>(63, 'M'), PeError::TooSmall{},
                   "file is too small to be a valid PE32 binary"});
  {
    std::vector<uint8_t> b = ok.build();
    b[0] = 'X';
    cases.push_back({"no MZ", b, PeError::MissingMz{}, "missing MZ DOS header magic"});
  }
  {
    std::vector<uint8_t> b(64);
    b[0] = 'M';
    b[1] = 'Z';
    // The PE offset stored at 0x3C is 0x40, exactly the end of the 64-byte file, so no signature
    // byte can be read.
    test::put_u32(b, 0x3C, 0x40);
    cases.push_back({"64-byte MZ stub", b, PeError::TruncatedHeader{}, "truncated PE header"});
  }
  {
    std::vector<uint8_t> b = ok.build();
    b[pe + 2] = 'X';
    cases.push_back({"bad signature", b, PeError::MissingPeSignature{}, "missing PE\\0\\0 signature"});
  }
  {
    std::vector<uint8_t> b = ok.build();
    // Leaves the signature and only 16 of the 20 COFF header bytes.
    b.resize(pe + 20);
    cases.push_back({"cut in COFF header", b, PeError::TruncatedHeader{}, "truncated PE header"});
  }
  {
    PeBuilder m = ok;
    m.machine = 0x8664;
    cases.push_back({"x86-64 machine", m.build(), PeError::UnsupportedMachine{},
                     "unsupported COFF machine 0x8664 (expected x86 0x014c)"});
  }
  {
    PeBuilder m = ok;
    // The fixed part of a PE32 optional header takes 96 bytes; 96 itself is accepted in
    // ShortOptionalHeaderHasNoDirectories.
    m.size_of_optional_header = 95;
    cases.push_back({"optional header below 96", m.build(), PeError::TruncatedHeader{},
                     "truncated PE header"});
  }
  {
    std::vector<uint8_t> b = ok.build();
    // 100 bytes of optional header remain, enough for the fixed part but fewer than the header's
    // declared size, which is what has to fit.
    b.resize(pe + 24 + 100);
    cases.push_back({"cut in optional header", b, PeError::TruncatedHeader{}, "truncated PE header"});
  }
  {
    PeBuilder m = ok;
    m.magic = 0x20B;
    cases.push_back({"PE32+ magic", m.build(), PeError::UnsupportedOptionalMagic{},
                     "unsupported optional header magic 0x020b (expected PE32 0x010b)"});
  }
  {
    PeBuilder m = ok;
    // 200 headers of 40 bytes need 8000 bytes, more than the built file has.
    m.number_of_sections = 200;
    cases.push_back({"section table past the end", m.build(), PeError::BadSectionTable{},
                     "invalid or truncated PE section table"});
  }
  {
    PeBuilder m = with_imports();
    PeBuilder::Layout l = m.layout();
    std::vector<uint8_t> b = m.build();
    // A descriptor ends the list only when its name and both thunk fields are zero, so this one
    // counts as damaged, not as the terminator.
    test::put_u32(b, *l.offset_of(l.descriptor_rvas[1] + 12), 0);  // Name 0, FirstThunk kept
    cases.push_back({"descriptor without name", b, PeError::CorruptImports{},
                     "corrupt PE import directory"});
  }
  {
    PeBuilder m = with_imports();
    PeBuilder::Layout l = m.layout();
    std::vector<uint8_t> b = m.build();
    // The address table is still intact, so the error also shows that the reader does not fall
    // back to it when the lookup table is unreadable.
    test::put_u32(b, *l.offset_of(l.descriptor_rvas[0]), 0x7FFFFF00);  // thunks unreadable
    cases.push_back({"unreadable thunk array", b, PeError::CorruptImports{},
                     "corrupt PE import directory"});
  }
  {
    PeBuilder m = with_imports();
    // Entry 1 is the import directory. Its end, 0xFFFFFFF0 + 40, passes 32 bits and would wrap to
    // 0x18.
    m.directory_overrides[1] = {0xFFFFFFF0, 40};
    cases.push_back({"import directory outside every section", m.build(), PeError::CorruptImports{},
                     "corrupt PE import directory"});
  }
  return cases;
}

TEST(PeReader, EveryErrorHasItsMessage) {
  for (const ErrorCase& c : error_cases()) {
    auto r = parse_pe32(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.kind.code()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(PeReader, ReadsHeaderValuesAndSections) {
  PeBuilder b = test::minimal_exe();
  b.timestamp = 0x12345678;
  // Differs from the 0x400000 base of the other tests, so entry_va() must add the header's own
  // value: 0x800000 + 0x1000.
  b.image_base = 0x00800000;
  b.sections.push_back(section(".data", 0x3000, {1, 2, 3, 4}, test::kData));
  std::vector<uint8_t> bytes = b.build();
  PeImage image = parse_ok(bytes);
  EXPECT_EQ(image.data, bytes);
  EXPECT_EQ(image.sha1, sha1(bytes));
  EXPECT_EQ(image.machine, 0x014C);
  EXPECT_EQ(image.timestamp, 0x12345678u);
  EXPECT_EQ(image.image_base, 0x00800000u);
  EXPECT_EQ(image.entry_va(), 0x00801000u);
  EXPECT_EQ(image.section_alignment, 0x1000u);
  EXPECT_EQ(image.file_alignment, 0x200u);
  // The last section starts at 0x3000 and holds 4 bytes; rounded up to the 0x1000 alignment, the
  // image ends at 0x4000.
  EXPECT_EQ(image.size_of_image, 0x4000u);
  EXPECT_EQ(image.size_of_headers, 0x200u);
  EXPECT_EQ(image.characteristics & 0x2000, 0);
  EXPECT_EQ(image.data_directories.size(), 16u);
  ASSERT_EQ(image.sections.size(), 2u);
  EXPECT_EQ(image.sections[0].name, ".text");
  EXPECT_TRUE(image.sections[0].executable());
  EXPECT_EQ(image.sections[1].name, ".data");
  EXPECT_EQ(image.sections[1].virtual_address, 0x3000u);
  EXPECT_EQ(image.sections[1].virtual_size, 4u);
  // The 4 bytes are padded to the 0x200 file alignment on disk, while the virtual size stays 4.
  EXPECT_EQ(image.sections[1].raw_size, 0x200u);
  EXPECT_FALSE(image.sections[1].executable());
  EXPECT_EQ(read_u32_at_va(image, 0x00803000), 0x04030201u);
  EXPECT_EQ(read_u32_at_va(image, 0x00002000), std::nullopt);  // below the image base
}

TEST(PeReader, SectionNamesStopAtNulAndReplaceInvalidUtf8) {
  PeBuilder b = test::minimal_exe();
  // The explicit length keeps the bytes after the NUL, which a plain literal would lose before the
  // reader could be tested on them.
  b.sections.push_back(section(std::string("ab\0cd", 5), 0x2000, {0}, test::kData));
  // FF is invalid alone, and E2 82 is one cut-off three-byte sequence, so three bad bytes become
  // two replacement characters.
  b.sections.push_back(section("x\xff\xe2\x82y", 0x3000, {0}, test::kData));
  b.sections.push_back(section("12345678", 0x4000, {0}, test::kData));  // no NUL at all
  PeImage image = parse_ok(b.build());
  EXPECT_EQ(image.sections[1].name, "ab");
  EXPECT_EQ(image.sections[2].name, "x\uFFFD\uFFFDy");
  EXPECT_EQ(image.sections[3].name, "12345678");
}

TEST(PeReader, ImportsByNameAndOrdinalWithTheirSlots) {
  PeBuilder b = with_imports();
  b.imports[0].thunks.push_back(PeBuilder::Thunk::raw_value(0x80FF0005));  // bits 16-30 ignored
  // Taken after the extra thunk is added, since a longer table can move the slots behind it.
  PeBuilder::Layout l = b.layout();
  PeImage image = parse_ok(b.build());
  ASSERT_EQ(image.imports.size(), 4u);
  EXPECT_EQ(image.imports[0].dll, "KERNEL32.dll");
  EXPECT_EQ(image.imports[0].name, ImportName{std::string("ExitProcess")});
  EXPECT_EQ(image.imports[1].name, ImportName{uint16_t(42)});
  EXPECT_TRUE(image.imports[2].name.is_ordinal());
  EXPECT_EQ(image.imports[2].name.ordinal(), 5);
  EXPECT_EQ(image.imports[3].dll, "msvcrt.dll");  // names read from the IAT itself
  EXPECT_EQ(image.imports[3].name.name(), "printf");
  EXPECT_EQ(image.imports[0].iat_va, l.iat_vas[0][0]);
  // Slots are 4 bytes wide, so the third thunk of the first DLL sits 8 bytes in.
  EXPECT_EQ(image.imports[2].iat_va, l.iat_vas[0][0] + 8);
  EXPECT_EQ(image.imports[3].iat_va, l.iat_vas[1][0]);
  for (size_t i = 0; i < image.imports.size(); ++i) {
    // Pointer equality shows that the lookup returns the element inside image.imports, not a copy.
    EXPECT_EQ(import_at_iat(image, image.imports[i].iat_va), &image.imports[i]);
  }
  // Only the first byte of a slot matches; an address inside the slot finds nothing.
  EXPECT_EQ(import_at_iat(image, l.iat_vas[0][0] + 1), nullptr);
  EXPECT_EQ(import_at_iat(image, 0), nullptr);
}

TEST(PeReader, ImportListEndsAtAllZeroNamesAndThunks) {
  PeBuilder b = with_imports();
  PeBuilder::Layout l = b.layout();
  std::vector<uint8_t> bytes = b.build();
  // The terminator's TimeDateStamp and ForwarderChain do not matter.
  uint32_t term = *l.offset_of(l.descriptor_rvas[1] + 20);
  test::put_u32(bytes, term + 4, 0xFFFFFFFF);
  test::put_u32(bytes, term + 8, 0x12345678);
  EXPECT_EQ(parse_ok(bytes).imports.size(), 3u);
  // Zeroing the second descriptor's three fields ends the list there.
  uint32_t second = *l.offset_of(l.descriptor_rvas[1]);
  // This descriptor was built without a lookup table, so its first field is already zero; clearing
  // Name at 12 and FirstThunk at 16 completes the terminator. The two KERNEL32.dll imports remain.
  test::put_u32(bytes, second + 12, 0);
  test::put_u32(bytes, second + 16, 0);
  test::put_u32(bytes, second + 4, 0xFFFFFFFF);
  EXPECT_EQ(parse_ok(bytes).imports.size(), 2u);
}

TEST(PeReader, SharedAddressTableIndexesTheLaterImport) {
  PeBuilder b = test::minimal_exe();
  b.imports.push_back({"a.dll", {PeBuilder::Thunk::named("one"), PeBuilder::Thunk::named("two")}});
  b.imports.push_back({"b.dll", {PeBuilder::Thunk::named("three")}});
  PeBuilder::Layout l = b.layout();
  std::vector<uint8_t> bytes = b.build();
  uint32_t first_thunk = test::get_u32(bytes, *l.offset_of(l.descriptor_rvas[0] + 16));
  // Points the second DLL at the first one's address table. Both keep their own lookup tables, so
  // "three" is still read by name but shares its slot with "one", while "two" keeps a slot to
  // itself.
  test::put_u32(bytes, *l.offset_of(l.descriptor_rvas[1] + 16), first_thunk);
  PeImage image = parse_ok(bytes);
  ASSERT_EQ(image.imports.size(), 3u);
  EXPECT_EQ(image.imports[2].iat_va, image.imports[0].iat_va);
  EXPECT_EQ(import_at_iat(image, image.imports[0].iat_va)->dll, "b.dll");
  EXPECT_EQ(import_at_iat(image, image.imports[1].iat_va)->name.name(), "two");
}

TEST(PeReader, ShortOptionalHeaderHasNoDirectories) {
  PeBuilder b = with_imports();
  b.tls_callbacks = {0x401000};
  b.exports = {{"f", 0x1000, {}}};
  // 96 bytes end just before the data directories, so imports, exports and callbacks cannot be
  // located even though their data is in the file.
  b.size_of_optional_header = 96;
  PeImage image = parse_ok(b.build());
  EXPECT_TRUE(image.data_directories.empty());
  EXPECT_TRUE(image.imports.empty());
  EXPECT_TRUE(image.tls_callbacks.empty());
  EXPECT_TRUE(image.exports.empty());

  b.size_of_optional_header = 224;
  // Entry 0 is exports and entry 1 imports, so both survive; TLS is entry 9.
  b.number_of_rva_and_sizes = 2;  // imports, but no TLS directory
  image = parse_ok(b.build());
  EXPECT_EQ(image.data_directories.size(), 2u);
  EXPECT_EQ(image.imports.size(), 3u);
  EXPECT_TRUE(image.tls_callbacks.empty());
  EXPECT_EQ(image.exports.size(), 1u);
}

TEST(PeReader, RawDataEndsBeforeVirtualEnd) {
  PeBuilder b = test::minimal_exe();
  PeBuilder::Section bss = section(".bss", 0x2000, std::vector<uint8_t>(0x200, 0x11), test::kData);
  // Puts a NUL at RVA 0x21FF, the last raw byte, so the string read from 0x21F0 has 15 characters
  // and ends just in time.
  bss.data.back() = 0;
  bss.virtual_size = 0x3000;
  b.sections.push_back(bss);
  PeImage image = parse_ok(b.build());
  uint32_t v = 0;
  // The four bytes end at 0x2200, exactly the raw end, which is still allowed.
  EXPECT_TRUE(read_bytes_at_rva(image, 0x21FC, &v, 4));
  EXPECT_FALSE(read_bytes_at_rva(image, 0x21FE, &v, 4));  // straddles the raw end
  EXPECT_FALSE(read_bytes_at_rva(image, 0x2200, &v, 1));  // inside the section, only virtual
  EXPECT_FALSE(read_bytes_at_rva(image, 0x9000, &v, 1));  // in no section
  EXPECT_EQ(read_cstr_at_rva(image, 0x21F0), std::string(15, '\x11'));
  EXPECT_EQ(read_cstr_at_rva(image, 0x2200), std::nullopt);
}

TEST(PeReader, StringsNeedANulInsideTheSectionsRawData) {
  PeBuilder b = test::minimal_exe();
  // C3 opens a two-byte sequence but 0x28 is no continuation, so C3 alone is replaced and the "("
  // is kept.
  b.sections.push_back(section(".rdata", 0x2000, {'o', 'k', 0, 'b', 0xC3, 0x28, 0, 'x', 'y'}, test::kRData));
  // Padding to the file alignment would supply a NUL and turn "xy" into a valid string.
  b.sections.back().raw_size = 9;  // no padding after "xy"
  b.sections.push_back(section(".more", 0x3000, {'z', 0}, test::kRData));
  PeImage image = parse_ok(b.build());
  EXPECT_EQ(read_cstr_at_rva(image, 0x2000), "ok");
  EXPECT_EQ(read_cstr_at_rva(image, 0x2002), "");
  EXPECT_EQ(read_cstr_at_rva(image, 0x2003), "b\uFFFD(");
  EXPECT_EQ(read_cstr_at_rva(image, 0x2007), std::nullopt);  // the NUL would be past the raw data
}

TEST(PeReader, ReadsGoThroughTheFirstMatchingSectionOnly) {
  PeBuilder b;
  b.sections.push_back(section("data", 0x1000, std::vector<uint8_t>(0x10, 0xAA), test::kData));
  // Stretches "data" over 0x1000 to 0x2FFF, so it also covers "code" at 0x1800. The earlier table
  // entry wins, even though it has no raw bytes there and is not executable.
  b.sections.back().virtual_size = 0x2000;
  b.sections.push_back(section("code", 0x1800, std::vector<uint8_t>(0x10, 0xBB), test::kText));
  b.entry_rva = 0x1800;
  PeImage image = parse_ok(b.build());
  uint8_t x = 0;
  EXPECT_FALSE(read_bytes_at_rva(image, 0x1800, &x, 1));  // "data" holds it, only virtually
  EXPECT_FALSE(va_in_executable_section(image, 0x401800));
  EXPECT_FALSE(va_in_executable_section(image, 0x3FFFFF));
}

TEST(PeReader, SaturatingSectionEnds) {
  PeBuilder b;
  b.image_base = 0xFFFF0000;
  b.sections.push_back(section(".text", 0x1000, {0xC3}, test::kText));
  // The section starts at VA 0xFFFF1000, and adding this size passes 32 bits. A wrapped end of
  // 0xFFFF0FFF would lie below the start and leave the section empty; instead the end is held at
  // 0xFFFFFFFF, which is exclusive.
  b.sections.back().virtual_size = 0xFFFFFFFF;
  PeImage image = parse_ok(b.build());
  EXPECT_TRUE(va_in_executable_section(image, 0xFFFF1000));
  EXPECT_TRUE(va_in_executable_section(image, 0xFFFFFFFE));
  EXPECT_FALSE(va_in_executable_section(image, 0xFFFFFFFF));
  EXPECT_FALSE(va_in_executable_section(image, 0x00000100));
  // Every lookup goes through this one rule: the last VA of the address space is in no section.
  EXPECT_EQ(section_at_va(image, 0xFFFFFFFE), &image.sections[0]);
  EXPECT_EQ(section_at_va(image, 0xFFFFFFFF), nullptr);
}

TEST(PeReader, TlsCallbacksInExecutableSectionsUpTo64) {
  PeBuilder b = test::minimal_exe();
  b.sections[0].data.resize(0x100, 0xC3);
  b.sections.push_back(section(".data", 0x2000, {0}, test::kData));
  // Slot 1 points into .data and the others into .text. The limit counts slots read, not callbacks
  // kept, so slot 63 is the last one and 63 entries remain.
  for (uint32_t i = 0; i < 70; ++i) b.tls_callbacks.push_back(i == 1 ? 0x402000 : 0x401000 + i);
  PeImage image = parse_ok(b.build());
  ASSERT_EQ(image.tls_callbacks.size(), 63u);  // 64 slots read, the data one dropped
  EXPECT_EQ(image.tls_callbacks[0], 0x401000u);
  EXPECT_EQ(image.tls_callbacks[1], 0x401002u);
  EXPECT_EQ(image.tls_callbacks.back(), 0x401000u + 63);

  b.tls_callbacks = {0x401000, 0, 0x401001};  // the array ends at the first zero
  EXPECT_EQ(parse_ok(b.build()).tls_callbacks, std::vector<uint32_t>{0x401000});
  // The callback array's address takes bytes 12 to 15 of the TLS directory, so a size of 15 cuts
  // off its last byte.
  b.directory_overrides[9] = {b.layout().tls_dir_rva, 15};  // too small a directory
  EXPECT_TRUE(parse_ok(b.build()).tls_callbacks.empty());
}

TEST(PeReader, ExportsSkipZeroForwardersAndData) {
  PeBuilder b = test::minimal_exe();
  b.sections[0].data.resize(0x100, 0xC3);
  b.sections.push_back(section(".data", 0x2000, {0}, test::kData));
  // Of five entries, only "a" and "b" have a nonzero address in executable code that is not a
  // forwarder. They are kept in table order, as VAs.
  b.exports = {{"a", 0x1010, {}}, {"", 0, {}}, {"fwd", 0, "OTHER.Func"}, {"data", 0x2000, {}},
               {"b", 0x1020, {}}};
  PeImage image = parse_ok(b.build());
  EXPECT_EQ(image.exports, (std::vector<uint32_t>{0x401010, 0x401020}));
}

TEST(PeReader, ExportScanStopsAt65536Functions) {
  PeBuilder b = test::minimal_exe();
  // 0x20000 bytes cover all 70000 export addresses, so the missing 4464 are dropped by the scan
  // limit and not by the executable-section test.
  b.sections[0].data.resize(0x20000, 0xC3);
  for (uint32_t i = 0; i < 70000; ++i) b.exports.push_back({"", 0x1000 + i, {}});
  PeImage image = parse_ok(b.build());
  ASSERT_EQ(image.exports.size(), 65536u);
  EXPECT_EQ(image.exports.back(), 0x401000u + 65535);
}

TEST(PeReader, DllFlagIsKept) {
  PeBuilder b = test::minimal_exe();
  b.dll = true;
  // 0x2000 is the DLL bit; ReadsHeaderValuesAndSections checks that it is clear for a program.
  EXPECT_EQ(parse_ok(b.build()).characteristics & 0x2000, 0x2000);
}

}  // namespace
}  // namespace kavrin
