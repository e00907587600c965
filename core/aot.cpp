// AOT image parsing and checking: the header, the function and relocation tables, and their errors.
#include "core/aot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crc32.h"
#include "core/bytes.h"
#include "core/host_io.h"
#include "core/utf8.h"

namespace kavrin {
namespace {

// Converts AOT headers, section entries and records to and from bytes, and validates whole images.
// check_from runs the same sequence for an image in memory and for an open file: header,
// directory, functions, relocations, imports, strings, then code. Later steps lean on earlier
// ones: the header gives the directory's size, the directory gives each section's checked range,
// and the import records give the offsets looked up in the string table. The first failure ends
// the check and is returned as an AotError.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

constexpr std::string_view kDirectoryName = "section_directory";

// The stored value becomes the error's expected field and the computed one its got field, so the
// message treats the image's own checksum as the reference.
Result<Unit, AotError> check_crc(std::string_view name, uint32_t stored, std::span<const uint8_t> bytes) {
  uint32_t computed = crc32(bytes.data(), bytes.size());
  if (computed != stored) return err(AotError::ChecksumMismatch{std::string(name), stored, computed});
  return Unit{};
}

// Section size must be exactly count records.
bool records_fit(const AotSectionEntry& entry, std::span<const uint8_t> bytes) {
  // The count is widened before multiplying because a 32-bit product could wrap: 0x10000001
  // records of 16 bytes would appear to need just 16. Comparing the span as well keeps the
  // callers' record loops inside the bytes they were given.
  return entry.size == static_cast<uint64_t>(entry.count) * kAotRecordSize && bytes.size() == entry.size;
}

}  // namespace

std::string_view aot_arch_name(AotArch arch) {
  switch (arch) {
    case AotArch::X86_64: return "X86_64";
    case AotArch::AArch64: return "AArch64";
  }
  // Reached when the enum holds a value that is none of its enumerators, which a cast from a raw
  // header field can produce.
  return "unknown";
}

// An empty result marks an unknown code; check_aot_header turns it into UnsupportedArch.
std::optional<AotArch> aot_arch_from_code(uint16_t code) {
  if (code == 1) return AotArch::X86_64;
  if (code == 2) return AotArch::AArch64;
  return std::nullopt;
}

std::string_view aot_section_name(AotSectionKind kind) {
  switch (kind) {
    case AotSectionKind::Code: return "code";
    case AotSectionKind::Dispatch: return "dispatch";
    case AotSectionKind::Relocations: return "relocations";
    case AotSectionKind::Imports: return "imports";
    case AotSectionKind::Strings: return "strings";
  }
  return "unknown";
}

// Fields are stored one by one at fixed offsets, so neither struct padding nor the host's byte
// order reaches the file. The last field starts at 56 and ends at 64, filling the header exactly.
// Any change here needs the same change in read_header.
std::array<uint8_t, kAotHeaderSize> serialize_header(const AotHeader& h) {
  std::array<uint8_t, kAotHeaderSize> out{};
  std::memcpy(out.data(), h.magic.data(), 4);
  store_le32(&out[4], h.version);
  store_le16(&out[8], h.arch);
  store_le16(&out[10], h.reserved0);
  store_le32(&out[12], h.section_count);
  std::memcpy(&out[16], h.source_sha1.data(), 20);
  store_le32(&out[36], h.entry_va);
  store_le32(&out[40], h.image_base);
  store_le32(&out[44], h.directory_crc);
  store_le64(&out[48], h.file_size);
  store_le64(&out[56], h.reserved1);
  return out;
}

// Decodes without judging the values, and needs 64 readable bytes at p. check_aot_header tests the
// length before calling it and the fields afterwards.
AotHeader read_header(const uint8_t* p) {
  AotHeader h;
  std::memcpy(h.magic.data(), p, 4);
  h.version = load_le32(p + 4);
  h.arch = load_le16(p + 8);
  h.reserved0 = load_le16(p + 10);
  h.section_count = load_le32(p + 12);
  std::memcpy(h.source_sha1.data(), p + 16, 20);
  h.entry_va = load_le32(p + 36);
  h.image_base = load_le32(p + 40);
  h.directory_crc = load_le32(p + 44);
  h.file_size = load_le64(p + 48);
  h.reserved1 = load_le64(p + 56);
  return h;
}

void serialize_section_entry(const AotSectionEntry& e, uint8_t* out) {
  store_le32(out, e.kind);
  store_le32(out + 4, e.reserved);
  store_le64(out + 8, e.offset);
  store_le64(out + 16, e.size);
  store_le32(out + 24, e.count);
  store_le32(out + 28, e.crc);
}

AotSectionEntry read_section_entry(const uint8_t* p) {
  // The initialisers follow the member order of AotSectionEntry, so reordering the struct's
  // members would silently mix up the fields. The record readers below depend on member order in
  // the same way.
  return AotSectionEntry{load_le32(p), load_le32(p + 4), load_le64(p + 8), load_le64(p + 16), load_le32(p + 24), load_le32(p + 28)};
}

std::array<uint8_t, kAotDirectorySize> serialize_section_directory(
    const std::array<AotSectionEntry, kAotSectionCount>& entries) {
  std::array<uint8_t, kAotDirectorySize> out{};
  for (size_t i = 0; i < entries.size(); ++i) {
    // Works on a copy so that the reserved field can be written as zero whatever the caller left
    // in it. Entries keep the order of the array, which need not be the order of their kinds.
    AotSectionEntry e = entries[i];
    e.reserved = 0;
    serialize_section_entry(e, &out[i * kAotEntrySize]);
  }
  return out;
}

void serialize_record(const AotFunctionRecord& r, uint8_t* out) {
  store_le32(out, r.va);
  store_le32(out + 4, r.code_offset);
  store_le32(out + 8, r.code_size);
  store_le32(out + 12, r.flags);
}

void serialize_record(const AotRelocRecord& r, uint8_t* out) {
  store_le32(out, r.site);
  store_le32(out + 4, r.target_va);
  store_le16(out + 8, r.kind);
  store_le16(out + 10, r.reserved);
  // The cast keeps the bit pattern, so an addend of -4 is stored as 0xfffffffc and
  // read_reloc_record casts it back to -4.
  store_le32(out + 12, static_cast<uint32_t>(r.addend));
}

void serialize_record(const AotImportRecord& r, uint8_t* out) {
  store_le32(out, r.iat_va);
  store_le32(out + 4, r.dll_offset);
  store_le32(out + 8, r.name_offset);
  store_le16(out + 12, r.ordinal);
  store_le16(out + 14, r.by_ordinal);
}

AotFunctionRecord read_function_record(const uint8_t* p) {
  return AotFunctionRecord{load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)};
}

