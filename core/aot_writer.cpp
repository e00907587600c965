// The streaming AOT image writer: code written as each function arrives, calls patched at the end.
#include "core/aot_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <unistd.h>

#include "core/bytes.h"
#include "core/host_io.h"

namespace kavrin {
namespace {

// Streams an AOT image to a file descriptor, keeping only the tables in memory. `create` zeroes
// the space before the code section, `append_function` pads and appends machine code while noting
// each function and its relocations, and `finish` patches the calls, then writes the tables,
// header and directory. Calls wait until `finish` because a callee may arrive after its caller.
// `code_len_` is both the size of the code section and the next append position, and the running
// CRC must cover exactly those bytes.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Padding between functions traps if control ever runs into it: int3 on x86-64, and on AArch64 an
// all-zero word, which is a permanently undefined instruction.
uint8_t fill_byte(AotArch arch) {
  switch (arch) {
    case AotArch::X86_64: return 0xCC;  // int3
    case AotArch::AArch64: return 0x00;
  }
  return 0x00;
}

}  // namespace

AotWriter::AotWriter(int fd, AotArch arch, const Sha1Digest& sha1, uint32_t entry_va, uint32_t image_base)
    : fd_(fd), source_sha1_(sha1), entry_va_(entry_va), image_base_(image_base), arch_(arch) {}

Result<AotWriter, AotError> AotWriter::create(int fd, AotArch arch, const Sha1Digest& source_sha1,
                                              uint32_t entry_va, uint32_t image_base) {
  AotWriter w(fd, arch, source_sha1, entry_va, image_base);
  // The code section starts at 0x10000; the header stays zero until `finish`.
  std::array<uint8_t, 4096> zeros{};
  // Clears whatever the file already held here, so a run that stops before `finish` leaves no
  // header that could pass for a complete image.
  for (uint64_t off = 0; off < kAotCodeOffset; off += zeros.size()) {
    if (auto r = w.write_at(off, zeros.data(), zeros.size()); !r) return err(r.error());
  }
  return w;
}

// The offset is explicit and the descriptor's own position plays no part, so patching earlier code
// cannot disturb later appends. A short write continues from where it stopped; zero progress
// becomes an error, since the loop would otherwise never end.
Result<Unit, AotError> AotWriter::write_at(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite_retrying(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) return err(AotError::io_errno(errno));
    if (n == 0) return err(AotError::Io{"write returned no progress"});
    done += static_cast<size_t>(n);
  }
  return Unit{};
}

Result<Unit, AotError> AotWriter::read_at(uint64_t offset, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread_retrying(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) return err(AotError::io_errno(errno));
    if (n == 0) return err(AotError::Io{"unexpected end of file"});
    done += static_cast<size_t>(n);
  }
  return Unit{};
}

Result<Unit, AotError> AotWriter::write_code(const void* data, size_t size) {
  // Length and CRC advance only after the write succeeds, so they stay in step with each other and
  // a failed write is not counted.
  if (auto r = write_at(kAotCodeOffset + code_len_, data, size); !r) return r;
  code_crc_.update(data, size);
  code_len_ += size;
  return Unit{};
}

void AotWriter::record_imports(const std::vector<PeImport>& imports) {
  for (const PeImport& imp : imports) {
    AotImportRecord r;
    r.iat_va = imp.iat_va;
    r.dll_offset = intern_string(imp.dll);
    // An import has either a name or an ordinal; an ordinal import stores `kAotNoName` in place of
    // a string offset, while a named one leaves the ordinal fields at their defaults.
    if (imp.name.is_ordinal()) {
      r.name_offset = kAotNoName;
      r.ordinal = imp.name.ordinal();
      r.by_ordinal = 1;
    } else {
      r.name_offset = intern_string(imp.name.name());
    }
    imports_.push_back(r);
  }
}

// Returns the string's offset in the string section; equal strings share one copy. Each is
// followed by a zero byte, so if "a.dll" lands at 0, the next new string starts at 6. The
// narrowing to 32 bits is covered by `finish`, which rejects a string section larger than that.
uint32_t AotWriter::intern_string(std::string_view bytes) {
  std::string key(bytes);
  if (auto it = string_index_.find(key); it != string_index_.end()) return it->second;
  auto offset = static_cast<uint32_t>(strings_.size());
  strings_.insert(strings_.end(), bytes.begin(), bytes.end());
  strings_.push_back(0);
  string_index_.emplace(std::move(key), offset);
  return offset;
}

