/*
 * Turns a PeBuilder description into the bytes of a 32-bit PE file. compose() does the planning:
 * it places the caller's sections, builds the import, export and TLS tables as one more section,
 * then assigns file offsets. layout() returns that plan, while build() computes it afresh and
 * writes headers and raw data from it, so the two agree only while the builder stays unchanged.
 * Values the caller has set take precedence over derived ones, even where the result is
 * inconsistent.
 */
#include "tests/support/pe_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kavrin::test {
namespace {

// Rounds up to a multiple of a, which need not be a power of two: 0x1001 with 0x1000 gives 0x2000.
// An alignment of 0 leaves the value as it is. The sum is done in 64 bits, but the result is cut
// to 32.
uint32_t align_up(uint64_t v, uint32_t a) {
  if (a == 0) return uint32_t(v);
  return uint32_t((v + a - 1) / a * a);
}

// Little-endian writer into a growing blob.
struct Blob {
  std::vector<uint8_t> bytes;

  uint32_t size() const { return uint32_t(bytes.size()); }
  void pad_to(uint32_t n) {
    if (bytes.size() < n) bytes.resize(n);
  }
  void align(uint32_t a) { pad_to(align_up(bytes.size(), a)); }
  // Returns an offset rather than a pointer, because later additions may reallocate the bytes. The
  // new space is zero, which the tables below rely on for their terminators.
  uint32_t reserve(uint32_t n) {
    uint32_t at = size();
    bytes.resize(bytes.size() + n);
    return at;
  }
  uint32_t add_cstr(const std::string& s) {
    uint32_t at = size();
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return at;
  }
  void u16(uint32_t at, uint16_t v) { put_u16(bytes, at, v); }
  void u32(uint32_t at, uint32_t v) { put_u32(bytes, at, v); }
};

constexpr uint32_t kMaxFileSize = 1u << 26;  // overrides beyond this are not backed by bytes

struct Composed {
  PeBuilder::Layout layout;
  std::vector<uint8_t> tables;
};

Composed compose(const PeBuilder& b) {
  Composed c;
  PeBuilder::Layout& l = c.layout;
  l.sections = b.sections;
  const bool has_tables = !b.imports.empty() || !b.exports.empty() || !b.tls_callbacks.empty();

  // RVAs of the caller's sections.
  uint32_t next_rva = b.section_alignment;
  // An RVA of 0 means "place it after the previous section". An empty section still counts as one
  // byte, so the next one gets a different address: with 0x1000 alignment, an empty section at
  // 0x1000 puts its successor at 0x2000.
  for (PeBuilder::Section& s : l.sections) {
    if (s.rva == 0) s.rva = next_rva;
    if (!s.virtual_size) s.virtual_size = uint32_t(s.data.size());
    next_rva = align_up(uint64_t(s.rva) + std::max<uint32_t>(*s.virtual_size, 1), b.section_alignment);
  }
  l.tables_rva = b.tables_rva ? b.tables_rva : next_rva;

  // The tables section, with absolute RVAs.
  Blob t;
  const uint32_t base = l.tables_rva;
  if (!b.imports.empty()) {
    // The extra 20-byte descriptor stays zero and ends the list.
    uint32_t desc = t.reserve(20 * uint32_t(b.imports.size() + 1));
    l.import_dir_rva = base + desc;
    l.import_dir_size = 20 * uint32_t(b.imports.size() + 1);
    std::vector<uint32_t> ilt(b.imports.size()), iat(b.imports.size());
    for (size_t d = 0; d < b.imports.size(); ++d) {
      uint32_t n = uint32_t(b.imports[d].thunks.size() + 1) * 4;
      // Offset 0 can mean "no lookup table" because the descriptors always occupy the start of the
      // blob. Each array has one spare zero entry as its end mark.
      ilt[d] = b.imports[d].original_first_thunk ? t.reserve(n) : 0;
      iat[d] = t.reserve(n);
    }
    for (size_t d = 0; d < b.imports.size(); ++d) {
      const PeBuilder::Import& imp = b.imports[d];
      std::vector<uint32_t> slots;
      for (size_t i = 0; i < imp.thunks.size(); ++i) {
        const PeBuilder::Thunk& th = imp.thunks[i];
        uint32_t value;
        if (th.raw) {
          value = *th.raw;
        } else {
          t.align(2);
          uint32_t at = t.reserve(2);
          t.u16(at, th.hint);
          t.add_cstr(th.name);
          value = base + at;
        }
        // Both arrays start out with the same value; a loader overwrites the address table and
        // leaves the lookup table intact.
        if (ilt[d]) t.u32(ilt[d] + 4 * uint32_t(i), value);
        t.u32(iat[d] + 4 * uint32_t(i), value);
        // Slots are recorded as absolute addresses, the form code uses to call through them. With
        // image base 0x400000, tables at 0x2000 and one DLL with one thunk and a lookup table,
        // descriptors take 40 bytes and the lookup table 8, so the slot is at 0x402030.
        slots.push_back(b.image_base + base + iat[d] + 4 * uint32_t(i));
      }
      uint32_t name = t.add_cstr(imp.dll);
      uint32_t at = desc + 20 * uint32_t(d);
      t.u32(at, ilt[d] ? base + ilt[d] : 0);
      t.u32(at + 12, base + name);
      t.u32(at + 16, base + iat[d]);
      l.descriptor_rvas.push_back(base + at);
      l.int_rvas.push_back(ilt[d] ? base + ilt[d] : 0);
      l.iat_vas.push_back(std::move(slots));
    }
  }
  if (!b.exports.empty()) {
    t.align(4);
    uint32_t dir = t.reserve(40);
    uint32_t n = uint32_t(b.exports.size());
    uint32_t functions = t.reserve(4 * n);
    std::vector<std::pair<std::string, uint16_t>> named;
    for (uint32_t i = 0; i < n; ++i) {
      if (!b.exports[i].name.empty()) named.emplace_back(b.exports[i].name, uint16_t(i));
    }
    // Loaders look names up by binary search, so they must be sorted. Each name carries its
    // function index along, which keeps the ordinal array parallel to the name array.
    std::sort(named.begin(), named.end());
    uint32_t names = t.reserve(4 * uint32_t(named.size()));
    uint32_t ordinals = t.reserve(2 * uint32_t(named.size()));
    uint32_t dll_name = t.add_cstr("module.dll");
    for (size_t i = 0; i < named.size(); ++i) {
      t.u32(names + 4 * uint32_t(i), base + t.add_cstr(named[i].first));
      // This is the index into the function array, without the ordinal base: index 0 is exported
      // as ordinal 1.
      t.u16(ordinals + 2 * uint32_t(i), named[i].second);
    }
    for (uint32_t i = 0; i < n; ++i) {
      const PeBuilder::Export& e = b.exports[i];
      uint32_t rva = e.forwarder.empty() ? e.rva : base + t.add_cstr(e.forwarder);
      t.u32(functions + 4 * i, rva);
    }
    t.u32(dir + 12, base + dll_name);
    t.u32(dir + 16, 1);  // ordinal base
    t.u32(dir + 20, n);
    t.u32(dir + 24, uint32_t(named.size()));
    t.u32(dir + 28, base + functions);
    t.u32(dir + 32, base + names);
    t.u32(dir + 36, base + ordinals);
    l.export_dir_rva = base + dir;
    // Measured after the forwarder strings are added, because an export counts as a forwarder only
    // when its RVA lies inside the directory's range.
    l.export_dir_size = t.size() - dir;
  }
  if (!b.tls_callbacks.empty()) {
    t.align(4);
    uint32_t dir = t.reserve(24);
    uint32_t index = t.reserve(4);
    uint32_t callbacks = t.reserve(4 * uint32_t(b.tls_callbacks.size() + 1));
    for (size_t i = 0; i < b.tls_callbacks.size(); ++i) {
      t.u32(callbacks + 4 * uint32_t(i), b.tls_callbacks[i]);
    }
    // The TLS directory holds absolute addresses, not RVAs, so the image base is added. The
    // callbacks are stored as given and must already be absolute.
    uint32_t index_va = b.image_base + base + index;
    // Start and end of the template are equal, so it is empty; the third field is the index slot's
    // address.
    t.u32(dir, index_va);
    t.u32(dir + 4, index_va);
    t.u32(dir + 8, index_va);
    t.u32(dir + 12, b.image_base + base + callbacks);
    l.tls_dir_rva = base + dir;
    l.tls_dir_size = 24;
    l.tls_callbacks_va = b.image_base + base + callbacks;
  }
  if (has_tables) {
    PeBuilder::Section s;
    s.name = b.tables_name;
    s.rva = base;
    s.data = t.bytes;
    s.characteristics = b.tables_characteristics;
    s.virtual_size = t.size();
    l.sections.push_back(std::move(s));
    next_rva = std::max(next_rva, align_up(uint64_t(base) + t.size(), b.section_alignment));
  }
  c.tables = std::move(t.bytes);

  // File offsets.
  l.optional_header_offset = b.pe_offset + 24;
  l.section_table_offset = l.optional_header_offset + b.size_of_optional_header;
  l.size_of_headers =
      align_up(uint64_t(l.section_table_offset) + 40 * l.sections.size(), b.file_alignment);
  uint32_t next_raw = l.size_of_headers;
  uint32_t image_end = next_rva;
  for (PeBuilder::Section& s : l.sections) {
    uint32_t aligned = align_up(s.data.size(), b.file_alignment);
    if (!s.raw_size) s.raw_size = aligned;
    if (!s.raw_offset) s.raw_offset = s.data.empty() ? 0 : next_raw;
    // Only a section placed at the running offset moves it on, so one with its own offset
    // elsewhere leaves no gap for those after it.
    if (!s.data.empty() && *s.raw_offset == next_raw) next_raw += aligned;
    image_end = std::max(image_end, align_up(uint64_t(s.rva) + *s.virtual_size, b.section_alignment));
  }
  l.size_of_image = image_end;
  return c;
}

}  // namespace

