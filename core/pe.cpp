// The PE32 reader: headers, sections, imports and relocations.
#include "core/pe.h"

#include "core/utf8.h"
#include "core/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kavrin {
namespace {

// Parses a PE32 file held in memory: the headers are checked in file order, then the bytes move
// into the image and the directories are read through RVA lookups over its section list. Sections
// and data must therefore be in place before imports, TLS callbacks and exports are read. A
// corrupt import directory fails the whole parse, while the other two stop at the first unreadable
// entry and keep what they have found. These limits bound the loops whatever the file claims.
constexpr uint32_t kMaxThunksPerDescriptor = 16384;
constexpr uint32_t kMaxDescriptors = 1024;
constexpr uint32_t kMaxTlsCallbacks = 64;
constexpr uint32_t kMaxExports = 65536;

// Takes the larger of the two sizes, so an address in the zero-filled tail still finds its
// section. The first match wins if sections overlap.
const PeSection* section_for_rva(const PeImage& image, uint32_t rva) {
  for (const PeSection& s : image.sections) {
    uint32_t end = saturating_add(s.virtual_address, std::max(s.virtual_size, s.raw_size));
    if (s.virtual_address <= rva && rva < end) return &s;
  }
  return nullptr;
}

// The file range [begin, end) holding the section's raw bytes from `rva` on, or false.
bool raw_span(const PeImage& image, uint32_t rva, uint64_t& begin, uint64_t& end) {
  const PeSection* s = section_for_rva(image, rva);
  if (!s || s->raw_size == 0 || s->raw_offset >= image.data.size()) return false;
  // In a zero-filled tail begin lands past end, and the answer is still true, so callers must
  // compare the two. With raw_offset 0x400, raw_size 0x200 and virtual_address 0x1000, rva 0x1300
  // gives begin 0x700 and end 0x600.
  begin = uint64_t(s->raw_offset) + (rva - s->virtual_address);
  end = std::min<uint64_t>(image.data.size(), uint64_t(s->raw_offset) + s->raw_size);
  return true;
}

bool read_u32_at_rva(const PeImage& image, uint32_t rva, uint32_t& out) {
  uint8_t b[4];
  if (!read_bytes_at_rva(image, rva, b, 4)) return false;
  out = load_le32(b);
  return true;
}

// rva + delta without 32-bit wrap-around.
bool add_rva(uint32_t rva, uint64_t delta, uint32_t& out) {
  uint64_t s = uint64_t(rva) + delta;
  if (s > 0xFFFFFFFFu) return false;
  out = uint32_t(s);
  return true;
}

// False means corrupt and makes parse_pe32 fail; an image with no import directory is valid and
// gives true.
bool parse_imports(PeImage& image) {
  if (image.data_directories.size() < 2) return true;
  auto [dir_rva, dir_size] = image.data_directories[1];
  if (dir_rva == 0 || dir_size == 0) return true;
  for (uint32_t k = 0; k < kMaxDescriptors; ++k) {
    uint32_t desc_rva;
    if (!add_rva(dir_rva, uint64_t(20) * k, desc_rva)) return false;
    uint8_t desc[20];
    if (!read_bytes_at_rva(image, desc_rva, desc, sizeof desc)) return false;
    uint32_t original_first_thunk = load_le32(desc), name_rva = load_le32(desc + 12), first_thunk = load_le32(desc + 16);
    // An all-zero descriptor ends the table. This test must come before the next one, which would
    // reject the terminator as corrupt.
    if (original_first_thunk == 0 && name_rva == 0 && first_thunk == 0) return true;
    if (name_rva == 0 || first_thunk == 0) return false;
    std::optional<std::string> dll = read_cstr_at_rva(image, name_rva);
    if (!dll) return false;
    // The original thunk array is preferred as the source of names; files without one keep the
    // names in the address table itself.
    uint32_t array = original_first_thunk ? original_first_thunk : first_thunk;
    for (uint32_t i = 0; i < kMaxThunksPerDescriptor; ++i) {
      uint32_t thunk_rva, thunk;
      if (!add_rva(array, uint64_t(4) * i, thunk_rva)) return false;
      if (!read_u32_at_rva(image, thunk_rva, thunk)) return false;
      if (thunk == 0) break;
      ImportName name;
      // The top bit marks an import by ordinal, held in the low 16 bits: 0x80000011 is ordinal 17.
      // Otherwise the thunk is the RVA of a hint and name.
      if (thunk & 0x80000000u) {
        name.value = uint16_t(thunk & 0xFFFF);
      } else {
        std::optional<std::string> text = read_cstr_at_rva(image, thunk + 2);  // skip the hint
        if (!text) return false;
        name.value = std::move(*text);
      }
      // Built from first_thunk even when the names came from the other array, because code calls
      // through the address table. Base 0x400000, first_thunk 0x2000 and i = 3 give 0x40200C.
      uint32_t iat_va = image.image_base + first_thunk + 4 * i;
      // Stores the position the next line's push_back will fill, so these two lines must keep
      // their order. An index stays good when the vector reallocates, where a pointer would not.
      image.iat_index[iat_va] = image.imports.size();
      image.imports.push_back(PeImport{*dll, std::move(name), iat_va});
    }
  }
  return true;
}

void parse_tls_callbacks(PeImage& image) {
  if (image.data_directories.size() < 10) return;
  auto [dir_rva, dir_size] = image.data_directories[9];
  // The callback field read below is the 4 bytes at offset 12, so 16 bytes are the least that hold
  // it.
  if (dir_rva == 0 || dir_size < 16) return;
  uint32_t field_rva, callbacks;
  if (!add_rva(dir_rva, 12, field_rva) || !read_u32_at_rva(image, field_rva, callbacks)) return;
  if (callbacks == 0) return;
  for (uint32_t i = 0; i < kMaxTlsCallbacks; ++i) {
    uint32_t slot_va;
    if (!add_rva(callbacks, uint64_t(4) * i, slot_va)) return;
    // The field holds a virtual address, not an RVA, so the array is read through read_u32_at_va.
    if (slot_va < image.image_base) return;
    std::optional<uint32_t> va = read_u32_at_va(image, slot_va);
    if (!va || *va == 0) return;
    // An entry outside executable sections is skipped without ending the list; only a zero or
    // unreadable one ends it.
    if (va_in_executable_section(image, *va)) image.tls_callbacks.push_back(*va);
  }
}

void parse_exports(PeImage& image) {
  if (image.data_directories.empty()) return;
  auto [dir_rva, dir_size] = image.data_directories[0];
  if (dir_rva == 0 || dir_size < 40) return;
  uint8_t dir[40];
  if (!read_bytes_at_rva(image, dir_rva, dir, sizeof dir)) return;
  uint32_t count = std::min(load_le32(dir + 20), kMaxExports);
  uint32_t functions = load_le32(dir + 28);
  uint64_t dir_end = uint64_t(dir_rva) + dir_size;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entry_rva, rva;
    if (!add_rva(functions, uint64_t(4) * i, entry_rva) || !read_u32_at_rva(image, entry_rva, rva)) {
      return;
    }
    // A zero entry is a gap in the ordinal range, so the walk goes on.
    if (rva == 0) continue;
    if (rva >= dir_rva && rva < dir_end) continue;  // forwarder string
    uint32_t va = image.image_base + rva;
    // Keeps code entry points only: exported data fails this test.
    if (va_in_executable_section(image, va)) image.exports.push_back(va);
  }
}

}  // namespace