AotRelocRecord read_reloc_record(const uint8_t* p) {
  return AotRelocRecord{load_le32(p), load_le32(p + 4), load_le16(p + 8), load_le16(p + 10),
                        static_cast<int32_t>(load_le32(p + 12))};
}

AotImportRecord read_import_record(const uint8_t* p) {
  return AotImportRecord{load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le16(p + 12), load_le16(p + 14)};
}

// Just the text is kept, not the number, so callers must pass errno before another call can change
// it.
AotError AotError::io_errno(int error_number) { return AotError{Io{std::strerror(error_number)}}; }

std::string AotError::message() const {
  // Each alternative of the variant has its own lambda, so a new error kind without one does not
  // compile. The lambdas that return a literal spell out std::string because std::visit needs the
  // same return type from all of them.
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.os_text; },
          [](const BadMagic&) -> std::string { return "invalid AOT file magic"; },
          [](const UnsupportedVersion& e) { return "unsupported AOT format version: " + std::to_string(e.version); },
          [](const UnsupportedArch& e) { return "unsupported AOT target architecture: " + std::to_string(e.arch); },
          [](const CorruptHeader&) -> std::string { return "corrupt AOT header"; },
          [](const ChecksumMismatch& e) {
            return "checksum mismatch in " + e.section + " section: expected " + hex8(e.expected) + ", got " +
                   hex8(e.got);
          },
          [](const BadSection&) -> std::string { return "invalid or out-of-bounds AOT section"; },
          [](const BadString&) -> std::string { return "invalid AOT string table entry"; },
          [](const DuplicateFunction& e) { return "duplicate function VA: " + hex8(e.va); },
          [](const UnresolvedRelocation& e) { return "unresolved internal relocation target VA: " + hex8(e.target_va); },
          [](const RelocationOutOfRange& e) {
            return "relocation out of range at code offset " + hex8(e.site) + " targeting " + hex8(e.target_va);
          },
      },
      kind);
}

