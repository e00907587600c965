// Differential testing of lifted instructions against a reference x86-32 CPU (Unicorn).
//
// A table of instruction forms, each with an operand generator and the flags it leaves
// undefined. For every form the framework lifts one function:
//     <the instruction>; SETcc byte [conditions + k] for all 16 conditions;
//     PUSHFD; POP dword [conditions + 16]; HLT
// and runs it for seeded random cases (edge values, random initial flags) in one runner
// process per host, comparing registers, the data and stack windows and every defined flag
// with the reference CPU running the instruction (or the short sequence the form holds) alone.
// The conditions read the lazy flag record inline where they can; PUSHFD reads the
// materialised word; both must agree.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "recomp/codegen.h"
#include "tests/harness/guest_case.h"
#include "tests/recomp/lift_harness.h"

struct uc_struct;  // the reference engine

namespace kavrin::test {

// Guest addresses the generated cases use.
inline constexpr uint32_t kDiffData = 0x00600000;     // data window (memory operands)
inline constexpr uint32_t kDiffDataSize = 0xA0;
inline constexpr uint32_t kDiffStack = 0x00700800;    // ESP at the start of a case
inline constexpr uint32_t kDiffStackLow = kDiffStack - 0x40;  // stack window
inline constexpr uint32_t kDiffStackSize = 0x80;
inline constexpr uint32_t kDiffConditions = 0x00680000;  // 16 condition bytes, then the PUSHFD word

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  uint32_t u32() { return static_cast<uint32_t>(engine_()); }
  uint32_t below(uint32_t n) { return n ? u32() % n : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  // Edges (0, 1, -1, sign bits, 0x7F/0x80 and 0x7FFF/0x8000 boundaries) mixed with random values,
  // also byte by byte so that 8- and 16-bit parts meet their own edges.
  uint32_t interesting();

 private:
  std::mt19937_64 engine_;
};

struct CpuState {
  uint32_t gpr[8] = {};  // EAX..EDI
  uint32_t eflags = 0x2;
  std::vector<uint8_t> data = std::vector<uint8_t>(kDiffDataSize);
  std::vector<uint8_t> stack = std::vector<uint8_t>(kDiffStackSize);
};

namespace flag {
inline constexpr uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
inline constexpr uint32_t kAll = CF | PF | AF | ZF | SF | OF;
inline constexpr uint32_t DF = 0x400;  // compared too; random states start with it clear
}  // namespace flag

struct InstructionForm {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t undefined_flags = 0;  // masked in every comparison with the reference
  // Operand generator, applied after the default random state (all GPRs but ESP, flags, data
  // and stack windows).
  std::function<void(Rng&, CpuState&)> setup;
  // Cases on which the reference CPU raises an exception are generated again.
  bool regenerate_faults = false;
  // The instruction leaves a record that answers every condition inline: the only
  // materialize_flags call is then the one of PUSHFD.
  bool inline_conditions = false;
  // With inline_conditions: the materialize_flags calls of a run (0 where the instruction writes
  // EFLAGS itself without materialising first).
  size_t materialize_calls = 1;
  // Offsets of the blocks the bytes hold (sequences with branches); empty: one block.
  std::vector<uint32_t> block_starts = {};
};

struct DifferentialOptions {
  uint32_t cases_per_form = 128;
  uint64_t seed = 0x6b6176726e;
  uint32_t form_spacing = 0x100;  // bytes between the forms' functions
  // A function placed after the last form (at differential_helper_va) that forms may call.
  std::vector<uint8_t> helper = {};
};

// Unicorn keeps OF, SF and AF through FCOMI, FCOMIP, FUCOMI and FUCOMIP where the CPU clears
// them (checked natively). Hooked on a reference engine over the tested code, this clears them
// after each such instruction; `settle` handles one that ended the run.
class CompareFlagsFix {
 public:
  bool attach(uc_engine* uc, uint64_t begin, uint64_t end);
  void settle(uc_engine* uc);

