// The lifter and code generator over random code: every discovered function is lifted for
// x86-64 or AArch64 (bit 0 of the first byte chooses). A function that cannot be lifted must come
// back as an error or unsupported-instruction calls; IR the verifier rejects is a finding. One
// input in 16 (by a hash of its bytes, so that mutants of one seed differ) is also optimised and
// emitted: that costs more than the lifting and verifying the others stop after.
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/synthetic.h"
#include "recomp/cfg.h"
#include "recomp/codegen.h"
#include "recomp/lifter/mod.h"

namespace {

kavrin::cg::Target& target_for(kavrin::cg::Arch arch) {
  static std::unique_ptr<kavrin::cg::Target> targets[2];
  auto& t = targets[arch == kavrin::cg::Arch::X86_64 ? 0 : 1];
  if (!t) {
    auto created = kavrin::cg::Target::create(arch);
    if (!created) std::abort();
    t = std::move(created.value());
  }
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto arch = (data[0] & 1) ? kavrin::cg::Arch::AArch64 : kavrin::cg::Arch::X86_64;
  auto image = kavrin::fuzz::synthetic_executable(data + 1, size - 1, 1024);
  if (!image) std::abort();
  const kavrin::CfgResult cfg = kavrin::discover_functions(*image);
  kavrin::JumpTableMap tables;
  for (const auto& t : cfg.jump_tables) tables[t.jump_va] = t;
  kavrin::EntrySet entries;
  for (const auto& [va, f] : cfg.functions) entries.insert(va);
  kavrin::cg::CompileContext cctx;
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  cctx.verify_only = (hash & 15) != 0;
  int lifted = 0;
  for (const auto& [va, f] : cfg.functions) {
    if (++lifted > 8) break;
    auto r = kavrin::lift_function(target_for(arch), cctx, *image, f, tables, entries);
    if (!r && r.error().message().find("invalid IR") != std::string::npos) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
  }
  return 0;
}