Result<Unit, AotError> AotWriter::append_function(uint32_t va, bool is_entry, const CompiledFunction& function) {
  const uint64_t align = std::max<uint64_t>(16, function.align);
  // The upper limit matches the 64-byte fill buffer below, and the mask test admits powers of two
  // only: 24 & 23 is 16, so 24 is rejected. An alignment of 0 has already been raised to 16.
  if (align > 64 || (align & (align - 1)) != 0) return err(AotError::BadSection{});
  if (code_len_ % align != 0) {
    std::array<uint8_t, 64> fill;
    fill.fill(fill_byte(arch_));
    // Padding goes through `write_code` so that it counts in the length and CRC. At length 0x35
    // with alignment 16, the remainder 5 gives 11 bytes and the function starts at 0x40.
    if (auto r = write_code(fill.data(), align - code_len_ % align); !r) return r;
  }
  if (code_len_ > kU32Max || function.code.size() > kU32Max) return err(AotError::BadSection{});
  auto code_offset = static_cast<uint32_t>(code_len_);
  if (auto r = write_code(function.code.data(), function.code.size()); !r) return r;
  functions_.push_back(AotFunctionRecord{va, code_offset, static_cast<uint32_t>(function.code.size()),
                                         is_entry ? kAotFlagEntry : 0});
  if (function.body_offset != 0) body_offsets_[va] = function.body_offset;
  for (const CodeReloc& rel : function.relocations) {
    // The site is rebased from the function's code to the code section, while the target stays a
    // guest VA until `patch_calls` can look it up.
    relocations_.push_back(AotRelocRecord{code_offset + rel.offset, rel.target, static_cast<uint16_t>(rel.kind), 0,
                                          rel.addend});
    reloc_to_body_.push_back(rel.to_body);
  }
  return Unit{};
}

// Resolves each call through a map from guest VA to code offset and overwrites its four bytes in
// the file. The target must be the exact VA of an appended function. Returns the number of sites
// patched, which tells `finish` whether the running CRC is stale.
Result<uint64_t, AotError> AotWriter::patch_calls() {
  std::unordered_map<uint32_t, uint32_t> offsets;
  for (const AotFunctionRecord& f : functions_) offsets[f.va] = f.code_offset;

  uint64_t patched = 0;
  for (size_t i = 0; i < relocations_.size(); ++i) {
    AotRelocRecord& rel = relocations_[i];
    const auto kind = static_cast<RelocKind>(rel.kind);
    if (kind != RelocKind::X86Rel32 && kind != RelocKind::AArch64Imm26) continue;
    auto it = offsets.find(rel.target_va);
    if (it == offsets.end()) return err(AotError::UnresolvedRelocation{rel.target_va});
    if (reloc_to_body_[i]) {
      // The record keeps the entry's place in its addend, so it still names the patched target.
      auto body = body_offsets_.find(rel.target_va);
      // A function with `body_offset` 0 was never entered in the map, so a call to its register
      // entry fails here instead of landing on the context entry.
      if (body == body_offsets_.end()) return err(AotError::UnresolvedRelocation{rel.target_va});
      rel.addend += static_cast<int32_t>(body->second);
      // Clearing the flag keeps the body offset from being added to this addend twice.
      reloc_to_body_[i] = false;
    }
    // Widened to 64 bits so that a site near 0xFFFFFFFF cannot wrap and pass the check.
    if (static_cast<uint64_t>(rel.site) + 4 > code_len_) {
      return err(AotError::RelocationOutOfRange{rel.site, rel.target_va});
    }
    // x86 counts from the end of the displacement when it closes the instruction, so the addend
    // must supply that -4: site 0x101, target 0x200 and addend -4 give 0xFB, and 0x105 + 0xFB is
    // 0x200. AArch64 counts from the branch itself.
    int64_t delta = static_cast<int64_t>(it->second) - static_cast<int64_t>(rel.site) + rel.addend;
    uint64_t at = kAotCodeOffset + rel.site;
    std::array<uint8_t, 4> bytes;
    if (kind == RelocKind::X86Rel32) {
      if (delta < std::numeric_limits<int32_t>::min() || delta > std::numeric_limits<int32_t>::max()) {
        return err(AotError::RelocationOutOfRange{rel.site, rel.target_va});
      }
      auto v = static_cast<uint32_t>(static_cast<int32_t>(delta));
      store_le32(bytes.data(), v);
    } else {
      if (auto r = read_at(at, bytes.data(), bytes.size()); !r) return err(r.error());
      // imm26 is a signed count of 4-byte words, so the reach is 128 MiB either way and the
      // distance must be a multiple of 4. A delta of -8 becomes -2, stored as 0x03FFFFFE.
      if (delta % 4 != 0 || delta < -(int64_t{1} << 27) || delta >= (int64_t{1} << 27)) {
        return err(AotError::RelocationOutOfRange{rel.site, rel.target_va});
      }
      uint32_t word = load_le32(bytes.data());
      // Keep the opcode bits, so BL and B both work.
      word = (word & 0xFC000000u) | (static_cast<uint32_t>(delta / 4) & 0x03FFFFFFu);
      store_le32(bytes.data(), word);
    }
    if (auto r = write_at(at, bytes.data(), bytes.size()); !r) return err(r.error());
    ++patched;
  }
  return patched;
}