Result<std::string, AotError> read_aot_string(std::span<const uint8_t> strings, uint32_t offset) {
  // An offset equal to the size is refused too, since not even a terminator fits there. The test
  // must precede subspan, which is undefined for an offset past the end.
  if (offset >= strings.size()) return err(AotError::BadString{});
  auto rest = strings.subspan(offset);
  // The search is limited to the rest of the table, so an unterminated last string is an error
  // rather than a read past the end. An offset may point into the middle of a string: with the
  // bytes "abc" and a NUL, offset 1 yields "bc".
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  if (nul == nullptr) return err(AotError::BadString{});
  auto text = rest.first(static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest.data()));
  if (!is_valid_utf8(text)) return err(AotError::BadString{});
  return std::string(text.begin(), text.end());
}

Result<AotHeader, AotError> check_aot_header(std::span<const uint8_t> bytes, uint64_t file_length) {
  if (file_length < kAotHeaderSize || bytes.size() < kAotHeaderSize) return err(AotError::CorruptHeader{});
  AotHeader h = read_header(bytes.data());
  // Magic is compared before the other fields so that a file of another type is reported as such,
  // not as an unsupported version.
  if (std::memcmp(h.magic.data(), "KVAO", 4) != 0) return err(AotError::BadMagic{});
  if (h.version != kAotVersion) return err(AotError::UnsupportedVersion{h.version});
  if (!aot_arch_from_code(h.arch)) return err(AotError::UnsupportedArch{h.arch});
  // The recorded length must match exactly, so both a truncated file and one with extra bytes at
  // the end are refused.
  if (h.file_size != file_length) return err(AotError::CorruptHeader{});
  // The 64-bit product cannot wrap for any 32-bit count. Five sections need 64 + 5 * 32 = 224
  // bytes. This bound also limits the directory buffer that check_from allocates. A count above
  // five passes here but fails in check_aot_directory, where kinds may not repeat.
  if (h.section_count < kAotSectionCount ||
      kAotDirectoryOffset + kAotEntrySize * static_cast<uint64_t>(h.section_count) > file_length) {
    return err(AotError::CorruptHeader{});
  }
  return h;
}

Result<AotDirectory, AotError> check_aot_directory(const AotHeader& header,
                                                   std::span<const uint8_t> directory_bytes,
                                                   uint64_t file_length) {
  if (directory_bytes.size() != kAotEntrySize * static_cast<uint64_t>(header.section_count)) {
    return err(AotError::BadSection{});
  }
  // Checked before any entry is decoded, so damaged directory bytes show up as a checksum mismatch
  // rather than as a bad section.
  if (auto crc = check_crc(kDirectoryName, header.directory_crc, directory_bytes); !crc) {
    return err(crc.error());
  }
  AotDirectory dir;
  std::array<bool, kAotSectionCount> seen{};
  dir.entries.reserve(header.section_count);
  for (size_t i = 0; i < header.section_count; ++i) {
    AotSectionEntry e = read_section_entry(&directory_bytes[i * kAotEntrySize]);
    // The first comparison catches a 64-bit wrap: offset 0xfffffffffffffff0 plus size 0x20 gives
    // 0x10, which would otherwise pass the length test.
    if (e.offset + e.size < e.offset || e.offset + e.size > file_length) return err(AotError::BadSection{});
    // Kinds start at 1 and the arrays at 0. The range tests come first so that seen is never
    // indexed outside its five elements.
    if (e.kind < 1 || e.kind > kAotSectionCount || seen[e.kind - 1]) return err(AotError::BadSection{});
    seen[e.kind - 1] = true;
    dir.by_kind[e.kind - 1] = e;
    dir.entries.push_back(e);
  }
  // Every kind must be present, because section() returns its by_kind slot with no sign of whether
  // it was filled.
  for (bool s : seen) {
    if (!s) return err(AotError::BadSection{});
  }
  return dir;
}

Result<std::vector<AotFunctionRecord>, AotError> check_function_section(const AotSectionEntry& entry,
                                                                        std::span<const uint8_t> bytes) {
  if (auto crc = check_crc(aot_section_name(AotSectionKind::Dispatch), entry.crc, bytes); !crc) {
    return err(crc.error());
  }
  if (!records_fit(entry, bytes)) return err(AotError::BadSection{});
  std::vector<AotFunctionRecord> records;
  records.reserve(entry.count);
  for (size_t i = 0; i < entry.count; ++i) {
    AotFunctionRecord r = read_function_record(&bytes[i * kAotRecordSize]);
    // Addresses must strictly ascend. An equal neighbour is reported as a duplicate with its
    // address, a smaller one as a bad section; 0x1000, 0x2000, 0x1000 therefore gives BadSection
    // although an address repeats. An empty table is accepted.
    if (!records.empty()) {
      if (r.va == records.back().va) return err(AotError::DuplicateFunction{r.va});
      if (r.va < records.back().va) return err(AotError::BadSection{});
    }
    records.push_back(r);
  }
  return records;
}

