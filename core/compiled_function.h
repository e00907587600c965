// Machine code of one compiled guest function, as the lifter hands it to the AOT writer.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin {

// Call relocation kinds; the value is what an AOT relocation record stores.
enum class RelocKind : uint16_t {
  X86Rel32 = 1,      // x86-64 32-bit PC-relative call/jump displacement
  AArch64Imm26 = 2,  // imm26 of an AArch64 BL or B
};

struct CodeReloc {
  uint32_t offset = 0;  // patch site within the function's code
  uint32_t target = 0;  // guest VA of the called function
  int32_t addend = 0;
  RelocKind kind = RelocKind::X86Rel32;
  bool to_body = false;  // targets the callee's register entry, not its context entry
};

struct CompiledFunction {
  std::vector<uint8_t> code;
  std::vector<CodeReloc> relocations;  // in the code generator's order
  uint64_t unsupported_count = 0;
  uint32_t entry = 0;  // guest entry VA
  uint32_t align = 16;  // placement the code was laid out for (its aligned loops)
  // Offset of the register entry in `code`: guest functions call one another there with the
  // registers as arguments. The context entry, which the function table names, is at 0.
  uint32_t body_offset = 0;
};

}  // namespace kavrin