// Recomputes the code CRC from the file in bounded pieces, because patching changed bytes the
// running CRC had already consumed.
Result<uint32_t, AotError> AotWriter::reread_code_crc() {
  std::vector<uint8_t> buffer(kAotCrcPiece);
  Crc32 crc;
  for (uint64_t done = 0; done < code_len_;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(code_len_ - done, buffer.size()));
    if (auto r = read_at(kAotCodeOffset + done, buffer.data(), n); !r) return err(r.error());
    crc.update(buffer.data(), n);
    done += n;
  }
  return crc.value();
}

Result<AotWriteSummary, AotError> AotWriter::finish() {
  auto patched = patch_calls();
  if (!patched) return err(patched.error());
  uint32_t code_crc = code_crc_.value();
  if (*patched > 0) {
    auto crc = reread_code_crc();
    if (!crc) return err(crc.error());
    code_crc = *crc;
  }

  std::stable_sort(functions_.begin(), functions_.end(),
                   [](const AotFunctionRecord& a, const AotFunctionRecord& b) { return a.va < b.va; });
  // Sorting has made equal VAs adjacent, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < functions_.size(); ++i) {
    if (functions_[i].va == functions_[i - 1].va) return err(AotError::DuplicateFunction{functions_[i].va});
  }
  if (functions_.size() > kU32Max) return err(AotError::BadSection{});

  std::array<AotSectionEntry, kAotSectionCount> dir{};
  dir[0] = AotSectionEntry{1, 0, kAotCodeOffset, code_len_, static_cast<uint32_t>(functions_.size()), code_crc};
  uint64_t pos = kAotCodeOffset + code_len_;

  // Appends a table at `pos` and fills directory slot `kind - 1`, so sections follow one another
  // without gaps. An empty table writes nothing but still gets an entry.
  auto write_section = [&](uint32_t kind, const std::vector<uint8_t>& bytes, uint64_t count) -> Result<Unit, AotError> {
    if (count > kU32Max) return err(AotError::BadSection{});
    if (auto r = write_at(pos, bytes.data(), bytes.size()); !r) return r;
    dir[kind - 1] = AotSectionEntry{kind, 0, pos, bytes.size(), static_cast<uint32_t>(count),
                                    crc32(bytes.data(), bytes.size())};
    pos += bytes.size();
    return Unit{};
  };
  auto serialize_all = [](const auto& records) {
    std::vector<uint8_t> bytes(records.size() * kAotRecordSize);
    for (size_t i = 0; i < records.size(); ++i) serialize_record(records[i], &bytes[i * kAotRecordSize]);
    return bytes;
  };

  if (auto r = write_section(2, serialize_all(functions_), functions_.size()); !r) return err(r.error());
  // Must follow `patch_calls`, which folds body offsets into the addends saved here.
  if (auto r = write_section(3, serialize_all(relocations_), relocations_.size()); !r) return err(r.error());
  if (auto r = write_section(4, serialize_all(imports_), imports_.size()); !r) return err(r.error());
  if (auto r = write_section(5, strings_, strings_.size()); !r) return err(r.error());
  uint64_t file_size = pos;

  auto dir_bytes = serialize_section_directory(dir);
  AotHeader header;
  header.arch = static_cast<uint16_t>(arch_);
  header.source_sha1 = source_sha1_;
  header.entry_va = entry_va_;
  header.image_base = image_base_;
  // The header carries the directory's CRC, so the directory has to be complete and serialized
  // first.
  header.directory_crc = crc32(dir_bytes.data(), dir_bytes.size());
  header.file_size = file_size;
  auto head = serialize_header(header);
  if (auto r = write_at(0, head.data(), head.size()); !r) return err(r.error());
  if (auto r = write_at(kAotDirectoryOffset, dir_bytes.data(), dir_bytes.size()); !r) return err(r.error());

  return AotWriteSummary{*patched, functions_.size(), imports_.size(), code_len_, file_size};
}

}  // namespace kavrin
