// Opening, checking and mapping an AOT image, and guest address to host code lookups.
#include "runtime/loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "core/host_io.h"
#include "runtime/settings.h"

namespace kavrin {

namespace {

// Loads an AOT image from disk and turns guest function addresses into host code pointers.
// load_aot_image checks the file, moves its records into an AotImage, builds a hash table over the
// function addresses, then maps the code section and reserves the call entry table. find_function
// answers from the hash table, with the sorted records covering address 0. Call entries start at
// zero, are filled by record_call_entry and go back to zero in forget_call_entries. The image owns
// both mappings and releases them when destroyed or assigned over.
constexpr uint32_t kHashMultiplier = 0x9E3779B1u;
// A floor under the host page size: with 4096-byte pages the code offset must still be a multiple
// of 65536.
constexpr uint64_t kMinCodeAlignment = 65536;

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

size_t first_slot(const AotImage& image, uint32_t va) {
  // Multiplying modulo 2^32 spreads nearby addresses, and the shift keeps the top bits of the
  // product. With 64 slots the shift is 26, so va 1 gives 0x9E3779B1 >> 26 = 39.
  return (static_cast<uint32_t>(va * kHashMultiplier) >> image.va_shift) & image.va_mask;
}

void build_va_table(AotImage& image) {
  // The count is a power of two so that a mask can wrap the index, and at least twice the
  // functions, so empty slots remain to end each probe. 100 functions need 200 and get 256 slots,
  // with a shift of 24.
  size_t count = 64;
  while (count < 2 * image.functions.size()) count *= 2;
  image.va_slot_count = count;
  image.va_mask = count - 1;
  int log2 = __builtin_ctzll(count);
  image.va_shift = log2 > 32 ? 0 : static_cast<uint32_t>(32 - log2);
  image.va_slots.assign(count, VaSlot{});
  for (const AotFunctionRecord& f : image.functions) {
    if (f.va == 0) continue;  // 0 marks empty slots; found through the sorted records
    size_t slot = first_slot(image, f.va);
    while (image.va_slots[slot].va != 0 && image.va_slots[slot].va != f.va) slot = (slot + 1) & image.va_mask;
    image.va_slots[slot] = VaSlot{f.va, f.code_offset};
  }
}

// One word more than the range holds: 3 entries take 32 bytes. Mapping, dropping and unmapping use
// this same size, so call_count must not change while the table is mapped.
size_t call_entries_bytes(const AotImage& image) { return (size_t{image.call_count} + 1) * 8; }

// Leaves the pointers as they are, so the caller must overwrite them or be destroying the image;
// otherwise the same range would be unmapped twice.
void unmap(AotImage& image) {
  if (image.code != nullptr) ::munmap(const_cast<uint8_t*>(image.code), image.code_size);
  if (image.call_entries != nullptr) ::munmap(image.call_entries, call_entries_bytes(image));
}

// Reserved untouched: only the pages of entries recorded later are ever written.
void reserve_call_entries(AotImage& image) {
  if (image.functions.empty()) return;
  const uint32_t first = image.functions.front().va;
  const uint64_t count = uint64_t{image.functions.back().va} - first + 1;
  // A range from 0 to 0xFFFFFFFF counts 2^32, which would become 0 in the 32-bit call_count. Such
  // an image gets no table, and loading goes on.
  if (count >= UINT32_MAX) return;
  image.call_first = first;
  image.call_count = static_cast<uint32_t>(count);
  void* mapped = ::mmap(nullptr, call_entries_bytes(image), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    image.call_count = 0;
    return;
  }
  image.call_entries = static_cast<uint64_t*>(mapped);
}

void store_call_entry(const AotImage& image, uint32_t va, uint64_t value) {
  // A va below call_first wraps to a large index, so one comparison rejects both sides: 0x400FFF
  // against 0x401000 gives 0xFFFFFFFF.
  const uint32_t index = va - image.call_first;
  if (image.call_entries == nullptr || index >= image.call_count) return;
  std::atomic_ref<uint64_t>(image.call_entries[index]).store(value);
}

}  // namespace

std::string LoaderError::message() const {
  char buf[128];
  return std::visit(
      Overloaded{
          [](const Open& e) { return "failed to open AOT image: " + e.os_text; },
          [](const Invalid& e) { return "invalid AOT image: " + e.aot.message(); },
          [](const UnsupportedHost&) -> std::string { return "unsupported host CPU architecture"; },
          [&](const ArchMismatch& e) -> std::string {
            std::snprintf(buf, sizeof buf, "AOT arch mismatch: expected %s, got %u",
                          std::string(aot_arch_name(e.expected)).c_str(), unsigned{e.found});
            return buf;
          },
          [&](const MisalignedCode& e) -> std::string {
            std::snprintf(buf, sizeof buf, "AOT code section offset 0x%" PRIx64 " is not aligned to %" PRIu64 " bytes",
                          e.offset, e.alignment);
            return buf;
          },
          [&](const CodeTooLarge& e) -> std::string {
            std::snprintf(buf, sizeof buf, "AOT code section too large (%" PRIu64 " bytes)", e.offset);
            return buf;
          },
          [&](const MapFailed& e) -> std::string {
            std::snprintf(buf, sizeof buf, "mmap(PROT_READ|PROT_EXEC) failed with errno %d", e.err_no);
            return buf;
          },
          [](const Sha1Mismatch&) -> std::string { return "AOT source SHA-1 does not match target PE32 binary"; },
      },
      kind);
}

AotImage::AotImage(AotImage&& other) noexcept { *this = std::move(other); }

AotImage& AotImage::operator=(AotImage&& other) noexcept {
  if (this == &other) return *this;
  // Frees this image's own mappings before the pointers are replaced; the self check above keeps a
  // self-move from unmapping code still in use.
  unmap(*this);
  header = other.header;
  functions = std::move(other.functions);
  relocations = std::move(other.relocations);
  imports = std::move(other.imports);
  va_slots = std::move(other.va_slots);
  va_slot_count = other.va_slot_count;
  va_mask = other.va_mask;
  va_shift = other.va_shift;
  // Clearing the source's pointers passes ownership on, so its destructor unmaps nothing and
  // find_function on it returns null.
  code = std::exchange(other.code, nullptr);
  code_size = std::exchange(other.code_size, 0);
  call_entries = std::exchange(other.call_entries, nullptr);
  call_first = std::exchange(other.call_first, 0);
  call_count = std::exchange(other.call_count, 0);
  return *this;
}

AotImage::~AotImage() { unmap(*this); }

std::optional<AotArch> host_aot_arch() {
#if defined(__x86_64__)
  return AotArch::X86_64;
#elif defined(__aarch64__)
  return AotArch::AArch64;
#else
  return std::nullopt;
#endif
}

Result<AotImage, LoaderError> load_aot_image(const std::string& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(LoaderError::Open{std::strerror(errno)});
  // Closes the descriptor on each return from here on; the code mapping stays valid after the
  // close.
  FileCloser closer(fd);

  auto contents = check_aot_file(fd);
  if (!contents) return err(LoaderError::Invalid{contents.error()});

  auto host = host_aot_arch();
  if (!host) return err(LoaderError::UnsupportedHost{});
  if (contents->header.arch != static_cast<uint16_t>(*host)) {
    return err(LoaderError::ArchMismatch{*host, contents->header.arch});
  }

  AotImage image;
  image.header = contents->header;
  image.functions = std::move(contents->functions);
  image.relocations = std::move(contents->relocations);
  image.imports = std::move(contents->imports);
  build_va_table(image);

  const AotSectionEntry& code = contents->directory.section(AotSectionKind::Code);
  uint64_t alignment = std::max(host_page_size(), kMinCodeAlignment);
  if (code.offset % alignment != 0) return err(LoaderError::MisalignedCode{code.offset, alignment});
  // mmap refuses a zero length, so an empty code section gives an image whose code stays null and
  // whose lookups find nothing.
  if (code.size == 0) return image;
  if (code.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return err(LoaderError::CodeTooLarge{code.offset});
  }
  void* mapped = ::mmap(nullptr, code.size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, static_cast<off_t>(code.offset));
  if (mapped == MAP_FAILED) return err(LoaderError::MapFailed{errno});
  image.code = static_cast<const uint8_t*>(mapped);
  image.code_size = code.size;
  reserve_call_entries(image);
  return image;
}

const uint8_t* find_function(const AotImage& image, uint32_t va) {
  if (image.code == nullptr) return nullptr;
  uint32_t offset;
  if (va != 0) {
    size_t slot = first_slot(image, va);
    for (;;) {
      const VaSlot& s = image.va_slots[slot];
      if (s.va == va) {
        offset = s.code_offset;
        break;
      }
      if (s.va == 0) return nullptr;
      slot = (slot + 1) & image.va_mask;
    }
  } else {
    const AotFunctionRecord* record = find_function_sorted(image, 0);
    if (record == nullptr) return nullptr;
    offset = record->code_offset;
  }
  return offset < image.code_size ? image.code + offset : nullptr;
}

void record_call_entry(const AotImage& image, uint32_t va, const uint8_t* code) {
  store_call_entry(image, va, reinterpret_cast<uint64_t>(code));
}

// Private anonymous pages dropped with MADV_DONTNEED read back as zero, the value that sends calls
// to call_va. If the drop fails, the entries are zeroed one by one.
void forget_call_entries(const AotImage& image) {
  if (image.call_entries == nullptr) return;
  // Dropping the pages reads none of them: each page never written would fault in to be read.
  if (::madvise(image.call_entries, call_entries_bytes(image), MADV_DONTNEED) == 0) return;
  // Reads first: a page no entry was recorded in is never written.
  for (const AotFunctionRecord& f : image.functions) {
    // The index is in range because the records ascend and the table spans the first to the last
    // va.
    uint64_t& entry = image.call_entries[f.va - image.call_first];
    if (std::atomic_ref<uint64_t>(entry).load(std::memory_order_relaxed) != 0) store_call_entry(image, f.va, 0);
  }
}

const AotFunctionRecord* find_function_sorted(const AotImage& image, uint32_t va) {
  auto it = std::lower_bound(image.functions.begin(), image.functions.end(), va,
                             [](const AotFunctionRecord& f, uint32_t v) { return f.va < v; });
  if (it == image.functions.end() || it->va != va) return nullptr;
  return &*it;
}

}  // namespace kavrin