Result<std::vector<AotRelocRecord>, AotError> check_relocation_section(const AotSectionEntry& entry,
                                                                       std::span<const uint8_t> bytes) {
  if (auto crc = check_crc(aot_section_name(AotSectionKind::Relocations), entry.crc, bytes); !crc) {
    return err(crc.error());
  }
  if (!records_fit(entry, bytes)) return err(AotError::BadSection{});
  std::vector<AotRelocRecord> records;
  records.reserve(entry.count);
  // Sites, targets and kinds are passed on as stored; this step vouches for the checksum and the
  // table's size.
  for (size_t i = 0; i < entry.count; ++i) records.push_back(read_reloc_record(&bytes[i * kAotRecordSize]));
  return records;
}

Result<std::vector<AotImportRecord>, AotError> check_import_section(const AotSectionEntry& entry,
                                                                    std::span<const uint8_t> bytes) {
  if (auto crc = check_crc(aot_section_name(AotSectionKind::Imports), entry.crc, bytes); !crc) {
    return err(crc.error());
  }
  if (!records_fit(entry, bytes)) return err(AotError::BadSection{});
  std::vector<AotImportRecord> records;
  records.reserve(entry.count);
  // The string offsets are not followed here, since that needs the string table;
  // check_string_section does it next.
  for (size_t i = 0; i < entry.count; ++i) records.push_back(read_import_record(&bytes[i * kAotRecordSize]));
  return records;
}

Result<std::vector<PeImport>, AotError> check_string_section(const AotSectionEntry& entry,
                                                             std::span<const uint8_t> bytes,
                                                             const std::vector<AotImportRecord>& imports) {
  // The strings have no fixed record size, so records_fit is not applied; each lookup does its own
  // bounds check instead.
  if (auto crc = check_crc(aot_section_name(AotSectionKind::Strings), entry.crc, bytes); !crc) {
    return err(crc.error());
  }
  std::vector<PeImport> out;
  out.reserve(imports.size());
  for (const AotImportRecord& r : imports) {
    auto dll = read_aot_string(bytes, r.dll_offset);
    if (!dll) return err(dll.error());
    PeImport imp;
    imp.dll = std::move(*dll);
    imp.iat_va = r.iat_va;
    // The lowest bit alone selects import by ordinal, in which case name_offset is ignored.
    if (r.by_ordinal & 1) {
      imp.name.value = r.ordinal;
    } else {
      // This marker means that there is no name, so an import by name that carries it is refused
      // before the value is used as an offset.
      if (r.name_offset == kAotNoName) return err(AotError::BadString{});
      auto name = read_aot_string(bytes, r.name_offset);
      if (!name) return err(name.error());
      imp.name.value = std::move(*name);
    }
    out.push_back(std::move(imp));
  }
  return out;
}

// Takes a finished CRC instead of the bytes, which lets callers checksum the code in pieces
// without holding it all in memory.
Result<Unit, AotError> check_code_crc(const AotSectionEntry& entry, uint32_t computed) {
  if (computed != entry.crc) {
    return err(AotError::ChecksumMismatch{std::string(aot_section_name(AotSectionKind::Code)), entry.crc, computed});
  }
  return Unit{};
}

namespace {

// Source of file bytes for the shared check: a memory span or a file read with pread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly `out.size()` bytes from `offset`.
  virtual Result<Unit, AotError> read(uint64_t offset, std::span<uint8_t> out) = 0;
};

// Holds a view, not a copy, so the image bytes must outlive the source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> file) : file_(file) {}
  Result<Unit, AotError> read(uint64_t offset, std::span<uint8_t> out) override {
    // Subtracting instead of adding offset and length avoids overflow, and the first test keeps
    // the subtraction from going below zero. With a 100-byte file, 20 bytes at offset 90 fail
    // because 20 > 10.
    if (offset > file_.size() || out.size() > file_.size() - offset) {
      return err(AotError::Io{"unexpected end of file"});
    }
    // An empty section may come with null pointers, which memcpy does not allow even for a length
    // of zero.
    if (!out.empty()) std::memcpy(out.data(), file_.data() + offset, out.size());
    return Unit{};
  }

 private:
  std::span<const uint8_t> file_;
};

