// Streaming AOT image writer: code goes to the file as each function arrives; calls between
// functions are patched in place by `finish`, which writes the tables and the header last.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/aot.h"
#include "core/compiled_function.h"
#include "core/crc32.h"
#include "core/pe.h"
#include "core/result.h"

namespace kavrin {

struct AotWriteSummary {
  uint64_t patched_relocations = 0;
  uint64_t function_count = 0;
  uint64_t import_count = 0;
  uint64_t code_bytes = 0;  // padding included
  uint64_t file_size = 0;
};

class AotWriter {
 public:
  // Does not take ownership of `fd`, which must be open for reading and writing.
  static Result<AotWriter, AotError> create(int fd, AotArch arch, const Sha1Digest& source_sha1,
                                            uint32_t entry_va, uint32_t image_base);
  AotWriter(AotWriter&&) = default;
  AotWriter& operator=(AotWriter&&) = default;
  AotWriter(const AotWriter&) = delete;
  AotWriter& operator=(const AotWriter&) = delete;

  // One record per import, in order; call once, before the first function.
  void record_imports(const std::vector<PeImport>& imports);
  uint32_t intern_string(std::string_view bytes);
  Result<Unit, AotError> append_function(uint32_t va, bool is_entry, const CompiledFunction& function);
  Result<AotWriteSummary, AotError> finish();

 private:
  AotWriter(int fd, AotArch arch, const Sha1Digest& sha1, uint32_t entry_va, uint32_t image_base);

  Result<Unit, AotError> write_at(uint64_t offset, const void* data, size_t size);
  Result<Unit, AotError> read_at(uint64_t offset, void* data, size_t size);
  Result<Unit, AotError> write_code(const void* data, size_t size);
  Result<uint64_t, AotError> patch_calls();
  Result<uint32_t, AotError> reread_code_crc();

  std::vector<AotRelocRecord> relocations_;
  std::vector<bool> reloc_to_body_;                     // parallel to relocations_
  std::unordered_map<uint32_t, uint32_t> body_offsets_;  // guest VA -> register entry in its code
  std::vector<AotImportRecord> imports_;
  std::vector<AotFunctionRecord> functions_;
  std::vector<uint8_t> strings_;
  std::unordered_map<std::string, uint32_t> string_index_;
  uint64_t code_len_ = 0;
  int fd_;
  Sha1Digest source_sha1_;
  uint32_t entry_va_;
  uint32_t image_base_;
  Crc32 code_crc_;
  AotArch arch_;
};

}  // namespace kavrin