 private:
  static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  bool pending_ = false;
};

inline uint32_t differential_helper_va(size_t forms, uint32_t spacing) {
  return kTextVa + static_cast<uint32_t>(forms) * spacing;
}

inline constexpr uint32_t kDiffScratch = 0x00690000;  // a page for the reference's own code and values

// The reference x86-32 CPU: the code at kTextVa, the data and stack windows and the scratch page
// mapped; one engine for all cases of a batch.
class ReferenceCpu {
 public:
  explicit ReferenceCpu(uint32_t code_size);
  ~ReferenceCpu();
  ReferenceCpu(const ReferenceCpu&) = delete;
  ReferenceCpu& operator=(const ReferenceCpu&) = delete;
  bool ok() const { return uc_ != nullptr; }

  // Code or values; code translated earlier at those addresses is forgotten.
  void write(uint32_t va, const void* bytes, size_t size);
  void write(uint32_t va, const std::vector<uint8_t>& bytes) { write(va, bytes.data(), bytes.size()); }
  void read(uint32_t va, void* out, size_t size);
  // The guest's x87 and SSE start state: double precision, empty stack, MXCSR 0x1F80 (not the
  // engine's reset state).
  void reset_fpu();
  uint16_t fcw();
  // Registers, flags and the data and stack windows, in and back out.
  void load(const CpuState& s);
  void store(CpuState& s);
  // Runs [begin, end); false when it stopped elsewhere or raised an exception.
  bool run(uint32_t begin, uint32_t end);

 private:
  ::uc_struct* uc_ = nullptr;
  bool faulted_ = false;
  CompareFlagsFix compare_flags_;
};

// What every differential driver shares once its cases are made: the lifted program run on all of
// them in one runner batch, each run judged; the first three failing cases of a form are shown,
// then every form's count.
class DifferentialBatch {
 public:
  explicit DifferentialBatch(std::vector<std::string> form_names);
  // `compare` names what differs from the reference ("" when nothing does); `input` describes
  // the case in a failure message.
  void add(size_t form, harness::GuestCase guest, std::function<std::string(const harness::GuestResult&)> compare,
           std::function<std::string()> input);
  void run(cg::Arch arch, const SnippetProgram& program);

 private:
  struct Case {
    size_t form;
    std::function<std::string(const harness::GuestResult&)> compare;
    std::function<std::string()> input;
  };
  std::vector<std::string> names_;
  std::vector<uint32_t> per_form_;
  std::vector<harness::GuestCase> guests_;
  std::vector<Case> cases_;
};

// Runs every form on the given host through the harness and the reference; failures are
// reported as test failures naming the form and the case.
void run_differential(cg::Arch arch, const std::vector<InstructionForm>& forms, const DifferentialOptions& options = {});

// Fails the current test for each form that masks a flag no lifter row of its instructions
// declares undefined: a mask may only cover what a handler decided to leave undefined.
void expect_masks_declared_undefined(const std::vector<InstructionForm>& forms);

// A case that starts the function at `va` from `s`: its registers, flags, data and stack windows;
// the data window is watched.
harness::GuestCase cpu_case(uint32_t va, const CpuState& s);

// Lifts `program` for `arch` (expecting every instruction covered) and runs `cases` in one
// batch; fails the current test (fatally) when either step fails.
void lift_and_run_batch(cg::Arch arch, const SnippetProgram& program, std::vector<harness::GuestCase> cases,
                        std::vector<harness::GuestResult>& results);

// --- A tiny assembler for the table ------------------------------------------------------------

namespace enc {
enum R : uint8_t { EAX = 0, ECX, EDX, EBX, ESP, EBP, ESI, EDI };
enum R8 : uint8_t { AL = 0, CL, DL, BL, AH, CH, DH, BH };
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
std::vector<uint8_t> le16(uint16_t v);
std::vector<uint8_t> le32(uint32_t v);
uint8_t modrm(uint8_t mod, uint8_t reg, uint8_t rm);
// ModRM (and SIB, displacement) of the register form: reg, rm both registers.
std::vector<uint8_t> reg_reg(uint8_t reg, uint8_t rm);
// [disp32] with disp32 = kDiffData + offset.
std::vector<uint8_t> mem_abs(uint8_t reg, uint32_t offset = 0x20);
// [EBX + ESI*4 + 8]; pair with `sib_setup` (EBX = kDiffData, ESI small).
std::vector<uint8_t> mem_sib(uint8_t reg);
void sib_setup(Rng& rng, CpuState& s);
}  // namespace enc

// What the form tables are written in: the assembler above and the flag names.
namespace table_terms {
using namespace enc;
using namespace flag;
}  // namespace table_terms

}  // namespace kavrin::test