std::string PeError::message() const {
  char buf[96];
  // Each lambda names std::string as its result so that visit sees one type, and `buf` is copied
  // into it before this frame ends.
  return std::visit(
      Overloaded{
          [](const TooSmall&) -> std::string { return "file is too small to be a valid PE32 binary"; },
          [](const MissingMz&) -> std::string { return "missing MZ DOS header magic"; },
          [](const MissingPeSignature&) -> std::string { return "missing PE\\0\\0 signature"; },
          [&](const UnsupportedMachine& e) -> std::string {
            std::snprintf(buf, sizeof buf, "unsupported COFF machine 0x%04x (expected x86 0x014c)", e.machine);
            return buf;
          },
          [&](const UnsupportedOptionalMagic& e) -> std::string {
            std::snprintf(buf, sizeof buf, "unsupported optional header magic 0x%04x (expected PE32 0x010b)",
                          e.magic);
            return buf;
          },
          [](const TruncatedHeader&) -> std::string { return "truncated PE header"; },
          [](const BadSectionTable&) -> std::string { return "invalid or truncated PE section table"; },
          [](const CorruptImports&) -> std::string { return "corrupt PE import directory"; },
      },
      kind);
}

Result<PeImage, PeError> parse_pe32(std::vector<uint8_t> bytes) {
  const uint64_t len = bytes.size();
  const uint8_t* d = bytes.data();
  if (len < 64) return err(PeError::TooSmall{});
  if (load_le16(d) != 0x5A4D) return err(PeError::MissingMz{});
  // Held in 64 bits so that the sums with file offsets below cannot wrap, even for an offset of
  // 0xFFFFFFFF.
  const uint64_t pe = load_le32(d + 0x3C);
  if (len < pe + 4) return err(PeError::TruncatedHeader{});
  if (load_le32(d + pe) != 0x00004550) return err(PeError::MissingPeSignature{});
  if (len < pe + 24) return err(PeError::TruncatedHeader{});
  const uint8_t* coff = d + pe + 4;
  uint16_t machine = load_le16(coff);
  if (machine != 0x014C) return err(PeError::UnsupportedMachine{machine});
  uint16_t optional_size = load_le16(coff + 16);
  // 96 bytes is the fixed part of the PE32 optional header, which covers the field reads below up
  // to opt + 92.
  if (optional_size < 96 || len < pe + 24 + optional_size) {
    return err(PeError::TruncatedHeader{});
  }
  const uint8_t* opt = d + pe + 24;
  uint16_t magic = load_le16(opt);
  if (magic != 0x010B) return err(PeError::UnsupportedOptionalMagic{magic});

  PeImage image;
  uint16_t section_count = load_le16(coff + 2);
  image.timestamp = load_le32(coff + 4);
  image.characteristics = load_le16(coff + 18);
  image.machine = machine;
  image.entry_rva = load_le32(opt + 16);
  image.image_base = load_le32(opt + 28);
  image.section_alignment = load_le32(opt + 32);
  image.file_alignment = load_le32(opt + 36);
  image.size_of_image = load_le32(opt + 56);
  image.size_of_headers = load_le32(opt + 60);
  uint32_t rva_count = load_le32(opt + 92);

  // The smallest of what the header has room for, what it declares and 16. An optional header of
  // 224 bytes has room for (224 - 96) / 8 = 16.
  uint32_t dir_count = std::min<uint32_t>({uint32_t(optional_size - 96) / 8, rva_count, 16});
  for (uint32_t i = 0; i < dir_count; ++i) {
    uint64_t at = pe + 120 + 8 * i;
    if (at + 8 > len) return err(PeError::TruncatedHeader{});
    image.data_directories.emplace_back(load_le32(d + at), load_le32(d + at + 4));
  }

  // The section table follows the optional header by its declared size, not by the number of
  // directories read.
  uint64_t table = pe + 24 + optional_size;
  if (len < table + 40 * uint64_t(section_count)) return err(PeError::BadSectionTable{});
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint8_t* e = d + table + 40 * i;
    PeSection s;
    // An 8-character name fills the field with no terminator, hence the bounded length.
    s.name = utf8_lossy(e, strnlen(reinterpret_cast<const char*>(e), 8));
    s.virtual_size = load_le32(e + 8);
    s.virtual_address = load_le32(e + 12);
    s.raw_size = load_le32(e + 16);
    s.raw_offset = load_le32(e + 20);
    s.characteristics = load_le32(e + 36);
    image.sections.push_back(std::move(s));
  }

  // Hashed before the move on the next line, which takes the contents out of `bytes`.
  image.sha1 = sha1(bytes);
  image.data = std::move(bytes);
  if (!parse_imports(image)) return err(PeError::CorruptImports{});
  parse_tls_callbacks(image);
  parse_exports(image);
  return image;
}

