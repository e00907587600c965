/*
 * Writes small AOT images to a temporary file, loads them back and checks the tables, the lookup
 * by address, the page protection and the exact error texts. LoaderTest::write stores the image in
 * file_ and keeps its bytes in bytes_. Tests that need a damaged image edit a copy of those bytes,
 * put it back with file_.replace and load again. An edit left as it is stops at a checksum; after
 * reseal the checksums match and the edit reaches the structural checks behind them. Function
 * bodies are either host machine code that can be run or markers that are only looked up.
 */
#include "runtime/loader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "tests/core/aot_fixture.h"
#include "tests/runtime/child_probe.h"

namespace kavrin {
namespace {

using namespace aot_test;

// On a host with no AOT architecture this falls back to X86_64, so images can still be written.
AotArch this_arch() { return host_aot_arch().value_or(AotArch::X86_64); }
AotArch other_arch() { return this_arch() == AotArch::X86_64 ? AotArch::AArch64 : AotArch::X86_64; }

// A host function returning 42.
CompiledFunction returns_42() {
#if defined(__aarch64__)
  return code_of({0x40, 0x05, 0x80, 0x52, 0xC0, 0x03, 0x5F, 0xD6});  // mov w0, #42; ret
#else
  return code_of({0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 42; ret
#endif
}

// A call to `target`, patched by the writer.
CompiledFunction calls(uint32_t target) {
#if defined(__aarch64__)
  // The branch distance counts from the instruction itself, so the relocation sits at offset 0
  // with no addend.
  return code_of({0, 0, 0, 0x94, 0xC0, 0x03, 0x5F, 0xD6}, {{0, target, 0, RelocKind::AArch64Imm26}});  // bl; ret
#else
  // The relocation starts at byte 1, after the opcode. The processor counts the distance from the
  // end of the 4-byte field, while the relocation is taken at its start, hence the addend of -4.
  return code_of({0xE8, 0, 0, 0, 0, 0xC3}, {{1, target, -4, RelocKind::X86Rel32}});  // call; ret
#endif
}

// Code that is only looked up, never run: its VA in the first bytes.
CompiledFunction marker(uint32_t va) {
  // Low byte first: 0x401200 is stored as 00 12 40 00, so tests can tell from the code bytes which
  // function a lookup reached.
  return code_of({static_cast<uint8_t>(va), static_cast<uint8_t>(va >> 8), static_cast<uint8_t>(va >> 16),
                  static_cast<uint8_t>(va >> 24)});
}

// Turning success into "ok" lets one string comparison cover both outcomes and show the real
// message when it differs.
std::string load_message(const std::string& path) {
  auto image = load_aot_image(path);
  return image.ok() ? "ok" : image.error().message();
}

AotSectionEntry entry_of(const std::vector<uint8_t>& file, AotSectionKind kind) {
  for (size_t i = 0; i < kAotSectionCount; ++i) {
    AotSectionEntry e = read_section_entry(file.data() + kAotDirectoryOffset + i * kAotEntrySize);
    if (e.kind == static_cast<uint32_t>(kind)) return e;
  }
  // This marks the test as failed but does not stop it; the caller goes on with an empty entry.
  ADD_FAILURE() << "no section of kind " << static_cast<int>(kind);
  return {};
}

// Recomputes every section CRC, the directory CRC and the file size after an edit.
void reseal(std::vector<uint8_t>& file) {
  // The order matters: section CRCs are stored in the directory entries, the directory CRC covers
  // those entries, and the header holds the directory CRC, so each step needs the one before it.
  AotHeader header = read_header(file.data());
  for (size_t i = 0; i < header.section_count; ++i) {
    uint8_t* at = file.data() + kAotDirectoryOffset + i * kAotEntrySize;
    AotSectionEntry e = read_section_entry(at);
    // An entry edited to point outside the file keeps its old CRC, since its bytes cannot be read.
    // Subtracting from the file size avoids the overflow that offset + size could have.
    if (e.offset > file.size() || e.size > file.size() - e.offset) continue;
    e.crc = crc32(file.data() + e.offset, e.size);
    serialize_section_entry(e, at);
  }
  header.directory_crc = crc32(file.data() + kAotDirectoryOffset, header.section_count * kAotEntrySize);
  header.file_size = file.size();
  auto bytes = serialize_header(header);
  std::copy(bytes.begin(), bytes.end(), file.begin());
}

// Eight digits with leading zeros, the form in which the loader prints checksums.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

class LoaderTest : public testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper, so after a failed write the calling test continues with
  // the bytes_ it had.
  void write(AotArch arch, const std::vector<PeImport>& imports, const std::vector<FunctionInput>& functions) {
    auto written = write_image(file_, arch, imports, functions);
    ASSERT_TRUE(written.ok()) << written.error().message();
    bytes_ = file_.bytes();
  }
  // The imports cover a name, an ordinal and a second name from the same DLL; the functions cover
  // code that runs, code with a relocation and a marker.
  void write_default() {
    write(this_arch(),
          {import_by_name("KERNEL32.dll", "ExitProcess", 0x402000), import_by_ordinal("WSOCK32.dll", 23, 0x402004),
           import_by_name("KERNEL32.dll", "Sleep", 0x402008)},
          {{0x401000, true, returns_42()},
           {0x401100, false, calls(0x401000)},
           {0x401200, false, marker(0x401200)}});
  }
  // Holds the image on disk, while bytes_ is the editable copy; an edit to bytes_ has no effect on
  // loading until file_.replace.
  TempFile file_;
  std::vector<uint8_t> bytes_;
};

TEST_F(LoaderTest, LoadsTablesAndMapsCodeExecutableAndReadOnly) {
  write_default();
  auto image = load_aot_image(file_.path());
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->header.arch, static_cast<uint16_t>(this_arch()));
  EXPECT_EQ(image->header.entry_va, kEntryVa);
  EXPECT_EQ(image->header.image_base, kImageBase);
  EXPECT_EQ(image->header.source_sha1, test_sha1());
  ASSERT_EQ(image->functions.size(), 3u);
  EXPECT_EQ(image->functions[0].flags, 1u);
  ASSERT_EQ(image->relocations.size(), 1u);
  EXPECT_EQ(image->relocations[0].target_va, 0x401000u);
  ASSERT_EQ(image->imports.size(), 3u);
  EXPECT_EQ(image->imports[0].dll, "KERNEL32.dll");
  EXPECT_EQ(image->imports[0].name.name(), "ExitProcess");
  EXPECT_EQ(image->imports[1].name.ordinal(), 23);
  EXPECT_EQ(image->imports[2].iat_va, 0x402008u);
  EXPECT_EQ(image->va_slot_count, 64u);
  // The shift keeps the top bits of a 32-bit hash: 64 slots need 6 bits, and 32 - 6 = 26.
  EXPECT_EQ(image->va_shift, 26u);

  for (const AotFunctionRecord& f : image->functions) {
    // The two lookups answer differently, one with the address of the code and the other with the
    // record, and both must lead to the same function.
    EXPECT_EQ(find_function(*image, f.va), image->code + f.code_offset) << std::hex << f.va;
    EXPECT_EQ(find_function_sorted(*image, f.va), &f);
  }
  // Byte 1 of the marker for 0x401200, which shows that code_offset leads to the right body.
  EXPECT_EQ(image->code[image->functions[2].code_offset + 1], 0x12);
  // These lie one byte into a function, before the first, after the last and at both ends of the
  // address space: only an exact start address may match.
  for (uint32_t absent : {0u, 0x401001u, 0x400FF0u, 0x401300u, 0xFFFFFFFFu}) {
    EXPECT_EQ(find_function(*image, absent), nullptr) << std::hex << absent;
    EXPECT_EQ(find_function_sorted(*image, absent), nullptr);
  }

  // The mapped code runs and refuses writes.
  auto fn = reinterpret_cast<int (*)()>(const_cast<uint8_t*>(find_function(*image, 0x401000)));
  EXPECT_EQ(fn(), 42);
  const uint8_t* code = image->code;
  // The write happens in a child process, so the fault ends the child and not the test. The read
  // that follows ends with signal 0, which shows that the first fault came from the protection and
  // not from a bad address.
  EXPECT_EQ(test::signal_of_child([&] { test::write_byte(const_cast<uint8_t*>(code)); }), SIGSEGV);
  EXPECT_EQ(test::signal_of_child([&] { test::read_byte(code); }), 0);
}

TEST_F(LoaderTest, VaTableGrowsPastHalfFull) {
  // 32 functions fill half of 64 slots, the most that table size takes. The 33rd doubles it to
  // 128, and the shift drops to 25 because the index needs one more bit.
  for (size_t count : {size_t{32}, size_t{33}}) {
    std::vector<FunctionInput> functions;
    // Close VAs collide in the hash's high bits; the probing must still find each one.
    for (size_t i = 0; i < count; ++i) {
      uint32_t va = 0x401000 + static_cast<uint32_t>(i) * 0x10;
      functions.push_back({va, i == 0, marker(va)});
    }
    TempFile file;
    ASSERT_TRUE(write_image(file, this_arch(), {}, functions).ok());
    auto image = load_aot_image(file.path());
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->va_slot_count, count == 32 ? 64u : 128u);
    // The mask wraps an index only because the slot count is a power of two.
    EXPECT_EQ(image->va_mask, image->va_slot_count - 1);
    EXPECT_EQ(image->va_shift, count == 32 ? 26u : 25u);
    size_t used = 0;
    // A VA of 0 marks an empty slot, so the others are the functions entered.
    for (const VaSlot& s : image->va_slots) used += s.va != 0;
    EXPECT_EQ(used, count);
    for (const FunctionInput& f : functions) {
      const uint8_t* at = find_function(*image, f.va);
      ASSERT_NE(at, nullptr) << std::hex << f.va;
      // The top byte is widened before the shift, since moving a byte of 0x80 or more up by 24
      // would overflow a signed int.
      uint32_t stored = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
      EXPECT_EQ(stored, f.va);
    }
    // These addresses lie midway between two functions, such as 0x401008 between 0x401000 and
    // 0x401010, so probing has to end at an empty slot instead of taking a neighbour.
    for (uint32_t absent = 0x401008; absent < 0x401000 + count * 0x10; absent += 0x10) {
      EXPECT_EQ(find_function(*image, absent), nullptr);
    }
  }
}

TEST_F(LoaderTest, EmptyImageLoadsAndFindsNothing) {
  write(this_arch(), {}, {});
  auto image = load_aot_image(file_.path());
  ASSERT_TRUE(image.ok()) << image.error().message();
  // With no code there is nothing to map, so the pointer is null. The table still has its smallest
  // size of 64, which gives lookups empty slots to end on.
  EXPECT_EQ(image->code, nullptr);
  EXPECT_EQ(image->code_size, 0u);
  EXPECT_EQ(image->va_slot_count, 64u);
  for (uint32_t va : {0u, 0x401000u, 0xFFFFFFFFu}) EXPECT_EQ(find_function(*image, va), nullptr);
}

TEST_F(LoaderTest, VaZeroIsFoundThroughTheSortedRecords) {
  // VA 0 is a valid function address but also the mark of an empty slot, so find_function has to
  // reach it by another way than the table.
  write(this_arch(), {}, {{0, false, marker(0)}, {0x401000, true, marker(0x401000)}});
  auto image = load_aot_image(file_.path());
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(find_function(*image, 0), image->code);
  ASSERT_NE(find_function_sorted(*image, 0), nullptr);
  size_t used = 0;
  for (const VaSlot& s : image->va_slots) used += s.va != 0;
  EXPECT_EQ(used, 1u) << "VA 0 must not enter the table";
}

TEST_F(LoaderTest, CodeOffsetsPastTheCodeAreNeverFound) {
  write(this_arch(), {}, {{0, false, marker(0)}, {0x401000, true, marker(0x401000)}});
  AotSectionEntry dispatch = entry_of(bytes_, AotSectionKind::Dispatch);
  uint64_t code_size = entry_of(bytes_, AotSectionKind::Code).size;
  // Records are 16 bytes with the code offset at byte 4. The code size itself is the first offset
  // out of range, and both records get it because VA 0 and table addresses take different paths.
  put_le32(bytes_, dispatch.offset + 4, static_cast<uint32_t>(code_size));       // VA 0
  put_le32(bytes_, dispatch.offset + 16 + 4, static_cast<uint32_t>(code_size));  // 0x401000
  reseal(bytes_);
  file_.replace(bytes_);
  auto image = load_aot_image(file_.path());
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(find_function(*image, 0), nullptr);
  EXPECT_EQ(find_function(*image, 0x401000), nullptr);
  // The sorted lookup answers with the record whatever its code offset, so finding a record does
  // not mean that there is code behind it.
  EXPECT_NE(find_function_sorted(*image, 0x401000), nullptr);
}

TEST_F(LoaderTest, EveryCorruptionHasItsOwnError) {
  write_default();
  const std::vector<uint8_t> good = bytes_;
  AotSectionEntry code = entry_of(good, AotSectionKind::Code);
  AotSectionEntry dispatch = entry_of(good, AotSectionKind::Dispatch);
  AotSectionEntry imports = entry_of(good, AotSectionKind::Imports);
  AotSectionEntry strings = entry_of(good, AotSectionKind::Strings);
  AotHeader header = read_header(good.data());

  // Works out the checksum the loader should report as found, by flipping the same bit in a copy
  // of the section. The offset must match the one used in the case's own edit.
  auto flipped_crc = [&](const AotSectionEntry& e, size_t at) {
    std::vector<uint8_t> copy(good.begin() + static_cast<long>(e.offset),
                              good.begin() + static_cast<long>(e.offset + e.size));
    copy[at] ^= 0x01;
    return hex8(crc32(copy.data(), copy.size()));
  };
  // The directory follows the 64-byte header and holds five entries of 32 bytes, 160 in all. The
  // flip at byte 9 is the same edit as in the directory case.
  std::vector<uint8_t> dir(good.begin() + 64, good.begin() + 64 + 160);
  dir[9] ^= 0x01;
  std::string dir_crc = hex8(crc32(dir.data(), dir.size()));

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    std::string message;
  } cases[] = {
      {"truncated", [](auto& b) { b.pop_back(); }, "invalid AOT image: corrupt AOT header"},
      {"shorter than a header", [](auto& b) { b.resize(63); }, "invalid AOT image: corrupt AOT header"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "invalid AOT image: invalid AOT file magic"},
      {"version", [](auto& b) { b[4] = 2; }, "invalid AOT image: unsupported AOT format version: 2"},
      {"arch", [](auto& b) { b[8] = 7; }, "invalid AOT image: unsupported AOT target architecture: 7"},
      {"section count", [](auto& b) { b[12] = 4; }, "invalid AOT image: corrupt AOT header"},
      {"directory", [](auto& b) { b[64 + 9] ^= 0x01; },
       "invalid AOT image: checksum mismatch in section_directory section: expected " + hex8(header.directory_crc) +
           ", got " + dir_crc},
      {"function record", [&](auto& b) { b[dispatch.offset + 2] ^= 0x01; },
       "invalid AOT image: checksum mismatch in dispatch section: expected " + hex8(dispatch.crc) + ", got " +
           flipped_crc(dispatch, 2)},
      {"import record", [&](auto& b) { b[imports.offset + 20] ^= 0x01; },
       "invalid AOT image: checksum mismatch in imports section: expected " + hex8(imports.crc) + ", got " +
           flipped_crc(imports, 20)},
      {"string", [&](auto& b) { b[strings.offset] ^= 0x01; },
       "invalid AOT image: checksum mismatch in strings section: expected " + hex8(strings.crc) + ", got " +
           flipped_crc(strings, 0)},
      {"code", [&](auto& b) { b[code.offset + 1] ^= 0x01; },
       "invalid AOT image: checksum mismatch in code section: expected " + hex8(code.crc) + ", got " +
           flipped_crc(code, 1)},
      // Resealed edits: the checks behind the checksums.
      {"duplicate VA",
       [&](auto& b) {
         // Copies the VA of the first record over that of the second, 16 bytes on, so both read
         // 0x401000.
         put_le32(b, dispatch.offset + 16, le32(b, dispatch.offset));
         reseal(b);
       },
       "invalid AOT image: duplicate function VA: 0x00401000"},
      {"descending VA",
       [&](auto& b) {
         // 0x400000 is below the first record's 0x401000, which breaks the ascending order that
         // the sorted lookup depends on.
         put_le32(b, dispatch.offset + 16, 0x400000);
         reseal(b);
       },
       "invalid AOT image: invalid or out-of-bounds AOT section"},
      {"named import without a name",
       [&](auto& b) {
         // 0xFFFFFFFF in the name field means no name, which only an ordinal import may have.
         put_le32(b, imports.offset + 8, 0xFFFFFFFF);
         reseal(b);
       },
       "invalid AOT image: invalid AOT string table entry"},
      {"DLL name past the table",
       [&](auto& b) {
         // An offset equal to the table's size is the first one outside it, so this tests the
         // exact limit.
         put_le32(b, imports.offset + 4, static_cast<uint32_t>(strings.size));
         reseal(b);
       },
       "invalid AOT image: invalid AOT string table entry"},
      {"section past the end",
       [&](auto& b) {
         size_t at = 64 + 32 * 4 + 16;  // size of the fifth entry
         // One byte more than the file holds. reseal skips the entry for the same reason, and the
         // loader has to report the bounds without reading that far for a checksum.
         put_le32(b, at, le32(b, at) + 1);
         reseal(b);
       },
       "invalid AOT image: invalid or out-of-bounds AOT section"},
  };
  for (const Case& c : cases) {
    // Each case starts from the intact image, so no edit carries over into the next.
    std::vector<uint8_t> bad = good;
    c.corrupt(bad);
    file_.replace(bad);
    EXPECT_EQ(load_message(file_.path()), c.message) << c.what;
  }
  // Loading the intact bytes through the same file shows that the errors above came from the
  // edits.
  file_.replace(good);
  EXPECT_EQ(load_message(file_.path()), "ok");
  EXPECT_EQ(load_message(file_.path() + ".missing"), "failed to open AOT image: No such file or directory");
}

