// Opens and checks an AOT image, maps its code section from the file read+execute, and answers
// guest address -> host code lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/aot.h"
#include "core/pe.h"
#include "core/result.h"

namespace kavrin {

// One struct per kind; the variant's index is the error's code.
struct LoaderError {
  struct Open {
    std::string os_text;
  };
  struct Invalid {
    AotError aot;
  };
  struct UnsupportedHost {};
  struct ArchMismatch {
    AotArch expected;
    uint16_t found;
  };
  struct MisalignedCode {
    uint64_t offset;
    uint64_t alignment;
  };
  struct CodeTooLarge {
    uint64_t offset;
  };
  struct MapFailed {
    int32_t err_no;
  };
  struct Sha1Mismatch {};

  std::variant<Open, Invalid, UnsupportedHost, ArchMismatch, MisalignedCode, CodeTooLarge, MapFailed, Sha1Mismatch>
      kind;

  int code() const { return static_cast<int>(kind.index()); }
  std::string message() const;
};

struct VaSlot {
  uint32_t va = 0;  // 0: empty
  uint32_t code_offset = 0;
};

// Immutable once loaded; owns the code mapping (move-only).
struct AotImage {
  AotHeader header;
  std::vector<AotFunctionRecord> functions;  // strictly ascending VA
  std::vector<AotRelocRecord> relocations;   // kept, never applied
  std::vector<PeImport> imports;
  std::vector<VaSlot> va_slots;
  size_t va_slot_count = 0;
  size_t va_mask = 0;
  uint32_t va_shift = 0;
  const uint8_t* code = nullptr;  // none when the code section is empty
  uint64_t code_size = 0;
  // Host entries by guest VA over [call_first, call_first + call_count), which generated code
  // calls directly for targets read at run time; 0 sends the call to call_va. Filled as call_va
  // finds compiled functions (record_call_entry); the word past the range stays 0.
  uint64_t* call_entries = nullptr;
  uint32_t call_first = 0;
  uint32_t call_count = 0;

  AotImage() = default;
  AotImage(AotImage&& other) noexcept;
  AotImage& operator=(AotImage&& other) noexcept;
  AotImage(const AotImage&) = delete;
  AotImage& operator=(const AotImage&) = delete;
  ~AotImage();
};

// The architecture this runtime runs compiled code for; none on other processors.
std::optional<AotArch> host_aot_arch();

Result<AotImage, LoaderError> load_aot_image(const std::string& path);
// Host address of the compiled function for a guest VA, or nullptr.
const uint8_t* find_function(const AotImage& image, uint32_t va);
// Lets generated code call `code` for `va` directly from now on (no effect outside the range).
void record_call_entry(const AotImage& image, uint32_t va, const uint8_t* code);
// Sends every call with a run-time target through call_va again.
void forget_call_entries(const AotImage& image);
// The record with exactly this VA, or nullptr.
const AotFunctionRecord* find_function_sorted(const AotImage& image, uint32_t va);

}  // namespace kavrin
