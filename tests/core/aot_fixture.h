// Shared by the AOT image tests: a temporary output file and a one-call image writer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/aot.h"
#include "core/aot_writer.h"

namespace kavrin::aot_test {

// Owns an open descriptor and the file's name; the destructor closes and deletes the file, so
// copying is forbidden: a copy would do both twice.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/kavrin-aot-XXXXXX";
    // mkstemp replaces the six X characters in place, so path_ holds the real name afterwards.
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) ADD_FAILURE() << "mkstemp failed";
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  std::vector<uint8_t> bytes() const {
    // The end offset gives the size. pread then reads from 0 whatever position lseek or the writer
    // left behind.
    off_t size = ::lseek(fd_, 0, SEEK_END);
    std::vector<uint8_t> out(size > 0 ? static_cast<size_t>(size) : 0);
    if (!out.empty() && ::pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
      ADD_FAILURE() << "short read of " << path_;
    }
    return out;
  }

  void replace(const std::vector<uint8_t>& data) {
    // Truncating first matters when the new data is shorter, as the old tail would otherwise stay
    // in the file.
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
      ADD_FAILURE() << "rewrite of " << path_ << " failed";
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct FunctionInput {
  uint32_t va = 0;
  bool is_entry = false;
  CompiledFunction compiled;
};

inline CompiledFunction code_of(std::vector<uint8_t> code, std::vector<CodeReloc> relocs = {}) {
  CompiledFunction f;
  f.code = std::move(code);
  f.relocations = std::move(relocs);
  return f;
}

inline Sha1Digest test_sha1() {
  Sha1Digest d{};
  // Each byte differs from its neighbours (0xA0, 0xA1, ...), so a shifted or reordered digest
  // cannot compare equal.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  return d;
}

inline constexpr uint32_t kImageBase = 0x400000;
inline constexpr uint32_t kEntryVa = 0x401000;

// Writes a whole image into `file`; the error of the first failing step, if any.
inline Result<AotWriteSummary, AotError> write_image(TempFile& file, AotArch arch,
                                                     const std::vector<PeImport>& imports,
                                                     const std::vector<FunctionInput>& functions) {
  auto writer = AotWriter::create(file.fd(), arch, test_sha1(), kEntryVa, kImageBase);
  if (!writer) return err(writer.error());
  writer->record_imports(imports);
  for (const FunctionInput& f : functions) {
    if (auto r = writer->append_function(f.va, f.is_entry, f.compiled); !r) return err(r.error());
  }
  return writer->finish();
}

inline PeImport import_by_name(std::string dll, std::string name, uint32_t iat_va) {
  PeImport imp;
  imp.dll = std::move(dll);
  // A string here means import by name; import_by_ordinal stores the number in the same field.
  imp.name.value = std::move(name);
  imp.iat_va = iat_va;
  return imp;
}

inline PeImport import_by_ordinal(std::string dll, uint16_t ordinal, uint32_t iat_va) {
  PeImport imp;
  imp.dll = std::move(dll);
  imp.name.value = ordinal;
  imp.iat_va = iat_va;
  return imp;
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // Bytes widen to int before the shift; the top one is cast first because a value from 0x80 up
  // would not fit in an int after 24 places.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Overwrites four bytes in place, lowest first; at + 3 must lie inside the vector, which is not
  // grown.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Folds success into "ok" so that tests can compare a result with one string.
inline std::string check_message(const std::vector<uint8_t>& image) {
  auto r = check_aot_image(image);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace kavrin::aot_test