TEST_F(LoaderTest, OrdinalImportNeedsNoName) {
  write(this_arch(), {import_by_ordinal("WSOCK32.dll", 3, 0x402000)}, {});
  AotSectionEntry imports = entry_of(bytes_, AotSectionKind::Imports);
  // The writer puts the no-name mark in the field at offset 8 for an ordinal import.
  EXPECT_EQ(le32(bytes_, imports.offset + 8), 0xFFFFFFFFu);
  auto image = load_aot_image(file_.path());
  ASSERT_TRUE(image.ok()) << image.error().message();
  ASSERT_TRUE(image->imports[0].name.is_ordinal());
  EXPECT_EQ(image->imports[0].name.ordinal(), 3);
  // The same record marked by name has no name to read.
  bytes_[imports.offset + 14] = 0;
  // Without new checksums the load would stop at the imports CRC and never reach the missing name.
  reseal(bytes_);
  file_.replace(bytes_);
  EXPECT_EQ(load_message(file_.path()), "invalid AOT image: invalid AOT string table entry");
}

TEST_F(LoaderTest, ImagesOfTheOtherArchitectureAreRefusedAfterTheFormatChecks) {
  write(other_arch(), {import_by_name("KERNEL32.dll", "ExitProcess", 0x402000)},
        {{0x401000, true, marker(0x401000)}});
  char want[64];
  std::snprintf(want, sizeof want, "AOT arch mismatch: expected %s, got %u",
                std::string(aot_arch_name(this_arch())).c_str(), unsigned{static_cast<uint16_t>(other_arch())});
  // The expected side is printed by name and the found side as the raw number from the header.
  EXPECT_EQ(load_message(file_.path()), want);
#if defined(__x86_64__)
  EXPECT_EQ(load_message(file_.path()), "AOT arch mismatch: expected X86_64, got 2");
#endif
  // A format fault is reported before the architecture.
  bytes_[entry_of(bytes_, AotSectionKind::Code).offset] ^= 0x01;
  file_.replace(bytes_);
  // Finding the text at position 0 makes this a prefix test, so the two checksum values that
  // follow are not compared.
  EXPECT_EQ(load_message(file_.path()).rfind("invalid AOT image: checksum mismatch in code section", 0), 0u);
}