// Borrows the descriptor and does not close it.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<Unit, AotError> read(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    // pread may deliver less than was asked for, so the loop continues from where the last call
    // stopped.
    while (done < out.size()) {
      ssize_t n = pread_retrying(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) return err(AotError::io_errno(errno));
      // Zero means end of file, for instance when the file shrank after its size was taken;
      // without this exit the loop would never finish.
      if (n == 0) return err(AotError::Io{"unexpected end of file"});
      done += static_cast<size_t>(n);
    }
    return Unit{};
  }

 private:
  int fd_;
};

Result<std::vector<uint8_t>, AotError> read_section(ByteSource& src, const AotSectionEntry& e) {
  // The size comes from an entry that check_aot_directory has bounded by the file's length, so a
  // forged size cannot request more than that.
  std::vector<uint8_t> bytes(static_cast<size_t>(e.size));
  if (auto r = src.read(e.offset, bytes); !r) return err(r.error());
  return bytes;
}

Result<AotContents, AotError> check_from(ByteSource& src, uint64_t file_length) {
  AotContents c;
  std::array<uint8_t, kAotHeaderSize> head{};
  // Tested before reading so that a short file is reported as a corrupt header, not as an I/O
  // error.
  if (file_length < kAotHeaderSize) return err(AotError::CorruptHeader{});
  if (auto r = src.read(0, head); !r) return err(r.error());
  auto header = check_aot_header(head, file_length);
  if (!header) return err(header.error());
  c.header = *header;

  std::vector<uint8_t> dir_bytes(kAotEntrySize * static_cast<size_t>(c.header.section_count));
  if (auto r = src.read(kAotDirectoryOffset, dir_bytes); !r) return err(r.error());
  auto dir = check_aot_directory(c.header, dir_bytes, file_length);
  if (!dir) return err(dir.error());
  c.directory = std::move(*dir);

  auto fn_bytes = read_section(src, c.directory.section(AotSectionKind::Dispatch));
  if (!fn_bytes) return err(fn_bytes.error());
  auto functions = check_function_section(c.directory.section(AotSectionKind::Dispatch), *fn_bytes);
  if (!functions) return err(functions.error());
  c.functions = std::move(*functions);

  auto rel_bytes = read_section(src, c.directory.section(AotSectionKind::Relocations));
  if (!rel_bytes) return err(rel_bytes.error());
  auto relocs = check_relocation_section(c.directory.section(AotSectionKind::Relocations), *rel_bytes);
  if (!relocs) return err(relocs.error());
  c.relocations = std::move(*relocs);

  auto imp_bytes = read_section(src, c.directory.section(AotSectionKind::Imports));
  if (!imp_bytes) return err(imp_bytes.error());
  auto import_records = check_import_section(c.directory.section(AotSectionKind::Imports), *imp_bytes);
  if (!import_records) return err(import_records.error());
  c.import_records = std::move(*import_records);

  auto str_bytes = read_section(src, c.directory.section(AotSectionKind::Strings));
  if (!str_bytes) return err(str_bytes.error());
  // Needs the import records stored just above, so the strings cannot be checked before the
  // imports.
  auto imports = check_string_section(c.directory.section(AotSectionKind::Strings), *str_bytes, c.import_records);
  if (!imports) return err(imports.error());
  c.imports = std::move(*imports);
  // Moved only after the check has read the bytes; the imports own copies of their strings and do
  // not point into this table.
  c.strings = std::move(*str_bytes);

  const AotSectionEntry& code = c.directory.section(AotSectionKind::Code);
  std::vector<uint8_t> piece(kAotCrcPiece);
  Crc32 crc;
  // One 64 KiB buffer serves code of any size: 150000 bytes are read as 65536, 65536 and 18928. An
  // empty section skips the loop and is compared with the CRC of no bytes.
  for (uint64_t done = 0; done < code.size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(code.size - done, kAotCrcPiece));
    if (auto r = src.read(code.offset + done, std::span<uint8_t>(piece.data(), n)); !r) return err(r.error());
    crc.update(piece.data(), n);
    done += n;
  }
  if (auto r = check_code_crc(code, crc.value()); !r) return err(r.error());
  return c;
}

}  // namespace

Result<AotContents, AotError> check_aot_image(std::span<const uint8_t> file) {
  SpanSource src(file);
  return check_from(src, file.size());
}

Result<AotContents, AotError> check_aot_file(int fd) {
  struct stat st;
  // The length is taken once and used for all bounds, including the comparison with the header's
  // file_size.
  if (::fstat(fd, &st) != 0) return err(AotError::io_errno(errno));
  FdSource src(fd);
  return check_from(src, static_cast<uint64_t>(st.st_size));
}

}  // namespace kavrin
