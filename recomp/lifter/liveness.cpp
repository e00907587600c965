// Flag liveness per block and per instruction. Until the analysis runs, every flag counts as
// live everywhere, which keeps every flag record that might be read.
#include "recomp/lifter/mod.h"

namespace kavrin {

FlagLiveness function_flag_liveness(const PeImage&, const DiscoveredFunction&, const std::vector<uint32_t>&) {
  return {};
}

LiveOut block_live_out(const FlagLiveness& maps, const BlockCode&, uint32_t end_va) {
  LiveOut out;
  out.status = status_live_in(maps, end_va);
  auto carry = maps.carry.find(end_va);
  out.carry = carry == maps.carry.end() ? true : carry->second;
  return out;
}

InstructionLiveness block_flag_liveness(const std::vector<Instruction>& instructions, LiveOut) {
  InstructionLiveness out;
  out.status.assign(instructions.size(), true);
  out.carry.assign(instructions.size(), true);
  return out;
}

bool status_live_in(const FlagLiveness& maps, uint32_t va) {
  auto it = maps.status.find(va);
  return it == maps.status.end() ? true : it->second;
}

}  // namespace kavrin
