// IR instructions per guest instruction, by instruction family, before optimisation: lifts every
// discovered function of each executable (code generation stops after the IR is verified) and
// prints one table over all of them.
//
//   kavrin-ir-stats [--arch x86_64|aarch64] <exe>...
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/pe.h"
#include "recomp/cfg.h"
#include "recomp/codegen.h"
#include "recomp/lifter/mod.h"

using namespace kavrin;

namespace {

// Lifts the functions of each executable in turn, adding their counts to one set of statistics
// that all the files share. For each file, functions are discovered first, because the jump
// tables, the entry set and the program flags are built from that result and handed to every lift.
// The table is printed only after every file has succeeded; a failure ends the run with exit code
// 1 and no table, while bad usage gives 2.
bool add_program(const std::string& path, cg::Target& target, LiftStats& stats, uint64_t& functions) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read through the stream's buffer and leave its state flags alone, so this
  // catches a file that could not be opened. An empty file passes here and is left to the parser.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "kavrin-ir-stats: cannot read %s\n", path.c_str());
    return false;
  }
  auto pe = parse_pe32(std::move(bytes));
  if (!pe) {
    std::fprintf(stderr, "kavrin-ir-stats: %s: not a PE32 image\n", path.c_str());
    return false;
  }
  const CfgResult cfg = discover_functions(*pe);
  JumpTableMap tables;
  for (const auto& t : cfg.jump_tables) tables[t.jump_va] = t;
  // Filled completely before the first lift, so a function can be checked against entries that
  // come later in the map.
  EntrySet entries;
  for (const auto& [va, f] : cfg.functions) entries.insert(va);
  cg::CompileContext cctx;
  cctx.verify_only = true;
  const ProgramFlags program = program_flags(*pe, program_graphs(*pe, cfg.functions, tables), {}, tables, entries);
  for (const auto& [va, function] : cfg.functions) {
    auto lifted = lift_function(target, cctx, *pe, function, tables, entries, &stats, &program);
    // A function with no decodable instructions is tolerated and still counted below; any other
    // lift error abandons the whole run.
    if (!lifted && !std::holds_alternative<LiftError::NoDecodableInstructions>(lifted.error().kind)) {
      std::fprintf(stderr, "kavrin-ir-stats: %s: %s\n", path.c_str(), lifted.error().message().c_str());
      return false;
    }
    functions += 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cg::Arch arch = cg::Arch::X86_64;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    // The option may stand anywhere among the paths, and the last one given applies to all of
    // them.
    if (std::strcmp(argv[i], "--arch") == 0 && i + 1 < argc) {
      const std::string a = argv[++i];
      if (a != "x86_64" && a != "aarch64") {
        std::fprintf(stderr, "kavrin-ir-stats: unknown architecture %s\n", a.c_str());
        return 2;
      }
      arch = a == "aarch64" ? cg::Arch::AArch64 : cg::Arch::X86_64;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: kavrin-ir-stats [--arch x86_64|aarch64] <exe>...\n");
    return 2;
  }
  auto target = cg::Target::create(arch);
  if (!target) {
    std::fprintf(stderr, "kavrin-ir-stats: %s\n", target.error().c_str());
    return 1;
  }
  LiftStats stats;
  uint64_t functions = 0;
  for (const std::string& path : paths) {
    // The first star unwraps the result, the second the pointer it holds.
    if (!add_program(path, **target, stats, functions)) return 1;
  }
  uint64_t guest = 0, ir = 0;
  std::printf("%-28s %10s %10s %8s\n", "family", "guest_ins", "ir_ins", "ir/ins");
  for (const auto& [name, count] : stats) {
    // Summed before the skip below, so block glue is part of the "all" row even though it is
    // printed separately.
    guest += count.guest;
    ir += count.ir;
    if (name == kBlockGlue) continue;
    std::printf("%-28s %10llu %10llu %8.2f\n", name.c_str(), (unsigned long long)count.guest,
                (unsigned long long)count.ir, count.guest ? double(count.ir) / double(count.guest) : 0.0);
  }
  // Indexing adds a default entry when no glue was recorded, so the row is still printed.
  const FamilyCount glue = stats[kBlockGlue];
  // Glue is spread over the guest instructions of all families: with 1000 guest instructions, 4000
  // family IR instructions and 500 of glue, this row shows 0.50 and the "all" row 4.50.
  std::printf("%-28s %10s %10llu %8.2f\n", kBlockGlue, "", (unsigned long long)glue.ir,
              guest ? double(glue.ir) / double(guest) : 0.0);
  std::printf("%-28s %10llu %10llu %8.2f\n", "all", (unsigned long long)guest, (unsigned long long)ir,
              guest ? double(ir) / double(guest) : 0.0);
  std::printf("functions: %llu\n", (unsigned long long)functions);
  return 0;
}
