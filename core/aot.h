// AOT image file: layout, records, errors and the validity check shared by the recompiler's
// writer and the runtime's loader. All values are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pe.h"
#include "core/result.h"

namespace kavrin {

// 3: on x86-64 generated code calls the runtime's services and import rows in the Microsoft
// convention; a runtime refuses images made for another version rather than call them wrongly.
inline constexpr uint32_t kAotVersion = 3;
inline constexpr uint32_t kAotSectionCount = 5;
inline constexpr size_t kAotHeaderSize = 64;
inline constexpr size_t kAotDirectoryOffset = 64;
inline constexpr size_t kAotEntrySize = 32;
inline constexpr size_t kAotDirectorySize = kAotSectionCount * kAotEntrySize;  // 160
inline constexpr size_t kAotRecordSize = 16;
// The code section starts at this file offset so that it can be mapped straight from the file
// on hosts with pages of up to 64 KiB.
inline constexpr uint64_t kAotCodeOffset = 0x10000;
inline constexpr uint32_t kAotNoName = 0xFFFFFFFFu;  // name_offset of an import by ordinal
inline constexpr uint32_t kAotFlagEntry = 1;         // function record flag: the entry point
inline constexpr size_t kAotCrcPiece = 65536;        // code CRC is read in pieces of this size

enum class AotArch : uint16_t { X86_64 = 1, AArch64 = 2 };

std::string_view aot_arch_name(AotArch arch);  // "X86_64" or "AArch64"
std::optional<AotArch> aot_arch_from_code(uint16_t code);

enum class AotSectionKind : uint32_t { Code = 1, Dispatch = 2, Relocations = 3, Imports = 4, Strings = 5 };

// Name used in checksum messages: "code", "dispatch", "relocations", "imports", "strings".
std::string_view aot_section_name(AotSectionKind kind);

struct AotHeader {
  std::array<uint8_t, 4> magic{{'K', 'V', 'A', 'O'}};
  uint32_t version = kAotVersion;
  uint16_t arch = 0;  // raw `AotArch` code
  uint16_t reserved0 = 0;
  uint32_t section_count = kAotSectionCount;
  Sha1Digest source_sha1{};
  uint32_t entry_va = 0;
  uint32_t image_base = 0;
  uint32_t directory_crc = 0;
  uint64_t file_size = 0;
  uint64_t reserved1 = 0;

  bool operator==(const AotHeader&) const = default;
};

struct AotSectionEntry {
  uint32_t kind = 0;
  uint32_t reserved = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t count = 0;
  uint32_t crc = 0;

  bool operator==(const AotSectionEntry&) const = default;
};

struct AotFunctionRecord {
  uint32_t va = 0;
  uint32_t code_offset = 0;  // relative to the code section, a multiple of 16
  uint32_t code_size = 0;
  uint32_t flags = 0;

  bool operator==(const AotFunctionRecord&) const = default;
};

struct AotRelocRecord {
  uint32_t site = 0;  // relative to the code section
  uint32_t target_va = 0;
  uint16_t kind = 0;
  uint16_t reserved = 0;
  int32_t addend = 0;

  bool operator==(const AotRelocRecord&) const = default;
};

struct AotImportRecord {
  uint32_t iat_va = 0;
  uint32_t dll_offset = 0;
  uint32_t name_offset = 0;
  uint16_t ordinal = 0;
  uint16_t by_ordinal = 0;