TEST_F(LoaderTest, CodeMustSitOnTheMappingAlignment) {
  write_default();
  // Move every section from the code on by one 4 KiB page.
  std::vector<uint8_t> moved(bytes_.begin(), bytes_.begin() + 0x10000);
  // The file is split at 0x10000, where the code starts, and 0x1000 zero bytes go in between. The
  // new offset 0x11000 is a multiple of 4096 but not of 65536.
  moved.resize(0x11000, 0);
  moved.insert(moved.end(), bytes_.begin() + 0x10000, bytes_.end());
  for (size_t i = 0; i < kAotSectionCount; ++i) {
    uint8_t* at = moved.data() + kAotDirectoryOffset + i * kAotEntrySize;
    AotSectionEntry e = read_section_entry(at);
    // No section starts before the code, so every entry moves by the same amount.
    e.offset += 0x1000;
    serialize_section_entry(e, at);
  }
  // Also corrects the file size in the header, which the inserted page has changed; otherwise the
  // load would fail before the alignment check.
  reseal(moved);
  file_.replace(moved);
  EXPECT_EQ(load_message(file_.path()), "AOT code section offset 0x11000 is not aligned to 65536 bytes");
}

// The errors are built directly, which covers those that no image here provokes, such as a failed
// mapping or a host without support. The codes follow the row order from 0 to 7, so a reordering
// of the kinds shows up.
TEST(LoaderErrorTest, EveryKindHasItsCodeAndMessage) {
  const struct {
    LoaderError error;
    int code;
    const char* message;
  } rows[] = {
      {{LoaderError::Open{"No such file or directory"}}, 0, "failed to open AOT image: No such file or directory"},
      {{LoaderError::Invalid{AotError{AotError::BadMagic{}}}}, 1, "invalid AOT image: invalid AOT file magic"},
      {{LoaderError::UnsupportedHost{}}, 2, "unsupported host CPU architecture"},
      {{LoaderError::ArchMismatch{AotArch::X86_64, 2}}, 3, "AOT arch mismatch: expected X86_64, got 2"},
      {{LoaderError::MisalignedCode{0x11000, 65536}}, 4, "AOT code section offset 0x11000 is not aligned to 65536 bytes"},
      {{LoaderError::CodeTooLarge{0x8000000000000000ull}}, 5, "AOT code section too large (9223372036854775808 bytes)"},
      {{LoaderError::MapFailed{12}}, 6, "mmap(PROT_READ|PROT_EXEC) failed with errno 12"},
      {{LoaderError::Sha1Mismatch{}}, 7, "AOT source SHA-1 does not match target PE32 binary"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.code(), row.code) << row.message;
    EXPECT_EQ(row.error.message(), row.message);
  }
}

}  // namespace
}  // namespace kavrin
