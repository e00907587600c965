// Writes synthetic (and, with a few overrides or byte patches, malformed) PE32 files.
//
//   PeBuilder b;
//   b.sections.push_back({".text", 0x1000, code, kText});
//   b.entry_rva = 0x1000;
//   b.imports.push_back({"KERNEL32.dll", {PeBuilder::Thunk::named("ExitProcess")}});
//   std::vector<uint8_t> file = b.build();
//
// Import, export and TLS tables go into one extra section (`tables_name`, placed after the
// last section unless `tables_rva` is set); `layout()` tells where everything ends up, so code
// can refer to import slots before the file is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pe.h"

namespace kavrin::test {

constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionData = 0x00000040;
constexpr uint32_t kText = kSectionCode | kSectionExecutable | kSectionReadable;
constexpr uint32_t kRData = kSectionData | kSectionReadable;
constexpr uint32_t kData = kSectionData | kSectionReadable | kSectionWritable;

struct PeBuilder {
  struct Section {
    std::string name;                 // up to 8 bytes, stored as given (raw bytes allowed)
    uint32_t rva = 0;                 // 0: next section-aligned RVA after the previous section
    std::vector<uint8_t> data;        // raw contents
    uint32_t characteristics = kText;
    std::optional<uint32_t> virtual_size = std::nullopt;  // default: data.size()
    std::optional<uint32_t> raw_size = std::nullopt;      // default: data.size() rounded up to file_alignment
    std::optional<uint32_t> raw_offset = std::nullopt;    // default: next file-aligned offset

    // Places `bytes` at `rva` (inside this section), growing the contents as needed.
    void put(uint32_t at_rva, const std::vector<uint8_t>& bytes);
  };

  struct Thunk {
    std::string name;
    uint16_t hint = 0;
    std::optional<uint32_t> raw = std::nullopt;  // the thunk's exact value (ordinals: 0x80000000 | ordinal)

    static Thunk named(std::string n, uint16_t hint = 0) { return Thunk{std::move(n), hint, {}}; }
    static Thunk ordinal(uint16_t o) { return Thunk{{}, 0, 0x80000000u | o}; }
    static Thunk raw_value(uint32_t v) { return Thunk{{}, 0, v}; }
  };

  struct Import {
    std::string dll;
    std::vector<Thunk> thunks;
    bool original_first_thunk = true;  // false: OriginalFirstThunk 0, names read from the IAT
  };

  struct Export {
    std::string name;  // empty: exported by ordinal only
    uint32_t rva = 0;
    std::string forwarder = {};  // non-empty: a forwarder ("DLL.Func") instead of `rva`
  };

  uint16_t machine = 0x014C;
  uint16_t magic = 0x010B;
  uint32_t pe_offset = 0x40;  // e_lfanew
  uint32_t timestamp = 0;
  bool dll = false;
  uint16_t extra_characteristics = 0;
  uint32_t image_base = 0x00400000;
  uint32_t entry_rva = 0;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint16_t size_of_optional_header = 224;
  uint32_t number_of_rva_and_sizes = 16;
  std::optional<uint16_t> number_of_sections;  // default: the real count

  std::vector<Section> sections;
  std::vector<Import> imports;
  std::vector<Export> exports;
  std::vector<uint32_t> tls_callbacks;  // VAs, written as the TLS callback array (0-terminated)

  std::string tables_name = ".idata";
  uint32_t tables_characteristics = kData;
  uint32_t tables_rva = 0;  // 0: after the last section

  // (rva, size) written over the computed entry of a data directory.
  std::map<int, std::pair<uint32_t, uint32_t>> directory_overrides;

  struct Layout {
    uint32_t optional_header_offset = 0;
    uint32_t section_table_offset = 0;
    uint32_t size_of_headers = 0;
    uint32_t size_of_image = 0;
    std::vector<Section> sections;  // with resolved rva, sizes and offsets; tables section last
    uint32_t tables_rva = 0;
    std::vector<uint32_t> descriptor_rvas;            // one per import DLL
    std::vector<std::vector<uint32_t>> iat_vas;       // [dll][thunk] address-table slot VAs
    std::vector<uint32_t> int_rvas;                   // OriginalFirstThunk array per DLL (or 0)
    uint32_t import_dir_rva = 0, import_dir_size = 0;
    uint32_t export_dir_rva = 0, export_dir_size = 0;
    uint32_t tls_dir_rva = 0, tls_dir_size = 0;
    uint32_t tls_callbacks_va = 0;

    // File offset of an RVA inside one of the sections (raw data), or nullopt.
    std::optional<uint32_t> offset_of(uint32_t rva) const;
  };

  Layout layout() const;
  std::vector<uint8_t> build() const;
};

void put_u16(std::vector<uint8_t>& bytes, size_t offset, uint16_t v);
void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v);
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset);

inline PeBuilder::Section section(std::string name, uint32_t rva, std::vector<uint8_t> data,
                                  uint32_t characteristics = kText) {
  PeBuilder::Section s;
  s.name = std::move(name);
  s.rva = rva;
  s.data = std::move(data);
  s.characteristics = characteristics;
  return s;
}

// The smallest valid executable: one ".text" section holding `ret`, entry at its start.
PeBuilder minimal_exe();

}  // namespace kavrin::test