  bool operator==(const AotImportRecord&) const = default;
};

// Serialisers write exactly the record's size; readers read exactly that many bytes.
std::array<uint8_t, kAotHeaderSize> serialize_header(const AotHeader& header);
AotHeader read_header(const uint8_t* bytes);
void serialize_section_entry(const AotSectionEntry& entry, uint8_t* out);
AotSectionEntry read_section_entry(const uint8_t* bytes);
std::array<uint8_t, kAotDirectorySize> serialize_section_directory(
    const std::array<AotSectionEntry, kAotSectionCount>& entries);
void serialize_record(const AotFunctionRecord& record, uint8_t* out);
void serialize_record(const AotRelocRecord& record, uint8_t* out);
void serialize_record(const AotImportRecord& record, uint8_t* out);
AotFunctionRecord read_function_record(const uint8_t* bytes);
AotRelocRecord read_reloc_record(const uint8_t* bytes);
AotImportRecord read_import_record(const uint8_t* bytes);

// One struct per kind; the variant's index is the error's code.
struct AotError {
  struct Io {
    std::string os_text;
    bool operator==(const Io&) const = default;
  };
  struct BadMagic {
    bool operator==(const BadMagic&) const = default;
  };
  struct UnsupportedVersion {
    uint32_t version;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnsupportedArch {
    uint16_t arch;
    bool operator==(const UnsupportedArch&) const = default;
  };
  struct CorruptHeader {
    bool operator==(const CorruptHeader&) const = default;
  };
  struct ChecksumMismatch {
    std::string section;
    uint32_t expected;  // stored
    uint32_t got;       // computed
    bool operator==(const ChecksumMismatch&) const = default;
  };
  struct BadSection {
    bool operator==(const BadSection&) const = default;
  };
  struct BadString {
    bool operator==(const BadString&) const = default;
  };
  struct DuplicateFunction {
    uint32_t va;
    bool operator==(const DuplicateFunction&) const = default;
  };
  struct UnresolvedRelocation {
    uint32_t target_va;
    bool operator==(const UnresolvedRelocation&) const = default;
  };
  struct RelocationOutOfRange {
    uint32_t site;
    uint32_t target_va;
    bool operator==(const RelocationOutOfRange&) const = default;
  };

  std::variant<Io, BadMagic, UnsupportedVersion, UnsupportedArch, CorruptHeader, ChecksumMismatch, BadSection,
               BadString, DuplicateFunction, UnresolvedRelocation, RelocationOutOfRange>
      kind;

  static AotError io_errno(int error_number);

  int code() const { return static_cast<int>(kind.index()); }
  std::string message() const;
  bool operator==(const AotError&) const = default;
};

// The directory after the validity check: the entries as stored, and the entry of each kind.
struct AotDirectory {
  std::vector<AotSectionEntry> entries;
  std::array<AotSectionEntry, kAotSectionCount> by_kind{};

  const AotSectionEntry& section(AotSectionKind kind) const {
    return by_kind[static_cast<uint32_t>(kind) - 1];
  }
};

// Everything of a valid image except the code bytes.
struct AotContents {
  AotHeader header;
  AotDirectory directory;
  std::vector<AotFunctionRecord> functions;  // strictly ascending VA
  std::vector<AotRelocRecord> relocations;
  std::vector<AotImportRecord> import_records;
  std::vector<PeImport> imports;  // rebuilt from the import records, in record order
  std::vector<uint8_t> strings;   // the string table

  AotArch arch() const { return static_cast<AotArch>(header.arch); }
};

// The validity check, step by step, in the order the image must be checked. The steps take the
// bytes the caller read, so a loader can stream the file; `check_aot_image` and
// `check_aot_file` run them all.

// Magic, version, arch, file size and section count; `bytes` holds at least the first 64 bytes
// of the file when file_length >= 64.
Result<AotHeader, AotError> check_aot_header(std::span<const uint8_t> bytes, uint64_t file_length);
// Directory CRC and entries; `directory_bytes` holds section_count x 32 bytes from offset 64.
Result<AotDirectory, AotError> check_aot_directory(const AotHeader& header,
                                                   std::span<const uint8_t> directory_bytes,
                                                   uint64_t file_length);
// Each takes the section's entry and its bytes (entry.size of them).
Result<std::vector<AotFunctionRecord>, AotError> check_function_section(
    const AotSectionEntry& entry, std::span<const uint8_t> bytes);
Result<std::vector<AotRelocRecord>, AotError> check_relocation_section(
    const AotSectionEntry& entry, std::span<const uint8_t> bytes);
Result<std::vector<AotImportRecord>, AotError> check_import_section(
    const AotSectionEntry& entry, std::span<const uint8_t> bytes);
// String CRC, then one `PeImport` per import record.
Result<std::vector<PeImport>, AotError> check_string_section(
    const AotSectionEntry& entry, std::span<const uint8_t> bytes,
    const std::vector<AotImportRecord>& imports);
// Compares the code CRC computed by the caller with the stored one.
Result<Unit, AotError> check_code_crc(const AotSectionEntry& entry, uint32_t computed);

// The string at `offset`: inside the table, NUL-terminated inside it and valid UTF-8.
Result<std::string, AotError> read_aot_string(std::span<const uint8_t> strings, uint32_t offset);

// Whole check of an image held in memory.
Result<AotContents, AotError> check_aot_image(std::span<const uint8_t> file);
// Whole check of an image read from an open file, section by section (the code section in
// 64 KiB pieces); reads with pread and leaves the file position alone.
Result<AotContents, AotError> check_aot_file(int fd);

}  // namespace kavrin
