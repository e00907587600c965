// PE32 reader shared by the recompiler and the runtime.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace kavrin {

using Sha1Digest = std::array<uint8_t, 20>;

// Section characteristics bits.
inline constexpr uint32_t kSectionExecutable = 0x20000000;
inline constexpr uint32_t kSectionReadable = 0x40000000;
inline constexpr uint32_t kSectionWritable = 0x80000000;

struct PeSection {
  std::string name;  // name field cut at its first NUL, invalid UTF-8 replaced by U+FFFD
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;  // RVA
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;

  bool executable() const { return (characteristics & kSectionExecutable) != 0; }
  bool readable() const { return (characteristics & kSectionReadable) != 0; }
  bool writable() const { return (characteristics & kSectionWritable) != 0; }
};

// An import is named or taken by ordinal.
struct ImportName {
  std::variant<std::string, uint16_t> value;

  bool is_ordinal() const { return value.index() == 1; }
  const std::string& name() const { return std::get<0>(value); }
  uint16_t ordinal() const { return std::get<1>(value); }
  bool operator==(const ImportName&) const = default;
};

struct PeImport {
  std::string dll;  // as stored, case kept
  ImportName name;
  uint32_t iat_va = 0;  // VA of the import's address-table slot
};

struct PeImage {
  std::vector<uint8_t> data;
  std::vector<std::pair<uint32_t, uint32_t>> data_directories;  // (rva, size)
  std::vector<PeSection> sections;
  std::vector<PeImport> imports;  // position = import index everywhere
  std::vector<uint32_t> tls_callbacks;
  std::vector<uint32_t> exports;
  std::unordered_map<uint32_t, size_t> iat_index;
  Sha1Digest sha1{};
  uint32_t timestamp = 0;
  uint32_t image_base = 0;
  uint32_t entry_rva = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint16_t machine = 0;
  uint16_t characteristics = 0;

  uint32_t entry_va() const { return image_base + entry_rva; }
};

// One struct per kind; the variant's index is the error's code.
struct PeError {
  struct TooSmall {};
  struct MissingMz {};
  struct MissingPeSignature {};
  struct UnsupportedMachine {
    uint16_t machine;
  };
  struct UnsupportedOptionalMagic {
    uint16_t magic;
  };
  struct TruncatedHeader {};
  struct BadSectionTable {};
  struct CorruptImports {};

  std::variant<TooSmall, MissingMz, MissingPeSignature, UnsupportedMachine, UnsupportedOptionalMagic,
               TruncatedHeader, BadSectionTable, CorruptImports>
      kind;

  int code() const { return static_cast<int>(kind.index()); }
  std::string message() const;
};

Result<PeImage, PeError> parse_pe32(std::vector<uint8_t> bytes);

Sha1Digest sha1(const uint8_t* data, size_t size);
inline Sha1Digest sha1(const std::vector<uint8_t>& bytes) { return sha1(bytes.data(), bytes.size()); }
std::string sha1_hex(const Sha1Digest& digest);

const PeImport* import_at_iat(const PeImage& image, uint32_t va);
std::optional<uint32_t> read_u32_at_va(const PeImage& image, uint32_t va);
std::optional<std::string> read_cstr_at_rva(const PeImage& image, uint32_t rva);

// Reads `size` bytes at an RVA through the section table; false when not readable.
bool read_bytes_at_rva(const PeImage& image, uint32_t rva, void* out, size_t size);
// The first section in table order whose [image_base + RVA, + max(virtual, raw size)) holds the
// VA. Both ends saturate at 0xFFFFFFFF, so no section ever holds that last VA.
const PeSection* section_at_va(const PeImage& image, uint32_t va);
// Whether the section holding the VA is executable.
bool va_in_executable_section(const PeImage& image, uint32_t va);

}  // namespace kavrin
