// The lifter and code generator over random code: up to four discovered functions are lifted
// for x86-64 or AArch64 (bit 0 of the first byte chooses). A function that cannot be lifted must
// come back as a clean error or unsupported-instruction calls; a code generation error is a finding.
// In one input in 16 (by a hash of its bytes, so that mutants of one seed differ) one of the
// functions, also chosen by the hash, is optimised and emitted as well: that costs far more than
// lifting and verifying, so the others stop after the verifier.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  const size_t lifted = std::min<size_t>(cfg.functions.size(), 4);
  const size_t emitted = (hash & 15) == 0 && lifted > 0 ? (hash >> 4) % lifted : SIZE_MAX;
  kavrin::cg::CompileContext cctx;
  size_t index = 0;
  for (const auto& [va, f] : cfg.functions) {
    if (index == lifted) break;
    cctx.verify_only = index++ != emitted;
    auto r = kavrin::lift_function(target_for(arch), cctx, *image, f, tables, entries);
    // No decodable instructions is the one clean refusal; every code generation error (IR the
    // verifier rejects, a library call or a section the blob cannot hold) is a fault.
    if (!r && std::holds_alternative<kavrin::LiftError::Codegen>(r.error().kind)) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
  }
  return 0;
}