// Matches the exact slot address; one inside a slot, such as 0x402001 for a slot at 0x402000,
// gives null. The pointer is into image.imports and lasts only while that vector is unchanged.
const PeImport* import_at_iat(const PeImage& image, uint32_t va) {
  if (image.iat_index.empty()) return nullptr;
  auto it = image.iat_index.find(va);
  if (it == image.iat_index.end()) return nullptr;
  return &image.imports[it->second];
}

bool read_bytes_at_rva(const PeImage& image, uint32_t rva, void* out, size_t size) {
  uint64_t begin, end;
  if (!raw_span(image, rva, begin, end)) return false;
  // begin > end is tested first because the unsigned subtraction would wrap. A read running past
  // the raw bytes fails whole, with nothing copied.
  if (begin > end || end - begin < size) return false;
  if (size) std::memcpy(out, image.data.data() + begin, size);
  return true;
}

// Answers none, not 0, for an address in a section's zero-filled tail, since only bytes present in
// the file are read.
std::optional<uint32_t> read_u32_at_va(const PeImage& image, uint32_t va) {
  if (va < image.image_base) return std::nullopt;
  uint32_t v;
  if (!read_u32_at_rva(image, va - image.image_base, v)) return std::nullopt;
  return v;
}

std::optional<std::string> read_cstr_at_rva(const PeImage& image, uint32_t rva) {
  uint64_t begin, end;
  if (!raw_span(image, rva, begin, end) || begin >= end) return std::nullopt;
  const uint8_t* p = image.data.data() + begin;
  // The terminator must lie within the section's raw bytes, so a string cannot run on into the
  // next section.
  const void* nul = std::memchr(p, 0, end - begin);
  if (!nul) return std::nullopt;
  return utf8_lossy(p, static_cast<const uint8_t*>(nul) - p);
}

const PeSection* section_at_va(const PeImage& image, uint32_t va) {
  for (const PeSection& s : image.sections) {
    uint32_t start = saturating_add(image.image_base, s.virtual_address);
    uint32_t end = saturating_add(start, std::max(s.virtual_size, s.raw_size));
    if (start <= va && va < end) return &s;
  }
  return nullptr;
}

// An address in no section, such as one in the headers, counts as not executable.
bool va_in_executable_section(const PeImage& image, uint32_t va) {
  const PeSection* s = section_at_va(image, va);
  return s && s->executable();
}

}  // namespace kavrin