// Overwrites or extends data, filling any gap with zeros. Set rva first: while it is 0, at_rva
// itself becomes the offset.
void PeBuilder::Section::put(uint32_t at_rva, const std::vector<uint8_t>& bytes) {
  if (at_rva < rva) throw std::invalid_argument("PeBuilder::Section::put below the section");
  size_t off = at_rva - rva;
  if (data.size() < off + bytes.size()) data.resize(off + bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.begin() + off);
}

// The first matching section wins. Addresses in the headers or in a section's purely virtual tail
// have no file offset and give nullopt.
std::optional<uint32_t> PeBuilder::Layout::offset_of(uint32_t rva) const {
  for (const Section& s : sections) {
    uint64_t size = std::max<uint64_t>(s.data.size(), s.raw_size.value_or(0));
    if (rva >= s.rva && rva < s.rva + size && s.raw_offset) return *s.raw_offset + (rva - s.rva);
  }
  return std::nullopt;
}

PeBuilder::Layout PeBuilder::layout() const { return compose(*this).layout; }

std::vector<uint8_t> PeBuilder::build() const {
  Composed c = compose(*this);
  const Layout& l = c.layout;

  size_t file_size = l.size_of_headers;
  for (const Section& s : l.sections) {
    if (s.data.empty() || *s.raw_offset > kMaxFileSize) continue;
    file_size = std::max<size_t>(file_size, *s.raw_offset + align_up(s.data.size(), file_alignment));
  }
  std::vector<uint8_t> out(file_size);

  // DOS header: only the magic and e_lfanew matter.
  out[0] = 'M';
  out[1] = 'Z';
  put_u32(out, 0x3C, pe_offset);

  // PE signature and COFF header.
  size_t pe = pe_offset;
  put_u32(out, pe, 0x00004550);
  put_u16(out, pe + 4, machine);
  put_u16(out, pe + 6, number_of_sections.value_or(uint16_t(l.sections.size())));
  put_u32(out, pe + 8, timestamp);
  put_u16(out, pe + 20, size_of_optional_header);
  uint16_t characteristics = 0x0102 | extra_characteristics;  // executable, 32-bit machine
  if (dll) characteristics |= 0x2000;
  put_u16(out, pe + 22, characteristics);

  // Optional header, written in full and cut to the declared size.
  std::vector<uint8_t> opt(96 + 16 * 8);
  put_u16(opt, 0, magic);
  put_u32(opt, 16, entry_rva);
  put_u32(opt, 28, image_base);
  put_u32(opt, 32, section_alignment);
  put_u32(opt, 36, file_alignment);
  put_u16(opt, 40, 4);  // OS version
  put_u16(opt, 48, 4);  // subsystem version
  put_u32(opt, 56, l.size_of_image);
  put_u32(opt, 60, l.size_of_headers);
  put_u16(opt, 68, 3);  // console
  put_u32(opt, 72, 0x100000);
  put_u32(opt, 76, 0x1000);
  put_u32(opt, 80, 0x100000);
  put_u32(opt, 84, 0x1000);
  put_u32(opt, 92, number_of_rva_and_sizes);
  std::map<int, std::pair<uint32_t, uint32_t>> dirs;
  if (l.export_dir_rva) dirs[0] = {l.export_dir_rva, l.export_dir_size};
  if (l.import_dir_rva) dirs[1] = {l.import_dir_rva, l.import_dir_size};
  if (l.tls_dir_rva) dirs[9] = {l.tls_dir_rva, l.tls_dir_size};
  // Applied last, so an override replaces a computed directory.
  for (const auto& [i, d] : directory_overrides) dirs[i] = d;
  for (const auto& [i, d] : dirs) {
    if (i < 0 || i >= 16) continue;
    put_u32(opt, 96 + 8 * i, d.first);
    put_u32(opt, 100 + 8 * i, d.second);
  }
  size_t opt_at = l.optional_header_offset;
  // The full header is 224 bytes. A declared size of 104 keeps only the first directory, and a
  // larger size leaves zeros after the last.
  size_t opt_n = std::min<size_t>(opt.size(), size_of_optional_header);
  if (out.size() < opt_at + opt_n) out.resize(opt_at + opt_n);
  std::copy(opt.begin(), opt.begin() + opt_n, out.begin() + opt_at);

  // Section table and raw data.
  for (size_t i = 0; i < l.sections.size(); ++i) {
    const Section& s = l.sections[i];
    size_t e = l.section_table_offset + 40 * i;
    if (out.size() < e + 40) out.resize(e + 40);
    // Names are cut at 8 bytes; shorter ones are padded with zeros, and one of exactly 8 has no
    // terminator.
    std::memcpy(&out[e], s.name.data(), std::min<size_t>(8, s.name.size()));
    put_u32(out, e + 8, *s.virtual_size);
    put_u32(out, e + 12, s.rva);
    put_u32(out, e + 16, *s.raw_size);
    put_u32(out, e + 20, *s.raw_offset);
    put_u32(out, e + 36, s.characteristics);
    // Data that would run past the file is left out, though its header entry still describes it.
    if (!s.data.empty() && *s.raw_offset + s.data.size() <= out.size()) {
      std::copy(s.data.begin(), s.data.end(), out.begin() + *s.raw_offset);
    }
  }
  return out;
}

// Writing past the end grows the vector with zeros instead of failing.
void put_u16(std::vector<uint8_t>& bytes, size_t offset, uint16_t v) {
  if (bytes.size() < offset + 2) bytes.resize(offset + 2);
  bytes[offset] = uint8_t(v);
  bytes[offset + 1] = uint8_t(v >> 8);
}

void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(v >> (8 * i));
}

// Bytes past the end read as zero, so {0x34, 0x12} at offset 0 gives 0x1234.
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && offset + i < bytes.size(); ++i) v |= uint32_t(bytes[offset + i]) << (8 * i);
  return v;
}

// The single code byte 0xC3 is a ret, and the entry point is the section's RVA; change the two
// together.
PeBuilder minimal_exe() {
  PeBuilder b;
  PeBuilder::Section text;
  text.name = ".text";
  text.rva = 0x1000;
  text.data = {0xC3};
  b.sections.push_back(std::move(text));
  b.entry_rva = 0x1000;
  return b;
}

}  // namespace kavrin::test
