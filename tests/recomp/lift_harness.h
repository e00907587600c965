// Lifter test harness: builds a small executable from byte snippets (or takes a real one), lifts
// its functions for x86-64 or AArch64, writes them with the AOT writer (which patches the calls
// between them), checks the image, and runs one function in a runner process — natively on
// x86-64, under qemu-aarch64 for AArch64 — on a flat 4 GiB guest memory with a service table
// that records every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/aot.h"
#include "core/compiled_function.h"
#include "core/pe.h"
#include "core/result.h"
#include "recomp/cfg.h"
#include "recomp/codegen.h"
#include "recomp/lifter/mod.h"
#include "tests/harness/guest_case.h"
#include "tests/support/pe_builder.h"

namespace kavrin::test {

inline constexpr uint32_t kImageBase = 0x00400000;
inline constexpr uint32_t kTextVa = 0x00401000;
inline constexpr uint32_t kStackTop = 0x7F7FFFF0;

struct SnippetFunction {
  uint32_t va = 0;
  std::vector<uint8_t> bytes;
  // Discovered blocks [start, end); empty: one block over the whole snippet.
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
};

struct SnippetProgram {
  std::vector<SnippetFunction> functions;  // placed in .text at their VAs
  std::vector<PeBuilder::Import> imports;
  std::vector<JumpTable> jump_tables;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> data;  // extra bytes in .text by VA
};

struct LiftedProgram {
  PeImage pe;
  std::vector<CompiledFunction> compiled;
  AotContents contents;      // the written image, read back through the validity check
  std::vector<uint8_t> code;  // its code section
  cg::Arch arch = cg::Arch::X86_64;
};

// The executable of a snippet program (for tests that need its import slots or bytes).
PeBuilder snippet_builder(const SnippetProgram& program);
// The program's functions as discovery would report them.
std::map<uint32_t, DiscoveredFunction> snippet_functions(const SnippetProgram& program);

Result<LiftedProgram, std::string> lift_snippets(const SnippetProgram& program, cg::Arch arch);
Result<LiftedProgram, std::string> lift_image(const PeImage& pe, const std::map<uint32_t, DiscoveredFunction>& functions,
                                              const std::vector<JumpTable>& jump_tables, cg::Arch arch);

// One function at `va` whose body is whatever `emit` produces through the lifter's emitters:
// the usual entry loads, then `emit`, then the flag record is flushed, the registers stored and
// the function returns (unless `emit` already ended the block).
Result<LiftedProgram, std::string> compile_emitted(cg::Arch arch, const std::function<void(FunctionLifter&)>& emit,
                                                   uint32_t va = kTextVa);

// A case with the usual start state: ESP at the top of the main stack, thread-start defaults.
harness::GuestCase default_case(uint32_t entry_va);

Result<harness::GuestResult, std::string> run_case(const LiftedProgram& program, harness::GuestCase c);
// Many cases in one runner process (each on fresh memory): for tables of random cases.
Result<std::vector<harness::GuestResult>, std::string> run_cases(const LiftedProgram& program,
                                                                 std::vector<harness::GuestCase> cases);
// Many cases on one guest memory and one copy of the code: for tables of thousands of cases.
// Each case writes the memory it reads; the rest stays from earlier cases.
Result<std::vector<harness::GuestResult>, std::string> run_batch(const LiftedProgram& program,
                                                                 std::vector<harness::GuestCase> cases);

// The executable's sections as guest memory blocks (raw data, zero-filled to the virtual size).
std::vector<harness::MemoryBlock> image_memory(const PeImage& pe);
// Exported names and their VAs, from the export directory.
std::map<std::string, uint32_t> export_vas(const PeImage& pe);
// A written AOT image as a runnable program (its architecture from the header).
Result<LiftedProgram, std::string> load_aot_program(const std::string& path, const PeImage& pe);

// Discovers, lifts for `arch` and runs <name>.exe from the guest programs from its entry point
// to its return; `results` gets its ".results" section (`results_size` bytes). Fails the
// current test (fatally) when a step fails.
void run_results_program(const std::string& name, cg::Arch arch, size_t results_size, std::vector<uint8_t>& results);

// Architectures whose code can be run here.
std::vector<cg::Arch> runnable_arches();
const char* arch_name(cg::Arch arch);

// Shorthands for cases.
harness::ServiceScript script_return(ServiceSlot slot, uint32_t arg, uint32_t pop_bytes, uint32_t eax);

}  // namespace kavrin::test
